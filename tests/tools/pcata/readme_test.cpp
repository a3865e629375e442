// The README and every page of docs/ followed as written: each page's "$ "
// commands, in order, in an empty folder of their own with the built pcata
// on the PATH. Each must end with status 0 and print exactly the output the
// page shows ("..." on a line of its own stands for any lines, inside a line
// for any text). The server runs in the background while the client
// examples after it run; the examples that name the checkout's paths
// (build/<preset>/..., examples/) find them there as links to this build and
// the source tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tool_runner.h"

using namespace pcata_test;

namespace {

struct Example {
    int line = 0;
    std::string command;
    std::vector<std::string> shown;  // output lines as the page shows them
    std::string input;               // "pcata> " lines: what the shell reads
};

std::string TrimRight(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(TrimRight(l));
    return lines;
}

// An example is a "$ " line of an indented block and the block's lines
// after it, blank lines inside the block included. "pcata> " lines are
// what the shell reads; it echoes them, so they are shown output as well.
std::vector<Example> PageExamples(const std::string& text)
{
    const std::vector<std::string> lines = Lines(text);
    std::vector<Example> all;
    bool in_example = false;
    bool continued = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const int number = static_cast<int>(i) + 1;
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
            all.back().shown.push_back(line.substr(4));
        } else if (in_example && line.rfind("    ", 0) == 0) {
            all.back().shown.push_back(line.substr(4));
        } else if (in_example && line.empty()) {
            std::size_t next = i + 1;
            while (next < lines.size() && lines[next].empty()) ++next;
            in_example = next < lines.size() && lines[next].rfind("    ", 0) == 0 && lines[next].rfind("    $ ", 0) != 0;
            if (in_example) all.back().shown.insert(all.back().shown.end(), next - i, "");
            i = next - 1;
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
        {"sg_inq", "sg3-utils"}, {"sg_dd", "sg3-utils"}, {"sg_readcap", "sg3-utils"}, {"sg_turs", "sg3-utils"},
        {"cd-info", "libcdio-utils"}, {"eject -F", "eject"}, {"cdparanoia", "cdparanoia"},
        {"xorriso", "xorriso"}, {"nbdkit", "nbdkit"}, {"pcata serve", "nbdkit"}, {"nbdcopy", "libnbd-bin"},
        {"nbdinfo", "libnbd-bin"}, {"nbdfuse", "nbdfuse"}, {"qemu-img", "qemu-utils"}, {"mkfs.ext4", "e2fsprogs"},
        {"e2fsck", "e2fsprogs"}, {"fusermount3", "fuse3"}};
    for (const auto& [tool, package] : tools) {
        if (command.find(tool) == std::string::npos) continue;
        const std::string named = std::string(tool) == "pcata serve" ? "nbdkit" : tool;
        const std::string program = named.substr(0, named.find(' '));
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

// One shown line against one printed line: "..." inside a line stands for
// any text (a prefix, a suffix or both may be given around it).
bool LineMatches(const std::string& want, const std::string& line)
{
    const auto dots = want.find("...");
    if (dots == std::string::npos) return want == line;
    const std::string head = want.substr(0, dots);
    if (line.compare(0, head.size(), head) != 0) return false;
    const std::string rest = want.substr(dots + 3);
    for (std::size_t from = head.size(); from <= line.size(); ++from)
        if (LineMatches(rest, line.substr(from))) return true;
    return false;
}

// The shown output against the whole printed output: every line must match
// in order, and a line that is only "..." stands for any number of lines.
// Nothing shown means nothing printed. Returns "" on a match, else where
// the two part.
std::string CompareShown(const std::vector<std::string>& shown, const std::string& printed)
{
    const std::vector<std::string> lines = Lines(printed);
    auto skip = [](const std::string& w) { return w.find_first_not_of(' ') != std::string::npos &&
                                                  w.substr(w.find_first_not_of(' ')) == "..."; };
    // reach[i][j]: the first i shown lines match the first j printed ones.
    std::vector<std::vector<char>> reach(shown.size() + 1, std::vector<char>(lines.size() + 1, 0));
    reach[0][0] = 1;
    std::size_t deepest = 0;  // shown lines matched by some prefix of the output
    for (std::size_t i = 1; i <= shown.size(); ++i) {
        for (std::size_t j = 0; j <= lines.size(); ++j) {
            if (skip(shown[i - 1]))
                reach[i][j] = reach[i - 1][j] || (j > 0 && reach[i][j - 1]);
            else
                reach[i][j] = j > 0 && reach[i - 1][j - 1] && LineMatches(shown[i - 1], lines[j - 1]);
            if (reach[i][j]) deepest = i;
        }
    }
    if (reach[shown.size()][lines.size()]) return "";
    if (deepest < shown.size()) return "shown line " + std::to_string(deepest + 1) + " not printed: \"" + shown[deepest] + "\"";
    return "output printed after the last line shown (end the example with \"...\" if that is meant)";
}

std::string SourcePath(const std::string& page) { return std::string(PCATA_SOURCE_DIR) + "/" + page; }

// README.md and every page of docs/.
std::vector<std::string> Pages()
{
    std::vector<std::string> pages = {"README.md"};
    std::vector<std::string> docs;
    for (const auto& entry : std::filesystem::directory_iterator(SourcePath("docs")))
        if (entry.path().extension() == ".md") docs.push_back("docs/" + entry.path().filename().string());
    std::sort(docs.begin(), docs.end());
    pages.insert(pages.end(), docs.begin(), docs.end());
    return pages;
}

// The pages that have "$ " examples to run.
std::vector<std::string> PagesWithExamples()
{
    std::vector<std::string> pages;
    for (const std::string& page : Pages())
        if (!PageExamples(ReadFile(SourcePath(page))).empty()) pages.push_back(page);
    return pages;
}

std::string PageTestName(const testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param.substr(0, info.param.size() - 3);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

}  // namespace

// Each page's examples run in order in an empty folder of their own, so a
// page makes every input it uses.
class PageExamplesTest : public testing::TestWithParam<std::string> {};

TEST_P(PageExamplesTest, RunAsWrittenInAnEmptyFolder)
{
    const std::string page = GetParam();
    const std::vector<Example> examples = PageExamples(ReadFile(SourcePath(page)));
    ASSERT_FALSE(examples.empty()) << page << ": its examples were not found";
    TempDir dir;
    const std::string path = std::string(PCATA_BINARY_DIR) + ":" + std::getenv("PATH");
    // The checkout's paths the pages name: this build stands for every preset.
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
        const std::string differs = CompareShown(server_shown, printed);
        EXPECT_TRUE(differs.empty()) << page << ": " << differs << "\nthe server printed\n" << printed;
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(page + " line " + std::to_string(e.line) + ": " + e.command);
        // The wall-clock benchmark is measured by its own test, takes minutes
        // at full size and prints the host's rates; virtual time is the same
        // in every run and is compared like any other output.
        if (e.command.find(" bench") != std::string::npos && e.command.find("--virtual-only") == std::string::npos) continue;
        const bool client = !server_socket.empty() && (e.command.find(server_socket) != std::string::npos ||
                                                       e.command.find("mnt/") != std::string::npos);
        if (!client) {
            stop_server();
            server_socket.clear();
        }
        if (const std::string tool = MissingTool(e.command); !tool.empty()) {
            std::printf("%s line %d: %s; not run\n", page.c_str(), e.line, tool.c_str());
            continue;
        }
        if (client && !server.running()) {
            std::printf("%s line %d: the server above did not start; not run\n", page.c_str(), e.line);
            continue;
        }
        // No example may grow a file past 128 MiB (ulimit -f counts 512-byte blocks).
        const std::string prefix = "ulimit -f 262144 && cd " + Quote(dir.path()) + " && PATH=" + Quote(path) + " && export PATH && ";
        if (e.command.rfind("pcata serve", 0) == 0) {
            // Runs until Ctrl-C: in the background while the clients below run.
            server_example = e.command;
            server_socket = WordAfter(e.command, "--socket");
            server_shown = e.shown;
            ASSERT_FALSE(server_socket.empty()) << "the page's server listens on no socket";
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
        const std::string differs = CompareShown(e.shown, printed);
        EXPECT_TRUE(differs.empty()) << differs << "\nthe program printed\n" << printed;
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

INSTANTIATE_TEST_SUITE_P(Pages, PageExamplesTest, testing::ValuesIn(PagesWithExamples()), PageTestName);

// The README's examples are the front door's tour: finding none means the
// page reader no longer sees them, not that there are none.
TEST(PageExamples, TheReadmeHasItsTour)
{
    EXPECT_GE(PageExamples(ReadFile(SourcePath("README.md"))).size(), 15u);
}

// The comparison itself, on outputs where it must hold and where it must not.
TEST(PageExamples, ShownOutputIsComparedWhole)
{
    const struct {
        std::vector<std::string> shown;
        std::string printed;
        bool matches;
    } cases[] = {
        {{"a", "b"}, "a\nb\n", true},
        {{"a"}, "a\nb\n", false},            // a line printed but not shown
        {{"a", "b"}, "a\n", false},           // a line shown but not printed
        {{"b", "a"}, "a\nb\n", false},        // order
        {{}, "", true},
        {{}, "x\n", false},                   // nothing shown: nothing may be printed
        {{"a", "..."}, "a\nb\nc\n", true},
        {{"...", "c"}, "a\nb\nc\n", true},
        {{"a", "...", "c"}, "a\nc\n", true},  // "..." may stand for no line
        {{"  ...", "c"}, "a\nc\n", true},
        {{"sha256 3a...", "x"}, "sha256 3a5f0\nx\n", true},
        {{"sha256 3a..."}, "sha256 4a5f0\n", false},
        {{"read ... in 2 requests"}, "read 9 blocks in 2 requests\n", true},
        {{"read ... in 2 requests"}, "read 9 blocks in 3 requests\n", false},
        {{"t", "", "u"}, "t\n\nu\n", true},
        {{"t", "", "u"}, "t\nu\n", false},   // a blank line shown is a blank line printed
        {{"1.001100  > HwStartIo"}, "1.003388  > HwStartIo\n", false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& s : c.shown) shown += "[" + s + "]";
        EXPECT_EQ(CompareShown(c.shown, c.printed).empty(), c.matches) << shown << " against\n" << c.printed;
    }
}

TEST(PageExamples, BlocksAreReadAcrossBlankLinesAndShellLinesAreInputAndEcho)
{
    const std::string page = "Text.\n\n    $ pcata trace tur\n    TEST UNIT READY\n\n    register trace\n\nMore.\n\n"
                             "    $ pcata shell\n    pcata> time\n    virtual time 1 s\n    $ echo \\\n      x\n    x\n";
    const std::vector<Example> e = PageExamples(page);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].line, 3);
    EXPECT_EQ(e[0].shown, (std::vector<std::string>{"TEST UNIT READY", "", "register trace"}));
    EXPECT_EQ(e[1].input, "time\n");
    EXPECT_EQ(e[1].shown, (std::vector<std::string>{"pcata> time", "virtual time 1 s"}));
    EXPECT_EQ(e[2].command, "echo \\\nx");
    EXPECT_EQ(e[2].shown, (std::vector<std::string>{"x"}));
}

namespace {

// GitHub's anchor of a heading: lower case, spaces to '-', punctuation dropped.
std::string Anchor(const std::string& heading)
{
    std::string a;
    for (char c : heading) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) a += static_cast<char>(std::tolower(u));
        else if (c == ' ' || c == '-') a += '-';
        else if (c == '_') a += '_';
    }
    return a;
}

std::set<std::string> Anchors(const std::string& text)
{
    std::set<std::string> anchors;
    bool fenced = false;
    for (const std::string& line : Lines(text)) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        if (!fenced && line.rfind("#", 0) == 0) anchors.insert(Anchor(line.substr(line.find_first_not_of("# "))));
    }
    return anchors;
}

}  // namespace

