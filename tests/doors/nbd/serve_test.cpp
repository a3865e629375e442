// pcata serve as a user runs it: it says how to connect, serves until
// Ctrl-C, and leaves nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "nbd.h"

namespace {

using namespace nbd_test;

// pcata serve in the background, its output in a file.
class Server {
public:
    // tmpdir: the temporary folder it makes its scratch folder in.
    Server(const std::vector<std::string>& args, const std::string& dir, const std::string& tmpdir = "",
           const std::string& log = "serve.log")
        : log_(dir + "/" + log)
    {
        // Parent and child both go on from here. The child turns into pcata serve below and does
        // not return into the test, while the parent keeps the pid, on which the other methods
        // act.
        pid_ = ::fork();
        if (pid_ == 0) {
            // Set after the fork, so the variable changes for the server alone and the test's own
            // temporary folders stay where they were.
            if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
            // O_TRUNC starts the log empty, so a line found in it later comes from this run.
            // Standard output and standard error both go there, which lets Output() show error
            // messages as well.
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // A child that fails before or at execv must leave through _exit: a plain exit would
            // run the test program's exit handlers and flush its copied buffers a second time. 126
            // stands for a missing folder, 127 for a program that could not be started.
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            std::vector<std::string> words = {PCATA_EXE, "serve"};
            words.insert(words.end(), args.begin(), args.end());
            // The pointers refer to the strings inside words, so words must be complete before
            // this loop and stay untouched until execv. execv finds the end of the list by the
            // null pointer added last.
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Server()
    {
        // A test that returns early through ASSERT still ends its server here. Once the process
        // has been waited for, its pid may belong to another process, so exited_ keeps the kill
        // away from it.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until the server says it listens; false when it stopped instead.
    bool WaitReady()
    {
        // 3000 rounds of 10 ms give the server about 30 s.
        for (int i = 0; i < 3000; ++i) {
            if (Has(Output(), "Ctrl-C stops the server")) return true;
            // With WNOHANG the call returns 0 while the server runs and the pid once it has ended.
            // That success also reaps the process, so exited_ must be set at once or a later wait
            // or kill would use a dead pid.
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Time ran out with the process still running: exited_ stays false and the destructor
        // kills it.
        return false;
    }
    // Sends Ctrl-C's signal and waits; the exit status (-1: did not stop in 30 s).
    int Interrupt()
    {
        ::kill(pid_, SIGINT);
        for (int i = 0; i < 3000 && !exited_; ++i) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A server that died from a signal gives -1 as well, so 0 proves that it caught the
        // interrupt and ended by itself with success.
        return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // Reads the log afresh on each call, so a caller that wants the lines printed at shutdown must
    // call it again after Interrupt().
    std::string Output() const { return pcata_test::ReadFile(log_); }
    // SIGKILL cannot be caught, so the server gets no chance to clean up, and this wait may block
    // because the end is certain.
    void Kill()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        exited_ = true;
    }

private:
    // Filled before the constructor's body runs, so both sides of the fork hold the same path.
    std::string log_;
    pid_t pid_ = -1;
    int status_ = 0;
    // True once waitpid has reaped the process; from then on pid_ must not be signalled.
    bool exited_ = false;
};

TEST(PcataServe, ServesOnAUnixSocketUntilCtrlC)
{
    SKIP_WITHOUT_NBD(kNbdcopy);
    TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", pcata_test::PseudoRandom(1u << 20, 1));
    // The names are relative and resolve against dir because the child changes into it before it
    // starts the program.
    Server server({"--disk", "disk.img", "--socket", "disk.sock"}, dir.path());
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    const std::string out = server.Output();
    EXPECT_TRUE(Has(out, "serving ATA disk")) << out;
    EXPECT_TRUE(Has(out, "read-write")) << out;
    // The part before the question mark names no host and no export; the socket's path travels in
    // the query. The server runs in dir but has to print the full path, so that its hint works
    // from another folder.
    const std::string uri = "nbd+unix:///?socket=" + dir.path() + "/disk.sock";
    EXPECT_TRUE(Has(out, "nbdcopy '" + uri + "'")) << out;
    // The && makes exit status 0 mean two things: the copy succeeded and the fetched bytes equal
    // the image.
    const Outcome copy = Shell("nbdcopy " + Quote(uri) + " fetched.img && cmp disk.img fetched.img", dir.path());
    EXPECT_EQ(copy.code, 0) << copy.out;
    EXPECT_EQ(server.Interrupt(), 0) << server.Output();
    EXPECT_TRUE(Has(server.Output(), "server stopped")) << server.Output();
    // A clean stop removes the socket. The test with the killed server shows the opposite case.
    EXPECT_FALSE(std::filesystem::exists(dir / "disk.sock"));
}

TEST(PcataServe, ServesOnLoopbackTcp)
{
    SKIP_WITHOUT_NBD(kNbdinfo);
    TempDir dir;
    ASSERT_EQ(pcata_test::RunExe({"mkiso", dir / "cd.iso"}).code, 0);
    // A port nobody is likely to hold; another try on a clash.
    std::mt19937 gen(static_cast<unsigned>(::getpid()));
    // A clash moves on to the next number of the same generator, which was seeded with the process
    // id so that test processes running in parallel tend to pick different ports. The range is
    // 20000 to 49999.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string port = std::to_string(20000 + gen() % 30000);
        Server server({"--cdrom", "cd.iso", "--port", port}, dir.path());
        if (!server.WaitReady()) {
            // Leaving the round destroys this Server before the next one starts. Any other reason
            // for not getting ready fails the test at once instead of being tried again.
            if (Has(server.Output(), "in use")) continue;
            FAIL() << server.Output();
        }
        EXPECT_TRUE(Has(server.Output(), "nbd://127.0.0.1:" + port)) << server.Output();
        EXPECT_TRUE(Has(server.Output(), "read-only (CD-ROM)")) << server.Output();
        const Outcome info = Shell("nbdinfo nbd://127.0.0.1:" + port, dir.path());
        EXPECT_EQ(info.code, 0) << info.out;
        EXPECT_TRUE(Has(info.out, "is_read_only: true")) << info.out;
        EXPECT_EQ(server.Interrupt(), 0) << server.Output();
        // One served round is enough. Reaching the end of the loop therefore means three clashes.
        return;
    }
    FAIL() << "no free port found";
}

TEST(PcataServe, RefusesWhatCannotBeServedBeforeStartingAServer)
{
    SKIP_WITHOUT_NBD();
    TempDir dir;
    // A tape is refused for what it is, with status 1; the contradictory options further down are
    // a usage error, with status 2.
    const auto tape = pcata_test::RunExe({"--tape", dir / "t.tap", "--new", "serve"});
    EXPECT_EQ(tape.code, 1);
    EXPECT_TRUE(Has(tape.err, "a tape drive is not a block device")) << tape.err;
    pcata_test::WriteFile(dir / "disk.img", std::string(4096, 'd'));
    const auto both = pcata_test::RunExe({"--disk", dir / "disk.img", "serve", "--socket", "s", "--port", "1000"});
    EXPECT_EQ(both.code, 2) << both.err;
    EXPECT_TRUE(Has(both.err, "either --socket PATH or --port N")) << both.err;
}

// The bare names in a folder, in no particular order. The callers expect one entry or none, so
// they need no sorting.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// nbdkit with the sanitizers' runtimes preloaded does not exit after a
// connection that ended inside its handshake (its exit waits on a lock of
// glibc's locale in libp11-kit's finalizer), and these tests make such
// connections: the unsanitized build runs them.
#ifdef PCATA_NBDKIT_PRELOAD
#define SKIP_UNDER_SANITIZED_NBDKIT() GTEST_SKIP() << "nbdkit with the sanitizers preloaded hangs at exit after a broken handshake"
#else
// Keeps the macro a statement, so the semicolon after it is valid in both builds.
#define SKIP_UNDER_SANITIZED_NBDKIT() (void)0
#endif

// Gone, or a zombie: it holds no socket and no lock any more.
bool ProcessGone(const std::string& pid)
{
    // A process that is gone has no such file, so reading the first line fails. Otherwise the line
    // looks like "1234 (nbdkit) Z 1", with the state right after the name. The search runs from
    // the end because a name may itself contain a closing parenthesis.
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || line.compare(close, 3, ") Z") == 0;
}

// A connection to a Unix socket whose reads wait 10 s at most; -1 if refused.
int Connect(const std::string& path)
{
    // SOCK_CLOEXEC keeps the connection out of the shell commands started later; an inherited copy
    // would hold it open after the test closed its own.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
}

TEST(PcataServe, KilledServerLeavesNothingTheNextOneCannotTakeOver)
{
    SKIP_WITHOUT_NBD(kNbdinfo);
    SKIP_UNDER_SANITIZED_NBDKIT();
    TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", pcata_test::PseudoRandom(1u << 20, 5));
    // A temporary folder of its own, so that what pcata serve leaves there can be counted without
    // other programs' files.
    std::filesystem::create_directory(dir / "tmp");
    const std::vector<std::string> args = {"--disk", "disk.img", "--socket", "disk.sock"};
    std::string killed_folder, nbdkit_pid;
    {
        Server first(args, dir.path(), dir / "tmp", "first.log");
        ASSERT_TRUE(first.WaitReady()) << first.Output();
        ASSERT_EQ(Entries(dir / "tmp").size(), 1u);
        killed_folder = Entries(dir / "tmp")[0];
        // The pid must be read while the server lives, since after the kill the test has no other
        // way to learn which nbdkit to watch.
        nbdkit_pid = pcata_test::ReadFile(dir / ("tmp/" + killed_folder + "/nbdkit.pid"));
        while (!nbdkit_pid.empty() && std::isspace(static_cast<unsigned char>(nbdkit_pid.back()))) nbdkit_pid.pop_back();
        first.Kill();
    }
    // nbdkit follows its parent.
    for (int i = 0; i < 1000 && !ProcessGone(nbdkit_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ProcessGone(nbdkit_pid)) << "nbdkit " << nbdkit_pid << " outlived pcata serve by 10 s";
    // These two checks secure the starting point: had the killed server left nothing behind, the
    // second start would have nothing to take over.
    ASSERT_TRUE(std::filesystem::is_socket(dir / "disk.sock")) << "a killed server leaves its socket";
    ASSERT_EQ(Entries(dir / "tmp"), std::vector<std::string>{killed_folder}) << "and its scratch folder";

    // Same arguments, hence the same socket path, but a separate log, so the first server's ready
    // line cannot be mistaken for the second's.
    Server second(args, dir.path(), dir / "tmp", "second.log");
    ASSERT_TRUE(second.WaitReady()) << second.Output();
    const std::string uri = "nbd+unix:///?socket=" + dir.path() + "/disk.sock";
    // The timeout turns a server that accepts but does not answer into a failure instead of a
    // hanging test.
    const Outcome info = Shell("timeout 20 nbdinfo " + Quote(uri), dir.path());
    EXPECT_EQ(info.code, 0) << info.out;
    EXPECT_TRUE(Has(info.out, "export-size: 1048576")) << info.out;
    const auto folders = Entries(dir / "tmp");
    EXPECT_EQ(folders.size(), 1u) << "the killed server's folder went when the next one started";
    // at() throws on an empty list, so a missing folder fails the test cleanly even though the
    // size check above lets it go on.
    EXPECT_NE(folders.at(0), killed_folder);

    // What is not a stale socket is never removed: the live one, and a file.
    pcata_test::WriteFile(dir / "other.img", std::string(1u << 20, 'o'));
    // Both refused runs use another image than the live server's, so the disk itself is not what
    // they compete for.
    pcata_test::WriteFile(dir / "notes.txt", "mine");
    struct Case {
        const char* path;
        const char* message;
    };
    for (const Case c : {Case{"disk.sock", "a server is listening on"}, Case{"notes.txt", "exists and is not a socket"}}) {
        const auto r = pcata_test::RunExe({"--disk", "other.img", "serve", "--socket", c.path}, "", dir.path());
        EXPECT_EQ(r.code, 2) << c.path << ": " << r.err;
        EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    }
    EXPECT_EQ(pcata_test::ReadFile(dir / "notes.txt"), "mine");
    // The refused runs must not have unlinked the path either: a client that connects anew still
    // reaches the second server.
    const Outcome again = Shell("timeout 20 nbdinfo " + Quote(uri), dir.path());
    EXPECT_EQ(again.code, 0) << "the live server lost its socket: " << again.out;

    EXPECT_EQ(second.Interrupt(), 0) << second.Output();
    // The second server has now cleared its own scratch folder as well as the one it inherited.
    EXPECT_TRUE(Entries(dir / "tmp").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "disk.sock"));
}

// One client connected and silent, one stopped inside the option
// negotiation: other clients, several at once, are served all the same.
TEST(PcataServe, ClientsThatNeverFinishTheHandshakeBlockNoOne)
{
    SKIP_WITHOUT_NBD(kNbdinfo, kNbdcopy, sgdoor_test::Tool{"timeout", "coreutils"});
    SKIP_UNDER_SANITIZED_NBDKIT();
    TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", pcata_test::PseudoRandom(4u << 20, 6));
    Server server({"--disk", "disk.img", "--socket", "disk.sock"}, dir.path());
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    // Both idle connections stay open until the copies are done; closing them earlier would take
    // away the condition under test.
    const int halfway = Connect(dir / "disk.sock");
    ASSERT_GE(halfway, 0);
    // The server's greeting, then the client's flags (fixed newstyle, no
    // zeroes), and no option after them.
    char greeting[18];
    // The greeting is 18 bytes: two magic values of 8 bytes each and 2 bytes of flags. MSG_WAITALL
    // gathers them even if they arrive in pieces, and the receive limit set in Connect ends the
    // wait if they do not come.
    ASSERT_EQ(::recv(halfway, greeting, sizeof greeting, MSG_WAITALL), static_cast<ssize_t>(sizeof greeting));
    ASSERT_EQ(std::string(greeting, 8), "NBDMAGIC");
    // The flags are a 32-bit number with the high byte first, so the value is 3, the sum of bit 0
    // and bit 1.
    const unsigned char flags[4] = {0, 0, 0, 3};
    ASSERT_EQ(::send(halfway, flags, sizeof flags, MSG_NOSIGNAL), 4);
    const int silent = Connect(dir / "disk.sock");
    ASSERT_GE(silent, 0);

    const std::string uri = Quote("nbd+unix:///?socket=" + dir.path() + "/disk.sock");
    // The three copies run at the same time in the background. Each is waited for by its own pid
    // because a bare wait would return 0 even if one had failed. nbdinfo runs first and alone,
    // with its output in a file that the failure message adds.
    const Outcome out = Shell("timeout 20 nbdinfo " + uri + " >info.txt && "
                              "{ timeout 30 nbdcopy " + uri + " a.img & A=$!; timeout 30 nbdcopy " + uri + " b.img & B=$!; "
                              "timeout 30 nbdcopy " + uri + " c.img & C=$!; wait $A && wait $B && wait $C; } && "
                              "cmp disk.img a.img && cmp disk.img b.img && cmp disk.img c.img",
                              dir.path());
    EXPECT_EQ(out.code, 0) << out.out << pcata_test::ReadFile(dir / "info.txt");
    EXPECT_TRUE(Has(pcata_test::ReadFile(dir / "info.txt"), "export-size: 4194304"));
    ::close(silent);
    ::close(halfway);
    // Interrupted after both idle connections were closed, so the stop is tested without open
    // handshakes.
    EXPECT_EQ(server.Interrupt(), 0) << server.Output();
}

}  // namespace
