/*
 * Renders a recorded list of simulator events as readable text, as a VCD waveform or as
 * trace-event JSON for Perfetto. The text and JSON writers share the register names and decoded
 * meanings; the VCD and JSON writers both spread the events of one microsecond over its
 * nanoseconds, so that their order stays visible. TraceTargetFrom turns the command-line options
 * into a format and a file. WriteTraceFile then runs the chosen writer through a buffer into an
 * OutputFile and commits it at the end.
 */
#include "tools/pcata/trace_out.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <streambuf>

#include "platform/scsiport.h"
#include "host/args.h"
#include "host/files.h"
#include "host/output.h"
#include "host/scsi.h"

namespace pcata {

// Opcode 0xC2 is the one whose text depends on the device: FORMAT TRACK on a disk, the bare opcode
// on a packet device. An opcode not listed comes out in hex, so the result is never empty.
std::string AtaCommandName(std::uint8_t command, bool packet_device)
{
    switch (command) {
    case 0x08: return "DEVICE RESET";
    case 0x20: return "READ SECTORS";
    case 0x30: return "WRITE SECTORS";
    case 0x40: return "READ VERIFY SECTORS";
    case 0x91: return "INITIALIZE DEVICE PARAMETERS";
    case 0xA0: return "PACKET";
    case 0xA1: return "IDENTIFY PACKET DEVICE";
    case 0xC2: return packet_device ? "opcode 0xC2" : "FORMAT TRACK";
    case 0xC4: return "READ MULTIPLE";
    case 0xC5: return "WRITE MULTIPLE";
    case 0xC6: return "SET MULTIPLE MODE";
    case 0xDA: return "GET MEDIA STATUS";
    case 0xDE: return "MEDIA LOCK";
    case 0xDF: return "MEDIA UNLOCK";
    case 0xEC: return "IDENTIFY DEVICE";
    case 0xED: return "MEDIA EJECT";
    default: return "command " + Hex(command);
    }
}

namespace {

// A packet device gives three registers another use: the sector count holds the interrupt reason
// and the cylinder pair holds the byte count. The other registers keep the simulator's name.
std::string RegisterName(sim::Reg reg, bool packet)
{
    if (packet) {
        switch (reg) {
        case sim::Reg::SectorCount: return "IntReason";
        case sim::Reg::CylinderLow: return "ByteCountLo";
        case sim::Reg::CylinderHigh: return "ByteCountHi";
        default: break;
        }
    }
    return sim::RegName(reg);
}


// Takes the whole 32-bit value, not its low byte, so 0x150 prints "?" and is not mistaken for
// idle.
std::string DataPathName(std::uint32_t v)
{
    switch (v) {
    case 0x50: return "idle";
    case 0x51: return "open";
    case 0x58: return "select";
    case 0x5C: return "32-bit I/O";
    case 0x5D: return "memory window";
    default: return "?";
    }
}

// Gives the meaning shown beside a register's value, or an empty string when there is nothing to
// add; both callers test for that and then leave the meaning out. Except for DataPath, only the
// low byte of the value is decoded.
std::string DecodeValue(const sim::Event& e, bool packet)
{
    const auto v = static_cast<std::uint8_t>(e.value);
    const bool read = e.kind == sim::EventKind::Read;
    switch (e.reg) {
    case sim::Reg::Status:
    case sim::Reg::AltStatus:
        return sim::DecodeStatus(v);
    case sim::Reg::Error:
        if (packet) {
            // A packet device's error register holds the sense key in its high four bits and flags
            // in its low four. 0x64 gives sense key 6 and then the decoded flag 0x04. The mask
            // keeps the sense key's bits from being read as ATA error flags.
            std::string text = "sense key ";
            text += Hex(v >> 4, 1);
            text += ' ';
            text += SenseKeyText(v >> 4);
            if (v & 0x0F) {
                text += ' ';
                text += sim::DecodeAtaError(v & 0x0F);
            }
            return text;
        }
        return sim::DecodeAtaError(v);
    case sim::Reg::SectorCount:
        // The interrupt reason is something the device reports, so a write to this register gets
        // no text, nor does an access on a disk.
        return packet && read ? sim::DecodeInterruptReason(v) : "";
    case sim::Reg::Command:
        return AtaCommandName(v, packet);
    case sim::Reg::DeviceControl: {
        // Each name is added with a trailing space and the last space is removed: 0x06 gives "SRST
        // nIEN". nIEN is active low, so with neither bit set the text says that the interrupt is
        // enabled.
        std::string s;
        if (v & 0x04) s += "SRST ";
        if (v & 0x02) s += "nIEN ";
        if (s.empty()) s = "interrupt enabled";
        else s.pop_back();
        return s;
    }
    case sim::Reg::DataPath:
        return DataPathName(e.value);
    case sim::Reg::DriveHead:
        if (read) return "";
        // Bits 7, 6 and 5 all set mean LBA addressing, where the low four bits are the top of the
        // block address: 0xF2 is device 1 with LBA bits 27:24 = 2.
        if ((v & 0xE0) == 0xE0) return "device " + std::to_string((v >> 4) & 1) + ", LBA bits 27:24 = " + std::to_string(v & 15);
        if ((v & 0xF0) == 0xA0) return "device " + std::to_string((v >> 4) & 1) + ", head " + std::to_string(v & 15);
        return "device " + std::to_string((v >> 4) & 1) + ", head " + std::to_string(v & 15) + " (bits 7 and 5 clear)";
    default:
        return "";
    }
}

// Seconds with six decimals, padded so that the columns line up: 1234567 us prints as "
// 1.234567".
std::string Time(std::uint64_t us)
{
    char b[32];
    std::snprintf(b, sizeof b, "%4llu.%06llu", static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    return b;
}

// Compares each field that DescribeEvent can print and leaves out the time. Rounds of a polling
// loop differ in time, so comparing it would stop them from folding.
bool SameShape(const sim::Event& a, const sim::Event& b)
{
    return a.kind == b.kind && a.reg == b.reg && a.value == b.value && a.width == b.width && a.count == b.count &&
           a.text == b.text;
}

}  // namespace

// The first character tells the kinds apart: R and W for accesses, > for an entry, < for the
// return from an interrupt, = for a completion, ! for a violation and # for a note. What happens
// inside a call is indented instead.
std::string DescribeEvent(const sim::Event& e, const TraceStyle& style)
{
    char b[96];
    const bool packet = style.packet_device;
    switch (e.kind) {
    case sim::EventKind::Read:
    case sim::EventKind::Write: {
        const char* dir = e.kind == sim::EventKind::Read ? "R" : "W";
        // The mask is needed beside the digit count, because %02X sets a minimum and not a
        // maximum: 0x1FF would print three digits for an 8-bit access.
        if (e.width == 8)
            std::snprintf(b, sizeof b, "%s %-12s %02X", dir, RegisterName(e.reg, packet).c_str(), e.value & 0xFF);
        else if (e.width == 16)
            std::snprintf(b, sizeof b, "%s %-12s %04X", dir, RegisterName(e.reg, packet).c_str(), e.value & 0xFFFF);
        else
            std::snprintf(b, sizeof b, "%s %-12s %08X", dir, RegisterName(e.reg, packet).c_str(), e.value);
        std::string text = b;
        std::string decoded = DecodeValue(e, packet);
        if (!decoded.empty()) text += "  " + decoded;
        return text;
    }
    case sim::EventKind::BlockRead:
    case sim::EventKind::BlockWrite:
        std::snprintf(b, sizeof b, "%s %-12s %u x %u-bit", e.kind == sim::EventKind::BlockRead ? "R" : "W",
                      RegisterName(e.reg, packet).c_str(), e.count, static_cast<unsigned>(e.width));
        // Units times width in bits, divided by 8: 256 units of 16 bits are 512 bytes.
        return std::string(b) + " (" + std::to_string(e.count * e.width / 8) + " bytes)";
    case sim::EventKind::WindowRead:
        return "R Window       " + Count(e.count, "byte") + " through the memory window";
    case sim::EventKind::WindowWrite:
        return "W Window       " + Count(e.count, "byte") + " through the memory window";
    case sim::EventKind::Stall:
        return "  stall " + std::to_string(e.value) + " us";
    case sim::EventKind::Interrupt:
        return std::string("< HwInterrupt returned ") + (e.value ? "TRUE (claimed)" : "FALSE (not claimed)");
    case sim::EventKind::Timer:
        return "  timer due" + (e.text.empty() ? std::string() : " " + e.text);
    case sim::EventKind::Notify:
        return std::string("  ScsiPortNotification ") + sim::NotificationName(e.value) +
               (e.text.empty() ? "" : " " + e.text);
    case sim::EventKind::Complete:
        return "= request completed: " + SrbStatusText(static_cast<std::uint8_t>(e.value)) +
               (e.text.empty() ? "" : " " + e.text);
    case sim::EventKind::Entry:
        return "> " + e.text;
    case sim::EventKind::Violation:
        return "! VIOLATION: " + e.text;
    case sim::EventKind::Note:
        return "# " + e.text;
    }
    return "?";
}

// Prints a line per event, or with fold_loops looks at each position for a group of one to three
// events that repeats back to back. Such a group is printed once, with the times of its first
// round, followed by a line with the number of rounds, the end time and the total stall time.
void PrintTrace(std::ostream& out, const std::vector<sim::Event>& events, const TraceStyle& style)
{
    std::size_t i = 0;
    while (i < events.size()) {
        std::size_t best_period = 0, best_repeats = 0;
        if (style.fold_loops) {
            for (std::size_t period = 1; period <= 3; ++period) {
                std::size_t repeats = 1;
                // A further round must fit whole into the list; a partial one is left for the next
                // pass of the outer loop. With period 2 and 7 events left, at most 3 rounds are
                // counted.
                while (i + (repeats + 1) * period <= events.size()) {
                    bool same = true;
                    for (std::size_t k = 0; k < period && same; ++k)
                        same = SameShape(events[i + k], events[i + repeats * period + k]);
                    if (!same) break;
                    ++repeats;
                }
                // Fewer than three rounds are printed in full. The group covering more events
                // wins, and a tie keeps the shorter period: twelve equal events are 12 rounds of 1
                // or 6 rounds of 2, and period 1 stays.
                if (repeats >= 3 && repeats * period > best_repeats * best_period) {
                    best_period = period;
                    best_repeats = repeats;
                }
            }
        }
        if (best_period) {
            const std::uint64_t start = events[i].time_us;
            const std::size_t end = i + best_period * best_repeats;
            const std::uint64_t last = events[end - 1].time_us;
            // Sums the stalls of every folded round, not just of the one that is printed.
            std::uint64_t stalled = 0;
            for (std::size_t k = i; k < end; ++k)
                if (events[k].kind == sim::EventKind::Stall) stalled += events[k].value;
            for (std::size_t k = 0; k < best_period; ++k)
                out << Time(events[i + k].time_us) << "  " << DescribeEvent(events[i + k], style) << '\n';
            // When the loop ends in a stall, its length is added to the end time: a last stall of
            // 10 us that begins at 500 us gives an end of 510 us.
            out << "             (the " << (best_period == 1 ? "line" : std::to_string(best_period) + " lines")
                << " above, " << best_repeats << " times in all, until " << Time(last + (events[end - 1].kind == sim::EventKind::Stall ? events[end - 1].value : 0))
                << (stalled ? ", " + HumanMicros(stalled) + " of stalls" : std::string()) << ")\n";
            (void)start;
            i = end;
            continue;
        }
        out << Time(events[i].time_us) << "  " << DescribeEvent(events[i], style) << '\n';
        ++i;
    }
}

namespace {

// The id is the short code that stands for the signal in each change line. The value is the last
// one written, which lets WriteVcd leave out changes that change nothing.
struct VcdSignal {
    std::string name;
    int width;
    std::string id;
    std::uint64_t value = 0;
    bool known = false;
};

// A one-bit signal is its digit followed directly by the id. A wider one is "b", the binary digits
// without leading zeros, a space and the id: 5 on id ! gives "b101 !". Zero keeps a single digit,
// since an empty number would not be valid.
std::string VcdValue(const VcdSignal& s, std::uint64_t v)
{
    if (s.width == 1) return std::string(1, v ? '1' : '0') + s.id;
    std::string bits;
    for (int i = s.width - 1; i >= 0; --i) bits += ((v >> i) & 1) ? '1' : '0';
    auto first = bits.find('1');
    bits = first == std::string::npos ? "0" : bits.substr(first);
    return "b" + bits + " " + s.id;
}

}  // namespace

// Declares the signals, sets them to zero at time 0, then walks the events and queues value
// changes, which flush_until writes in time order. The queue is needed because a stall yields two
// changes, and the second lies in the future.
void WriteVcd(std::ostream& out, const std::vector<sim::Event>& events, const TraceStyle& style)
{
    (void)style;
    // These values are indexes into sig below, so both lists must keep the same order. A signal
    // inserted in one alone would put the values of those after it under the wrong names.
    enum Sig {
        Data, Error, Features, SectorCount, SectorNumber, CylLow, CylHigh, DriveHead, Status, Command, AltStatus,
        DevControl, DataPath, Intrq, Bsy, Drdy, Dsc, Drq, Err, Stall, Burst, SrbStatus, Count
    };
    std::vector<VcdSignal> sig = {
        {"data", 16, ""}, {"error", 8, ""}, {"features", 8, ""}, {"sector_count_int_reason", 8, ""},
        {"sector_number", 8, ""}, {"cylinder_low_byte_count_low", 8, ""}, {"cylinder_high_byte_count_high", 8, ""},
        {"drive_head", 8, ""}, {"status", 8, ""}, {"command", 8, ""}, {"alt_status", 8, ""},
        {"device_control", 8, ""}, {"data_path", 8, ""}, {"intrq", 1, ""}, {"bsy", 1, ""}, {"drdy", 1, ""},
        {"dsc", 1, ""}, {"drq", 1, ""}, {"err", 1, ""}, {"stall", 1, ""}, {"burst_units", 32, ""},
        {"srb_status", 8, ""}};
    // Ids are single printable characters counted up from '!', so the first signal is ! and the
    // last of the 22 is 6.
    for (std::size_t i = 0; i < sig.size(); ++i) sig[i].id = std::string(1, static_cast<char>('!' + i));

    out << "$version pcata register trace $end\n$timescale 1ns $end\n";
    out << "$scope module card $end\n";
    for (const auto& s : sig) out << "$var " << (s.width == 1 ? "wire" : "reg") << ' ' << s.width << ' ' << s.id << ' ' << s.name << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (auto& s : sig) {
        out << VcdValue(s, 0) << '\n';
        s.known = true;
    }
    out << "$end\n";

    // Pending changes at a time stamp (ns); a stall's end is a later change.
    std::multimap<std::uint64_t, std::pair<int, std::uint64_t>> pending;
    // The start value is one that no real event time should equal, so the first event begins a new
    // microsecond with sub at 0. Three events at 5 us then get 5000, 5001 and 5002 ns.
    std::uint64_t last_us = UINT64_MAX, sub = 0;
    // Starts at 0 because the header has already written #0; a change at time 0 belongs under that
    // stamp.
    std::uint64_t emitted_time = 0;
    auto flush_until = [&](std::uint64_t t_ns) {
        while (!pending.empty() && pending.begin()->first <= t_ns) {
            // This copies the entry, so t and change stay valid after the erase. The multimap
            // keeps changes of equal time in the order they were queued, so the later one has the
            // last word.
            auto [t, change] = *pending.begin();
            pending.erase(pending.begin());
            if (t > emitted_time) {
                out << '#' << t << '\n';
                emitted_time = t;
            }
            auto& s = sig[static_cast<std::size_t>(change.first)];
            // A status register polled a hundred times with the same value yields one change line.
            if (s.value != change.second) {
                s.value = change.second;
                out << VcdValue(s, change.second) << '\n';
            }
        }
    };
    auto set = [&](std::uint64_t t, int which, std::uint64_t v) { pending.emplace(t, std::make_pair(which, v)); };

    for (const auto& e : events) {
        if (e.time_us != last_us) {
            last_us = e.time_us;
            sub = 0;
        } else if (sub < 999) {
            ++sub;
        }
        const std::uint64_t t = e.time_us * 1000 + sub;
        // Changes due by now are written before this event queues its own. A stall of 10 us from
        // 100 us thus drops at 110000 ns before an event at 110 us is shown.
        flush_until(t);
        const bool read = e.kind == sim::EventKind::Read;
        const bool write = e.kind == sim::EventKind::Write;
        if (read || write) {
            int which = -1;
            switch (e.reg) {
            case sim::Reg::Data: which = Data; break;
            case sim::Reg::Error: which = Error; break;
            case sim::Reg::Features: which = Features; break;
            case sim::Reg::SectorCount: which = SectorCount; break;
            case sim::Reg::SectorNumber: which = SectorNumber; break;
            case sim::Reg::CylinderLow: which = CylLow; break;
            case sim::Reg::CylinderHigh: which = CylHigh; break;
            case sim::Reg::DriveHead: which = DriveHead; break;
            case sim::Reg::Status: which = Status; break;
            case sim::Reg::Command: which = Command; break;
            case sim::Reg::AltStatus: which = AltStatus; break;
            case sim::Reg::DeviceControl: which = DevControl; break;
            case sim::Reg::DataPath: which = DataPath; break;
            default: break;
            }
            // The data signal is declared 16 bits wide and the other registers 8, so wider values
            // are cut to fit.
            if (which >= 0) set(t, which, e.value & (which == Data ? 0xFFFFu : 0xFFu));
            if (read && (e.reg == sim::Reg::Status || e.reg == sim::Reg::AltStatus)) {
                const auto v = e.value & 0xFF;
                set(t, Bsy, (v >> 7) & 1);
                set(t, Drdy, (v >> 6) & 1);
                set(t, Dsc, (v >> 4) & 1);
                set(t, Drq, (v >> 3) & 1);
                set(t, Err, v & 1);
                // The trace has no interrupt line, so intrq is derived: an entry into HwInterrupt
                // raises it and a read of Status lowers it, as that read clears a pending ATA
                // interrupt. AltStatus shows the same bits without clearing it.
                if (e.reg == sim::Reg::Status) set(t, Intrq, 0);
            }
        } else if (e.kind == sim::EventKind::BlockRead || e.kind == sim::EventKind::BlockWrite) {
            set(t, Burst, e.count);
        } else if (e.kind == sim::EventKind::WindowRead || e.kind == sim::EventKind::WindowWrite) {
            set(t, Burst, e.count);
        } else if (e.kind == sim::EventKind::Entry && e.text == "HwInterrupt") {
            set(t, Intrq, 1);
        } else if (e.kind == sim::EventKind::Stall) {
            set(t, Stall, 1);
            set(t + static_cast<std::uint64_t>(e.value) * 1000, Stall, 0);
        } else if (e.kind == sim::EventKind::Complete) {
            set(t, SrbStatus, e.value & 0xFF);
        }
    }
    // Writes what is still queued, such as the changes of the last event and the end of a stall
    // that outlasts it.
    flush_until(UINT64_MAX);
}

namespace {

// Tracks of the trace-event file, in the order they are shown.
enum Track : int {
    kRequests = 1,
    kInterrupts = 2,
    kRegisters = 3,
    kStalls = 4,
    kPortDriver = 5,
    kMoreRequests = 100,  // requests that overlap the one before: 101, 102, ...
};

// Stands for "no such event"; a vector index cannot reach this value.
constexpr std::size_t kNone = SIZE_MAX;

// One SRB from its submission to its completion.
struct RequestSlice {
    std::size_t submit = 0;     // index of the submission note
    std::size_t end = kNone;    // index of the completion (kNone: never completed)
    unsigned long long id = 0;
    unsigned function = 0, opcode = 0, bytes = 0;
    int tid = kRequests;
};

// What the port driver notes as it hands a request over ("submit #2: ...");
// false for any other note.
bool ParseSubmission(const std::string& text, RequestSlice& slice)
{
    // All four fields must convert. A note that fails part of the way can leave some fields of
    // slice set, but the caller then drops the slice.
    return std::sscanf(text.c_str(), "submit #%llu: function 0x%x, CDB opcode 0x%x, %u bytes", &slice.id,
                       &slice.function, &slice.opcode, &slice.bytes) == 4;
}

bool ParseCompletion(const std::string& text, unsigned long long& id)
{
    char rest = 0;
    // The extra %c refuses text after the number: "#12" converts one field and passes, "#12 late"
    // converts two and fails.
    return std::sscanf(text.c_str(), "#%llu%c", &id, &rest) == 1;
}

// The events' times in nanoseconds: the events of one microsecond are spread
// over its nanoseconds in order (as in the VCD file).
std::vector<std::uint64_t> SpreadTimes(const std::vector<sim::Event>& events)
{
    std::vector<std::uint64_t> ns(events.size());
    std::uint64_t last_us = UINT64_MAX, sub = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].time_us != last_us) {
            last_us = events[i].time_us;
            sub = 0;
        } else if (sub < 999) {
            // Stops at 999 so that a crowded microsecond never runs into the next one. The first
            // 1000 events get times of their own and later ones share the last nanosecond.
            ++sub;
        }
        ns[i] = events[i].time_us * 1000 + sub;
    }
    return ns;
}