// Every link between the README and the pages of docs/ reaches a file of
// the checkout (and a heading of it, when it names one), and the README's
// map names every page.
TEST(PageExamples, LinksBetweenPagesResolve)
{
    std::set<std::string> linked_from_readme;
    for (const std::string& page : Pages()) {
        const std::filesystem::path folder = std::filesystem::path(SourcePath(page)).parent_path();
        bool fenced = false;
        int number = 0;
        for (const std::string& line : Lines(ReadFile(SourcePath(page)))) {
            ++number;
            if (line.rfind("```", 0) == 0) fenced = !fenced;
            if (fenced || line.rfind("    ", 0) == 0) continue;
            for (auto at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
                const auto end = line.find(')', at);
                ASSERT_NE(end, std::string::npos) << page << " line " << number << ": " << line;
                const std::string target = line.substr(at + 2, end - at - 2);
                SCOPED_TRACE(page + " line " + std::to_string(number) + ": " + target);
                EXPECT_EQ(target.find("://"), std::string::npos) << "pages link only into the checkout";
                const auto hash = target.find('#');
                const std::string file = target.substr(0, hash);
                const std::filesystem::path resolved = file.empty() ? std::filesystem::path(SourcePath(page))
                                                                    : std::filesystem::weakly_canonical(folder / file);
                ASSERT_TRUE(std::filesystem::exists(resolved)) << resolved;
                if (page == "README.md") linked_from_readme.insert(resolved.string());
                if (hash != std::string::npos) {
                    EXPECT_TRUE(Anchors(ReadFile(resolved)).count(target.substr(hash + 1))) << "no such heading in " << resolved;
                }
            }
        }
    }
    for (const std::string& page : Pages()) {
        if (page == "README.md") continue;
        EXPECT_TRUE(linked_from_readme.count(std::filesystem::weakly_canonical(SourcePath(page)).string()))
            << "the README's map of docs/ does not name " << page;
    }
}
