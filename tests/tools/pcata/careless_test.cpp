// Everyday paths that must never lose data or report success for data that
// did not move: tape records of any length, separate runs that append,
// inputs that are not files, images that are not tapes, outputs that are the
// device's own image, writes past the end, block lengths the device does not
// use. The images given as input are hashed before and after.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"
#include "tools/pcata/sha256.h"

using namespace pcata_test;
using nlohmann::json;

namespace {

std::string HashOf(const std::string& path)
{
    const std::string bytes = ReadFile(path);
    return pcata::Sha256::Of(bytes.data(), bytes.size());
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string Padded(const std::string& data, std::size_t block)
{
    return data + std::string((block - data.size() % block) % block, '\0');
}

// The built program, stopped after `seconds`: a run that never ends
// (writing records forever) fails instead of filling the disk.
ToolResult RunExeWithin(int seconds, const std::vector<std::string>& args, const std::string& environment = "",
                        const std::string& input = "/dev/null")
{
    TempDir io;
    std::string command = environment + " timeout " + std::to_string(seconds) + " " + Quote(PCATA_EXE);
    for (const auto& a : args) command += " " + Quote(a);
    command += " <" + Quote(input) + " >" + Quote(io / "out") + " 2>" + Quote(io / "err");
    const int status = std::system(command.c_str());
    ToolResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(io / "out");
    r.err = ReadFile(io / "err");
    return r;
}

}  // namespace

// Every record length goes out whole and comes back whole, on separate runs
// as a user types them; the image holds exactly the records asked for.
TEST(TapeRecords, EveryBlockSizeIsWrittenAndReadBackWhole)
{
    for (std::uint32_t block : {512u, 2048u, 10240u, 65536u}) {
        SCOPED_TRACE("block size " + std::to_string(block));
        TempDir dir;
        const std::string data = PseudoRandom(150000, block);
        WriteFile(dir / "in.bin", data);
        // 512 is the drive's own length (fixed-block mode): the last record is padded.
        const bool fixed = block == 512;
        std::vector<std::string> write{"--tape", dir / "t.tap", "--new", "tape", "write", dir / "in.bin", "--block-size",
                                       std::to_string(block), "--json"};
        if (fixed) write.push_back("--pad");
        ToolResult w = RunLib(write);
        ASSERT_EQ(w.code, 0) << w.err << w.out;
        const std::uint64_t records = (data.size() + block - 1) / block;
        EXPECT_EQ(json::parse(w.out)["data"]["files"][0]["records"], records);
        // Records of (8 + length) bytes, a mark, the end-of-medium count; in
        // variable-block mode the last record holds what is left.
        const std::string expected = fixed ? Padded(data, block) : data;
        EXPECT_EQ(ReadFile(dir / "t.tap").size(), records * 8 + expected.size() + 4 + 4);

        ToolResult r = RunLib({"--tape", dir / "t.tap", "tape", "read", "--outfile", dir / "out.bin", "--json"});
        ASSERT_EQ(r.code, 0) << r.err << r.out;
        auto j = json::parse(r.out)["data"];
        EXPECT_EQ(j["records"], records);
        EXPECT_EQ(j["stopped_at"], "a file mark");
        EXPECT_TRUE(ReadFile(dir / "out.bin") == expected) << "the data read back differs";

        // Asking for the length written reads the same.
        ToolResult again = RunLib({"--tape", dir / "t.tap", "tape", "read", "--block-size", std::to_string(block),
                                   "--outfile", dir / "again.bin"});
        ASSERT_EQ(again.code, 0) << again.err << again.out;
        EXPECT_TRUE(ReadFile(dir / "again.bin") == expected);
    }
}

// A record longer than the length asked is never cut silently; a shorter
// one is the normal case, read whole and counted by its length.
TEST(TapeRecords, LongerRecordsFailAndShorterOnesAreReadAtTheirLength)
{
    TempDir dir;
    const std::string data = PseudoRandom(20000, 7);
    WriteFile(dir / "in.bin", data);
    ASSERT_EQ(RunLib({"--tape", dir / "t.tap", "--new", "tape", "write", dir / "in.bin", "--block-size", "10240"}).code, 0);
    const std::string tape_hash = HashOf(dir / "t.tap");

    ToolResult cut = RunLib({"--tape", dir / "t.tap", "tape", "read", "--block-size", "512", "--outfile", dir / "o.bin"});
    EXPECT_EQ(cut.code, 1) << cut.out;
    EXPECT_NE(cut.out.find("record 1 is 10240 bytes, longer than the 512 asked"), std::string::npos) << cut.out;
    EXPECT_FALSE(Exists(dir / "o.bin")) << "a failed read left a file under the name asked for";

    ToolResult shorter = RunLib({"--tape", dir / "t.tap", "tape", "read", "--block-size", "65536", "--json"});
    ASSERT_EQ(shorter.code, 0) << shorter.err << shorter.out;
    auto j = json::parse(shorter.out)["data"];
    EXPECT_EQ(j["record_lengths"], json::parse(R"([{"length": 10240, "records": 1}, {"length": 9760, "records": 1}])"));
    EXPECT_EQ(j["bytes"], 20000);
    EXPECT_EQ(HashOf(dir / "t.tap"), tape_hash) << "reading changed the tape";
}

// Separate runs append after what earlier runs recorded; --rewind starts over.
TEST(TapeRecords, SeparateRunsAppendUnlessToldToRewind)
{
    TempDir dir;
    WriteFile(dir / "a.txt", "first file\n");
    WriteFile(dir / "b.txt", "second file\n");
    WriteFile(dir / "c.txt", "third file\n");
    const std::string tape = dir / "t.tap";
    ASSERT_EQ(RunLib({"--tape", tape, "--new", "tape", "write", dir / "a.txt", "--pad"}).code, 0);
    ASSERT_EQ(RunLib({"--tape", tape, "tape", "write", dir / "b.txt", "--pad"}).code, 0);
    ASSERT_EQ(RunLib({"--tape", tape, "tape", "filemarks", "1"}).code, 0);
    ASSERT_EQ(RunLib({"--tape", tape, "tape", "write", dir / "c.txt", "--pad"}).code, 0);
    // a, mark, b, mark, mark, c, mark: the empty file between the marks is the one filemarks wrote.
    ToolResult all = RunLib({"--tape", tape, "shell"},
                            "tape read --outfile " + dir / "1\n" + "tape read --outfile " + dir / "2\n" +
                                "tape read --json\n" + "tape read --outfile " + dir / "3\n" + "tape read --json\n");
    ASSERT_EQ(all.code, 0) << all.out << all.err;
    EXPECT_TRUE(ReadFile(dir / "1") == Padded("first file\n", 512));
    EXPECT_TRUE(ReadFile(dir / "2") == Padded("second file\n", 512));
    EXPECT_TRUE(ReadFile(dir / "3") == Padded("third file\n", 512));
    EXPECT_NE(all.out.find("\"stopped_at\":\"the end of the data\""), std::string::npos) << all.out;

    ASSERT_EQ(RunLib({"--tape", tape, "tape", "write", "--rewind", dir / "c.txt", "--pad"}).code, 0);
    ToolResult after = RunLib({"--tape", tape, "shell"}, "tape read --outfile " + dir / "1\ntape read --json\n");
    EXPECT_TRUE(ReadFile(dir / "1") == Padded("third file\n", 512));
    EXPECT_NE(after.out.find("\"stopped_at\":\"the end of the data\""), std::string::npos) << after.out;
}

// Inputs that are not files to send are refused in one line before the tape
// moves; standard input is read to its end.
TEST(TapeInputs, DirectoriesDevicesAndEmptyFilesAreRefusedAndStandardInputIsRead)
{
    TempDir dir;
    ::mkdir((dir / "folder").c_str(), 0755);
    WriteFile(dir / "empty", "");
    WriteFile(dir / "a.txt", "kept\n");
    ASSERT_EQ(RunLib({"--tape", dir / "t.tap", "--new", "tape", "write", dir / "a.txt", "--pad"}).code, 0);
    const std::string before = HashOf(dir / "t.tap");
    for (const std::string& input : {dir / "folder", std::string("/dev/null"), std::string("/dev/zero"), dir / "empty"}) {
        SCOPED_TRACE(input);
        ToolResult r = RunExeWithin(5, {"--tape", dir / "t.tap", "tape", "write", input});
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_EQ(HashOf(dir / "t.tap"), before);
    }
    ToolResult piped = RunExe({"--tape", dir / "t.tap", "tape", "write", "-", "--pad"}, "from a pipe\n");
    ASSERT_EQ(piped.code, 0) << piped.err << piped.out;
    ToolResult back = RunLib({"--tape", dir / "t.tap", "shell"}, "tape space 1 --filemarks\ntape read --outfile " + dir / "p\n");
    EXPECT_TRUE(ReadFile(dir / "p") == Padded("from a pipe\n", 512)) << back.out;
}

// A file comes back from the tape exactly as it went: in variable-block mode
// the last record is as long as what is left; in fixed-block mode a file
// that does not fill its last record is refused, the tape untouched, unless
// --pad fills it.
TEST(TapeRecords, AFileComesBackExactly)
{
    TempDir dir;
    const std::string data = PseudoRandom(23893, 6);
    WriteFile(dir / "b.bin", data);
    const std::string tape = dir / "t.tap";
    ASSERT_EQ(RunLib({"--tape", tape, "--new", "tape", "write", dir / "b.bin", "--block-size", "10240"}).code, 0);
    ToolResult back = RunLib({"--tape", tape, "shell"}, "tape rewind\ntape read --outfile " + dir / "b.out\n");
    ASSERT_EQ(back.code, 0) << back.out << back.err;
    EXPECT_TRUE(ReadFile(dir / "b.out") == data) << back.out;

    const std::string before = HashOf(tape);
    ToolResult refused = RunLib({"--tape", tape, "tape", "write", dir / "b.bin"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("--pad"), std::string::npos) << refused.err;
    EXPECT_EQ(HashOf(tape), before);
    ASSERT_EQ(RunLib({"--tape", tape, "tape", "write", dir / "b.bin", "--pad"}).code, 0);
    back = RunLib({"--tape", tape, "shell"}, "tape space 1 --filemarks\ntape read --outfile " + dir / "padded.out\n");
    EXPECT_TRUE(ReadFile(dir / "padded.out") == Padded(data, 512)) << back.out;
}

// A file that is not a SIMH tape image is never written as one.
TEST(TapeInputs, AnImageThatIsNotATapeIsRefused)
{
    TempDir dir;
    WriteFile(dir / "a.txt", "data\n");
    ASSERT_EQ(RunLib({"mkiso", dir / "disc.iso", dir / "a.txt"}).code, 0);
    WriteFile(dir / "disk.img", PseudoRandom(64 * 1024, 3));
    for (const std::string& image : {dir / "disc.iso", dir / "disk.img"}) {
        SCOPED_TRACE(image);
        const std::string before = HashOf(image);
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"tape", "write", dir / "a.txt"}, {"tape", "filemarks", "1"}}) {
            std::vector<std::string> args{"--tape", image};
            args.insert(args.end(), command.begin(), command.end());
            ToolResult r = RunLib(args);
            EXPECT_EQ(r.code, 2) << r.out;
            EXPECT_NE(r.err.find("not a SIMH .tap image"), std::string::npos) << r.err;
            args.insert(args.begin() + 2, "--new");
            EXPECT_EQ(RunLib(args).code, 2) << "--new must not turn an existing file into a tape";
        }
        EXPECT_EQ(HashOf(image), before);
    }
    WriteFile(dir / "blank.tap", "");
    EXPECT_EQ(RunLib({"--tape", dir / "blank.tap", "tape", "write", dir / "a.txt", "--pad"}).code, 0) << "an empty file is a blank tape";
}

