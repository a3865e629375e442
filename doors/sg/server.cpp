/*
 * Runs a command with a preloaded library and answers the SCSI requests its programs send over a
 * Unix socket. RunSgDoor makes the node files and the socket, forks the command, and stays in
 * ServeSgClients until the command ends. That single-threaded poll loop moves bytes between each
 * socket and its SgConnection, which gathers a request from pieces, has ServeSgRequest turn it
 * into one session command, and queues the reply. The listener must exist before the fork, so that
 * the command can connect at once. All connections share the one session, so a command being
 * executed holds up the other clients.
 */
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
#include <chrono>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "host/door.h"
#include "host/scratch.h"

namespace pcata {
namespace {

void Record(SgDoorRun& run, const pcata_sg_request& request, const SgReply& reply)
{
    // Counted before the cap is tested, so served_count goes on rising after served has stopped
    // growing.
    ++run.served_count;
    if (run.served.size() >= SgDoorRun::kServedKept) return;
    SgServed s;
    // Refused requests are recorded too, and their cdb_len may be out of range: for a cdb_len of
    // 200 only the 16 bytes of the array are copied.
    s.cdb.assign(request.cdb, request.cdb + std::min<std::size_t>(request.cdb_len, sizeof request.cdb));
    s.error = reply.header.error;
    s.result = reply.result;
    // The data went to the caller; what is kept is the outcome.
    s.result.data = std::vector<std::uint8_t>();
    s.result.request.reset();
    run.served.push_back(std::move(s));
}

void MakeEmptyFile(const std::string& path)
{
    // An empty file is a valid start for a tape node: the library finds no whole state in it and
    // begins with a fresh one.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
    ::close(fd);
}

// Has no destructor that closes fd: ServeSgClients does that, when it drops the client or when it
// returns.
struct Client {
    int fd;
    SgConnection connection;
    // Set at the first byte of a request; meaningful only while connection.in_request() is true.
    std::chrono::steady_clock::time_point request_started;
    bool at_end = false;  // the client sent its last byte
};

// Sends what the client will take now; false when it is gone.
bool SendSome(Client& c)
{
    while (c.connection.unsent_size() > 0) {
        // MSG_NOSIGNAL turns a vanished client into an EPIPE error instead of a SIGPIPE that would
        // end the server; MSG_DONTWAIT keeps a slow reader from blocking the other clients.
        const ssize_t n = ::send(c.fd, c.connection.unsent(), c.connection.unsent_size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer is no failure: the rest stays queued, and the poll loop asks for
        // POLLOUT while anything is unsent.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        c.connection.Sent(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads from the client until one request is whole, it has nothing more
// for now, or the connection takes no more; false when it must be closed.
bool ReceiveSome(Client& c, std::vector<std::uint8_t>& scratch, Session& session, SgServedHook served)
{
    for (;;) {
        const std::size_t wanted = c.connection.Wanted();
        if (wanted == 0) return true;
        // Never asks for more than the current header or data still lacks, so bytes of a following
        // request stay in the socket until this one has been served.
        const ssize_t n = ::recv(c.fd, scratch.data(), std::min(wanted, scratch.size()), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0) return false;
        if (n == 0) {
            // A half-sent request will never be whole; replies still owed
            // go out to a client that only shut its sending side.
            c.at_end = true;
            return !c.connection.in_request();
        }
        // Tested before Take, while in_request() still tells whether these bytes open a request.
        // Later pieces do not restart the clock, so a client cannot stretch its time by trickling
        // bytes.
        if (!c.connection.in_request()) c.request_started = std::chrono::steady_clock::now();
        // Every reply has at least a header, so a changed unsent size after Take means that a
        // request was completed.
        const std::uint64_t before = c.connection.unsent_size();
        if (!c.connection.Take(scratch.data(), static_cast<std::size_t>(n), session, served)) return false;
        // One request per client per round, so that each waits its turn.
        if (!c.connection.in_request() && c.connection.unsent_size() != before) return true;
    }
}

}  // namespace

std::size_t SgConnection::Wanted() const
{
    // The unsent limit is tested only between requests, so one already begun can always be
    // finished. A reply may therefore carry the queue past the limit; it only delays the next
    // header.
    if (have_ < sizeof header_) return have_ == 0 && unsent_size() >= unsent_limit_ ? 0 : sizeof header_ - have_;
    // have_ counts the header as well: for a write of 512 bytes with 100 of them in, the 32-byte
    // header gives 32 + 512 - 132 = 412 still wanted.
    return sizeof header_ + data_len_ - have_;
}

bool SgConnection::Take(const std::uint8_t* bytes, std::size_t n, Session& session, SgServedHook served)
{
    while (n > 0) {
        if (have_ < sizeof header_) {
            const std::size_t part = std::min(n, sizeof header_ - have_);
            // Pieces may split the header anywhere, even inside a field, so no field is read until
            // all of it is in.
            std::memcpy(reinterpret_cast<std::uint8_t*>(&header_) + have_, bytes, part);
            have_ += part;
            bytes += part;
            n -= part;
            if (have_ < sizeof header_) return true;
            if (header_.magic != PCATA_SG_MAGIC) return false;
            // Only a write's data follows its header; every length is
            // checked before anything is kept.
            data_len_ = header_.direction == PCATA_SG_OUT ? header_.dxfer_len : 0;
            // Over-long data is still counted through have_ but not stored. Reading it to its end
            // keeps the stream aligned, so that the next header is found where it starts.
            drop_data_ = data_len_ > max_data_;
            data_.clear();
            if (!drop_data_) data_.reserve(data_len_);
        } else {
            const std::size_t part = std::min(n, sizeof header_ + data_len_ - have_);
            if (!drop_data_) data_.insert(data_.end(), bytes, bytes + part);
            have_ += part;
            bytes += part;
            n -= part;
        }
        // Tested after both branches, so that a request without data is served as soon as its
        // header is whole, without waiting for more bytes.
        if (have_ == sizeof header_ + data_len_) Complete(session, served);
    }
    return true;
}

void SgConnection::Complete(Session& session, SgServedHook served)
{
    SgReply reply;
    // The session never sees this request. The reply's sense and data stay empty, and the zero
    // lengths in its header agree with that.
    if (drop_data_) {
        reply.header.magic = PCATA_SG_MAGIC;
        reply.header.error = EINVAL;
    } else {
        reply = ServeSgRequest(session, header_, data_);
    }
    // Called for refused requests as well, and before the reply is queued.
    if (served) served(header_, reply);
    const auto append = [this](const void* p, std::size_t length) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + length);
    };
    // The order is the protocol's: the client finds the sense and the data by the lengths in the
    // header.
    append(&reply.header, sizeof reply.header);
    append(reply.sense.data(), reply.sense.size());
    append(reply.data.data(), reply.data.size());
    // With have_ back at 0, in_request() turns false and the next byte starts a new header; the
    // other fields must not carry over into it.
    have_ = 0;
    data_len_ = 0;
    drop_data_ = false;
    data_.clear();
}

void SgConnection::Sent(std::size_t n)
{
    // Pointers from unsent() must not be used after this call, since the queue may be cleared or
    // shifted below.
    sent_ += std::min(n, unsent_size());
    if (sent_ == out_.size()) {
        out_.clear();
        sent_ = 0;
    } else if (sent_ > out_.size() / 2) {
        // Shifting only once more than half has gone means fewer bytes are moved than were sent:
        // with 60000 of 100000 sent, 40000 move to the front; with 50000 sent, nothing moves yet.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent_));
        sent_ = 0;
    }
}

void ServeSgClients(Session& session, int listener, const SgServerLimits& limits, int stop_fd, FunctionRef<bool()> stop,
                    SgServedHook served)
{
    using Clock = std::chrono::steady_clock;
    // The same limit that ServeSgRequest checks, so data dropped by a connection belongs to a
    // write that would be refused there too.
    const std::uint32_t max_data = session.machine().config_info().MaximumTransferLength;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::uint8_t> scratch(64 * 1024);
    std::vector<pollfd> fds;
    bool accept_paused = false;  // out of descriptors: until a client goes
    for (;;) {
        if (stop && stop()) break;
        fds.clear();
        const bool accepting = clients.size() < limits.connections && !accept_paused;
        // The listener keeps its slot even when no client can be accepted, because the code below
        // relies on fixed places: 0 the listener, 1 stop_fd, i + 2 client i.
        fds.push_back({listener, static_cast<short>(accepting ? POLLIN : 0), 0});
        // poll skips a negative descriptor and reports no events for it, so -1 needs no special
        // case.
        fds.push_back({stop_fd, POLLIN, 0});
        // Without a stop_fd only stop() can end the loop, so the wait is bounded; otherwise it may
        // be endless, unless a request in progress shortens it below.
        auto wait = std::chrono::milliseconds(stop_fd >= 0 ? -1 : 50);
        const Clock::time_point now = Clock::now();
        for (const auto& c : clients) {
            short events = 0;
            if (!c->at_end && c->connection.Wanted() > 0) events |= POLLIN;
            if (c->connection.unsent_size() > 0) events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
            if (c->connection.in_request()) {
                // The cast rounds down, so the added millisecond keeps poll from waking just
                // before the deadline and spinning: 4.6 ms left becomes 4, then 5.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->request_started + limits.request_time - now) +
                                  std::chrono::milliseconds(1);
                // A negative wait means forever, so any deadline replaces it. A deadline already
                // past must become 0, since a negative value would make poll wait without end.
                if (wait.count() < 0 || left < wait) wait = std::max(left, std::chrono::milliseconds(0));
            }
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        // After EINTR the round goes on with no events, so overdue requests are still dropped.
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) break;
        // Each client in turn, one request each at most: requests reach the
        // machine one at a time.
        const Clock::time_point later = Clock::now();
        std::vector<std::unique_ptr<Client>> keep;
        // clients must keep its order and size during this loop, since i also picks the poll
        // entry; the survivors replace the list only afterwards.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = *clients[i];
            const short revents = ready > 0 ? fds[i + 2].revents : 0;
            bool alive = true;
            if (revents & POLLOUT) alive = SendSome(c);
            // A hang-up also leads to a read, because bytes sent before it may still be waiting.
            // The reply is then sent at once, without another poll round.
            if (alive && (revents & (POLLIN | POLLHUP | POLLERR)) && !c.at_end && c.connection.Wanted() > 0)
                alive = ReceiveSome(c, scratch, session, served) && SendSome(c);
            // Gone with replies nobody can take, or nothing more to come.
            if (alive && (revents & (POLLERR | POLLHUP)) && c.connection.unsent_size() > 0 && !SendSome(c)) alive = false;
            if (alive && c.at_end && c.connection.unsent_size() == 0) alive = false;
            // later was taken before this round's serving, so time spent in the session for other
            // clients does not count against this request until the next round.
            if (alive && c.connection.in_request() && later - c.request_started >= limits.request_time) alive = false;
            if (alive) {
                keep.push_back(std::move(clients[i]));
            } else {
                ::close(c.fd);
                accept_paused = false;
            }
        }
        clients = std::move(keep);
        // New clients are added after the loop above because they have no poll entry yet in this
        // round.
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            while (clients.size() < limits.connections) {
                // The listener must be non-blocking: the loop accepts until accept4 fails, and an
                // empty queue would otherwise stop the whole server here.
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    // The waiting connection would keep the listener readable, and poll would
                    // return at once again and again; the pause lasts until a client's descriptor
                    // is closed.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) accept_paused = true;
                    break;
                }
                clients.push_back(std::make_unique<Client>(Client{fd, SgConnection(max_data, limits.unsent_bytes), {}, false}));
            }
        }
    }
    // Replies still unsent are lost here. The listener and stop_fd remain the caller's to close.
    for (const auto& c : clients) ::close(c->fd);
}

