// Bounds of the shared waits and resets, on the virtual clock: which
// register each polls, how often, and how long it stalls.
#include "support/discovery_fixture.h"

namespace discovery_test {
namespace {

// Status and AltStatus are counted apart because reading Status acknowledges a pending interrupt
// and reading AltStatus does not.
std::size_t Reads(const sim::Trace& t, sim::Reg reg) { return t.Reads(reg).size(); }

// Every stall of a wait has the same length: check them in one go.
void ExpectStalls(const sim::Trace& t, std::size_t count, std::uint32_t each)
{
    // The count is checked as well as the lengths, because all_of holds for an empty list and a
    // wait that never stalled would otherwise pass.
    const auto stalls = Stalls(t);
    EXPECT_EQ(stalls.size(), count);
    EXPECT_TRUE(std::all_of(stalls.begin(), stalls.end(), [&](std::uint32_t s) { return s == each; }));
}

// A disk whose status reads the same at every moment, whatever is written to it, so a wait can end
// only by its own rule or its bound. The status is captured by value since the lambda outlives
// this call.
std::unique_ptr<ScriptedDevice> Stuck(std::uint8_t status)
{
    auto dev = Disk();
    dev->forced_status = [status](std::uint64_t) { return status; };
    return dev;
}

TEST(WaitNotBusy, BusyForeverCostsTwentyThousandPollsOnTheNamedRegister)
{
    for (StatusRegister reg : {StatusRegister::Alternate, StatusRegister::Status}) {
        FoundAdapter f(Stuck(0xD0));
        // The last status comes back even when the bound runs out: 0xD0 still has BSY (0x80) set,
        // so a caller tells a timeout by testing that bit. 20000 polls of 150 us make the 3 s
        // total.
        const UCHAR last = WaitNotBusy(f.adapter(), reg);
        const auto& t = f.machine.trace();
        EXPECT_EQ(last, 0xD0);
        const bool alt = reg == StatusRegister::Alternate;
        EXPECT_EQ(Reads(t, sim::Reg::AltStatus), alt ? 20000u : 0u);
        EXPECT_EQ(Reads(t, sim::Reg::Status), alt ? 0u : 20000u);
        ExpectStalls(t, 20000, 150);
        EXPECT_EQ(t.TotalStall(), 3'000'000u);
    }
}

TEST(WaitNotBusy, EndsOnTheFirstReadWithoutBusy)
{
    auto dev = Disk();
    // Captured by reference so the moment can be set later, and declared before the fixture so it
    // outlives the device that reads it. Until then the device shows BSY.
    std::uint64_t ready_at = sim::kNever;
    dev->forced_status = [&ready_at](std::uint64_t now) -> std::uint8_t {
        return now < ready_at ? 0x80 : 0x58;
    };
    FoundAdapter f(std::move(dev));
    // Taken from the clock after the fixture is built, so time spent on setup does not eat into
    // the 1000 us.
    ready_at = f.machine.clock().Now() + 1000;
    const UCHAR last = WaitNotBusy(f.adapter(), StatusRegister::Alternate);
    EXPECT_EQ(last, 0x58);
    // Reads at 0, 150, ..., 900 show BSY; the one at 1050 ends the wait.
    ExpectStalls(f.machine.trace(), 7, 150);
    EXPECT_EQ(Reads(f.machine.trace(), sim::Reg::AltStatus), 8u);
    // Seven stalls of 150 us end at 1050, 50 us past the ready moment; the reads themselves take
    // no virtual time.
    EXPECT_EQ(f.machine.clock().Now(), ready_at + 50);
}

// One constant status and what the wait must make of it; reads counts AltStatus polls, and a stall
// of 0 means the wait never stalled.
struct DrqCase {
    std::uint8_t status;
    bool seen;
    std::size_t reads;
    std::uint32_t stall;  // each
};

// BSY outranks DRQ while polling, but the verdict after the last poll looks at DRQ alone: 0x88
// runs all 1000 polls and still counts as seen, 0x80 does not. The bound is 0.1 s with BSY set and
// 0.2 s for 0x50.
TEST(WaitForDataRequest, BoundsAndVerdictByStatus)
{
    const DrqCase cases[] = {
        {0x58, true, 1, 0},      // DRQ at once
        {0x88, true, 1000, 100},  // BSY with DRQ: the bound, then DRQ counts
        {0xFF, true, 1000, 100},  // floating bus looks the same
        {0x80, false, 1000, 100},
        {0x50, false, 1000, 200},  // idle: slower polls
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << int(c.status));
        FoundAdapter f(Stuck(c.status));
        // No case uses status 0, so the check on last shows that it is filled in on failure too.
        UCHAR last = 0;
        EXPECT_EQ(WaitForDataRequest(f.adapter(), &last), c.seen);
        EXPECT_EQ(last, c.status);
        const auto& t = f.machine.trace();
        EXPECT_EQ(Reads(t, sim::Reg::AltStatus), c.reads);
        EXPECT_EQ(Reads(t, sim::Reg::Status), 0u) << "polling must not acknowledge the interrupt";
        ExpectStalls(t, c.stall ? c.reads : 0, c.stall);
    }
}

TEST(PacketDeviceReset, SelectsResetsAndSettles)
{
    FoundAdapter f(PacketDevice());
    PacketDeviceReset(f.adapter(), 0);
    const auto& t = f.machine.trace();
    // Device 0 is selected again after the reset command, before its status is polled.
    EXPECT_EQ(t.Writes(sim::Reg::DriveHead), (std::vector<std::uint32_t>{0xA0, 0xA0}));
    EXPECT_EQ(t.Writes(sim::Reg::Command), (std::vector<std::uint32_t>{ATA_CMD_DEVICE_RESET}));
    EXPECT_EQ(Stalls(t), (std::vector<std::uint32_t>{500, 1'000'000, 500}));
    EXPECT_EQ(Reads(t, sim::Reg::AltStatus), 1u);
    EXPECT_EQ(Reads(t, sim::Reg::Status), 0u);

    // Order: select, stall, command, stall, select, poll, stall.
    std::vector<std::string> order;
    // The per-register lists above lose how accesses and stalls interleave, so one merged list
    // checks the sequence.
    for (const auto& e : t.events()) {
        if (e.kind == sim::EventKind::Stall) order.push_back("stall");
        if (e.kind == sim::EventKind::Write) order.push_back(sim::RegName(e.reg));
        if (e.kind == sim::EventKind::Read) order.push_back(sim::RegName(e.reg));
    }
    const std::string h = sim::RegName(sim::Reg::DriveHead), c = sim::RegName(sim::Reg::Command),
                      s = sim::RegName(sim::Reg::AltStatus);
    EXPECT_EQ(order, (std::vector<std::string>{h, "stall", c, "stall", h, s, "stall"}));
    EXPECT_EQ(f.device->commands(), (std::vector<std::uint8_t>{ATA_CMD_DEVICE_RESET}));
}

TEST(PacketDeviceReset, BusyDeviceAddsTheFullNotBusyBound)
{
    FoundAdapter f(Stuck(0x80));
    PacketDeviceReset(f.adapter(), 0);
    // The reset's own stalls are 500 + 1,000,000 + 500 us; the rest is WaitNotBusy running out at
    // 20000 x 150 us.
    EXPECT_EQ(f.machine.trace().TotalStall(), 1'001'000u + 3'000'000u);
}

TEST(SoftResetWaitReady, SettledAtOnceCostsOnlyThePulse)
{
    for (std::uint8_t settled : {0x00, 0x50}) {
        FoundAdapter f(Stuck(settled));
        EXPECT_TRUE(SoftResetWaitReady(f.adapter()));
        const auto& t = f.machine.trace();
        // Bit 2 of Device Control is the software reset: 0x0C raises it and 0x08 drops it again.
        EXPECT_EQ(t.Writes(sim::Reg::DeviceControl), (std::vector<std::uint32_t>{0x0C, 0x08}));
        EXPECT_EQ(Stalls(t), (std::vector<std::uint32_t>{50'000}));
        EXPECT_EQ(Reads(t, sim::Reg::AltStatus), 1u);
    }
}

// 0x51 and 0x41 are not settled values: the poll runs on until 0x50 comes.
TEST(SoftResetWaitReady, OnlyExactSettledValuesEndThePoll)
{
    auto dev = Disk();
    // Zero lets the device read 0x50 during setup; the unsettled phase starts once a later moment
    // is set below.
    std::uint64_t settle_at = 0;
    dev->forced_status = [&settle_at](std::uint64_t now) -> std::uint8_t {
        if (now >= settle_at) return 0x50;
        // Polls are 5 us apart, an odd step, so the parity of the clock flips each time and both
        // unsettled values are met.
        return now % 2 ? 0x51 : 0x41;
    };
    FoundAdapter f(std::move(dev));
    settle_at = f.machine.clock().Now() + 50'000 + 200'000;  // 200 ms after the pulse
    EXPECT_TRUE(SoftResetWaitReady(f.adapter()));
    EXPECT_GE(f.machine.clock().Now(), settle_at);
    EXPECT_LT(f.machine.clock().Now(), settle_at + 5);
    // 200,000 / 5 = 40,000 polls fall before the settling moment, and one more sees 0x50.
    EXPECT_EQ(Reads(f.machine.trace(), sim::Reg::AltStatus), 200'000u / 5 + 1);
}

// The full bound, run once: a million polls of 5 us after the 50 ms pulse.
TEST(SoftResetWaitReady, FloatingBusFailsAfterAMillionPolls)
{
    auto dev = Stuck(0xFF);
    // Tracing is off for the million polls, so the machine's access counter stands in for the
    // trace.
    FoundAdapter f(std::move(dev), Config("", /*trace=*/false));
    const std::uint64_t start = f.machine.clock().Now();
    const std::uint64_t accesses = f.machine.register_accesses();
    EXPECT_FALSE(SoftResetWaitReady(f.adapter()));
    EXPECT_EQ(f.machine.clock().Now() - start, 50'000u + 1'000'000u * 5);
    // Two Device Control writes for the pulse, then one status read per poll.
    EXPECT_EQ(f.machine.register_accesses() - accesses, 2u + 1'000'000u);
}

TEST(SoftResetWaitNotBusy, StallsBeforeEveryRead)
{
    {
        FoundAdapter f(Stuck(0x50));
        SoftResetWaitNotBusy(f.adapter());
        const auto& t = f.machine.trace();
        EXPECT_EQ(t.Writes(sim::Reg::DeviceControl), (std::vector<std::uint32_t>{0x0C, 0x08}));
        EXPECT_EQ(Stalls(t), (std::vector<std::uint32_t>{500'000, 100}));
        EXPECT_EQ(Reads(t, sim::Reg::AltStatus), 1u);
    }
    {
        FoundAdapter f(Stuck(0x80));
        SoftResetWaitNotBusy(f.adapter());
        const auto& t = f.machine.trace();
        // The bound is 10001 reads, each after its own 100 us stall: 500,000 + 1,000,100 us in
        // all.
        EXPECT_EQ(Reads(t, sim::Reg::AltStatus), 10001u);
        EXPECT_EQ(Reads(t, sim::Reg::Status), 0u);
        EXPECT_EQ(t.TotalStall(), 500'000u + 10001u * 100);
    }
}

}  // namespace
}  // namespace discovery_test
