// Moving data through the driver: copies whose SHA-256 matches the image,
// writes that land where asked, errors that name their block, raw CD sectors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"
#include "host/iso9660.h"
#include "tools/pcata/sha256.h"

using namespace pcata_test;
using nlohmann::json;

// Copies in both set-ups: a disk image to a file in chunks, then the default disc with no device
// flag. The hash the tool reports is checked against one taken here over the source bytes, and for
// the disk the file itself is compared too.
TEST(Copy, DeviceToFileMatchesTheImageByteForByte)
{
    TempDir dir;
    // Pseudo-random content makes a swapped, repeated or dropped block show up; a constant fill
    // would hide it.
    const std::string image = PseudoRandom(2 * 1024 * 1024, 1);
    WriteFile(dir / "disk.img", image);
    // An odd chunk size makes the last request short.
    ToolResult r = RunLib({"--disk", dir / "disk.img", "copy", "--outfile", dir / "out.img", "--chunk", "20K", "--json"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    auto j = json::parse(r.out)["data"];
    EXPECT_EQ(j["sha256"], pcata::Sha256::Of(image.data(), image.size()));
    // 2 MiB is 4096 blocks of 512 bytes and a 20K chunk is 40 of them, so the division rounds up
    // to 103 requests: 102 full ones cover 4080 blocks and the last carries 16.
    EXPECT_EQ(j["run"]["request_count"], (4096 + 39) / 40);
    // EXPECT_TRUE over == keeps a mismatch from printing megabytes of binary, as EXPECT_EQ would.
    EXPECT_TRUE(ReadFile(dir / "out.img") == image) << "the copy differs from the image";

    ToolResult cd = RunLib({"copy", "--outfile", dir / "cd.iso", "--json"});
    ASSERT_EQ(cd.code, 0) << cd.err;
    const auto& sample = pcata::SampleIso();
    EXPECT_EQ(json::parse(cd.out)["data"]["sha256"], pcata::Sha256::Of(sample.data(), sample.size()));
}

TEST(Copy, FileToDeviceLandsAtTheBlockAsked)
{
    TempDir dir;
    // A disk of zeros lets the checks below see a stray write on either side of the data.
    WriteFile(dir / "disk.img", std::string(1024 * 1024, '\0'));
    const std::string data = PseudoRandom(300 * 1024, 2);
    WriteFile(dir / "data.bin", data);
    ToolResult r = RunLib({"--disk", dir / "disk.img", "copy", "--infile", dir / "data.bin", "--lba", "8", "--json"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(json::parse(r.out)["data"]["sha256"], pcata::Sha256::Of(data.data(), data.size()));
    const std::string after = ReadFile(dir / "disk.img");
    // The three comparisons split the 1 MiB image with no gap: 4096 bytes before block 8, 307200
    // bytes of data (600 blocks, 8 to 607), then 737280 bytes to the end.
    EXPECT_TRUE(after.substr(8 * 512, data.size()) == data) << "the data did not land at block 8";
    EXPECT_TRUE(after.substr(0, 8 * 512) == std::string(8 * 512, '\0')) << "blocks before 8 changed";
    EXPECT_TRUE(after.substr(8 * 512 + data.size()) == std::string(after.size() - 8 * 512 - data.size(), '\0'))
        << "blocks after the data changed";
}

TEST(Copy, AnErrorStopsTheCopyAtItsBlockWithNothingSkipped)
{
    TempDir dir;
    const std::string image = PseudoRandom(1024 * 1024, 3);
    WriteFile(dir / "disk.img", image);
    WriteFile(dir / "bad.json", R"({"device": {"kind": "disk", "bad_sectors": [300]}})");
    ToolResult r = RunLib({"--machine", dir / "bad.json", "--disk", dir / "disk.img", "copy", "--outfile", dir / "out.img", "--json"});
    EXPECT_EQ(r.code, 1);
    auto j = json::parse(r.out)["data"];
    EXPECT_FALSE(j["run"]["ok"]);
    EXPECT_EQ(j["run"]["failed_lba"], 300);
    // Blocks count from 0, so a failure at 300 leaves 0 to 299 done, which is 300 blocks. The
    // count must be exact to the block, not just to the request that held it.
    EXPECT_EQ(j["run"]["blocks_done"], 300);
    // The good blocks are kept beside the name asked for, never under it.
    EXPECT_TRUE(ReadFile(dir / "out.img.partial") == image.substr(0, 300 * 512)) << "the good blocks before 300 differ";
}

TEST(Read, RawCdSectorsCarrySyncHeaderAndTheUserData)
{
    // After a block length of 2352 the driver reads whole sectors with READ
    // CD: sync, the header with the address in minutes/seconds/frames, then
    // the 2048 bytes a cooked read returns.
    ToolResult r = RunLib({"read", "--lba", "16", "--count", "2", "--block-size", "2352", "--json"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    auto j = json::parse(r.out)["data"];
    EXPECT_EQ(j["block_length"], 2352);
    const std::string hex = j["data_hex"];
    // Two hex digits a byte, two sectors, 2352 bytes each: 9408 digits. ASSERT, because the substr
    // calls below rely on that length.
    ASSERT_EQ(hex.size(), 2u * 2 * 2352);
    EXPECT_EQ(hex.substr(0, 24), "00FFFFFFFFFFFFFFFFFFFF00");
    EXPECT_EQ(hex.substr(24, 8), "00021601");  // LBA 16 + 150 frames = 00:02:16, mode 1
    // The second sector starts 2 * 2352 digits in, and its 4-byte header follows 12 sync bytes, or
    // 24 digits. The address is in BCD, so frame 17 reads as the digits 17.
    EXPECT_EQ(hex.substr(2 * 2352 + 24, 8), "00021701");
    std::string user;
    // The expected text is built from the same logical block of the image, byte 16 * 2048 onward,
    // in upper-case hex like the tool's.
    for (std::size_t i = 0; i < 2048; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", pcata::SampleIso()[16 * 2048 + i]);
        user += b;
    }
    // User data begins after 12 sync and 4 header bytes, hence digit 32, and its 2048 bytes take
    // 4096 digits.
    EXPECT_EQ(hex.substr(32, 4096), user);
}

TEST(Write, AFileOfPartialBlocksIsRefusedUnlessPadded)
{
    TempDir dir;
    WriteFile(dir / "disk.img", std::string(64 * 1024, '\0'));
    WriteFile(dir / "odd.bin", "abc");
    ToolResult refused = RunLib({"--disk", dir / "disk.img", "write", "--infile", dir / "odd.bin"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("--pad"), std::string::npos);
    // Three bytes padded to a 512-byte block need 509 zeros; block 3 starts at byte 1536.
    ToolResult padded = RunLib({"--disk", dir / "disk.img", "write", "--lba", "3", "--infile", dir / "odd.bin", "--pad"});
    ASSERT_EQ(padded.code, 0) << padded.err;
    const std::string after = ReadFile(dir / "disk.img");
    EXPECT_EQ(after.substr(3 * 512, 512), std::string("abc") + std::string(509, '\0'));
}

TEST(Tape, FilesComeBackUpToTheirFileMarksThenTheEndOfData)
{
    TempDir dir;
    const std::string first = PseudoRandom(1500, 4), second = PseudoRandom(4096, 5);
    WriteFile(dir / "a.bin", first);
    WriteFile(dir / "b.bin", second);
    // One shell runs all the lines, so the tape position carries over: each read goes on from
    // where the one before stopped.
    ToolResult r = RunLib({"--tape", dir / "t.tap", "--new", "shell"},
                          "tape write --pad " + dir / "a.bin" + " " + dir / "b.bin" +
                              "\n"
                              "tape rewind\n"
                              "tape read --outfile " + dir / "a.out" + "\n"
                              "tape read --outfile " + dir / "b.out" + "\n"
                              "tape read --json\n");
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_TRUE(ReadFile(dir / "a.out") == first + std::string(3 * 512 - 1500, '\0'));  // whole 512-byte blocks
    EXPECT_TRUE(ReadFile(dir / "b.out") == second);
    // The shell echoes its lines, so the document starts after the last echo: 23 characters of
    // prompt and command plus the newline make 24.
    auto j = json::parse(r.out.substr(r.out.rfind("pcata> tape read --json") + 24))["data"];
    EXPECT_EQ(j["records"], 0);
    EXPECT_EQ(j["stopped_at"], "the end of the data");
}
