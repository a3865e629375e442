// The virtual clock: stalls, the adapter timer, request time-outs and the
// bound on every wait.
#include "fake_miniport.h"

namespace {

using fake::Extension;
using fake::hooks;
using fake::Joined;

class Timing : public fake::Port {};

TEST_F(Timing, StallsAdvanceTheClockAndAreTraced)
{
    sim::Machine& m = Loaded();
    m.trace().Enable();
    const std::uint64_t before = m.clock().Now();
    ScsiPortStallExecution(150);
    ScsiPortStallExecution(100000);
    EXPECT_EQ(m.clock().Now() - before, 100150u);
    EXPECT_EQ(m.trace().TotalStall(), 100150u);
    EXPECT_EQ(m.trace().Count(sim::EventKind::Stall), 2u);
}

TEST_F(Timing, TheTimerRunsOnceWhenDueAndANewRequestReplacesIt)
{
    sim::Machine& m = Loaded();
    const std::uint64_t t0 = m.clock().Now();
    std::vector<std::uint64_t> runs;
    hooks().timer = [&](Extension*) { runs.push_back(m.clock().Now() - t0); };
    ScsiPortNotification(RequestTimerCall, ext(), fake::Timer, ULONG{1000});
    EXPECT_TRUE(m.timer_armed());
    EXPECT_EQ(m.timer_due_us(), t0 + 1000);
    m.RunFor(5000);
    EXPECT_EQ(runs, std::vector<std::uint64_t>{1000});  // once, on time
    EXPECT_FALSE(m.timer_armed());

    // Re-armed from inside the routine: a chain, one period apart.
    runs.clear();
    hooks().timer = [&](Extension* e) {
        runs.push_back(m.clock().Now() - t0);
        if (runs.size() < 3) ScsiPortNotification(RequestTimerCall, e, fake::Timer, ULONG{1000});
    };
    ScsiPortNotification(RequestTimerCall, ext(), fake::Timer, ULONG{1000});
    m.RunFor(10000);
    EXPECT_EQ(runs, (std::vector<std::uint64_t>{6000, 7000, 8000}));

    // A second request replaces the first; 0 cancels.
    runs.clear();
    hooks().timer = [&](Extension*) { runs.push_back(m.clock().Now() - t0); };
    ScsiPortNotification(RequestTimerCall, ext(), fake::Timer, ULONG{1000});
    ScsiPortNotification(RequestTimerCall, ext(), fake::Timer, ULONG{3000});
    m.RunFor(5000);
    EXPECT_EQ(runs, std::vector<std::uint64_t>{18000});
    ScsiPortNotification(RequestTimerCall, ext(), fake::Timer, ULONG{1000});
    ScsiPortNotification(RequestTimerCall, ext(), fake::Timer, ULONG{0});
    m.RunFor(5000);
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(Timing, ARequestThatNeverCompletesTimesOutThroughHwResetBus)
{
    sim::Machine& m = Loaded();
    m.trace().Enable();
    sim::RequestSpec spec = Tur();
    spec.record_timeout[0] = 4;  // the record's time-out rules when there is a record
    spec.timeout_s = 30;
    const std::uint64_t t0 = m.clock().Now();
    auto r = m.Run(spec);
    EXPECT_TRUE(r->completed());
    EXPECT_EQ(r->completed_at_us() - t0, 4'000'000u);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_BUS_RESET);  // the reset completed it
    EXPECT_EQ(ext()->resets, 1);
    EXPECT_EQ(m.timeouts(), 1u);
    bool reported = false;
    for (const sim::Event& e : m.trace().events()) {
        reported |= e.kind == sim::EventKind::Note && e.text.find("time-out") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

TEST_F(Timing, WhatTheResetLeavesOutstandingCompletesWithTimeout)
{
    hooks().reset_bus = [](Extension* e, ULONG) {
        ++e->resets;
        return TRUE;  // and completes nothing
    };
    sim::Machine& m = Loaded();
    sim::RequestSpec spec = Tur();
    spec.has_record = false;  // then TimeOutValue counts
    spec.timeout_s = 2;
    const std::uint64_t t0 = m.clock().Now();
    auto r = m.Run(spec);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_TIMEOUT);
    EXPECT_EQ(r->completed_at_us() - t0, 2'000'000u);
    EXPECT_EQ(ext()->resets, 1);
    // The port is ready for the next request afterwards.
    hooks().reset_bus = nullptr;
    ext()->current = nullptr;
    dev->raise_at = m.clock().Now() + 10;
    auto next = m.Run(Tur());
    EXPECT_EQ(next->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

TEST_F(Timing, ARaisedRecordTimeOutMovesTheDeadline)
{
    hooks().start_io = [](Extension* e, PSCSI_REQUEST_BLOCK srb) {
        PlatformSetRequestTimeout(srb, 0, 60);
        e->current = srb;
        return TRUE;
    };
    sim::Machine& m = Loaded();
    sim::RequestSpec spec = Tur();
    spec.record_timeout[0] = 10;
    const std::uint64_t t0 = m.clock().Now();
    auto r = m.Run(spec);
    EXPECT_EQ(r->completed_at_us() - t0, 60'000'000u);
}

TEST_F(Timing, WaitEndsAtItsLimitWhenNothingEverCompletes)
{
    sim::MachineConfig cfg;
    cfg.port.request_timeout_s = 0;  // no time-out at all
    sim::Machine& m = Loaded(cfg);
    sim::RequestSpec spec = Tur();
    spec.has_record = false;
    auto r = m.Submit(spec);
    const std::uint64_t t0 = m.clock().Now();
    EXPECT_FALSE(m.Wait(*r, 3'000'000));
    EXPECT_EQ(m.clock().Now() - t0, 3'000'000u);
    EXPECT_FALSE(r->completed());
}

TEST_F(Timing, ALineHeldHighIsOneEdge)
{
    // The driver drops and raises the device's line inside its own routine
    // without the card ever seeing it low: no new edge, no new interrupt.
    hooks().interrupt = [&](Extension* e) {
        ++e->interrupts;
        dev->DropLine();
        dev->RaiseLine();
        ScsiPortReadPortUchar(e->control);
        return TRUE;
    };
    sim::Machine& m = Loaded();
    dev->raise_at = 10;
    m.RunFor(100);
    EXPECT_EQ(ext()->interrupts, 1);
}

TEST_F(Timing, AnInterruptStormIsBoundedByVirtualTime)
{
    // A driver that makes a new edge inside every call of its interrupt
    // routine would keep the port busy at one instant for ever; the port
    // pushes time on and the wait still ends at its limit.
    hooks().interrupt = [&](Extension* e) {
        ++e->interrupts;
        dev->DropLine();
        ScsiPortReadPortUchar(e->control);
        dev->RaiseLine();
        ScsiPortReadPortUchar(e->control);
        return TRUE;
    };
    sim::Machine& m = Loaded();
    dev->raise_at = 1;
    const std::uint64_t t0 = m.clock().Now();
    m.RunFor(3);
    EXPECT_EQ(m.clock().Now() - t0, 3u);
    EXPECT_GT(ext()->interrupts, 1000);
    EXPECT_LT(ext()->interrupts, 10000);
}

}  // namespace
