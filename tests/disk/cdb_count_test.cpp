// The blocks a disk's READ, WRITE and VERIFY move are the ones their CDB
// names, in the 6-, 10- and 12-byte forms, whatever buffer comes with them:
// a larger buffer is an underrun (the blocks move, DataTransferLength is
// lowered to them), a smaller one is refused before any register is
// touched, and a verify looks at its CDB alone. The image shows what was
// written, the buffer what was read.
#include "support/disk_stack.h"

namespace intdisk_test {
namespace {

constexpr std::uint32_t kImageSectors = 1024;
constexpr std::uint32_t kLba = 100;
constexpr std::uint8_t kUntouched = 0xEE;
constexpr std::uint8_t kCheckCondition = 0x02;

enum class Op { Read, Write, Verify };

// The CDB of an operation in one form, at kLba (or `lba`).
std::vector<std::uint8_t> SectorCdb(Op op, int form, std::uint32_t count, std::uint32_t lba = kLba)
{
    auto byte = [](std::uint32_t v, int shift) { return static_cast<std::uint8_t>(v >> shift); };
    switch (form) {
    case 6: {
        const std::uint8_t opcode = op == Op::Read ? SCSIOP_READ6 : SCSIOP_WRITE6;
        return {opcode, static_cast<std::uint8_t>(byte(lba, 16) & 0x1F), byte(lba, 8), byte(lba, 0), byte(count, 0), 0};
    }
    case 12: {
        const std::uint8_t opcode = op == Op::Read ? 0xA8 : op == Op::Write ? 0xAA : 0xAF;
        return {opcode,           0,               byte(lba, 24),  byte(lba, 16), byte(lba, 8), byte(lba, 0),
                byte(count, 24), byte(count, 16), byte(count, 8), byte(count, 0), 0,            0};
    }
    default: {
        const std::uint8_t opcode = op == Op::Read ? SCSIOP_READ10 : op == Op::Write ? SCSIOP_WRITE10 : SCSIOP_VERIFY10;
        return Cdb10(opcode, lba, static_cast<std::uint16_t>(count));
    }
    }
}

struct CountRow {
    const char* name;
    Op op;
    int form;
    std::uint32_t cdbCount;  // the CDB's count field
    std::uint32_t buffer;    // DataTransferLength
    std::uint8_t status;     // SRB status
    std::uint32_t blocks;    // blocks that move (verify: that are verified); refusals: 0
};

class DiskCdbCount : public ::testing::TestWithParam<CountRow> {};

TEST_P(DiskCdbCount, TheCdbNamesTheBlocks)
{
    const CountRow& row = GetParam();
    DiskMachine d(Config("", true), FastDisk(), NumberedImage(kImageSectors));
    // 256 blocks of the 6-byte form's count 0 take more than a port hands
    // over at once; the driver's own handling is what is looked at here.
    d.m().config().port.enforce_transfer_limit = row.buffer <= 0x10000;
    const std::vector<std::uint8_t> before = *d.image;

    sim::RequestSpec rq;
    rq.cdb = SectorCdb(row.op, row.form, row.cdbCount);
    rq.transfer_length = row.buffer;
    rq.sense_length = 18;
    if (row.op == Op::Read) {
        rq.flags = SRB_FLAGS_DATA_IN;
        rq.data_out.assign(row.buffer, kUntouched);
    } else if (row.op == Op::Write) {
        rq.flags = SRB_FLAGS_DATA_OUT;
        rq.data_out = RandomBytes(row.buffer, 7);
    }
    d.m().trace().Clear();
    auto r = d.m().Run(rq);
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), row.status);
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
    const std::size_t bytes = std::size_t{row.blocks} * kSector;

