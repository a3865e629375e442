// DiscoverDevices on the whole stack: what is found, the disk's geometry,
// its drive parameters and multiple count, and the packet device's model
// flags.
#include "support/discovery_fixture.h"
#include "support/adapter_of.h"

namespace discovery_test {
namespace {

// Runs discovery against simulated and scripted devices and checks which device is found, what is
// written to it and what the adapter record holds afterwards. FindAdapterOnly followed by
// Initialize is used where a test must change the record or clear the trace before discovery; Load
// is used elsewhere. Case tables follow the disk path through geometry, drive parameters and the
// SET MULTIPLE search, and the packet path through the model patterns. CommandsOf and
// ResetPulseAtEnd read the register trace, so they see only what was recorded since it was last
// cleared.
std::vector<std::uint8_t> CommandsOf(sim::Machine& m)
{
    std::vector<std::uint8_t> out;
    for (auto v : m.trace().Writes(sim::Reg::Command)) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

bool ResetPulseAtEnd(sim::Machine& m)
{
    // The last device control writes are 0x0C, a 50 ms stall, 0x08.
    std::vector<std::string> tail;
    // A stall is noted only straight after a reset write, so 0x0C, 50000 us, 0x08 gives reset,
    // stall50000, release. A wait made of two shorter stalls keeps just the first and fails, and
    // so does a further device control write after the release.
    for (const auto& e : m.trace().events()) {
        if (e.kind == sim::EventKind::Write && e.reg == sim::Reg::DeviceControl) {
            tail.push_back(e.value == 0x0C ? "reset" : e.value == 0x08 ? "release" : "other");
        } else if (e.kind == sim::EventKind::Stall && !tail.empty() && tail.back() == "reset") {
            tail.push_back("stall" + std::to_string(e.value));
        }
    }
    // The size test has to come first: the index is unsigned and would wrap on a list of fewer
    // than three entries.
    return tail.size() >= 3 && tail[tail.size() - 3] == "reset" && tail[tail.size() - 2] == "stall50000" &&
           tail.back() == "release";
}

TEST(DiscoverDevices, CdRomIsFoundThroughItsSignature)
{
    sim::Machine m(Config(), sim::MakeCdRom(nullptr, sim::PacketSetup{}));
    m.FindAdapterOnly();
    // Wrong on purpose, so that the 2048 checked below can only come from discovery.
    AdapterOf(m).BlockSize = 512;
    m.trace().Clear();
    m.Initialize();
    const AdapterRecord& a = AdapterOf(m);
    EXPECT_EQ(a.DevicePresent, 1);
    EXPECT_EQ(a.DeviceIsAtapi, 1);
    EXPECT_EQ(a.BlockSize, 2048u);
    EXPECT_EQ(a.CurrentSrb, nullptr);
    EXPECT_EQ(a.ExpectingInterrupt, 0);
    EXPECT_EQ(PacketDeviceType(&a), DEVICE_TYPE_CDROM);
    // No IDENTIFY DEVICE: the signature sends it straight to a reset and
    // IDENTIFY PACKET DEVICE.
    EXPECT_EQ(CommandsOf(m), (std::vector<std::uint8_t>{ATA_CMD_DEVICE_RESET, ATA_CMD_IDENTIFY_PACKET}));
    EXPECT_TRUE(m.trace().Writes(sim::Reg::DeviceControl).empty()) << "no reset pulse after a find";
    EXPECT_TRUE(m.violations().empty());
}

TEST(DiscoverDevices, DiskIsFoundThroughIdentifyDevice)
{
    sim::Machine m(Config(), sim::MakeAtaDisk(Sparse(1000 * 16 * 63), sim::DiskSetup{}));
    m.Load();
    const AdapterRecord& a = AdapterOf(m);
    EXPECT_EQ(a.DevicePresent, 1);
    EXPECT_EQ(a.DeviceIsAtapi, 0);
    const auto commands = CommandsOf(m);
    // The next lines index the list, so a shorter one must stop the test. SET MULTIPLE commands
    // may follow the first two.
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], ATA_CMD_IDENTIFY);
    EXPECT_EQ(commands[1], ATA_CMD_INIT_PARAMETERS);
    EXPECT_EQ(a.MultipleBlockCount, 8);
    EXPECT_EQ(sim::AsDisk(m.device())->multiple_count(), 8);
    EXPECT_TRUE(m.violations().empty());
}

TEST(DiscoverDevices, EmptyCardFindsNothingAndPulsesReset)
{
    sim::MachineConfig cfg = Config();
    cfg.card.empty = true;
    sim::Machine m(cfg);
    m.FindAdapterOnly();
    m.trace().Clear();
    m.Initialize();
    EXPECT_EQ(AdapterOf(m).DevicePresent, 0);
    EXPECT_EQ(AdapterOf(m).DeviceIsAtapi, 0);
    EXPECT_TRUE(CommandsOf(m).empty()) << "nothing may be sent to a floating bus";
    // One status read has to be enough to see that the slot is empty; a polling loop would read
    // more.
    EXPECT_EQ(m.trace().Reads(sim::Reg::AltStatus).size(), 1u);
    EXPECT_EQ(m.trace().Writes(sim::Reg::DeviceControl), (std::vector<std::uint32_t>{0x0C, 0x08}));
    EXPECT_TRUE(ResetPulseAtEnd(m));
    EXPECT_TRUE(m.violations().empty());
}

// Something holds the drive/head value but answers no command.
TEST(DiscoverDevices, SilentDeviceFindsNothingAndPulsesReset)
{
    sim::Machine m(Config(), sim::MakeEchoDevice());
    m.Load();
    EXPECT_EQ(AdapterOf(m).DevicePresent, 0);
    EXPECT_TRUE(ResetPulseAtEnd(m));
    EXPECT_TRUE(m.violations().empty());
}

TEST(DiscoverDevices, PacketDeviceThatFailsIdentifyIsNotPresent)
{
    auto dev = PacketDevice();
    dev->forced_status = [](std::uint64_t) -> std::uint8_t { return 0x00; };  // never DRQ
    sim::Machine m(Config(), std::move(dev));
    m.FindAdapterOnly();
    // The failure must clear the old flag, not merely leave it unset.
    AdapterOf(m).DevicePresent = 1;  // as a previous discovery left it
    m.Initialize();
    EXPECT_EQ(AdapterOf(m).DevicePresent, 0);
    EXPECT_TRUE(ResetPulseAtEnd(m));
}

// --- Disk geometry -----------------------------------------------------------

struct GeometryCase {
    const char* name;
    // On such a platform a disk below 0x880000 sectors gets 8 heads of 17 sectors. At that limit
    // the cylinder count outgrows 16 bits: 0x87FFFF / 136 = 65535, but 0x880000 / 136 = 65536.
    bool fixed_platform;
    std::uint16_t cylinders, heads, sectors;
    bool lba;
    std::uint32_t total_sectors;  // image size
    // Cylinders are total sectors / (wanted heads * wanted sectors), rounded down and cut to 16
    // bits: 80,000,000 / 1008 = 79365, which is stored as 79365 - 65536 = 13829.
    std::uint16_t want_cylinders, want_heads, want_sectors;
    // False for the rows with 54 sectors per track: the record gets a new geometry, but the disk
    // is told nothing.
    bool programmed;  // INITIALIZE DEVICE PARAMETERS and SET MULTIPLE MODE sent
};

// GoogleTest finds this function by argument type and prints the case name; without it a failing
// case is shown as raw bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

// 7 heads of 53 sectors become 14 of 52, and 371,000 / 728 = 509; with 15 heads only the sectors
// change, and 795,000 / 780 = 1019. 54 sectors per track become 16 by 63, 378,000 / 1008 = 375,
// but on the fixed platform 8 by 17 wins, 378,000 / 136 = 2779. A disk that reports 500 cylinders
// but holds 2,000,000 sectors gets 1984, so the capacity decides and not the reported count.
const GeometryCase kGeometryCases[] = {
    {"Chs53x7", false, 1000, 7, 53, false, 1000 * 7 * 53, 509, 14, 52, true},
    {"Chs53x15", false, 1000, 15, 53, false, 1000 * 15 * 53, 1019, 15, 52, true},
    {"Lba54x7Replaced", false, 1000, 7, 54, true, 1000 * 7 * 54, 375, 16, 63, false},
    {"OrdinaryKept", false, 1000, 16, 63, true, 1000 * 16 * 63, 1000, 16, 63, true},
    {"LbaCylindersRecomputed", false, 500, 16, 63, true, 2'000'000, 1984, 16, 63, true},
    {"CylindersKeptTo16Bits", false, 16383, 16, 63, true, 80'000'000, 13829, 16, 63, true},
    {"FixedPlatformBelowLimit", true, 8841, 16, 63, true, 0x87FFFF, 65535, 8, 17, true},
    {"FixedPlatformAtLimit", true, 8842, 16, 63, true, 0x880000, 8842, 16, 63, true},
    {"FixedPlatformOverRule54", true, 1000, 7, 54, true, 1000 * 7 * 54, 2779, 8, 17, false},
    {"OtherPlatformSmallDisk", false, 100, 16, 63, true, 100 * 16 * 63, 100, 16, 63, true},
};

// The parameterized tests run under the name Rules/DiskGeometry, so the plain TEST cases further
// down can use DiskGeometry without a fixture clash.
class DiskGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(DiskGeometry, RulesRewriteWordsAndProgramTheDisk)
{
    const GeometryCase& c = GetParam();
    sim::MachineConfig cfg = Config();
    // Has to come before the Machine is built, because the configuration is handed over at
    // construction.
    if (c.fixed_platform) UseFixedGeometryPlatform(cfg);
    sim::DiskSetup setup;
    setup.cylinders = c.cylinders;
    setup.heads = c.heads;
    setup.sectors = c.sectors;
    setup.lba = c.lba;
    sim::Machine m(cfg, sim::MakeAtaDisk(Sparse(c.total_sectors), setup));
    m.Load();
    const AdapterRecord& a = AdapterOf(m);
    // Stops the case if the platform was not recognised as intended, since the geometry expected
    // below would then follow other rules.
    ASSERT_EQ(FixedGeometryPlatform, c.fixed_platform ? 1 : 0);
    ASSERT_EQ(a.DevicePresent, 1);
    // Words 1, 3 and 6 of the identify data are cylinders, heads and sectors per track. Discovery
    // rewrites them in the record, so code that reads them later sees the new geometry.
    EXPECT_EQ(IdentifyWord(&a, 1), c.want_cylinders);
    EXPECT_EQ(IdentifyWord(&a, 3), c.want_heads);
    EXPECT_EQ(IdentifyWord(&a, 6), c.want_sectors);

