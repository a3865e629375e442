// The block length probe, called directly inside a loaded machine: its
// register protocol, its failures, the word counts of its data phase and
// the bound on ModeBuffer; then, through MODE SENSE, the block descriptor
// it leads to.
#include "support/packet_fixture.h"
#include "support/adapter_of.h"

namespace {

using namespace packet_test;

void SetPacket(AdapterRecord& adapter, const Bytes& packet)
{
    std::memset(adapter.Packet, 0, sizeof adapter.Packet);
    std::copy(packet.begin(), packet.end(), adapter.Packet);
}

const Bytes kReadCapacity = {SCSIOP_READ_CAPACITY};

TEST(Probe, ReadCapacityLandsInModeBuffer)
{
    auto m = LoadCdRom();
    AdapterRecord& adapter = AdapterOf(*m);
    SetPacket(adapter, kReadCapacity);
    adapter.DataPointer = reinterpret_cast<PUCHAR>(0x1234);
    adapter.WordsLeft = 5;
    adapter.TransferLength = 10;
    std::memset(ModeBuffer, 0xEE, MODE_BUFFER_SIZE);
    m->trace().Clear();

    EXPECT_TRUE(ProbeBlockLength(&adapter, 8));
    EXPECT_EQ(ModeBufferBytes(0, 9), (Bytes{0, 0, 0, kCdBlocks - 1, 0x00, 0x00, 0x08, 0x00, 0xEE}));
    EXPECT_EQ(Device(*m)->last_packet(), (Bytes{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const auto protocol = Protocol(m->trace(), 0, m->trace().events().size());
    const std::vector<std::string> begins = {
        "R AltStatus",      "R DriveHead",     "W DriveHead A0", "R DriveHead", "R AltStatus",
        "W DriveHead A0",   "R AltStatus",     "R DriveHead",    "R AltStatus", "W CylinderLow 08",
        "W CylinderHigh 00", "W Features 00",  "W Command A0",   "R Status",
    };
    ASSERT_GT(protocol.size(), begins.size());
    EXPECT_EQ(std::vector<std::string>(protocol.begin(), protocol.begin() + begins.size()), begins);
    // The data phase: byte count registers first, then 4 words in a 16-bit burst.
    const std::vector<std::string> data = {"R CylinderLow", "R CylinderHigh", "W DataPath 51", "W DataPath 58",
                                           "BR Data 4x16", "W DataPath 50"};
    EXPECT_NE(std::search(protocol.begin(), protocol.end(), data.begin(), data.end()), protocol.end());
    // It ends by taking the interrupt request back and re-enabling interrupts.
    EXPECT_EQ(std::vector<std::string>(protocol.end() - 2, protocol.end()),
              (std::vector<std::string>{"R Status", "W DeviceControl 08"}));

    // Nothing of the request in progress is touched.
    EXPECT_EQ(adapter.CurrentSrb, nullptr);
    EXPECT_EQ(adapter.ExpectingInterrupt, 0);
    EXPECT_EQ(adapter.DataPointer, reinterpret_cast<PUCHAR>(0x1234));
    EXPECT_EQ(adapter.WordsLeft, 5);
    EXPECT_EQ(adapter.TransferLength, 10u);
    EXPECT_TRUE(m->violations().empty());
}

TEST(Probe, NoCardMeansNoCommand)
{
    auto m = LoadCdRom();
    SetPacket(AdapterOf(*m), kReadCapacity);
    m->SetCardPresent(false);
    m->trace().Clear();
    EXPECT_FALSE(ProbeBlockLength(&AdapterOf(*m), 8));
    EXPECT_TRUE(m->trace().Writes(sim::Reg::Command).empty());
}

TEST(Probe, DeviceThatNeverAsksForThePacketFailsWithinTheBound)
{
    auto m = LoadCdRom();
    SetPacket(AdapterOf(*m), kReadCapacity);
    sim::MutableFaults(m->device())->no_packet_phase = true;
    m->trace().Clear();
    const auto before = m->clock().Now();
    EXPECT_FALSE(ProbeBlockLength(&AdapterOf(*m), 8));
    const auto protocol = Protocol(m->trace(), 0, m->trace().events().size());
    EXPECT_EQ(std::vector<std::string>(protocol.end() - 2, protocol.end()),
              (std::vector<std::string>{"R Status", "W DeviceControl 08"}));
    EXPECT_TRUE(m->trace().Writes(sim::Reg::DataPath).empty());
    EXPECT_LT(m->clock().Now() - before, 4'000'000u);
}

TEST(Probe, CheckConditionFailsTheProbe)
{
    auto m = LoadCdRom();
    SetPacket(AdapterOf(*m), kReadCapacity);
    sim::MutableFaults(m->device())->fail_opcode = SCSIOP_READ_CAPACITY;
    EXPECT_FALSE(ProbeBlockLength(&AdapterOf(*m), 8));
    EXPECT_TRUE(m->violations().empty());
}

// Odd data-in byte counts are rounded up to whole words.
TEST(Probe, WordCountsOfTheDataPhase)
{
    const struct {
        int delta;
        std::uint32_t words;
    } cases[] = {{-1, 4}, {0, 4}, {-2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        auto m = LoadCdRom();
        SetPacket(AdapterOf(*m), kReadCapacity);
        sim::MutableFaults(m->device())->data_bytes_delta = c.delta;
        m->trace().Clear();
        EXPECT_TRUE(ProbeBlockLength(&AdapterOf(*m), 8));
        EXPECT_EQ(m->trace().Count(sim::EventKind::BlockRead, sim::Reg::Data), 1u);
        for (const auto& e : m->trace().events()) {
            if (e.kind == sim::EventKind::BlockRead) {
                EXPECT_EQ(e.count, c.words);
            }
        }
    }
}

TEST(Probe, DataOutOfOddLengthSendsWholeWordsOnly)
{
    auto m = LoadCdRom();
    // MODE SELECT(10) with a 7-byte list: the probe takes it from ModeBuffer.
    SetPacket(AdapterOf(*m), {SCSIOP_MODE_SELECT10, 0x10, 0, 0, 0, 0, 0, 0, 7});
    m->trace().Clear();
    ProbeBlockLength(&AdapterOf(*m), 7);
    std::vector<std::uint32_t> written;
    for (const auto& e : m->trace().events()) {
        if (e.kind == sim::EventKind::BlockWrite && e.reg == sim::Reg::Data) written.push_back(e.count);
    }
    EXPECT_EQ(written, (std::vector<std::uint32_t>{6, 3}));  // the packet, then 3 data words
}

// A device offering more than ModeBuffer holds: 512 bytes are kept, the
// rest is read and dropped so the command still reaches its status phase.
TEST(Probe, DataBeyondModeBufferIsDrained)
{
    auto m = LoadCdRom();
    const Bytes image = PatternImage(kCdBlocks);
    SetPacket(AdapterOf(*m), Read10Cdb(7, 1));
    std::memset(ModeBuffer, 0, MODE_BUFFER_SIZE);
    m->trace().Clear();
    const auto before = m->clock().Now();
    EXPECT_TRUE(ProbeBlockLength(&AdapterOf(*m), 2048));
    EXPECT_EQ(ModeBufferBytes(0, MODE_BUFFER_SIZE), Bytes(image.begin() + 7 * 2048, image.begin() + 7 * 2048 + 512));
    EXPECT_EQ(m->trace().Count(sim::EventKind::Read, sim::Reg::Data), 768u);
    // The status phase came at once, not at the end of its 0.5 s wait.
    EXPECT_LT(m->clock().Now() - before, 100'000u);
    EXPECT_TRUE(m->violations().empty());
}

// --- The block descriptor the probe leads to, seen by the caller ---------------

Bytes ModeSense6Descriptor(sim::Machine& m)
{
    auto r = m.Run(DataIn({SCSIOP_MODE_SENSE6, 0, 0x3F, 0, 0xFC, 0}, 0xFC));
    EXPECT_TRUE(r->srb_status() == SRB_STATUS_SUCCESS || r->srb_status() == SRB_STATUS_DATA_OVERRUN)
        << sim::SrbStatusName(r->srb_status());
    EXPECT_GE(r->data_transfer_length(), 12u);
    const Bytes data = r->Data();
    return Bytes(data.begin() + 4, data.begin() + 12);
}

TEST(ProbeOutcome, CdRomDescriptorCarriesTheBlockSize)
{
    auto m = LoadCdRom();
    EXPECT_EQ(ModeSense6Descriptor(*m), (Bytes{0, 0, 0, 0, 0x00, 0x00, 0x08, 0x00}));
    EXPECT_EQ(Device(*m)->last_opcode(), SCSIOP_MODE_SENSE10);

    // A block length chosen by MODE SELECT replaces the device's 2048.
    auto select = m->Run(DataOut({0x15, 0x10, 0, 0, 12, 0}, {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x09, 0x30}));
    ASSERT_EQ(select->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(ModeSense6Descriptor(*m), (Bytes{0, 0, 0, 0, 0x00, 0x00, 0x09, 0x30}));

    // So does it when the probe fails.
    sim::MutableFaults(m->device())->fail_opcode = SCSIOP_READ_CAPACITY;
    EXPECT_EQ(ModeSense6Descriptor(*m), (Bytes{0, 0, 0, 0, 0x00, 0x00, 0x09, 0x30}));
    EXPECT_TRUE(m->violations().empty());
}

// An optical device's 512 is its default and gives way to BlockSize; any
// other length it reports is its own and is kept.
TEST(ProbeOutcome, OpticalDeviceReportingItsOwnBlockLengthKeepsIt)
{
    const struct {
        std::uint32_t deviceBlock;
        Bytes descriptor;
    } cases[] = {{512, {0x00, 0x00, 0x10, 0x00}}, {2048, {0x00, 0x00, 0x08, 0x00}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviceBlock);
        sim::MachineConfig config;
        config.port.arguments = "pio";
        sim::Machine m(config, sim::MakeOpticalDrive(sim::MakeMemoryStore(Bytes(64 * c.deviceBlock, 0)),
                                                    sim::PacketSetup{}, c.deviceBlock));
        m.Load();
        ASSERT_EQ(PacketDeviceType(&AdapterOf(m)), DEVICE_TYPE_OPTICAL);
        auto select = m.Run(DataOut({0x15, 0x10, 0, 0, 12, 0}, {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x10, 0x00}));
        ASSERT_EQ(select->srb_status(), SRB_STATUS_SUCCESS);
        ASSERT_EQ(AdapterOf(m).BlockSize, 4096u);
        const Bytes descriptor = ModeSense6Descriptor(m);
        EXPECT_EQ(Bytes(descriptor.begin() + 4, descriptor.end()), c.descriptor);
        EXPECT_TRUE(m.violations().empty());
    }
}

}  // namespace
