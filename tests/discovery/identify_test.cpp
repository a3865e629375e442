// IDENTIFY DEVICE and IDENTIFY PACKET DEVICE: the pre-check, the retry
// around a reset, the data, the drain, and the flags of a packet device.
#include <cstring>

#include "support/discovery_fixture.h"
#include "support/adapter_of.h"

namespace discovery_test {
namespace {

// 256 distinct words, so a lost, doubled or swapped word shows.
void FillPattern(ScriptedDevice& dev)
{
    auto& w = dev.identify();
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint16_t>(0x9E37 * (i + 1));
}

std::vector<std::uint8_t> Bytes(const std::array<std::uint16_t, 256>& words, std::size_t count)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < words.size() && out.size() < count; ++i) {
        out.push_back(static_cast<std::uint8_t>(words[i]));
        out.push_back(static_cast<std::uint8_t>(words[i] >> 8));
    }
    out.resize(count);
    return out;
}

// The whole stack, each transfer mode: IDENTIFY data always crosses as one
// 16-bit burst and lands byte for byte.
TEST(IdentifyData, ArrivesByteExactInEveryTransferMode)
{
    struct ModeCase {
        const char* arguments;
        ULONG mode;
    };
    for (const ModeCase& c : {ModeCase{"", TRANSFER_MODE_IO32}, ModeCase{"pio", TRANSFER_MODE_IO16},
                              ModeCase{"mmio", TRANSFER_MODE_WINDOW}}) {
        SCOPED_TRACE(c.arguments);
        auto dev = Disk();
        FillPattern(*dev);
        // A geometry that discovery keeps as it is: 1000 x 16 x 63 sectors.
        auto& w = dev->identify();
        w[1] = 1000, w[3] = 16, w[6] = 63, w[47] = 0x8010, w[49] = 0x0200;
        w[60] = static_cast<std::uint16_t>(1000 * 16 * 63), w[61] = (1000 * 16 * 63) >> 16;
        const auto words = w;
        sim::Machine m(Config(c.arguments), std::move(dev));
        m.FindAdapterOnly();
        m.trace().Clear();
        m.Initialize();
        const AdapterRecord& a = AdapterOf(m);
        ASSERT_EQ(a.TransferMode, c.mode);
        EXPECT_EQ(a.DevicePresent, 1);
        EXPECT_EQ(a.DeviceIsAtapi, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(a.IdentifyBuffer, a.IdentifyBuffer + 512), Bytes(words, 512));
        EXPECT_EQ(std::vector<std::uint8_t>(a.IdentifyData, a.IdentifyData + 124), Bytes(words, 124));
        EXPECT_EQ(BurstLog(m.trace()), "51 58 r16x256 50");
        EXPECT_TRUE(m.violations().empty());
    }
}