    const auto init = InitParameters(m.trace());
    const auto trials = MultipleTrials(m.trace());
    if (c.programmed) {
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].first, c.want_heads - 1u) << "heads minus one, without 0xA0";
        EXPECT_EQ(init[0].second, c.want_sectors);
        EXPECT_FALSE(trials.empty());
        const sim::DiskControl* disk = sim::AsDisk(m.device());
        // The disk is asked as well, because cylinder, head and sector addresses reach the wrong
        // place if it and the record disagree.
        EXPECT_EQ(disk->current_heads(), c.want_heads);
        EXPECT_EQ(disk->current_sectors(), c.want_sectors);
    } else {
        EXPECT_TRUE(init.empty());
        EXPECT_TRUE(trials.empty());
        EXPECT_EQ(a.MultipleBlockCount, 0);
    }
    EXPECT_TRUE(m.violations().empty());
}

// Each row becomes a test that ends in its name, such as /Chs53x7, so names must be unique and
// contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rules, DiskGeometry, ::testing::ValuesIn(kGeometryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that reports no heads or no sectors per track must not divide by
// zero: it gets 16 heads of 63 sectors, and the disk is programmed so.
TEST(DiskGeometry, MissingHeadsOrSectorsFallBackTo16By63)
{
    struct Case {
        std::uint16_t heads, sectors;
        std::uint32_t lba;
        std::uint16_t want_cylinders;
    };
    // One missing value is enough to bring in 16 by 63: 0 heads of 63 sectors gives 2,016,000 /
    // 1008 = 2000 cylinders. With no capacity the count is 0, yet the disk still counts as present
    // and is programmed.
    const Case cases[] = {
        {0, 0, 1000 * 16 * 63, 1000},
        {0, 63, 2000 * 16 * 63, 2000},
        {16, 0, 1008, 1},
        {0, 0, 0, 0},  // no LBA and no geometry: nothing to divide
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.heads << " heads, " << c.sectors << " sectors, lba " << c.lba);
        auto dev = Disk();
        FillDiskIdentity(*dev, 0, c.heads, c.sectors, c.lba, 16);
        // Taken before the move, since dev is empty once the machine owns the device.
        ScriptedDevice* d = dev.get();
        sim::Machine m(Config(), std::move(dev));
        m.Load();
        const AdapterRecord& a = AdapterOf(m);
        EXPECT_EQ(a.DevicePresent, 1);
        EXPECT_EQ(IdentifyWord(&a, 1), c.want_cylinders);
        EXPECT_EQ(IdentifyWord(&a, 3), 16);
        EXPECT_EQ(IdentifyWord(&a, 6), 63);
        EXPECT_EQ(d->init_heads_register(), 0x0F);
        EXPECT_EQ(d->init_sectors(), 63);
    }
}