// The device's own image as the output is refused before anything is
// opened for writing, under any name that reaches it.
TEST(Outputs, TheDevicesOwnImageIsNeverAnOutput)
{
    TempDir dir;
    WriteFile(dir / "disk.img", PseudoRandom(256 * 1024, 4));
    const std::string before = HashOf(dir / "disk.img");
    ASSERT_EQ(::link((dir / "disk.img").c_str(), (dir / "hard.img").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "disk.img").c_str(), (dir / "soft.img").c_str()), 0);
    for (const std::string& out : {dir / "disk.img", dir / "hard.img", dir / "soft.img"}) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"copy", "--outfile", out}, {"read", "--lba", "0", "--count", "4", "--outfile", out}}) {
            std::vector<std::string> args{"--disk", dir / "disk.img"};
            args.insert(args.end(), command.begin(), command.end());
            ToolResult r = RunLib(args);
            EXPECT_EQ(r.code, 2) << out << ": " << r.out;
            EXPECT_NE(r.err.find("the device's own image"), std::string::npos) << r.err;
        }
    }
    // Nor is it an input to itself.
    ToolResult in = RunLib({"--disk", dir / "disk.img", "copy", "--infile", dir / "hard.img", "--lba", "8"});
    EXPECT_EQ(in.code, 2);
    EXPECT_EQ(HashOf(dir / "disk.img"), before);
}