// The simulator's own disk model, in each mode: the same IDENTIFY data,
// its text fields in ATA byte order.
TEST(IdentifyData, DiskModelIdentifiesAlikeInEveryMode)
{
    std::vector<std::vector<std::uint8_t>> seen;
    for (const char* arguments : {"", "pio", "mmio"}) {
        SCOPED_TRACE(arguments);
        sim::DiskSetup setup;
        sim::Machine m(Config(arguments), sim::MakeAtaDisk(Sparse(1000 * 16 * 63), setup));
        m.Load();
        const AdapterRecord& a = AdapterOf(m);
        EXPECT_EQ(a.DevicePresent, 1);
        EXPECT_EQ(a.DeviceIsAtapi, 0);
        EXPECT_EQ(ModelText(a, 27, 20), "PCATA SIM DISK");
        EXPECT_EQ(IdentifyWord(&a, 60) | (IdentifyWord(&a, 61) << 16), 1000 * 16 * 63);
        seen.emplace_back(a.IdentifyData, a.IdentifyData + 124);
        EXPECT_TRUE(m.violations().empty());
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
}

// A status of 0x50 to 0x53 after selection sends IDENTIFY DEVICE at once;
// anything else resets the device first and checks that it came back as a
// disk.
TEST(IssueIdentify, PreCheckRunsUnlessTheDiskLooksReady)
{
    struct Case {
        std::uint8_t status;
        std::vector<std::uint8_t> commands;
    };
    const Case cases[] = {
        {0x50, {ATA_CMD_IDENTIFY}},
        {0x53, {ATA_CMD_IDENTIFY}},
        {0x54, {ATA_CMD_DEVICE_RESET, ATA_CMD_IDENTIFY}},
        {0x00, {ATA_CMD_DEVICE_RESET, ATA_CMD_IDENTIFY}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << int(c.status));
        auto dev = Disk();
        FillPattern(*dev);
        dev->set_status(c.status);
        FoundAdapter f(std::move(dev));
        EXPECT_TRUE(IssueIdentify(f.adapter(), 0, ATA_CMD_IDENTIFY));
        EXPECT_EQ(f.device->commands(), c.commands);
        const bool prechecked = c.commands.size() > 1;
        const std::vector<std::uint32_t> pulse =
            prechecked ? std::vector<std::uint32_t>{0x0C, 0x08} : std::vector<std::uint32_t>{};
        EXPECT_EQ(f.machine.trace().Writes(sim::Reg::DeviceControl), pulse);
        const auto words = f.device->identify();
        EXPECT_EQ(std::vector<std::uint8_t>(f.adapter()->IdentifyBuffer, f.adapter()->IdentifyBuffer + 512),
                  Bytes(words, 512));
    }
}

// After the pre-check's software reset only 0x50 and 0x52 (DRDY, DSC, with
// or without the index bit) count as a disk that came back.
TEST(IssueIdentify, DiskThatDoesNotSettleAfterThePreCheckResetIsRefused)
{
    struct Case {
        std::uint8_t settled;  // the status the disk shows after the reset
        bool accepted;
    };
    const Case cases[] = {
        {0x50, true},
        {0x52, true},
        {0x51, false},  // ERR
        {0x53, false},
        {0x41, false},  // DRDY without DSC
        {0x58, false},  // DRQ
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "settled at 0x" << std::hex << int(c.settled));
        auto dev = Disk();
        FillPattern(*dev);
        dev->set_idle_status(c.settled);
        dev->set_status(0x00);  // not ready when selected: the pre-check runs
        FoundAdapter f(std::move(dev));
        std::memset(f.adapter()->IdentifyData, 0x5A, 124);
        EXPECT_EQ(IssueIdentify(f.adapter(), 0, ATA_CMD_IDENTIFY), c.accepted);
        const auto expected = c.accepted ? std::vector<std::uint8_t>{ATA_CMD_DEVICE_RESET, ATA_CMD_IDENTIFY}
                                         : std::vector<std::uint8_t>{ATA_CMD_DEVICE_RESET};
        EXPECT_EQ(f.device->commands(), expected);
        EXPECT_EQ(f.machine.trace().Writes(sim::Reg::DeviceControl), (std::vector<std::uint32_t>{0x0C, 0x08}));
        if (c.accepted) {
            EXPECT_EQ(std::vector<std::uint8_t>(f.adapter()->IdentifyData, f.adapter()->IdentifyData + 124),
                      Bytes(f.device->identify(), 124));
        } else {
            EXPECT_EQ(f.adapter()->IdentifyData[0], 0x5A);
            EXPECT_EQ(BurstLog(f.machine.trace()), "") << "no data may be read";
        }
    }
}

