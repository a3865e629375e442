// The README followed as written: every "$ " command of its examples, in
// order, in an empty folder with the built pcata on the PATH. Each must end
// with status 0, and every output line the README shows must be printed, in
// order ("..." skips lines; a line cut with "..." must start a printed line).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcata/tool_runner.h"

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
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.rfind("    $ ", 0) == 0) {
            all.push_back({number, line.substr(6), {}, {}});
            in_example = true;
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

// The tools a command needs besides pcata, when it needs one that may be missing.
std::string MissingTool(const std::string& command)
{
    for (const char* tool : {"sg_inq", "sg_dd", "cd-info", "cdparanoia"}) {
        if (command.find(tool) == std::string::npos) continue;
        if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) return tool;
    }
    return "";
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
    for (const Example& e : examples) {
        SCOPED_TRACE("README line " + std::to_string(e.line) + ": " + e.command);
        // The benchmark is measured by its own test and takes minutes at full size.
        if (e.command.find("pcata bench") != std::string::npos) continue;
        // A server that runs until Ctrl-C and the clients of it in another
        // terminal, and paths into the build tree: their own tests run them.
        bool elsewhere = false;
        for (const char* word : {"pcata serve", "nbd+unix:", "mnt/disk", "build/"})
            elsewhere = elsewhere || e.command.find(word) != std::string::npos;
        if (elsewhere) {
            std::printf("README line %d: needs a server or the build tree; not run here\n", e.line);
            continue;
        }
        if (const std::string tool = MissingTool(e.command); !tool.empty()) {
            std::printf("README line %d: %s is not installed; not run\n", e.line, tool.c_str());
            continue;
        }
        WriteFile(dir / ".stdin", e.input);
        const std::string script = "cd " + Quote(dir.path()) + " && PATH=" + Quote(path) + " && export PATH && {\n" +
                                   e.command + "\n} <" + Quote(dir / ".stdin") + " >" + Quote(dir / ".out") + " 2>&1";
        const int status = std::system(("sh -c " + Quote(script)).c_str());
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const std::string printed = ReadFile(dir / ".out");
        EXPECT_EQ(code, 0) << printed;
        const std::string missing = FindShown(e.shown, printed);
        EXPECT_TRUE(missing.empty()) << "the README shows\n" << missing << "\nbut the program printed\n" << printed;
    }
}
