// The interrupt service on the whole stack: when it claims an interrupt,
// the packet phase, the data phases with their block sizes, the trailing
// byte and surplus data, the status phase with the overrun rule and the
// INQUIRY rewrite, a device that stays busy, and the bounded wait for the
// next data block.
#include "support/disk_stack.h"

namespace intdisk_test {
namespace {

constexpr std::uint8_t kBusy = 0xD0;
constexpr std::uint8_t kReady = 0x50;
constexpr std::uint8_t kErr = 0x01;
constexpr std::uint8_t kDrq = 0x08;

std::vector<std::uint8_t> CdImage(std::uint32_t sectors) { return RandomBytes(std::size_t{sectors} * 2048, 77); }

std::size_t StallsOf(const sim::Trace& trace, std::uint32_t us)
{
    const auto& events = trace.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const sim::Event& e) {
        return e.kind == sim::EventKind::Stall && e.value == us;
    }));
}

// Single 16-bit reads of the data register (outside any burst).
std::size_t SingleDataReads(const sim::Trace& trace)
{
    const auto& events = trace.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const sim::Event& e) {
        return e.kind == sim::EventKind::Read && e.reg == sim::Reg::Data;
    }));
}

sim::RequestSpec Inquiry(std::uint32_t length)
{
    sim::RequestSpec rq = Command6(SCSIOP_INQUIRY, static_cast<std::uint8_t>(length), length, SRB_FLAGS_DATA_IN);
    rq.data_out.assign(length, 0xEE);
    return rq;
}

sim::RequestSpec CdRead(std::uint32_t lba, std::uint32_t blocks, std::uint32_t length = 0)
{
    return ReadRequest(lba, length ? length : blocks * 2048, 2048);
}

// --- When the interrupt is claimed -------------------------------------------------------

TEST(InterruptClaim, NoRequestInProgressTouchesNoRegister)
{
    DiskMachine d(Config("", true), FastDisk(), NumberedImage(64));
    d.m().trace().Clear();
    EXPECT_FALSE(d.m().CallInterrupt());
    EXPECT_EQ(CountAccesses(d.m().trace()), 0u);
}

TEST(InterruptClaim, NotExpectingReadsTheStatusOnceAndChangesNothing)
{
    DiskMachine d(Config("nomult", true), FastDisk(), NumberedImage(64));
    auto r = d.m().Submit(ReadRequest(4, 2 * kSector));
    const LONG words = d.adapter().WordsLeft;
    const PUCHAR pointer = d.adapter().DataPointer;
    d.adapter().ExpectingInterrupt = 0;
    d.m().trace().Clear();
    EXPECT_FALSE(d.m().CallInterrupt());
    EXPECT_EQ(CountAccesses(d.m().trace()), 1u);
    EXPECT_EQ(d.m().trace().Count(sim::EventKind::Read, sim::Reg::Status), 1u);
    EXPECT_EQ(d.adapter().WordsLeft, words);
    EXPECT_EQ(d.adapter().DataPointer, pointer);
    EXPECT_FALSE(r->completed());
    // Expected again, the request goes on.
    d.adapter().ExpectingInterrupt = 1;
    ASSERT_TRUE(d.m().Wait(*r));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(*d.image, 4 * kSector, 2 * kSector));
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

// --- Packet phase --------------------------------------------------------------------------