// A copy that fails leaves the file under its name as it was; the blocks
// that were copied are kept beside it.
TEST(Outputs, AFailedCopyNeverLeavesHalfAFileUnderTheNameAsked)
{
    TempDir dir;
    WriteFile(dir / "disk.img", PseudoRandom(256 * 1024, 5));
    WriteFile(dir / "bad.json", R"({"device": {"kind": "disk", "bad_sectors": [300]}})");
    WriteFile(dir / "out.img", "what was there before");
    ToolResult r = RunLib({"--machine", dir / "bad.json", "--disk", dir / "disk.img", "copy", "--outfile", dir / "out.img"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(ReadFile(dir / "out.img"), "what was there before");
    EXPECT_TRUE(ReadFile(dir / "out.img.partial") == ReadFile(dir / "disk.img").substr(0, 300 * 512));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".pcata-"), std::string::npos) << "a temporary file was left";
    // Standard output carries the data alone; the summary goes to standard error.
    ToolResult piped = RunExe({"--disk", dir / "disk.img", "copy", "--outfile", "-"});
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_TRUE(piped.out == ReadFile(dir / "disk.img"));
    EXPECT_NE(piped.err.find("copied 512 of 512 blocks"), std::string::npos) << piped.err;
}

// Writes past the end and block lengths the device does not count in are
// refused before anything is sent.
TEST(Outputs, WritesPastTheEndAndForeignBlockLengthsAreRefusedUpFront)
{
    TempDir dir;
    WriteFile(dir / "disk.img", PseudoRandom(64 * 1024, 6));
    WriteFile(dir / "data.bin", PseudoRandom(8 * 512, 7));
    const std::string before = HashOf(dir / "disk.img");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"write", "--lba", "125", "--infile", dir / "data.bin"}, "do not fit the device's 128 blocks"},
        {{"copy", "--lba", "121", "--infile", dir / "data.bin"}, "do not fit the device's 128 blocks"},
        {{"read", "--lba", "2", "--block-size", "4096"}, "not the device's block length (512 bytes)"},
        {{"write", "--lba", "0", "--block-size", "4096", "--infile", dir / "data.bin"}, "not the device's block length"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--disk", dir / "disk.img"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult r = RunLib(args);
        EXPECT_EQ(r.code, 2) << c.args[0] << ": " << r.out;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(HashOf(dir / "disk.img"), before);
    // The last blocks still take a write that fits.
    EXPECT_EQ(RunLib({"--disk", dir / "disk.img", "write", "--lba", "120", "--infile", dir / "data.bin"}).code, 0);
}

