// The ISO 9660 writer: its images read back by the reader, by the driver
// on the simulated CD-ROM, and (when it is installed) by xorriso.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/tool_runner.h"
#include "host/iso9660.h"
#include "host/session.h"
#include "host/blocks.h"

using namespace pcata;
using namespace pcata_test;

namespace {

IsoBlockReader MemoryReader(const std::vector<std::uint8_t>& image)
{
    return [&image](std::uint32_t lba, std::uint32_t count) {
        const std::size_t start = static_cast<std::size_t>(lba) * kIsoBlock;
        const std::size_t end = std::min(image.size(), start + static_cast<std::size_t>(count) * kIsoBlock);
        return start < end ? std::vector<std::uint8_t>(image.begin() + start, image.begin() + end) : std::vector<std::uint8_t>{};
    };
}

std::vector<std::uint8_t> ReadThroughDriver(Session& s, std::uint32_t lba, std::uint32_t count)
{
    std::vector<std::uint8_t> data;
    BlockRun run{lba, count, kIsoBlock, 32};
    auto outcome = ReadBlocks(s, run, [&](const std::uint8_t* p, std::size_t n) { data.insert(data.end(), p, p + n); });
    EXPECT_TRUE(outcome.ok) << outcome.failed_request;
    return data;
}

}  // namespace

TEST(Iso9660, EveryFileIsFoundWhereTheDirectorySays)
{
    // Enough files that the root directory needs two blocks, of sizes around
    // the block boundary.
    std::vector<IsoFile> files;
    for (int i = 0; i < 70; ++i) {
        IsoFile f;
        f.name = "file" + std::to_string(i) + ".dat";
        f.content.resize(static_cast<std::size_t>(i * 97 % 5000));
        for (std::size_t k = 0; k < f.content.size(); ++k) f.content[k] = static_cast<std::uint8_t>(k * 31 + i);
        files.push_back(f);
    }
    auto image = BuildIso(files, {"MANY_FILES", 0});
    IsoVolume v = ReadIsoVolume(MemoryReader(image));
    EXPECT_EQ(v.volume_id, "MANY_FILES");
    EXPECT_EQ(v.volume_blocks * kIsoBlock, image.size());
    EXPECT_GT(v.root_size, kIsoBlock);
    ASSERT_EQ(v.root.size(), files.size());
    for (const auto& f : files) {
        const IsoEntry* e = FindIsoEntry(v, IsoName(f.name));
        ASSERT_NE(e, nullptr) << f.name;
        ASSERT_EQ(e->size, f.content.size());
        const auto* at = &image[static_cast<std::size_t>(e->extent) * kIsoBlock];
        EXPECT_TRUE(std::equal(f.content.begin(), f.content.end(), at)) << f.name;
    }
    EXPECT_EQ(BuildIso(files, {"MANY_FILES", 0}), image) << "the writer is not deterministic";
}

TEST(Iso9660, SampleCdReadsBackThroughTheDriver)
{
    Session s(DefaultMachine());
    s.Load();
    ASSERT_TRUE(s.is_cdrom());
    IsoVolume v = ReadIsoVolume([&](std::uint32_t lba, std::uint32_t count) { return ReadThroughDriver(s, lba, count); });
    EXPECT_EQ(v.volume_id, "PCATA_SAMPLE");
    const auto sample = SampleFiles();
    ASSERT_EQ(v.root.size(), sample.size());
    for (const auto& f : sample) {
        const IsoEntry* e = FindIsoEntry(v, f.name);
        ASSERT_NE(e, nullptr) << f.name;
        ASSERT_EQ(e->size, f.content.size());
        auto data = ReadThroughDriver(s, e->extent, (e->size + kIsoBlock - 1) / kIsoBlock);
        data.resize(e->size);
        EXPECT_EQ(data, f.content) << f.name;
    }
    // PATTERN.BIN holds its own offsets: a misplaced block would show.
    const IsoEntry* pattern = FindIsoEntry(v, "pattern.bin");
    ASSERT_NE(pattern, nullptr);
    auto block = ReadThroughDriver(s, pattern->extent + 3, 1);
    EXPECT_EQ(block[0] | (block[1] << 8) | (block[2] << 16), 3 * 2048);
}

TEST(Iso9660, XorrisoReadsTheImage)
{
    if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso is not installed";
    TempDir dir;
    WriteFile(dir / "alpha.txt", "alpha\n");
    WriteFile(dir / "beta.bin", PseudoRandom(10000, 7));
    ToolResult made = RunExe({"mkiso", dir / "x.iso", dir / "alpha.txt", dir / "beta.bin"});
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string command = "cd " + Quote(dir.path()) +
                                " && xorriso -osirrox on -indev x.iso -extract /BETA.BIN beta.out -extract /ALPHA.TXT alpha.out"
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "beta.out"), ReadFile(dir / "beta.bin"));
    EXPECT_EQ(ReadFile(dir / "alpha.out"), "alpha\n");
}