// Something that settles like a disk but does not hold the select value
// after the reset is no disk to send IDENTIFY DEVICE to.
TEST(IssueIdentify, PreCheckRefusesADeviceThatDoesNotHoldTheSelectValue)
{
    for (std::uint8_t reads : {0x00, 0xB0, 0xE0}) {
        SCOPED_TRACE(testing::Message() << "drive/head reads 0x" << std::hex << int(reads));
        auto dev = Disk();
        FillPattern(*dev);
        dev->set_status(0x00);
        FoundAdapter f(std::move(dev));
        f.device->drive_head_reads = reads;
        std::memset(f.adapter()->IdentifyData, 0x5A, 124);
        EXPECT_FALSE(IssueIdentify(f.adapter(), 0, ATA_CMD_IDENTIFY));
        EXPECT_EQ(f.device->commands(), (std::vector<std::uint8_t>{ATA_CMD_DEVICE_RESET}));
        EXPECT_EQ(f.machine.trace().Writes(sim::Reg::DeviceControl), (std::vector<std::uint32_t>{0x0C, 0x08}))
            << "refused after the software reset";
        EXPECT_EQ(BurstLog(f.machine.trace()), "");
        EXPECT_EQ(f.adapter()->IdentifyData[0], 0x5A);
    }
}

// Writes to the cylinder registers and the command register, in order:
// "CH=02 CL=00 C=EC".
std::string CylinderAndCommandWrites(const sim::Trace& trace)
{
    return WritesAsText(trace, {{sim::Reg::CylinderHigh, "CH"}, {sim::Reg::CylinderLow, "CL"}, {sim::Reg::Command, "C"}});
}

// Both commands go out with the byte count limit of 512 bytes in the
// cylinder registers, high byte first, written once after the pre-check.
TEST(IssueIdentify, ByteCountLimitOf512IsWrittenBeforeTheCommand)
{
    struct Case {
        const char* name;
        ScriptedDevice::Persona persona;
        std::uint8_t status;
        UCHAR command;
        const char* writes;
    };
    const Case cases[] = {
        {"disk ready", ScriptedDevice::Persona::Disk, 0x50, ATA_CMD_IDENTIFY, "CH=02 CL=00 C=EC"},
        {"disk after the pre-check", ScriptedDevice::Persona::Disk, 0x00, ATA_CMD_IDENTIFY,
         "C=08 CH=02 CL=00 C=EC"},
        {"packet device", ScriptedDevice::Persona::Packet, 0x00, ATA_CMD_IDENTIFY_PACKET, "CH=02 CL=00 C=A1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = std::make_unique<ScriptedDevice>(c.persona);
        FillPattern(*dev);
        dev->set_status(c.status);
        FoundAdapter f(std::move(dev));
        EXPECT_TRUE(IssueIdentify(f.adapter(), 0, c.command));
        EXPECT_EQ(CylinderAndCommandWrites(f.machine.trace()), c.writes);
    }
}

// A packet device refuses IDENTIFY DEVICE. Idle at 0x00 it meets the
// pre-check's reset and shows its signature; showing DRDY it gets the
// command and is caught by its signature after the first failed DRQ wait.
TEST(IssueIdentify, PacketDeviceRefusesIdentifyDeviceWithItsSignature)
{
    for (std::uint8_t idle : {0x00, 0x50}) {
        SCOPED_TRACE(testing::Message() << "idle 0x" << std::hex << int(idle));
        auto dev = PacketDevice();
        FillPattern(*dev);
        dev->set_idle_status(idle);
        dev->packet_reset_status = idle;
        FoundAdapter f(std::move(dev));
        std::memset(f.adapter()->IdentifyData, 0x5A, 124);
        std::memset(f.adapter()->IdentifyBuffer, 0x5A, 512);
        EXPECT_FALSE(IssueIdentify(f.adapter(), 0, ATA_CMD_IDENTIFY));
        const auto expected = idle == 0x00 ? std::vector<std::uint8_t>{ATA_CMD_DEVICE_RESET}
                                           : std::vector<std::uint8_t>{ATA_CMD_IDENTIFY};
        EXPECT_EQ(f.device->commands(), expected);
        if (idle == 0x50) {
            EXPECT_EQ(f.machine.trace().Reads(sim::Reg::AltStatus).size(), 1u + 1000u)
                << "the not-busy check, one DRQ wait, then the signature ends it";
        }
        EXPECT_EQ(BurstLog(f.machine.trace()), "") << "no data may be read";
        EXPECT_EQ(f.adapter()->IdentifyData[0], 0x5A);
        EXPECT_EQ(f.adapter()->IdentifyBuffer[511], 0x5A);
    }
}

// The simulator's CD-ROM says the same through the whole stack.
TEST(IssueIdentify, CdRomModelRefusesIdentifyDevice)
{
    sim::Machine m(Config(), sim::MakeCdRom(nullptr, sim::PacketSetup{}));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DeviceIsAtapi, 1);
    std::memset(AdapterOf(m).IdentifyData, 0x5A, 124);
    m.trace().Clear();
    EXPECT_FALSE(IssueIdentify(&AdapterOf(m), 0, ATA_CMD_IDENTIFY));
    EXPECT_EQ(AdapterOf(m).IdentifyData[0], 0x5A);
    EXPECT_EQ(BurstLog(m.trace()), "");
    EXPECT_TRUE(m.violations().empty());
}

