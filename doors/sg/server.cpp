#include "doors/sg/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "host/door.h"

namespace pcata {
namespace {

void Record(SgDoorRun& run, const pcata_sg_request& request, const SgReply& reply)
{
    ++run.served_count;
    if (run.served.size() >= SgDoorRun::kServedKept) return;
    SgServed s;
    s.cdb.assign(request.cdb, request.cdb + std::min<std::size_t>(request.cdb_len, sizeof request.cdb));
    s.error = reply.header.error;
    s.result = reply.result;
    // The data went to the caller; what is kept is the outcome.
    s.result.data = std::vector<std::uint8_t>();
    s.result.request.reset();
    run.served.push_back(std::move(s));
}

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
bool ServeOne(Session& session, int fd, SgDoorRun& run)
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
    Record(run, request, reply);
    return WriteAll(fd, &reply.header, sizeof reply.header) && WriteAll(fd, reply.sense.data(), reply.sense.size()) &&
           WriteAll(fd, reply.data.data(), reply.data.size());
}

}  // namespace


std::uint8_t HostStatusFor(std::uint8_t srb_status)
{
    switch (srb_status & 0x3F) {
    case SRB_STATUS_SUCCESS:
    case SRB_STATUS_DATA_OVERRUN:
    case SRB_STATUS_ERROR: return kDidOk;
    case SRB_STATUS_SELECTION_TIMEOUT:
    case SRB_STATUS_NO_DEVICE: return kDidNoConnect;
    case SRB_STATUS_TIMEOUT: return kDidTimeOut;
    case SRB_STATUS_BUS_RESET: return kDidReset;
    case SRB_STATUS_ABORTED: return kDidAbort;
    case SRB_STATUS_BUSY: return kDidBusBusy;
    default: return kDidError;  // BAD_FUNCTION, INVALID_REQUEST, phase failures
    }
}

SgReply ServeSgRequest(Session& session, const pcata_sg_request& request, const std::vector<std::uint8_t>& data_out)
{
    SgReply reply;
    reply.header.magic = PCATA_SG_MAGIC;
    const std::uint32_t limit = session.machine().config_info().MaximumTransferLength;
    if (request.cdb_len < 1 || request.cdb_len > 16 || request.direction > PCATA_SG_OUT ||
        (request.direction != PCATA_SG_NONE && request.dxfer_len > limit)) {
        reply.header.error = EINVAL;
        return reply;
    }
    ScsiCommand c;
    c.cdb.assign(request.cdb, request.cdb + request.cdb_len);
    c.length = request.direction == PCATA_SG_NONE ? 0 : request.dxfer_len;
    c.direction = request.direction == PCATA_SG_IN ? Direction::In
                  : request.direction == PCATA_SG_OUT ? Direction::Out
                                                      : Direction::None;
    if (c.direction == Direction::Out) c.data_out = data_out;
    c.timeout_s = (request.timeout_ms + 999) / 1000;
    RetryPolicy policy;
    policy.unit_attention = policy.becoming_ready = false;  // the tool sees them, as behind a real adapter
    ScsiResult& r = reply.result;
    session.Execute(c, r, policy);

    auto& h = reply.header;
    h.duration_ms = static_cast<std::uint32_t>((r.end_us - r.start_us) / 1000);
    if (!r.completed) {
        h.host_status = kDidTimeOut;
        h.resid = static_cast<std::int32_t>(c.length);
        return reply;
    }
    const std::uint8_t status = r.status();
    h.host_status = HostStatusFor(status);
    // An error the driver reports without a SCSI status is the adapter's.
    if (status == SRB_STATUS_ERROR && r.scsi_status == SCSISTAT_GOOD) h.host_status = kDidError;
    h.status = h.host_status == kDidOk ? r.scsi_status : 0;
    if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN) {
        const std::uint32_t moved = std::min(r.transfer_length, c.length);
        h.resid = static_cast<std::int32_t>(c.length - moved);
        if (c.direction == Direction::In) reply.data.assign(r.data.begin(), r.data.begin() + moved);
    } else {
        // On an error the driver leaves DataTransferLength as asked: nothing
        // is known to have moved.
        h.resid = static_cast<std::int32_t>(c.length);
    }
    if (h.status == SCSISTAT_CHECK_CONDITION && !r.sense.empty()) {
        std::size_t length = r.sense.size();
        // Fixed-format sense says how long it is.
        if (length >= 8 && (r.sense[0] & 0x7E) == 0x70) length = std::min<std::size_t>(length, 8u + r.sense[7]);
        length = std::min<std::size_t>(length, request.mx_sb_len);
        reply.sense.assign(r.sense.begin(), r.sense.begin() + static_cast<long>(length));
        // The sense exists whether or not the caller took any of it.
        h.driver_status = kDriverSense;
    }
    h.sb_len_wr = static_cast<std::uint8_t>(reply.sense.size());
    h.data_len = static_cast<std::uint32_t>(reply.data.size());
    return reply;
}

std::string SgDoorLibrary()
{
    if (const char* path = std::getenv("PCATA_SG_LIBRARY")) return std::filesystem::exists(path) ? path : "";
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    // Beside pcata in the build folder; in lib/pcata once installed.
    for (const auto& candidate : {exe.parent_path() / "libpcata_sgdoor.so",
                                  exe.parent_path().parent_path() / "lib" / "pcata" / "libpcata_sgdoor.so"})
        if (std::filesystem::exists(candidate)) return candidate.string();
    return "";
}

void RunSgDoor(Session& session, SgDoorRun& run)
{
    const std::string library = SgDoorLibrary();
    if (library.empty())
        throw ToolError("the SCSI generic door library (libpcata_sgdoor.so) is neither beside pcata nor in ../lib/pcata; set PCATA_SG_LIBRARY");
    if (run.command.empty()) throw UsageError("sg: no command to run");
    NodeFolder folder;
    const std::string sg = folder / "sg0", sr = folder / "sr0", socket_path = folder / "socket";
    const bool cdrom = session.is_cdrom();
    MakeEmptyFile(sg);
    if (cdrom) MakeEmptyFile(sr);
    // A tape as st shows it: rewound at close, and not (the library keeps
    // the drive's state in the second file).
    const std::string st = folder / "st0", nst = folder / "nst0";
    const bool tape = session.is_tape();
    if (tape) {
        MakeEmptyFile(st);
        MakeEmptyFile(nst);
    }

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

    std::cout.flush();
    std::cerr.flush();
    // The terminal's interrupt belongs to the program; the door waits for it.
    struct sigaction ignore{}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(listener);
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGQUIT, &old_quit, nullptr);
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
        if (cdrom)
            ::setenv(PCATA_SR_NODE_ENV, sr.c_str(), 1);
        else
            ::unsetenv(PCATA_SR_NODE_ENV);
        if (!run.drive_name.empty())
            ::setenv(PCATA_SG_DRIVE_ENV, run.drive_name.c_str(), 1);
        else
            ::unsetenv(PCATA_SG_DRIVE_ENV);
        for (const auto& [env, path] : {std::pair{PCATA_ST_NODE_ENV, &st}, std::pair{PCATA_NST_NODE_ENV, &nst}}) {
            if (tape)
                ::setenv(env, path->c_str(), 1);
            else
                ::unsetenv(env);
        }
        std::vector<char*> argv;
        for (auto& word : run.command) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        const std::string message = "pcata: cannot run " + run.command[0] + ": " + std::strerror(errno) + "\n";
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
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) alive = ServeOne(session, c, run);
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
    run.wait_status = status;
}

}  // namespace pcata