    const bool refused = (row.status & 0x3F) == SRB_STATUS_ERROR;
    if (refused) {
        EXPECT_EQ(r->scsi_status(), kCheckCondition);
        const auto sense = r->Sense();
        EXPECT_EQ(sense[0], 0x70);
        EXPECT_EQ(sense[2] & 0x0F, SENSE_ILLEGAL_REQUEST);
        EXPECT_EQ(sense[12], ASC_INVALID_FIELD_IN_CDB);
        EXPECT_EQ(sense[13], 0x00);
        EXPECT_EQ(r->data_transfer_length(), row.buffer) << "a refusal reports no data";
    } else {
        EXPECT_EQ(r->scsi_status(), SCSISTAT_GOOD);
        EXPECT_EQ(r->data_transfer_length(), row.op == Op::Verify ? row.buffer : bytes);
    }
    if (refused || row.blocks == 0) {
        EXPECT_EQ(CountAccesses(d.m().trace()), 0u) << "nothing reached the disk";
    }

    // The image changes in the named blocks alone, and only by a write.
    std::vector<std::uint8_t> expected = before;
    if (row.op == Op::Write && !refused) {
        std::copy_n(rq.data_out.begin(), bytes, expected.begin() + std::size_t{kLba} * kSector);
    }
    EXPECT_TRUE(*d.image == expected) << "the image differs outside what was named";

    if (row.op == Op::Read) {
        // The named blocks, then the buffer as it was: nothing read beyond.
        std::vector<std::uint8_t> want(row.buffer, kUntouched);
        if (!refused) std::copy_n(before.begin() + std::size_t{kLba} * kSector, bytes, want.begin());
        EXPECT_TRUE(r->Data() == want) << "the buffer holds more or other than the named blocks";
    }
    if (row.op == Op::Verify && row.blocks != 0) {
        // READ VERIFY SECTORS for exactly the blocks named (256 as 0).
        const auto writes = RegisterWrites(d.m().trace());
        ASSERT_GE(writes.size(), 6u);
        const auto count = std::find_if(writes.begin(), writes.end(),
                                        [](const auto& w) { return w.first == sim::Reg::SectorCount; });
        ASSERT_NE(count, writes.end());
        EXPECT_EQ(count->second, row.blocks & 0xFF);
        EXPECT_EQ(writes.back(), (std::pair<sim::Reg, std::uint32_t>{sim::Reg::Command, 0x40}));
    }
}

constexpr std::uint8_t kGood = SRB_STATUS_SUCCESS;
constexpr std::uint8_t kUnderrun = SRB_STATUS_DATA_OVERRUN;
constexpr std::uint8_t kRefused = SRB_STATUS_ERROR_WITH_SENSE;