// Words 0 of IDENTIFY PACKET DEVICE raise InterruptDrq (bit 5) and
// DeviceIsTape (bits 11:8 = 1); neither is ever cleared, and IDENTIFY
// DEVICE raises neither.
TEST(IssueIdentify, PacketDeviceFlagsFromWordZero)
{
    struct Case {
        std::uint16_t word0;
        UCHAR drq_before, tape_before;
        UCHAR drq_after, tape_after;
    };
    const Case cases[] = {
        {0x85A0, 0, 0, 1, 0},  // CD-ROM, interrupt before the packet
        {0x8180, 0, 0, 0, 1},  // sequential access
        {0x9100, 0, 0, 0, 1},  // type 0x11: only bits 11:8 count
        {0x8500, 0, 0, 0, 0},
        {0x8500, 1, 1, 1, 1},  // never cleared
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "word 0 = 0x" << std::hex << c.word0);
        auto dev = PacketDevice();
        dev->identify()[0] = c.word0;
        FoundAdapter f(std::move(dev));
        AdapterRecord* a = f.adapter();
        a->InterruptDrq = c.drq_before;
        a->DeviceIsTape = c.tape_before;
        EXPECT_TRUE(IssueIdentify(a, 0, ATA_CMD_IDENTIFY_PACKET));
        EXPECT_EQ(a->InterruptDrq, c.drq_after);
        EXPECT_EQ(a->DeviceIsTape, c.tape_after);
        EXPECT_EQ(IdentifyWord(a, 0), c.word0);
    }
    for (std::uint16_t word0 : {0x85A0, 0x8180}) {
        auto dev = Disk();
        dev->identify()[0] = word0;
        FoundAdapter f(std::move(dev));
        EXPECT_TRUE(IssueIdentify(f.adapter(), 0, ATA_CMD_IDENTIFY));
        EXPECT_EQ(f.adapter()->InterruptDrq, 0);
        EXPECT_EQ(f.adapter()->DeviceIsTape, 0);
    }
}

// ERR together with DRQ fails IDENTIFY DEVICE before any data is read;
// IDENTIFY PACKET DEVICE ignores ERR and takes the data.
TEST(IssueIdentify, ErrorWithDataRequestFailsOnlyIdentifyDevice)
{
    {
        auto dev = Disk();
        FillPattern(*dev);
        dev->identify_drq_status = 0x59;
        FoundAdapter f(std::move(dev));
        EXPECT_FALSE(IssueIdentify(f.adapter(), 0, ATA_CMD_IDENTIFY));
        EXPECT_EQ(BurstLog(f.machine.trace()), "");
    }
    {
        auto dev = PacketDevice();
        FillPattern(*dev);
        dev->identify_drq_status = 0x59;
        FoundAdapter f(std::move(dev));
        EXPECT_TRUE(IssueIdentify(f.adapter(), 0, ATA_CMD_IDENTIFY_PACKET));
        EXPECT_EQ(IdentifyWord(f.adapter(), 61), f.device->identify()[61]);
    }
}

