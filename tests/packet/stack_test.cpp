// Translation and mode data reshaping on the whole stack: what the caller
// of a rewritten command receives, and what the CD-ROM receives.
#include "packet/common.h"
#include "support/packet_fixture.h"
#include "support/adapter_of.h"

namespace {

using namespace packet_test;

TEST(Read6, FourBlocksAreReadThroughReadTen)
{
    auto m = LoadCdRom();
    auto r = m->Run(DataIn({SCSIOP_READ6, 0x00, 0x00, 0x0A, 4, 0}, 4 * 2048));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), ImageSlice(PatternImage(kCdBlocks), 10, 4));
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0x28, 0, 0, 0, 0, 0x0A, 0, 0, 4, 0, 0, 0}));
    EXPECT_TRUE(m->violations().empty());
}

TEST(Read6, CountOfZeroReads256Blocks)
{
    CdOptions options;
    options.blocks = 300;
    options.trace = false;
    auto m = LoadCdRom(options);
    // 512 KiB: more than a compliant port hands over; the port's check is
    // lifted to see the driver's own translation.
    m->config().port.enforce_transfer_limit = false;
    auto r = m->Run(DataIn({SCSIOP_READ6, 0x00, 0x00, 0x05, 0, 0}, 256 * 2048));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), ImageSlice(PatternImage(300), 5, 256));
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0x28, 0, 0, 0, 0, 0x05, 0, 0x01, 0x00, 0, 0, 0}));
    EXPECT_TRUE(m->violations().empty());
}

// MODE SELECT(6) with a block descriptor alone sets the block length
// without a command to the device; reads then go through READ CD.
TEST(BlockLength, RawBlocksAreReadThroughReadCd)
{
    auto m = LoadCdRom();
    const auto seen = Device(*m)->commands_seen();
    auto select = m->Run(DataOut({SCSIOP_MODE_SELECT6, 0x10, 0, 0, 12, 0}, {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x09, 0x30}));
    EXPECT_EQ(select->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(select->scsi_status(), SCSISTAT_GOOD);
    EXPECT_EQ(Device(*m)->commands_seen(), seen);
    EXPECT_EQ(AdapterOf(*m).BlockSize, 2352u);

    auto r = m->Run(DataIn(Read10Cdb(3, 4), 4 * 2352));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0xBE, 0, 0, 0, 0, 3, 0, 0, 4, 0xF8, 0, 0}));
    const Bytes image = PatternImage(kCdBlocks);
    Bytes expected(4 * 2352);
    for (std::uint32_t i = 0; i < 4; ++i) sim::BuildMode1Sector(3 + i, &image[(3 + i) * 2048], &expected[i * 2352]);
    EXPECT_EQ(r->Data(), expected);

    const auto before = Device(*m)->commands_seen();
    auto refused = m->Run(DataIn(Read10Cdb(3, 1), 2048));
    EXPECT_EQ(refused->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(refused->scsi_status(), SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(SenseSummary(refused->Sense()), (Bytes{0x70, 0x03, 0x0A, 0x30, 0x02}));
    EXPECT_EQ(Device(*m)->commands_seen(), before);
    EXPECT_TRUE(m->violations().empty());
}

TEST(BlockLength, TooShortBlockLengthIsRefused)
{
    auto m = LoadCdRom();
    auto select = m->Run(DataOut({SCSIOP_MODE_SELECT6, 0x10, 0, 0, 12, 0}, {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x02, 0x00}));
    EXPECT_EQ(select->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(SenseSummary(select->Sense()), (Bytes{0x70, 0x05, 0x0A, 0x26, 0x00}));
    EXPECT_EQ(AdapterOf(*m).BlockSize, 2048u);
    EXPECT_TRUE(m->violations().empty());
}

TEST(ModeSelect, PagesReachTheDeviceAsModeSelect10)
{
    auto m = LoadCdRom();
    const Bytes cdParameters = {0x0D, 0x06, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x4B};
    Bytes list = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
    list.insert(list.end(), cdParameters.begin(), cdParameters.end());
    auto r = m->Run(DataOut({SCSIOP_MODE_SELECT6, 0x10, 0, 0, 20, 0}, list));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0x55, 0x10, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0}));

    Bytes list10 = {0, 0, 0, 0, 0, 0, 0, 0};
    list10.insert(list10.end(), cdParameters.begin(), cdParameters.end());
    auto r10 = m->Run(DataOut({SCSIOP_MODE_SELECT10, 0x10, 0, 0, 0, 0, 0, 0, 16, 0}, list10));
    EXPECT_EQ(r10->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0x55, 0x10, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0}));
    EXPECT_TRUE(m->violations().empty());
}