std::uint8_t HostStatusFor(std::uint8_t srb_status)
{
    // The mask removes the two flag bits, queue frozen and autosense valid: 0x84 is judged as
    // 0x04, SRB_STATUS_ERROR, and gives kDidOk.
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
    // Nothing has been executed at this point, as the reply's error field promises. Without a data
    // direction dxfer_len is ignored, so it is not checked.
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
    // Rounded up to whole seconds, so that a short timeout does not become 0, which stands for the
    // default: 1 gives 1, 1500 gives 2, and 0 stays 0.
    c.timeout_s = (request.timeout_ms + 999) / 1000;
    RetryPolicy policy;
    policy.unit_attention = policy.becoming_ready = false;  // the tool sees them, as behind a real adapter
    ScsiResult& r = reply.result;
    session.Execute(c, r, policy);

    auto& h = reply.header;
    h.duration_ms = static_cast<std::uint32_t>((r.end_us - r.start_us) / 1000);
    // No SRB status is consulted for a command that did not complete: it is reported as a timeout
    // with nothing transferred.
    if (!r.completed) {
        h.host_status = kDidTimeOut;
        h.resid = static_cast<std::int32_t>(c.length);
        return reply;
    }
    const std::uint8_t status = r.status();
    h.host_status = HostStatusFor(status);
    // An error the driver reports without a SCSI status is the adapter's.
    if (status == SRB_STATUS_ERROR && r.scsi_status == SCSISTAT_GOOD) h.host_status = kDidError;
    // The SCSI status is passed on only when the device's own answer counts; beside a host error
    // it stays 0, which also keeps the sense block below from running.
    h.status = h.host_status == kDidOk ? r.scsi_status : 0;
    if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN) {
        // Bounded by the length asked for, so that resid cannot go negative: 36 asked and 20 moved
        // gives a resid of 16 and 20 bytes of data.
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
        // The caller's limit comes last and is one byte wide, so the length always fits sb_len_wr.
        // Sense of 18 bytes whose byte 7 is 6 is first cut to 14, and to 8 if the caller takes 8.
        length = std::min<std::size_t>(length, request.mx_sb_len);
        reply.sense.assign(r.sense.begin(), r.sense.begin() + static_cast<long>(length));
        // The sense exists whether or not the caller took any of it.
        h.driver_status = kDriverSense;
    }
    // Filled in from the final vectors, so that the header matches the bytes Complete appends.
    h.sb_len_wr = static_cast<std::uint8_t>(reply.sense.size());
    h.data_len = static_cast<std::uint32_t>(reply.data.size());
    return reply;
}

