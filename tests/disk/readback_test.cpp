// Whole images through the whole stack: a disk image written with WRITE(10)
// and read back with READ(10) in every transfer mode, with and without the
// interrupt, and an ISO read back from the CD-ROM by polling.
#include "support/disk_stack.h"

namespace intdisk_test {
namespace {

constexpr std::uint32_t kImageSectors = 6144;  // 3 MiB
constexpr std::uint32_t kMaxChunkSectors = 128;  // 64 KiB, the port's largest transfer

// A driver argument string and the transfer mode it must lead to.
struct ModeRow {
    const char* name;
    std::string arguments;
    ULONG mode;
};

class DiskReadBack : public ::testing::TestWithParam<ModeRow> {};

TEST_P(DiskReadBack, WrittenImageReadsBackUnchanged)
{
    const ModeRow& row = GetParam();
    // The disk starts as zeros, so a sector that a write skipped would stand out against the
    // random content. The size_t widens the product before it is multiplied.
    DiskMachine d(Config(row.arguments), FastDisk(), std::vector<std::uint8_t>(std::size_t{kImageSectors} * kSector, 0));
    ASSERT_TRUE(d.adapter().DevicePresent);
    // Without this check a driver that fell back to another mode would still pass, and the row
    // would test the wrong path.
    ASSERT_EQ(d.adapter().TransferMode, row.mode);
    const auto content = RandomBytes(d.image->size(), 2024);
    // One generator feeds both loops, so the reads are cut at other borders than the writes and a
    // fault tied to a chunk's edge is not hidden by matching chunks.
    std::mt19937 gen(7);

    for (std::uint32_t lba = 0; lba < kImageSectors;) {
        // Gives 1 to 128 sectors, cut to what is left: never zero, so the loop advances, and never
        // past the end of the image.
        const std::uint32_t n = std::min<std::uint32_t>(1 + gen() % kMaxChunkSectors, kImageSectors - lba);
        auto w = d.m().Run(WriteRequest(lba, Slice(content, std::size_t{lba} * kSector, std::size_t{n} * kSector)));
        ASSERT_EQ(w->srb_status(), SRB_STATUS_SUCCESS) << "write at " << lba;
        lba += n;
    }
    // The medium is compared before any read. An error made the same way in both directions, such
    // as swapped bytes, would cancel out in the read-back alone.
    ASSERT_TRUE(*d.image == content);

    for (std::uint32_t lba = 0; lba < kImageSectors;) {
        const std::uint32_t n = std::min<std::uint32_t>(1 + gen() % kMaxChunkSectors, kImageSectors - lba);
        auto r = d.m().Run(ReadRequest(lba, n * kSector));
        ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS) << "read at " << lba;
        ASSERT_TRUE(r->Data() == Slice(content, std::size_t{lba} * kSector, std::size_t{n} * kSector)) << lba;
        lba += n;
    }
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

// No argument leads to 32-bit port transfers, pio to 16-bit ones and mmio to the window; the last
// three rows repeat them with noint. The test names come from the name field, since arguments can
// be empty or contain spaces.
INSTANTIATE_TEST_SUITE_P(Modes, DiskReadBack,
                         ::testing::Values(ModeRow{"Io32", "", TRANSFER_MODE_IO32},
                                           ModeRow{"Io16", "pio", TRANSFER_MODE_IO16},
                                           ModeRow{"Window", "mmio", TRANSFER_MODE_WINDOW},
                                           ModeRow{"Io32NoInterrupt", "noint", TRANSFER_MODE_IO32},
                                           ModeRow{"Io16NoInterrupt", "pio noint", TRANSFER_MODE_IO16},
                                           ModeRow{"WindowNoInterrupt", "mmio noint", TRANSFER_MODE_WINDOW}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CdReadBack, IsoReadsBackByPolling)
{
    constexpr std::uint32_t kCdSectors = 1024;  // 2 MiB
    CdMachine cd(Config("noint"), FastCd(), RandomBytes(std::size_t{kCdSectors} * 2048, 99));
    // Makes sure that the reads below really run without the interrupt.
    ASSERT_TRUE(cd.adapter().NoInterrupt);
    ASSERT_TRUE(cd.adapter().DeviceIsAtapi);
    std::mt19937 gen(3);
    for (std::uint32_t lba = 0; lba < kCdSectors;) {
        // At most 32 blocks of 2048 bytes, which is 64 KiB, the same limit as for the disk.
        const std::uint32_t n = std::min<std::uint32_t>(1 + gen() % 32, kCdSectors - lba);
        auto r = cd.m().Run(ReadRequest(lba, n * 2048, 2048));
        ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS) << "read at " << lba;
        ASSERT_TRUE(r->Data() == Slice(cd.image, std::size_t{lba} * 2048, std::size_t{n} * 2048)) << lba;
        lba += n;
    }
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();
}

}  // namespace
}  // namespace intdisk_test
