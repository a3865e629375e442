// Adapter discovery: the transfer mode, the memory window, the reset-vector
// probe, the configuration answers and the wait for the device.
#include <cstring>
#include <functional>

#include "support/bringup_kit.h"
#include "support/adapter_of.h"

namespace bringup_test {
namespace {

// --- The transfer mode -------------------------------------------------------

struct ModeCase {
    const char* name;
    const char* arguments;
    // Runs on the finished Config(arguments) before the machine is built, so a row can take away
    // one platform facility while the option text stays the same.
    std::function<void(sim::MachineConfig&)> setup;
    // The rows expect 1 for pio, 2 for mmio, and 0 both for no option and for a request that could
    // not be met.
    ULONG transfer_mode;
    bool window_mapped;     // WindowAddress holds the window
    bool window_range;      // AccessRanges entry 3 filled
};

// Three answers are checked apart because they fail at different depths. A wrong signature leaves
// mode 0 and WindowAddress 0 but still fills entry 3, while differing copy code turns only the
// mode back to 0 and keeps the window mapped. Without a window base or a port driver header, entry
// 3 stays empty as well.
TEST(FindAdapter, TransferModeEndsAsOptionsCodeAndWindowAllow)
{
    auto none = [](sim::MachineConfig&) {};
    // Rows come in pairs where the option matters: differing copy code turns mmio into 0 but
    // leaves "pio mmio" at 1, since pio does not need that code. A missing window turns both into
    // 0.
    const ModeCase cases[] = {
        {"no option, window works", "", none, 0, true, true},
        {"mmio, window works", "mmio", none, 2, true, true},
        {"mmio, copy code differs", "mmio", [](auto& c) { c.port.copy_entry_code_matches = false; }, 0, true, true},
        {"mmio, no copy code", "mmio", [](auto& c) { c.port.copy_entry_code_present = false; }, 0, true, true},
        {"mmio, card has no window", "mmio", [](auto& c) { c.card.window_present = false; }, 0, false, true},
        {"mmio, wrong signature", "mmio", [](auto& c) { c.card.window_signature = 0x68; }, 0, false, true},
        {"mmio, linear mapping 0", "mmio", [](auto& c) { c.services.map_phys_fails = true; }, 0, false, true},
        {"mmio, linear mapping all ones", "mmio", [](auto& c) { c.services.map_phys_all_ones = true; }, 0, false,
         true},
        {"mmio, no window base", "mmio", [](auto& c) { c.services.mem_base = 0; }, 0, false, false},
        {"mmio, no port driver header", "mmio", [](auto& c) { c.services.header_signature = 0x4441; }, 0, false,
         false},
        {"mmio, configuration manager fails", "mmio", [](auto& c) { c.services.alloc_conf_fails = true; }, 0,
         false, false},
        {"mmio, no card services", "mmio", [](auto& c) { c.services.card_services_present = false; }, 2, true,
         true},
        {"mmio, socket services entry 0", "mmio", [](auto& c) { c.services.ss_entry_zero = true; }, 2, true, true},
        {"pio, window works", "pio", none, 1, true, true},
        {"pio mmio, copy code differs: not looked at", "pio mmio",
         [](auto& c) { c.port.copy_entry_code_matches = false; }, 1, true, true},
        {"pio, card has no window", "pio", [](auto& c) { c.card.window_present = false; }, 0, false, true},
        {"pio, no window base", "pio", [](auto& c) { c.services.mem_base = 0; }, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::MachineConfig cfg = Config(c.arguments);
        c.setup(cfg);
        sim::Machine m(cfg, sim::MakeEchoDevice());
        ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
        const AdapterRecord& a = AdapterOf(m);
        EXPECT_EQ(a.TransferMode, c.transfer_mode);
        if (c.window_mapped) {
            EXPECT_EQ(a.WindowAddress, reinterpret_cast<ULONG_PTR>(m.window()));
        } else {
            EXPECT_EQ(a.WindowAddress, 0u);
        }
        const ACCESS_RANGE& window = m.access_range(3);
        if (c.window_range) {
            // Access range entries are 13 bytes long, so their members can lie unaligned. The
            // casts hand EXPECT_EQ a copy in place of a reference to the member.
            EXPECT_EQ(static_cast<std::uint64_t>(window.RangeStart), cfg.services.mem_base);
            EXPECT_EQ(static_cast<ULONG>(window.RangeLength), 4096u);
            EXPECT_EQ(static_cast<UCHAR>(window.RangeInMemory), TRUE);
        } else {
            // Only the length is checked here: a length of 0 is what marks entry 3 as unused.
            EXPECT_EQ(static_cast<ULONG>(window.RangeLength), 0u);
        }
        EXPECT_TRUE(m.violations().empty());
    }
}

// What stays mapped after HwFindAdapter: the two register blocks in I/O
// space and the card's memory window in memory space (the reset vector's
// 16 bytes are given back).
TEST(FindAdapter, MapsTheRegisterBlocksInIoSpaceAndTheWindowInMemorySpace)
{
    // The same mappings are expected for all three option texts, so the window stays mapped even
    // when no option asks for a transfer through it.
    for (const char* arguments : {"", "mmio", "pio"}) {
        SCOPED_TRACE(arguments);
        const sim::MachineConfig cfg = Config(arguments);
        sim::Machine m(cfg, sim::MakeEchoDevice());
        ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
        std::vector<std::string> mapped;
        for (const sim::DeviceMapping& d : m.device_mappings()) {
            mapped.push_back(::testing::PrintToString(d.physical) + "+" + std::to_string(d.length) +
                             (d.io ? " io" : " memory"));
        }
        // The whole list is compared, in mapping order, so a leftover mapping fails the test just
        // as a missing one does.
        EXPECT_EQ(mapped, (std::vector<std::string>{std::to_string(cfg.card.command_base) + "+8 io",
                                                    std::to_string(cfg.card.control_base) + "+2 io",
                                                    std::to_string(cfg.services.mem_base) + "+4096 memory"}));
        EXPECT_TRUE(m.violations().empty());
    }
}

// --- The wait for the device ---------------------------------------------------

TEST(FindAdapter, DeviceThatAnswersTheDriveHeadReadBackCostsNoStall)
{
    struct AnswerCase {
        const char* name;
        bool echo;
        std::uint8_t value;
        bool answers;
    };
    // Two values count as an answer: the 0xA0 that was written, and exactly 0x80. The last row has
    // bit 7 set as well, yet 0x81 is no answer, so the busy case cannot be reduced to a test of
    // that bit. 0xB0 differs from 0xA0 only in bit 4, the device select bit.
    const AnswerCase cases[] = {
        {"echoes 0xA0", true, 0, true},
        {"busy, shows 0x80", false, 0x80, true},
        {"reads 0x00", false, 0x00, false},
        {"reads 0xB0", false, 0xB0, false},
        {"reads 0x81", false, 0x81, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterFileDevice::Answers answers;
        answers.echo_drive_head = c.echo;
        answers.drive_head = c.value;
        sim::Machine m(Config(), RegisterFile(answers));
        const auto load = m.FindAdapterOnly();
        EXPECT_EQ(load.find_adapter_status, SP_RETURN_FOUND);
        EXPECT_FALSE(load.again);
        // An answer on the first read back ends the wait before any stall. A device that never
        // answers costs the full 500000 microseconds.
        EXPECT_EQ(m.trace().TotalStall(), c.answers ? 0u : 500000u);
        // A device that does not answer is still reported as found; the difference is that the
        // adapter then runs without its interrupt.
        EXPECT_EQ(AdapterOf(m).NoInterrupt, c.answers ? 0 : 1);
        EXPECT_TRUE(m.violations().empty());
    }
}

// Follows the wait with an empty slot through the trace: each try selects device 0, reads the
// register back and stalls 100000 microseconds, and after the fifth the adapter is accepted
// without an interrupt.
TEST(FindAdapter, SilentCardCostsFiveTriesAndRunsWithoutInterrupt)
{
    sim::MachineConfig cfg = Config();
    cfg.card.empty = true;
    sim::Machine m(cfg);
    const std::uint64_t start = m.clock().Now();
    const auto load = m.FindAdapterOnly();

    EXPECT_EQ(load.find_adapter_status, SP_RETURN_FOUND);
    EXPECT_FALSE(load.again);
    EXPECT_EQ(Stalls(m.trace(), 100000), 5u);
    // Five stalls of 100000 already make up this sum, so a stall of any other length would show
    // here.
    EXPECT_EQ(m.trace().TotalStall(), 500000u);
    // The stalls and the bus cycles of its register accesses, nothing else.
    EXPECT_EQ(m.clock().Now() - start, 500000u + m.bus().charged_ns() / 1000);
    // The product is taken in 64 bits. It ties the charged bus time to the traced card accesses,
    // so an access missing from the trace would break the equality.
    EXPECT_EQ(m.bus().charged_ns(), CardAccesses(m.trace()) * std::uint64_t{m.bus().IoCycleNs()});
    // One select after the mapping, then one per try.
    EXPECT_EQ(m.trace().Writes(sim::Reg::DriveHead), std::vector<std::uint32_t>(6, 0xA0));
    // One less than the writes, because the select after the mapping is not read back.
    EXPECT_EQ(m.trace().Reads(sim::Reg::DriveHead).size(), 5u);
    EXPECT_EQ(AdapterOf(m).NoInterrupt, 1);
    // Level and vector 0 tell the port driver that there is no interrupt to connect.
    EXPECT_EQ(m.config_info().BusInterruptLevel, 0u);
    EXPECT_EQ(m.config_info().BusInterruptVector, 0u);
    EXPECT_EQ(m.config_info().InterruptMode, Latched);
    EXPECT_TRUE(m.violations().empty());
}

// Looks at the first three card register accesses, reads included, so even a harmless status read
// ahead of the data path writes would fail the test. Socket controller ports are filtered out
// because they are not registers of the card.
TEST(FindAdapter, ClosesTheDataPathAndSelectsDeviceZeroBeforeAnythingElse)
{
    sim::Machine m(Config(), sim::MakeEchoDevice());
    ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    std::vector<std::pair<sim::Reg, std::uint32_t>> first;
    for (const auto& e : m.trace().events()) {
        if ((e.kind == sim::EventKind::Write || e.kind == sim::EventKind::Read) && first.size() < 3 &&
            e.reg != sim::Reg::ControllerIndex && e.reg != sim::Reg::ControllerData) {
            first.push_back({e.reg, e.value});
        }
    }
    // The two data path writes differ only in bit 3: 0x58 sets it and 0x50 clears it again. The
    // order matters, since the drive select has to follow both.
    const std::vector<std::pair<sim::Reg, std::uint32_t>> expected = {
        {sim::Reg::DataPath, 0x58}, {sim::Reg::DataPath, 0x50}, {sim::Reg::DriveHead, 0xA0}};
    EXPECT_EQ(first, expected);
    // The register still holds the second value at the end, so nothing later in the call left it
    // changed.
    EXPECT_EQ(m.data_path_register(), 0x50);
}

// --- Register blocks that cannot be mapped -------------------------------------

TEST(FindAdapter, RefusesTheAdapterWhenARegisterBlockCannotBeMapped)
{
    for (int block = 0; block < 2; ++block) {
        SCOPED_TRACE(block == 0 ? "command block" : "control block");
        // Both options would lead to more work, mmio on the window and fast on the socket
        // controller. The zero counts below therefore show that the refusal comes before either of
        // them.
        sim::MachineConfig cfg = Config("mmio fast");
        // Exactly one of the two mappings fails in each round, so each failure is seen to be
        // enough alone.
        cfg.port.map_command_block_fails = block == 0;
        cfg.port.map_control_block_fails = block == 1;
        sim::Machine m(cfg, sim::MakeEchoDevice());
        const auto load = m.FindAdapterOnly();
        EXPECT_EQ(load.find_adapter_status, SP_RETURN_ERROR);
        EXPECT_FALSE(load.again);
        EXPECT_EQ(CardAccesses(m.trace()), 0u);
        EXPECT_EQ(m.socket_port_accesses(), 0u);
        EXPECT_EQ(m.trace().TotalStall(), 0u);
        EXPECT_TRUE(m.violations().empty());
    }
}

// Calls the entry point directly with a null extension and proves by poison that neither the
// configuration, the again flag nor the argument text is written before the refusal.
TEST(FindAdapter, NullDeviceExtensionTouchesNothing)
{
    sim::Machine m(Config(), sim::MakeEchoDevice());
    PORT_CONFIGURATION_INFORMATION config;
    std::memset(&config, 0x5A, sizeof(config));
    PORT_CONFIGURATION_INFORMATION before;
    // Copied as raw bytes, so that the memcmp below can also compare padding.
    std::memcpy(&before, &config, sizeof(config));
    // A value that is neither TRUE nor FALSE, so that storing either one would show.
    BOOLEAN again = 0x77;
    // Upper case on purpose: the option parser lowers its text in place, so unchanged letters show
    // that it was not run. The array is writable for the same reason.
    char arguments[] = "MMIO";
    EXPECT_EQ(HwFindAdapter(nullptr, nullptr, nullptr, arguments, &config, &again), SP_RETURN_ERROR);
    EXPECT_EQ(std::memcmp(&config, &before, sizeof(config)), 0);
    EXPECT_EQ(again, 0x77);
    EXPECT_STREQ(arguments, "MMIO");
    EXPECT_TRUE(m.trace().events().empty());
}

// --- The configuration answers ---------------------------------------------------

// A configuration of our own, every member poisoned, handed to HwFindAdapter
// inside a machine whose adapter was already found once: every member the
// driver must answer is checked, and every other one must keep its poison.
struct OwnConfiguration {
    // Level and vector are nonzero and differ from each other, so a cleared, kept or swapped
    // answer can be told apart.
    static constexpr ULONG kLevel = 11;
    static constexpr ULONG kVector = 77;

    explicit OwnConfiguration(const sim::MachineConfig& machine)
    {
        // The ranges and the configuration get different poison bytes, so a stray copy from one to
        // the other is visible.
        std::memset(ranges, 0xA5, sizeof(ranges));
        std::memset(&config, 0x5A, sizeof(config));
        config.AdapterInterfaceType = PCMCIABus;
        config.SystemIoBusNumber = 0;
        config.BusInterruptLevel = kLevel;
        config.BusInterruptVector = kVector;
        // The opposite of the Latched answer, so a test can see whether the driver changed the
        // mode.
        config.InterruptMode = LevelSensitive;
        config.NumberOfAccessRanges = 4;
        // The pointer refers to the array inside this object, so the object must stay where it was
        // built; a copy would still point at the ranges of the first one.
        config.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[1]>(ranges);
        // The command block with junk in the high half, the control block.
        SetRange(0, 0xABCD000000000000ull | machine.card.command_base, 0x99, TRUE);
        SetRange(1, machine.card.control_base, 2, FALSE);
        // Both snapshots come last, after every setting, so they hold exactly what the driver is
        // given.
        std::memcpy(original, ranges, sizeof(ranges));
        std::memcpy(&before, &config, sizeof(config));
    }

    // Writes one packed entry: start in bytes 0 to 7, length in bytes 8 to 11, the memory flag in
    // byte 12. Entry 1 begins at byte 13, which is unaligned, hence memcpy instead of member
    // access.
    void SetRange(int index, std::uint64_t start, std::uint32_t length, UCHAR inMemory)
    {
        std::memcpy(ranges + 13 * index, &start, 8);
        std::memcpy(ranges + 13 * index + 8, &length, 4);
        ranges[13 * index + 12] = inMemory;
    }

    // Four entries take 52 bytes. The 8 bytes after them keep their poison and catch a write past
    // entry 3.
    std::uint8_t ranges[4 * 13 + 8];
    std::uint8_t original[sizeof(ranges)];
    PORT_CONFIGURATION_INFORMATION config;
    PORT_CONFIGURATION_INFORMATION before;
};

// Runs HwFindAdapter on the machine's existing adapter record with a configuration owned by the
// test, and checks on the way that the two context buffers are left alone.
ULONG FindWith(sim::Machine& m, OwnConfiguration& own, const char* arguments, BOOLEAN* again)
{
    std::string text = arguments;
    // The parser lowers the text in place, so it gets a writable copy with its own terminating
    // zero instead of the literal.
    std::vector<char> writable(text.begin(), text.end());
    writable.push_back(0);
    std::uint8_t context[16], bus[16];
    std::memset(context, 0x3C, sizeof(context));
    std::memset(bus, 0xC3, sizeof(bus));
    const ULONG status = HwFindAdapter(&AdapterOf(m), context, bus, writable.data(), &own.config, again);
    for (auto b : context) EXPECT_EQ(b, 0x3C);  // HwContext is not used
    for (auto b : bus) EXPECT_EQ(b, 0xC3);      // neither is BusInformation
    return status;
}

TEST(FindAdapter, AnswersTheConfigurationAndLeavesEverythingElse)
{
    const sim::MachineConfig cfg = Config();
    sim::Machine m(cfg, sim::MakeEchoDevice());
    ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    OwnConfiguration own(cfg);
    // Starts as TRUE so that the driver has to store FALSE itself.
    BOOLEAN again = TRUE;
    ASSERT_EQ(FindWith(m, own, "", &again), SP_RETURN_FOUND);
    EXPECT_EQ(again, FALSE);

    // Built from the poisoned input with just the answered members replaced. A member the driver
    // writes without being listed here makes the memcmp fail.
    PORT_CONFIGURATION_INFORMATION expected;
    std::memcpy(&expected, &own.before, sizeof(expected));
    expected.InterruptMode = Latched;
    expected.BusInterruptLevel = OwnConfiguration::kLevel;
    expected.BusInterruptVector = OwnConfiguration::kVector;
    expected.MaximumTransferLength = 0x10000;
    expected.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
    expected.NumberOfBuses = 1;
    expected.MaximumNumberOfTargets = 1;
    expected.BufferAccessScsiPortControlled = TRUE;
    expected.RealModeInitialized = FALSE;
    EXPECT_EQ(std::memcmp(&own.config, &expected, sizeof(expected)), 0);

    // Entry 0 rewritten from its low 32 bits; entries 1 and 2 untouched;
    // entry 3 (39 bytes in) holds the window.
    std::uint8_t expectedRanges[sizeof(own.ranges)];
    std::memcpy(expectedRanges, own.original, sizeof(expectedRanges));
    const std::uint64_t command = cfg.card.command_base;
    const std::uint32_t eight = 8;
    // Three faults in the supplied entry are put right: the 0xABCD junk in the upper half goes,
    // the length 0x99 becomes 8, and the memory flag becomes FALSE.
    std::memcpy(expectedRanges, &command, 8);
    std::memcpy(expectedRanges + 8, &eight, 4);
    expectedRanges[12] = FALSE;
    const std::uint64_t window = cfg.services.mem_base;
    const std::uint32_t windowLength = 4096;
    // Entry 3 starts at 3 * 13 = 39, so its length is at 47 and its memory flag at 51.
    std::memcpy(expectedRanges + 39, &window, 8);
    std::memcpy(expectedRanges + 47, &windowLength, 4);
    expectedRanges[51] = TRUE;
    EXPECT_EQ(std::memcmp(own.ranges, expectedRanges, sizeof(expectedRanges)), 0);
    EXPECT_TRUE(m.violations().empty());
}

TEST(FindAdapter, InterruptAnswersWithoutInterrupt)
{
    struct InterruptCase {
        const char* name;
        const char* arguments;
        bool card_present;
        KINTERRUPT_MODE mode;
    };
    // Both cases end without an interrupt but by different routes. With noint the mode is not
    // written, so LevelSensitive survives; with a silent device Latched is already stored when the
    // wait gives up.
    const InterruptCase cases[] = {
        {"noint: the supplied mode is never changed", "noint", true, LevelSensitive},
        {"silent device: the mode set before the wait stays", "", false, Latched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::MachineConfig cfg = Config();
        sim::Machine m(cfg, sim::MakeEchoDevice());
        ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
        // The card is taken out only after the first, successful find, so it is the second call
        // alone that meets the silent device.
        m.SetCardPresent(c.card_present);
        OwnConfiguration own(cfg);
        BOOLEAN again = TRUE;
        ASSERT_EQ(FindWith(m, own, c.arguments, &again), SP_RETURN_FOUND);
        EXPECT_EQ(own.config.BusInterruptLevel, 0u);
        EXPECT_EQ(own.config.BusInterruptVector, 0u);
        EXPECT_EQ(own.config.InterruptMode, c.mode);
        EXPECT_EQ(AdapterOf(m).NoInterrupt, 1);
        EXPECT_EQ(again, FALSE);
    }
}

TEST(FindAdapter, KeepsTheConfigurationManagerVersion)
{
    sim::MachineConfig cfg = Config();
    cfg.services.config_manager_version = 0x0395;
    sim::Machine m(cfg, sim::MakeEchoDevice());
    ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    EXPECT_EQ(AdapterOf(m).ConfigManagerVersion, 0x0395);
}

TEST(FindAdapter, ClearsThePerDeviceFlags)
{
    sim::Machine m(Config(), sim::MakeEchoDevice());
    ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    AdapterRecord& a = AdapterOf(m);
    // Set by hand after the first find, since zeros left over from that call would prove nothing
    // about the second one.
    a.DevicePresent = a.DeviceIsAtapi = a.DeviceIsTape = a.ModeSenseConverted = 1;
    OwnConfiguration own(Config());
    BOOLEAN again = TRUE;
    ASSERT_EQ(FindWith(m, own, "", &again), SP_RETURN_FOUND);
    EXPECT_EQ(a.DevicePresent, 0);
    EXPECT_EQ(a.DeviceIsAtapi, 0);
    EXPECT_EQ(a.DeviceIsTape, 0);
    EXPECT_EQ(a.ModeSenseConverted, 0);
}

// --- Platform facts ----------------------------------------------------------------

TEST(FindAdapter, ResetVectorProbeNamesTheFixedGeometryPlatform)
{
    struct VectorCase {
        std::array<std::uint8_t, 5> bytes;
        bool mappable;
        UCHAR before;
        UCHAR after;
    };
    // Bytes 3 and 4 must be 0x80 and 0xFD in that order; the swapped pair gives 0. Each mappable
    // row starts from the opposite answer, so the probe has to write its result, whether 1 or 0.
    const VectorCase cases[] = {
        {{0xEA, 0x5B, 0xE0, 0x80, 0xFD}, true, 0, 1},
        {{0x00, 0x00, 0x00, 0x80, 0xFD}, true, 0, 1},  // bytes 0 to 2 are not looked at
        {{0xEA, 0x5B, 0xE0, 0x80, 0xFC}, true, 1, 0},
        {{0xEA, 0x5B, 0xE0, 0x00, 0xF0}, true, 1, 0},
        {{0xEA, 0x5B, 0xE0, 0xFD, 0x80}, true, 1, 0},
        {{0xEA, 0x5B, 0xE0, 0x80, 0xFD}, false, 0, 0},  // unmappable: the old answer stands
        {{0xEA, 0x5B, 0xE0, 0x00, 0xF0}, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bytes 3,4 = " << int(c.bytes[3]) << "," << int(c.bytes[4])
                                          << (c.mappable ? "" : ", unmappable"));
        sim::MachineConfig cfg = Config();
        std::copy(c.bytes.begin(), c.bytes.end(), cfg.port.bios_reset_vector.begin());
        cfg.port.bios_mappable = c.mappable;
        sim::Machine m(cfg, sim::MakeEchoDevice());
        ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
        EXPECT_EQ(FixedGeometryPlatform, c.mappable ? c.after : 0);  // 0 when the driver is loaded
        // A further adapter's probe, with the answer of an earlier one set.
        FixedGeometryPlatform = c.before;
        // A second call on the same machine stands for a further adapter. It shows that a probe
        // which cannot map the vector keeps the global as it was.
        OwnConfiguration own(cfg);
        BOOLEAN again = TRUE;
        ASSERT_EQ(FindWith(m, own, "", &again), SP_RETURN_FOUND);
        EXPECT_EQ(FixedGeometryPlatform, c.after);
        EXPECT_TRUE(m.violations().empty());
    }
    // The flag is global to the driver, so it is put back for the tests that run afterwards in
    // this process.
    FixedGeometryPlatform = 0;
}

}  // namespace
}  // namespace bringup_test
