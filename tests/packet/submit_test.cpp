// Packet command submission on the whole stack: the road of a READ(10)
// register by register (packet sent here, and sent from the interrupt),
// the packet built from the CDB, the presence checks, the tape DSC rule,
// the drain of a stuck data phase, the START STOP UNIT refusal, the request
// record rules, the byte count and the poll timer request.
#include "support/packet_fixture.h"
#include "support/adapter_of.h"

namespace {

using namespace packet_test;

// The presence checks, the BSY waits and the byte count of 8192 bytes,
// then PACKET: what every packet command of 8192 bytes starts with.
const std::vector<std::string> kStartOf8192 = {
    "R AltStatus",      "R DriveHead",      "W DriveHead A0", "R DriveHead", "R AltStatus",
    "W DriveHead A0",   "R AltStatus",      "R DriveHead",    "R AltStatus", "W CylinderLow 00",
    "W CylinderHigh 20", "W Features 00",   "W Command A0",
};

// Taking the first list by value gives the function its own copy to append to, so shared constants
// such as kStartOf8192 stay as they are between tests.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One READ(10) is split at the end of HwStartIo. Up to there the exact register sequence is
// compared, including the packet burst; after it the test just adds up the data words and looks
// for stray command writes.
TEST(ReadTenRoad, PacketSentByPollingThenDataByInterrupt)
{
    auto m = LoadCdRom();
    const Bytes image = PatternImage(kCdBlocks);
    // Loading the driver leaves its own entries in the trace. They are dropped here so that the
    // HwStartIo looked up below is the one that starts this READ.
    m->trace().Clear();
    auto r = m->Run(DataIn(Read10Cdb(5, 4), 8192));

    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_transfer_length(), 8192u);
    EXPECT_EQ(r->Data(), ImageSlice(image, 5, 4));
    EXPECT_TRUE(m->violations().empty());

    const sim::Trace& t = m->trace();
    const std::size_t start = EntryIndex(t, "HwStartIo");
    // The accesses after the common start are the polled packet phase: status reads until the
    // device asks for the packet, then 6 words of 16 bits, which are the 12 packet bytes, between
    // the DataPath writes that open and close the burst.
    EXPECT_EQ(Protocol(t, start, EntryEnd(t, start)),
              Join(kStartOf8192, {"R AltStatus", "R Status", "R AltStatus", "W DataPath 51", "W DataPath 58",
                                  "BW Data 6x16", "W DataPath 50"}));
    // The 10-byte CDB fills the front of the 12-byte packet, with block address 5 in byte 5 and
    // block count 4 in byte 8. The last two bytes are zero padding.
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0x28, 0, 0, 0, 0, 5, 0, 0, 4, 0, 0, 0}));

    // Everything after the start is the interrupt service's: the 4096 words
    // arrive as data-in blocks, and no further packet is written.
    std::size_t wordsRead = 0;
    for (std::size_t i = EntryEnd(t, start); i < t.events().size(); ++i) {
        const sim::Event& e = t.events()[i];
        // Count times width over 16 turns each block into 16-bit words, so the sum does not depend
        // on the access width: 1024 accesses of 32 bits count as 2048 words.
        if (e.kind == sim::EventKind::BlockRead && e.reg == sim::Reg::Data) wordsRead += e.count * e.width / 16;
        EXPECT_FALSE(e.kind == sim::EventKind::Write && e.reg == sim::Reg::Command);
    }
    // 4 blocks of 2048 bytes are 8192 bytes, or 4096 words of two bytes. A higher sum would mean
    // that data was read twice or past the end of the transfer.
    EXPECT_EQ(wordsRead, 4096u);
}

