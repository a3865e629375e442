// The tool's own small parts: number and size parsing, CDB hex, shell word
// splitting, SHA-256, the progress line, sense decoding.
#include <gtest/gtest.h>

#include "host/args.h"
#include "tools/pcata/progress.h"
#include "host/scsi.h"
#include "tools/pcata/sha256.h"

using namespace pcata;

TEST(Util, NumbersAndSizes)
{
    // The second argument names the flag in the error text. A 0x prefix selects hex, so "0x170" is
    // 368, while bare digits are read as decimal.
    EXPECT_EQ(ParseNumber("0x170", "x"), 0x170u);
    EXPECT_EQ(ParseNumber("16", "x"), 16u);
    EXPECT_EQ(ParseSize("64K", "x"), 65536u);
    // The suffix s counts 512-byte sectors: 3 * 512 = 1536.
    EXPECT_EQ(ParseSize("3s", "x"), 1536u);
    EXPECT_EQ(ParseSize("0x10", "x"), 16u);
    EXPECT_EQ(ParseSigned("-3", "x", -10, 10), -3);
    // The last string is 2^64, one past the largest 64-bit value, so it must be refused rather
    // than wrap to 0. "0x" is a prefix with no digits after it.
    for (const char* bad : {"", "x", "0x", "1.5", "-1", "18446744073709551616"}) EXPECT_THROW(ParseNumber(bad, "x"), UsageError) << bad;
    EXPECT_THROW(ParseNumber("256", "x", 255), UsageError);
    // The digits alone fit in 64 bits; only multiplying by 2^30 overflows, so the check has to
    // cover the product too.
    EXPECT_THROW(ParseSize("99999999999G", "x"), UsageError);
    EXPECT_THROW(ParseSigned("11", "x", -10, 10), UsageError);
}

// Every size flag reads one form: bytes, binary multiples with or without
// "iB" in either case, sectors; anything else is refused naming the forms.
TEST(Util, SizesTakeOneFormAndNameItWhenRefused)
{
    const std::pair<const char*, std::uint64_t> good[] = {
        {"512", 512},       {"2k", 2048},         {"2K", 2048},         {"2KiB", 2048},        {"2kib", 2048},
        {"3M", 3ull << 20}, {"3MiB", 3ull << 20}, {"1G", 1ull << 30},   {"1GiB", 1ull << 30},  {"2T", 2ull << 40},
        {"2TiB", 2ull << 40}, {"4s", 2048},       {"0x800", 2048},      {"0", 0},
    };
    for (const auto& [text, bytes] : good) EXPECT_EQ(ParseSize(text, "--size"), bytes) << text;
    for (const char* bad : {"64X", "1.5M", "2KB", "2MB", "2Ki", "M", "-1", "1 M", "2kibb", ""}) {
        try {
            ParseSize(bad, "--size");
            ADD_FAILURE() << "accepted " << bad;
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find("K, M, G, T (or KiB, MiB, GiB, TiB"), std::string::npos) << e.what();
            // rfind with position 0 can match only at the start, so this requires the message to
            // begin with the flag's name.
            EXPECT_EQ(std::string(e.what()).rfind("--size: ", 0), 0u) << e.what();
        }
    }
    // A multiple that overflows 64 bits, and a size over the flag's limit.
    for (const char* big : {"16777216T", "18446744073709551615K"}) EXPECT_THROW(ParseSize(big, "x"), UsageError) << big;
    // 16777216T is 2^24 * 2^40 = 2^64, which no longer fits, so one T less is the largest whole T
    // that must still parse.
    EXPECT_EQ(ParseSize("16777215T", "x"), 16777215ull << 40);
    try {
        ParseSize("2M", "--request", 1 << 20);
        ADD_FAILURE();
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(), "--request: 2M is too large (at most 1048576 bytes)");
    }
}

