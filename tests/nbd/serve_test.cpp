// pcata serve as a user runs it: it says how to connect, serves until
// Ctrl-C, and leaves nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "nbd/nbd.h"

namespace {

using namespace nbd_test;

// pcata serve in the background, its output in a file.
class Server {
public:
    // Forks at once and returns in the parent without knowing whether the program started. A
    // failed chdir (126) or exec (127) shows up later, when WaitReady reaps the child and returns
    // false.
    Server(const std::vector<std::string>& args, const std::string& dir) : log_(dir + "/serve.log")
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            // The log is opened before the chdir below, so a relative dir names the same file for
            // the child and for Output() in the parent.
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            std::vector<std::string> words = {PCATA_EXE, "serve"};
            words.insert(words.end(), args.begin(), args.end());
            // argv holds bare pointers into the strings of words, so words must be complete before
            // this point and stay alive until execv. The closing null ends the list, as execv
            // demands.
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Server()
    {
        // Once waitpid has returned the pid, the system may give that number to another process,
        // so a child already reaped is not signalled. SIGKILL cannot be ignored, which keeps the
        // blocking wait short.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until the server says it listens; false when it stopped instead.
    bool WaitReady()
    {
        // 3000 rounds of 10 ms give the server about 30 seconds. A timeout also returns false, but
        // leaves exited_ unset so that the destructor still kills the child.
        for (int i = 0; i < 3000; ++i) {
            if (Has(Output(), "Ctrl-C stops the server")) return true;
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Sends Ctrl-C's signal and waits; the exit status (-1: did not stop in 30 s).
    int Interrupt()
    {
        ::kill(pid_, SIGINT);
        for (int i = 0; i < 3000 && !exited_; ++i) {
            // WNOHANG makes waitpid return 0 while the child still runs, so the loop keeps its own
            // time limit.
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A server that died from a signal also gives -1, so 0 means that it caught SIGINT and
        // exited by itself.
        return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    std::string Output() const { return pcata_test::ReadFile(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

TEST(PcataServe, ServesOnAUnixSocketUntilCtrlC)
{
    SKIP_WITHOUT_NBD(kNbdcopy);
    TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", pcata_test::PseudoRandom(1u << 20, 1));
    // The relative names resolve because the child changes into dir before it executes the
    // program.
    Server server({"--disk", "disk.img", "--socket", "disk.sock"}, dir.path());
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    const std::string out = server.Output();
    EXPECT_TRUE(Has(out, "serving ATA disk")) << out;
    EXPECT_TRUE(Has(out, "read-write")) << out;
    const std::string uri = "nbd+unix:///?socket=" + dir.path() + "/disk.sock";
    EXPECT_TRUE(Has(out, "nbdcopy '" + uri + "'")) << out;
    // The URI holds a question mark, which a shell may expand, hence Quote. cmp runs only if
    // nbdcopy succeeded, so one exit code covers both the copy and its content.
    const Outcome copy = Shell("nbdcopy " + Quote(uri) + " fetched.img && cmp disk.img fetched.img", dir.path());
    EXPECT_EQ(copy.code, 0) << copy.out;
    EXPECT_EQ(server.Interrupt(), 0) << server.Output();
    EXPECT_TRUE(Has(server.Output(), "server stopped")) << server.Output();
    // Checked after Interrupt has reaped the server, so its own cleanup has had its chance to run.
    EXPECT_FALSE(std::filesystem::exists(dir / "disk.sock"));
}

TEST(PcataServe, ServesOnLoopbackTcp)
{
    SKIP_WITHOUT_NBD(kNbdinfo);
    TempDir dir;
    ASSERT_EQ(pcata_test::RunExe({"mkiso", dir / "cd.iso"}).code, 0);
    // A port nobody is likely to hold; another try on a clash.
    std::mt19937 gen(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Gives ports 20000 to 49999; a random value of 65123, for example, leaves 5123 and so
        // port 25123.
        const std::string port = std::to_string(20000 + gen() % 30000);
        Server server({"--cdrom", "cd.iso", "--port", port}, dir.path());
        if (!server.WaitReady()) {
            // WaitReady may have reaped the server already; continue also runs its destructor, so
            // no server outlives its attempt.
            if (Has(server.Output(), "in use")) continue;
            FAIL() << server.Output();
        }
        EXPECT_TRUE(Has(server.Output(), "nbd://127.0.0.1:" + port)) << server.Output();
        EXPECT_TRUE(Has(server.Output(), "read-only (CD-ROM)")) << server.Output();
        const Outcome info = Shell("nbdinfo nbd://127.0.0.1:" + port, dir.path());
        EXPECT_EQ(info.code, 0) << info.out;
        EXPECT_TRUE(Has(info.out, "is_read_only: true")) << info.out;
        EXPECT_EQ(server.Interrupt(), 0) << server.Output();
        return;
    }
    FAIL() << "no free port found";
}

TEST(PcataServe, RefusesWhatCannotBeServedBeforeStartingAServer)
{
    SKIP_WITHOUT_NBD();
    TempDir dir;
    const auto tape = pcata_test::RunExe({"--tape", dir / "t.tap", "--new", "serve"});
    EXPECT_EQ(tape.code, 1);
    EXPECT_TRUE(Has(tape.err, "a tape drive is not a block device")) << tape.err;
    // The image exists, so a missing file cannot be what the second command is refused for.
    pcata_test::WriteFile(dir / "disk.img", std::string(4096, 'd'));
    const auto both = pcata_test::RunExe({"--disk", dir / "disk.img", "serve", "--socket", "s", "--port", "1000"});
    EXPECT_EQ(both.code, 2) << both.err;
    EXPECT_TRUE(Has(both.err, "either --socket PATH or --port N")) << both.err;
}

}  // namespace
