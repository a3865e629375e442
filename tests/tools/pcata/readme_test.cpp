// The README followed as written: every "$ " command of its examples, in
// order, in an empty folder with the built pcata on the PATH. Each must end
// with status 0, and every output line the README shows must be printed, in
// order ("..." skips lines; a line cut with "..." must start a printed line).
// The server runs in the background while the client examples after it run;
// the examples that name the checkout's paths (build/<preset>/...,
// examples/) find them there as links to this build and the source tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/tool_runner.h"

using namespace pcata_test;

namespace {

struct Example {
    int line = 0;
    std::string command;
    std::vector<std::string> shown;  // output lines as the README shows them
    std::string input;               // "pcata> " lines: what the shell reads
};

std::string TrimRight(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

std::vector<Example> ReadmeExamples()
{
    std::istringstream in(ReadFile(std::string(PCATA_SOURCE_DIR) + "/README.md"));
    std::vector<Example> all;
    std::string line;
    bool in_example = false;
    bool continued = false;
    for (int number = 1; std::getline(in, line); ++number) {
        if (continued) {  // the command's line ended with a backslash
            const std::string more = line.substr(line.find_first_not_of(' '));
            all.back().command += "\n" + more;
            continued = !more.empty() && more.back() == '\\';
        } else if (line.rfind("    $ ", 0) == 0) {
            all.push_back({number, line.substr(6), {}, {}});
            in_example = true;
            continued = all.back().command.back() == '\\';
        } else if (in_example && line.rfind("    pcata> ", 0) == 0) {
            all.back().input += line.substr(11) + "\n";
        } else if (in_example && line.rfind("    ", 0) == 0) {
            all.back().shown.push_back(TrimRight(line.substr(4)));
        } else {
            in_example = false;
        }
    }
    return all;
}

// The tools a command needs besides pcata, when it needs one that may be
// missing, and the Debian package that brings it (scripts/install-deps.sh
// installs them all).
std::string MissingTool(const std::string& command)
{
    const std::pair<const char*, const char*> tools[] = {
        {"sg_inq", "sg3-utils"}, {"sg_dd", "sg3-utils"}, {"cd-info", "libcdio-utils"}, {"cdparanoia", "cdparanoia"},
        {"xorriso", "xorriso"}, {"nbdkit", "nbdkit"}, {"pcata serve", "nbdkit"}, {"nbdcopy", "libnbd-bin"},
        {"nbdinfo", "libnbd-bin"}, {"nbdfuse", "nbdfuse"}, {"qemu-img", "qemu-utils"}, {"mkfs.ext4", "e2fsprogs"},
        {"e2fsck", "e2fsprogs"}, {"fusermount3", "fuse3"}};
    for (const auto& [tool, package] : tools) {
        if (command.find(tool) == std::string::npos) continue;
        const std::string program = std::string(tool) == "pcata serve" ? "nbdkit" : tool;
        if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0)
            return program + " is not installed (Debian package " + package + ")";
    }
    if (command.find("pcata-nbdkit.so") != std::string::npos || command.find("pcata serve") != std::string::npos)
        if (!std::filesystem::exists(std::string(PCATA_BINARY_DIR) + "/pcata-nbdkit.so"))
            return "pcata's nbdkit plugin was not built (Debian package nbdkit-plugin-dev, then a new build)";
    if ((command.find("nbdfuse") != std::string::npos || command.find("mnt/") != std::string::npos) &&
        !std::filesystem::exists("/dev/fuse"))
        return "FUSE is not available (no /dev/fuse)";
    if (command.find("win9x/") != std::string::npos && !std::filesystem::exists(std::string(PCATA_BINARY_DIR) + "/win9x/pcata.mpd"))
        return "the driver image is not built here (the default preset builds it, with Debian's gcc-mingw-w64-i686)";
    return "";
}

// A server the README starts in one terminal while the next examples run in
// another: started in the background, stopped with Ctrl-C (SIGINT).
class Server {
public:
    ~Server() { Stop(); }
    // Runs script in the background; waits until path exists.
    bool Start(const std::string& script, const std::string& ready_path)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::signal(SIGINT, SIG_DFL);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 3000; ++i) {
            if (std::filesystem::exists(ready_path)) return true;
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool running() const { return pid_ > 0; }
    // Ctrl-C; the exit status (-1 if it had to be killed).
    int Stop()
    {
        if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        ::kill(pid_, SIGINT);
        for (int i = 0; i < 3000; ++i) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return -1;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// The word after flag in a command ("--socket disk.sock" -> "disk.sock").
std::string WordAfter(const std::string& command, const std::string& flag)
{
    const auto at = command.find(flag + " ");
    if (at == std::string::npos) return "";
    const auto start = at + flag.size() + 1;
    return command.substr(start, command.find(' ', start) - start);
}

// Where `shown` is missing from `printed`, or "".
std::string FindShown(const std::vector<std::string>& shown, const std::string& printed)
{
    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string l; std::getline(in, l);) lines.push_back(TrimRight(l));
    std::size_t at = 0;
    for (const std::string& want : shown) {
        std::string trimmed = want;
        trimmed.erase(0, trimmed.find_first_not_of(' '));
        if (trimmed == "..." || trimmed.empty()) continue;
        const auto dots = want.find("...");
        const std::string prefix = dots == std::string::npos ? want : want.substr(0, dots);
        bool found = false;
        for (; at < lines.size() && !found; ++at)
            found = dots == std::string::npos ? lines[at] == want : lines[at].rfind(prefix, 0) == 0;
        if (!found) return want;
    }
    return "";
}

}  // namespace

TEST(Readme, EveryExampleRunsAsWrittenInAnEmptyFolder)
{
    const std::vector<Example> examples = ReadmeExamples();
    ASSERT_GT(examples.size(), 20u) << "the README's examples were not found";
    TempDir dir;
    const std::string path = std::string(PCATA_BINARY_DIR) + ":" + std::getenv("PATH");
    // The checkout's paths the README names: this build stands for every preset.
    std::filesystem::create_directories(dir / "build");
    std::filesystem::create_directory_symlink(PCATA_BINARY_DIR, dir / "build/default");
    std::filesystem::create_directory_symlink(PCATA_BINARY_DIR, dir / "build/release");
    std::filesystem::create_directory_symlink(std::string(PCATA_SOURCE_DIR) + "/examples", dir / "examples");
    Server server;
    std::string server_example, server_socket;
    std::vector<std::string> server_shown;
    auto stop_server = [&] {
        if (!server.running()) return;
        SCOPED_TRACE("the server of " + server_example);
        EXPECT_EQ(server.Stop(), 0) << "Ctrl-C should stop the server cleanly";
        const std::string printed = ReadFile(dir / ".serve.out");
        const std::string missing = FindShown(server_shown, printed);
        EXPECT_TRUE(missing.empty()) << "the README shows\n" << missing << "\nbut the server printed\n" << printed;
        EXPECT_NE(printed.find("server stopped"), std::string::npos) << printed;
    };
    for (const Example& e : examples) {
        SCOPED_TRACE("README line " + std::to_string(e.line) + ": " + e.command);
        // The benchmark is measured by its own test and takes minutes at full size.
        if (e.command.find(" bench") != std::string::npos) continue;
        const bool client = !server_socket.empty() && (e.command.find(server_socket) != std::string::npos ||
                                                       e.command.find("mnt/") != std::string::npos);
        if (!client) {
            stop_server();
            server_socket.clear();
        }
        if (const std::string tool = MissingTool(e.command); !tool.empty()) {
            std::printf("README line %d: %s; not run\n", e.line, tool.c_str());
            continue;
        }
        if (client && !server.running()) {
            std::printf("README line %d: the server above did not start; not run\n", e.line);
            continue;
        }
        const std::string prefix = "cd " + Quote(dir.path()) + " && PATH=" + Quote(path) + " && export PATH && ";
        if (e.command.rfind("pcata serve", 0) == 0) {
            // Runs until Ctrl-C: in the background while the clients below run.
            server_example = e.command;
            server_socket = WordAfter(e.command, "--socket");
            server_shown = e.shown;
            ASSERT_FALSE(server_socket.empty()) << "the README's server listens on no socket";
            const bool started = server.Start(prefix + "exec " + e.command + " >" + Quote(dir / ".serve.out") + " 2>&1",
                                              dir / server_socket);
            EXPECT_TRUE(started) << ReadFile(dir / ".serve.out");
            continue;
        }
        WriteFile(dir / ".stdin", e.input);
        std::string command = e.command;
#ifdef PCATA_NBDKIT_PRELOAD
        // A sanitizer build's plugin needs the sanitizer runtimes loaded into
        // nbdkit first (pcata serve does the same).
        if (command.rfind("nbdkit ", 0) == 0)
            command = "LD_PRELOAD=" + Quote(PCATA_NBDKIT_PRELOAD) + " ASAN_OPTIONS=detect_leaks=0 " + command;
#endif
        const std::string script = prefix + "{\n" + command + "\n} <" + Quote(dir / ".stdin") + " >" + Quote(dir / ".out") + " 2>&1";
        const int status = std::system(("sh -c " + Quote(script)).c_str());
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const std::string printed = ReadFile(dir / ".out");
        EXPECT_EQ(code, 0) << printed;
        const std::string missing = FindShown(e.shown, printed);
        EXPECT_TRUE(missing.empty()) << "the README shows\n" << missing << "\nbut the program printed\n" << printed;
        // A mount started in the background is used by the next example: wait for it.
        if (const std::string mounted = WordAfter(e.command, "nbdfuse"); !mounted.empty()) {
            for (int i = 0; i < 2000 && !std::filesystem::exists(dir / mounted); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(std::filesystem::exists(dir / mounted)) << "nbdfuse did not mount " << mounted;
        }
    }
    stop_server();
    // A mount left by an example that failed half way must not outlive the test.
    if (std::filesystem::exists(dir / "mnt")) std::system(("fusermount3 -u -q " + Quote(dir / "mnt") + " 2>/dev/null").c_str());
}