TEST(Util, CdbHex)
{
    // A word may hold several bytes: "0024" gives 0x00 and 0x24, so five words become six bytes.
    EXPECT_EQ(ParseHexBytes({"12", "00", "0x00", "0024", "00"}, "cdb"), (std::vector<std::uint8_t>{0x12, 0, 0, 0, 0x24, 0}));
    // Each byte needs two digits, so odd counts fail, and a space inside a single word is not
    // taken as a separator.
    for (const char* bad : {"1", "123", "zz", "0x", "12 00"}) EXPECT_THROW(ParseHexBytes({bad}, "cdb"), UsageError) << bad;
}

TEST(Util, ShellWords)
{
    // A # opens a comment only at the start of an unquoted word: 'a # b' and x#y keep theirs.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"read --lba 16", {"read", "--lba", "16"}},
        {"  raw 12 00\t00 ", {"raw", "12", "00", "00"}},
        {"insert \"my image.iso\"", {"insert", "my image.iso"}},
        {"echo 'a # b' # comment", {"echo", "a # b"}},
        {"echo a\\ b", {"echo", "a b"}},
        {"# only a comment", {}},
        {"echo x#y", {"echo", "x#y"}},
    };
    for (const auto& [line, words] : cases) EXPECT_EQ(SplitLine(line), words) << line;
    EXPECT_THROW(SplitLine("echo 'open"), UsageError);
}

TEST(Util, Sha256KnownDigests)
{
    EXPECT_EQ(Sha256::Of("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::Of("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Hashing in pieces must match hashing in one go, so the state has to carry a partly filled
    // block from one Update to the next.
    Sha256 pieces;
    pieces.Update("a", 1);
    pieces.Update("bc", 2);
    EXPECT_EQ(pieces.HexDigest(), Sha256::Of("abc", 3));
}

TEST(Util, ProgressLineShowsShareRateAndTimeLeft)
{
    // 50 of 100 MiB in 5 seconds is 10 MiB/s, which leaves 5 seconds for the rest; a bar 10 wide
    // fills 5 cells.
    const std::string half = ProgressBar::Render(50 * 1024 * 1024, 100 * 1024 * 1024, 5.0, 10, "copy");
    EXPECT_NE(half.find("[#####.....]"), std::string::npos) << half;
    EXPECT_NE(half.find(" 50%"), std::string::npos) << half;
    EXPECT_NE(half.find("10.0 MiB/s host"), std::string::npos) << half;
    EXPECT_NE(half.find("ETA 0:05"), std::string::npos) << half;
    // With nothing done in no time there is no rate to divide by, so the time left shows dashes.
    EXPECT_NE(ProgressBar::Render(0, 100, 0.0, 10, "").find("ETA --:--"), std::string::npos);
    // The simulated card's rate beside the host's, labelled.
    const std::string both = ProgressBar::Render(8 * 1024 * 1024, 100 * 1024 * 1024, 0.5, 10, "copy", 10.0);
    // The last argument is the virtual time in seconds: 8 MiB over 0.5 s is 16 MiB/s for the host,
    // and over 10 s is 0.8 MiB/s, or 819.2 KiB/s.
    EXPECT_NE(both.find("16.0 MiB/s host, 819.2 KiB/s virtual"), std::string::npos) << both;
}

TEST(Util, SenseDataDecodesFilemarkAndResidue)
{
    // A fixed-block tape read that met a file mark with 3 blocks not read.
    const std::uint8_t sense[18] = {0xF0, 0, 0x80, 0, 0, 0, 3, 10, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0};
    // Byte 0 is response code 0x70 plus the valid bit 0x80, byte 2 has the filemark bit over sense
    // key 0, bytes 3 to 6 hold the big-endian information field, and bytes 12 and 13 hold the
    // 0x00/0x01 pair.
    SenseSummary s = SummariseSense(sense, sizeof sense);
    EXPECT_TRUE(s.present && s.filemark && s.information_valid);
    EXPECT_EQ(s.information, 3u);
    EXPECT_EQ(SenseLine(s), "NO SENSE, 0x00/0x01 filemark detected, filemark, information 3");
    // Cut short: no byte past the end is read.
    EXPECT_FALSE(SummariseSense(sense, 2).present);
    // The information field ends at byte 6, so six bytes cut off its last one, the 3; the valid
    // bit in byte 0 is not enough by itself.
    EXPECT_FALSE(SummariseSense(sense, 6).information_valid);
}
