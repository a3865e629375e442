#include "host/interrupt.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#ifdef PCATA_HAVE_READLINE
#include <cstdio>

#include <readline/readline.h>
#endif

namespace pcata {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_at_prompt = 0;
bool g_installed = false;

extern "C" void OnInterrupt(int)
{
    if (g_interrupted) {
        // The second Ctrl-C: end now, as without pcata's handler.
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return;
    }
    g_interrupted = 1;
#ifdef PCATA_HAVE_READLINE
    if (g_at_prompt) {
        // Cancel the line being typed and show a fresh prompt.
        (void)!::write(STDOUT_FILENO, "\n", 1);
        rl_on_new_line();
        rl_replace_line("", 0);
        rl_redisplay();
        g_interrupted = 0;
    }
#endif
}

void Arm()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

void CatchInterrupts()
{
    g_installed = true;
#ifdef PCATA_HAVE_READLINE
    // Readline leaves SIGINT to pcata's handler, which cancels the line.
    rl_catch_signals = 0;
#endif
    Arm();
}

bool Interrupted() { return g_interrupted != 0; }

void ClearInterrupt() { g_interrupted = 0; }

void SetAtPrompt(bool at_prompt) { g_at_prompt = at_prompt ? 1 : 0; }

void CountRequestForInterruptHook()
{
    static long remaining = [] {
        const char* text = std::getenv("PCATA_INTERRUPT_AFTER_REQUESTS");
        return text ? std::atol(text) : -1L;
    }();
    if (remaining < 0 || !g_installed) return;
    if (remaining > 0 && --remaining == 0) std::raise(SIGINT);
}

}  // namespace pcata
