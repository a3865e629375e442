// Running other people's tools through `pcata sg`: one session, a list of
// shell commands run in it one after the other, each with its own exit
// status and output (stdout and stderr together).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/tool_runner.h"

namespace sgdoor_test {

using pcata_test::TempDir;

inline bool OnPath(const std::string& tool)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        struct stat st;
        const std::string candidate = dir + "/" + tool;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return true;
    }
    return false;
}

// The first tool of the list that is not installed, with its package; empty when all are.
struct Tool {
    const char* program;
    const char* package;
};
inline std::string Missing(std::initializer_list<Tool> tools)
{
    for (const Tool& t : tools)
        if (!OnPath(t.program)) return std::string(t.program) + " (package " + t.package + ")";
    return "";
}

#define SKIP_WITHOUT(...)                                                                                     \
    do {                                                                                                      \
        const std::string missing_ = sgdoor_test::Missing({__VA_ARGS__});                                     \
        if (!missing_.empty())                                                                                \
            GTEST_SKIP() << "not installed: " << missing_ << "; scripts/install-deps.sh installs it";         \
    } while (0)

constexpr sgdoor_test::Tool kSg3Utils{"sg_inq", "sg3-utils"};
constexpr sgdoor_test::Tool kXorriso{"xorriso", "xorriso"};

struct Step {
    int code = -1;
    std::string out;
};

struct SessionRun {
    int code = -1;    // pcata's exit status
    std::string err;  // pcata's own messages
    std::vector<Step> steps;
};

// Runs `pcata [flags] sg -- sh SCRIPT` in dir; each command runs in a
// subshell of the one session, with $PCATA_SG and $PCATA_SR set.
inline SessionRun RunSession(const std::vector<std::string>& machine_flags, const std::vector<std::string>& commands,
                             const std::string& dir)
{
    TempDir io;
    std::string script;
    for (std::size_t i = 0; i < commands.size(); ++i)
        script += "( " + commands[i] + " ) >" + pcata_test::Quote(io / ("out." + std::to_string(i))) + " 2>&1; echo $? >" +
                  pcata_test::Quote(io / ("rc." + std::to_string(i))) + "\n";
    pcata_test::WriteFile(io / "script.sh", script);
    std::vector<std::string> args = machine_flags;
    args.insert(args.begin(), "sg");
    args.insert(args.end(), {"--", "sh", io / "script.sh"});
    const pcata_test::ToolResult r = pcata_test::RunExe(args, "", dir);
    SessionRun run;
    run.code = r.code;
    run.err = r.err;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        Step s;
        const std::string rc = pcata_test::ReadFile(io / ("rc." + std::to_string(i)));
        s.code = rc.empty() ? -1 : std::atoi(rc.c_str());
        s.out = pcata_test::ReadFile(io / ("out." + std::to_string(i)));
        run.steps.push_back(s);
    }
    return run;
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Lines that start with the given prefix (after leading blanks).
inline std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, prefix.size(), prefix) == 0) lines.push_back(line.substr(start));
    }
    return lines;
}

}  // namespace sgdoor_test