TEST(InterruptPacketPhase, InterruptDrqDeviceGetsItsPacketFromTheInterrupt)
{
    sim::PacketSetup setup = FastCd();
    setup.interrupt_drq = true;
    CdMachine cd(Config("", true), setup, CdImage(16));
    ASSERT_TRUE(cd.adapter().InterruptDrq);
    cd.m().trace().Clear();
    auto r = cd.m().Run(CdRead(3, 1));
    ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(cd.image, 3 * 2048, 2048));
    EXPECT_EQ(cd.packet_control->last_packet(), (std::vector<std::uint8_t>{0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0, 0, 0}));

    // The first interrupt call: the 6 packet words in a 16-bit burst, the
    // request left in progress.
    const auto& events = cd.m().trace().events();
    auto first = std::find_if(events.begin(), events.end(), [](const sim::Event& e) {
        return e.kind == sim::EventKind::Entry && e.text == "HwInterrupt";
    });
    ASSERT_NE(first, events.end());
    auto end = std::find_if(first, events.end(), [](const sim::Event& e) { return e.kind == sim::EventKind::Interrupt; });
    ASSERT_NE(end, events.end());
    EXPECT_EQ(end->value, 1u);
    std::vector<std::uint32_t> path;
    std::vector<std::uint32_t> blocks;
    bool completed = false;
    for (auto e = first; e != end; ++e) {
        if (e->kind == sim::EventKind::Write && e->reg == sim::Reg::DataPath) path.push_back(e->value);
        if (e->kind == sim::EventKind::BlockWrite) blocks.push_back(e->count * e->width / 16);
        if (e->kind == sim::EventKind::Complete) completed = true;
    }
    EXPECT_EQ(path, (std::vector<std::uint32_t>{0x51, 0x58, 0x50}));
    EXPECT_EQ(blocks, (std::vector<std::uint32_t>{6}));
    EXPECT_FALSE(completed);
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();
}

// A packet device whose interrupt reason does not fit its DRQ bit: the
// interrupt is not claimed and nothing changes.
struct MismatchRow {
    const char* name;
    std::uint8_t reason;
    bool drq;
};

class InterruptPhaseMismatch : public ::testing::TestWithParam<MismatchRow> {};

TEST_P(InterruptPhaseMismatch, NotClaimed)
{
    const MismatchRow& row = GetParam();
    CdMachine cd(Config("", true), FastCd(), CdImage(16), true);
    // The status register and the interrupt reason disagree; the packet
    // itself goes out by the alternate status, which is left alone.
    bool bent = true;
    cd.bent_device->bend = [&](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
        if (!bent) return std::nullopt;
        if (reg == sim::kRegSectorCount) return row.reason;
        if (reg == sim::kRegStatus) return static_cast<std::uint8_t>(row.drq ? (real | kDrq) : (real & ~kDrq));
        return std::nullopt;
    };
    auto r = cd.m().Submit(CdRead(2, 1));
    const LONG words = cd.adapter().WordsLeft;
    cd.m().trace().Clear();
    cd.m().RunFor(500);  // the data interrupt arrives and is not claimed
    EXPECT_GE(CountEvents(cd.m().trace(), sim::EventKind::Interrupt), 1u);
    EXPECT_EQ(ClaimedInterrupts(cd.m().trace()), 0u);
    EXPECT_EQ(cd.adapter().WordsLeft, words);
    EXPECT_EQ(cd.m().trace().Count(sim::EventKind::Write), 0u);
    EXPECT_EQ(cd.m().trace().Count(sim::EventKind::BlockRead), 0u);
    EXPECT_FALSE(r->completed());
    bent = false;
    EXPECT_TRUE(cd.m().CallInterrupt());
    ASSERT_TRUE(cd.m().Wait(*r));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(cd.image, 2 * 2048, 2048));
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();
}

