// The driver frame: registration, HwInitialize and the routine it hands
// over, the system state word.
#include "support/bringup_kit.h"
#include "support/adapter_of.h"

namespace bringup_test {
namespace {

// The machine keeps the structure the driver passed at registration, and the test compares it
// field by field. Entry points are compared by address, which works because the driver's own
// functions are linked into this test.
TEST(DriverEntry, RegistersOneInitializationDataWithTheFrameValues)
{
    sim::Machine m(Config(), sim::MakeEchoDevice());
    const auto load = m.Load();
    EXPECT_TRUE(load.hw_init_data_valid);
    const HW_INITIALIZATION_DATA& r = m.registration();
    EXPECT_EQ(r.HwInitializationDataSize, HW_INITIALIZATION_DATA_SIZE);
    EXPECT_EQ(r.AdapterInterfaceType, PCMCIABus);
    EXPECT_EQ(r.HwInitialize, &HwInitialize);
    EXPECT_EQ(r.HwStartIo, &HwStartIo);
    EXPECT_EQ(r.HwInterrupt, &HwInterrupt);
    EXPECT_EQ(r.HwFindAdapter, &HwFindAdapter);
    EXPECT_EQ(r.HwResetBus, &HwResetBus);
    // There is no DMA routine, which fits the flags below: buffers are mapped for access by the
    // processor and no physical addresses are asked for.
    EXPECT_EQ(r.HwDmaStarted, nullptr);
    EXPECT_EQ(r.HwAdapterState, &HwAdapterState);
    // The port driver allocates the adapter record from this size, so it has to follow every
    // change to the structure.
    EXPECT_EQ(r.DeviceExtensionSize, sizeof(AdapterRecord));
    EXPECT_EQ(r.SpecificLuExtensionSize, 4u);
    EXPECT_EQ(r.SrbExtensionSize, 0u);
    EXPECT_EQ(r.NumberOfAccessRanges, 4u);
    EXPECT_EQ(r.Reserved, nullptr);
    EXPECT_EQ(r.MapBuffers, TRUE);
    EXPECT_EQ(r.NeedPhysicalAddresses, FALSE);
    EXPECT_EQ(r.TaggedQueuing, FALSE);
    EXPECT_EQ(r.AutoRequestSense, FALSE);
    // With this and tagged queuing off, the port driver sends a logical unit one request at a
    // time.
    EXPECT_EQ(r.MultipleRequestPerLu, FALSE);
    EXPECT_EQ(r.ReceiveEvent, FALSE);
    EXPECT_EQ(r.VendorIdLength, 0);
    EXPECT_EQ(r.VendorId, nullptr);
    EXPECT_EQ(r.ReservedUshort, 0);
    EXPECT_EQ(r.DeviceIdLength, 0);
    EXPECT_EQ(r.DeviceId, nullptr);
    EXPECT_TRUE(m.violations().empty());
}

TEST(DriverEntry, ReturnsWhatThePortDriverReturns)
{
    // Besides success and two error codes the list has 1, which is neither zero nor an error, so a
    // driver that reduced the result to good or bad would be caught.
    for (const std::uint32_t status : {0u, 0xC0000001u, 0xC000000Eu, 1u}) {
        SCOPED_TRACE(status);
        sim::MachineConfig cfg = Config();
        cfg.port.initialize_result = status;
        sim::Machine m(cfg, sim::MakeEchoDevice());
        EXPECT_EQ(m.Load().driver_entry_status, status);
    }
}

TEST(HwInitialize, RunsDiscoveryWithInterruptsDisabledAndSucceedsWithoutDevice)
{
    sim::MachineConfig cfg = Config();
    cfg.card.empty = true;
    sim::Machine m(cfg);
    const auto load = m.Load();
    EXPECT_EQ(load.find_adapter_status, SP_RETURN_FOUND);
    EXPECT_TRUE(load.initialize_result);
    // Discovery runs in the routine that HwInitialize hands over, so the flag shows that the
    // routine was really called and not merely that HwInitialize returned true.
    EXPECT_TRUE(load.disabled_interrupts_routine_ran);
    EXPECT_EQ(AdapterOf(m).DevicePresent, 0);
    EXPECT_TRUE(m.violations().empty());
}

// The last stall and register read of the load, in order.
std::vector<std::pair<sim::EventKind, std::uint32_t>> LoadTail(const sim::Trace& trace, std::size_t n)
{
    std::vector<std::pair<sim::EventKind, std::uint32_t>> tail;
    const auto& events = trace.events();
    for (auto it = events.rbegin(); it != events.rend() && tail.size() < n; ++it) {
        if (it->kind == sim::EventKind::Stall) tail.insert(tail.begin(), {it->kind, it->value});
        // A read is recorded by its register and not by the value read, while a stall is recorded
        // by its length.
        if (it->kind == sim::EventKind::Read) tail.insert(tail.begin(), {it->kind, static_cast<std::uint32_t>(it->reg)});
    }
    return tail;
}

TEST(HwInitialize, QuirkyDriveModelGetsOneSettleStallAndStatusRead)
{
    // Two different spellings must both match, and the third model is the control that must not.
    const std::pair<const char*, bool> models[] = {{"UJDA110", true}, {"UJD 110 DRIVE", true}, {"PCATA CD", false}};
    for (const auto& [model, quirk] : models) {
        SCOPED_TRACE(model);
        sim::PacketSetup setup;
        setup.identity.model = model;
        sim::Machine m(Config(), sim::MakeCdRom(sim::MakeMemoryStore(CdImage(16)), setup));
        const auto load = m.Load();
        EXPECT_TRUE(load.initialize_result);
        // Asserted because a drive that was not found would make the quirk checks below
        // meaningless.
        ASSERT_EQ(AdapterOf(m).DevicePresent, 1);
        EXPECT_EQ(AdapterOf(m).ModelQuirk, quirk ? 1 : 0);
        // The order matters: the stall comes first and the status read after it, as the last two
        // such events of the load.
        const std::vector<std::pair<sim::EventKind, std::uint32_t>> settle = {
            {sim::EventKind::Stall, 100}, {sim::EventKind::Read, static_cast<std::uint32_t>(sim::Reg::Status)}};
        if (quirk) {
            EXPECT_EQ(LoadTail(m.trace(), 2), settle);
        } else {
            EXPECT_NE(LoadTail(m.trace(), 2), settle);
        }
        EXPECT_TRUE(m.violations().empty());
    }
}

TEST(QueryGlobalState, ReturnsTheSystemStateWord)
{
    sim::Machine m(Config(), sim::MakeEchoDevice());
    // The word changes between rounds, so a value remembered from an earlier call would fail.
    for (const std::uint32_t word : {0u, 0x40u, 0x12345678u}) {
        m.SetGlobalState(word);
        const auto before = m.global_state_queries();
        EXPECT_EQ(QueryGlobalState(), word);
        // One call makes exactly one query.
        EXPECT_EQ(m.global_state_queries(), before + 1);
    }
}

}  // namespace
}  // namespace bringup_test