// The trace-event format counts in microseconds, with fractions for the rest: 5001 ns is 5.001.
double Micros(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

Json TraceEvent(const std::string& name, const char* category, const char* phase, std::uint64_t ns, int tid)
{
    Json e = {{"name", name}, {"cat", category}, {"ph", phase}, {"ts", Micros(ns)}, {"pid", 1}, {"tid", tid}};
    // An instant event also names its scope; "t" limits the mark to its own track.
    if (phase[0] == 'i') e["s"] = "t";
    return e;
}

Json Slice(const std::string& name, const char* category, std::uint64_t start_ns, std::uint64_t end_ns, int tid)
{
    Json e = TraceEvent(name, category, "X", start_ns, tid);
    // An end before the start gives length 0; the unsigned subtraction would otherwise wrap to a
    // huge duration.
    e["dur"] = Micros(end_ns > start_ns ? end_ns - start_ns : 0);
    return e;
}

// Phase "M" carries names and sort order for the viewer rather than something that happened, so
// its time is simply 0.
Json Metadata(const char* name, int tid, Json args)
{
    return {{"name", name}, {"ph", "M"}, {"ts", 0}, {"pid", 1}, {"tid", tid}, {"args", std::move(args)}};
}

std::string HexValue(std::uint32_t value, int width_bits)
{
    // One hex digit per four bits, with the value cut to match: 0x1FF at 8 bits becomes FF in two
    // digits. Widths from 32 up use a fixed mask, because shifting a 32-bit value by 32 is
    // undefined.
    return Hex(value & (width_bits >= 32 ? 0xFFFFFFFFu : (1u << width_bits) - 1), width_bits / 4);
}

// The event of a register access, or null for any other event.
Json RegisterEvent(const sim::Event& e, std::uint64_t ns, bool packet)
{
    const char* dir = e.kind == sim::EventKind::Read || e.kind == sim::EventKind::BlockRead ||
                              e.kind == sim::EventKind::WindowRead
                          ? "R "
                          : "W ";
    switch (e.kind) {
    case sim::EventKind::Read:
    case sim::EventKind::Write: {
        const std::string reg = RegisterName(e.reg, packet);
        Json event = TraceEvent(dir + reg, "register", "i", ns, kRegisters);
        Json args = {{"register", reg}, {"value", HexValue(e.value, e.width)}, {"width", e.width}};
        const std::string meaning = DecodeValue(e, packet);
        if (!meaning.empty()) args["meaning"] = meaning;
        event["args"] = std::move(args);
        return event;
    }
    case sim::EventKind::BlockRead:
    case sim::EventKind::BlockWrite: {
        const std::string reg = RegisterName(e.reg, packet);
        Json event = TraceEvent(dir + reg + " block", "register", "i", ns, kRegisters);
        // The count is widened to 64 bits before the multiplication, so a large block cannot
        // overflow on its way to a byte count.
        event["args"] = {{"register", reg},
                         {"units", e.count},
                         {"width", e.width},
                         {"bytes", static_cast<std::uint64_t>(e.count) * e.width / 8}};
        return event;
    }
    case sim::EventKind::WindowRead:
    case sim::EventKind::WindowWrite: {
        Json event = TraceEvent(std::string(dir) + "Window", "register", "i", ns, kRegisters);
        event["args"] = {{"bytes", e.count}};
        return event;
    }
    default: return Json();
    }
}

// An event of the port driver's own track.
Json PortDriverEvent(const sim::Event& e, std::uint64_t ns)
{
    Json event;
    switch (e.kind) {
    case sim::EventKind::Entry:
        event = TraceEvent(e.text, "entry", "i", ns, kPortDriver);
        break;
    case sim::EventKind::Notify:
        event = TraceEvent(sim::NotificationName(e.value), "notification", "i", ns, kPortDriver);
        if (!e.text.empty()) event["args"] = {{"detail", e.text}};
        break;
    case sim::EventKind::Timer:
        event = TraceEvent("timer due", "timer", "i", ns, kPortDriver);
        break;
    case sim::EventKind::Violation:
        event = TraceEvent("VIOLATION", "violation", "i", ns, kPortDriver);
        event["args"] = {{"what", e.text}};
        break;
    default:
        // In practice this is for notes: WritePerfetto deals with register accesses, stalls,
        // interrupt returns and completions before it calls here.
        event = TraceEvent(e.text, "note", "i", ns, kPortDriver);
        break;
    }
    return event;
}

// Writes each event as it arrives, so the JSON array is never held in memory as a whole. The
// constructor opens the array and Finish closes it; without Finish the output is not valid JSON.
// Add puts the comma before each event but the first, so none follows the last.
class TraceEventWriter {
public:
    explicit TraceEventWriter(std::ostream& out) : out_(out) { out_ << "{\"traceEvents\":[\n"; }
    void Add(const Json& event)
    {
        if (!first_) out_ << ",\n";
        first_ = false;
        // Text from the trace may hold bytes that are not valid UTF-8. The replace handler
        // substitutes them, where the default would throw.
        out_ << event.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    void Finish() { out_ << "\n],\"displayTimeUnit\":\"ns\"}\n"; }

private:
    std::ostream& out_;
    bool first_ = true;
};

}  // namespace

// Works in passes: it pairs starts with ends, places overlapping requests on separate tracks, and
// then writes the track names followed by the events. The pairing must come first, because a slice
// is written at its start and needs to know its end.
void WritePerfetto(std::ostream& out, const std::vector<sim::Event>& events, const TraceStyle& style)
{
    const std::vector<std::uint64_t> ns = SpreadTimes(events);
    const std::uint64_t last_ns = ns.empty() ? 0 : ns.back();

    // Pair what begins a slice with what ends it: a submission with its
    // completion (by request number), an interrupt's entry with its return
    // (entry points never nest).
    std::vector<RequestSlice> requests;
    std::map<std::size_t, std::size_t> request_at;    // submission index -> requests[]
    std::map<std::size_t, std::size_t> interrupt_end;  // entry index -> return index
    std::vector<bool> paired(events.size(), false);    // an end already part of a slice
    {
        std::map<unsigned long long, std::size_t> open;
        std::size_t interrupt_entry = kNone;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const sim::Event& e = events[i];
            RequestSlice slice;
            unsigned long long id = 0;
            if (e.kind == sim::EventKind::Note && ParseSubmission(e.text, slice)) {
                slice.submit = i;
                request_at[i] = requests.size();
                // If a number is submitted again while still open, the newer request takes its
                // place and the older one counts as never completed.
                open[slice.id] = requests.size();
                requests.push_back(slice);
            } else if (e.kind == sim::EventKind::Complete && ParseCompletion(e.text, id)) {
                auto it = open.find(id);
                // A completion without an open submission stays unpaired, and the last pass shows
                // it as a single mark.
                if (it == open.end()) continue;
                requests[it->second].end = i;
                paired[i] = true;
                open.erase(it);
            } else if (e.kind == sim::EventKind::Entry && e.text == "HwInterrupt") {
                // Only the latest entry is remembered. If another follows before a return, the
                // earlier one has no end and is shown as "no return traced".
                interrupt_entry = i;
            } else if (e.kind == sim::EventKind::Interrupt && interrupt_entry != kNone) {
                interrupt_end[interrupt_entry] = i;
                paired[i] = true;
                interrupt_entry = kNone;
            }
        }
    }
    // A request that overlaps one still in progress (a request never
    // completed, or one the port took while busy) goes on a track of its
    // own, so that the slices of each track follow one another.
    std::vector<std::uint64_t> lane_end;
    for (RequestSlice& r : requests) {
        // A request that never completed holds its track until the last event, which moves
        // requests submitted during that time to other tracks.
        const std::uint64_t start = ns[r.submit], end = r.end == kNone ? last_ns : ns[r.end];
        // Takes the first lane that is free at the start; a slice ending exactly then does not
        // count as overlapping. Requests at 0-10, 5-8 and 9-12 us get lanes 0, 1 and 1, since lane
        // 0 is busy until 10 but lane 1 is free from 8. Lane 1 becomes track 101.
        std::size_t lane = 0;
        while (lane < lane_end.size() && lane_end[lane] > start) ++lane;
        if (lane == lane_end.size()) lane_end.push_back(0);
        lane_end[lane] = end;
        r.tid = lane == 0 ? kRequests : kMoreRequests + static_cast<int>(lane);
    }

    TraceEventWriter w(out);
    w.Add(Metadata("process_name", 0, {{"name", "pcata register trace (virtual time)"}}));
    const std::pair<int, std::string> tracks[] = {{kRequests, "requests"},
                                                  {kInterrupts, "interrupts"},
                                                  {kRegisters, "register accesses"},
                                                  {kStalls, "stalls"},
                                                  {kPortDriver, "port driver"}};
    // Counted up as tracks are written, so the extra request tracks sort directly below the first:
    // with two lanes, requests get 0 and 1 and interrupts get 2.
    int order = 0;
    for (const auto& [tid, name] : tracks) {
        w.Add(Metadata("thread_name", tid, {{"name", name}}));
        w.Add(Metadata("thread_sort_index", tid, {{"sort_index", order++}}));
        if (tid != kRequests) continue;
        for (std::size_t lane = 1; lane < lane_end.size(); ++lane) {
            const int more = kMoreRequests + static_cast<int>(lane);
            w.Add(Metadata("thread_name", more, {{"name", "requests (" + std::to_string(lane + 1) + ")"}}));
            w.Add(Metadata("thread_sort_index", more, {{"sort_index", order++}}));
        }
    }

    for (std::size_t i = 0; i < events.size(); ++i) {
        // This end has already given its slice a length; writing it again would show it twice.
        if (paired[i]) continue;
        const sim::Event& e = events[i];
        if (auto at = request_at.find(i); at != request_at.end()) {
            const RequestSlice& r = requests[at->second];
            // The opcode names a request only when the function executes a SCSI command; other
            // requests are named by their function code.
            const std::string name = r.function == SRB_FUNCTION_EXECUTE_SCSI
                                         ? OpcodeName(static_cast<std::uint8_t>(r.opcode))
                                         : "SRB function " + Hex(r.function);
            Json slice = Slice(name, "request", ns[i], r.end == kNone ? last_ns : ns[r.end], r.tid);
            slice["args"] = {{"request", r.id},
                             {"function", Hex(r.function)},
                             {"cdb_opcode", Hex(r.opcode)},
                             {"bytes", r.bytes},
                             {"srb_status", r.end == kNone
                                                ? std::string("not completed")
                                                : SrbStatusText(static_cast<std::uint8_t>(events[r.end].value))}};
            w.Add(slice);
            continue;
        }
        // A null result means the event was no register access, and it goes on to the switch
        // below.
        if (Json access = RegisterEvent(e, ns[i], style.packet_device); !access.is_null()) {
            w.Add(access);
            continue;
        }
        switch (e.kind) {
        // The end is counted from the whole microsecond, not from ns[i]. A stall of 0 us at 5003
        // ns would end at 5000, so the maximum holds it at zero length.
        case sim::EventKind::Stall: {
            // Until the clock reads the stall's end, which is when the next
            // event can be.
            Json slice = Slice("stall", "stall", ns[i], std::max(ns[i], (e.time_us + e.value) * 1000), kStalls);
            slice["args"] = {{"us", e.value}};
            w.Add(slice);
            break;
        }
        case sim::EventKind::Entry:
            // An entry with a known return becomes a slice and an interrupt entry without one
            // becomes a mark on the same track. Entries to other routines go to the port driver's
            // track.
            if (auto end = interrupt_end.find(i); end != interrupt_end.end()) {
                Json slice = Slice("HwInterrupt", "interrupt", ns[i], ns[end->second], kInterrupts);
                slice["args"] = {{"claimed", events[end->second].value != 0}};
                w.Add(slice);
            } else if (e.text == "HwInterrupt") {
                w.Add(TraceEvent("HwInterrupt (no return traced)", "interrupt", "i", ns[i], kInterrupts));
            } else {
                w.Add(PortDriverEvent(e, ns[i]));
            }
            break;
        // Reached only by a return whose entry was not seen; paired returns were skipped above.
        case sim::EventKind::Interrupt: {
            Json event = TraceEvent("HwInterrupt returned", "interrupt", "i", ns[i], kInterrupts);
            event["args"] = {{"claimed", e.value != 0}};
            w.Add(event);
            break;
        }
        case sim::EventKind::Complete: {
            Json event = TraceEvent("request completed", "request", "i", ns[i], kRequests);
            event["args"] = {{"request", e.text}, {"srb_status", SrbStatusText(static_cast<std::uint8_t>(e.value))}};
            w.Add(event);
            break;
        }
        default:
            w.Add(PortDriverEvent(e, ns[i]));
            break;
        }
    }
    w.Finish();
}