INSTANTIATE_TEST_SUITE_P(Rows, InterruptPhaseMismatch,
                         ::testing::Values(MismatchRow{"StatusWithDrq", 3, true},
                                           MismatchRow{"DataInWithoutDrq", 2, false},
                                           MismatchRow{"PacketWithoutDrq", 1, false},
                                           MismatchRow{"DataOutWithoutDrq", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Data in: blocks, trailing byte, surplus ----------------------------------------------------

TEST(InterruptDataIn, OddBlockStoresTheTrailingByteWhenThereIsRoom)
{
    sim::PacketSetup setup = FastCd();
    setup.faults.data_bytes_delta = 1;  // 36 bytes of INQUIRY data and one more
    CdMachine cd(Config("", true), setup, CdImage(4));
    cd.m().trace().Clear();
    auto r = cd.m().Run(Inquiry(37));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_transfer_length(), 37u);
    EXPECT_EQ(r->Data()[36], 0xA5);  // the device's extra byte, from the low half of one more word
    EXPECT_EQ(r->Data()[0], 0x05);
    EXPECT_EQ(cd.adapter().WordsLeft, 0);
    EXPECT_EQ(cd.adapter().DataPointer - static_cast<PUCHAR>(r->srb().DataBuffer), 36);
    EXPECT_EQ(SingleDataReads(cd.m().trace()), 1u);
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();
}

TEST(InterruptDataIn, TrailingByteWithoutRoomIsReadButNotStored)
{
    sim::PacketSetup setup = FastCd();
    setup.faults.data_bytes_delta = 1;
    CdMachine cd(Config("", true), setup, CdImage(4));
    cd.m().trace().Clear();
    auto r = cd.m().Run(Inquiry(36));  // the device offers 37
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(SingleDataReads(cd.m().trace()), 1u);
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();  // nothing past the buffer
}

TEST(InterruptDataIn, SurplusInABlockIsDrainedAndTheDeviceGoesOn)
{
    sim::PacketSetup setup = FastCd();
    setup.faults.data_bytes_delta = 40;  // 76 bytes offered for 36 asked
    CdMachine cd(Config("", true), setup, CdImage(4));
    cd.m().trace().Clear();
    auto r = cd.m().Run(Inquiry(36));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_transfer_length(), 36u);
    EXPECT_EQ(SingleDataReads(cd.m().trace()), 20u);
    EXPECT_EQ(r->Data()[0], 0x05);
    // The device finished its command: the next one runs normally.
    auto next = cd.m().Run(CdRead(1, 1));
    EXPECT_EQ(next->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(next->Data(), Slice(cd.image, 2048, 2048));
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();
}

TEST(InterruptDataIn, BlocksOfferedAfterTheBufferIsFullAreDrained)
{
    sim::PacketSetup setup = FastCd();
    setup.max_block_bytes = 16;
    setup.faults.data_bytes_delta = 20;  // 16 asked, 36 offered in blocks of 16, 16 and 4
    CdMachine cd(Config("", true), setup, CdImage(4));
    cd.m().trace().Clear();
    auto r = cd.m().Run(Inquiry(16));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_transfer_length(), 16u);
    EXPECT_EQ(SingleDataReads(cd.m().trace()), 10u);
    EXPECT_EQ(ClaimedInterrupts(cd.m().trace()), 4u);  // three blocks and the status
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();
}

TEST(InterruptDataIn, ShortRequestsTakeOneBlockPerInterruptEvenWithPoll0)
{
    sim::PacketSetup setup = FastCd();
    setup.max_block_bytes = 8;
    CdMachine cd(Config("poll0", true), setup, CdImage(4));
    ASSERT_TRUE(cd.adapter().PollDataBlocks);
    cd.m().trace().Clear();
    auto r = cd.m().Run(Inquiry(36));  // five blocks: 8, 8, 8, 8, 4
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(ClaimedInterrupts(cd.m().trace()), 6u);
}

TEST(InterruptDataIn, Poll0MovesAllBlocksOfALongRequestInOneInterrupt)
{
    sim::PacketSetup setup = FastCd();
    setup.max_block_bytes = 2048;
    CdMachine cd(Config("poll0", true), setup, CdImage(16));
    cd.m().trace().Clear();
    auto r = cd.m().Run(CdRead(4, 4));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(cd.image, 4 * 2048, 4 * 2048));
    EXPECT_EQ(ClaimedInterrupts(cd.m().trace()), 2u);  // the data, then the status
}

