// Disk command emulation on the whole stack: the command table for fixed and
// removable disks, the INQUIRY, MODE SENSE(6) and READ CAPACITY data, the
// media check, the poll timer rule and a removed card.
#include "support/disk_stack.h"

namespace intdisk_test {
namespace {

sim::DiskSetup Disk(bool removable)
{
    sim::DiskSetup setup = FastDisk();
    setup.removable = removable;
    return setup;
}

std::vector<std::uint8_t> NewCommands(sim::DiskControl* disk, std::size_t before)
{
    const auto all = disk->commands();
    return std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

void ExpectSense(const sim::Request& r, std::uint8_t key, std::uint8_t asc)
{
    const auto sense = r.Sense();
    ASSERT_GE(sense.size(), 14u);
    EXPECT_EQ(sense[2] & 0x0F, key);
    EXPECT_EQ(sense[12], asc);
    EXPECT_EQ(sense[13], 0);
}

// --- The command table ---------------------------------------------------------

struct CommandRow {
    const char* name;
    bool removable;
    std::vector<std::uint8_t> cdb;
    std::uint32_t length;
    std::uint32_t flags;
    std::uint8_t status;
    std::vector<std::uint8_t> ata;  // ATA commands the request writes, in order
};

class DiskCommandTable : public ::testing::TestWithParam<CommandRow> {};

TEST_P(DiskCommandTable, StatusAndAtaCommands)
{
    const CommandRow& row = GetParam();
    DiskMachine d(Config(), Disk(row.removable), NumberedImage(4096));
    ASSERT_TRUE(d.adapter().DevicePresent);
    const std::size_t before = d.disk_control->commands().size();
    sim::RequestSpec rq;
    rq.cdb = row.cdb;
    rq.transfer_length = row.length;
    rq.flags = row.flags;
    auto r = d.m().Run(rq);
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), row.status);
    EXPECT_EQ(NewCommands(d.disk_control, before), row.ata);
    EXPECT_EQ(r->completions(), 1);
    EXPECT_FALSE(d.adapter().ExpectingInterrupt);
    EXPECT_EQ(d.adapter().CurrentSrb, nullptr);
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

const std::vector<std::uint8_t> kTur = {0x00, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> kFormat = {0x04, 0, 0, 0, 0, 0};
std::vector<std::uint8_t> StartStop(std::uint8_t byte4) { return {0x1B, 0, 0, 0, byte4, 0}; }
std::vector<std::uint8_t> Removal(std::uint8_t byte4) { return {0x1E, 0, 0, 0, byte4, 0}; }

INSTANTIATE_TEST_SUITE_P(
    Rows, DiskCommandTable,
    ::testing::Values(
        CommandRow{"FixedTestUnitReady", false, kTur, 0, 0, SRB_STATUS_SUCCESS, {}},
        CommandRow{"RemovableTestUnitReady", true, kTur, 0, 0, SRB_STATUS_SUCCESS, {0xDA}},
        CommandRow{"FixedFormat", false, kFormat, 0, 0, SRB_STATUS_SUCCESS, {}},
        // The simulated disk has no format command: it aborts it.
        CommandRow{"RemovableFormat", true, kFormat, 0, 0, SRB_STATUS_ABORTED, {0xC2}},
        CommandRow{"FixedStop", false, StartStop(0x00), 0, 0, SRB_STATUS_SUCCESS, {}},
        CommandRow{"RemovableStop", true, StartStop(0x00), 0, 0, SRB_STATUS_SUCCESS, {0xED}},
        CommandRow{"RemovableStopEjectBit", true, StartStop(0x02), 0, 0, SRB_STATUS_SUCCESS, {0xED}},
        CommandRow{"RemovableStart", true, StartStop(0x01), 0, 0, SRB_STATUS_SUCCESS, {}},
        CommandRow{"RemovableStartEjectBit", true, StartStop(0x03), 0, 0, SRB_STATUS_SUCCESS, {}},
        CommandRow{"FixedPrevent", false, Removal(1), 0, 0, SRB_STATUS_SUCCESS, {}},
        CommandRow{"RemovablePrevent", true, Removal(1), 0, 0, SRB_STATUS_SUCCESS, {0xDE}},
        CommandRow{"RemovableAllow", true, Removal(0), 0, 0, SRB_STATUS_SUCCESS, {0xDF}},
        CommandRow{"FixedInquiry", false, {0x12, 0, 0, 0, 36, 0}, 36, SRB_FLAGS_DATA_IN, SRB_STATUS_SUCCESS, {}},
        CommandRow{"RemovableModeSense", true, {0x1A, 0, 0x3F, 0, 64, 0}, 64, SRB_FLAGS_DATA_IN,
                   SRB_STATUS_SUCCESS, {}},
        CommandRow{"FixedReadCapacity", false, Cdb10(0x25, 0, 0), 8, SRB_FLAGS_DATA_IN, SRB_STATUS_SUCCESS, {}},
        CommandRow{"RemovableReadCapacity", true, Cdb10(0x25, 0, 0), 8, SRB_FLAGS_DATA_IN, SRB_STATUS_SUCCESS,
                   {0xDA, 0xEC}},
        CommandRow{"FixedRead", false, Cdb10(0x28, 0, 8), 4096, SRB_FLAGS_DATA_IN, SRB_STATUS_SUCCESS, {0xC4}},
        CommandRow{"RemovableRead", true, Cdb10(0x28, 0, 8), 4096, SRB_FLAGS_DATA_IN, SRB_STATUS_SUCCESS,
                   {0xDA, 0xC4}},
        CommandRow{"RemovableWriteAndVerify", true, Cdb10(0x2E, 0, 1), 512, SRB_FLAGS_DATA_OUT,
                   SRB_STATUS_SUCCESS, {0xDA, 0xC5}},
        CommandRow{"RemovableVerify", true, Cdb10(0x2F, 0, 4), 0, 0, SRB_STATUS_SUCCESS, {0x40}},
        CommandRow{"FixedVerify", false, Cdb10(0x2F, 0, 4), 0, 0, SRB_STATUS_SUCCESS, {0x40}},
        CommandRow{"RequestSense", false, {0x03, 0, 0, 0, 18, 0}, 18, SRB_FLAGS_DATA_IN, SRB_STATUS_BAD_FUNCTION,
                   {}},
        CommandRow{"RemovableRead6", true, {0x08, 0, 0, 0, 1, 0}, 512, SRB_FLAGS_DATA_IN, SRB_STATUS_SUCCESS,
                   {0xDA, 0xC4}},
        CommandRow{"RemovableWrite12", true, {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, SRB_FLAGS_DATA_OUT,
                   SRB_STATUS_SUCCESS, {0xDA, 0xC5}},
        CommandRow{"FixedVerify12", false, {0xAF, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, 0, 0, SRB_STATUS_SUCCESS, {0x40}},
        CommandRow{"AboveVerify", false, Cdb10(0x30, 0, 1), 0, 0, SRB_STATUS_BAD_FUNCTION, {}},
        CommandRow{"ModeSense10", false, Cdb10(0x5A, 0, 64), 64, SRB_FLAGS_DATA_IN, SRB_STATUS_SUCCESS, {}},
        CommandRow{"VerifySix", false, {0x13, 0, 0, 0, 1, 0}, 0, 0, SRB_STATUS_BAD_FUNCTION, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- INQUIRY -----------------------------------------------------------------------

sim::DiskSetup NamedDisk(bool removable)
{
    sim::DiskSetup setup = Disk(removable);
    setup.identity.model = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    setup.identity.firmware = "R123xy";
    return setup;
}

std::vector<std::uint8_t> ExpectedInquiry(bool removable)
{
    std::vector<std::uint8_t> data(36, 0);
    data[1] = removable ? 0x80 : 0x00;
    data[4] = 31;  // additional length: bytes 5 to 35
    const std::string text = "ABCDEFGHIJKLMNOPQRST    R123";
    std::copy(text.begin(), text.end(), data.begin() + 8);
    return data;
}

sim::RequestSpec Inquiry(std::uint32_t length, std::uint8_t lun = 0)
{
    sim::RequestSpec rq = Command6(SCSIOP_INQUIRY, static_cast<std::uint8_t>(length), length, SRB_FLAGS_DATA_IN);
    rq.lun = lun;
    rq.data_out.assign(length, 0xEE);  // what the buffer held before
    return rq;
}

TEST(DiskInquiry, DataFromTheIdentificationForFixedAndRemovableDisks)
{
    for (bool removable : {false, true}) {
        DiskMachine d(Config(), NamedDisk(removable), NumberedImage(64));
        auto r = d.m().Run(Inquiry(40));
        // 36 bytes answered into a 40-byte buffer: an underrun.
        EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
        auto expected = ExpectedInquiry(removable);
        expected.resize(40, 0);  // the whole buffer is cleared first
        EXPECT_EQ(r->Data(), expected) << "removable " << removable;
        EXPECT_EQ(r->data_transfer_length(), 36u);
        EXPECT_TRUE(d.m().violations().empty());
    }
}

TEST(DiskInquiry, ShortBufferGetsTheDataCutToIt)
{
    DiskMachine d(Config(), NamedDisk(true), NumberedImage(64));
    for (std::uint32_t length : {0u, 1u, 10u, 35u}) {
        auto r = d.m().Run(Inquiry(length));
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS) << length;
        EXPECT_EQ(r->Data(), Slice(ExpectedInquiry(true), 0, length)) << length;
    }
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

// What sg_inq does with the answer: the response length is the additional
// length plus 5, and vendor, product and revision are shown only when they
// lie inside it.
TEST(DiskInquiry, AdditionalLengthCoversVendorProductAndRevision)
{
    for (bool removable : {false, true}) {
        SCOPED_TRACE(removable ? "removable" : "fixed");
        DiskMachine d(Config(), NamedDisk(removable), NumberedImage(64));
        for (std::uint32_t length : {36u, 96u, 255u, 5u}) {
            auto r = d.m().Run(Inquiry(length));
            ASSERT_EQ(r->srb_status(), length > 36 ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS);
            EXPECT_EQ(r->data_transfer_length(), std::min(length, 36u));
            const auto data = r->Data();
            ASSERT_GE(data.size(), 5u);
            EXPECT_EQ(data[4], 31) << length;
            if (length < 36) continue;
            const std::size_t response = data[4] + 5u;
            EXPECT_EQ(response, 36u);
            ASSERT_GE(response, 36u);
            EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "ABCDEFGH");
            EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 32), "IJKLMNOPQRST    ");
            EXPECT_EQ(std::string(data.begin() + 32, data.begin() + 36), "R123");
            // Bytes 2 and 3 stay as they were: no version claimed.
            EXPECT_EQ(data[2], 0);
            EXPECT_EQ(data[3], 0);
        }
        EXPECT_TRUE(d.m().violations().empty());
    }
}

TEST(DiskInquiry, OtherLunIsASelectionTimeoutThatWritesNothing)
{
    DiskMachine d(Config(), NamedDisk(false), NumberedImage(64));
    auto r = d.m().Run(Inquiry(36, 1));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(r->Data(), std::vector<std::uint8_t>(36, 0xEE));
}

// --- MODE SENSE(6) ---------------------------------------------------------------------

struct Geometry {
    std::uint16_t c, h, s;
};

// The MODE SENSE(6) answer for a geometry, byte by byte as the table gives
// it; the mode data length counts the 63 bytes after byte 0, whatever the
// allocation length.
std::vector<std::uint8_t> ExpectedModeSense(Geometry g)
{
    std::vector<std::uint8_t> d(64, 0);
    std::uint32_t blocks = static_cast<std::uint32_t>(g.c) * g.h * g.s - 1;
    if (blocks >= 0xFFFFFF) blocks = 0xFFFFFF;
    d[0] = 63;
    d[3] = 0x08;
    d[5] = static_cast<std::uint8_t>(blocks >> 16);
    d[6] = static_cast<std::uint8_t>(blocks >> 8);
    d[7] = static_cast<std::uint8_t>(blocks);
    d[10] = 0x02;
    d[12] = 0x81;
    d[13] = 0x06;
    d[15] = 0x03;
    d[19] = 0xFF;
    d[20] = 0x83;
    d[21] = 0x16;
    d[23] = static_cast<std::uint8_t>(g.h);
    d[31] = static_cast<std::uint8_t>(g.s);
    d[44] = 0x04;
    d[45] = 0x12;
    d[47] = static_cast<std::uint8_t>(g.c >> 8);
    d[48] = static_cast<std::uint8_t>(g.c);
    d[49] = static_cast<std::uint8_t>(g.h);
    return d;
}

sim::RequestSpec ModeSense(std::uint8_t allocation, std::uint32_t length)
{
    sim::RequestSpec rq = Command6(SCSIOP_MODE_SENSE6, allocation, length, SRB_FLAGS_DATA_IN);
    rq.cdb[2] = 0x3F;
    rq.data_out.assign(length, 0xEE);
    return rq;
}

void SetGeometry(AdapterRecord& adapter, Geometry g)
{
    SetIdentifyWord(&adapter, 1, g.c);
    SetIdentifyWord(&adapter, 3, g.h);
    SetIdentifyWord(&adapter, 6, g.s);
}

TEST(DiskModeSense, DataFollowsTheGeometryWords)
{
    DiskMachine d(Config(), Disk(false), NumberedImage(64));
    const Geometry geometries[] = {
        {16383, 16, 63},  // 16,514,063 blocks: 0xFB 0xFC 0x0F
        {16865, 16, 63},  // 16,999,920 sectors: the block count is held at 0xFFFFFF
        {1000, 14, 52},
    };
    for (const Geometry& g : geometries) {
        SetGeometry(d.adapter(), g);
        auto r = d.m().Run(ModeSense(0x40, 64));
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r->Data(), ExpectedModeSense(g)) << g.c << "/" << g.h << "/" << g.s;
    }
    SetGeometry(d.adapter(), {16383, 16, 63});
    auto r = d.m().Run(ModeSense(0x40, 64));
    EXPECT_EQ(Slice(r->Data(), 5, 3), (std::vector<std::uint8_t>{0xFB, 0xFC, 0x0F}));
    EXPECT_TRUE(d.m().violations().empty());
}

TEST(DiskModeSense, ShortBufferGetsTheDataCutToIt)
{
    DiskMachine d(Config(), Disk(false), NumberedImage(64));
    SetGeometry(d.adapter(), {1000, 16, 63});
    for (std::uint32_t length : {4u, 20u, 49u}) {
        auto r = d.m().Run(ModeSense(static_cast<std::uint8_t>(length), length));
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r->Data(), Slice(ExpectedModeSense({1000, 16, 63}), 0, length));
    }
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

// What sg_modes does with the answer: the mode data length bounds the
// header, the block descriptor and the pages; walking the pages inside it
// must find exactly the three pages there are, whatever the allocation
// length (an allocation length copied into byte 0 made up pages of zeros).
TEST(DiskModeSense, ModeDataLengthCountsTheAnswerNotTheAllocationLength)
{
    for (bool removable : {false, true}) {
        DiskMachine d(Config(), Disk(removable), NumberedImage(1008 * 4));
        for (std::uint32_t allocation : {255u, 252u, 128u, 64u, 4u, 0u}) {
            SCOPED_TRACE(::testing::Message() << (removable ? "removable" : "fixed") << " allocation "
                                              << allocation);
            auto r = d.m().Run(ModeSense(static_cast<std::uint8_t>(allocation), 255));
            // The 64 bytes of the answer into a 255-byte buffer: an underrun.
            ASSERT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
            EXPECT_EQ(r->data_transfer_length(), 64u);
            const auto data = r->Data();
            EXPECT_EQ(data[0], 63);
            const std::size_t total = data[0] + 1u;
            std::vector<std::uint8_t> pages;
            std::size_t offset = 4 + data[3];
            while (offset + 2 <= total) {
                pages.push_back(data[offset] & 0x3F);
                offset += 2 + data[offset + 1];
            }
            EXPECT_EQ(offset, total) << "the last page ends where the data ends";
            EXPECT_EQ(pages, (std::vector<std::uint8_t>{0x01, 0x03, 0x04}));
            EXPECT_TRUE(std::all_of(data.begin() + 64, data.end(), [](std::uint8_t b) { return b == 0; }));
        }
        EXPECT_TRUE(d.m().violations().empty());
    }
}

// --- READ CAPACITY -------------------------------------------------------------------

std::uint32_t LastBlock(const sim::Request& r)
{
    const auto data = r.Data();
    return static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
           static_cast<std::uint32_t>(data[2]) << 8 | data[3];
}

sim::RequestSpec ReadCapacity(std::uint32_t length = 8)
{
    sim::RequestSpec rq;
    rq.cdb = Cdb10(SCSIOP_READ_CAPACITY, 0, 0);
    rq.flags = SRB_FLAGS_DATA_IN;
    rq.transfer_length = length;
    rq.data_out.assign(length, 0xEE);
    return rq;
}

struct CapacityRow {
    const char* name;
    std::string arguments;
    bool lba;
    bool removable;
    std::uint64_t sectors;
    std::uint32_t last;
    std::uint16_t cylinders = 0;  // the disk's own cylinder word; 0: from the image size
};

class DiskReadCapacity : public ::testing::TestWithParam<CapacityRow> {};

TEST_P(DiskReadCapacity, LastBlockAddress)
{
    const CapacityRow& row = GetParam();
    sim::DiskSetup setup = Disk(row.removable);
    setup.lba = row.lba;
    setup.cylinders = row.cylinders;
    DiskMachine d(Config(row.arguments), setup, std::make_unique<EmptyStore>(row.sectors));
    auto r = d.m().Run(ReadCapacity());
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(LastBlock(*r), row.last);
    EXPECT_EQ(Slice(r->Data(), 4, 4), (std::vector<std::uint8_t>{0, 0, 2, 0}));
    EXPECT_TRUE(d.m().violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DiskReadCapacity,
    ::testing::Values(
        CapacityRow{"FixedLba", "", true, false, 1000000, 999999},
        CapacityRow{"Fdisk95Capped", "95fdisk", true, false, 20000000, 0xFFFFFF},
        CapacityRow{"NotCappedWithoutFdisk95", "", true, false, 20000000, 19999999},
        // Without LBA: C x H x S - 1 from the geometry words, 1000 x 16 x 63.
        CapacityRow{"FixedChs", "", false, false, 1000 * 16 * 63 + 5, 1000 * 16 * 63 - 1},
        // A removable disk is identified again: words 57-58 (the current
        // C x H x S, 992 x 16 x 63) replace the LBA count.
        CapacityRow{"RemovableIdentifiedAgain", "", true, true, 1000000, 992 * 16 * 63 - 1},
        // The capacity of the fresh identification is not held at 0xFFFFFF.
        CapacityRow{"RemovableNotCappedByFdisk95", "95fdisk", true, true, 20000000, 20000 * 16 * 63 - 1, 20000}),
    [](const auto& info) { return std::string(info.param.name); });

// A longer buffer holds the 8 bytes and the rest as it was: an underrun.
TEST(DiskReadCapacityBuffer, LongerBufferIsAnUnderrunOfEightBytes)
{
    for (bool removable : {false, true}) {
        DiskMachine d(Config(), Disk(removable), NumberedImage(1008 * 4));
        auto exact = d.m().Run(ReadCapacity(8));
        ASSERT_EQ(exact->srb_status(), SRB_STATUS_SUCCESS);
        auto r = d.m().Run(ReadCapacity(16));
        EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
        EXPECT_EQ(r->data_transfer_length(), 8u);
        EXPECT_EQ(Slice(r->Data(), 0, 8), exact->Data());
        EXPECT_EQ(Slice(r->Data(), 8, 8), std::vector<std::uint8_t>(8, 0xEE));
        EXPECT_TRUE(d.m().violations().empty());
    }
}

TEST(DiskReadCapacityBuffer, TooShortForEightBytesIsRefusedUntouched)
{
    DiskMachine d(Config(), Disk(true), NumberedImage(64));
    const std::size_t before = d.disk_control->commands().size();
    auto r = d.m().Run(ReadCapacity(7));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(r->Data(), std::vector<std::uint8_t>(7, 0xEE));
    EXPECT_TRUE(NewCommands(d.disk_control, before).empty());
    EXPECT_TRUE(d.m().violations().empty());
}

// --- Media check -------------------------------------------------------------------

TEST(DiskMediaCheck, NoMediumEndsReadsAndCapacityWithNotReady)
{
    sim::DiskSetup setup = Disk(true);
    setup.medium_present = false;
    DiskMachine d(Config(), setup, NumberedImage(64));
    ASSERT_TRUE(d.adapter().DevicePresent);

    auto read = d.m().Run(ReadRequest(0, 1024));
    EXPECT_EQ(read->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(read->scsi_status(), SCSISTAT_CHECK_CONDITION);
    ExpectSense(*read, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);

    auto capacity = d.m().Run(ReadCapacity());
    EXPECT_EQ(capacity->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    ExpectSense(*capacity, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    // The block length is stored before the check; the address is not.
    EXPECT_EQ(capacity->Data(), (std::vector<std::uint8_t>{0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 2, 0}));

    auto tur = d.m().Run(Command6(SCSIOP_TEST_UNIT_READY));
    EXPECT_EQ(tur->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    ExpectSense(*tur, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);

    // A verify has no media check; without a medium the disk knew no
    // capacity, and the disk's own answer, not a range refusal, comes back.
    sim::RequestSpec verify;
    verify.cdb = Cdb10(SCSIOP_VERIFY10, 0, 4);
    auto v = d.m().Run(verify);
    EXPECT_EQ(v->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    ExpectSense(*v, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

TEST(DiskMediaCheck, ChangedMediumIsReportedOnceThenReadsGoOn)
{
    DiskMachine d(Config(), Disk(true), NumberedImage(64));
    d.disk_control->InsertMedium(std::make_unique<SharedStore>(d.image));
    auto first = d.m().Run(ReadRequest(2, 512));
    EXPECT_EQ(first->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    ExpectSense(*first, SENSE_NOT_READY, ASC_MEDIUM_CHANGED);
    auto second = d.m().Run(ReadRequest(2, 512));
    EXPECT_EQ(second->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(second->Data(), Slice(*d.image, 2 * kSector, kSector));
    EXPECT_TRUE(d.m().violations().empty());
}

// A media check that fails names no block: the valid bit of the sense data
// stays clear, whatever the sense buffer held (here 0xFF: the valid bit
// set). Neither does an error of a media command.
TEST(DiskMediaCheck, ErrorsOfTheMediaCommandsNameNoBlock)
{
    sim::DiskSetup setup = Disk(true);
    setup.medium_present = false;
    DiskMachine d(Config(), setup, NumberedImage(1008 * 4));
    std::vector<sim::RequestSpec> requests = {ReadRequest(8, 1024), WriteRequest(8, RandomBytes(kSector, 8)),
                                              Command6(SCSIOP_TEST_UNIT_READY),
                                              Command6(SCSIOP_MEDIUM_REMOVAL, 1)};
    for (auto& rq : requests) {
        SCOPED_TRACE(int(rq.cdb[0]));
        rq.sense_initial.assign(18, 0xFF);
        auto r = d.m().Run(rq);
        EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
        ExpectSense(*r, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        EXPECT_EQ(r->Sense()[0], 0x70);
        EXPECT_EQ(Slice(r->Sense(), 3, 4), std::vector<std::uint8_t>(4, 0xFF)) << "INFORMATION left alone";
    }

    // The address registers still hold the last block of an earlier command
    // on the same blocks, which a failed media check leaves there: it is no
    // block of this request's own. A new medium (MC), and a write-protected
    // one, whose WP fails the media check of a write (DATA PROTECT).
    DiskMachine c(Config(), Disk(true), NumberedImage(1008 * 4));
    ASSERT_EQ(c.m().Run(ReadRequest(8, 4 * kSector))->srb_status(), SRB_STATUS_SUCCESS);
    c.disk_control->InsertMedium(std::make_unique<SharedStore>(c.image));
    sim::RequestSpec again = ReadRequest(8, 4 * kSector);
    again.sense_initial.assign(18, 0xFF);
    auto changed = c.m().Run(again);
    ASSERT_EQ(changed->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    ExpectSense(*changed, SENSE_NOT_READY, ASC_MEDIUM_CHANGED);
    EXPECT_EQ(changed->Sense()[0], 0x70);

    sim::DiskSetup protectedSetup = Disk(true);
    protectedSetup.write_protected = true;
    DiskMachine p(Config(), protectedSetup, NumberedImage(1008 * 4));
    sim::RequestSpec verify;
    verify.cdb = Cdb10(SCSIOP_VERIFY10, 8, 4);
    ASSERT_EQ(p.m().Run(verify)->srb_status(), SRB_STATUS_SUCCESS);
    sim::RequestSpec write = WriteRequest(8, RandomBytes(kSector, 9));
    write.sense_initial.assign(18, 0xFF);
    auto r = p.m().Run(write);
    ASSERT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(r->Sense()[2] & 0x0F, SENSE_DATA_PROTECT);
    EXPECT_EQ(r->Sense()[0], 0x70);
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
    EXPECT_TRUE(c.m().violations().empty()) << c.m().violations().front();
    EXPECT_TRUE(p.m().violations().empty()) << p.m().violations().front();
}

// A write-protected medium is read like any other; only writes are refused,
// as DATA PROTECT, and the medium keeps its data.
TEST(DiskMediaCheck, WriteProtectedMediumIsReadButNotWritten)
{
    sim::DiskSetup setup = Disk(true);
    setup.write_protected = true;
    DiskMachine d(Config(), setup, NumberedImage(1008 * 4));
    const auto before = *d.image;

    auto capacity = d.m().Run(ReadCapacity());
    EXPECT_EQ(capacity->srb_status(), SRB_STATUS_SUCCESS);
    auto read = d.m().Run(ReadRequest(8, 4 * kSector));
    EXPECT_EQ(read->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read->Data(), Slice(before, 8 * kSector, 4 * kSector));

    auto write = d.m().Run(WriteRequest(8, RandomBytes(kSector, 10)));
    EXPECT_EQ(write->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    ExpectSense(*write, SENSE_DATA_PROTECT, 0x00);
    EXPECT_EQ(*d.image, before);
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

// The medium taken out while a multi-sector read runs: the request ends
// with NOT READY, MEDIUM NOT PRESENT, the INFORMATION field naming the
// first block not read, every block before it read, and the disk answers
// the next request.
TEST(DiskMediaCheck, MediumRemovedDuringAReadEndsItWithMediumNotPresent)
{
    for (const char* args : {"nomult", "", "nomult noint", "mult=2 poll0"}) {
        SCOPED_TRACE(args);
        DiskMachine d(Config(args), Disk(true), NumberedImage(1008 * 4), true);
        // The medium goes once the driver has read the first sector.
        BentDevice* dev = d.bent_device;
        sim::DiskControl* disk = d.disk_control;
        bool removed = false;
        const std::uint64_t identified = dev->data_words_read;  // the IDENTIFY data of discovery
        dev->bend = [&](int, std::uint8_t) -> std::optional<std::uint8_t> {
            if (!removed && dev->data_words_read >= identified + 256) {
                disk->RemoveMedium();
                removed = true;
            }
            return std::nullopt;
        };
        constexpr std::uint32_t kFirst = 100, kCount = 32;
        auto r = d.m().Run(ReadRequest(kFirst, kCount * kSector));
        ASSERT_TRUE(removed);
        ASSERT_TRUE(r->completed());
        EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
        EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
        ExpectSense(*r, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        const auto sense = r->Sense();
        ASSERT_EQ(sense[0], 0xF0);
        const std::uint32_t failed = static_cast<std::uint32_t>(sense[3]) << 24 |
                                     static_cast<std::uint32_t>(sense[4]) << 16 |
                                     static_cast<std::uint32_t>(sense[5]) << 8 | sense[6];
        EXPECT_GT(failed, kFirst);
        EXPECT_LT(failed, kFirst + kCount);
        for (std::uint32_t block = kFirst; block < failed && block < kFirst + kCount; ++block) {
            EXPECT_EQ(SectorNumberIn(r->Data(), (block - kFirst) * kSector), block);
        }
        EXPECT_EQ(d.adapter().CurrentSrb, nullptr);

        auto tur = d.m().Run(Command6(SCSIOP_TEST_UNIT_READY));
        ExpectSense(*tur, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
    }
}

// A removable disk's read past the end of what it held is refused only
// after its media check: a new medium is reported first, and once READ
// CAPACITY has identified it, its own end counts.
TEST(DiskMediaCheck, ReadPastTheEndMeetsTheMediaCheckFirst)
{
    DiskMachine d(Config(), Disk(true), NumberedImage(1008 * 4));
    auto bigger = std::make_shared<std::vector<std::uint8_t>>(NumberedImage(1008 * 8));
    d.disk_control->InsertMedium(std::make_unique<SharedStore>(bigger));

    const std::size_t before = d.disk_control->commands().size();
    auto first = d.m().Run(ReadRequest(5000, kSector));
    EXPECT_EQ(first->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    ExpectSense(*first, SENSE_NOT_READY, ASC_MEDIUM_CHANGED);
    EXPECT_EQ(NewCommands(d.disk_control, before), std::vector<std::uint8_t>{0xDA});

    auto capacity = d.m().Run(ReadCapacity());
    ASSERT_EQ(capacity->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(LastBlock(*capacity), 1008u * 8 - 1);
    auto second = d.m().Run(ReadRequest(5000, kSector));
    EXPECT_EQ(second->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(SectorNumberIn(second->Data()), 5000u);

    // Past the new end: refused after the media check, no sector command.
    const std::size_t mark = d.disk_control->commands().size();
    auto past = d.m().Run(ReadRequest(1008 * 8 - 1, 2 * kSector));
    EXPECT_EQ(past->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    ExpectSense(*past, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    EXPECT_EQ(NewCommands(d.disk_control, mark), std::vector<std::uint8_t>{0xDA});
    EXPECT_FALSE(d.adapter().ExpectingInterrupt);
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

// --- Poll timer rule, removed card -----------------------------------------------------

TEST(DiskPollTimer, PendingCommandsArmTheTimerWithoutInterrupt)
{
    DiskMachine d(Config("noint"), Disk(true), NumberedImage(64));
    ASSERT_TRUE(d.adapter().NoInterrupt);
    // Answered at once: no timer.
    auto inquiry = d.m().Submit(Inquiry(36));
    EXPECT_TRUE(inquiry->completed());
    EXPECT_FALSE(d.m().timer_armed());
    // Started on the disk: the timer runs 1000 us later.
    auto tur = d.m().Submit(Command6(SCSIOP_TEST_UNIT_READY));
    EXPECT_FALSE(tur->completed());
    EXPECT_TRUE(d.m().timer_armed());
    EXPECT_EQ(d.m().timer_due_us(), d.m().clock().Now() + 1000);
    EXPECT_TRUE(d.m().Wait(*tur));
    EXPECT_EQ(tur->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(d.m().violations().empty());
}

TEST(DiskPollTimer, WithInterruptNoTimerIsArmed)
{
    DiskMachine d(Config(), Disk(true), NumberedImage(64));
    auto tur = d.m().Submit(Command6(SCSIOP_TEST_UNIT_READY));
    EXPECT_FALSE(d.m().timer_armed());
    EXPECT_TRUE(d.m().Wait(*tur));
    EXPECT_EQ(tur->srb_status(), SRB_STATUS_SUCCESS);
}

TEST(DiskRemovedCard, EveryCommandIsNoDeviceBeforeAnyCommandIsWritten)
{
    DiskMachine d(Config("", true), Disk(false), NumberedImage(64));
    d.m().SetCardPresent(false);
    const std::vector<sim::RequestSpec> requests = {Inquiry(36), ReadRequest(0, 512), ReadCapacity(),
                                                    Command6(0x03, 18, 18, SRB_FLAGS_DATA_IN)};
    for (const auto& rq : requests) {
        d.m().trace().Clear();
        auto r = d.m().Run(rq);
        EXPECT_EQ(r->srb_status(), SRB_STATUS_NO_DEVICE) << int(rq.cdb[0]);
        EXPECT_EQ(d.m().trace().Count(sim::EventKind::Write), 0u) << int(rq.cdb[0]);
    }
    EXPECT_TRUE(d.m().violations().empty());
}

}  // namespace
}  // namespace intdisk_test