// MODE SENSE(6) of all pages from a CD-ROM: the 6-byte header, the block
// descriptor, page 1 cut to 6 bytes and every page after it whole.
TEST(ModeSense, AllPagesInTheSixByteForm)
{
    auto m = LoadCdRom();
    auto inquiry = m->Run(DataIn({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36));
    ASSERT_EQ(inquiry->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(AdapterOf(*m).ExtendRecoveryPage, 0);

    auto r = m->Run(DataIn({SCSIOP_MODE_SENSE6, 0, 0x3F, 0, 254, 0}, 254));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
    ASSERT_EQ(r->data_transfer_length(), 64u);
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 254, 0, 0, 0}));
    const Bytes data = r->Data();
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 12),
              (Bytes{64 - 1, 0x01, 0x00, 0x08, 0, 0, 0, 0, 0x00, 0x00, 0x08, 0x00}));
    EXPECT_EQ(Bytes(data.begin() + 12, data.begin() + 20), (Bytes{0x01, 0x06, 0x00, 0x05, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(data.begin() + 20, data.begin() + 28), (Bytes{0x0D, 0x06, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x4B}));
    EXPECT_EQ(data[28], 0x0E);
    EXPECT_EQ(data[29], 0x0E);
    EXPECT_EQ(data[44], 0x2A);
    EXPECT_EQ(data[45], 18);
    EXPECT_EQ(AdapterOf(*m).ExtendRecoveryPage, 1);
    EXPECT_EQ(AdapterOf(*m).ModeSenseConverted, 0);
    EXPECT_TRUE(m->violations().empty());
}

// After MODE SENSE gave the caller a 6-byte error-recovery page, the
// caller's MODE SELECT of it goes back to the drive with its 10 bytes, and
// the page after it arrives intact (the drive refuses a damaged list).
TEST(ModeSelect, RecoveryPageGoesBackLengthenedWithTheNextPageIntact)
{
    auto m = LoadCdRom();
    m->Run(DataIn({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36));
    auto sense = m->Run(DataIn({SCSIOP_MODE_SENSE6, 0, 0x01, 0, 64, 0}, 64));
    ASSERT_EQ(sense->srb_status(), SRB_STATUS_DATA_OVERRUN);
    ASSERT_EQ(AdapterOf(*m).ExtendRecoveryPage, 1);

    Bytes list = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
    const Bytes pages = {0x01, 0x06, 0x00, 0x05, 0, 0, 0, 0, 0x0D, 0x06, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x4B};
    list.insert(list.end(), pages.begin(), pages.end());
    auto r = m->Run(DataOut({SCSIOP_MODE_SELECT6, 0x10, 0, 0, 28, 0}, list));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0x55, 0x10, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0}));
    EXPECT_EQ(AdapterOf(*m).TransferLength, 28u);
    EXPECT_TRUE(m->violations().empty());
}

TEST(ModeSense, CapabilitiesPageIsPaddedForNewerConfigurationManagers)
{
    sim::MachineConfig config;
    config.port.arguments = "pio";
    config.services.config_manager_version = 0x45A;
    sim::Machine m(config, sim::MakeCdRom(sim::MakeMemoryStore(PatternImage(kCdBlocks)), sim::PacketSetup{},
                                          sim::CdImageFormat::Cooked2048));
    m.Load();
    ASSERT_EQ(AdapterOf(m).ConfigManagerVersion, 0x45A);
    auto rq = DataIn({SCSIOP_MODE_SENSE10, 0, 0x2A, 0, 0, 0, 0, 0, 64, 0}, 64);
    rq.data_out = Bytes(64, 0xCC);
    auto r = m.Run(rq);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
    // The mode data length still speaks of the device's 20-byte page.
    EXPECT_EQ(r->data_transfer_length(), 36u);
    const Bytes data = r->Data();
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 18),
              (Bytes{0x00, 0x22, 0x01, 0x00, 0, 0, 0, 0x08, 0, 0, 0, 0, 0x00, 0x00, 0x08, 0x00, 0x2A, 18}));
    EXPECT_EQ(Bytes(data.begin() + 36, data.begin() + 42), Bytes(6, 0));
    EXPECT_EQ(data[42], 0xCC);
    EXPECT_TRUE(m.violations().empty());
}

// A caller's buffer larger than ModeBuffer: the device is asked for what
// fits, and the caller gets whole data and a true length.
TEST(ModeSense, LargeAllocationIsBoundToModeBuffer)
{
    auto m = LoadCdRom();
    auto r = m->Run(DataIn({SCSIOP_MODE_SENSE10, 0, 0x3F, 0, 0, 0, 0, 0x04, 0x00, 0}, 1024));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0x5A, 0, 0x3F, 0, 0, 0, 0, 0x01, 0xF8, 0, 0, 0}));
    EXPECT_EQ(r->data_transfer_length(), 64u - 4 + 8);
    const Bytes data = r->Data();
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 26),
              (Bytes{0x00, 0x3E - 4 + 8, 0x01, 0x00, 0, 0, 0, 0x08, 0, 0, 0, 0, 0x00, 0x00, 0x08, 0x00, 0x01, 0x06,
                     0x00, 0x05, 0, 0, 0, 0, 0x0D, 0x06}));
    EXPECT_TRUE(m->violations().empty());
}

// A device that answers MODE SENSE with more than was asked cannot push
// data past ModeBuffer or the caller's buffer.
TEST(ModeSense, DeviceSendingMoreThanAskedStaysInsideTheBuffers)
{
    for (bool sixByte : {true, false}) {
        SCOPED_TRACE(sixByte ? "6" : "10");
        auto m = LoadCdRom();
        sim::MutableFaults(m->device())->data_bytes_delta = 600;
        const Bytes cdb = sixByte ? Bytes{SCSIOP_MODE_SENSE6, 0, 0x3F, 0, 200, 0}
                                  : Bytes{SCSIOP_MODE_SENSE10, 0, 0x3F, 0, 0, 0, 0, 0, 200, 0};
        auto r = m->Run(DataIn(cdb, 200));
        ASSERT_TRUE(r->completed());
        EXPECT_LE(r->data_transfer_length(), 200u);
        EXPECT_TRUE(m->violations().empty());
    }
}

}  // namespace
