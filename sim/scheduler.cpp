// The simulated port driver's scheduler: entry points called one at a time
// and the manners checked when each returns, deferred routines, the
// interrupt and the timer delivered between entry points, and the virtual
// clock driven from one event to the next while requests wait, time-outs
// included.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/machine_impl.h"

namespace sim {

namespace {

constexpr std::uint64_t kMicrosecondsPerSecond = 1'000'000;
// A driver whose interrupt or timer keeps firing without time passing is
// pushed on by one microsecond after this many calls.
constexpr std::uint64_t kActionsPerInstant = 1000;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > kNever - b ? kNever : a + b;
}

}  // namespace

// --- Entry points ---------------------------------------------------------------

void Machine::Impl::RefuseEntry(const char* name)
{
    monitor.Violation(std::string("entry point ") + name + " entered while " + current_entry + " is running");
}

void Machine::Impl::ReportNoNextRequest(const char* name)
{
    monitor.Violation(Format("%s completed request #%llu without NextRequest", name,
                             static_cast<unsigned long long>(active_completed_id)));
}

void Machine::Impl::ReportOpenDataPath(const char* name)
{
    monitor.Violation(Format("%s returned with the data path open (0x%02X)", name, card.data_path()));
}

void Machine::Impl::ReportExtensionOverrun(const char* name)
{
    extension_guard_reported = true;
    monitor.Violation(std::string(name) + " wrote past the end of the device extension");
}

void Machine::Impl::RunDeferred()
{
    while (!deferred.empty()) {
        const Deferred d = deferred.front();
        deferred.pop_front();
        if (d.disable) {
            interrupts.SetMasked(true);
            in_disable_routine = true;
            RunEntry("CallDisableInterrupts routine", [&] { d.routine(extension); });
            in_disable_routine = false;
            interrupts.SetMasked(false);
            load.disabled_interrupts_routine_ran = true;
        } else {
            RunEntry("CallEnableInterrupts routine", [&] { d.routine(extension); });
        }
    }
}

bool Machine::Impl::DeliverInterrupt(bool from_controller)
{
    if (!registration.HwInterrupt || !extension) return false;
    if (from_controller) {
        switch (interrupts.Acknowledge()) {
        case InterruptController::Delivery::None: return false;
        case InterruptController::Delivery::Spurious:
            // The line fell before the acknowledge: the controller answers
            // with its spurious vector, which the port does not pass on.
            TraceSimple(EventKind::Note, 0, "spurious interrupt (the line fell before it was acknowledged)");
            return false;
        case InterruptController::Delivery::Interrupt: break;
        }
    }
    BOOLEAN claimed = FALSE;
    interrupts.SetInService(true);
    const bool ran = RunEntry("HwInterrupt", [&] { claimed = registration.HwInterrupt(extension); });
    interrupts.SetInService(false);
    TraceSimple(EventKind::Interrupt, claimed);
    return ran && claimed != FALSE;
}

void Machine::Impl::RunTimer()
{
    PHW_TIMER routine = timer_routine;
    timer_armed = false;
    TraceSimple(EventKind::Timer, 0);
    RunEntry("timer routine", [&] { routine(extension); });
}

// --- Driving the clock ---------------------------------------------------------------

std::uint64_t Machine::Impl::Deadline(const Request::Impl& r) const
{
    const std::uint64_t seconds = r.has_record ? r.record_timeout[0] : r.srb.TimeOutValue;
    if (seconds == 0) return kNever;  // no time-out asked for
    return SaturatingAdd(r.submitted_at, seconds * kMicrosecondsPerSecond);
}

bool Machine::Impl::Drive(const Request::Impl* request, std::uint64_t limit_us)
{
    const std::uint64_t end = SaturatingAdd(clock.Now(), limit_us);
    std::uint64_t actions = 0;  // entry points run at this instant
    while (!(request && request->completed)) {
        // The line was sampled after every access that could move it; only a
        // device timer due by now can have moved it since.
        card.SampleIfDue();
        if (actions < kActionsPerInstant && registered) {
            // The interrupt is what a request mostly waits for.
            if (interrupt_connected && interrupts.Signalled()) {
                ++actions;
                DeliverInterrupt(true);
                continue;
            }
            if (RunDue()) {
                ++actions;
                continue;
            }
        }
        if (!AdvanceClock(end, actions)) break;
        actions = 0;
    }
    return request == nullptr || request->completed;
}

bool Machine::Impl::RunDue()
{
    const std::uint64_t now = clock.Now();
    if (timer_armed && timer_due <= now) {
        RunTimer();
        return true;
    }
    for (const auto& r : outstanding) {
        if (Deadline(r->impl()) <= now) {
            const std::shared_ptr<Request> victim = r;  // outstanding changes under the reset
            TimeOut(*victim);
            return true;
        }
    }
    return false;
}

bool Machine::Impl::AdvanceClock(std::uint64_t end, std::uint64_t actions)
{
    const std::uint64_t now = clock.Now();
    if (now >= end) return false;
    std::uint64_t next = end;
    if (device && card.present()) {
        // An event the device has already passed does not hold time back.
        const std::uint64_t event = device->NextEventTime();
        if (event > now) next = std::min(next, event);
    }
    if (timer_armed) next = std::min(next, timer_due);
    for (const auto& r : outstanding) next = std::min(next, Deadline(r->impl()));
    // Held back at this instant: give the driver its next chance a
    // microsecond later.
    if (actions >= kActionsPerInstant) next = std::min(next, now + 1);
    if (next <= now) next = now + 1;
    clock.AdvanceTo(next);
    card.Sample();
    return true;
}

void Machine::Impl::TimeOut(Request& request)
{
    Request::Impl& r = request.impl();
    ++timeouts;
    const std::uint64_t seconds = r.has_record ? r.record_timeout[0] : r.srb.TimeOutValue;
    Note(Format("time-out: request #%llu after %llu s, HwResetBus", static_cast<unsigned long long>(r.id),
                static_cast<unsigned long long>(seconds)));
    BOOLEAN result = FALSE;
    auto reset_bus = [&] { result = registration.HwResetBus(extension, r.srb.PathId); };
    RunEntry("HwResetBus", reset_bus);
    (void)result;
    const std::vector<std::shared_ptr<Request>> left = outstanding;
    for (const auto& o : left) {
        if (o->impl().completed) continue;
        o->impl().srb.SrbStatus = SRB_STATUS_TIMEOUT;
        MarkCompleted(*o);
    }
    ready_for_next = true;
}

}  // namespace sim