// With "poll0" a request of 512 bytes or more has all its blocks moved in
// one call; a shorter one, or any without the option, takes one block per
// interrupt. An optical drive of 512-byte blocks offering 128 bytes at a
// time: one block is four data blocks, then the status interrupt.
TEST(InterruptDataBlocks, Poll0MovesEveryBlockInOneCallFrom512BytesOn)
{
    struct Case {
        const char* name;
        const char* arguments;
        bool write;
        std::uint32_t length;  // DataTransferLength of a one-block request
        std::size_t claimed;   // interrupts, the status included
    };
    const Case cases[] = {
        {"read 512, poll0", "poll0", false, 512, 2},
        {"read 510, poll0", "poll0", false, 510, 5},
        {"read 256, poll0", "poll0", false, 256, 5},  // 2 blocks stored, 2 offered beyond it
        {"read 512", "", false, 512, 5},
        {"write 512, poll0", "poll0", true, 512, 2},
        {"write 512", "", true, 512, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PacketSetup setup = FastCd();
        setup.max_block_bytes = 128;
        const auto image = RandomBytes(16 * kSector, 9);
        CdMachine cd(Config(c.arguments, true), setup, image, false, true, kSector);
        ASSERT_EQ(cd.adapter().PollDataBlocks, std::string(c.arguments) == "poll0" ? 1 : 0);
        const auto written = RandomBytes(kSector, 10);
        sim::RequestSpec rq = c.write ? WriteRequest(5, written) : ReadRequest(5, kSector);
        rq.transfer_length = c.length;
        cd.m().trace().Clear();
        auto r = cd.m().Run(rq);
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r->data_transfer_length(), c.length);
        EXPECT_EQ(ClaimedInterrupts(cd.m().trace()), c.claimed);
        if (c.write) {
            auto back = cd.m().Run(ReadRequest(5, kSector));
            EXPECT_EQ(back->Data(), written);
        } else {
            EXPECT_EQ(r->Data(), Slice(image, 5 * kSector, c.length));
        }
        EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();
    }
}

TEST(InterruptDataIn, Poll0ShortDeliveryEndsWithTheStatusInTheSameCall)
{
    sim::PacketSetup setup = FastCd();
    setup.max_block_bytes = 2048;
    setup.faults.data_bytes_delta = -2048;
    CdMachine cd(Config("poll0", true), setup, CdImage(16));
    cd.m().trace().Clear();
    auto r = cd.m().Run(CdRead(4, 2));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(r->data_transfer_length(), 2048u);
    EXPECT_EQ(Slice(r->Data(), 0, 2048), Slice(cd.image, 4 * 2048, 2048));
    EXPECT_EQ(ClaimedInterrupts(cd.m().trace()), 1u);
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();
}

TEST(InterruptDataIn, DiskErrorInTheMiddleOfAReadIsAMediumError)
{
    for (const char* args : {"nomult", "nomult poll0", ""}) {
        sim::DiskSetup setup = FastDisk();
        setup.bad_sectors = {12};
        DiskMachine d(Config(args), setup, NumberedImage(64));
        auto r = d.m().Run(ReadRequest(10, 8 * kSector));
        EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE) << args;
        EXPECT_EQ(r->Sense()[2] & 0x0F, SENSE_MEDIUM_ERROR) << args;
        EXPECT_TRUE(d.m().violations().empty()) << args;
    }
}

// --- Status phase ---------------------------------------------------------------------------

TEST(InterruptStatus, FewerBytesThanAskedIsAnOverrunWithTheLengthLowered)
{
    sim::PacketSetup setup = FastCd();
    setup.faults.data_bytes_delta = -16;  // 20 bytes of INQUIRY data
    CdMachine cd(Config(), setup, CdImage(4));
    // An odd length counts whole words: the 37th byte never came.
    for (std::uint32_t length : {36u, 37u}) {
        auto r = cd.m().Run(Inquiry(length));
        EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
        EXPECT_EQ(r->data_transfer_length(), 20u) << length;
    }
    EXPECT_TRUE(cd.m().violations().empty());
}

