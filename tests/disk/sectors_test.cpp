// Disk sector commands on the whole stack: the command block programming in
// LBA and CHS form, the command choice and block sizes, the requests
// refused before any register is touched, VERIFY(10), and the bounded
// waits of a write.
#include "support/disk_stack.h"

namespace intdisk_test {
namespace {

using Writes = std::vector<std::pair<sim::Reg, std::uint32_t>>;
using sim::Reg;

// The last n writes, which leaves out the preamble before the command block. A shorter list comes
// back whole, so the comparison fails instead of the iterator running before the beginning.
Writes Tail(const Writes& writes, std::size_t n)
{
    if (writes.size() < n) return writes;
    return Writes(writes.end() - static_cast<std::ptrdiff_t>(n), writes.end());
}

// A disk without LBA. One cylinder holds 16 x 63 = 1008 sectors, the factor in the image sizes and
// block numbers of the CHS tests; block = (cylinder x 16 + head) x 63 + sector - 1.
sim::DiskSetup ChsDisk()
{
    sim::DiskSetup setup = FastDisk();
    setup.lba = false;
    setup.heads = 16;
    setup.sectors = 63;
    return setup;
}

// --- Address registers ---------------------------------------------------------------

TEST(DiskSectorAddress, LbaFormTakesTheCdbBytes)
{
    // The store is given just a sector count, and each sector read carries its own number. As an
    // image in memory this disk would take about 9.5 GiB.
    DiskMachine d(Config("", true), FastDisk(), std::make_unique<NumberedStore>(0x01300000));
    // Drops what loading the driver recorded, so that the writes counted below belong to this
    // request.
    d.m().trace().Clear();
    auto r = d.m().Run(ReadRequest(0x01234567, kSector));
    ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(SectorNumberIn(r->Data()), 0x01234567u);
    // 0x01234567 is split from the low end: 0x67, 0x45 and 0x23 go to the three address registers,
    // and the top four bits, 1, join 0xE0 in drive/head. The command comes last because writing it
    // starts the disk.
    const Writes expected = {{Reg::SectorCount, 1},     {Reg::SectorNumber, 0x67}, {Reg::CylinderLow, 0x45},
                             {Reg::CylinderHigh, 0x23}, {Reg::DriveHead, 0xE1},    {Reg::Command, 0xC4}};
    const Writes writes = RegisterWrites(d.m().trace());
    EXPECT_EQ(writes.size(), 8u);  // the preamble's two selects, then these
    EXPECT_EQ(Tail(writes, 6), expected);
    EXPECT_TRUE(d.m().violations().empty());
}

TEST(DiskSectorAddress, ChsFormSelectsTheHeadFirst)
{
    DiskMachine d(Config("", true), ChsDisk(), std::make_unique<NumberedStore>(1008 * 200));
    // Bit 9 of word 49 announces LBA. It must be clear, or the driver would take the other form
    // and this test would prove nothing about CHS.
    ASSERT_EQ(IdentifyWord(&d.adapter(), 49) & 0x0200, 0);
    d.m().trace().Clear();
    // 100000 = 99 x 1008 + 208 and 208 = 3 x 63 + 19. Sectors count from 1, so the remainder 19
    // becomes sector 20.
    auto r = d.m().Run(ReadRequest(100000, kSector));
    ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(SectorNumberIn(r->Data()), 100000u);
    // Sector 20, head 3, cylinder 99.
    const Writes expected = {{Reg::SectorCount, 1}, {Reg::DriveHead, 0xA3},   {Reg::SectorNumber, 20},
                             {Reg::CylinderLow, 99}, {Reg::CylinderHigh, 0}, {Reg::Command, 0xC4}};
    EXPECT_EQ(Tail(RegisterWrites(d.m().trace()), 6), expected);
}

TEST(DiskSectorAddress, ChsWritesLandWhereTheyAreReadBack)
{
    DiskMachine d(Config(), ChsDisk(), NumberedImage(1008 * 3));
    // The borders of the geometry: 62 and 63 on either side of a head change, 1007 and 1008 on
    // either side of a cylinder change, 3023 the last block of three cylinders. 2000 lies on the
    // last head of cylinder 1.
    const std::uint32_t blocks[] = {0, 62, 63, 1007, 1008, 2000, 3023};
    for (std::uint32_t block : blocks) {
        const auto data = RandomBytes(kSector, block);
        auto w = d.m().Run(WriteRequest(block, data));
        ASSERT_EQ(w->srb_status(), SRB_STATUS_SUCCESS) << block;
        // Checks the place in the image itself; a wrong conversion used by both the write and the
        // read would still return the right data.
        EXPECT_EQ(Slice(*d.image, std::size_t{block} * kSector, kSector), data) << block;
        auto r = d.m().Run(ReadRequest(block, kSector));
        EXPECT_EQ(r->Data(), data) << block;
    }
    EXPECT_TRUE(d.m().violations().empty());
}

// --- Command choice, blocks and interrupts --------------------------------------------------

struct TransferRow {
    const char* name;
    std::string arguments;
    bool write;
    std::uint32_t sectors;
    std::uint8_t command;
    std::size_t interrupts;  // claimed by the driver until completion
    // 16-bit words still to move when the start of the request returns; a sector has 256.
    std::int32_t wordsLeftAfterStart;
};

class DiskTransfer : public ::testing::TestWithParam<TransferRow> {};

// Looks at the request twice: once right after its start, for the command and the words left, and
// once after completion, for the interrupts and the data.
TEST_P(DiskTransfer, CommandInterruptsAndData)
{
    const TransferRow& row = GetParam();
    DiskMachine d(Config(row.arguments, true), FastDisk(), NumberedImage(4096));
    const std::uint32_t bytes = row.sectors * kSector;
    const auto data = RandomBytes(bytes, row.sectors);
    d.m().trace().Clear();
    // Submit is used instead of Run because WordsLeft must be seen before the request has been
    // waited for.
    auto r = d.m().Submit(row.write ? WriteRequest(10, data) : ReadRequest(10, bytes));
    EXPECT_EQ(d.disk_control->commands().back(), row.command);
    EXPECT_EQ(d.adapter().WordsLeft, row.wordsLeftAfterStart);
    ASSERT_TRUE(d.m().Wait(*r));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_transfer_length(), bytes);
    // Counts over the whole request, so it shows how many blocks were moved by interrupt and
    // whether a polled row got by with one.
    EXPECT_EQ(ClaimedInterrupts(d.m().trace()), row.interrupts);
    if (row.write) {
        EXPECT_EQ(Slice(*d.image, 10 * kSector, bytes), data);
    } else {
        EXPECT_EQ(r->Data(), Slice(*d.image, 10 * kSector, bytes));
    }
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

// The interrupts follow from the block size. By default a block is 8 sectors: 13 sectors make
// blocks of 8 and 5, hence 2 interrupts, and 128 sectors make 16. A write of 16 sectors sends 8 x
// 256 = 2048 words at the start and leaves 2048; the first interrupt asks for the second block and
// the second one closes the request. With nomult a block is one sector, so 8 sectors leave 2048 -
// 256 = 1792 words.
INSTANTIATE_TEST_SUITE_P(
    Rows, DiskTransfer,
    ::testing::Values(
        // Reads: nothing moves before the first interrupt.
        TransferRow{"ReadMultiple", "", false, 16, 0xC4, 2, 4096},
        TransferRow{"ReadMultipleShortLastBlock", "", false, 13, 0xC4, 2, 13 * 256},
        TransferRow{"ReadMultiplePolled", "poll0", false, 16, 0xC4, 1, 4096},
        TransferRow{"ReadSectors", "nomult", false, 4, 0x20, 4, 1024},
        TransferRow{"ReadSectorsPolled", "nomult poll0", false, 4, 0x20, 1, 1024},
        TransferRow{"ReadOneSectorPolled", "nomult poll0", false, 1, 0x20, 1, 256},
        TransferRow{"Read128Sectors", "", false, 128, 0xC4, 16, 128 * 256},  // 64 KiB: the most a request holds
        // Writes: the first block goes out at the start, with poll0 all of them;
        // the disk's closing interrupt completes the request.
        TransferRow{"WriteMultiple", "", true, 16, 0xC5, 2, 2048},
        TransferRow{"WriteMultiplePolled", "poll0", true, 16, 0xC5, 1, 0},
        TransferRow{"WriteSectors", "nomult", true, 8, 0x30, 8, 1792},
        TransferRow{"WriteSectorsPolled", "nomult poll0", true, 8, 0x30, 1, 0},
        TransferRow{"WriteMultipleOfFour", "mult=4", true, 8, 0xC5, 2, 1024},
        TransferRow{"WriteMultipleOfFourPolled", "mult=4 poll0", true, 8, 0xC5, 1, 0},
        TransferRow{"Write128Sectors", "", true, 128, 0xC5, 16, 128 * 256 - 2048}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Requests refused before any register is touched -------------------------------------

struct RefusalRow {
    const char* name;
    bool lba;
    // Changes the adapter record after the device has been found, for geometries that the
    // simulated disk is not set up with.
    std::function<void(AdapterRecord&)> tweak;
    std::vector<std::uint8_t> cdb;
    std::uint32_t flags;
    std::uint32_t length;
    std::uint8_t status;
    std::uint8_t asc;  // with ILLEGAL REQUEST; 0: no sense data expected
    std::uint32_t senseLength = 18;
};

class DiskRefusal : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(DiskRefusal, NoRegisterIsTouched)
{
    const RefusalRow& row = GetParam();
    sim::DiskSetup setup = row.lba ? FastDisk() : ChsDisk();
    // 100,800 sectors for both forms of addressing, exactly 100 cylinders, so the rows can use the
    // same last block, 100799.
    DiskMachine d(Config("", true), setup, std::make_unique<EmptyStore>(1008 * 100));
    // Most rows leave this empty, and calling an empty std::function throws.
    if (row.tweak) row.tweak(d.adapter());
    sim::RequestSpec rq;
    rq.cdb = row.cdb;
    rq.flags = row.flags;
    rq.transfer_length = row.length;
    rq.sense_length = row.senseLength;
    // A compliant port never hands over more than 64 KiB; the driver's own
    // refusal of the larger ones is tested with the port's check lifted.
    d.m().config().port.enforce_transfer_limit = row.length <= 0x10000;
    d.m().trace().Clear();
    auto r = d.m().Run(rq);
    EXPECT_EQ(r->srb_status(), row.status);
    // Counts reads as well as writes: the refusal must come before even the status polls of the
    // preamble.
    EXPECT_EQ(CountAccesses(d.m().trace()), 0u);
    const auto sense = r->Sense();
    if (row.asc != 0) {
        EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
        // Bytes up to 13 are read below. The rows with a buffer of 8 or 0 bytes are judged by
        // their status alone.
        if (row.senseLength >= 14) {
            EXPECT_EQ(sense[0], 0x70) << "no block named: the valid bit clear";
            EXPECT_EQ(sense[2], SENSE_ILLEGAL_REQUEST);
            // The additional length: 10 bytes follow byte 7, which makes 18 in all.
            EXPECT_EQ(sense[7], 0x0A);
            EXPECT_EQ(sense[12], row.asc);
            EXPECT_EQ(sense[13], 0x00);
        }
    } else {
        // A request refused as invalid has no CHECK CONDITION to explain, so its sense buffer must
        // stay untouched.
        EXPECT_EQ(sense, std::vector<std::uint8_t>(row.senseLength, 0));
    }
    // A refusal must leave the adapter idle; a leftover current request or expected interrupt
    // would disturb the next one.
    EXPECT_FALSE(d.adapter().ExpectingInterrupt);
    EXPECT_EQ(d.adapter().CurrentSrb, nullptr);
    EXPECT_TRUE(d.m().violations().empty());
}

// Returns a change for one IDENTIFY word; the rows use word 3 for the heads and word 6 for the
// sectors per track. The values are captured by copy because the change runs long after this call
// has returned.
std::function<void(AdapterRecord&)> SetWord(unsigned word, std::uint16_t value)
{
    return [=](AdapterRecord& a) { SetIdentifyWord(&a, word, value); };
}

constexpr std::uint32_t kIn = SRB_FLAGS_DATA_IN;
constexpr std::uint32_t kOut = SRB_FLAGS_DATA_OUT;

// Several rows sit just past a limit. With 20 heads block 16 x 63 = 1008 falls on cylinder 0, head
// 16, which needs a fifth bit; with 300 sectors per track block 255 is sector 256, too large for
// the 8-bit register. Many of the rows at the end overrun by one block: 100790 + 11 and 100700 +
// 101 both give 100801 of 100800. In the READ(12) row the bytes 0, 1, 0x89, 0xB6 are block 100790,
// and the count of 11 decides although the buffer is 64 KiB.
INSTANTIATE_TEST_SUITE_P(
    Rows, DiskRefusal,
    ::testing::Values(
        // 28 bits of LBA.
        RefusalRow{"LbaOf2To28", true, {}, Cdb10(0x28, 0x10000000, 1), kIn, 512, SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        RefusalRow{"LbaAllOnes", true, {}, Cdb10(0x2A, 0xFFFFFFFF, 1), kOut, 512, SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        RefusalRow{"VerifyLbaOf2To28", true, {}, Cdb10(0x2F, 0x10000000, 1), 0, 0, SRB_STATUS_ERROR_WITH_SENSE,
                   0x21},
        // CHS: a cylinder beyond 16 bits, a head beyond 4 bits, no heads, no sectors.
        RefusalRow{"CylinderOf65536", false, {}, Cdb10(0x28, 65536u * 1008, 1), kIn, 512,
                   SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        RefusalRow{"HeadOf16", false, SetWord(3, 20), Cdb10(0x28, 16 * 63, 1), kIn, 512,
                   SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        RefusalRow{"SectorNumberOf256", false, SetWord(6, 300), Cdb10(0x28, 255, 1), kIn, 512,
                   SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        RefusalRow{"NoHeads", false, SetWord(3, 0), Cdb10(0x28, 5, 1), kIn, 512, SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        RefusalRow{"NoSectors", false, SetWord(6, 0), Cdb10(0x2F, 5, 1), 0, 0, SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        // The amount: whole sectors, at most 256.
        RefusalRow{"PartSector", true, {}, Cdb10(0x28, 0, 2), kIn, 1000, SRB_STATUS_ERROR_WITH_SENSE, 0x24},
        RefusalRow{"HalfSectorWrite", true, {}, Cdb10(0x2A, 0, 1), kOut, 256, SRB_STATUS_ERROR_WITH_SENSE, 0x24},
        RefusalRow{"257Sectors", true, {}, Cdb10(0x28, 0, 257), kIn, 257 * 512, SRB_STATUS_ERROR_WITH_SENSE, 0x24},
        // VERIFY(10): byte check and more than 256 sectors.
        RefusalRow{"VerifyByteCheck", true, {}, Cdb10(0x2F, 0, 1, 0x02), 0, 0, SRB_STATUS_ERROR_WITH_SENSE, 0x24},
        RefusalRow{"Verify257", true, {}, Cdb10(0x2F, 0, 257), 0, 0, SRB_STATUS_ERROR_WITH_SENSE, 0x24},
        // A direction that contradicts the command would read into a write's
        // data or write a read's buffer to the disk.
        RefusalRow{"ReadFlaggedOut", true, {}, Cdb10(0x28, 0, 1), kOut, 512, SRB_STATUS_INVALID_REQUEST, 0},
        RefusalRow{"WriteFlaggedBoth", true, {}, Cdb10(0x2A, 0, 1), kIn | kOut, 512, SRB_STATUS_INVALID_REQUEST, 0},
        RefusalRow{"WriteWithoutDirection", true, {}, Cdb10(0x2E, 0, 1), 0, 512, SRB_STATUS_INVALID_REQUEST, 0},
        // Past the last block (100,800 sectors: 100 x 16 x 63 without LBA):
        // refused as a wrong address, not left to the disk to abort.
        RefusalRow{"ReadPastTheEnd", true, {}, Cdb10(0x28, 100800, 1), kIn, 512, SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        RefusalRow{"ReadAcrossTheEnd", true, {}, Cdb10(0x28, 100799, 2), kIn, 1024, SRB_STATUS_ERROR_WITH_SENSE,
                   0x21},
        RefusalRow{"WriteAcrossTheEnd", true, {}, Cdb10(0x2A, 100799, 2), kOut, 1024, SRB_STATUS_ERROR_WITH_SENSE,
                   0x21},
        RefusalRow{"WriteAndVerifyAcrossTheEnd", true, {}, Cdb10(0x2E, 100700, 101), kOut, 101 * 512,
                   SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        RefusalRow{"VerifyAcrossTheEnd", true, {}, Cdb10(0x2F, 100800 - 255, 256), 0, 0,
                   SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        RefusalRow{"VerifyPastTheEnd", true, {}, Cdb10(0x2F, 0x0FFFFFFF, 256), 0, 0, SRB_STATUS_ERROR_WITH_SENSE,
                   0x21},
        // The sector count of a read comes from the CDB (a larger buffer
        // would only be an underrun).
        RefusalRow{"ReadCountAcrossTheEnd", true, {}, Cdb10(0x28, 100790, 11), kIn, 11 * 512,
                   SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        RefusalRow{"Read12CountAcrossTheEnd", true, {}, {0xA8, 0, 0, 1, 0x89, 0xB6, 0, 0, 0, 11, 0, 0}, kIn,
                   0x10000, SRB_STATUS_ERROR_WITH_SENSE, 0x21},
        // A buffer too small for the blocks the CDB names.
        RefusalRow{"BufferSmallerThanTheCount", true, {}, Cdb10(0x2A, 0, 4), kOut, 3 * 512,
                   SRB_STATUS_ERROR_WITH_SENSE, 0x24},
        RefusalRow{"ChsReadPastTheEnd", false, {}, Cdb10(0x28, 100800, 1), kIn, 512, SRB_STATUS_ERROR_WITH_SENSE,
                   0x21},
        RefusalRow{"ChsVerifyAcrossTheEnd", false, {}, Cdb10(0x2F, 100799, 2), 0, 0, SRB_STATUS_ERROR_WITH_SENSE,
                   0x21},
        RefusalRow{"PastTheEndWithoutSenseBuffer", true, {}, Cdb10(0x28, 100800, 1), kIn, 512, SRB_STATUS_ERROR,
                   0x21, 0},
        // Without room for the sense data, CHECK CONDITION without autosense.
        RefusalRow{"NoSenseBuffer", true, {}, Cdb10(0x28, 0x10000000, 1), kIn, 512, SRB_STATUS_ERROR, 0x21, 0},
        RefusalRow{"ShortSenseBuffer", true, {}, Cdb10(0x28, 0, 1), kIn, 100, SRB_STATUS_ERROR, 0x24, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiskEmptyRequest, NoSectorsCompletesAtOnceWithoutTheDisk)
{
    DiskMachine d(Config("", true), FastDisk(), NumberedImage(64));
    const std::vector<sim::RequestSpec> requests = {
        ReadRequest(5, 0),
        [] {
            // VERIFY has no data phase, so its zero stands in the CDB, while the read above is
            // empty by its transfer length.
            sim::RequestSpec rq;
            rq.cdb = Cdb10(SCSIOP_VERIFY10, 5, 0);
            return rq;
        }(),
    };
    for (const auto& rq : requests) {
        d.m().trace().Clear();
        auto r = d.m().Run(rq);
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        // A count of zero must not reach the disk, because the sector count register takes 0 as
        // 256 sectors.
        EXPECT_EQ(CountAccesses(d.m().trace()), 0u);
    }
}

// --- VERIFY(10) ------------------------------------------------------------------------

sim::RequestSpec Verify(std::uint32_t lba, std::uint16_t count)
{
    sim::RequestSpec rq;
    rq.cdb = Cdb10(SCSIOP_VERIFY10, lba, count);
    return rq;
}

TEST(DiskVerify, CountFromTheCdbInOneReadVerify)
{
    DiskMachine d(Config("", true), FastDisk(), NumberedImage(1024));
    // 255 is the largest count the 8-bit register can state directly, and 256 is the largest
    // allowed; it is written as 0.
    for (std::uint16_t count : {1, 5, 255, 256}) {
        d.m().trace().Clear();
        auto r = d.m().Submit(Verify(300, count));
        // Seen right after the start. A count taken over from the CDB here would make the
        // interrupt handler wait for data that never comes.
        EXPECT_EQ(d.adapter().WordsLeft, 0);  // no data moves
        ASSERT_TRUE(d.m().Wait(*r));
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS) << count;
        // Block 300 is 0x012C, so 0x2C goes to the sector number and 1 to the low cylinder. For a
        // count of 256 the mask gives the 0 that stands for 256.
        const Writes expected = {{Reg::SectorCount, count & 0xFF}, {Reg::SectorNumber, 300 & 0xFF},
                                 {Reg::CylinderLow, 300 >> 8},     {Reg::CylinderHigh, 0},
                                 {Reg::DriveHead, 0xE0},           {Reg::Command, 0x40}};
        EXPECT_EQ(Tail(RegisterWrites(d.m().trace()), 6), expected) << count;
    }
    EXPECT_TRUE(d.m().violations().empty());
}

TEST(DiskVerify, ChsVerifyWritesTheAddressInLbaOrder)
{
    DiskMachine d(Config("", true), ChsDisk(), NumberedImage(1008 * 3));
    d.m().trace().Clear();
    // 2000 - 1008 leaves 992 in cylinder 1, and 992 = 15 x 63 + 47, hence head 15 and sector 48.
    auto r = d.m().Run(Verify(2000, 3));  // cylinder 1, head 15, sector 48
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    // Drive/head, 0xA0 with head 15, comes after the cylinder here, while a CHS read writes it
    // straight after the sector count. The order is part of what is compared.
    const Writes expected = {{Reg::SectorCount, 3},  {Reg::SectorNumber, 48}, {Reg::CylinderLow, 1},
                             {Reg::CylinderHigh, 0}, {Reg::DriveHead, 0xAF},  {Reg::Command, 0x40}};
    EXPECT_EQ(Tail(RegisterWrites(d.m().trace()), 6), expected);
}

TEST(DiskVerify, BadSectorIsAMediumError)
{
    sim::DiskSetup setup = FastDisk();
    setup.bad_sectors = {40};
    DiskMachine d(Config(), setup, NumberedImage(64));
    // Blocks 38 to 41 include the bad one.
    auto r = d.m().Run(Verify(38, 4));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(r->Sense()[2] & 0x0F, SENSE_MEDIUM_ERROR);
    // The same machine must work again after the error, which shows that the failed request left
    // nothing behind.
    auto clean = d.m().Run(Verify(30, 4));
    EXPECT_EQ(clean->srb_status(), SRB_STATUS_SUCCESS);
}

// --- The disk's last block -------------------------------------------------------------------

// The last blocks of the disk are read, written and verified; the first
// block past them is refused. The capacity is the disk's own, not what
// 95fdisk lets READ CAPACITY report.
struct EndRow {
    const char* name;
    std::string arguments;
    bool lba;
    std::uint32_t sectors;  // of the image
    std::uint32_t last;     // the disk's last block as the driver sees it
};

class DiskEnd : public ::testing::TestWithParam<EndRow> {};

// First uses the disk right up to its end, then steps over it. A range check that is one block too
// strict fails in the first half, one that is too loose in the second.
TEST_P(DiskEnd, LastBlocksWorkAndTheNextIsRefused)
{
    const EndRow& row = GetParam();
    sim::DiskSetup setup = row.lba ? FastDisk() : ChsDisk();
    DiskMachine d(Config(row.arguments), setup, std::make_unique<NumberedStore>(row.sectors));
    auto read = d.m().Run(ReadRequest(row.last - 3, 4 * kSector));
    ASSERT_EQ(read->srb_status(), SRB_STATUS_SUCCESS);
    // The sector numbers in the data prove that the blocks came from the end of the disk and not
    // from an address cut short on the way.
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(SectorNumberIn(read->Data(), i * kSector), row.last - 3 + i);
    EXPECT_EQ(d.m().Run(WriteRequest(row.last, RandomBytes(kSector, 1)))->srb_status(), SRB_STATUS_SUCCESS);
    // Covers last - 255 to last, the largest verify that still ends on the last block.
    EXPECT_EQ(d.m().Run(Verify(row.last - 255, 256))->srb_status(), SRB_STATUS_SUCCESS);

    // Taken after the accepted requests, so that any later command can only come from a refused
    // one.
    const std::size_t before = d.disk_control->commands().size();
    // Three of the five start on the disk and end one block past it: the write covers last - 1 to
    // last + 1, and the verify of 256 blocks from last - 254 ends at last + 1. The other two start
    // past the end.
    for (const sim::RequestSpec& rq : {ReadRequest(row.last, 2 * kSector), ReadRequest(row.last + 1, kSector),
                                       WriteRequest(row.last - 1, RandomBytes(3 * kSector, 2)),
                                       Verify(row.last - 254, 256), Verify(row.last + 1, 1)}) {
        auto r = d.m().Run(rq);
        EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
        EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
        const auto sense = r->Sense();
        EXPECT_EQ(sense[2], SENSE_ILLEGAL_REQUEST);
        EXPECT_EQ(sense[12], ASC_LBA_OUT_OF_RANGE);
        EXPECT_EQ(sense[13], 0);
    }
    EXPECT_EQ(d.disk_control->commands().size(), before) << "nothing reached the disk";
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

// 19999999 lies above 0xFFFFFF = 16777215, so the second row fails if the check uses the reported
// capacity. In the third, 40 sectors of the image fill no whole cylinder and cannot be addressed,
// which puts the last block at 100799.
INSTANTIATE_TEST_SUITE_P(
    Rows, DiskEnd,
    ::testing::Values(EndRow{"Lba", "", true, 100000, 99999},
                      // 95fdisk holds READ CAPACITY at 0xFFFFFF; the blocks beyond are the disk's all the same.
                      EndRow{"LbaWithFdisk95", "95fdisk", true, 20000000, 19999999},
                      // Without LBA the geometry words count: 100 x 16 x 63 of an image a little larger.
                      EndRow{"Chs", "", false, 100 * 1008 + 40, 100 * 1008 - 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiskEndFdisk95, ReportsItsCapButReadsBeyondIt)
{
    DiskMachine d(Config("95fdisk"), FastDisk(), std::make_unique<NumberedStore>(20000000));
    sim::RequestSpec capacity;
    capacity.cdb = Cdb10(SCSIOP_READ_CAPACITY, 0, 0);
    capacity.flags = SRB_FLAGS_DATA_IN;
    capacity.transfer_length = 8;
    auto c = d.m().Run(capacity);
    // The last block as reported, big-endian, is 0xFFFFFF although the disk has 20,000,000
    // sectors.
    EXPECT_EQ(Slice(c->Data(), 0, 4), (std::vector<std::uint8_t>{0x00, 0xFF, 0xFF, 0xFF}));
    // Starts at the first block after the reported last one; the second sector must then carry the
    // number 0x1000001.
    auto r = d.m().Run(ReadRequest(0x1000000, 2 * kSector));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(SectorNumberIn(r->Data(), kSector), 0x1000001u);
}

// --- The block named in the sense data of a disk error ----------------------------------------

// Bytes 3 to 6 of fixed-format sense data, big-endian.
std::uint32_t Information(const std::vector<std::uint8_t>& sense)
{
    return static_cast<std::uint32_t>(sense[3]) << 24 | static_cast<std::uint32_t>(sense[4]) << 16 |
           static_cast<std::uint32_t>(sense[5]) << 8 | sense[6];
}

TEST(DiskErrorInformation, ReadNamesTheUnreadableBlock)
{
    sim::DiskSetup setup = FastDisk();
    // The bad block is the eighth of the request below, and its number needs all 28 address bits,
    // so losing the top four would show in the result.
    setup.bad_sectors = {0x1234567};
    // The five rows reach the error in different ways: in blocks of 8 or 4 sectors or in single
    // ones, by interrupt or by polling. The block named must not depend on that.
    for (const char* args : {"", "nomult", "nomult poll0", "noint", "mult=4"}) {
        SCOPED_TRACE(args);
        DiskMachine d(Config(args), setup, std::make_unique<NumberedStore>(0x1300000));
        sim::RequestSpec rq = ReadRequest(0x1234560, 16 * kSector);
        // A fill pattern that shows which bits of the sense buffer the driver writes.
        rq.sense_initial.assign(18, 0xA5);
        auto r = d.m().Run(rq);
        ASSERT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
        const auto sense = r->Sense();
        // 0x70 for fixed format plus 0x80, the valid bit, which tells the caller that bytes 3 to 6
        // hold a block number.
        EXPECT_EQ(sense[0], 0xF0);
        // Only the low four bits, the sense key, are replaced: 0xA5 becomes 0xA3.
        EXPECT_EQ(sense[2], 0xA0 | SENSE_MEDIUM_ERROR);
        EXPECT_EQ(Information(sense), 0x1234567u) << "bits 27:24 from drive/head";
        EXPECT_EQ(sense[7], 0x0B);
        EXPECT_EQ(sense[1], 0xA5) << "the other bytes as they were";
        // Single sectors: the ones before the bad block have been delivered.
        if (std::string(args).find("nomult") != std::string::npos) {
            // Seven sectors, 0x1234560 to 0x1234566, lie before the bad one.
            for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(SectorNumberIn(r->Data(), i * kSector), 0x1234560 + i);
        }
        EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
    }
}

TEST(DiskErrorInformation, VerifyAndChsNameTheBlockTheCallerUsed)
{
    sim::DiskSetup lba = FastDisk();
    lba.bad_sectors = {4000};
    DiskMachine l(Config(), lba, NumberedImage(5000));
    // Blocks 3900 to 4099. The request has no data phase, so the block can come only from the
    // address registers and not from the amount moved.
    auto v = l.m().Run(Verify(3900, 200));
    ASSERT_EQ(v->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(v->Sense()[0], 0xF0);
    EXPECT_EQ(Information(v->Sense()), 4000u);

    // Cylinder 1, head 15, sector 48 back to block 2000.
    sim::DiskSetup chs = ChsDisk();
    chs.bad_sectors = {2000};
    DiskMachine c(Config(), chs, NumberedImage(1008 * 3));
    // The registers hold cylinder 1, head 15, sector 48, and (1 x 16 + 15) x 63 + 47 = 2000. Both
    // requests start before that block, so naming the first block of the request would fail.
    for (const sim::RequestSpec& rq : {ReadRequest(1990, 20 * kSector), Verify(1999, 2)}) {
        auto r = c.m().Run(rq);
        ASSERT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
        EXPECT_EQ(r->Sense()[0], 0xF0);
        EXPECT_EQ(Information(r->Sense()), 2000u);
    }
    EXPECT_TRUE(l.m().violations().empty());
    EXPECT_TRUE(c.m().violations().empty());
}

// Bytes 3 to 6 are written only when the sense buffer holds them; without
// them the valid bit stays clear.
TEST(DiskErrorInformation, ShortSenseBufferGetsNoInformation)
{
    sim::DiskSetup setup = FastDisk();
    setup.bad_sectors = {40};
    DiskMachine d(Config(), setup, NumberedImage(64));
    struct Case {
        std::uint32_t length;
        std::uint8_t status;
        bool information;
    };
    // The limits are 7 bytes, the shortest buffer that holds bytes 3 to 6, and 14 bytes, the
    // shortest here that also counts as autosense. Between them the block is written although the
    // status has no autosense bit. 0x84 is SRB_STATUS_ERROR with that bit, 0x80.
    for (const Case& c : {Case{18, 0x84, true}, Case{14, 0x84, true}, Case{7, SRB_STATUS_ERROR, true},
                          Case{6, SRB_STATUS_ERROR, false}, Case{1, SRB_STATUS_ERROR, false}}) {
        SCOPED_TRACE(c.length);
        sim::RequestSpec rq = ReadRequest(38, 4 * kSector);
        rq.sense_length = c.length;
        rq.sense_initial.assign(c.length, 0xEE);
        auto r = d.m().Run(rq);
        EXPECT_EQ(r->srb_status(), c.status);
        EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
        auto sense = r->Sense();
        // Fatal, since the checks below index into the buffer.
        ASSERT_EQ(sense.size(), c.length);
        EXPECT_EQ(sense[0], c.information ? 0xF0 : 0x70);
        // Padded with the fill value so that bytes 3 to 6 can be compared for every length. With 6
        // bytes, 3 to 5 are the driver's and must still be 0xEE, and byte 6 is padding.
        sense.resize(18, 0xEE);
        if (c.information) {
            EXPECT_EQ(Information(sense), 40u);
        } else {
            EXPECT_EQ(Slice(sense, 3, 4), std::vector<std::uint8_t>(4, 0xEE));
        }
    }
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

// Address registers that hold no block of the request (a disk that does
// not leave the failing block there) are not passed on as one.
TEST(DiskErrorInformation, RegistersOutsideTheRequestNameNoBlock)
{
    sim::DiskSetup setup = FastDisk();
    setup.bad_sectors = {40};
    DiskMachine d(Config(), setup, NumberedImage(64), true);
    // Turns the address read back from 40 into 0x7F0028, far outside blocks 38 to 41, while the
    // error itself stays real.
    d.bent_device->bend = [](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
        if (reg == sim::kRegCylinderHigh) return 0x7F;
        return real;
    };
    sim::RequestSpec rq = ReadRequest(38, 4 * kSector);
    // Every bit is set beforehand, so the valid bit is clear at the end only if the driver clears
    // it.
    rq.sense_initial.assign(18, 0xFF);
    auto r = d.m().Run(rq);
    ASSERT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(r->Sense()[2] & 0x0F, SENSE_MEDIUM_ERROR);
    EXPECT_EQ(r->Sense()[0], 0x70);
}

// What sg_dd with coe=1 does: a chunk that fails with MEDIUM ERROR is read
// again up to the block the sense data names, that block becomes zeros and
// the copy goes on after it. With the block named, exactly the unreadable
// blocks are lost.
TEST(DiskErrorInformation, CopyContinuingOnErrorLosesOnlyTheBadBlocks)
{
    sim::DiskSetup setup = FastDisk();
    setup.bad_sectors = {77, 300, 301};
    const std::uint32_t blocks = 512;
    DiskMachine d(Config(), setup, NumberedImage(blocks));
    std::vector<std::uint8_t> copy;
    std::uint32_t next = 0, zeroed = 0;
    while (next < blocks) {
        const std::uint32_t count = std::min<std::uint32_t>(128, blocks - next);
        auto r = d.m().Run(ReadRequest(next, count * kSector));
        if (r->srb_status() == SRB_STATUS_SUCCESS) {
            const auto data = r->Data();
            copy.insert(copy.end(), data.begin(), data.end());
            next += count;
            continue;
        }
        const auto sense = r->Sense();
        ASSERT_EQ(sense[2] & 0x0F, SENSE_MEDIUM_ERROR);
        ASSERT_EQ(sense[0], 0xF0) << "lba not in correct range";
        const std::uint32_t bad = Information(sense);
        // The two bounds keep the copy sound: a block before next would make the unsigned bad -
        // next wrap around, and one past the chunk would skip blocks that were never read.
        ASSERT_GE(bad, next);
        ASSERT_LT(bad, next + count);
        // When the first block of the chunk is the bad one, nothing precedes it and there is
        // nothing to read again.
        if (bad > next) {
            auto before = d.m().Run(ReadRequest(next, (bad - next) * kSector));
            ASSERT_EQ(before->srb_status(), SRB_STATUS_SUCCESS);
            const auto data = before->Data();
            copy.insert(copy.end(), data.begin(), data.end());
        }
        copy.insert(copy.end(), kSector, 0);
        ++zeroed;
        // Always moves past the bad block, so the loop ends even when bad blocks follow each
        // other, as 300 and 301 do.
        next = bad + 1;
    }
    EXPECT_EQ(zeroed, 3u);
    // The bad sectors still have their numbered content in the image, so they are zeroed here to
    // match what the copy holds for them.
    std::vector<std::uint8_t> expected = *d.image;
    for (std::uint32_t bad : setup.bad_sectors) {
        std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(bad * kSector), kSector, 0);
    }
    EXPECT_EQ(copy, expected);
}

// --- The waits of a write ---------------------------------------------------------------------

std::size_t StallsOf(const sim::Trace& trace, std::uint32_t us)
{
    const auto& events = trace.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const sim::Event& e) {
        return e.kind == sim::EventKind::Stall && e.value == us;
    }));
}

constexpr std::uint8_t kDrq = 0x08;

TEST(DiskWriteWaits, DiskThatNeverAsksForDataTimesOut)
{
    DiskMachine d(Config("nomult", true), FastDisk(), NumberedImage(64), true);
    // The disk's DRQ never shows.
    d.bent_device->bend = [](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
        // Both status registers are masked, so the driver cannot find DRQ through the other one.
        // The remaining bits stay real, and the disk looks ready but never asks for data.
        if (reg == sim::kRegStatus || reg == kAltStatusReg) return static_cast<std::uint8_t>(real & ~kDrq);
        return std::nullopt;
    };
    d.m().trace().Clear();
    const auto before = *d.image;
    // Four sectors. None may go out, because the wait for DRQ comes before the first word.
    auto r = d.m().Run(WriteRequest(3, RandomBytes(2048, 3)));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_TIMEOUT);
    EXPECT_EQ(r->completions(), 1);
    // 1000 stalls of 200 us bound the wait at 200 ms of stalling.
    EXPECT_EQ(StallsOf(d.m().trace(), 200), 1000u);
    EXPECT_EQ(d.bent_device->data_words_written, 0u);
    EXPECT_EQ(*d.image, before);
    // After the time-out the adapter must be free for the next request and expect no interrupt
    // from the abandoned one.
    EXPECT_EQ(d.adapter().CurrentSrb, nullptr);
    EXPECT_FALSE(d.adapter().ExpectingInterrupt);
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

TEST(DiskWriteWaits, PolledWriteGivesUpWhenTheDiskStopsAsking)
{
    DiskMachine d(Config("nomult poll0", true), FastDisk(), NumberedImage(64), true);
    // Kept in a local pointer so that the lambda can capture it and watch the device's own word
    // counter.
    BentDevice* dev = d.bent_device;
    // After the first sector the disk shows neither DRQ, ERR nor BSY.
    dev->bend = [dev](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
        // 256 words are one sector, so the first sector passes undisturbed and the status freezes
        // just before the second is asked for.
        if (dev->data_words_written >= 256 && (reg == sim::kRegStatus || reg == kAltStatusReg)) return 0x50;
        return real;
    };
    const auto data = RandomBytes(4 * kSector, 4);
    const auto before = *d.image;
    d.m().trace().Clear();
    auto r = d.m().Run(WriteRequest(8, data));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_TIMEOUT);
    EXPECT_EQ(StallsOf(d.m().trace(), 200), 999u);  // the 1000th poll ends the wait
    EXPECT_EQ(dev->data_words_written, 256u);
    // The sector that was sent is on the disk, and the three after it keep their old content:
    // giving up neither takes back data nor writes more.
    EXPECT_EQ(Slice(*d.image, 8 * kSector, kSector), Slice(data, 0, kSector));
    EXPECT_EQ(Slice(*d.image, 9 * kSector, 3 * kSector), Slice(before, 9 * kSector, 3 * kSector));
    EXPECT_EQ(d.adapter().CurrentSrb, nullptr);
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

TEST(DiskWriteWaits, BusyBeforeTheCommandWritesNothing)
{
    DiskMachine d(Config(), FastDisk(), NumberedImage(64), true);
    d.bent_device->bend = [](int reg, std::uint8_t) -> std::optional<std::uint8_t> {
        // 0xD0 has BSY set. It is shown in the alternate status, which the driver polls before it
        // writes a command, so the request must end there.
        if (reg == kAltStatusReg) return 0xD0;
        return std::nullopt;
    };
    const std::size_t before = d.disk_control->commands().size();
    auto r = d.m().Run(WriteRequest(0, RandomBytes(kSector, 9)));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_BUSY);
    // The same number of commands as before: a busy disk must not be sent one.
    EXPECT_EQ(d.disk_control->commands().size(), before);
    EXPECT_FALSE(d.adapter().ExpectingInterrupt);
}

TEST(DiskWriteWaits, BusyAfterTheCommandIsBusy)
{
    DiskMachine d(Config(), FastDisk(), NumberedImage(64), true);
    d.bent_device->bend = [](int reg, std::uint8_t) -> std::optional<std::uint8_t> {
        // Here only the main status register shows busy. The check before the command reads the
        // alternate status and passes, so the request fails at the later wait.
        if (reg == sim::kRegStatus) return 0xD0;
        return std::nullopt;
    };
    auto r = d.m().Run(WriteRequest(0, RandomBytes(kSector, 9)));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_BUSY);
    // The write command, 0xC5, did reach the disk, which sets this case apart from the one above;
    // still no data may follow it.
    EXPECT_EQ(d.disk_control->commands().back(), 0xC5);
    EXPECT_EQ(d.bent_device->data_words_written, 0u);
    EXPECT_FALSE(d.adapter().ExpectingInterrupt);
    EXPECT_EQ(d.adapter().CurrentSrb, nullptr);
}

}  // namespace
}  // namespace intdisk_test