TEST(DiskGeometry, RefusedDriveParametersLeaveNoDeviceAndNoPulse)
{
    auto dev = Disk();
    FillDiskIdentity(*dev, 1000, 16, 63, 1000 * 16 * 63, 16);
    dev->refuse_init_parameters = true;
    ScriptedDevice* d = dev.get();
    sim::Machine m(Config(), std::move(dev));
    m.Load();
    EXPECT_EQ(AdapterOf(m).DevicePresent, 0);
    // The refusal ends the set-up at once, so no SET MULTIPLE trial follows.
    EXPECT_EQ(d->commands(), (std::vector<std::uint8_t>{ATA_CMD_IDENTIFY, ATA_CMD_INIT_PARAMETERS}));
    EXPECT_FALSE(ResetPulseAtEnd(m)) << "a disk was found, so no reset pulse";
}

// Drive/head, device control and command writes up to and including the
// first INITIALIZE DEVICE PARAMETERS: "DH=A0 C=EC DC=0C ... C=91".
std::string WritesUpToDriveParameters(const sim::Trace& trace)
{
    // Stopping at this command keeps the device control writes and commands of the SET MULTIPLE
    // search out of the text.
    return WritesAsText(trace, {{sim::Reg::DriveHead, "DH"}, {sim::Reg::DeviceControl, "DC"}, {sim::Reg::Command, "C"}},
                        ATA_CMD_INIT_PARAMETERS);
}

