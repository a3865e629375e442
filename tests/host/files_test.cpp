// The file rules of the host layer, through the built program: every output
// goes through one writer, which refuses what would destroy an input and
// never leaves half a file under the name asked for; an image in use by one
// pcata is not written by another.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/pcata/sha256.h"
#include "support/tool_runner.h"

namespace {

using namespace pcata_test;

std::string HashOf(const std::string& path)
{
    const std::string bytes = ReadFile(path);
    return pcata::Sha256::Of(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A folder whose file system has no room left: a small tmpfs filled up, or
// (where nothing may be mounted) a folder whose writes the child's file size
// limit stops. Files put here first keep the room they took.
class FullFolder {
public:
    explicit FullFolder(const std::string& path) : path_(path)
    {
        ::mkdir(path.c_str(), 0755);
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~FullFolder()
    {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    // Takes whatever room is left (after the files the test wants there).
    void Fill()
    {
        if (!mounted_) return;
        const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string chunk(4096, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
    }
    // How a child is kept from growing a file here.
    std::string Limit() const { return mounted_ ? "" : "ulimit -f 1 && trap '' XFSZ && "; }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// Runs the built program under a shell prefix (the file size limit), its
// output carried out through pipes, which no file size limit stops.
ToolResult RunUnder(const std::string& prefix, const std::vector<std::string>& args, const std::string& stdin_text = "")
{
    TempDir io;
    WriteFile(io / "in", stdin_text);
    std::string command = Quote(PCATA_EXE);
    for (const auto& a : args) command += " " + Quote(a);
    command = "{ ( " + prefix + command + " <" + Quote(io / "in") + "; echo $? >" + Quote(io / "code") + " ) | cat >" +
              Quote(io / "out") + "; } 2>&1 | cat >" + Quote(io / "err");
    std::system(("sh -c " + Quote(command)).c_str());
    ToolResult r;
    r.code = std::atoi(ReadFile(io / "code").c_str());
    r.out = ReadFile(io / "out");
    r.err = ReadFile(io / "err");
    return r;
}

// The files every row works on.
struct Fixture {
    TempDir dir;
    Fixture()
    {
        WriteFile(dir / "a.txt", "Hello from a file\n");
        WriteFile(dir / "big.bin", PseudoRandom(100 * 1024, 1));
        WriteFile(dir / "disk.img", PseudoRandom(256 * 1024, 2));
        WriteFile(dir / "m.json", "{}");
        WriteFile(dir / "driver.mpd", "not read: refused before");
        EXPECT_EQ(RunExe({"mkiso", dir / "disc.iso", dir / "big.bin"}).code, 0);
        EXPECT_EQ(RunExe({"--tape", dir / "t.tap", "--new", "tape", "write", dir / "big.bin"}).code, 0);
    }
    std::vector<std::string> All() const
    {
        return {dir / "a.txt", dir / "big.bin", dir / "disk.img", dir / "m.json", dir / "driver.mpd", dir / "disc.iso",
                dir / "t.tap"};
    }
};

// One command that writes an output; OUT stands for the output's path.
struct Writer {
    std::string name;
    std::vector<std::string> args;
    std::string input;  // one of its inputs (never its image)
    std::string image;  // the device's image; for mkiso another input
    std::string stdin_text;
};

std::vector<Writer> Writers(const Fixture& f)
{
    const auto& d = f.dir;
    const std::vector<std::string> disk = {"--machine", d / "m.json", "--disk", d / "disk.img"};
    auto on = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    return {
        {"mkiso", {"mkiso", "OUT", d / "a.txt", d / "big.bin"}, d / "a.txt", d / "big.bin", ""},
        {"copy", on(disk, {"copy", "--outfile", "OUT"}), d / "m.json", d / "disk.img", ""},
        {"read", on(disk, {"read", "--lba", "0", "--count", "200", "--outfile", "OUT"}), d / "m.json", d / "disk.img", ""},
        {"cat", {"--machine", d / "m.json", "--cdrom", d / "disc.iso", "cat", "BIG.BIN", "--outfile", "OUT"}, d / "m.json",
         d / "disc.iso", ""},
        {"tape read", {"--machine", d / "m.json", "--tape", d / "t.tap", "tape", "read", "--outfile", "OUT"}, d / "m.json",
         d / "t.tap", ""},
        {"raw", on(disk, {"raw", "28", "00", "00", "00", "00", "00", "00", "00", "80", "00", "--request", "65536", "--outfile", "OUT"}),
         d / "m.json", d / "disk.img", ""},
        {"trace --vcd", on(disk, {"trace", "--vcd", "OUT", "read", "--lba", "0", "--count", "8"}), d / "m.json", d / "disk.img", ""},
        {"shell: trace vcd", on(disk, {"shell"}), d / "m.json", d / "disk.img", "trace on\nread --lba 0 --count 8\ntrace vcd OUT\n"},
        {"trace --format perfetto",
         on(disk, {"trace", "--format", "perfetto", "--output", "OUT", "read", "--lba", "0", "--count", "8"}), d / "m.json",
         d / "disk.img", ""},
        {"shell: trace perfetto", on(disk, {"shell"}), d / "m.json", d / "disk.img",
         "trace on\nread --lba 0 --count 8\ntrace perfetto OUT\n"},
        {"bench --table", {"bench", "--virtual-only", "--size", "64K", "--image", d / "driver.mpd", "--table", "OUT"},
         d / "driver.mpd", d / "driver.mpd", ""},
    };
}

std::string Replace(std::string text, const std::string& out)
{
    for (std::size_t at; (at = text.find("OUT")) != std::string::npos;) text.replace(at, 3, out);
    return text;
}

ToolResult RunWriter(const Writer& w, const std::string& out, const std::string& prefix = "")
{
    std::vector<std::string> args;
    for (const auto& a : w.args) args.push_back(a == "OUT" ? out : a);
    return RunUnder(prefix, args, Replace(w.stdin_text, out));
}

// Every command that writes an output x every way the output can be wrong:
// the inputs stay as they were, the status says refused (2) or failed (1),
// and no file, whole or half, appears under the name asked for.
TEST(OutputRules, EveryWriterRefusesOrFailsWithoutHarm)
{
    Fixture f;
    std::map<std::string, std::string> before;
    for (const auto& path : f.All()) before[path] = HashOf(path);
    FullFolder full(f.dir / "full");
    // What was there before is an image, which mkiso too would replace.
    const std::string old_image = ReadFile(f.dir / "disc.iso");
    WriteFile(full / "old.out", old_image);
    full.Fill();
    const std::set<std::string> full_before = Names(full.path());

    for (const Writer& w : Writers(f)) {
        SCOPED_TRACE(w.name);
        // The output is one of the inputs, through a hard link.
        const std::string linked = f.dir / "linked-input";
        ASSERT_EQ(::link(w.input.c_str(), linked.c_str()), 0);
        ToolResult r = RunWriter(w, linked);
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("input"), std::string::npos) << r.err;
        EXPECT_EQ(HashOf(linked), before[w.input]);
        ::unlink(linked.c_str());

        // The output is the device's image, through a symbolic link.
        const std::string symlinked = f.dir / "linked-image";
        ASSERT_EQ(::symlink(w.image.c_str(), symlinked.c_str()), 0);
        r = RunWriter(w, symlinked);
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(HashOf(w.image), before[w.image]);
        ::unlink(symlinked.c_str());

        // The output's folder does not exist: refused, and none is made.
        r = RunWriter(w, f.dir / "missing/out.bin");
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(f.dir / "missing"));

        // No room for the output: the system's reason, the old file as it
        // was, nothing else left behind.
        r = RunWriter(w, full / "old.out", full.Limit());
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.find("No space left on device") != std::string::npos ||
                    r.err.find("File too large") != std::string::npos)
            << r.err;
        EXPECT_TRUE(ReadFile(full / "old.out") == old_image);
        EXPECT_EQ(Names(full.path()), full_before);

        for (const auto& path : f.All()) EXPECT_EQ(HashOf(path), before[path]) << path;
    }
}

// mkiso: the image to standard output, the label from the first file, and
// the slip of giving the names the wrong way round.
TEST(OutputRules, MkisoLabelsStandardOutputAndReversedNames)
{
    TempDir dir;
    WriteFile(dir / "notes.txt", "my notes\n");
    WriteFile(dir / "b.bin", PseudoRandom(5000, 3));
    ToolResult reversed = RunExe({"mkiso", dir / "notes.txt", dir / "b.bin"});
    EXPECT_EQ(reversed.code, 2) << reversed.out;
    EXPECT_NE(reversed.err.find("not an ISO 9660 image"), std::string::npos) << reversed.err;
    EXPECT_EQ(ReadFile(dir / "notes.txt"), "my notes\n");

    ASSERT_EQ(RunExe({"mkiso", dir / "x.iso", dir / "notes.txt", dir / "b.bin"}).code, 0);
    ToolResult piped = RunExe({"mkiso", "-", dir / "notes.txt", dir / "b.bin"});
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_TRUE(piped.out == ReadFile(dir / "x.iso"));
    EXPECT_NE(piped.err.find("wrote standard output"), std::string::npos) << piped.err;
    // An existing image is replaced.
    ASSERT_EQ(RunExe({"mkiso", dir / "x.iso", dir / "b.bin"}).code, 0);

    auto label = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"mkiso", dir / "l.iso"};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_EQ(RunExe(all).code, 0);
        std::string id = ReadFile(dir / "l.iso").substr(16 * 2048 + 40, 32);
        while (!id.empty() && id.back() == ' ') id.pop_back();
        return id;
    };
    EXPECT_EQ(label({dir / "notes.txt"}), "NOTES_TXT");
    EXPECT_EQ(label({dir / "b.bin", "--label", "my disc"}), "MY_DISC");
    WriteFile(dir / "\xC3\xA9t\xC3\xA9.txt", "summer\n");  // "été.txt": one _ per character
    EXPECT_EQ(label({dir / "\xC3\xA9t\xC3\xA9.txt"}), "_T__TXT");
    EXPECT_EQ(label({dir / "b.bin", "--label", std::string(40, 'x')}), std::string(32, 'X'));
    EXPECT_EQ(label({}), "PCATA_SAMPLE");
}

// A pcata that stays alive on an image: a shell reading commands from a
// pipe kept open, or a server; it holds the image until it is told to go.
class Holder {
public:
    Holder(const std::vector<std::string>& args, const std::string& ready_text, const std::string& first_line)
    {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<std::string> argv = {PCATA_EXE};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> p;
            for (auto& a : argv) p.push_back(a.data());
            p.push_back(nullptr);
            ::execv(p[0], p.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (!first_line.empty()) {
            EXPECT_EQ(::write(to_, first_line.data(), first_line.size()), static_cast<ssize_t>(first_line.size()));
        }
        // Ready once it says so: the image is open by then.
        std::string seen;
        char buffer[512];
        while (seen.find(ready_text) == std::string::npos) {
            const ssize_t n = ::read(from_, buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        ready_ = seen.find(ready_text) != std::string::npos;
    }
    ~Holder()
    {
        ::close(to_);  // the shell ends at the end of its input
        ::kill(pid_, SIGINT);  // the server at Ctrl-C
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(from_);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool ready_ = false;
};

// Two processes on one image: a writer keeps every other process out but
// one that asks to read it anyway (--force-share, read-only, with a
// warning); readers share.
TEST(ImageLock, ASecondProcessNeverWritesAnImageInUse)
{
    Fixture f;
    const std::string disk = f.dir / "disk.img";
    const std::string image = ReadFile(disk);
    WriteFile(f.dir / "data.bin", PseudoRandom(512, 9));
    const std::vector<std::string> write = {"--disk", disk, "write", "--lba", "0", "--infile", f.dir / "data.bin"};
    {
        Holder shell({"--disk", disk, "shell"}, "SRB status", "tur\n");
        ASSERT_TRUE(shell.ready());
        ToolResult r = RunExe(write);
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_NE(r.err.find("in use by another process"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--force-share"), std::string::npos) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_EQ(RunExe({"--disk", disk, "--read-only", "readcap"}).code, 2) << "a reader would see half-done writes";

        ToolResult shared = RunExe({"--disk", disk, "--force-share", "read", "--lba", "0", "--count", "2", "--outfile", f.dir / "first.bin"});
        EXPECT_EQ(shared.code, 0) << shared.out << shared.err;
        EXPECT_NE(shared.err.find("warning"), std::string::npos) << shared.err;
        EXPECT_TRUE(ReadFile(f.dir / "first.bin") == image.substr(0, 1024));
        std::vector<std::string> forced = write;
        forced.insert(forced.begin(), "--force-share");
        EXPECT_EQ(RunExe(forced).code, 1) << "--force-share opens the image read-only";
        // qemu's tools take the same locks.
        if (std::system("command -v qemu-io >/dev/null 2>&1") == 0) {
            EXPECT_NE(std::system(("qemu-io -f raw -c 'write 0 512' " + Quote(disk) + " >/dev/null 2>&1").c_str()), 0);
        }
    }
    EXPECT_TRUE(ReadFile(disk) == image);
    {
        Holder reader({"--disk", disk, "--read-only", "shell"}, "SRB status", "tur\n");
        ASSERT_TRUE(reader.ready());
        ToolResult r = RunExe({"--disk", disk, "--read-only", "read", "--lba", "1"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(RunExe({"--cdrom", f.dir / "disc.iso", "ls"}).code, 0);
        EXPECT_EQ(RunExe(write).code, 2) << "a reader is in the way of a writer";
    }
    EXPECT_TRUE(ReadFile(disk) == image);
    // Free again once the others are gone.
    EXPECT_EQ(RunExe(write).code, 0);
}

// The server holds its image while it serves.
TEST(ImageLock, TheServedImageIsNotWrittenByAnotherPcata)
{
    if (std::system("command -v nbdkit >/dev/null 2>&1") != 0) GTEST_SKIP() << "nbdkit is not installed";
    Fixture f;
    const std::string disk = f.dir / "disk.img";
    const std::string image = ReadFile(disk);
    WriteFile(f.dir / "data.bin", PseudoRandom(512, 9));
    {
        Holder server({"serve", "--disk", disk, "--socket", f.dir / "disk.sock"}, "Ctrl-C stops the server", "");
        ASSERT_TRUE(server.ready());
        ToolResult r = RunExe({"--disk", disk, "write", "--lba", "0", "--infile", f.dir / "data.bin"});
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_NE(r.err.find("in use by another process"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(ReadFile(disk) == image);
}

// A write the image file cannot take says why, as the system says it, in
// text and in JSON; the driver's own status stays as it was.
TEST(ImageWrites, AnImageThatCannotGrowSaysWhy)
{
    TempDir dir;
    WriteFile(dir / "data.bin", PseudoRandom(64 * 1024, 4));
    FullFolder full(dir / "full");
    // A sparse disk image: its blocks take room only when written.
    {
        const int fd = ::open((full / "disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
        ::close(fd);
    }
    full.Fill();
    const std::string disk = full / "disk.img";
    const std::string reason = full.mounted() ? "No space left on device" : "File too large";
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"--disk", disk, "write", "--lba", "100", "--infile", dir / "data.bin"}},
        {{"--disk", disk, "copy", "--lba", "100", "--infile", dir / "data.bin"}},
        {{"--disk", disk, "raw", "2a", "00", "00", "00", "00", "64", "00", "00", "80", "00", "--infile", dir / "data.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        ToolResult text = RunUnder(full.Limit(), c.args);
        EXPECT_EQ(text.code, 1) << text.out << text.err;
        EXPECT_NE(text.out.find(reason), std::string::npos) << text.out;
        std::vector<std::string> json = c.args;
        json.push_back("--json");
        ToolResult doc = RunUnder(full.Limit(), json);
        EXPECT_EQ(doc.code, 1);
        const auto error = doc.out.find("\"error\"");
        ASSERT_NE(error, std::string::npos) << doc.out;
        EXPECT_NE(doc.out.find(reason, error), std::string::npos) << doc.out;
    }
    // A blank tape, which grows as it is written.
    ToolResult tape = RunUnder(full.Limit(), {"--tape", full / "t.tap", "--new", "tape", "write", dir / "data.bin"});
    EXPECT_EQ(tape.code, 1) << tape.out << tape.err;
    EXPECT_NE(tape.out.find(reason), std::string::npos) << tape.out;
}

}  // namespace