INSTANTIATE_TEST_SUITE_P(
    Rows, DiskCdbCount,
    ::testing::Values(
        // The buffer the CDB asks for: as a class driver sends them.
        CountRow{"Read6Equal", Op::Read, 6, 3, 3 * 512, kGood, 3},
        CountRow{"Read10Equal", Op::Read, 10, 3, 3 * 512, kGood, 3},
        CountRow{"Read12Equal", Op::Read, 12, 3, 3 * 512, kGood, 3},
        CountRow{"Write6Equal", Op::Write, 6, 3, 3 * 512, kGood, 3},
        CountRow{"Write10Equal", Op::Write, 10, 3, 3 * 512, kGood, 3},
        CountRow{"Write12Equal", Op::Write, 12, 3, 3 * 512, kGood, 3},
        // A larger buffer: the named blocks move, the rest is an underrun.
        CountRow{"Read6Larger", Op::Read, 6, 1, 0x10000, kUnderrun, 1},
        CountRow{"Read10Larger", Op::Read, 10, 1, 0x10000, kUnderrun, 1},
        CountRow{"Read12Larger", Op::Read, 12, 2, 3 * 512 + 100, kUnderrun, 2},
        CountRow{"Write6Larger", Op::Write, 6, 2, 5 * 512, kUnderrun, 2},
        CountRow{"Write10Larger", Op::Write, 10, 1, 0x10000, kUnderrun, 1},
        CountRow{"Write12Larger", Op::Write, 12, 1, 512 + 1, kUnderrun, 1},
        // A smaller buffer: refused, nothing read or written.
        CountRow{"Read6Smaller", Op::Read, 6, 8, 512, kRefused, 0},
        CountRow{"Read10Smaller", Op::Read, 10, 8, 7 * 512, kRefused, 0},
        CountRow{"Read12Smaller", Op::Read, 12, 2, 1000, kRefused, 0},
        CountRow{"Write6Smaller", Op::Write, 6, 8, 512, kRefused, 0},
        CountRow{"Write10Smaller", Op::Write, 10, 8, 7 * 512, kRefused, 0},
        CountRow{"Write12Smaller", Op::Write, 12, 2, 1000, kRefused, 0},
        CountRow{"Read10NoBuffer", Op::Read, 10, 1, 0, kRefused, 0},
        CountRow{"Write12NoBuffer", Op::Write, 12, 1, 0, kRefused, 0},
        // The 6-byte form's count 0 is 256 blocks, never none.
        CountRow{"Read6CountZeroIs256", Op::Read, 6, 0, 256 * 512, kGood, 256},
        CountRow{"Read6CountZeroSmallBuffer", Op::Read, 6, 0, 512, kRefused, 0},
        CountRow{"Write6CountZeroIs256", Op::Write, 6, 0, 256 * 512, kGood, 256},
        // The other forms' count 0 is none: nothing reaches the disk.
        CountRow{"Read10CountZero", Op::Read, 10, 0, 0, kGood, 0},
        CountRow{"Read10CountZeroWithBuffer", Op::Read, 10, 0, 512, kUnderrun, 0},
        CountRow{"Write12CountZeroWithBuffer", Op::Write, 12, 0, 4096, kUnderrun, 0},
        // More than one command's worth (the 12-byte form's 32-bit count).
        CountRow{"Read12Count65536", Op::Read, 12, 0x10000, 0x10000, kRefused, 0},
        CountRow{"Write10Count257", Op::Write, 10, 257, 257 * 512, kRefused, 0},
        // VERIFY moves nothing: the CDB's count, whatever the length says.
        CountRow{"Verify10LengthZero", Op::Verify, 10, 5, 0, kGood, 5},
        CountRow{"Verify12LengthZero", Op::Verify, 12, 256, 0, kGood, 256},
        CountRow{"Verify10LengthOfOtherBlocks", Op::Verify, 10, 2, 8 * 512, kGood, 2},
        CountRow{"Verify12CountZero", Op::Verify, 12, 0, 0, kGood, 0},
        CountRow{"Verify10CountZeroWithLength", Op::Verify, 10, 0, 4096, kGood, 0},
        CountRow{"Verify12Count257", Op::Verify, 12, 257, 0, kRefused, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The 6-byte form's address is 21 bits: the low five bits of byte 1 are its
// top; the 12-byte form's is 32 bits. Each reads the sector it names.
TEST(DiskCdbAddress, EachFormReadsTheSectorItNames)
{
    DiskMachine d(Config(), FastDisk(), std::make_unique<NumberedStore>(0x30000));
    for (int form : {6, 10, 12}) {
        SCOPED_TRACE(form);
        const std::uint32_t lba = 0x1ABCD;
        sim::RequestSpec rq;
        rq.cdb = SectorCdb(Op::Read, form, 1, lba);
        if (form == 6) rq.cdb[1] |= 0xE0;  // the LUN bits are not address bits
        rq.flags = SRB_FLAGS_DATA_IN;
        rq.transfer_length = 2 * kSector;
        auto r = d.m().Run(rq);
        ASSERT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
        EXPECT_EQ(r->data_transfer_length(), kSector);
        EXPECT_EQ(SectorNumberIn(r->Data()), lba);
    }
    EXPECT_TRUE(d.m().violations().empty());
}

}  // namespace
}  // namespace intdisk_test
