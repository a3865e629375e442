// Ctrl-C. The first one asks the running command to stop at the next request
// boundary: a copy ends with a summary of what was done and where it
// stopped, its output kept as FILE.partial; at the shell's prompt it cancels
// the line being typed. A second Ctrl-C ends pcata at once.
#pragma once

namespace pcata {

constexpr int kExitInterrupted = 130;  // as a shell reports a command ended by SIGINT

// Installs the handler (pcata's main does; the library's Run does not).
void CatchInterrupts();
// Whether Ctrl-C was pressed since the last Clear; re-arms the handler when cleared.
bool Interrupted();
void ClearInterrupt();
// The shell tells the handler when it waits at its prompt.
void SetAtPrompt(bool at_prompt);
// Test hook: PCATA_INTERRUPT_AFTER_REQUESTS=N raises SIGINT after the N-th
// request of a transfer, through the real handler. Called once per request.
void CountRequestForInterruptHook();

}  // namespace pcata
