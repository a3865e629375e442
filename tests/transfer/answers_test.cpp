// Answers a SCSI client can take at their word: a request succeeds only
// when its data reached the caller's buffer in the form asked for, every
// length counts only bytes that arrived, data moves only in the direction
// the request allows, and mode data headers describe the answer a client
// gets when it asks for exactly the length they give.
#include "support/disk_stack.h"

namespace intdisk_test {
namespace {

constexpr std::uint8_t kErr = 0x01;
constexpr std::uint8_t kDrq = 0x08;
constexpr std::uint8_t kDataOut = 0x00;  // interrupt reason: IO and CoD clear
constexpr std::uint8_t kDataIn = 0x02;   // interrupt reason: IO set

std::vector<std::uint8_t> CdImage(std::uint32_t sectors) { return RandomBytes(std::size_t{sectors} * 2048, 91); }

sim::RequestSpec ModeSense(bool six, std::uint8_t page, std::uint32_t length, std::uint8_t byte1 = 0)
{
    sim::RequestSpec rq;
    if (six) {
        rq.cdb = {SCSIOP_MODE_SENSE6, byte1, page, 0, static_cast<std::uint8_t>(length), 0};
    } else {
        rq.cdb = Cdb10(SCSIOP_MODE_SENSE10, 0, static_cast<std::uint16_t>(length), byte1);
        rq.cdb[2] = page;
    }
    rq.flags = SRB_FLAGS_DATA_IN;
    rq.transfer_length = length;
    return rq;
}

void ExpectNoViolations(sim::Machine& m)
{
    const auto v = m.violations();
    EXPECT_TRUE(v.empty()) << v.front();
}

// --- Mode data headers a client can size its next request by ---------------------------------

// How a client walks mode data: header, block descriptors, then pages,
// each the length its own length byte gives. Returns the page codes in
// order; fails the test when a page runs past the data.
std::vector<std::uint8_t> WalkModePages(const std::vector<std::uint8_t>& data, bool six)
{
    const std::size_t header = six ? 4 : 8;
    const std::size_t whole = six ? data[0] + 1u : ((data[0] << 8) | data[1]) + 2u;
    const std::size_t descriptors = six ? data[3] : ((data[6] << 8) | data[7]);
    EXPECT_LE(whole, data.size());
    std::vector<std::uint8_t> codes;
    for (std::size_t at = header + descriptors; at < whole;) {
        EXPECT_LE(at + 2, whole) << "a page header cut at " << at;
        if (at + 2 > whole) break;
        codes.push_back(data[at] & 0x3F);
        at += 2u + data[at + 1];
        EXPECT_LE(at, whole) << "page 0x" << std::hex << int(codes.back()) << " runs past the data";
    }
    return codes;
}

struct HeaderRow {
    const char* name;
    bool six;
    std::uint8_t page;
    std::uint8_t byte1;                  // 0x08: DBD
    std::uint16_t config_manager;        // 0x45A and later lengthen page 0x2A
    std::vector<std::uint8_t> pages;     // what the walk must find
    std::size_t descriptor_bytes;
};

class ModeHeaderForTheNextRequest : public ::testing::TestWithParam<HeaderRow> {};

// sg_modes, sdparm, cd-info and wodim ask for the header first, then for
// exactly the length it gives: that second answer holds every page whole,
// and its header says the same (a header asked for alone already counts
// the cut of a CD-ROM's page 1: the device is asked for the whole answer).
TEST_P(ModeHeaderForTheNextRequest, ExactLengthGetsEveryPageWhole)
{
    const HeaderRow& row = GetParam();
    sim::MachineConfig cfg = Config();
    cfg.services.config_manager_version = row.config_manager;
    CdMachine cd(cfg, FastCd(), CdImage(4));

    const std::uint32_t headerBytes = row.six ? 4 : 8;
    auto first = cd.m().Run(ModeSense(row.six, row.page, headerBytes, row.byte1));
    ASSERT_EQ(first->srb_status(), SRB_STATUS_SUCCESS);
    const auto h = first->Data();
    const std::uint32_t whole = row.six ? h[0] + 1u : ((h[0] << 8) | h[1]) + 2u;
    const std::uint32_t descriptor = row.six ? h[3] : ((h[6] << 8) | h[7]);
    EXPECT_EQ(descriptor, row.descriptor_bytes);

    auto second = cd.m().Run(ModeSense(row.six, row.page, whole, row.byte1));
    const std::uint32_t got = whole;
    EXPECT_EQ(second->srb_status(), SRB_STATUS_SUCCESS);
    ASSERT_EQ(second->data_transfer_length(), got);
    auto d = second->Data();
    d.resize(got);
    // The answer's own header describes exactly what arrived.
    EXPECT_EQ(row.six ? d[0] + 1u : ((d[0] << 8) | d[1]) + 2u, got);
    EXPECT_EQ(row.six ? d[3] : d[7], row.descriptor_bytes);
    EXPECT_EQ(WalkModePages(d, row.six), row.pages);

    // A generous allocation gets the same answer, its length reported.
    auto generous = cd.m().Run(ModeSense(row.six, row.page, 255, row.byte1));
    EXPECT_EQ(generous->srb_status(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(generous->data_transfer_length(), got);
    const auto g = generous->Data();
    EXPECT_EQ(std::vector<std::uint8_t>(g.begin(), g.begin() + got), d);
    ExpectNoViolations(cd.m());
}

const std::vector<std::uint8_t> kAllCdPages = {0x01, 0x0D, 0x0E, 0x2A};

INSTANTIATE_TEST_SUITE_P(
    Rows, ModeHeaderForTheNextRequest,
    ::testing::Values(HeaderRow{"Six_Capabilities", true, 0x2A, 0, 0x40A, {0x2A}, 8},
                      HeaderRow{"Six_RecoveryPageCut", true, 0x01, 0, 0x40A, {0x01}, 8},
                      HeaderRow{"Six_AllPages", true, 0x3F, 0, 0x40A, kAllCdPages, 8},
                      HeaderRow{"Six_Dbd", true, 0x3F, 0x08, 0x40A, kAllCdPages, 0},
                      HeaderRow{"Ten_Capabilities", false, 0x2A, 0, 0x40A, {0x2A}, 8},
                      HeaderRow{"Ten_CapabilitiesLengthened", false, 0x2A, 0, 0x45A, {0x2A}, 8},
                      HeaderRow{"Ten_RecoveryPageCut", false, 0x01, 0, 0x40A, {0x01}, 8},
                      HeaderRow{"Ten_AllPages", false, 0x3F, 0, 0x40A, kAllCdPages, 8},
                      HeaderRow{"Ten_Dbd", false, 0x3F, 0x08, 0x40A, kAllCdPages, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Mode data that never reached the caller ---------------------------------------------------

// The status phase of a MODE SENSE(6) first shows ERR while DRQ stays up
// through the final waits; the device then settles with a clean status.
// Its mode data is still given reshaped, and the length counts only what
// the caller got.
TEST(ModeDataDelivery, ErrorWhoseCompletionWaitsStillReshapesTheData)
{
    CdMachine cd(Config("noint"), FastCd(), CdImage(4), true);
    auto reference = cd.m().Run(ModeSense(true, 0x3F, 255));
    ASSERT_EQ(reference->srb_status(), SRB_STATUS_DATA_OVERRUN);

    int errReads = 0;
    int drqReads = 0;
    cd.bent_device->bend = [&](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
        const bool statusPhase = cd.packet_control->last_opcode() == SCSIOP_MODE_SENSE10 && !(real & (kDrq | 0x80));
        if (!statusPhase) return std::nullopt;
        if (reg == sim::kRegStatus && errReads < 1) {
            ++errReads;
            return static_cast<std::uint8_t>(real | kErr);
        }
        if (reg == kAltStatusReg && errReads == 1 && drqReads < 5001) {
            ++drqReads;
            return static_cast<std::uint8_t>(real | kDrq);
        }
        return std::nullopt;
    };
    auto r = cd.m().Run(ModeSense(true, 0x3F, 255));
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(drqReads, 5001);  // the final DRQ wait ran out once
    EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(r->data_transfer_length(), reference->data_transfer_length());
    EXPECT_EQ(r->Data(), reference->Data());
    ExpectNoViolations(cd.m());
}

// The probe before a MODE SENSE sees no data phase (its one status read
// shows no DRQ) yet ends cleanly: the block descriptor carries the type's
// default, not what an earlier command left in ModeBuffer.
TEST(ModeDataDelivery, ProbeWithoutDataLeavesTheDefaultBlockLength)
{
    CdMachine cd(Config(), FastCd(), CdImage(4), true);
    cd.bent_device->bend = [&](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
        if (reg == sim::kRegStatus && cd.packet_control->last_opcode() == SCSIOP_READ_CAPACITY) {
            return static_cast<std::uint8_t>(real & ~kDrq);
        }
        return std::nullopt;
    };
    for (std::size_t i = 0; i < MODE_BUFFER_SIZE; ++i) ModeBuffer[i] = 0;
    ModeBuffer[7] = 8;  // as a command before might leave it: "block length 8"
    auto r = cd.m().Run(ModeSense(false, 0x2A, 64));
    ASSERT_TRUE(r->completed());
    ASSERT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
    const auto d = r->Data();
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 12, d.begin() + 16), (std::vector<std::uint8_t>{0, 0, 0x08, 0x00}));
    ExpectNoViolations(cd.m());
}

// A MODE SENSE(6) ended by request dispatch (the device never asks for the
// packet) leaves no converted-mode flag behind.
TEST(ModeDataDelivery, RefusedModeSenseLeavesNoFlag)
{
    sim::PacketSetup setup = FastCd();
    CdMachine cd(Config(), setup, CdImage(4));
    sim::MutableFaults(cd.m().device())->no_packet_phase = true;
    auto r = cd.m().Run(ModeSense(true, 0x2A, 64));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR);
    EXPECT_EQ(cd.adapter().ModeSenseConverted, 0);
}

// The system asks the driver to leave the device alone after the mode data
// went into ModeBuffer but before the status phase reshaped it: the caller
// never got it, so the request cannot succeed.
TEST(ModeDataDelivery, LeaveDeviceBeforeTheStatusPhaseIsNoSuccess)
{
    for (bool six : {true, false}) {
        SCOPED_TRACE(six ? "6" : "10");
        CdMachine cd(Config("noint"), FastCd(), CdImage(4), true);
        bool dataSeen = false;
        cd.bent_device->bend = [&](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
            if (reg == sim::kRegSectorCount && cd.packet_control->last_opcode() == SCSIOP_MODE_SENSE10 &&
                (real & 3) == kDataIn) {
                dataSeen = true;
            }
            return std::nullopt;
        };
        auto r = cd.m().Submit(ModeSense(six, 0x2A, 28));
        for (int i = 0; i < 1000 && !dataSeen; ++i) cd.m().RunFor(50);
        ASSERT_TRUE(dataSeen);
        ASSERT_FALSE(r->completed());
        cd.m().SetGlobalState(GLOBAL_STATE_LEAVE_DEVICE);
        ASSERT_TRUE(cd.m().Wait(*r));
        EXPECT_NE(r->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r->Data(), std::vector<std::uint8_t>(28, 0));
    }
}

// A CD-ROM's standard INQUIRY answer has its version bytes rewritten; a
// vital product data page has its page length there and arrives unchanged.
TEST(InquiryRewrite, OnlyTheStandardAnswer)
{
    CdMachine cd(Config(), FastCd(), CdImage(4));
    sim::RequestSpec serial = Command6(SCSIOP_INQUIRY, 252, 252, SRB_FLAGS_DATA_IN);
    serial.cdb[1] = 0x01;  // EVPD
    serial.cdb[2] = 0x80;  // unit serial number
    auto page = cd.m().Run(serial);
    ASSERT_EQ(page->srb_status(), SRB_STATUS_DATA_OVERRUN);
    const auto d = page->Data();
    EXPECT_EQ(d[1], 0x80);
    EXPECT_EQ(page->data_transfer_length(), 4u + d[3]);
    EXPECT_EQ(std::string(d.begin() + 4, d.begin() + 4 + d[3]), "SIMCD01");

    auto standard = cd.m().Run(Command6(SCSIOP_INQUIRY, 36, 36, SRB_FLAGS_DATA_IN));
    EXPECT_EQ(standard->Data()[2], 2);
    EXPECT_EQ(standard->Data()[3], 2);
}

// --- Data moves only the way the request allows ------------------------------------------------

struct DirectionRow {
    const char* name;
    bool write;           // WRITE(10) to an optical drive, else READ(10) from a CD-ROM
    std::uint32_t flags;  // the SRB's flags
    bool invert_io;       // the device's interrupt reason shows the other direction
};

class DataDirection : public ::testing::TestWithParam<DirectionRow> {};

TEST_P(DataDirection, OtherDirectionEndsTheRequestWithNothingMoved)
{
    const DirectionRow& row = GetParam();
    const auto image = CdImage(8);
    CdMachine cd(Config(), FastCd(), image, true, row.write);
    auto* dev = cd.bent_device;
    dev->bend = [&](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
        if (row.invert_io && reg == sim::kRegSectorCount && (real & 1) == 0) return static_cast<std::uint8_t>(real ^ 2);
        return std::nullopt;
    };

    sim::RequestSpec rq = row.write ? WriteRequest(2, RandomBytes(2048, 3)) : ReadRequest(2, 2048, 2048);
    rq.data_out = RandomBytes(2048, 3);  // the caller's buffer, whatever its role
    rq.flags = row.flags;
    const std::uint64_t writtenBefore = dev->data_words_written;
    auto r = cd.m().Run(rq);
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), SRB_STATUS_PHASE_SEQUENCE_FAILURE);
    EXPECT_EQ(r->Data(), RandomBytes(2048, 3));              // never overwritten
    EXPECT_EQ(dev->data_words_written - writtenBefore, 6u);  // the packet, no data
    ExpectNoViolations(cd.m());

    // The device was taken out of its data phase: the next request runs,
    // and the medium holds what it held.
    dev->bend = nullptr;
    auto next = cd.m().Run(ReadRequest(2, 2048, 2048));
    EXPECT_EQ(next->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(next->Data(), Slice(image, 2 * 2048, 2048));
}

INSTANTIATE_TEST_SUITE_P(Rows, DataDirection,
                         ::testing::Values(DirectionRow{"ReadAsksForDataOut", false, SRB_FLAGS_DATA_IN, true},
                                           DirectionRow{"WriteOffersDataIn", true, SRB_FLAGS_DATA_OUT, true},
                                           DirectionRow{"WriteFlaggedDataIn", true, SRB_FLAGS_DATA_IN, false},
                                           DirectionRow{"ReadFlaggedDataOut", false, SRB_FLAGS_DATA_OUT, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Odd lengths -------------------------------------------------------------------------------

// An optical drive with 512-byte blocks: one block read into buffers of
// odd length. 511 bytes get all 511 (the last from the low half of one more
// word); 513 bytes get 512, reported as a short transfer.
TEST(OddLength, LastByteIsDeliveredOrNotClaimed)
{
    const auto image = RandomBytes(16 * 512, 8);
    const struct {
        std::uint32_t length;
        std::uint16_t blocks;
        std::uint32_t arrived;
    } rows[] = {{511, 1, 511}, {513, 1, 512}, {1023, 2, 1023}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        auto device = sim::MakeOpticalDrive(sim::MakeMemoryStore(image), FastCd(), 512);
        sim::Machine m(Config(), std::move(device));
        m.Load();
        sim::RequestSpec rq = ReadRequest(3, row.length, 512);
        rq.cdb[8] = static_cast<std::uint8_t>(row.blocks);
        rq.data_out.assign(row.length, 0xEE);
        auto r = m.Run(rq);
        const std::uint32_t arrived = row.arrived;
        EXPECT_EQ(r->srb_status(), arrived == row.length ? SRB_STATUS_SUCCESS : SRB_STATUS_DATA_OVERRUN);
        EXPECT_EQ(r->data_transfer_length(), arrived);
        EXPECT_EQ(Slice(r->Data(), 0, arrived), Slice(image, 3 * 512, arrived));
        ExpectNoViolations(m);
    }
}

// Data that ends in an odd byte short of the buffer's end: that byte is
// stored and counted in the lowered length.
TEST(OddLength, DataEndingInAnOddByteCountsIt)
{
    sim::PacketSetup setup = FastCd();
    setup.faults.data_bytes_delta = -15;  // 21 of the 36 bytes of INQUIRY data
    CdMachine cd(Config(), setup, CdImage(4));
    sim::RequestSpec rq = Command6(SCSIOP_INQUIRY, 36, 36, SRB_FLAGS_DATA_IN);
    rq.data_out.assign(36, 0xEE);
    auto r = cd.m().Run(rq);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
    ASSERT_EQ(r->data_transfer_length(), 21u);
    EXPECT_NE(r->Data()[20], 0xEE);  // the 21st byte arrived
    EXPECT_EQ(r->Data()[21], 0xEE);
    ExpectNoViolations(cd.m());
}

// A parameter list of odd length goes out whole: its last byte in the low
// half of one more word.
TEST(OddLength, OddParameterListIsSentWhole)
{
    CdMachine cd(Config(), FastCd(), CdImage(4), true);
    // MODE SELECT(10): header and the CD parameters page cut to 7 bytes.
    std::vector<std::uint8_t> list = {0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x05, 0, 0, 0, 0x3C, 0};
    sim::RequestSpec rq;
    rq.cdb = Cdb10(SCSIOP_MODE_SELECT10, 0, static_cast<std::uint16_t>(list.size()));
    rq.flags = SRB_FLAGS_DATA_OUT;
    rq.transfer_length = static_cast<std::uint32_t>(list.size());
    rq.data_out = list;
    const std::uint64_t before = cd.bent_device->data_words_written;
    auto r = cd.m().Run(rq);
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(cd.bent_device->data_words_written - before, 6u + 8u);  // the packet, 7 words, the last byte's word
    EXPECT_NE(r->srb_status(), SRB_STATUS_TIMEOUT);
    ExpectNoViolations(cd.m());
}

// --- RECOVERED ERROR ---------------------------------------------------------------------------

// CHECK CONDITION with sense key RECOVERED ERROR before any data phase: the
// command completed, but none of its data moved; that is a short transfer.
TEST(RecoveredError, BeforeAnyDataIsAShortTransfer)
{
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "WRITE(10)" : "READ(10)");
        sim::PacketSetup setup = FastCd();
        setup.faults.fail_opcode = write ? SCSIOP_WRITE10 : SCSIOP_READ10;
        setup.faults.fail_sense_key = 0x1;
        setup.faults.fail_asc = 0x17;
        CdMachine cd(Config(), setup, CdImage(8), false, write);
        auto r = cd.m().Run(write ? WriteRequest(2, RandomBytes(2048, 4)) : ReadRequest(2, 2048, 2048));
        EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
        EXPECT_EQ(r->data_transfer_length(), 0u);
        ExpectNoViolations(cd.m());
    }
}

// --- Surplus data with poll0 ------------------------------------------------------------------

// A device that keeps offering data past a request's buffer: one call
// reads and drops no more than the drain limit before it lets go. (A
// request with a length and no buffer at all is refused before the device.)
TEST(SurplusData, DroppedBlocksAreBoundedPerCall)
{
    constexpr std::uint32_t kBlock = 65534;
    sim::PacketSetup setup = FastCd();
    setup.max_block_bytes = kBlock;
    setup.faults.data_bytes_delta = 1024 * 1024;
    CdMachine cd(Config("poll0", true), setup, CdImage(8));
    sim::RequestSpec rq = ReadRequest(0, 2048, 2048);
    cd.m().trace().Clear();
    auto r = cd.m().Run(rq);
    ASSERT_TRUE(r->completed());
    // The buffer's 2048 bytes came; the surplus was dropped.
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_transfer_length(), 2048u);

    // Data words read inside each interrupt call.
    std::vector<std::uint64_t> perCall;
    bool inside = false;
    for (const sim::Event& e : cd.m().trace().events()) {
        if (e.kind == sim::EventKind::Entry && e.text == "HwInterrupt") {
            inside = true;
            perCall.push_back(0);
        } else if (e.kind == sim::EventKind::Interrupt) {
            inside = false;
        } else if (inside && e.kind == sim::EventKind::BlockRead) {
            perCall.back() += std::uint64_t{e.count} * e.width / 16;
        } else if (inside && e.kind == sim::EventKind::Read && e.reg == sim::Reg::Data) {
            perCall.back() += 1;
        }
    }
    ASSERT_GE(perCall.size(), 8u);
    EXPECT_LE(*std::max_element(perCall.begin(), perCall.end()), DRAIN_WORD_LIMIT + kBlock / 2);
    ExpectNoViolations(cd.m());
}

}  // namespace
}  // namespace intdisk_test