// A device that keeps DRQ past the 256 words is drained by single reads,
// outside any burst, at most 65536 of them.
TEST(IssueIdentify, EndlessDataIsDrainedWithinTheBound)
{
    auto dev = PacketDevice();
    FillPattern(*dev);
    dev->endless_data = true;
    FoundAdapter f(std::move(dev), Config("", /*trace=*/true));
    EXPECT_TRUE(IssueIdentify(f.adapter(), 0, ATA_CMD_IDENTIFY_PACKET));
    EXPECT_EQ(f.device->extra_words_read(), 65536u);
    const std::string log = BurstLog(f.machine.trace());
    EXPECT_EQ(log.substr(0, 17), "51 58 r16x256 50 ");
    EXPECT_EQ(f.machine.data_path_register(), DATA_PATH_IDLE);
    // Every drained word is a lone 16-bit read after the burst closed.
    EXPECT_EQ(log.size(), std::string("51 58 r16x256 50").size() + 65536 * std::string(" r16").size());
}

TEST(IssueIdentify, DiskModelExtraWordsAreDrained)
{
    sim::DiskSetup setup;
    setup.faults.extra_drq_words = true;
    sim::Machine m(Config(), sim::MakeAtaDisk(Sparse(1000 * 16 * 63), setup));
    m.Load();
    EXPECT_EQ(AdapterOf(m).DevicePresent, 1);
    EXPECT_EQ(ModelText(AdapterOf(m), 27, 20), "PCATA SIM DISK");
    EXPECT_GT(m.trace().Reads(sim::Reg::Data).size(), 0u) << "the extra words were not read";
    EXPECT_TRUE(m.violations().empty());
}

// A disk that ignores the first IDENTIFY DEVICE: four DRQ waits fail, the
// reset follows, the command is written again and its data counts.
TEST(IssueIdentify, DeviceThatAnswersOnlyAfterAReset)
{
    sim::DiskSetup setup;
    setup.faults.answer_only_after_reset = true;
    sim::Machine m(Config(), sim::MakeAtaDisk(Sparse(1000 * 16 * 63), setup));
    m.FindAdapterOnly();
    m.trace().Clear();
    const std::uint64_t start = m.clock().Now();
    EXPECT_TRUE(IssueIdentify(&AdapterOf(m), 0, ATA_CMD_IDENTIFY));
    EXPECT_EQ(m.trace().Writes(sim::Reg::Command),
              (std::vector<std::uint32_t>{ATA_CMD_IDENTIFY, ATA_CMD_DEVICE_RESET, ATA_CMD_IDENTIFY}));
    // The byte count limit goes out once, before the first command.
    EXPECT_EQ(CylinderAndCommandWrites(m.trace()), "CH=02 CL=00 C=EC C=08 C=EC");
    EXPECT_EQ(ModelText(AdapterOf(m), 27, 20), "PCATA SIM DISK");
    // Four DRQ waits of about 0.2 s and a reset of over a second came first.
    EXPECT_GT(m.clock().Now() - start, 4 * 200'000u + 1'001'000u);
    EXPECT_TRUE(m.violations().empty());
}

// A device that never offers data: eight DRQ waits around one reset, then
// false with nothing read.
TEST(IssueIdentify, DeviceThatNeverOffersDataFailsAfterEightWaits)
{
    auto dev = PacketDevice();
    FoundAdapter f(std::move(dev));
    f.device->forced_status = [](std::uint64_t) -> std::uint8_t { return 0x00; };
    EXPECT_FALSE(IssueIdentify(f.adapter(), 0, ATA_CMD_IDENTIFY_PACKET));
    EXPECT_EQ(f.device->commands(), (std::vector<std::uint8_t>{ATA_CMD_IDENTIFY_PACKET, ATA_CMD_DEVICE_RESET,
                                                               ATA_CMD_IDENTIFY_PACKET}));
    EXPECT_EQ(f.machine.trace().Reads(sim::Reg::AltStatus).size(),
              1u /* before the command */ + 4 * 1001u + 1u /* reset */ + 1u + 4 * 1001u);
    EXPECT_EQ(BurstLog(f.machine.trace()), "");
}

}  // namespace
}  // namespace discovery_test