// With interrupt_drq set, the packet moves out of HwStartIo into the first interrupt. The test
// therefore looks at the adapter twice, once between the two steps and once after completion.
TEST(ReadTenRoad, DeviceThatInterruptsForThePacketGetsItFromTheInterrupt)
{
    CdOptions options;
    options.setup.interrupt_drq = true;
    auto m = LoadCdRom(options);
    ASSERT_EQ(AdapterOf(*m).InterruptDrq, 1);
    const Bytes image = PatternImage(kCdBlocks);
    m->trace().Clear();
    // Submit is used instead of Run because the state between HwStartIo and the device's interrupt
    // has to be inspected while the request is still open.
    auto request = m->Submit(DataIn(Read10Cdb(9, 4), 8192));

    // HwStartIo ends with PACKET written and the request waiting for the
    // device's interrupt.
    const sim::Trace& t = m->trace();
    const std::size_t start = EntryIndex(t, "HwStartIo");
    // The sequence must stop exactly at the PACKET command. A status read or DataPath write after
    // it would show that HwStartIo went on to poll for the packet phase.
    EXPECT_EQ(Protocol(t, start, EntryEnd(t, start)), kStartOf8192);
    EXPECT_EQ(AdapterOf(*m).ExpectingInterrupt, 1);
    // The word count is already set up before the packet goes out: 8192 bytes give 4096 words, all
    // of them still to come.
    EXPECT_EQ(AdapterOf(*m).WordsLeft, 4096);

    // The trace was bound by reference, so the events recorded during this wait, the first
    // interrupt among them, can be found through the same variable below.
    ASSERT_TRUE(m->Wait(*request));
    EXPECT_EQ(request->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(request->Data(), ImageSlice(image, 9, 4));
    EXPECT_TRUE(m->violations().empty());

    // The first interrupt finds the packet phase and sends the 6 words.
    const std::size_t first = EntryIndex(t, "HwInterrupt", start);
    const auto protocol = Protocol(t, first, EntryEnd(t, first));
    const std::vector<std::string> burst = {"W DataPath 51", "W DataPath 58", "BW Data 6x16", "W DataPath 50"};
    ASSERT_GE(protocol.size(), burst.size());
    // The comparison covers just the last four accesses, which leaves open how the interrupt
    // routine reads status first. The size assertion above it keeps end() - 4 inside the vector.
    EXPECT_EQ(std::vector<std::string>(protocol.end() - 4, protocol.end()), burst);
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0x28, 0, 0, 0, 0, 9, 0, 0, 4, 0, 0, 0}));
}

// The request's lun field decides here, not the CDB, which is an ordinary READ(10). The zero
// access count shows that the refusal comes before even the presence checks touch the card.
TEST(PacketFromCdb, LunOtherThanZeroIsRefusedBeforeAnyRegisterAccess)
{
    auto m = LoadCdRom();
    m->trace().Clear();
    auto rq = DataIn(Read10Cdb(0, 1), 2048);
    rq.lun = 1;
    auto r = m->Run(rq);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SELECTION_TIMEOUT);
    const std::size_t start = EntryIndex(m->trace(), "HwStartIo");
    EXPECT_EQ(RegisterAccesses(m->trace(), start, EntryEnd(m->trace(), start)), 0u);
    EXPECT_TRUE(m->violations().empty());
}

// The old LUN field is the top three bits of CDB byte 1. INQUIRY sends it as 0xE0, which must
// become 0x00; TEST UNIT READY sends 0x22, of which 0x02 must survive because the low five bits
// are not part of the field. The caller sees the change too, since the CDB inside the SRB is
// rewritten.
TEST(PacketFromCdb, LunBitsAreClearedInThePacketAndTheCallersCdb)
{
    auto m = LoadCdRom();
    auto r = m->Run(DataIn({SCSIOP_INQUIRY, 0x20 | 0x40 | 0x80, 0, 0, 36, 0}, 36));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->srb().Cdb[1], 0x00);
    EXPECT_EQ(Device(*m)->last_packet()[1], 0x00);

    auto tur = m->Run(NoData({SCSIOP_TEST_UNIT_READY, 0x22, 0, 0, 0, 0}));
    EXPECT_EQ(tur->srb().Cdb[1], 0x02);
    EXPECT_EQ(Device(*m)->last_packet()[1], 0x02);
    EXPECT_TRUE(m->violations().empty());
}

