// mt, tar and dd against the simulated ATAPI tape through the driver, on
// the door's st-like nodes: $PCATA_NST (not rewound at close) and
// $PCATA_ST (rewound). What they print, what they read back, and the
// records and file marks the .tap image holds afterwards.
#include <filesystem>
#include <regex>

#include "support/sg_door.h"

namespace {

using namespace sgdoor_test;

constexpr Tool kMt{"mt", "mt-st"};
constexpr Tool kTar{"tar", "tar"};
constexpr Tool kCc{"cc", "gcc"};
constexpr long kMark = -1;

// The objects of a SIMH .tap image: a record's length, or kMark; the data
// of the records in *data when asked.
std::vector<long> TapObjects(const std::string& path, std::vector<std::string>* data = nullptr)
{
    const std::string image = pcata_test::ReadFile(path);
    std::vector<long> objects;
    auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(image[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(image[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(image[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(image[at + 3])) << 24;
    };
    for (std::size_t at = 0; at + 4 <= image.size();) {
        const std::uint32_t length = word(at);
        if (length == 0xFFFFFFFF) break;
        if (length == 0) {
            objects.push_back(kMark);
            at += 4;
            continue;
        }
        EXPECT_LE(at + 8 + length, image.size()) << "a record cut short at " << at;
        if (at + 8 + length > image.size()) break;
        objects.push_back(length);
        if (data) data->push_back(image.substr(at + 4, length));
        at += 8 + (length + 1) / 2 * 2;
    }
    return objects;
}

// A .tap image of the given objects; record i holds bytes from seed i.
void MakeTap(const std::string& path, const std::vector<long>& objects)
{
    std::string image;
    auto word = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) image += static_cast<char>(v >> (8 * i));
    };
    unsigned seed = 0;
    for (long o : objects) {
        if (o == kMark) {
            word(0);
            continue;
        }
        word(static_cast<std::uint32_t>(o));
        image += pcata_test::PseudoRandom(static_cast<std::size_t>(o), ++seed);
        if (o % 2) image += '\0';
        word(static_cast<std::uint32_t>(o));
    }
    pcata_test::WriteFile(path, image);
}

// "file,block" from mt status.
std::string Position(const std::string& status)
{
    std::smatch m;
    if (!std::regex_search(status, m, std::regex("File number=(-?\\d+), block number=(-?\\d+)"))) return "none";
    return m[1].str() + "," + m[2].str();
}

// The status bits mt names on its last line.
std::string Bits(const std::string& status)
{
    const auto end = status.find_last_not_of('\n');
    const auto start = status.rfind('\n', end);
    return status.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::vector<long> Records(long count, long length)
{
    return std::vector<long>(static_cast<std::size_t>(count), length);
}

std::vector<long> Join(std::initializer_list<std::vector<long>> parts)
{
    std::vector<long> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(TapeTools, TarArchivesSeparatedByAFileMarkComeBackWithFsf)
{
    SKIP_WITHOUT(kMt, kTar);
    TempDir dir;
    std::filesystem::create_directories(dir / "one");
    std::filesystem::create_directories(dir / "two");
    const std::string a = pcata_test::PseudoRandom(30000, 1), b = pcata_test::PseudoRandom(7000, 2),
                      c = pcata_test::PseudoRandom(1, 3);
    pcata_test::WriteFile(dir / "one/a.bin", a);
    pcata_test::WriteFile(dir / "one/c.bin", c);
    pcata_test::WriteFile(dir / "two/b.bin", b);
    const std::string tape = dir / "t.tap";
    const SessionRun run = RunSession(
        {"--tape", tape, "--new"},
        {"tar -b 20 -cf $PCATA_NST one", "mt -f $PCATA_NST status", "tar -b 20 -cf $PCATA_NST two",
         "mt -f $PCATA_NST status", "mt -f $PCATA_NST rewind",
         "mkdir x1 && cd x1 && tar -b 20 -xf $PCATA_NST", "mt -f $PCATA_NST status",
         "mt -f $PCATA_NST fsf 1", "mkdir x2 && cd x2 && tar -b 20 -xf $PCATA_NST",
         // The rewinding node: its close brings the head back to the start.
         "mt -f $PCATA_ST fsf 1", "mt -f $PCATA_NST status", "mkdir x3 && cd x3 && tar -tf $PCATA_ST"},
        dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const auto& s = run.steps;
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].code, 0) << "step " << i << ": " << s[i].out;
    EXPECT_EQ(Position(s[1].out), "1,0") << s[1].out;  // the close wrote a file mark
    EXPECT_TRUE(Has(Bits(s[1].out), "EOF")) << s[1].out;
    EXPECT_EQ(Position(s[3].out), "2,0") << s[3].out;
    EXPECT_EQ(Position(s[6].out), "0,80") << "tar read the first archive's 4 records of 20 blocks\n" << s[6].out;
    EXPECT_EQ(pcata_test::ReadFile(dir / "x1/one/a.bin"), a);
    EXPECT_EQ(pcata_test::ReadFile(dir / "x1/one/c.bin"), c);
    EXPECT_FALSE(std::filesystem::exists(dir / "x1/two")) << "the first read went past the file mark";
    EXPECT_EQ(pcata_test::ReadFile(dir / "x2/two/b.bin"), b);
    EXPECT_FALSE(std::filesystem::exists(dir / "x2/one"));
    EXPECT_EQ(Position(s[10].out), "0,0") << s[10].out;
    EXPECT_TRUE(Has(s[11].out, "one/a.bin")) << s[11].out;

    // 512-byte blocks (the drive's own length): one record each on the tape.
    EXPECT_EQ(TapObjects(tape), Join({Records(80, 512), {kMark}, Records(20, 512), {kMark}}));
}

// A shell opens the node and the program it starts reads or writes the
// descriptor it inherits; the shell's own close writes the file mark.
TEST(TapeTools, ShellRedirectionsReachTheTape)
{
    SKIP_WITHOUT(kMt, kTar);
    TempDir dir;
    const std::string a = pcata_test::PseudoRandom(12000, 7);
    pcata_test::WriteFile(dir / "a.bin", a);
    const std::string tape = dir / "t.tap";
    const SessionRun run = RunSession({"--tape", tape, "--new"},
                                      {// The shell's process becomes tar ...
                                       "tar -b 20 -cf - a.bin >$PCATA_NST", "mt -f $PCATA_NST status",
                                       // ... or the shell starts tar, then puts its own output back.
                                       "tar -b 20 -cf - a.bin >$PCATA_NST; mt -f $PCATA_NST status",
                                       "mt -f $PCATA_NST rewind", "mkdir x && cd x && tar -b 20 -xf - <$PCATA_NST",
                                       "mt -f $PCATA_NST status"},
                                      dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const auto& s = run.steps;
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].code, 0) << "step " << i << ": " << s[i].out;
    EXPECT_EQ(Position(s[1].out), "1,0") << s[1].out;
    EXPECT_EQ(Position(s[2].out), "2,0") << s[2].out;
    EXPECT_EQ(pcata_test::ReadFile(dir / "x/a.bin"), a);
    EXPECT_EQ(Position(s[5].out), "0,40") << s[5].out;
    EXPECT_EQ(TapObjects(tape), Join({Records(40, 512), {kMark}, Records(40, 512), {kMark}}));
}

TEST(TapeTools, MtMovesAndCountsFilesAndBlocksAsSt)
{
    SKIP_WITHOUT(kMt);
    TempDir dir;
    const std::string tape = dir / "t.tap";
    // File 0: 3 records, file 1: 2 records, file 2: 1 record and no mark.
    MakeTap(tape, Join({Records(3, 600), {kMark}, Records(2, 600), {kMark}, Records(1, 600)}));
    struct Case {
        const char* command;
        int code;              // mt's exit status
        const char* position;  // file,block after it
        const char* bits;      // status bits on, then off ("-BOT")
    };
    const Case cases[] = {
        {"status", 0, "0,0", "BOT ONLINE"},
        {"fsf 1", 0, "1,0", "EOF -BOT"},
        {"fsr 1", 0, "1,1", "-EOF"},
        {"bsr 1", 0, "1,0", "EOF"},
        // Spacing records stops past the mark that ends the file.
        {"fsr 5", 2, "2,0", "EOF"},
        {"rewind", 0, "0,0", "BOT"},
        {"eod", 0, "2,-1", "EOD -BOT"},
        {"tell", 0, "2,-1", "EOD"},
        // Back over the mark that ends file 1: at its end, block unknown.
        {"bsf 1", 0, "1,-1", "-EOD"},
        {"fsf 5", 2, "2,-1", "EOD"},
        {"rewind", 0, "0,0", "BOT"},
        {"bsf 1", 2, "0,0", "BOT"},
        {"fsf 1", 0, "1,0", "EOF"},
        // A mark written at the start of file 1 ends the recorded data after it.
        {"weof 1", 0, "2,0", "EOF"},
        {"bsf 2", 0, "0,-1", "-EOF"},
        {"fsf 1", 0, "1,0", "EOF"},
        {"fsf 1", 0, "2,0", "EOF"},
        {"fsf 1", 2, "2,-1", "EOD"},
        // Unloaded, the drive is not ready until loaded again, at the start:
        // an open that does not ask for O_NONBLOCK is refused (mt's status 1).
        {"offline", 0, "0,0", "-ONLINE"},
        {"fsf 1", 1, "0,0", "-ONLINE"},
        {"load", 0, "0,0", "BOT ONLINE"},
    };
    std::vector<std::string> commands;
    for (const Case& c : cases) {
        commands.push_back(std::string("mt -f $PCATA_NST ") + c.command);
        commands.push_back("mt -f $PCATA_NST status");
    }
    const SessionRun run = RunSession({"--tape", tape}, commands, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Step& step = run.steps[2 * i];
        const std::string& status = run.steps[2 * i + 1].out;
        SCOPED_TRACE(std::string("mt ") + c.command + " (case " + std::to_string(i) + ")\n" + step.out + status);
        EXPECT_EQ(step.code, c.code);
        EXPECT_EQ(Position(status), c.position);
        std::stringstream bits(c.bits);
        std::string bit;
        while (bits >> bit) {
            if (bit[0] == '-')
                EXPECT_FALSE(Has(" " + Bits(status) + " ", " " + bit.substr(1) + " ")) << bit;
            else
                EXPECT_TRUE(Has(" " + Bits(status) + " ", " " + bit + " ")) << bit;
        }
    }
    EXPECT_TRUE(Has(run.steps[2 * 7].out, "At block 8.")) << run.steps[2 * 7].out;  // 6 records and 2 marks
    EXPECT_TRUE(Has(run.steps[1].out, "Tape block size 512 bytes")) << run.steps[1].out;
    EXPECT_EQ(TapObjects(tape), Join({Records(3, 600), {kMark, kMark}}));
}

TEST(TapeTools, DdRecordsInVariableAndFixedBlockModes)
{
    SKIP_WITHOUT(kMt);
    TempDir dir;
    const std::string tape = dir / "t.tap";
    const std::string v = pcata_test::PseudoRandom(5500, 5), f = pcata_test::PseudoRandom(6144, 6);
    pcata_test::WriteFile(dir / "v.bin", v);
    pcata_test::WriteFile(dir / "f.bin", f);
    const SessionRun run = RunSession(
        {"--tape", tape, "--new"},
        {// Variable-block mode: one record per write, the last one shorter.
         "mt -f $PCATA_NST setblk 0", "dd if=v.bin of=$PCATA_NST bs=1000",
         // Fixed-block mode at the drive's length: 4 blocks per write.
         "mt -f $PCATA_NST setblk 512", "dd if=f.bin of=$PCATA_NST bs=2048",
         // Not a whole number of blocks: refused, nothing written.
         "dd if=v.bin of=$PCATA_NST bs=1000 count=1",
         // A length the drive cannot be told: the driver keeps the block descriptor.
         "mt -f $PCATA_NST setblk 1024", "mt -f $PCATA_NST rewind",
         // Back in variable mode, every read is one record whatever its length ...
         "mt -f $PCATA_NST setblk 0", "dd if=$PCATA_NST of=v.out bs=4096", "mt -f $PCATA_NST status",
         // ... and a record longer than the read is skipped with ENOMEM.
         "dd if=$PCATA_NST of=/dev/null bs=100 count=1", "mt -f $PCATA_NST status",
         // Fixed mode reads whole blocks; the mark stops a read part way.
         "mt -f $PCATA_NST setblk 512", "mt -f $PCATA_NST bsr 1", "dd if=$PCATA_NST of=f.out bs=4096",
         "mt -f $PCATA_NST status", "dd if=$PCATA_NST of=/dev/null bs=1000"},
        dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const auto& s = run.steps;
    for (int i : {0, 1, 2, 3, 6, 7, 8, 9, 11, 12, 13, 14, 15}) EXPECT_EQ(s[i].code, 0) << "step " << i << ": " << s[i].out;
    EXPECT_NE(s[4].code, 0);
    EXPECT_TRUE(Has(s[4].out, "Invalid argument")) << s[4].out;
    EXPECT_NE(s[5].code, 0) << s[5].out;
    EXPECT_TRUE(Has(s[8].out, "0+6 records in")) << s[8].out;
    EXPECT_EQ(pcata_test::ReadFile(dir / "v.out"), v);
    EXPECT_EQ(Position(s[9].out), "1,0") << s[9].out;
    EXPECT_TRUE(Has(s[9].out, "Tape block size 0 bytes")) << s[9].out;
    EXPECT_NE(s[10].code, 0);
    EXPECT_TRUE(Has(s[10].out, "Cannot allocate memory")) << s[10].out;
    EXPECT_EQ(Position(s[11].out), "1,1") << s[11].out;
    // 12 blocks as 4096 + 2048 bytes, then the mark as a read of 0.
    EXPECT_TRUE(Has(s[14].out, "1+1 records in")) << s[14].out;
    EXPECT_EQ(pcata_test::ReadFile(dir / "f.out"), f);
    EXPECT_EQ(Position(s[15].out), "2,0") << s[15].out;
    EXPECT_NE(s[16].code, 0);
    EXPECT_TRUE(Has(s[16].out, "Invalid argument")) << s[16].out;

    std::vector<std::string> data;
    EXPECT_EQ(TapObjects(tape, &data), Join({Records(5, 1000), {500, kMark}, Records(12, 512), {kMark}}));
    std::string first, second;
    for (std::size_t i = 0; i < data.size(); ++i) (i < 6 ? first : second) += data[i];
    EXPECT_EQ(first, v);
    EXPECT_EQ(second, f);
}

TEST(TapeTools, ReadOnlyTapeIsWriteProtected)
{
    SKIP_WITHOUT(kMt, kTar);
    TempDir dir;
    const std::string tape = dir / "t.tap";
    MakeTap(tape, Join({Records(2, 512), {kMark}}));
    const std::string before = pcata_test::ReadFile(tape);
    pcata_test::WriteFile(dir / "a.bin", "a");
    const SessionRun run = RunSession({"--tape", tape, "--read-only"},
                                      {"mt -f $PCATA_NST status", "tar -cf $PCATA_NST a.bin", "mt -f $PCATA_NST weof 1",
                                       "dd if=$PCATA_NST of=/dev/null bs=1024"},
                                      dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const auto& s = run.steps;
    EXPECT_EQ(s[0].code, 0) << s[0].out;
    EXPECT_TRUE(Has(Bits(s[0].out), "WR_PROT")) << s[0].out;
    EXPECT_NE(s[1].code, 0);
    EXPECT_TRUE(Has(s[1].out, "Read-only file system")) << s[1].out;
    EXPECT_NE(s[2].code, 0) << s[2].out;
    EXPECT_EQ(s[3].code, 0) << s[3].out;
    EXPECT_TRUE(Has(s[3].out, "1024 bytes")) << s[3].out;
    EXPECT_EQ(pcata_test::ReadFile(tape), before);
}

// A program of our own for what the tools never do: bad pointers, a second
// open, operations st does not know, and the errno of each mistake.
TEST(TapeTools, CallerMistakesGetStErrnosAndSendNothing)
{
    SKIP_WITHOUT(kCc);
    TempDir dir;
    const std::string client = dir / "client";
    const std::string build = "cc -o " + pcata_test::Quote(client) + " " +
                              pcata_test::Quote(std::string(PCATA_SOURCE_DIR) + "/tests/doors/sg/tape_client.c");
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    const std::string tape = dir / "t.tap";
    const SessionRun run = RunSession({"--tape", tape, "--new"},
                                      {pcata_test::Quote(client) + " $PCATA_NST",
                                       // A program that ends with the drive open closes it as st's last close.
                                       pcata_test::Quote(client) + " $PCATA_NST exit-open"},
                                      dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string expected =
        "open=0\nsecond_open=EBUSY\n"
        "write_bad_buffer=EFAULT\nread_bad_buffer=EFAULT\n"
        "mtioctop_bad=EFAULT\nmtiocget_bad=EFAULT\nmtiocpos_bad=EFAULT\n"
        "unknown_op=ENOSYS\nunknown_ioctl=ENOTTY\nlseek=ESPIPE\n"
        "fixed_partial_block=EINVAL\nsetblk_0=0\nwrite_below_smallest=EINVAL\nwrite_record=700\n"
        // The rewind writes the mark that ends what was written.
        "rewind=0\nread_short_buffer=ENOMEM\nblkno_after_long_record=1\nbsr=0\n"
        "read_record=700\nsame_bytes=1\nread_mark=0\nread_end_after_mark=0\nread_past_end=EIO\n"
        "write_read_only_descriptor=EBADF\n";
    EXPECT_EQ(run.steps[0].out, expected);
    EXPECT_EQ(run.steps[1].out, "exit_open_write=512\n");
    // Nothing from the refused calls; the mark after the last block written at exit.
    EXPECT_EQ(TapObjects(tape), (std::vector<long>{700, kMark, 512, kMark}));
}

}  // namespace
