// pcata serve: the device as a network block device. nbdkit runs the
// plugin, which loads its own machine from the same flags; this process
// checks the device first, starts nbdkit on a Unix socket or on loopback
// TCP, says how to connect, and stops it on Ctrl-C.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "host/door.h"
#include "host/scratch.h"
#include "tools/pcata/commands.h"

namespace pcata {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPluginFile = "pcata-nbdkit.so";
constexpr auto kStartLimit = std::chrono::seconds(30);

volatile sig_atomic_t server_pid = 0;

void ForwardStop(int)
{
    if (server_pid > 0) ::kill(static_cast<pid_t>(server_pid), SIGTERM);
}

// The plugin: $PCATA_NBDKIT_PLUGIN, else beside pcata (the build tree),
// else in ../lib/pcata (an installed pcata).
std::string PluginPath()
{
    if (const char* path = std::getenv("PCATA_NBDKIT_PLUGIN")) return fs::exists(path) ? path : "";
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    for (const fs::path& candidate : {exe.parent_path() / kPluginFile, exe.parent_path().parent_path() / "lib/pcata" / kPluginFile})
        if (fs::exists(candidate)) return candidate.string();
    return "";
}

bool OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string ShellQuote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string UriPath(const std::string& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The machine flags again, as the plugin's KEY=VALUE parameters; image and
// machine file paths made absolute so nothing depends on nbdkit's folder.
std::vector<std::string> PluginParameters(const ParsedArgs& a)
{
    std::vector<std::string> out;
    for (const auto& [flag, value] : a.ordered()) {
        if (!IsMachineFlag(flag)) continue;
        bool takes_value = false;
        for (const auto& f : MachineFlags())
            if (f.name == flag) takes_value = !f.value_name.empty();
        if (!takes_value) {
            out.push_back(flag + "=true");
            continue;
        }
        const bool is_path = flag == "machine" || flag == "disk" || flag == "cdrom" || flag == "optical" || flag == "tape";
        out.push_back(flag + "=" + (is_path ? fs::absolute(value).string() : value));
    }
    return out;
}

std::string ServeUri(const std::string& socket, std::uint64_t port)
{
    return socket.empty() ? "nbd://127.0.0.1:" + std::to_string(port) : "nbd+unix:///?socket=" + UriPath(socket);
}

void PrintConnect(std::ostream& out, const std::string& description, const std::string& socket, std::uint64_t port)
{
    const std::string uri = ServeUri(socket, port);
    out << "serving " << description << "\n"
        << "every request goes through the driver on the simulated machine; connect with\n"
        << "  nbdinfo " << ShellQuote(uri) << "\n"
        << "  nbdcopy " << ShellQuote(uri) << " copy.img\n"
        << "  qemu-img compare " << ShellQuote(uri) << " IMAGE\n"
        << "  nbdfuse MOUNTPOINT "
        << (socket.empty() ? "--tcp 127.0.0.1 " + std::to_string(port) : "--unix " + ShellQuote(socket)) << "\n"
        << "uri: " << uri << "\n"
        << "Ctrl-C stops the server.\n";
    out.flush();
}

int Serve(Context& ctx, const ParsedArgs& a)
{
    if (ctx.in_shell || !ctx.session_owner) throw ToolError("serve runs from the command line, not in the shell");
    if (a.Has("socket") && a.Has("port")) throw UsageError("serve: give either --socket PATH or --port N");
    const auto port = a.Number("port", 65535);
    if (port && *port == 0) throw UsageError("serve: --port must be 1 to 65535");
    const std::string plugin = PluginPath();
    if (plugin.empty())
        throw ToolError(std::string("the nbdkit plugin (") + kPluginFile +
                        ") is neither beside pcata nor in ../lib/pcata; set PCATA_NBDKIT_PLUGIN");
    if (!OnPath("nbdkit")) throw ToolError("nbdkit is not installed (package nbdkit; scripts/install-deps.sh installs it)");

    // A socket left by a server that was killed is removed; a live one, or
    // anything else at that path, is refused.
    if (a.Value("socket")) ClaimSocketPath(fs::absolute(*a.Value("socket")).string());

    // The device as the plugin will see it: anything that cannot be served
    // is said here, before a server starts. Then the image is the plugin's.
    ctx.session = nullptr;
    const std::string description = DescribeBlockExport(std::move(*ctx.session_owner));

    // The folder (pid file, default socket) is locked by this process and
    // by nbdkit after it: when both are gone, killed or not, the next serve
    // removes what they left.
    ScratchFolder scratch("pcata-serve-");
    const std::string pidfile = scratch / "nbdkit.pid";
    std::string socket;
    if (!port) socket = a.Value("socket") ? fs::absolute(*a.Value("socket")).string() : scratch / "socket";

    std::vector<std::string> argv = {"nbdkit", "--foreground", "--exit-with-parent", "--pidfile", pidfile};
    if (port)
        argv.insert(argv.end(), {"--port", std::to_string(*port), "--ipaddr", "127.0.0.1"});
    else
        argv.insert(argv.end(), {"--unix", socket});
    argv.push_back(plugin);
    for (auto& p : PluginParameters(a)) argv.push_back(p);

    ctx.Out().flush();
    ctx.Err().flush();
    std::cout.flush();
    std::cerr.flush();
    struct sigaction forward{}, old_int{}, old_term{}, old_hup{};
    forward.sa_handler = ForwardStop;
    sigemptyset(&forward.sa_mask);
    ::sigaction(SIGINT, &forward, &old_int);
    ::sigaction(SIGTERM, &forward, &old_term);
    ::sigaction(SIGHUP, &forward, &old_hup);
    auto restore = [&] {
        server_pid = 0;
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGTERM, &old_term, nullptr);
        ::sigaction(SIGHUP, &old_hup, nullptr);
    };
    const pid_t child = ::fork();
    if (child < 0) {
        restore();
        throw ToolError(std::string("cannot start nbdkit: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGTERM, &old_term, nullptr);
        ::sigaction(SIGHUP, &old_hup, nullptr);
        ::fcntl(scratch.lock_fd(), F_SETFD, 0);
#ifdef PCATA_NBDKIT_PRELOAD
        ::setenv("LD_PRELOAD", PCATA_NBDKIT_PRELOAD, 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
        std::vector<char*> args;
        for (auto& word : argv) args.push_back(word.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        const std::string message = std::string("pcata: cannot run nbdkit: ") + std::strerror(errno) + "\n";
        [[maybe_unused]] auto written = ::write(2, message.data(), message.size());
        ::_exit(127);
    }
    server_pid = child;

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool ready = false;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, ready ? 0 : WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) break;
        if (ready || done < 0) continue;
        std::error_code ec;
        if (fs::exists(pidfile, ec) && fs::file_size(pidfile, ec) > 0) {
            ready = true;
            // With --json standard output carries the one document; how to
            // connect is said on standard error at once and in the document.
            PrintConnect(ctx.mode == OutputMode::Json ? ctx.Err() : ctx.Out(), description, socket, port.value_or(0));
            PrintJson(ctx, Json{{"uri", ServeUri(socket, port.value_or(0))}, {"serving", description}});
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGTERM);
            ::waitpid(child, &status, 0);
            restore();
            throw ToolError("nbdkit did not start listening within 30 seconds");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    restore();
    // nbdkit removes its socket when it stops; a socket it bound and left is ours to remove.
    if (ready && !socket.empty()) {
        std::error_code ec;
        if (fs::is_socket(socket, ec)) fs::remove(socket, ec);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && ready) {
        if (ctx.mode != OutputMode::Json) ctx.Out() << "server stopped\n";
        return kExitOk;
    }
    if (WIFSIGNALED(status)) throw ToolError("nbdkit was killed by signal " + std::to_string(WTERMSIG(status)));
    throw ToolError("nbdkit stopped with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                    (ready ? "" : " before it served anything (its message is above)"));
}

}  // namespace

std::vector<Command> ServeCommands()
{
    return {{"serve", "[MACHINE FLAGS] [--socket PATH | --port N]",
             "serve the device as a network block device (nbdkit), every request through the driver",
             "Starts nbdkit with pcata's plugin, which loads the driver on the machine the\n"
             "flags describe and serves the device: its size from READ CAPACITY, reads and\n"
             "writes as READ(10)/WRITE(10) through the driver. A CD-ROM, a write-protected\n"
             "medium or an image opened read-only is served read-only. Without --socket\n"
             "or --port the server listens on a Unix socket in a scratch folder; --port\n"
             "listens on 127.0.0.1 only. A socket left at --socket PATH by a server that\n"
             "was killed is removed; a live one, or any other file, is refused. Ctrl-C\n"
             "stops it; what a killed server leaves in the scratch folder goes at the\n"
             "next start.\n\n"
             "  pcata serve --disk disk.img --socket /tmp/disk.sock\n"
             "  nbdcopy 'nbd+unix:///?socket=/tmp/disk.sock' copy.img",
             FlagsOnly({{"socket", "PATH", "listen on this Unix socket"},
                        {"port", "N", "listen on this TCP port of 127.0.0.1"}}),
             true, Serve}};
}

}  // namespace pcata