// A disk that shows ERR when selected after IDENTIFY gets a software reset
// before its drive parameters; one without ERR goes straight to them.
TEST(DiskGeometry, ErrorAfterSelectResetsTheDiskBeforeItsDriveParameters)
{
    for (const bool error : {false, true}) {
        SCOPED_TRACE(error ? "ERR after IDENTIFY" : "ready after IDENTIFY");
        auto dev = Disk();
        FillDiskIdentity(*dev, 1000, 16, 63, 1000 * 16 * 63, 16);
        // Bit 0 of 0x51 is ERR.
        if (error) dev->status_after_identify = 0x51;  // cleared by a reset
        ScriptedDevice* d = dev.get();
        sim::Machine m(Config(), std::move(dev));
        m.FindAdapterOnly();
        m.trace().Clear();
        m.Initialize();
        EXPECT_EQ(AdapterOf(m).DevicePresent, 1);
        EXPECT_EQ(d->init_heads_register(), 0x0F);
        EXPECT_EQ(d->init_sectors(), 63);
        // The probe's select, IDENTIFY's select and command, the set-up's
        // select, then (on ERR) the pulse, then heads minus one and 0x91.
        EXPECT_EQ(WritesUpToDriveParameters(m.trace()),
                  error ? "DH=A0 DH=A0 C=EC DH=A0 DC=0C DC=08 DH=0F C=91" : "DH=A0 DH=A0 C=EC DH=A0 DH=0F C=91");
        EXPECT_FALSE(ResetPulseAtEnd(m)) << "a disk was found";
        EXPECT_TRUE(m.violations().empty());
    }
}

// --- Multiple block count ------------------------------------------------------

struct MultipleCase {
    const char* name;
    const char* arguments;
    std::uint8_t disk_limit;  // IDENTIFY word 47 low byte
    // The counts sent with SET MULTIPLE, in order. Trials double from 2, and the last entry sends
    // the result once more, which also replaces a refused trial.
    std::vector<std::uint32_t> trials;
    UCHAR count;
};

void PrintTo(const MultipleCase& c, std::ostream* os) { *os << c.name; }

