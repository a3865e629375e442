// Running pcata in tests: the built program in a child process (what a user
// runs), or the library's Run() on string streams (faster, same code).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/pcata/cli.h"

namespace pcata_test {

struct ToolResult {
    int code = -1;
    std::string out, err;
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A scratch folder, removed at the end of the test.
class TempDir {
public:
    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "pcata-test-XXXXXX").string();
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        path_ = ::mkdtemp(buffer.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the built program with stdin from a string, in a folder.
inline ToolResult RunExe(const std::vector<std::string>& args, const std::string& stdin_text = "",
                         const std::string& dir = "")
{
    TempDir io;
    WriteFile(io / "in", stdin_text);
    std::string command;
    if (!dir.empty()) command += "cd " + Quote(dir) + " && ";
    command += Quote(PCATA_EXE);
    for (const auto& a : args) command += " " + Quote(a);
    command += " <" + Quote(io / "in") + " >" + Quote(io / "out") + " 2>" + Quote(io / "err");
    int status = std::system(command.c_str());
    ToolResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(io / "out");
    r.err = ReadFile(io / "err");
    return r;
}

// Runs the library's entry on string streams.
inline ToolResult RunLib(const std::vector<std::string>& args, const std::string& stdin_text = "")
{
    std::istringstream in(stdin_text);
    std::ostringstream out, err;
    pcata::Streams io{&in, false, &out, &err, false};
    ToolResult r;
    r.code = pcata::Run(args, io);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Bytes that look random and are the same on every run.
inline std::string PseudoRandom(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

inline std::size_t CountLines(const std::string& s)
{
    std::size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

}  // namespace pcata_test
