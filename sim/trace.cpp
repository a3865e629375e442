// The register trace's queries and the decoders shared by the trace printer
// and pcata.
#include "sim/trace.h"

#include <cstdio>

#include "platform/scsiport.h"

namespace sim {

// Values come back in recorded order. Block and window transfers are separate event kinds, so they
// are not included.
std::vector<std::uint32_t> Trace::Writes(Reg reg) const
{
    std::vector<std::uint32_t> values;
    for (const Event& e : events_) {
        if (e.kind == EventKind::Write && e.reg == reg) values.push_back(e.value);
    }
    return values;
}

std::vector<std::uint32_t> Trace::Reads(Reg reg) const
{
    std::vector<std::uint32_t> values;
    for (const Event& e : events_) {
        if (e.kind == EventKind::Read && e.reg == reg) values.push_back(e.value);
    }
    return values;
}

// Adds up in 64 bits, so a long run of stalls may total more than 32 bits can hold.
std::uint64_t Trace::TotalStall() const
{
    std::uint64_t total = 0;
    for (const Event& e : events_) {
        if (e.kind == EventKind::Stall) total += e.value;
    }
    return total;
}

// Reg::None acts as a wildcard: Count(EventKind::Read, Reg::None) counts reads of every register,
// so it cannot single out events that have no register.
std::size_t Trace::Count(EventKind kind, Reg reg) const
{
    std::size_t n = 0;
    for (const Event& e : events_) {
        if (e.kind == kind && (reg == Reg::None || e.reg == reg)) ++n;
    }
    return n;
}

// The switch has no default, so a compiler that checks enum switches can point out a new Reg left
// unnamed. The question mark is reached only by a value outside the cases.
const char* RegName(Reg reg)
{
    switch (reg) {
    case Reg::Data: return "Data";
    case Reg::Error: return "Error";
    case Reg::Features: return "Features";
    case Reg::SectorCount: return "SectorCount";
    case Reg::SectorNumber: return "SectorNumber";
    case Reg::CylinderLow: return "CylinderLow";
    case Reg::CylinderHigh: return "CylinderHigh";
    case Reg::DriveHead: return "DriveHead";
    case Reg::Status: return "Status";
    case Reg::Command: return "Command";
    case Reg::AltStatus: return "AltStatus";
    case Reg::DeviceControl: return "DeviceControl";
    case Reg::DataPath: return "DataPath";
    case Reg::ControllerIndex: return "ControllerIndex";
    case Reg::ControllerData: return "ControllerData";
    case Reg::None: return "-";
    }
    return "?";
}

namespace {

struct BitName {
    std::uint8_t bit;
    const char* name;
};

// Names appear in table order, separated by spaces, and a result with no names becomes "-". A set
// bit missing from the table would be dropped silently, so tables should cover all the bits that
// matter.
std::string JoinBits(std::uint8_t value, const BitName* names, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (value & names[i].bit) {
            if (!out.empty()) out += ' ';
            out += names[i].name;
        }
    }
    return out.empty() ? "-" : out;
}

// The digit count is a minimum, padded with zeros: Hex(5, 2) gives 0x05, while Hex(0x1F7, 2) still
// gives 0x1F7.
std::string Hex(std::uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

}  // namespace

// For example, 0x58 is 0x40 + 0x10 + 0x08 and gives "DRDY DSC DRQ". All eight bits are named, so
// "-" means exactly zero.
std::string DecodeStatus(std::uint8_t status)
{
    static const BitName kBits[] = {{0x80, "BSY"}, {0x40, "DRDY"}, {0x20, "DF"}, {0x10, "DSC"},
                                    {0x08, "DRQ"}, {0x04, "CORR"}, {0x02, "IDX"}, {0x01, "ERR"}};
    return JoinBits(status, kBits, sizeof kBits / sizeof kBits[0]);
}

// Each bit has a name here too: 0x14 gives "IDNF ABRT".
std::string DecodeAtaError(std::uint8_t error)
{
    static const BitName kBits[] = {{0x80, "BBK"}, {0x40, "UNC"}, {0x20, "MC"}, {0x10, "IDNF"},
                                    {0x08, "MCR"}, {0x04, "ABRT"}, {0x02, "NM"}, {0x01, "AMNF"}};
    return JoinBits(error, kBits, sizeof kBits / sizeof kBits[0]);
}

std::string DecodeInterruptReason(std::uint8_t reason)
{
    // IO is bit 1 (toward the host), CoD bit 0 (command or status), REL bit 2.
    static const char* const kPhases[] = {"data-out", "packet", "data-in", "status"};
    // The low two bits index the table, with bit 1 worth two: 1 is "packet", 2 is "data-in", 3 is
    // "status". Bits above REL are ignored, so 0x07 gives "status release" and the index stays
    // within four entries.
    std::string out = kPhases[reason & 0x03];
    if (reason & 0x04) out += " release";
    return out;
}

std::string SrbStatusName(std::uint8_t status)
{
    static const struct {
        std::uint8_t status;
        const char* name;
    } kNames[] = {
        {SRB_STATUS_PENDING, "PENDING"},
        {SRB_STATUS_SUCCESS, "SUCCESS"},
        {SRB_STATUS_ABORTED, "ABORTED"},
        {SRB_STATUS_ABORT_FAILED, "ABORT_FAILED"},
        {SRB_STATUS_ERROR, "ERROR"},
        {SRB_STATUS_BUSY, "BUSY"},
        {SRB_STATUS_INVALID_REQUEST, "INVALID_REQUEST"},
        {0x07, "INVALID_PATH_ID"},
        {SRB_STATUS_NO_DEVICE, "NO_DEVICE"},
        {SRB_STATUS_TIMEOUT, "TIMEOUT"},
        {SRB_STATUS_SELECTION_TIMEOUT, "SELECTION_TIMEOUT"},
        {0x0B, "COMMAND_TIMEOUT"},
        {0x0D, "MESSAGE_REJECTED"},
        {SRB_STATUS_BUS_RESET, "BUS_RESET"},
        {0x0F, "PARITY_ERROR"},
        {0x10, "REQUEST_SENSE_FAILED"},
        {0x11, "NO_HBA"},
        {SRB_STATUS_DATA_OVERRUN, "DATA_OVERRUN"},
        {0x13, "UNEXPECTED_BUS_FREE"},
        {SRB_STATUS_PHASE_SEQUENCE_FAILURE, "PHASE_SEQUENCE_FAILURE"},
        {0x15, "BAD_SRB_BLOCK_LENGTH"},
        {0x16, "REQUEST_FLUSHED"},
        {0x20, "INVALID_LUN"},
        {0x21, "INVALID_TARGET_ID"},
        {0x22, "BAD_FUNCTION"},
        {0x23, "ERROR_RECOVERY"},
    };
    // The low six bits hold the code and the top two are flags, so they must be split before the
    // lookup. 0xC4 becomes code 0x04 and reads "ERROR+QUEUE_FROZEN+AUTOSENSE_VALID".
    const std::uint8_t base = status & 0x3F;
    std::string name;
    for (const auto& entry : kNames) {
        // The scan does not stop at a match, so if a code were listed twice the later name would
        // win.
        if (entry.status == base) name = entry.name;
    }
    // A code not in the table is shown as a number: 0x24 gives "0x24", with any flags still
    // appended.
    if (name.empty()) name = Hex(base, 2);
    if (status & 0x40) name += "+QUEUE_FROZEN";
    if (status & SRB_STATUS_AUTOSENSE_VALID) name += "+AUTOSENSE_VALID";
    return name;
}

std::string SenseKeyName(std::uint8_t key)
{
    static const char* const kNames[16] = {
        "NO SENSE",        "RECOVERED ERROR", "NOT READY",       "MEDIUM ERROR",
        "HARDWARE ERROR",  "ILLEGAL REQUEST", "UNIT ATTENTION",  "DATA PROTECT",
        "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",    "ABORTED COMMAND",
        "EQUAL",           "VOLUME OVERFLOW", "MISCOMPARE",      "RESERVED",
    };
    // The mask drops the high four bits and keeps the index inside the 16 names: 0x25 reads as key
    // 5, "ILLEGAL REQUEST".
    return kNames[key & 0x0F];
}

// The type arrives as a plain integer, so the default must catch values that match no
// notification.
const char* NotificationName(std::uint32_t type)
{
    switch (type) {
    case RequestComplete: return "RequestComplete";
    case NextRequest: return "NextRequest";
    case NextLuRequest: return "NextLuRequest";
    case ResetDetected: return "ResetDetected";
    case CallDisableInterrupts: return "CallDisableInterrupts";
    case CallEnableInterrupts: return "CallEnableInterrupts";
    case RequestTimerCall: return "RequestTimerCall";
    default: return "unknown notification";
    }
}

namespace {

// What a register value means, for the registers that have a decoder.
std::string ValueMeaning(const Event& e)
{
    // The decoders take one byte, so wider accesses get no meaning. The empty result tells
    // FormatEvent to append nothing.
    if (e.width != 8) return "";
    const auto value = static_cast<std::uint8_t>(e.value);
    switch (e.reg) {
    case Reg::Status:
    case Reg::AltStatus: return DecodeStatus(value);
    case Reg::Error: return DecodeAtaError(value);
    default: return "";
    }
}

}  // namespace

// Builds one line from a time stamp and a body chosen by event kind, and adds no newline.
// Formatted parts go through a bounded buffer, while free text is appended to the string directly
// and so is not cut at the buffer's size.
std::string FormatEvent(const Event& e)
{
    char stamp[32];
    // Right-aligned in 12 columns; a longer time widens the line instead of losing digits, and 32
    // bytes hold the largest 64-bit value.
    std::snprintf(stamp, sizeof stamp, "%12llu us  ", static_cast<unsigned long long>(e.time_us));
    std::string line = stamp;
    char body[160];
    switch (e.kind) {
    case EventKind::Read:
    case EventKind::Write: {
        // Four bits make one hex digit, so an 8-bit access prints two digits and a 16-bit one
        // prints four. The padded names keep the values in a column.
        std::snprintf(body, sizeof body, "%-5s %-14s %s", e.kind == EventKind::Read ? "read" : "write",
                      RegName(e.reg), Hex(e.value, e.width / 4).c_str());
        line += body;
        if (e.width != 8) line += " (" + std::to_string(e.width) + "-bit)";
        const std::string meaning = ValueMeaning(e);
        if (!meaning.empty()) line += "  " + meaning;
        break;
    }
    case EventKind::BlockRead:
    case EventKind::BlockWrite:
        // Only the transfer count and unit width are shown, not the data moved.
        std::snprintf(body, sizeof body, "%-5s %-14s x%u (%u-bit block)",
                      e.kind == EventKind::BlockRead ? "read" : "write", RegName(e.reg), e.count,
                      static_cast<unsigned>(e.width));
        line += body;
        break;
    case EventKind::WindowRead:
    case EventKind::WindowWrite:
        std::snprintf(body, sizeof body, "window %s %u bytes",
                      e.kind == EventKind::WindowRead ? "read " : "write", e.count);
        line += body;
        break;
    case EventKind::Stall:
        std::snprintf(body, sizeof body, "stall %u us", e.value);
        line += body;
        break;
    case EventKind::Interrupt:
        // The scheduler stores the interrupt routine's own return value here, so nonzero means the
        // driver claimed the interrupt.
        line += e.value ? "interrupt (claimed)" : "interrupt (not claimed)";
        break;
    case EventKind::Timer: line += "timer routine"; break;
    case EventKind::Notify:
        line += std::string("notify ") + NotificationName(e.value);
        if (!e.text.empty()) line += " " + e.text;
        break;
    case EventKind::Complete:
        // Narrowed to the status byte, whose flag bits SrbStatusName spells out after the name.
        line += "complete " + SrbStatusName(static_cast<std::uint8_t>(e.value));
        if (!e.text.empty()) line += " " + e.text;
        break;
    case EventKind::Entry: line += "enter " + e.text; break;
    case EventKind::Violation: line += "VIOLATION: " + e.text; break;
    case EventKind::Note: line += e.text; break;
    }
    return line;
}

}  // namespace sim