const char* TraceFormatName(TraceFormat format)
{
    switch (format) {
    case TraceFormat::Text: return "text";
    case TraceFormat::Vcd: return "vcd";
    case TraceFormat::Perfetto: return "perfetto";
    }
    return "?";
}

// --vcd FILE is short for the vcd format with FILE as output, so it conflicts with --output and
// with a different --format. Text may go without a file, and target.file then stays empty.
// Combinations that do not fit throw UsageError.
TraceTarget TraceTargetFrom(const ParsedArgs& args)
{
    TraceTarget target;
    if (auto format = args.Value("format")) {
        if (*format == "text") target.format = TraceFormat::Text;
        else if (*format == "vcd") target.format = TraceFormat::Vcd;
        else if (*format == "perfetto") target.format = TraceFormat::Perfetto;
        else throw UsageError("trace: --format is text, vcd or perfetto, not '" + *format + "'");
    }
    target.file = args.Value("output");
    if (auto vcd = args.Value("vcd")) {
        if (target.file) throw UsageError("trace: --vcd FILE and --output exclude each other");
        // Has is asked as well because target.format alone cannot tell a default from a format the
        // user typed. --format vcd together with --vcd FILE is accepted.
        if (args.Has("format") && target.format != TraceFormat::Vcd)
            throw UsageError("trace: --vcd FILE writes VCD, not " + std::string(TraceFormatName(target.format)));
        target.format = TraceFormat::Vcd;
        target.file = vcd;
    }
    // Tested after --vcd has been applied, since that option supplies the file too.
    if (target.format != TraceFormat::Text && !target.file)
        throw UsageError(std::string("trace: --format ") + TraceFormatName(target.format) + " needs --output FILE");
    return target;
}