// An image that cannot be made leaves no file behind.
TEST(Outputs, ANewImageThatCannotBeMadeLeavesNoFile)
{
    TempDir dir;
    for (const char* size : {"1", "511"}) {
        ToolResult r = RunLib({"--disk", dir / "new.img", "--new", "--size", size, "info"});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("smaller than one 512-byte block"), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(dir / "new.img"));
    }
}

// A request that moved fewer bytes than asked is a short transfer: an error
// where data was lost, the whole answer where the CDB only gave room for it.
TEST(ShortTransfers, LostDataFailsAndAShortAnswerReadsAsTheWholeAnswer)
{
    TempDir dir;
    WriteFile(dir / "short.json", R"({"faults": {"data_bytes_delta": -512}})");
    const std::string machine = dir / "short.json";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"raw", "28", "00", "00", "00", "00", "10", "00", "00", "01", "00", "--request", "2048"}, 1,
         "READ(10): short transfer, 1536 of 2048 bytes moved"},
        {{"read", "--lba", "16"}, 1, "short transfer, 1536 of 2048 bytes moved"},
        {{"copy", "--outfile", dir / "copy.iso", "--count", "4"}, 1, "short transfer"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--machine", machine};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult r = RunLib(args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    EXPECT_FALSE(Exists(dir / "copy.iso"));
    ToolResult sense = RunLib({"modesense", "--page", "0x2A"});
    EXPECT_EQ(sense.code, 0);
    EXPECT_NE(sense.out.find("MODE SENSE(10): SCSI status GOOD, the whole answer of 36 bytes (room for 255"),
              std::string::npos)
        << sense.out;
    EXPECT_EQ(sense.out.find("36 of 255"), std::string::npos) << sense.out;
}