// Without an option the search stops at 8 even if the disk takes 16. Limit 6 allows 2 and 4, since
// 8 would exceed it, and 4 is then sent again. A disk that refuses 8 is put back to 4, and one
// that refuses even 2 gets 1. 128 is the last trial however large the limit, because the next
// doubling, 256, does not fit in a byte.
const MultipleCase kMultipleCases[] = {
    {"DefaultAcceptsAll", "", 16, {2, 4, 8, 8}, 8},
    {"DefaultRefuses8", "", 4, {2, 4, 8, 4}, 4},
    {"LimitSix", "mult=6", 16, {2, 4, 4}, 4},
    {"LimitTwo", "mult=2", 16, {2, 2}, 2},
    {"RefusesTwo", "", 1, {2, 1}, 1},
    {"LimitAbove128Keeps128", "mult=256", 128, {2, 4, 8, 16, 32, 64, 128, 128}, 128},
    {"HugeLimitStopsAt128", "mult=1000", 255, {2, 4, 8, 16, 32, 64, 128, 128}, 128},
    {"HugeLimitDiskRefuses128", "mult=256", 64, {2, 4, 8, 16, 32, 64, 128, 64}, 64},
    {"NoMultOption", "nomult", 16, {}, 0},
    {"DiskWithoutMultiple", "", 0, {}, 0},
};

class MultipleCount : public ::testing::TestWithParam<MultipleCase> {};

TEST_P(MultipleCount, SearchEndsAtTheLargestAcceptedCount)
{
    const MultipleCase& c = GetParam();
    sim::DiskSetup setup;
    setup.max_multiple = c.disk_limit;
    sim::Machine m(Config(c.arguments), sim::MakeAtaDisk(Sparse(1000 * 16 * 63), setup));
    m.Load();
    EXPECT_EQ(MultipleTrials(m.trace()), c.trials);
    EXPECT_EQ(AdapterOf(m).MultipleBlockCount, c.count);
    // Both sides must hold the same count, since it sets how many sectors the disk moves for each
    // interrupt.
    EXPECT_EQ(sim::AsDisk(m.device())->multiple_count(), c.count);
    if (!c.trials.empty()) {
        // The search closes by enabling the interrupt again.
        const auto control = m.trace().Writes(sim::Reg::DeviceControl);
        ASSERT_FALSE(control.empty());
        // Bit 1, which disables the interrupt, is clear in 0x08.
        EXPECT_EQ(control.back(), 0x08u);
    }
    EXPECT_TRUE(m.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Limits, MultipleCount, ::testing::ValuesIn(kMultipleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Model patterns ---------------------------------------------------------------

struct ModelCase {
    const char* model;
    // One value serves two fields because the same model pattern sets both.
    UCHAR quirk;     // ModelQuirk and ExtendTimeouts
    UCHAR recovery;  // ExtendRecoveryPage
};

TEST(ModelPatterns, FlagsFollowTheModelText)
{
    // The first pattern is UJD, one character, then 110, at the start of the model and with case
    // observed; later text is ignored. UJD-110 SLIM therefore matches, while UJDA11 is too short
    // and XUJDA110 begins with another letter. The second is the prefix LF-, which LF D200 and
    // LFX-D200 lack.
    const ModelCase cases[] = {
        {"UJDA110", 1, 0},  {"UJD-110 SLIM", 1, 0}, {"UJD 110", 1, 0}, {"UJDA111", 0, 0},
        {"ujda110", 0, 0},  {"XUJDA110", 0, 0},     {"UJDA11", 0, 0},  {"LF-D200", 0, 1},
        {"LF-", 0, 1},      {"LF D200", 0, 0},      {"LFX-D200", 0, 0}, {"PCATA SIM CD-ROM", 0, 0},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.model);
        sim::PacketSetup setup;
        setup.identity.model = c.model;
        sim::Machine m(Config("", false), sim::MakeCdRom(nullptr, setup));
        m.FindAdapterOnly();
        // Taken before Initialize and read after it, so the test relies on the record staying in
        // place.
        AdapterRecord& a = AdapterOf(m);
        // Whatever a previous discovery left is replaced.
        a.ModelQuirk = a.ExtendTimeouts = a.ExtendRecoveryPage = 1;
        a.BlockSize = 2352;
        m.Initialize();
        ASSERT_EQ(a.DeviceIsAtapi, 1);
        EXPECT_EQ(a.ModelQuirk, c.quirk);
        EXPECT_EQ(a.ExtendTimeouts, c.quirk);
        EXPECT_EQ(a.ExtendRecoveryPage, c.recovery);
        EXPECT_EQ(a.BlockSize, 2048u);
    }
}

}  // namespace
}  // namespace discovery_test
