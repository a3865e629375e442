// The register trace: every register access, stall, interrupt and
// notification with its virtual time. Recording is off unless enabled, and
// then costs one branch per event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class Reg : std::uint8_t {
    // command block
    Data,
    Error,      // read of +1
    Features,   // write of +1
    SectorCount,  // interrupt reason on a packet device
    SectorNumber,
    CylinderLow,
    CylinderHigh,
    DriveHead,
    Status,   // read of +7
    Command,  // write of +7
    // control block
    AltStatus,      // read of +0
    DeviceControl,  // write of +0
    DataPath,       // the card's data-path register, +1
    // socket controller ports
    ControllerIndex,
    ControllerData,
    None,
};

enum class EventKind : std::uint8_t {
    Read,         // register read: reg, value, width (8, 16 or 32)
    Write,        // register write: reg, value, width
    BlockRead,    // bulk data register read: reg Data, count units of width
    BlockWrite,   // bulk data register write
    WindowRead,   // window chunk copy to the host buffer: count bytes
    WindowWrite,  // window chunk copy from the host buffer: count bytes
    Stall,        // ScsiPortStallExecution: value = microseconds
    Interrupt,    // HwInterrupt called by the port driver (value 1 claimed)
    Timer,        // a RequestTimerCall routine run
    Notify,       // ScsiPortNotification: value = notification type
    Complete,     // a request completed: value = SRB status
    Entry,        // an entry point called: text names it
    Violation,    // a manners or protocol violation: text says what
    Note,         // free text from tests or tools
};

struct Event {
    std::uint64_t time_us = 0;
    EventKind kind = EventKind::Note;
    Reg reg = Reg::None;
    std::uint8_t width = 8;
    std::uint32_t value = 0;
    std::uint32_t count = 0;
    std::string text;
};

class Trace {
public:
    bool enabled() const { return enabled_; }
    void Enable(bool on = true) { enabled_ = on; }
    void Clear() { events_.clear(); }
    const std::vector<Event>& events() const { return events_; }

    void Record(Event e)
    {
        if (!enabled_) return;
        if (sink_) {
            sink_(sink_context_, e);
        } else {
            events_.push_back(std::move(e));
        }
    }
    // While a sink is set, events go to it instead of the list (a fuzzer
    // that holds two runs to each other folds millions into a hash).
    using Sink = void (*)(void* context, const Event& e);
    void SetSink(Sink sink, void* context)
    {
        sink_ = sink;
        sink_context_ = context;
    }

    // Writes and reads of one register, in order (for protocol assertions).
    std::vector<std::uint32_t> Writes(Reg reg) const;
    std::vector<std::uint32_t> Reads(Reg reg) const;
    // Sum of all stalls recorded.
    std::uint64_t TotalStall() const;
    std::size_t Count(EventKind kind, Reg reg = Reg::None) const;

private:
    bool enabled_ = false;
    std::vector<Event> events_;
    Sink sink_ = nullptr;
    void* sink_context_ = nullptr;
};

// Human names and decoders shared by the trace printer and pcata.
const char* RegName(Reg reg);
std::string DecodeStatus(std::uint8_t status);        // "BSY DRDY DRQ ..."
std::string DecodeAtaError(std::uint8_t error);       // "ABRT IDNF ..."
std::string DecodeInterruptReason(std::uint8_t reason);  // "data-in", "status"...
std::string SrbStatusName(std::uint8_t status);
std::string SenseKeyName(std::uint8_t key);
const char* NotificationName(std::uint32_t type);  // ScsiPortNotification types
std::string FormatEvent(const Event& e);  // one readable line

}  // namespace sim
