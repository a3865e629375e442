// pcata sg: one machine for a whole tool session. The tool (and every
// process it starts) runs with the SCSI generic door preloaded; each SG_IO
// comes here over a Unix socket and goes through the driver, one request at
// a time in the order they arrive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "tools/pcata/commands.h"
#include "tools/pcata/sg_server.h"

namespace pcata {
namespace {

bool ReadAll(int fd, void* data, std::size_t length)
{
    auto* p = static_cast<char*>(data);
    while (length) {
        const ssize_t n = ::read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t length)
{
    const auto* p = static_cast<const char*>(data);
    while (length) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The scratch folder with the node files and the socket; removed at the end.
class NodeFolder {
public:
    NodeFolder()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "pcata-sg-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw ToolError("cannot create a folder for the device nodes: " + std::string(std::strerror(errno)));
        path_ = templ;
    }
    ~NodeFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void MakeEmptyFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
    ::close(fd);
}

// One client connection: a request is read whole, served, answered.
bool ServeOne(Session& session, int fd)
{
    pcata_sg_request request;
    if (!ReadAll(fd, &request, sizeof request) || request.magic != PCATA_SG_MAGIC) return false;
    std::vector<std::uint8_t> data_out;
    if (request.direction == PCATA_SG_OUT) {
        // Far over any transfer the driver takes: a broken client, not a
        // request (ServeSgRequest refuses the merely too large ones).
        if (request.dxfer_len > (64u << 20)) return false;
        data_out.resize(request.dxfer_len);
        if (!ReadAll(fd, data_out.data(), data_out.size())) return false;
    }
    const SgReply reply = ServeSgRequest(session, request, data_out);
    return WriteAll(fd, &reply.header, sizeof reply.header) && WriteAll(fd, reply.sense.data(), reply.sense.size()) &&
           WriteAll(fd, reply.data.data(), reply.data.size());
}

int Sg(Context& ctx, const ParsedArgs& a)
{
    Session& session = ctx.S();
    const std::string library = SgDoorLibrary();
    if (library.empty())
        throw ToolError("the SCSI generic door library (libpcata_sgdoor.so) is neither beside pcata nor in ../lib/pcata; set PCATA_SG_LIBRARY");
    NodeFolder folder;
    const std::string sg = folder / "sg0", sr = folder / "sr0", socket_path = folder / "socket";
    MakeEmptyFile(sg);
    if (session.is_cdrom()) MakeEmptyFile(sr);

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) throw ToolError(std::string("cannot create a socket: ") + std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) throw ToolError("the socket path is too long: " + socket_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        ::close(listener);
        throw ToolError("cannot listen on " + socket_path + ": " + std::strerror(errno));
    }

    std::vector<std::string> command = a.positionals();
    ctx.Out().flush();
    ctx.Err().flush();
    std::cout.flush();
    std::cerr.flush();
    // The terminal's interrupt belongs to the tool; pcata waits for it.
    struct sigaction ignore{}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(listener);
        throw ToolError(std::string("cannot start the command: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGQUIT, &old_quit, nullptr);
        std::string preload = library;
        if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(" ") + old;
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        ::setenv(PCATA_SG_SOCKET_ENV, socket_path.c_str(), 1);
        ::setenv(PCATA_SG_NODE_ENV, sg.c_str(), 1);
        if (session.is_cdrom())
            ::setenv(PCATA_SR_NODE_ENV, sr.c_str(), 1);
        else
            ::unsetenv(PCATA_SR_NODE_ENV);
        std::vector<char*> argv;
        for (auto& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        const std::string message = "pcata: cannot run " + command[0] + ": " + std::strerror(errno) + "\n";
        [[maybe_unused]] auto written = ::write(2, message.data(), message.size());
        ::_exit(127);
    }

    const int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    std::vector<int> clients;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        if (child_fd >= 0) fds.push_back({child_fd, POLLIN, 0});
        const std::size_t first_client = fds.size();
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        // The time-out only matters where pidfd_open is missing.
        const int ready = ::poll(fds.data(), fds.size(), child_fd >= 0 ? -1 : 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // One request at a time, in the order the clients are polled.
        std::vector<int> keep;
        for (std::size_t i = first_client; i < fds.size(); ++i) {
            const int c = fds[i].fd;
            bool alive = true;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) alive = ServeOne(session, c);
            if (alive)
                keep.push_back(c);
            else
                ::close(c);
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                keep.push_back(c);
            }
        }
        clients = keep;
    }
    for (int c : clients) ::close(c);
    if (child_fd >= 0) ::close(child_fd);
    ::close(listener);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    PrintJson(ctx, Json{{"command_line", command},
                        {"command_status", WIFEXITED(status) ? Json(WEXITSTATUS(status)) : Json(nullptr)},
                        {"command_signal", WIFSIGNALED(status) ? Json(WTERMSIG(status)) : Json(nullptr)}});
    if (ctx.json && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        ctx.json->error = command[0] + (WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                        : " was killed by signal " + std::to_string(WTERMSIG(status)));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kExitInternal;
}

}  // namespace

std::vector<Command> SgCommands()
{
    ArgSpec spec;
    spec.positional_name = "COMMAND [ARGS...]";
    spec.min_positionals = 1;
    spec.max_positionals = 100000;
    return {{"sg", "[MACHINE FLAGS] -- COMMAND [ARGS...]",
             "run a program with the device as a SCSI generic node (sg3_utils, libcdio, cdparanoia, ...)",
             "Loads the machine once and runs COMMAND with a library preloaded that makes\n"
             "the file named by $PCATA_SG look like a Linux SCSI generic device (char\n"
             "21:0) and, for a CD-ROM, the file named by $PCATA_SR like its block device\n"
             "(block 11:0). Every SG_IO of COMMAND and of the processes it starts goes\n"
             "through the driver, one at a time; state (an ejected medium, a block\n"
             "length, a unit attention) lasts for the whole session. The node files\n"
             "and the socket live in a scratch folder removed at the end; no kernel\n"
             "device is created. The exit status is COMMAND's.\n\n"
             "  pcata sg --cdrom disc.iso -- sh -c 'sg_inq $PCATA_SG'\n"
             "  pcata sg --disk disk.img -- bash",
             spec, true, Sg}};
}

}  // namespace pcata