std::string SgDoorLibrary()
{
    // When the variable is set it decides alone: a path that does not exist gives an empty result,
    // not a search in the usual places.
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
    ScratchFolder folder("pcata-sg-");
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

    // Non-blocking because ServeSgClients accepts until the queue is empty; close-on-exec so that
    // the command does not inherit the listener.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) throw ToolError(std::string("cannot create a socket: ") + std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because strcpy also needs room for the terminating zero.
    if (socket_path.size() >= sizeof address.sun_path) throw ToolError("the socket path is too long: " + socket_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        ::close(listener);
        throw ToolError("cannot listen on " + socket_path + ": " + std::strerror(errno));
    }

    // Flushed before the fork so that text still buffered here comes ahead of the command's own
    // output.
    std::cout.flush();
    std::cerr.flush();
    // The terminal's interrupt belongs to the program; the door waits for it.
    struct sigaction ignore{}, old_int{}, old_quit{};
    // Ignored signals stay ignored across exec, so the child has to restore the old handlers
    // before it starts the command.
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
        // Libraries already preloaded are kept, after the door's own.
        if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(" ") + old;
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        ::setenv(PCATA_SG_SOCKET_ENV, socket_path.c_str(), 1);
        ::setenv(PCATA_SG_NODE_ENV, sg.c_str(), 1);
        // Unset rather than left alone: a value inherited from the environment would name a node
        // that does not belong to this run.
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
        // execvp needs a null-terminated array of writable strings; the pointers lead into this
        // process's own copy of run.command.
        std::vector<char*> argv;
        for (auto& word : run.command) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // The forked child reports with a plain write and leaves by _exit, so that destructors and
        // exit handlers inherited from the parent do not run twice. 127 is the shell's code for a
        // command that cannot be found.
        const std::string message = "pcata: cannot run " + run.command[0] + ": " + std::strerror(errno) + "\n";
        [[maybe_unused]] auto written = ::write(2, message.data(), message.size());
        ::_exit(127);
    }

    // A pidfd becomes readable when the process ends, which wakes poll at once. If the call fails
    // the result is -1, and ServeSgClients falls back to asking child_done at least every 50 ms.
    const int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    bool reaped = false;
    const auto child_done = [&] {
        if (!reaped) {
            const pid_t done = ::waitpid(child, &status, WNOHANG);
            // waitpid gives 0 while the command runs. An error other than EINTR also counts as
            // done, since waiting again could not succeed and the loop would never end.
            reaped = done == child || (done < 0 && errno != EINTR);
        }
        return reaped;
    };
    const auto record = [&](const pcata_sg_request& request, const SgReply& reply) { Record(run, request, reply); };
    // Returns when the command itself ends, even if processes it left behind are still connected;
    // their connections are closed.
    ServeSgClients(session, listener, SgServerLimits{}, child_fd, child_done, record);
    // Ended by the command's end, which the pidfd shows before it is reaped.
    while (!reaped && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child_fd >= 0) ::close(child_fd);
    ::close(listener);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    // The raw waitpid value, to be taken apart with WIFEXITED and its relatives: an exit code of
    // 127 is stored as 0x7F00.
    run.wait_status = status;
}

}  // namespace pcata