namespace {

// An output stream into an output file, a buffer at a time. A failed write
// throws the file's own error out of the stream.
class OutputFileBuffer : public std::streambuf {
public:
    explicit OutputFileBuffer(OutputFile& file) : file_(file) { setp(buffer_, buffer_ + sizeof buffer_); }
    // Hands the filled part of the buffer to the file and starts again at its beginning.
    // Destroying the object does not do this, so whatever is still buffered then is lost.
    void Drain()
    {
        file_.Write(reinterpret_cast<const std::uint8_t*>(pbase()), static_cast<std::size_t>(pptr() - pbase()));
        setp(buffer_, buffer_ + sizeof buffer_);
    }

protected:
    int_type overflow(int_type c) override
    {
        // Called when the buffer is full. Draining first makes room for c; an eof in its place
        // only asks for the drain.
        Drain();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        // Returning eof would signal a failure, so not_eof gives another value even when c itself
        // is eof.
        return traits_type::not_eof(c);
    }
    int sync() override
    {
        Drain();
        return 0;
    }

private:
    OutputFile& file_;
    char buffer_[64 * 1024];
};

}  // namespace

void WriteTraceFile(OutputFile& file, TraceFormat format, const std::vector<sim::Event>& events,
                    const TraceStyle& style)
{
    // Kept on the heap because the object contains its 64 KiB buffer.
    auto buffer = std::make_unique<OutputFileBuffer>(file);
    std::ostream out(buffer.get());
    // A stream normally swallows an exception from its buffer and just sets badbit. With badbit in
    // this mask the original exception is thrown on, so a failed write stops the writer and Commit
    // is not reached.
    out.exceptions(std::ios::badbit);
    switch (format) {
    case TraceFormat::Text: PrintTrace(out, events, style); break;
    case TraceFormat::Vcd: WriteVcd(out, events, style); break;
    case TraceFormat::Perfetto: WritePerfetto(out, events, style); break;
    }
    // The last, partly filled buffer must reach the file before Commit, or the end of the trace
    // would be missing.
    buffer->Drain();
    file.Commit();
}

}  // namespace pcata
