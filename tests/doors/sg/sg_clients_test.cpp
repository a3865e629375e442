// The SCSI generic door's server with many clients at once: each has its
// own request in progress and its own replies, and one that stalls (half a
// header, half a write's data, requests sent and replies never read) holds
// only its own connection. The server runs on a thread of the test with a
// short time limit; every wait of a client is bounded.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "doors/sg/server.h"
#include "support/sg_door.h"

namespace {

using namespace std::chrono_literals;
using pcata_test::TempDir;

constexpr auto kBound = 10s;          // what any one client waits, at most
constexpr auto kRequestTime = 1s;  // the server's limit in these tests
constexpr std::uint32_t kDiskBlocks = 2048;

std::vector<std::uint8_t> Cdb10(std::uint8_t op, std::uint32_t lba, std::uint16_t count)
{
    return {op, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16), static_cast<std::uint8_t>(lba >> 8),
            static_cast<std::uint8_t>(lba), 0, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count), 0};
}

std::vector<std::uint8_t> Request(const std::vector<std::uint8_t>& cdb, std::uint8_t direction, std::uint32_t length,
                                  const std::vector<std::uint8_t>& data = {})
{
    pcata_sg_request r{};
    r.magic = PCATA_SG_MAGIC;
    r.cdb_len = static_cast<std::uint8_t>(cdb.size());
    std::memcpy(r.cdb, cdb.data(), cdb.size());
    r.direction = direction;
    r.dxfer_len = length;
    r.mx_sb_len = 32;
    std::vector<std::uint8_t> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

struct Reply {
    pcata_sg_reply header{};
    std::vector<std::uint8_t> data;
};

// A client speaking the door's protocol by hand, each wait bounded.
class RawClient {
public:
    explicit RawClient(const std::string& socket_path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kBound).count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool Send(const std::vector<std::uint8_t>& bytes, std::size_t from = 0, std::size_t to = SIZE_MAX)
    {
        to = std::min(to, bytes.size());
        for (std::size_t at = from; at < to;) {
            const ssize_t n = ::send(fd_, bytes.data() + at, to - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool ReceiveAll(void* p, std::size_t n)
    {
        auto* b = static_cast<std::uint8_t*>(p);
        while (n) {
            const ssize_t got = ::recv(fd_, b, n, 0);
            if (got <= 0) return false;
            b += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    std::optional<Reply> Receive()
    {
        Reply r;
        if (!ReceiveAll(&r.header, sizeof r.header) || r.header.magic != PCATA_SG_MAGIC) return std::nullopt;
        std::vector<std::uint8_t> sense(r.header.sb_len_wr);
        r.data.resize(r.header.data_len);
        if (!ReceiveAll(sense.data(), sense.size()) || !ReceiveAll(r.data.data(), r.data.size())) return std::nullopt;
        return r;
    }
    std::optional<Reply> Call(const std::vector<std::uint8_t>& request)
    {
        if (!Send(request)) return std::nullopt;
        return Receive();
    }
    // True when the server closes the connection within the bound.
    bool ClosedByServer()
    {
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The server on its own thread, over a disk image of its own; stopped and
// joined at the end.
class ServerThread {
public:
    explicit ServerThread(const std::string& image, pcata::SgServerLimits limits = Limits())
        : socket_(dir_ / "socket"), node_(dir_ / "sg0")
    {
        pcata_test::WriteFile(node_, "");
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 64), 0);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        std::promise<void> loaded;
        auto ready = loaded.get_future();
        // The machine belongs to the thread that builds it.
        thread_ = std::thread([this, image, limits, &loaded] {
            pcata::MachineDesc desc = pcata::DefaultMachine();
            desc.device.kind = pcata::DeviceKind::Disk;
            desc.device.image = image;
            pcata::Session session(desc);
            session.Load();
            loaded.set_value();
            const auto never = [] { return false; };
            const auto count = [this](const pcata_sg_request& r, const pcata::SgReply&) {
                ++served_;
                if (r.cdb[0] == 0x28 && r.cdb[5] == kMarkedLba) ++marked_;
            };
            pcata::ServeSgClients(session, listener_, limits, stop_[0], never, count);
        });
        ready.wait();
    }
    ~ServerThread()
    {
        [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    static pcata::SgServerLimits Limits()
    {
        pcata::SgServerLimits limits;
        limits.request_time = kRequestTime;
        return limits;
    }
    const std::string& socket() const { return socket_; }
    const std::string& node() const { return node_; }
    int served() const { return served_; }
    // READ(10)s of the marked block: the stalled client's.
    static constexpr std::uint8_t kMarkedLba = 7;
    int marked() const { return marked_; }

private:
    TempDir dir_;
    std::string socket_, node_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> served_{0}, marked_{0};
    std::thread thread_;
};

std::string MakeDisk(const TempDir& dir)
{
    pcata_test::WriteFile(dir / "disk.img", pcata_test::PseudoRandom(kDiskBlocks * 512, 11));
    return dir / "disk.img";
}

// A client that writes its own pattern to its own blocks and reads them
// back, with several requests sent before their replies are read.
void WriteAndReadBack(const std::string& socket, unsigned id, std::string* failure)
{
    RawClient c(socket);
    if (!c.connected()) return void(*failure = "no connection");
    const std::uint32_t lba = 100 + id * 64;
    const std::string pattern = pcata_test::PseudoRandom(16 * 512, 100 + id);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::uint8_t> all;
        for (int i = 0; i < 4; ++i) {
            const std::vector<std::uint8_t> data(pattern.begin() + i * 2048, pattern.begin() + (i + 1) * 2048);
            const auto w = Request(Cdb10(0x2A, lba + 4 * i, 4), PCATA_SG_OUT, 2048, data);
            all.insert(all.end(), w.begin(), w.end());
        }
        const auto r = Request(Cdb10(0x28, lba, 16), PCATA_SG_IN, 8192);
        all.insert(all.end(), r.begin(), r.end());
        // Sent in small pieces, so that the server meets every request half-received.
        for (std::size_t at = 0; at < all.size(); at += 1000)
            if (!c.Send(all, at, at + 1000)) return void(*failure = "send failed");
        for (int i = 0; i < 4; ++i) {
            const auto w = c.Receive();
            if (!w || w->header.error || w->header.status) return void(*failure = "write " + std::to_string(i) + " failed");
        }
        const auto back = c.Receive();
        if (!back || back->header.status || std::string(back->data.begin(), back->data.end()) != pattern)
            return void(*failure = "read back differs from what client " + std::to_string(id) + " wrote");
    }
}

TEST(SgClients, ConcurrentClientsEachGetTheirOwnAnswers)
{
    TempDir dir;
    const std::string image = MakeDisk(dir);
    std::string expected = pcata_test::ReadFile(image);
    {
        ServerThread server(image);
        constexpr unsigned kClients = 8;
        std::vector<std::string> failures(kClients);
        std::vector<std::thread> clients;
        for (unsigned id = 0; id < kClients; ++id) clients.emplace_back(WriteAndReadBack, server.socket(), id, &failures[id]);
        for (auto& t : clients) t.join();
        for (unsigned id = 0; id < kClients; ++id) {
            EXPECT_EQ(failures[id], "") << "client " << id;
            expected.replace((100 + id * 64) * 512, 16 * 512, pcata_test::PseudoRandom(16 * 512, 100 + id));
        }
        EXPECT_EQ(server.served(), static_cast<int>(kClients * 4 * 5));
    }
    EXPECT_TRUE(pcata_test::ReadFile(image) == expected) << "the image holds exactly what the clients wrote";
}

// What a stalled client has sent when another client comes.
struct Stall {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t sent;  // of the bytes
};

std::vector<Stall> Stalls()
{
    const auto inquiry = Request({0x12, 0, 0, 0, 36, 0}, PCATA_SG_IN, 36);
    const auto write = Request(Cdb10(0x2A, 1000, 8), PCATA_SG_OUT, 4096, std::vector<std::uint8_t>(4096, 0xAB));
    return {{"half a header", inquiry, sizeof(pcata_sg_request) / 2},
            {"a header without its write's data", write, sizeof(pcata_sg_request)},
            {"half a write's data", write, sizeof(pcata_sg_request) + 2048}};
}

TEST(SgClients, HalfReceivedRequestsHoldOnlyTheirConnectionUntilTheLimitClosesIt)
{
    TempDir dir;
    const std::string image = MakeDisk(dir);
    const std::string before = pcata_test::ReadFile(image);
    ServerThread server(image);
    for (const Stall& stall : Stalls()) {
        SCOPED_TRACE(stall.what);
        RawClient stalled(server.socket()), idle(server.socket()), other(server.socket());
        ASSERT_TRUE(stalled.Send(stall.bytes, 0, stall.sent));
        // The other client is served at once, many times over, while the
        // stalled one waits inside the limit.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            const auto r = other.Call(Request(Cdb10(0x28, 50, 2), PCATA_SG_IN, 1024));
            ASSERT_TRUE(r.has_value()) << "request " << i << " was not answered";
            EXPECT_EQ(r->header.status, 0);
            EXPECT_TRUE(std::string(r->data.begin(), r->data.end()) == before.substr(50 * 512, 1024));
        }
        pollfd p{stalled.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "served while the stalled request was pending, not after it was given up";
        // Past the limit the half request is given up: its connection closed.
        EXPECT_TRUE(stalled.ClosedByServer());
        EXPECT_GE(std::chrono::steady_clock::now() - start, kRequestTime);
        // A client idle between requests is not stalled: it stays, and is served.
        const auto r = idle.Call(Request({0x12, 0, 0, 0, 36, 0}, PCATA_SG_IN, 36));
        ASSERT_TRUE(r.has_value()) << "an idle client was closed";
        EXPECT_EQ(r->data.size(), 36u);
    }
    EXPECT_TRUE(pcata_test::ReadFile(image) == before) << "no half-sent write reached the disk";
}

TEST(SgClients, ClientThatNeverReadsItsRepliesIsNoLongerReadAndBlocksNoOne)
{
    TempDir dir;
    const std::string image = MakeDisk(dir);
    ServerThread server(image);
    RawClient greedy(server.socket()), other(server.socket());
    // Requests sent, 64 at a time, until the socket takes no more: their
    // replies (4 KiB each) are never read meanwhile.
    const auto read = Request(Cdb10(0x28, ServerThread::kMarkedLba, 8), PCATA_SG_IN, 4096);
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < 64; ++i) batch.insert(batch.end(), read.begin(), read.end());
    ASSERT_EQ(::fcntl(greedy.fd(), F_SETFL, O_NONBLOCK), 0);
    std::size_t bytes = 0;
    for (;;) {
        const std::size_t at = bytes % batch.size();
        const ssize_t n = ::send(greedy.fd(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            pollfd p{greedy.fd(), POLLOUT, 0};
            // Still taken within a moment: the server is reading.
            if (::poll(&p, 1, 200) == 0) break;
            continue;
        }
        bytes += static_cast<std::size_t>(n);
        ASSERT_LT(bytes, std::size_t{1} << 30) << "the server reads without end";
    }
    // The request cut short is finished beside the reading of the replies.
    const int sent = static_cast<int>((bytes + read.size() - 1) / read.size());
    ASSERT_EQ(::fcntl(greedy.fd(), F_SETFL, 0), 0);
    const std::size_t rest = sent * read.size() - bytes;
    // Its replies wait up to the limit; the rest of its requests stay unread.
    const int served_while_stalled = server.marked();
    EXPECT_LT(served_while_stalled, 200) << sent << " requests sent";
    EXPECT_GT(sent, served_while_stalled + 1000);
    for (int i = 0; i < 20; ++i) {
        const auto r = other.Call(Request({0x00, 0, 0, 0, 0, 0}, PCATA_SG_NONE, 0));
        ASSERT_TRUE(r.has_value()) << "request " << i << " was not answered";
        EXPECT_EQ(r->header.status, 0);
    }
    EXPECT_EQ(server.marked(), served_while_stalled);
    // Once it reads, every request is served in order, each answered whole.
    std::thread finish([&] { greedy.Send(read, read.size() - rest); });
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{finish};
    const std::string block7 = pcata_test::ReadFile(image).substr(ServerThread::kMarkedLba * 512, 4096);
    for (int i = 0; i < sent; ++i) {
        const auto r = greedy.Receive();
        ASSERT_TRUE(r.has_value()) << "reply " << i << " of " << sent;
        ASSERT_EQ(r->data.size(), 4096u);
        ASSERT_TRUE(std::string(r->data.begin(), r->data.end()) == block7);
    }
    EXPECT_EQ(server.marked(), sent);
}

TEST(SgClients, BrokenRequestsCloseOnlyTheirConnection)
{
    TempDir dir;
    const std::string image = MakeDisk(dir);
    ServerThread server(image);
    RawClient other(server.socket());
    {
        RawClient bad(server.socket());
        auto request = Request({0x12, 0, 0, 0, 36, 0}, PCATA_SG_IN, 36);
        request[0] ^= 0xFF;  // not the magic
        ASSERT_TRUE(bad.Send(request));
        EXPECT_TRUE(bad.ClosedByServer());
    }
    {
        // A write far over the driver's limit: the data is not kept, the
        // request refused as an over-long transfer is, the connection goes on.
        RawClient big(server.socket());
        const std::uint32_t length = 8u << 20;
        auto request = Request(Cdb10(0x2A, 0, 16384), PCATA_SG_OUT, length);
        ASSERT_TRUE(big.Send(request));
        const std::vector<std::uint8_t> chunk(1 << 20, 0xEE);
        for (std::uint32_t at = 0; at < length; at += chunk.size()) ASSERT_TRUE(big.Send(chunk));
        const auto r = big.Receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->header.error, EINVAL);
        const auto after = big.Call(Request({0x00, 0, 0, 0, 0, 0}, PCATA_SG_NONE, 0));
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->header.error, 0);
    }
    const auto r = other.Call(Request({0x12, 0, 0, 0, 36, 0}, PCATA_SG_IN, 36));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data.size(), 36u);
    EXPECT_EQ(pcata_test::ReadFile(image), pcata_test::PseudoRandom(kDiskBlocks * 512, 11)) << "nothing was written";
}

// Real tools through the preloaded library, while a stalled client holds a
// connection of its own.
TEST(SgClients, RealToolsRunBesideAStalledClient)
{
    SKIP_WITHOUT(sgdoor_test::kSg3Utils, {"sg_dd", "sg3-utils"}, {"timeout", "coreutils"});
    const std::string library = std::string(PCATA_BINARY_DIR) + "/libpcata_sgdoor.so";
    TempDir dir;
    const std::string image = MakeDisk(dir);
    pcata::SgServerLimits limits;  // the door's own limit: longer than the tools take
    ServerThread server(image, limits);
    RawClient stalled(server.socket());
    ASSERT_TRUE(stalled.Send(Request(Cdb10(0x2A, 0, 8), PCATA_SG_OUT, 4096), 0, 20));
    const std::string env = "LD_PRELOAD=" + pcata_test::Quote(library) + " " PCATA_SG_SOCKET_ENV "=" +
                            pcata_test::Quote(server.socket()) + " " PCATA_SG_NODE_ENV "=" + pcata_test::Quote(server.node());
    const std::string script = "cd " + pcata_test::Quote(dir.path()) + " && " + env + " timeout 20 sg_inq " +
                               pcata_test::Quote(server.node()) + " >inq.txt 2>&1 && " + env + " timeout 20 sg_dd if=" +
                               pcata_test::Quote(server.node()) + " of=copy.img bs=512 bpt=128 count=" +
                               std::to_string(kDiskBlocks) + " >dd.txt 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(script.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
        << pcata_test::ReadFile(dir / "inq.txt") << pcata_test::ReadFile(dir / "dd.txt");
    EXPECT_LT(std::chrono::steady_clock::now() - start, pcata::SgServerLimits{}.request_time) << "the tools waited for the stall";
    EXPECT_TRUE(sgdoor_test::Has(pcata_test::ReadFile(dir / "inq.txt"), "disk")) << pcata_test::ReadFile(dir / "inq.txt");
    EXPECT_TRUE(pcata_test::ReadFile(dir / "copy.img") == pcata_test::ReadFile(image));
}

}  // namespace

namespace {

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// pcata sg killed outright cannot remove its folder (nodes and socket);
// the next session finds it by its free lock and removes it.
TEST(SgClients, FolderOfAKilledSessionGoesAtTheNextStart)
{
    TempDir dir;
    MakeDisk(dir);
    std::filesystem::create_directory(dir / "tmp");
    const std::string run = "cd " + pcata_test::Quote(dir.path()) + " && TMPDIR=" + pcata_test::Quote(dir / "tmp") + " " +
                            pcata_test::Quote(PCATA_EXE) + " --disk disk.img sg -- ";
    const int killed = std::system((run + "sh -c 'kill -9 $PPID' 2>/dev/null").c_str());
    ASSERT_NE(killed, 0);
    const auto left = Entries(dir / "tmp");
    ASSERT_EQ(left.size(), 1u) << "the killed session's folder";
    EXPECT_EQ(left[0].rfind("pcata-sg-", 0), 0u) << left[0];
    // A live session's folder is left alone: a session started inside
    // another leaves the outer one's folder, and removes its own.
    pcata_test::WriteFile(dir / "other.img", std::string(1 << 20, '\0'));
    // (Without the door in it: a sanitized pcata takes no other library first.)
    const std::string inner = "env -u LD_PRELOAD " + pcata_test::Quote(PCATA_EXE) +
                              " --disk other.img sg -- true && ls \"$TMPDIR\" && dirname \"$PCATA_SG\"";
    const int status = std::system((run + "sh -c " + pcata_test::Quote(inner) + " >inner.txt").c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    std::stringstream lines(pcata_test::ReadFile(dir / "inner.txt"));
    std::string listed, own;
    lines >> listed >> own;
    EXPECT_NE(listed, left[0]) << "the killed session's folder is still there";
    EXPECT_EQ(dir / ("tmp/" + listed), own) << pcata_test::ReadFile(dir / "inner.txt");
    EXPECT_TRUE(lines.eof() || (lines >> std::ws).eof()) << "one folder only: " << pcata_test::ReadFile(dir / "inner.txt");
    EXPECT_TRUE(Entries(dir / "tmp").empty()) << Entries(dir / "tmp")[0];
}

}  // namespace