// A write to a write-protected medium says so; a failed request claims no
// bytes moved.
TEST(ShortTransfers, AWriteToAProtectedMediumSaysWhy)
{
    TempDir dir;
    WriteFile(dir / "disk.img", PseudoRandom(64 * 1024, 8));
    WriteFile(dir / "data.bin", PseudoRandom(512, 9));
    const std::string before = HashOf(dir / "disk.img");
    ToolResult r = RunLib({"--disk", dir / "disk.img", "--read-only", "write", "--infile", dir / "data.bin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("the medium is write-protected: the image was opened read-only"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TIMEOUT, SCSI status GOOD, 512 bytes asked"), std::string::npos) << r.out;
    ToolResult j = RunLib({"--disk", dir / "disk.img", "--read-only", "write", "--infile", dir / "data.bin", "--json"});
    auto failed = json::parse(j.out)["requests"].back();
    EXPECT_TRUE(failed["bytes_moved"].is_null()) << failed;
    EXPECT_EQ(HashOf(dir / "disk.img"), before);

    WriteFile(dir / "t.tap", "");
    ToolResult tape = RunLib({"--tape", dir / "t.tap", "--read-only", "tape", "write", dir / "data.bin"});
    EXPECT_EQ(tape.code, 1);
    EXPECT_NE(tape.out.find("the tape is write-protected"), std::string::npos) << tape.out;
}

// Ctrl-C during a long copy ends it at a request boundary with a summary of
// what was done and where it stopped; the output under its name is not
// touched and the blocks copied are kept beside it. (The signal is raised by
// pcata itself after a set number of requests, through the real handler.)
TEST(Interrupt, CtrlCEndsACopyWithASummaryAndAConsistentOutput)
{
    TempDir dir;
    const std::string image = PseudoRandom(1024 * 1024, 10);
    WriteFile(dir / "disk.img", image);
    ToolResult r = RunExeWithin(20, {"--disk", dir / "disk.img", "copy", "--outfile", dir / "out.img"},
                                "PCATA_INTERRUPT_AFTER_REQUESTS=3");
    EXPECT_EQ(r.code, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("copy interrupted (Ctrl-C): 384 blocks done from block 0, stopped before block 384"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(Exists(dir / "out.img"));
    EXPECT_TRUE(ReadFile(dir / "out.img.partial") == image.substr(0, 384 * 512));

    WriteFile(dir / "big.bin", PseudoRandom(100 * 1024, 11));
    ToolResult tape = RunExeWithin(20, {"--tape", dir / "t.tap", "--new", "tape", "write", dir / "big.bin", "--block-size", "2048"},
                                   "PCATA_INTERRUPT_AFTER_REQUESTS=5");
    EXPECT_EQ(tape.code, 130) << tape.out << tape.err;
    EXPECT_NE(tape.out.find("interrupted (Ctrl-C) after 5 of 50 records"), std::string::npos) << tape.out;
    // In the shell, Ctrl-C stops the command it came during, not the session.
    WriteFile(dir / "script", "copy --outfile " + dir / "s.img" + "\nreadcap\n");
    ToolResult shell = RunExeWithin(20, {"--disk", dir / "disk.img", "shell"}, "PCATA_INTERRUPT_AFTER_REQUESTS=1",
                                    dir / "script");
    EXPECT_EQ(shell.code, 1) << shell.out << shell.err;
    EXPECT_NE(shell.out.find("copy interrupted (Ctrl-C)"), std::string::npos) << shell.out;
    EXPECT_NE(shell.out.find("READ CAPACITY: SRB status 0x01 SUCCESS"), std::string::npos) << shell.out;
}

// Every command that reads a file refuses a directory in one line, and no
// size of a directory or a pipe ever shows.
TEST(TapeInputs, EveryCommandRefusesADirectoryAsAFileToSend)
{
    TempDir dir;
    ::mkdir((dir / "folder").c_str(), 0755);
    WriteFile(dir / "disk.img", std::string(64 * 1024, '\0'));
    const std::vector<std::vector<std::string>> commands = {
        {"--disk", dir / "disk.img", "write", "--infile", dir / "folder"},
        {"--disk", dir / "disk.img", "copy", "--infile", dir / "folder"},
        {"raw", "2a", "00", "00", "00", "00", "00", "00", "00", "01", "00", "--infile", dir / "folder"},
    };
    for (const auto& args : commands) {
        ToolResult r = RunLib(args);
        EXPECT_EQ(r.code, 2) << args[2] << ": " << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("folder"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("922337203685477"), std::string::npos) << r.err;
    }
}