// The packet is always 12 bytes long while INQUIRY has 6. If the packet area were not cleared for
// each command, the block count 1 in byte 9 and the marker 0x55 in byte 10 of the earlier command
// would reach the device again.
TEST(PacketFromCdb, ShortCdbIsPaddedWithZeros)
{
    auto m = LoadCdRom();
    // A 12-byte command first leaves bytes 6..11 of the packet non-zero.
    auto read12 = m->Run(DataIn({0xA8, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0x55, 0}, 2048));
    ASSERT_EQ(read12->srb_status(), SRB_STATUS_SUCCESS);
    auto r = m->Run(DataIn({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{SCSIOP_INQUIRY, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(m->violations().empty());
}

// A CDB longer than the 12-byte packet: zero padding is dropped, a real
// 16-byte command is refused as an opcode the device lacks, never sent cut.
TEST(PacketFromCdb, CdbLongerThanTwelveBytes)
{
    auto m = LoadCdRom();
    const auto seen = Device(*m)->commands_seen();
    Bytes padded = Read10Cdb(3, 1);
    // The 10-byte READ grows to 16 bytes with zeros, so bytes 12 to 15 carry nothing and the first
    // 12 bytes are still the whole command.
    padded.resize(16, 0);
    auto ok = m->Run(DataIn(padded, 2048));
    EXPECT_EQ(ok->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(ok->Data(), ImageSlice(PatternImage(kCdBlocks), 3, 1));
    EXPECT_EQ(Device(*m)->commands_seen(), seen + 1);

    m->trace().Clear();
    // This CDB has its block count of 1 in byte 13, beyond the packet. Cut to 12 bytes it would
    // lose that count, so it has to be answered by the driver itself.
    auto refused = m->Run(DataIn({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0}, 2048));
    EXPECT_EQ(refused->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(refused->scsi_status(), SCSISTAT_CHECK_CONDITION);
    // The sense data reports key 0x05, illegal request, with additional code 0x20, invalid command
    // operation code. The unchanged command count below shows that the driver made it up without
    // asking the device.
    EXPECT_EQ(SenseSummary(refused->Sense()), (Bytes{0x70, 0x05, 0x0A, 0x20, 0x00}));
    EXPECT_EQ(Device(*m)->commands_seen(), seen + 1);
    const std::size_t start = EntryIndex(m->trace(), "HwStartIo");
    EXPECT_EQ(RegisterAccesses(m->trace(), start, EntryEnd(m->trace(), start)), 0u);
    EXPECT_TRUE(m->violations().empty());
}

// The card is gone before the request starts, so the presence checks at the head of the command
// must catch it. No command register write may appear in the trace.
TEST(PresenceChecks, PulledCardEndsTheRequestWithNoDevice)
{
    auto m = LoadCdRom();
    m->SetCardPresent(false);
    m->trace().Clear();
    auto r = m->Run(DataIn(Read10Cdb(0, 1), 2048));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_NO_DEVICE);
    EXPECT_TRUE(m->trace().Writes(sim::Reg::Command).empty());
    EXPECT_TRUE(m->violations().empty());
}

// The card goes right after PACKET is written, while the driver waits for
// the device to ask for the packet: the floating bus is not taken for DRQ,
// and no packet is sent into it.
TEST(PresenceChecks, CardPulledBeforeThePacketIsNotTakenForDrq)
{
    // How many register accesses a READ(10) makes up to PACKET.
    std::size_t throughCommand = 0;
    {
        // A first machine runs the same READ undisturbed to measure it. The count is right for the
        // second machine only as long as both get the same options and the same request.
        auto m = LoadCdRom();
        m->trace().Clear();
        m->Run(DataIn(Read10Cdb(0, 1), 2048));
        const auto& events = m->trace().events();
        for (std::size_t i = EntryIndex(m->trace(), "HwStartIo"); i < events.size(); ++i) {
            // Events are passed one at a time so that counting can stop at a chosen event. The sum
            // is taken before the break, so the write of PACKET itself is included.
            throughCommand += RegisterAccesses(m->trace(), i, i + 1);
            if (events[i].kind == sim::EventKind::Write && events[i].reg == sim::Reg::Command) break;
        }
    }
    auto m = LoadCdRom();
    // The pull is armed after loading, so the accesses of driver start-up do not use up the count.
    m->PullCardAfterAccesses(throughCommand);
    m->trace().Clear();
    auto r = m->Run(DataIn(Read10Cdb(0, 1), 2048));
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), SRB_STATUS_NO_DEVICE);
    // Exactly one PACKET proves that the card left after the command and not before it. The packet
    // burst opens with a DataPath write, so an empty list there proves that no burst was begun.
    EXPECT_EQ(m->trace().Writes(sim::Reg::Command), (std::vector<std::uint32_t>{ATA_CMD_PACKET}));
    EXPECT_TRUE(m->trace().Writes(sim::Reg::DataPath).empty());
    EXPECT_EQ(AdapterOf(*m).ExpectingInterrupt, 0);
    EXPECT_TRUE(m->violations().empty());
}

// REWIND reports success while the tape is still moving, which leaves DscPending set. The next
// command is then tried twice: once during the 50 ms of positioning, where it must be turned away
// as busy, and once after it, where it must go through and clear the flag.
TEST(TapeRule, NextCommandWaitsForPositioningToEnd)
{
    sim::MachineConfig config;
    config.port.arguments = "pio";
    config.trace = true;
    sim::PacketSetup setup;
    setup.identity.model = "PCATA SIM TAPE";
    setup.tape_position_us = 50000;
    sim::Machine m(config, sim::MakeTapeDrive(sim::MakeMemoryStore(sim::MakeTapImage({Bytes(512, 1), {}})), setup));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DeviceIsTape, 1);

    auto rewind = m.Run(NoData({SCSIOP_REWIND, 0, 0, 0, 0, 0}));
    ASSERT_EQ(rewind->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(AdapterOf(m).DscPending, 1);

    // The count is taken after REWIND, so any increase would have to come from the TEST UNIT READY
    // that is held back.
    const auto seen = sim::AsPacketDevice(m.device())->commands_seen();
    m.trace().Clear();
    const auto before = m.clock().Now();
    auto held = m.Run(NoData({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}));
    EXPECT_EQ(held->srb_status(), SRB_STATUS_BUSY);
    // The flag has to outlive the busy answer. If it were cleared here, a retry would be sent to a
    // drive that is still positioning.
    EXPECT_EQ(AdapterOf(m).DscPending, 1);
    EXPECT_EQ(sim::AsPacketDevice(m.device())->commands_seen(), seen);
    EXPECT_TRUE(m.trace().Writes(sim::Reg::Command).empty());
    const std::size_t start = EntryIndex(m.trace(), "HwStartIo");
    std::uint64_t stalled = 0;
    // The stalls inside this one HwStartIo are summed. They must come to exactly 1000
    // microseconds, which is how long the driver waits in place before it gives up with busy.
    for (std::size_t i = start; i < EntryEnd(m.trace(), start); ++i) {
        if (m.trace().events()[i].kind == sim::EventKind::Stall) stalled += m.trace().events()[i].value;
    }
    EXPECT_EQ(stalled, 1000u);
    // The clock check is a lower bound because time may also pass outside the stalls.
    EXPECT_GE(m.clock().Now() - before, 1000u);

    m.RunFor(setup.tape_position_us);
    auto ready = m.Run(NoData({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ready->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(AdapterOf(m).DscPending, 0);
    EXPECT_TRUE(m.violations().empty());
}

// A CD-ROM is never held back, but the positioning opcodes still mark it.
TEST(TapeRule, DscPendingFollowsEveryOpcodeOnAnyPacketDevice)
{
    auto m = LoadCdRom();
    for (UCHAR opcode : {SCSIOP_REWIND, SCSIOP_WRITE_FILEMARKS, SCSIOP_SPACE, SCSIOP_ERASE, SCSIOP_LOCATE}) {
        // The outcome of the positioning command is left unchecked on purpose: the flag is what
        // matters here, and the TEST UNIT READY after it must succeed and reset it.
        m->Run(NoData({opcode, 0, 0, 0, 0, 0}));
        EXPECT_EQ(AdapterOf(*m).DscPending, 1) << int(opcode);
        auto r = m->Run(NoData({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}));
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(AdapterOf(*m).DscPending, 0);
    }
    EXPECT_TRUE(m->violations().empty());
}

// A test double for hardware that hangs in a data phase: in front of a
// CD-ROM, it shows DRQ and offers words until `words` were read, or until a
// reset when `words` is 0.
class StuckDataPhase : public sim::AtaBusDevice {
public:
    explicit StuckDataPhase(std::unique_ptr<sim::AtaBusDevice> inner) : inner_(std::move(inner)) {}
    // Each call starts a new count. With 0 as the limit the comparison in ReadData cannot match,
    // because the counter is raised to 1 before it is first compared, so a reset is what ends the
    // state.
    void Stick(std::uint64_t words) { stuck_ = true, limit_ = words, read_ = 0; }
    std::uint64_t words_read() const { return read_; }
    bool stuck() const { return stuck_; }

    void AttachClock(const sim::Clock* clock) override { inner_->AttachClock(clock); }
    std::uint8_t ReadRegister(int reg) override
    {
        // Just the status register is faked. The other registers still show the real CD-ROM, so
        // the presence checks on DriveHead keep working while the data phase hangs.
        return stuck_ && reg == sim::kRegStatus ? kStuckStatus : inner_->ReadRegister(reg);
    }
    void WriteRegister(int reg, std::uint8_t value) override
    {
        // Writing the status register address issues a command. DEVICE RESET releases the hang and
        // is then passed on, so the inner device carries out its own reset as well.
        if (reg == sim::kRegStatus && value == ATA_CMD_DEVICE_RESET) stuck_ = false;
        inner_->WriteRegister(reg, value);
    }
    std::uint8_t ReadAltStatus() override { return stuck_ ? kStuckStatus : inner_->ReadAltStatus(); }
    void WriteDeviceControl(std::uint8_t value) override
    {
        // Bit 0x04 of the device control register is the software reset, the second way out of the
        // hang.
        if (value & 0x04) stuck_ = false;
        inner_->WriteDeviceControl(value);
    }
    std::uint16_t ReadData() override
    {
        if (!stuck_) return inner_->ReadData();
        // The word that reaches the limit is still a fake one: with a limit of 100, reads 1 to 100
        // return 0xDEAD and read 101 comes from the CD-ROM.
        if (++read_ == limit_) stuck_ = false;
        return 0xDEAD;
    }
    void WriteData(std::uint16_t word) override { inner_->WriteData(word); }
    void ReadDataBlock(std::uint8_t* bytes, std::size_t n) override
    {
        if (stuck_) {
            // The qualified call runs the base class's version instead of forwarding the block, so
            // the CD-ROM behind the wrapper does not hand out data that nobody asked it for.
            AtaBusDevice::ReadDataBlock(bytes, n);
        } else {
            inner_->ReadDataBlock(bytes, n);
        }
    }
    void WriteDataBlock(const std::uint8_t* bytes, std::size_t n) override { inner_->WriteDataBlock(bytes, n); }
    // The interrupt line is held low during the hang, so the driver has to notice the leftover
    // data by reading status and cannot be woken by it.
    bool InterruptLine() override { return !stuck_ && inner_->InterruptLine(); }
    std::uint64_t NextEventTime() override { return inner_->NextEventTime(); }
    const char* Kind() const override { return "CD-ROM stuck in a data phase"; }

private:
    // BSY, bit 0x80, is clear in this value. A wait for BSY to drop therefore ends at once, and
    // the driver gets as far as seeing DRQ.
    static constexpr std::uint8_t kStuckStatus = 0x58;  // DRDY DSC DRQ
    std::unique_ptr<sim::AtaBusDevice> inner_;
    bool stuck_ = false;
    std::uint64_t limit_ = 0, read_ = 0;
};

// The first two members are plain pointers into objects that the machine owns: the wrapper, and
// the CD-ROM inside it. They are valid only while the machine member lives.
struct StuckMachine {
    StuckDataPhase* device;
    sim::PacketDeviceControl* cd;
    std::unique_ptr<sim::Machine> machine;
};

StuckMachine LoadStuck()
{
    sim::MachineConfig config;
    config.port.arguments = "pio";
    config.trace = true;
    auto cd = sim::MakeCdRom(sim::MakeMemoryStore(PatternImage(kCdBlocks)), sim::PacketSetup{},
                             sim::CdImageFormat::Cooked2048);
    // The control pointer is taken before the move, because cd is null afterwards. Moving a
    // unique_ptr does not move the object, so the pointer stays good; the same holds for the raw
    // wrapper pointer below.
    auto* control = sim::AsPacketDevice(cd.get());
    auto wrapper = std::make_unique<StuckDataPhase>(std::move(cd));
    auto* raw = wrapper.get();
    auto machine = std::make_unique<sim::Machine>(config, std::move(wrapper));
    // Nothing is stuck yet, so loading and identification go straight through to the CD-ROM. A
    // test calls Stick afterwards.
    machine->Load();
    return {raw, control, std::move(machine)};
}

// The device offers 100 words and then lets go. All of them must be read away, and the READ must
// then run on the same device without a reset and return its own data with no 0xDEAD words in it.
TEST(StuckDataPhase, DeviceThatLetsGoIsDrainedAndTheRequestGoesOn)
{
    auto s = LoadStuck();
    s.device->Stick(100);
    auto r = s.machine->Run(DataIn(Read10Cdb(4, 1), 2048));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), ImageSlice(PatternImage(kCdBlocks), 4, 1));
    EXPECT_EQ(s.device->words_read(), 100u);
    EXPECT_EQ(s.machine->reset_detected(), 0u);
    EXPECT_TRUE(s.machine->violations().empty());
}

// With no limit set, the drain itself has to stop. It reads 65536 words, which is 128 KiB, and
// then falls back to a reset that ends the request with SRB_STATUS_BUS_RESET instead of sending
// it.
TEST(StuckDataPhase, DeviceStillOfferingAfter65536WordsIsResetAndReidentified)
{
    auto s = LoadStuck();
    const auto seen = s.cd->commands_seen();
    s.device->Stick(0);
    s.machine->trace().Clear();
    auto r = s.machine->Run(DataIn(Read10Cdb(4, 1), 2048));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(s.device->words_read(), 65536u);
    // The wrapper leaves the stuck state without a limit only through a reset, so this confirms
    // that the reset reached the device.
    EXPECT_FALSE(s.device->stuck());
    EXPECT_EQ(s.machine->reset_detected(), 1u);
    EXPECT_EQ(AdapterOf(*s.machine).ExpectingInterrupt, 0);
    EXPECT_EQ(s.cd->commands_seen(), seen);  // the READ never went out
    // DEVICE RESET, then IDENTIFY PACKET DEVICE; no PACKET.
    EXPECT_EQ(s.machine->trace().Writes(sim::Reg::Command), (std::vector<std::uint32_t>{0x08, 0xA1}));
    EXPECT_TRUE(s.machine->violations().empty());

    // The device works again afterwards.
    auto again = s.machine->Run(DataIn(Read10Cdb(4, 1), 2048));
    EXPECT_EQ(again->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(again->Data(), ImageSlice(PatternImage(kCdBlocks), 4, 1));
}

// A model text with "UJD" at 0..2 and "110" at 4..6 marks the drive that
// mishandles START STOP UNIT and needs longer time-outs.
CdOptions QuirkDrive()
{
    CdOptions options;
    options.setup.identity.model = "UJDA110 CD-ROM";
    return options;
}

// The driver answers START STOP UNIT for this drive by itself. The test covers that answer with a
// sense buffer and without one, and then shows that a drive with another model text does receive
// the command.
TEST(ModelQuirk, StartStopUnitIsRefusedWithoutSendingIt)
{
    auto m = LoadCdRom(QuirkDrive());
    ASSERT_EQ(AdapterOf(*m).ModelQuirk, 1);
    const auto seen = Device(*m)->commands_seen();

    auto rq = NoData({SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x02, 0});
    rq.sense_initial = Bytes(18, 0);
    // The sense buffer starts with old content: the valid bit in byte 0 and 0x20 in byte 2. The
    // expected result drops the first but keeps the second, so byte 2 reads 0x25, the old 0x20
    // combined with sense key 0x05.
    rq.sense_initial[0] = 0x80;
    rq.sense_initial[2] = 0x20;
    auto r = m->Run(rq);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(SenseSummary(r->Sense()), (Bytes{0x70, 0x25, 0x0B, 0x20, 0x00}));  // no stale valid bit
    EXPECT_EQ(Device(*m)->commands_seen(), seen);

    auto noSense = NoData({SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x02, 0});
    noSense.sense_length = 0;
    auto r2 = m->Run(noSense);
    EXPECT_EQ(r2->srb_status(), SRB_STATUS_ERROR);  // no sense buffer: no autosense claimed
    EXPECT_EQ(r2->scsi_status(), SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(Device(*m)->commands_seen(), seen);
    EXPECT_TRUE(m->violations().empty());

    // Any other drive gets the command.
    auto plain = LoadCdRom();
    auto sent = plain->Run(NoData({SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x01, 0}));
    EXPECT_EQ(sent->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Device(*plain)->last_opcode(), SCSIOP_START_STOP_UNIT);
}

// The second time-out of the record decides for both. On the quirk drive the values 1 and 15 raise
// both entries to 60, while 16 is long enough and 0 is left alone. The first entry, 7, does not
// trigger anything: it stays 7 next to 16.
TEST(RequestRecord, ShortTimeoutsAreRaisedForTheQuirkDrive)
{
    const struct {
        bool quirk;
        USHORT second;
        USHORT expected0, expected1;
    } cases[] = {
        {true, 15, 60, 60}, {true, 1, 60, 60}, {true, 16, 7, 16}, {true, 0, 7, 0}, {false, 15, 7, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "quirk " << c.quirk << " second " << c.second);
        auto m = LoadCdRom(c.quirk ? QuirkDrive() : CdOptions{});
        auto rq = DataIn(Read10Cdb(0, 1), 2048);
        rq.record_timeout[0] = 7;
        rq.record_timeout[1] = c.second;
        auto r = m->Run(rq);
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r->record_timeout(0), c.expected0);
        EXPECT_EQ(r->record_timeout(1), c.expected1);
    }
}

// The quirk drive is chosen because it is the one whose time-outs get extended. The request must
// succeed even though there is no record to extend.
TEST(RequestRecord, WithoutARecordNothingIsExtended)
{
    auto m = LoadCdRom(QuirkDrive());
    auto rq = DataIn(Read10Cdb(0, 1), 2048);
    rq.has_record = false;
    auto r = m->Run(rq);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(m->violations().empty());
}

// READ CD takes its byte count from the port driver's request record, but
// never more than the SRB's buffer holds.
TEST(RequestRecord, ReadCdByteCountComesFromTheRecord)
{
    // READ CD of one block at address 6. The flag byte 0x10 asks for user data alone, which is
    // 2048 bytes for this image.
    const Bytes readCd = {SCSIOP_READ_CD, 0, 0, 0, 0, 6, 0, 0, 1, 0x10, 0, 0};
    const struct {
        bool record;
        std::uint32_t recordBytes;
        std::uint32_t buffer;
        std::uint32_t expected;
    } cases[] = {
        {true, 2048, 4096, 2048},
        {true, 8192, 2048, 2048},  // a record larger than the buffer is not trusted
        {false, 2048, 2048, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "record " << c.record << " bytes " << c.recordBytes);
        auto m = LoadCdRom();
        m->trace().Clear();
        auto rq = DataIn(readCd, c.buffer);
        rq.has_record = c.record;
        rq.record_byte_count = c.recordBytes;
        auto request = m->Submit(rq);
        // Submit returns after the command was started, so the length can be checked as the driver
        // rewrote it in the SRB, before completion sets it again.
        EXPECT_EQ(request->srb().DataTransferLength, c.expected);
        EXPECT_EQ(AdapterOf(*m).TransferLength, c.expected);
        // The same length goes to the device as its byte count limit: 2048 is 0x0800, so 0x00 is
        // written to the low register and 0x08 to the high one. Without a record both are zero.
        EXPECT_EQ(m->trace().Writes(sim::Reg::CylinderLow),
                  (std::vector<std::uint32_t>{c.expected & 0xFF}));
        EXPECT_EQ(m->trace().Writes(sim::Reg::CylinderHigh),
                  (std::vector<std::uint32_t>{(c.expected >> 8) & 0xFF}));
        ASSERT_TRUE(m->Wait(*request));
        if (c.expected != 0) {
            EXPECT_EQ(request->srb_status(), SRB_STATUS_SUCCESS);
            // Just the first 2048 bytes are compared, because the first case has a buffer of 4096
            // bytes that the transfer fills halfway.
            EXPECT_EQ(Bytes(request->data(), request->data() + 2048), ImageSlice(PatternImage(kCdBlocks), 6, 1));
        } else {
            // Nothing is asked for and nothing reaches the caller's buffer.
            EXPECT_EQ(request->data_transfer_length(), 0u);
            EXPECT_EQ(request->Data(), Bytes(c.buffer, 0));
        }
        EXPECT_TRUE(m->violations().empty());
    }
}

// The byte count registers hold 16 bits together. 31 blocks are 63488 bytes, or 0xF800, and still
// fit; 32 blocks are 65536, or 0x10000, whose low 16 bits would be zero, so 0xFFFF is written
// instead. The data must arrive complete either way.
TEST(ByteCount, LimitsOfSixteenBitsAreFilledWithOnes)
{
    const struct {
        std::uint16_t blocks;
        std::uint32_t low, high;
    } cases[] = {{1, 0x00, 0x08}, {31, 0x00, 0xF8}, {32, 0xFF, 0xFF}, {40, 0xFF, 0xFF}};
    const Bytes image = PatternImage(kCdBlocks);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocks);
        auto m = LoadCdRom();
        m->config().port.enforce_transfer_limit = false;  // 40 blocks: past what a compliant port hands over
        m->trace().Clear();
        auto r = m->Run(DataIn(Read10Cdb(2, c.blocks), c.blocks * 2048u));
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r->Data(), ImageSlice(image, 2, c.blocks));
        EXPECT_EQ(m->trace().Writes(sim::Reg::CylinderLow), (std::vector<std::uint32_t>{c.low}));
        EXPECT_EQ(m->trace().Writes(sim::Reg::CylinderHigh), (std::vector<std::uint32_t>{c.high}));
        EXPECT_TRUE(m->violations().empty());
    }
}

// TEST UNIT READY and REQUEST SENSE are watched by the poll timer; other
// commands only on an adapter without an interrupt.
TEST(PollTimer, RequestedForStatusCommandsAndWithoutAnInterrupt)
{
    const struct {
        const char* arguments;
        Bytes cdb;
        std::uint32_t length;
        bool timer;
    } cases[] = {
        {"pio", {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, true},
        {"pio", {SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, true},
        {"pio", Read10Cdb(0, 1), 2048, false},
        {"pio noint", Read10Cdb(0, 1), 2048, true},
    };
    // Both ways of sending the packet are tried, since HwStartIo ends at a different point in each
    // and the timer request must not depend on that.
    for (bool interruptDrq : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.arguments << " opcode " << int(c.cdb[0]) << " drq " << interruptDrq);
            CdOptions options;
            options.arguments = c.arguments;
            options.setup.interrupt_drq = interruptDrq;
            auto m = LoadCdRom(options);
            m->trace().Clear();
            auto request = m->Submit(c.length ? DataIn(c.cdb, c.length) : NoData(c.cdb));
            const std::size_t start = EntryIndex(m->trace(), "HwStartIo");
            std::size_t timers = 0;
            // The count is limited to HwStartIo, so timers requested later, while the command is
            // being served, do not disturb it. Exactly one request is expected, not merely at
            // least one.
            for (std::size_t i = start; i < EntryEnd(m->trace(), start); ++i) {
                const sim::Event& e = m->trace().events()[i];
                if (e.kind == sim::EventKind::Notify && e.value == RequestTimerCall) ++timers;
            }
            EXPECT_EQ(timers, c.timer ? 1u : 0u);
            ASSERT_TRUE(m->Wait(*request));
            EXPECT_EQ(request->srb_status(), SRB_STATUS_SUCCESS);
            EXPECT_TRUE(m->violations().empty());
        }
    }
}

// The device accepts PACKET but never raises DRQ for it. The polling in HwStartIo must run out and
// fail the request there, which is why the request is already complete after Submit, without a
// wait.
TEST(PacketPhase, DeviceThatNeverAsksForThePacketFailsTheRequest)
{
    auto m = LoadCdRom();
    sim::MutableFaults(m->device())->no_packet_phase = true;
    m->trace().Clear();
    const auto before = m->clock().Now();
    auto request = m->Submit(DataIn(Read10Cdb(0, 1), 2048));
    ASSERT_TRUE(request->completed());
    EXPECT_EQ(request->srb_status(), SRB_STATUS_ERROR);
    EXPECT_EQ(AdapterOf(*m).ExpectingInterrupt, 0);
    // CurrentSrb and ExpectingInterrupt must both be cleared. Otherwise a late interrupt could be
    // taken as belonging to a request that was already handed back.
    EXPECT_EQ(AdapterOf(*m).CurrentSrb, nullptr);
    EXPECT_TRUE(m->trace().Writes(sim::Reg::DataPath).empty());
    // Bounded: one BSY wait of about 3 s and 1000 DRQ rounds.
    EXPECT_LT(m->clock().Now() - before, 4'000'000u);
    EXPECT_TRUE(m->violations().empty());
}

}  // namespace