struct InquiryRow {
    const char* name;
    bool optical;
    std::uint32_t length;
    std::vector<std::uint8_t> bytes23;  // what the caller sees at bytes 2 and 3 (as far as they exist)
    std::uint8_t versionByte;           // InquiryVersionByte afterwards (0x55 before)
};

class InterruptInquiry : public ::testing::TestWithParam<InquiryRow> {};

TEST_P(InterruptInquiry, CdRomVersionBytesAreRewritten)
{
    const InquiryRow& row = GetParam();
    sim::PacketSetup setup = FastCd();
    setup.inquiry_version = 0x00;
    setup.inquiry_format = 0x21;
    CdMachine cd(Config(), setup, CdImage(4), false, row.optical);
    cd.adapter().InquiryVersionByte = 0x55;
    auto r = cd.m().Run(Inquiry(row.length));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    const auto data = r->Data();
    std::vector<std::uint8_t> seen;
    for (std::size_t i = 2; i < 4 && i < data.size(); ++i) seen.push_back(data[i]);
    EXPECT_EQ(seen, row.bytes23);
    EXPECT_EQ(cd.adapter().InquiryVersionByte, row.versionByte);
    EXPECT_TRUE(cd.m().violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, InterruptInquiry,
                         ::testing::Values(InquiryRow{"CdRom", false, 36, {2, 2}, 0x21},
                                           InquiryRow{"OpticalUnchanged", true, 36, {0x00, 0x21}, 0x55},
                                           // No byte 3: the saved byte stays what it was.
                                           InquiryRow{"CdRomThreeBytes", false, 3, {2}, 0x55},
                                           InquiryRow{"CdRomTwoBytes", false, 2, {}, 0x55}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InterruptStatus, RequestSenseWithErrInTheStatusEndsThroughTheStatusPhase)
{
    CdMachine cd(Config(), FastCd(), CdImage(4), true);
    // The status register shows ERR once the data has been moved.
    cd.bent_device->bend = [](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
        if (reg == sim::kRegStatus && !(real & (0x80 | kDrq))) return static_cast<std::uint8_t>(real | kErr);
        return std::nullopt;
    };
    auto r = cd.m().Run(Command6(SCSIOP_REQUEST_SENSE, 18, 18, SRB_FLAGS_DATA_IN));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->scsi_status(), SCSISTAT_GOOD);
    EXPECT_EQ(r->Data()[0] & 0x7F, 0x70);
    // Any other command with ERR goes to the device error.
    auto tur = cd.m().Run(Command6(SCSIOP_TEST_UNIT_READY));
    EXPECT_EQ(tur->srb_status(), SRB_STATUS_ERROR);
    EXPECT_EQ(tur->scsi_status(), SCSISTAT_CHECK_CONDITION);
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();
}

TEST(InterruptStatus, ModeSenseDataIsReshapedForTheCaller)
{
    CdMachine cd(Config(), FastCd(), CdImage(4));
    sim::RequestSpec six = Command6(SCSIOP_MODE_SENSE6, 0xFF, 0xFF, SRB_FLAGS_DATA_IN);
    six.cdb[2] = 0x2A;
    auto r6 = cd.m().Run(six);
    EXPECT_EQ(r6->srb_status(), SRB_STATUS_DATA_OVERRUN);  // shorter than the 255 bytes asked
    const auto d6 = r6->Data();
    // The 6-byte header: length, medium type, parameter, descriptor length 8,
    // then the block descriptor and the capabilities page. The length the
    // request reports counts what was reshaped, and so does the header's
    // length (the bytes that follow it).
    EXPECT_EQ(d6[3], 8);
    EXPECT_EQ(r6->data_transfer_length(), d6[0] + 1u);
    EXPECT_EQ(d6[12] & 0x3F, 0x2A);
    EXPECT_FALSE(cd.adapter().ModeSenseConverted);

    sim::RequestSpec ten;
    ten.cdb = Cdb10(SCSIOP_MODE_SENSE10, 0, 0xFF);
    ten.cdb[2] = 0x2A;
    ten.flags = SRB_FLAGS_DATA_IN;
    ten.transfer_length = 0xFF;
    auto r10 = cd.m().Run(ten);
    EXPECT_EQ(r10->srb_status(), SRB_STATUS_DATA_OVERRUN);
    const auto d10 = r10->Data();
    EXPECT_EQ(r10->data_transfer_length(), ((d10[0] << 8) | d10[1]) + 2u);
    EXPECT_EQ(d10[7], 8);  // block descriptor length of the 10-byte header
    EXPECT_EQ(d10[16] & 0x3F, 0x2A);
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();
}

TEST(InterruptStatus, LeftOverModeSenseFlagDoesNotReshapeAnotherCommandsData)
{
    CdMachine cd(Config(), FastCd(), CdImage(8));
    cd.adapter().ModeSenseConverted = 1;  // as a request ended by a reset may leave it
    auto r = cd.m().Run(CdRead(5, 1));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(cd.image, 5 * 2048, 2048));
    EXPECT_FALSE(cd.adapter().ModeSenseConverted);
}

