/*
 * Turns the state of a started session into lists of named fields, each carrying a sentence for a
 * person and, for most, a JSON value for a program. What the driver decided is read from its own
 * record, reached through Record(); what it was given comes from the machine description, and what
 * holds at this moment comes from the simulated machine. The functions that go through Record()
 * throw ToolError for another miniport, while those on the port configuration, the load result and
 * the image do not need the record. Reasons shown beside a decision are worked out here from the
 * argument string and the configuration.
 */
#include "host/driver_view.h"

#include <cstring>

#include "frame/driver.h"
#include "host/args.h"
#include "host/scsi.h"

namespace pcata {
namespace {

// The record the driver keeps in the device extension the port driver
// handed it: read here only, for a person to study.
const AdapterRecord& Record(Session& s)
{
    // The size check stands in for a type tag, since the extension is untyped memory: the cast
    // below is meaningful only if the extension was laid out as an AdapterRecord. The reference
    // points into the live extension, so its values follow the driver as it runs and it must not
    // outlive the machine.
    sim::Machine& m = s.machine();
    // Another miniport's record (a test's fake) is not this one: nothing to show.
    if (m.device_extension() == nullptr || m.device_extension_size() != sizeof(AdapterRecord))
        throw ToolError("the loaded miniport's record is not this driver's: nothing to show");
    return *static_cast<const AdapterRecord*>(m.device_extension());
}


// Here n counts 16-bit words, not bytes, and the low byte comes first: bytes 34 12 give 0x1234.
// Nothing checks n against the buffer, so callers keep to word numbers that lie inside the
// identify data.
std::uint16_t Word(const std::uint8_t* words, unsigned n) { return static_cast<std::uint16_t>(words[2 * n] | (words[2 * n + 1] << 8)); }

// ATA text: two characters per word, the first in the high byte.
std::string AtaText(const std::uint8_t* words, unsigned first, unsigned count)
{
    // The word 0x4142 gives "AB". Padding is cut at the end only; leading spaces stay, and zero
    // bytes show as dots, which also stops the trimming.
    std::string text;
    for (unsigned w = first; w < first + count; ++w) {
        std::uint16_t v = Word(words, w);
        // The test works whether char is signed or not: a byte of 0x80 or more is either negative,
        // and fails the first half, or too large, and fails the second. Both ways it becomes a
        // dot, so the text stays plain ASCII.
        for (char c : {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}) text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Whether the argument string holds a keyword, asked the driver's own way.
bool Asked(const MachineDesc& m, const char* keyword, ULONG length)
{
    // With a null argument string nothing can have been asked for, whatever text the configuration
    // also holds.
    if (m.config.port.null_arguments) return false;
    // ParseOption gets a scratch copy of its own. The range begin() to end() leaves out the
    // terminating zero, so it is added by hand; without it the parser would have no end to stop
    // at. The length passed in is that of the keyword without its zero, such as 4 for "mmio", and
    // must be changed together with the keyword.
    std::vector<char> copy(m.config.port.arguments.begin(), m.config.port.arguments.end());
    copy.push_back('\0');
    return ParseOption(copy.data(), keyword, length, FALSE) != 0;
}

std::string OnOff(bool b) { return b ? "on" : "off"; }

std::string SpeedName(std::uint8_t code)
{
    // A code outside the table is shown as its number, so that an unusual speed still appears in
    // the report.
    switch (code) {
    case 0x0A: return "100 ns";
    case 0x4A: return "400 ns";
    case 0x5A: return "500 ns";
    case 0x7A: return "800 ns";
    default: return "code " + Hex(code);
    }
}

std::string ControllerKind(sim::SocketControllerKind k)
{
    switch (k) {
    case sim::SocketControllerKind::Absent: return "none answers at 0x3E0";
    case sim::SocketControllerKind::Cirrus: return "82365SL-compatible with Cirrus Logic timing registers";
    case sim::SocketControllerKind::IntelOnly: return "82365SL-compatible without the Cirrus chip information";
    case sim::SocketControllerKind::OtherVendor: return "another vendor's controller";
    }
    // Reached when the value matches none of the cases; there is no default label, so a compiler
    // can still warn about an enumerator left out.
    return "?";
}

std::string Chs(std::uint16_t c, std::uint16_t h, std::uint16_t sct)
{
    return std::to_string(c) + "/" + std::to_string(h) + "/" + std::to_string(sct);
}

// What READ CAPACITY says, asked now; `source` follows the size in words.
Field CapacityField(Session& s, const char* source)
{
    std::uint32_t block = 0;
    const std::uint64_t blocks = s.Capacity(&block);
    // Zero blocks is how a failed request shows, so it becomes "unknown" with a JSON null, not a
    // size of 0. The product further down is taken in 64 bits because blocks is 64 bits wide:
    // 131072 blocks of 512 bytes give 64 MiB, and sizes past 4 GiB do not wrap.
    if (!blocks) return Field("capacity", "unknown (READ CAPACITY failed)", Json(nullptr));
    return Field("capacity",
                 std::to_string(blocks) + " blocks of " + std::to_string(block) + " bytes (" + HumanBytes(blocks * block) + ")" + source,
                 Json{{"blocks", blocks}, {"block_length", block}});
}

}  // namespace

std::vector<Field> AdapterFields(Session& s)
{
    const MachineDesc& m = s.desc();
    // From here on two sources are combined: the record says which choices were made, the
    // description says what was asked and what the machine offered. A new reason for a choice in
    // the driver needs a matching branch here, or the text will explain it wrongly.
    const AdapterRecord& a = Record(s);
    std::vector<Field> f;
    f.emplace_back("argument_string", m.config.port.null_arguments ? "(null)" : "\"" + m.config.port.arguments + "\"",
                   m.config.port.null_arguments ? Json(nullptr) : Json(m.config.port.arguments));

    // The transfer mode and why.
    const bool mmio = Asked(m, "mmio", 4), pio = Asked(m, "pio", 3);
    // The routines count as recognised only if they are present and also match; either one missing
    // gives the same explanation below.
    const bool copy_ok = m.config.port.copy_entry_code_present && m.config.port.copy_entry_code_matches;
    const bool window_ok = a.WindowAddress != 0;
    std::string mode, why;
    // The mode itself is taken from the record and not recomputed from the arguments, so a request
    // that could not be met shows as the mode in use plus the reason it fell back.
    switch (a.TransferMode) {
    case TRANSFER_MODE_WINDOW:
        mode = "memory window (2)";
        why = "\"mmio\" asked, the port driver's copy routines recognised, the window answers with its signature";
        break;
    case TRANSFER_MODE_IO16:
        mode = "16-bit I/O (1)";
        why = "\"pio\" asked and the memory window answers with its signature";
        break;
    default:
        mode = "32-bit I/O (0)";
        // The order of these tests decides which reason is given. If both keywords are present,
        // "pio" is explained and "mmio" is not mentioned. For "mmio" the copy routines are tested
        // before the window, so when both are unusable the routines get the blame.
        if (pio) why = "\"pio\" asked, but 16-bit I/O needs a usable memory window and there is none";
        else if (mmio && !copy_ok) why = "\"mmio\" asked, but the port driver's copy routines were not recognised";
        else if (mmio) why = "\"mmio\" asked, but there is no usable memory window";
        else why = "the default: neither \"mmio\" nor \"pio\" asked";
        break;
    }
    f.emplace_back("transfer_mode", mode, Json(a.TransferMode));
    f.emplace_back("because", why);
    f.emplace_back("window_reads", OnOff(a.WindowReads) + (a.WindowReads ? "" : " (\"mmr-\")"), Json(a.WindowReads != 0));
    f.emplace_back("window_writes", OnOff(a.WindowWrites) + (a.WindowWrites ? "" : " (\"mmw-\")"), Json(a.WindowWrites != 0));

    // Memory window.
    const ACCESS_RANGE& r3 = s.machine().access_range(3);
    const std::uint64_t window_base = r3.RangeStart;
    std::string window;
    // Three outcomes are told apart: no memory range of exactly 4096 bytes, a range whose window
    // address in the record is 0 because it was not taken into use, and a working window.
    if (r3.RangeInMemory && r3.RangeLength == 4096) {
        window = "base " + Hex(window_base, 5) + ", 4096 bytes, ";
        window += window_ok ? "mapped, signature 0x69 found" : "signature not found: not used";
    } else {
        window = "none: the Configuration Manager gave no memory base";
    }
    // The JSON value is the base address only for a window in use; a base without the signature
    // gives null, just as no base does. Both arms of the conditional are wrapped in Json because a
    // null pointer and a number have no common type.
    f.emplace_back("memory_window", window, Json(window_ok ? Json(window_base) : Json(nullptr)));
    // The machine keeps the speeds that were set as a list, so the last entry is the one reported,
    // and an empty list means that none was set.
    auto speeds = s.machine().set_window_speeds();
    f.emplace_back("window_speed", speeds.empty() ? "left alone (no \"mmspd\", or no window found through Socket Services)"
                                                  : "set to " + SpeedName(speeds.back()) + " (\"mmspd\")",
                   speeds.empty() ? Json(nullptr) : Json(speeds.back()));

    // Socket controller.
    const bool fast = Asked(m, "fast", 4) || Asked(m, "hs0", 3);
    std::vector<Field> sc;
    sc.emplace_back("controller", ControllerKind(m.config.socket.kind));
    std::string socket;
    // Whether a search was asked for is tested first, because a socket of 0xFF alone would not
    // tell "never looked" from "looked and not recognised".
    if (!fast) socket = "not looked for (no \"fast\" or \"hs0\")";
    else if (a.ControllerSocket == 0xFF) socket = "not recognised: timings left alone";
    else socket = std::string("the card is in socket ") + (a.ControllerSocket == 0 ? "A" : "B");
    sc.emplace_back("socket", socket, Json(a.ControllerSocket));
    if (a.ControllerSocket != 0xFF) {
        // The registers of socket B lie 0x40 above those of socket A, so the six timing registers
        // are 0x3A to 0x3F for A and 0x7A to 0x7F for B. They are read now, while SavedTimings
        // holds the values from before, which lets the two lines be compared.
        const std::uint8_t base = a.ControllerSocket == 0 ? 0x3A : 0x7A;
        std::vector<std::uint8_t> now;
        for (std::uint8_t i = 0; i < 6; ++i) now.push_back(s.machine().socket_register(static_cast<std::uint8_t>(base + i)));
        sc.emplace_back("timings_found", HexBytes(a.SavedTimings, 6) + " (setup, command, recovery of sets 0 and 1)");
        // The "(fast)" mark needs all six values to match: setup 0, command 2, recovery 0, in both
        // timing sets. A single different register leaves the bytes unmarked.
        sc.emplace_back("timings_now", HexBytes(now) + (now == std::vector<std::uint8_t>{0, 2, 0, 0, 2, 0} ? " (fast)" : ""));
    }
    f.push_back(Field::Group("socket_controller", sc));

    // Bus cycle times in force, as the simulator charges them.
    const sim::BusTiming& bus = s.machine().bus();
    std::vector<Field> bt;
    const std::optional<int> card_socket = bus.CardSocket();
    // The disabled bus is tested first, since no timing source matters when accesses take no time.
    // After that, a card behind a known socket is explained by its timing set, and otherwise by
    // the ISA default.
    const std::string io_why = !m.config.bus.enabled ? "accesses take no time (\"bus\": {\"enabled\": false})"
                               : card_socket ? std::string("timing set 0 of socket ") + (*card_socket == 0 ? "A" : "B") +
                                                   " at a " + std::to_string(m.config.bus.controller_clock_ns) +
                                                   " ns controller clock, the card's best " +
                                                   std::to_string(m.config.bus.best_io_cycle_ns) + " ns at least"
                                             : "the ISA bus default: no socket controller timing behind the card";
    bt.emplace_back("io_cycle", std::to_string(bus.IoCycleNs()) + " ns per 8- or 16-bit access (" + io_why + ")",
                    Json(bus.IoCycleNs()));
    // There is no separate 32-bit figure: it is derived as two 16-bit cycles, so 300 ns above
    // would give 600 ns here.
    bt.emplace_back("io32_cycle", std::to_string(2 * bus.IoCycleNs()) + " ns per 32-bit access (two 16-bit cycles)",
                    Json(2 * bus.IoCycleNs()));
    const std::optional<std::uint8_t> code = bus.WindowSpeedCode();
    bt.emplace_back("window_cycle",
                    std::to_string(bus.WindowCycleNs()) + " ns per 16-bit window access (" +
                        (code ? "speed code " + Hex(*code, 2) + " as Socket Services holds it"
                              : std::string("the default: Socket Services holds no speed for the window")) +
                        ")",
                    Json(bus.WindowCycleNs()));
    f.push_back(Field::Group("bus", bt));

    // Interrupt.
    auto& ci = s.machine().config_info();
    std::string irq;
    // The record says only that there is no interrupt. The cause is inferred: if "noint" was not
    // asked, the device's silence during start is given as the reason.
    if (a.NoInterrupt) {
        irq = Asked(m, "noint", 5) ? "none: \"noint\" asked; the poll timer drives every request (1 ms)"
                                   : "none: the device did not answer during start; the poll timer drives every request (1 ms)";
    } else {
        irq = "level " + std::to_string(ci.BusInterruptLevel) + ", vector " + std::to_string(ci.BusInterruptVector) + ", " +
              (ci.InterruptMode == Latched ? "latched" : "level-sensitive");
    }
    f.emplace_back("interrupt", irq, Json(a.NoInterrupt ? Json(nullptr) : Json(ci.BusInterruptLevel)));

    std::string multiple = a.NoMultiple ? "never (\"nomult\")" : "up to " + Count(a.MaxMultiple, "block");
    // In JSON 0 stands for "never", whatever limit MaxMultiple still holds.
    f.emplace_back("multiple_mode", multiple, Json(a.NoMultiple ? 0u : a.MaxMultiple));
    f.emplace_back("poll_data_blocks", OnOff(a.PollDataBlocks) + (a.PollDataBlocks ? " (\"poll0\")" : ""), Json(a.PollDataBlocks != 0));
    f.emplace_back("capacity_cap", a.Fdisk95 ? "0xFFFFFF blocks (\"95fdisk\")" : "none", Json(a.Fdisk95 != 0));
    f.emplace_back("config_manager_version", Hex(a.ConfigManagerVersion, 4), Json(a.ConfigManagerVersion));
    if (s.image_runner()) {
        // A driver-global of the image, inside its own memory.
        f.emplace_back("fixed_geometry_platform", "inside the image (not read back)", Json(nullptr));
    } else {
        // This is the variable linked into this program, so it speaks for the driver built in
        // here. For a driver run from an image it would describe the wrong copy, which is why the
        // branch above does not read it.
        f.emplace_back("fixed_geometry_platform", FixedGeometryPlatform ? "yes (disks get 17 sectors, 8 heads)" : "no",
                       Json(FixedGeometryPlatform != 0));
    }
    return f;
}

std::vector<Field> ConfigFields(Session& s)
{
    // Nothing here goes through Record(), so these fields can also be shown for a miniport with a
    // different device extension.
    auto& ci = s.machine().config_info();
    std::vector<Field> f;
    for (int i : {0, 1, 3}) {
        // The ranges are packed: copy the members out before using them.
        const ACCESS_RANGE& r = s.machine().access_range(i);
        const std::uint64_t start = r.RangeStart;
        const std::uint32_t length = r.RangeLength;
        const bool in_memory = r.RangeInMemory != 0;
        // A range counts as unused only when both start and length are 0; one with a start but no
        // length is still printed, with its 0 bytes. The number of hex digits follows the kind of
        // address: three for I/O ports, five for memory.
        std::string text;
        if (length == 0 && start == 0)
            text = "unused";
        else
            text = std::string(in_memory ? "memory " : "I/O ") + Hex(start, in_memory ? 5 : 3) + ", " +
                   Count(length, "byte");
        f.emplace_back("access_range_" + std::to_string(i), text,
                       Json{{"start", start}, {"length", length}, {"in_memory", in_memory}});
    }
    f.emplace_back("interrupt_level", std::to_string(ci.BusInterruptLevel), Json(ci.BusInterruptLevel));
    f.emplace_back("interrupt_vector", std::to_string(ci.BusInterruptVector), Json(ci.BusInterruptVector));
    f.emplace_back("interrupt_mode", ci.InterruptMode == Latched ? "latched" : "level-sensitive", Json(ci.InterruptMode == Latched ? "latched" : "level"));
    f.emplace_back("maximum_transfer", std::to_string(ci.MaximumTransferLength) + " bytes", Json(ci.MaximumTransferLength));
    // The sentinel is put into words for the reader, while the JSON value stays the raw number.
    f.emplace_back("physical_breaks", ci.NumberOfPhysicalBreaks == SP_UNINITIALIZED_VALUE ? "unlimited (0xFFFFFFFF)" : std::to_string(ci.NumberOfPhysicalBreaks),
                   Json(ci.NumberOfPhysicalBreaks));
    f.emplace_back("buses", std::to_string(ci.NumberOfBuses), Json(ci.NumberOfBuses));
    f.emplace_back("targets", std::to_string(ci.MaximumNumberOfTargets), Json(ci.MaximumNumberOfTargets));
    f.emplace_back("buffer_access", ci.BufferAccessScsiPortControlled ? "controlled by the port driver" : "direct",
                   Json(ci.BufferAccessScsiPortControlled != 0));
    f.emplace_back("real_mode_initialized", ci.RealModeInitialized ? "yes" : "no", Json(ci.RealModeInitialized != 0));
    return f;
}

std::vector<Field> DeviceFields(Session& s, bool ask_capacity)
{
    const AdapterRecord& a = Record(s);
    std::vector<Field> f;
    // Without a device the list ends after this one field, so the identify data is not interpreted
    // and no capacity is asked for.
    if (!a.DevicePresent) {
        f.emplace_back("kind", "none: no device answered at discovery; every request ends with SELECTION_TIMEOUT", Json("none"));
        return f;
    }
    // Two copies of the identify data are used: `id` is the one the driver works from and may have
    // changed, `raw` is the answer as found. Comparing them is what shows a rewritten geometry
    // further down, so they must not be swapped.
    const std::uint8_t* id = a.IdentifyData;
    const std::uint8_t* raw = a.IdentifyBuffer;
    const std::uint16_t w0 = Word(id, 0);
    if (a.DeviceIsAtapi) {
        // The device type is in bits 8 to 12 of word 0: 0x8580 shifted right by 8 is 0x85, and the
        // mask leaves 5, a CD-ROM. Bit 7 of the same word, 0x80, says that the medium is
        // removable.
        const unsigned type = (w0 >> 8) & 0x1F;
        f.emplace_back("kind", "packet (ATAPI) device, type " + std::to_string(type) + ": " +
                                   DeviceTypeName(static_cast<std::uint8_t>(type)),
                       Json("packet"));
    } else {
        f.emplace_back("kind", "ATA disk", Json("disk"));
    }
    f.emplace_back("model", "\"" + AtaText(id, 27, 20) + "\"", Json(AtaText(id, 27, 20)));
    f.emplace_back("firmware", "\"" + AtaText(id, 23, 4) + "\"", Json(AtaText(id, 23, 4)));
    f.emplace_back("serial", "\"" + AtaText(id, 10, 10) + "\"", Json(AtaText(id, 10, 10)));
    f.emplace_back("removable", (w0 & 0x80) ? "yes" : "no", Json((w0 & 0x80) != 0));
    if (a.DeviceIsAtapi) {
        f.emplace_back("packet_device_type", std::to_string((w0 >> 8) & 0x1F), Json((w0 >> 8) & 0x1F));
        f.emplace_back("interrupt_for_packet", a.InterruptDrq ? "yes (the packet is sent from the interrupt)" : "no (the packet is sent at once)",
                       Json(a.InterruptDrq != 0));
        f.emplace_back("tape", a.DeviceIsTape ? "yes: commands wait for DSC after positioning" : "no", Json(a.DeviceIsTape != 0));
        // Each flag text ends with a space so that they can simply be joined; the last space is
        // taken off afterwards. An empty string must become "none" first, because pop_back() on it
        // is undefined.
        std::string flags;
        if (a.ModelQuirk) flags += "model quirk (no START STOP UNIT) ";
        if (a.ExtendTimeouts) flags += "longer time-outs ";
        if (a.ExtendRecoveryPage) flags += "error-recovery page lengthened ";
        if (flags.empty()) flags = "none";
        else flags.pop_back();
        f.emplace_back("model_flags", flags, Json{{"model_quirk", a.ModelQuirk != 0}, {"extend_timeouts", a.ExtendTimeouts != 0}, {"extend_recovery_page", a.ExtendRecoveryPage != 0}});
        f.emplace_back("block_size", std::to_string(a.BlockSize) + " bytes", Json(a.BlockSize));
        // A tape is left out because READ CAPACITY is a command for block devices with a fixed
        // number of blocks.
        if (ask_capacity && !a.DeviceIsTape) f.push_back(CapacityField(s, ""));
        // Packet devices stop here; the words read below describe disk geometry and sector
        // addressing and have no such meaning for them.
        return f;
    }
    const bool lba = (Word(id, 49) & 0x0200) != 0;
    f.emplace_back("geometry_as_found", Chs(Word(raw, 1), Word(raw, 3), Word(raw, 6)) + " (cylinders/heads/sectors)",
                   Json{{"cylinders", Word(raw, 1)}, {"heads", Word(raw, 3)}, {"sectors", Word(raw, 6)}});
    // Cylinders, heads and sectors are words 1, 3 and 6, and a difference in any one of them adds
    // the remark.
    f.emplace_back("geometry_in_use", Chs(Word(id, 1), Word(id, 3), Word(id, 6)) +
                                          (Word(id, 1) != Word(raw, 1) || Word(id, 3) != Word(raw, 3) || Word(id, 6) != Word(raw, 6)
                                               ? " (rewritten by the driver)"
                                               : ""),
                   Json{{"cylinders", Word(id, 1)}, {"heads", Word(id, 3)}, {"sectors", Word(id, 6)}});
    // The geometry programmed into the simulated disk is a third view, beside the found and the
    // used one. If the device is not a disk of the simulator, AsDisk gives null and the field is
    // left out.
    if (auto* disk = sim::AsDisk(s.machine().device()))
        f.emplace_back("geometry_programmed", std::to_string(disk->current_heads()) + " heads, " +
                                                  std::to_string(disk->current_sectors()) + " sectors per track",
                       Json{{"heads", disk->current_heads()}, {"sectors", disk->current_sectors()}});
    // Word 60 is the low half and word 61 the high half: 0x0000 and 0x0002 give 0x20000, or 131072
    // sectors. The cast comes before the shift because a 16-bit value is promoted to signed int,
    // which a high half of 0x8000 or more would overflow.
    const std::uint32_t lba_sectors = Word(id, 60) | (static_cast<std::uint32_t>(Word(id, 61)) << 16);
    f.emplace_back("lba", lba ? "yes, " + Count(lba_sectors, "sector") : "no (cylinder/head/sector addressing)",
                   Json(lba ? Json(lba_sectors) : Json(false)));
    f.emplace_back("multiple_block_count", a.MultipleBlockCount ? Count(a.MultipleBlockCount, "sector") + " per block (READ/WRITE MULTIPLE)"
                                                                : "0 (READ/WRITE SECTORS)",
                   Json(a.MultipleBlockCount));
    f.emplace_back("device_multiple_limit", std::to_string(Word(id, 47) & 0xFF), Json(Word(id, 47) & 0xFF));
    if (ask_capacity) f.push_back(CapacityField(s, ", from READ CAPACITY"));
    return f;
}

std::vector<Field> LoadFields(Session& s, std::uint64_t load_us, const std::vector<std::string>& violations)
{
    const auto& l = s.load_result();
    std::vector<Field> f;
    // The start time and the violations are handed in by the caller; the other fields come from
    // the session.
    f.emplace_back("device_attached", s.device_summary());
    f.emplace_back("driver_entry", Hex(l.driver_entry_status, 8), Json(l.driver_entry_status));
    f.emplace_back("registration", l.hw_init_data_valid ? "as expected" : "differs (see violations)", Json(l.hw_init_data_valid));
    f.emplace_back("find_adapter", l.find_adapter_status == SP_RETURN_FOUND ? "adapter claimed (SP_RETURN_FOUND)" : std::to_string(l.find_adapter_status),
                   Json(l.find_adapter_status));
    f.emplace_back("initialize", l.initialize_result ? "TRUE, discovery ran with the interrupt disabled" : "FALSE", Json(l.initialize_result));
    f.emplace_back("start_time", HumanMicros(load_us) + " of virtual time", Json(load_us));
    // The text gives only the number of violations; the JSON value holds the full list, and an
    // empty list when there are none.
    f.emplace_back("violations", violations.empty() ? "none" : std::to_string(violations.size()), Json(violations));
    return f;
}

// The driver image run under emulation: what a loader sees in the file.
std::vector<Field> ImageFields(Session& s)
{
    // Call this only for a session that runs a driver image: the runner is dereferenced without
    // the test that AdapterFields makes.
    const emu::Runner& r = *s.image_runner();
    const emu::PeImage& pe = r.image();
    std::vector<Field> f;
    f.emplace_back("file", s.desc().image + " (" + std::to_string(pe.bytes.size()) + " bytes)", Json(s.desc().image));
    f.emplace_back("kind", pe.subsystem == emu::kPeSubsystemNative ? "32-bit kernel-mode PE image (native subsystem)"
                                                                  : "PE image, subsystem " + std::to_string(pe.subsystem),
                   Json(pe.subsystem));
    f.emplace_back("image_base", Hex(pe.image_base, 8) + ", loaded at " + Hex(r.load_address(), 8) + " (" +
                                     std::to_string(pe.relocations.size()) + " relocations applied)",
                   Json{{"image_base", pe.image_base}, {"loaded_at", r.load_address()}, {"relocations", pe.relocations.size()}});
    f.emplace_back("entry", "image+" + Hex(pe.entry_rva, 4), Json(pe.entry_rva));
    // The checksum is recomputed over the file's bytes. The offset is passed along because a PE
    // checksum does not count the field that stores it.
    f.emplace_back("checksum", Hex(pe.checksum, 8) +
                                   (pe.checksum == emu::PeChecksum(pe.bytes, pe.checksum_offset) ? " (right)" : " (wrong)"),
                   Json(pe.checksum));
    std::vector<Field> sections;
    for (const emu::PeSection& sec : pe.sections) {
        // The top bits of the characteristics are execute, read and write, shown in that order:
        // 0x60000020 gives "xr-", a code section that cannot be written.
        const std::uint32_t c = sec.characteristics;
        std::string flags = std::string((c & 0x20000000) ? "x" : "-") + ((c & 0x40000000) ? "r" : "-") +
                            ((c & 0x80000000) ? "w" : "-");
        sections.emplace_back(sec.name, "image+" + Hex(sec.virtual_address, 4) + ", " + std::to_string(sec.virtual_size) +
                                            " bytes, " + flags,
                              Json{{"rva", sec.virtual_address}, {"size", sec.virtual_size}, {"flags", flags}});
    }
    f.push_back(Field::Group("sections", sections, std::to_string(pe.sections.size())));
    std::vector<Field> imports;
    Json names = Json::array();
    for (const emu::PeImport& i : pe.imports) {
        imports.emplace_back(i.dll, i.name);
        names.push_back(i.dll + "!" + i.name);
    }
    f.push_back(Field::Group("imports", imports, std::to_string(pe.imports.size()) + " by name"));
    // Replaces the value of the group pushed just above, so nothing may be added to the list in
    // between. Imports from one DLL share the same field name; the flat "dll!name" list keeps them
    // apart.
    f.back().value = names;
    const emu::RunnerStats& st = r.stats();
    f.emplace_back("calls_so_far", std::to_string(st.entry_calls) + " entry points, " + std::to_string(st.import_calls) +
                                       " imports, " + std::to_string(st.service_calls) + " services, " +
                                       std::to_string(st.port_instructions) + " in/out",
                   Json{{"entry_points", st.entry_calls}, {"imports", st.import_calls}, {"services", st.service_calls},
                        {"in_out", st.port_instructions}});
    return f;
}

std::vector<Field> IdentifyFields(Session& s)
{
    const AdapterRecord& a = Record(s);
    // The buffer as found is used here, not IdentifyData, so that a geometry rewritten by the
    // driver does not appear as the device's own answer.
    const std::uint8_t* w = a.IdentifyBuffer;
    std::vector<Field> f;
    const std::uint16_t w0 = Word(w, 0);
    f.emplace_back("command", a.DeviceIsAtapi ? "IDENTIFY PACKET DEVICE (0xA1)" : "IDENTIFY DEVICE (0xEC)");
    // For a packet device 0x85C0 reads as follows: type 5, bit 7 set for removable, bits 5 and 6
    // equal to 2 for DRQ within 50 us, and bits 0 and 1 equal to 0 for 12-byte packets.
    f.emplace_back("word_0", Hex(w0, 4) + (a.DeviceIsAtapi ? " (packet device type " + std::to_string((w0 >> 8) & 0x1F) + ", " +
                                                                  ((w0 & 0x80) ? "removable" : "fixed") + ", DRQ " +
                                                                  (((w0 >> 5) & 3) == 1 ? "by interrupt" : ((w0 >> 5) & 3) == 2 ? "within 50 us" : "within 3 ms") +
                                                                  ", " + ((w0 & 3) == 1 ? "16-byte" : "12-byte") + " packets)"
                                                            : std::string((w0 & 0x80) ? " (removable)" : " (fixed)")),
                   Json(w0));
    f.emplace_back("model", "\"" + AtaText(w, 27, 20) + "\"", Json(AtaText(w, 27, 20)));
    f.emplace_back("serial", "\"" + AtaText(w, 10, 10) + "\"", Json(AtaText(w, 10, 10)));
    f.emplace_back("firmware", "\"" + AtaText(w, 23, 4) + "\"", Json(AtaText(w, 23, 4)));
    if (!a.DeviceIsAtapi) {
        f.emplace_back("default_geometry", Chs(Word(w, 1), Word(w, 3), Word(w, 6)), Json{{"cylinders", Word(w, 1)}, {"heads", Word(w, 3)}, {"sectors", Word(w, 6)}});
        // Bit 0 of word 53 tells whether words 54 to 58 are valid; without it they may hold
        // anything, so the field is left out.
        if (Word(w, 53) & 1)
            f.emplace_back("current_geometry", Chs(Word(w, 54), Word(w, 55), Word(w, 56)) + ", " +
                                                   std::to_string(Word(w, 57) | (static_cast<std::uint32_t>(Word(w, 58)) << 16)) + " sectors");
        f.emplace_back("max_multiple", std::to_string(Word(w, 47) & 0xFF), Json(Word(w, 47) & 0xFF));
        // Bit 8 marks the low byte as valid: 0x0110 means 16 sectors, while 0x0010 means "not
        // set". The JSON value is the whole word with its valid bit, so 0x0110 appears as 272 and
        // not as 16.
        f.emplace_back("current_multiple", (Word(w, 59) & 0x100) ? std::to_string(Word(w, 59) & 0xFF) : "not set", Json(Word(w, 59)));
    }
    const std::uint16_t caps = Word(w, 49);
    // Bits 9, 8 and 11 are named when set, so 0x0F00 is followed by " LBA DMA IORDY". The other
    // bits can be seen only in the hex value.
    f.emplace_back("capabilities", Hex(caps, 4) + ((caps & 0x200) ? " LBA" : "") + ((caps & 0x100) ? " DMA" : "") +
                                       ((caps & 0x800) ? " IORDY" : ""),
                   Json(caps));
    if (!a.DeviceIsAtapi)
        f.emplace_back("lba_sectors", std::to_string(Word(w, 60) | (static_cast<std::uint32_t>(Word(w, 61)) << 16)),
                       Json(Word(w, 60) | (static_cast<std::uint32_t>(Word(w, 61)) << 16)));
    return f;
}

std::vector<std::uint8_t> IdentifyWords(Session& s)
{
    const AdapterRecord& a = Record(s);
    // Despite the name, the result is bytes, two per word with the low byte first. It is a copy of
    // the whole buffer, so it stays as it is when the driver identifies the device again.
    return {a.IdentifyBuffer, a.IdentifyBuffer + sizeof a.IdentifyBuffer};
}

// The mode decides, not the presence of a window: in 16-bit I/O mode a window may have answered
// too, yet the answer here is false.
bool DriverUsesWindow(Session& s) { return Record(s).TransferMode == TRANSFER_MODE_WINDOW; }

}  // namespace pcata