// --- The interrupt as the controller delivers it -----------------------------------------------

// Each interrupt reaches the service at the phase it announces: a 64 KiB
// read is one packet interrupt, one per DRQ block and one status
// interrupt, none of them meets a busy device, and nothing is left over
// for the controller to answer as spurious.
TEST(InterruptDelivery, EveryInterruptArrivesAtItsOwnPhase)
{
    struct Case {
        const char* name;
        bool disk;
        std::string options;
        std::size_t claimed;
    };
    const Case cases[] = {
        // The packet goes out from HwStartIo (the device raises no interrupt
        // before it), then 32 blocks of 2048 bytes and the status.
        {"CD-ROM, 32-bit I/O", false, "", 32 + 1},
        {"CD-ROM, memory window", false, "mmio", 32 + 1},
        {"disk, READ MULTIPLE of 8 sectors", true, "", 128 / 8},
        {"disk, one sector per interrupt", true, "nomult", 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DiskMachine> disk;
        std::unique_ptr<CdMachine> cd;
        sim::PacketSetup cd_setup = FastCd();
        cd_setup.max_block_bytes = 2048;
        if (c.disk) disk = std::make_unique<DiskMachine>(Config(c.options, true), FastDisk(), NumberedImage(256));
        else cd = std::make_unique<CdMachine>(Config(c.options, true), cd_setup, CdImage(64));
        sim::Machine& m = c.disk ? disk->m() : cd->m();
        for (int request = 0; request < 2; ++request) {
            m.trace().Clear();
            auto r = m.Run(c.disk ? ReadRequest(8, 65536) : CdRead(4, 32));
            ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
            EXPECT_EQ(r->Data(), c.disk ? Slice(*disk->image, 8 * kSector, 65536) : Slice(cd->image, 4 * 2048, 65536));
            EXPECT_EQ(ClaimedInterrupts(m.trace()), c.claimed);
            EXPECT_EQ(StallsOf(m.trace(), 5000), 0u);
        }
        EXPECT_EQ(m.spurious_interrupts(), 0u);
        EXPECT_TRUE(m.violations().empty()) << m.violations().front();
    }
}

// The early-interrupt fault keeps the busy path of the service tested: the
// interrupt comes as the command is written, the service finds the device
// busy, waits 5 ms per busy read and carries on with the request.
TEST(InterruptDelivery, AnEarlyInterruptMeetsABusyDeviceAndTheRequestStillCompletes)
{
    sim::MachineConfig cfg = Config("", true);
    cfg.card.early_interrupt = true;
    sim::PacketSetup setup = FastCd();
    setup.max_block_bytes = 2048;
    CdMachine cd(cfg, setup, CdImage(64));
    cd.m().trace().Clear();
    auto r = cd.m().Run(CdRead(4, 8));
    ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(cd.image, 4 * 2048, 8 * 2048));
    EXPECT_EQ(StallsOf(cd.m().trace(), 5000), 1u);  // the device leaves BSY within the first wait
    EXPECT_TRUE(cd.m().violations().empty()) << cd.m().violations().front();

    DiskMachine d(cfg, FastDisk(), NumberedImage(64));
    d.m().trace().Clear();
    auto w = d.m().Run(ReadRequest(3, 4 * kSector));
    ASSERT_EQ(w->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(w->Data(), Slice(*d.image, 3 * kSector, 4 * kSector));
    EXPECT_EQ(StallsOf(d.m().trace(), 5000), 1u);
}

// --- A device that stays busy ---------------------------------------------------------------

TEST(InterruptBusy, BusyThroughBothWaitsResetsTheBus)
{
    DiskMachine d(Config("", true), FastDisk(), NumberedImage(64), true);
    BentDevice* dev = d.bent_device;
    auto r = d.m().Submit(ReadRequest(1, kSector));
    ASSERT_FALSE(r->completed());
    bool busy = true;
    dev->bend = [&](int reg, std::uint8_t) -> std::optional<std::uint8_t> {
        if (busy && (reg == sim::kRegStatus || reg == kAltStatusReg)) return kBusy;
        return std::nullopt;
    };
    dev->on_device_control = [&](std::uint8_t) { busy = false; };  // the reset ends it
    d.m().trace().Clear();
    const std::uint64_t start = d.m().clock().Now();
    ASSERT_TRUE(d.m().Wait(*r));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(r->completions(), 1);
    EXPECT_EQ(StallsOf(d.m().trace(), 5000), 10010u);
    EXPECT_GE(d.m().clock().Now() - start, 50'050'000u);
    EXPECT_EQ(d.adapter().CurrentSrb, nullptr);
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

TEST(InterruptBusy, BusyThatClearsCarriesOnWithTheFirstReadyStatus)
{
    DiskMachine d(Config("", true), FastDisk(), NumberedImage(64), true);
    BentDevice* dev = d.bent_device;
    auto r = d.m().Submit(ReadRequest(1, kSector));
    int reads = 0;
    dev->bend = [&](int reg, std::uint8_t) -> std::optional<std::uint8_t> {
        if (reg == sim::kRegStatus && ++reads <= 3) return kBusy;
        return std::nullopt;
    };
    d.m().trace().Clear();
    ASSERT_TRUE(d.m().Wait(*r));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(*d.image, kSector, kSector));
    EXPECT_EQ(StallsOf(d.m().trace(), 5000), 2u);
}

// --- The final waits of the completion ------------------------------------------------------------

// Before a request is completed the device must leave BSY (alternate status
// read up to 10000 times, 50 us apart) and then DRQ (up to 5000 reads, 100 us
// apart). A device that holds either through the whole wait keeps the
// request in progress, the interrupt still expected, until a later
// interrupt ends it; one that lets go at the last read is completed at once.
TEST(InterruptFinalWait, DeviceStillBusyOrAskingKeepsTheRequestInProgress)
{
    struct Case {
        const char* name;
        std::uint8_t shown;   // what the alternate status shows once the data is read
        std::uint64_t for_us;  // and for how long
        std::uint32_t stall_us;
        std::size_t stalls;
        bool completed;  // by the interrupt that read the data
    };
    const Case cases[] = {
        {"BSY through the whole wait", kBusy, 500'000, 50, 10000, false},
        {"BSY clears at the last read", kBusy, 499'950, 50, 9999, true},
        {"DRQ through the whole wait", kReady | kDrq, 500'000, 100, 5000, false},
        {"DRQ clears at the last read", kReady | kDrq, 499'900, 100, 4999, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::MachineConfig cfg = Config("nomult", true);
        cfg.bus.enabled = false;  // the waits' exact read counts: no bus time between the reads
        DiskMachine d(cfg, FastDisk(), NumberedImage(64), true);
        BentDevice* dev = d.bent_device;
        const std::uint64_t identifyWords = dev->data_words_read;
        sim::Clock& clock = d.m().clock();
        std::optional<std::uint64_t> since;
        dev->bend = [&](int reg, std::uint8_t) -> std::optional<std::uint8_t> {
            if (reg != kAltStatusReg || dev->data_words_read < identifyWords + 256) return std::nullopt;
            if (!since) since = clock.Now();
            if (clock.Now() < *since + c.for_us) return c.shown;
            return std::nullopt;
        };
        EXPECT_FALSE(d.m().interrupt_latched());  // discovery leaves no interrupt behind
        d.m().trace().Clear();
        const auto completions = d.m().notifications(RequestComplete);
        auto r = d.m().Submit(ReadRequest(3, kSector));
        EXPECT_EQ(d.m().Wait(*r, 2'000'000), c.completed);
        EXPECT_EQ(ClaimedInterrupts(d.m().trace()), 1u);
        EXPECT_EQ(StallsOf(d.m().trace(), c.stall_us), c.stalls);
        if (!c.completed) {
            EXPECT_EQ(d.adapter().CurrentSrb, &r->srb());
            EXPECT_EQ(d.adapter().ExpectingInterrupt, 1);
            EXPECT_EQ(d.m().notifications(RequestComplete), completions);
            // The device has settled; the next interrupt completes the request.
            EXPECT_TRUE(d.m().CallInterrupt());
            ASSERT_TRUE(r->completed());
            EXPECT_EQ(d.adapter().CurrentSrb, nullptr);
            EXPECT_EQ(d.adapter().ExpectingInterrupt, 0);
        }
        EXPECT_EQ(r->completions(), 1);
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r->Data(), Slice(*d.image, 3 * kSector, kSector));
        EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
    }
}

// --- The bounded wait for the next data block --------------------------------------------------

// Once armed, the first status read that shows DRQ (the interrupt's own
// status, after any busy re-reads) passes; from then on the status register
// reads BSY and the alternate status reads idle.
void BusyAfterTheDataRequest(BentDevice* dev, std::function<bool()> armed)
{
    auto seen = std::make_shared<bool>(false);
    dev->bend = [armed, seen](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
        if (!armed()) return std::nullopt;
        if (reg == sim::kRegStatus) {
            if (*seen) return 0x80;
            if (real & kDrq) *seen = true;
            return std::nullopt;
        }
        if (reg == kAltStatusReg && *seen) return kReady;
        return std::nullopt;
    };
}

TEST(InterruptDataWait, ReadThatStopsOfferingDataTimesOutAfterOneSecond)
{
    DiskMachine d(Config("nomult", true), FastDisk(), NumberedImage(64), true);
    const std::uint64_t identifyWords = d.bent_device->data_words_read;
    auto r = d.m().Submit(ReadRequest(1, 2 * kSector));
    BusyAfterTheDataRequest(d.bent_device, [] { return true; });
    d.m().trace().Clear();
    ASSERT_TRUE(d.m().Wait(*r));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_TIMEOUT);
    EXPECT_EQ(StallsOf(d.m().trace(), 100), 10000u);
    EXPECT_EQ(d.bent_device->data_words_read, identifyWords);  // nothing of the request
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

TEST(InterruptDataWait, WriteThatStopsAskingForDataTimesOutAfterOneSecond)
{
    DiskMachine d(Config("nomult", true), FastDisk(), NumberedImage(64), true);
    BentDevice* dev = d.bent_device;
    BusyAfterTheDataRequest(dev, [dev] { return dev->data_words_written >= 256; });
    d.m().trace().Clear();
    auto r = d.m().Run(WriteRequest(1, RandomBytes(2 * kSector, 5)));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_TIMEOUT);
    EXPECT_EQ(StallsOf(d.m().trace(), 20), 50000u);
    EXPECT_EQ(dev->data_words_written, 256u);
    EXPECT_TRUE(d.m().violations().empty()) << d.m().violations().front();
}

}  // namespace
}  // namespace intdisk_test
