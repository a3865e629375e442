/*
 * Builds the description of a simulated PC Card adapter, its socket, system services and device
 * from built-in defaults, JSON machine files and command-line flags. DefaultMachine gives the
 * starting point; ApplyMachineFlags then lays the machine files over it and the flags over those,
 * and a source changes just what it names. One table, kSettings, ties a flag, a file key or both
 * to a value type and an apply function, and ApplySetting serves both sources from it. File
 * sections with no flag are read by hand in ApplyMachineJson. Mistakes surface as UsageError for
 * the command line and InputError for a file. PlaceCardInSocket and MachineWarnings read the
 * description as it stands, so they belong after the settings are in.
 */
#include "host/machine_desc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bringup/bringup.h"
#include "sim/devices/tapimage.h"
#include "host/files.h"
#include "host/iso9660.h"
#include "host/output.h"

namespace pcata {

// The names fit into the sentences MachineWarnings builds ("the tape drive ignores it"). The
// switch has no default, so a compiler with switch warnings on can point out a kind added without
// a name; the "?" is reached just by a value outside those listed.
const char* DeviceKindName(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::SampleCdrom: return "sample CD-ROM";
    case DeviceKind::Cdrom: return "CD-ROM";
    case DeviceKind::Optical: return "optical memory device";
    case DeviceKind::Tape: return "tape drive";
    case DeviceKind::Disk: return "ATA disk";
    case DeviceKind::None: return "no device";
    }
    return "?";
}

MachineDesc DefaultMachine()
{
    MachineDesc m;
    m.config.port.arguments = "";
    m.config.card.command_base = 0x170;
    m.config.card.control_base = 0x376;
    m.config.card.interrupt_level = 15;
    // Level and vector are separate fields that start out equal. The irq setting moves both
    // together, and the file's "vector" key can then set the vector apart.
    m.config.card.interrupt_vector = 15;
    m.config.services.mem_base = 0xD0000;
    sim::SsAdapter adapter;
    sim::SsWindow window;
    // The window base in 4096-byte units: 0xD0000 >> 12 = 0xD0. It has to agree with mem_base
    // above, or Socket Services would describe a window other than the one handed out; the
    // "window.base" key derives it by the same shift.
    window.base_units = 0xD0;
    window.speed = 0x0A;
    adapter.windows.push_back(window);
    m.config.services.adapters.push_back(adapter);
    m.config.socket.kind = sim::SocketControllerKind::Cirrus;
    return m;
}

// Opens the first I/O range of the socket named by m.slot at the card's command base. It copies
// the base and slot as they are now, so a change to either one afterwards needs another call.
void PlaceCardInSocket(MachineDesc& m)
{
    auto& a = m.config.socket.socket_a;
    auto& b = m.config.socket.socket_b;
    // Both sockets are closed first, so a repeated call with another slot leaves no range open in
    // the old one. With SocketSlot::None neither is opened again.
    a.io0_enabled = b.io0_enabled = false;
    a.io0_start = b.io0_start = 0;
    // The narrowing loses nothing for a base set through "io", whose largest value is 0xFFFF.
    const auto base = static_cast<std::uint16_t>(m.config.card.command_base);
    if (m.slot == SocketSlot::A) {
        a.io0_enabled = true;
        a.io0_start = base;
    } else if (m.slot == SocketSlot::B) {
        b.io0_enabled = true;
        b.io0_start = base;
    }
}

namespace {

using nlohmann::json;

// The device kinds by the word the machine file's "kind" takes, which is
// also the flag that attaches one ("--cdrom IMAGE"; --sample and --empty
// without an image).
struct KindWord {
    const char* word;
    const char* flag;
    DeviceKind kind;
};
constexpr KindWord kKindWords[] = {
    {"sample", "sample", DeviceKind::SampleCdrom}, {"cdrom", "cdrom", DeviceKind::Cdrom},
    {"optical", "optical", DeviceKind::Optical},   {"tape", "tape", DeviceKind::Tape},
    {"disk", "disk", DeviceKind::Disk},            {"none", "empty", DeviceKind::None},
};

// ApplyMachineFlags uses this to find flags that compete for the one device. The table just
// recognises the flag; the kSettings row of the same name is what attaches the device, so a new
// kind needs an entry in both.
bool IsDeviceFlag(const std::string& flag)
{
    for (const auto& k : kKindWords)
        if (flag == k.flag) return true;
    return false;
}

// Replaces kind and image together, so that a device flag does not inherit the image a machine
// file gave to another device.
void SetDeviceKind(MachineDesc& m, DeviceKind kind, const std::string& image)
{
    // Settings of the device other than its kind and image survive a change
    // of device given by a later flag.
    m.device.kind = kind;
    m.device.image = image;
}

// Makes a path from a machine file relative to that file's folder: "cd.iso" with base_dir "lab"
// becomes "lab/cd.iso". An absolute path, an empty one, or one from a file named without a folder
// is returned as it is.
std::string JoinPath(const std::string& base_dir, const std::string& path)
{
    if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
    return base_dir + "/" + path;
}

// Takes the window away in three places that must agree: the card stops decoding it, the services
// hand out no base, and Socket Services lists no adapter with one.
void NoWindow(MachineDesc& m)
{
    m.config.card.window_present = false;
    m.config.services.mem_base = 0;
    m.config.services.adapters.clear();
}

// Changes two bytes of the reset vector and makes the BIOS mappable again, which overrides an
// earlier "unmappable". The "standard" value of "port.bios" writes 0x00 and 0xF0 into the same two
// bytes, so whichever comes last wins.
void FixedGeometryBios(MachineDesc& m)
{
    m.config.port.bios_mappable = true;
    m.config.port.bios_reset_vector[3] = 0x80;
    m.config.port.bios_reset_vector[4] = 0xFD;
}

// One value for a setting, from the command line or the machine file.
struct Given {
    std::string text;          // the flag's value, or the file's value as text
    std::uint64_t number = 0;  // a number or a size, read from text
    bool on = true;            // a switch: what the flag stands for, or the file's true/false
    bool null = false;         // the file's null
    std::string base_dir;      // the machine file's folder (paths in it are relative to it)
    std::string what;          // "--io", or "FILE: io": how errors name the value
};

// A setting of the machine that is a flag, a key of the machine file, or
// both: described once, so that both read it alike and a mistake says the
// same words ("--io: 70000 is too large (at most 65535)" and
// "m.json: io: 70000 is too large (at most 65535)").
struct Setting {
    // Decides how the text is read: Number goes through ParseNumber with max, Size through
    // ParseSize with no limit here, Text is passed on untouched, and Switch uses just Given::on.
    enum class Type { Text, Number, Size, Switch };
    const char* flag;            // without "--"; nullptr: a key alone
    const char* key = nullptr;   // "device.chs"; nullptr: a flag alone
    const char* value_name = "";
    const char* help = "";
    Type type = Type::Switch;
    std::uint64_t max = UINT64_MAX;  // Number: the largest value
    // For "no-lba" this is false, so the flag and "lba": false in a file reach the same apply
    // function with the same on value.
    bool flag_value = true;          // Switch: what the flag stands for (the file gives true or false)
    const char* none = nullptr;      // Number: the word that stands for 0, as does the file's null
    bool nullable = false;           // Text: the file may give null
    // ApplySetting calls this without a test, so a row has to supply it, even if it does nothing,
    // as the "machine" row does. It is a plain function pointer: the lambdas can't capture and get
    // what they need from m and g. Casts inside them to narrower fields rely on the row's max.
    void (*apply)(MachineDesc& m, const Given& g) = nullptr;
};

using T = Setting::Type;

// Checks form and range before it writes, so a rejected text leaves the old geometry whole.
void ParseChs(const std::string& text, DeviceDesc& d, const std::string& what)
{
    unsigned long long c, h, s;
    char tail;
    // The extra %c catches trailing characters: "1000/16/63" converts three items and passes,
    // "1000/16/63x" converts four and "1000/16" two, and both of those are refused.
    if (std::sscanf(text.c_str(), "%llu/%llu/%llu%c", &c, &h, &s, &tail) != 3)
        throw UsageError(what + ": '" + text + "' is not C/H/S (for example 1000/16/63)");
    // Zero cylinders is allowed and means that the geometry comes from the image size;
    // MachineWarnings treats it as a case of its own. Zero heads or sectors is refused, as the
    // sector count is a product of the three.
    if (c > 65535 || h < 1 || h > 16 || s < 1 || s > 255)
        throw UsageError(what + ": " + text + " is outside 0-65535 cylinders, 1-16 heads, 1-255 sectors");
    d.cylinders = static_cast<std::uint16_t>(c);
    d.heads = static_cast<std::uint16_t>(h);
    d.sectors = static_cast<std::uint16_t>(s);
}

// The order is that of the help.
const Setting kSettings[] = {
    {.flag = "machine", .value_name = "FILE", .help = "machine description (JSON); the flags below override it",
     .type = T::Text, .apply = [](MachineDesc&, const Given&) {}},
    {.flag = "image", .value_name = "FILE",
     .help = "run the driver image FILE (the 32-bit .mpd) under emulation instead of the host build", .type = T::Text,
     .apply = [](MachineDesc& m, const Given& g) { m.image = g.text; }},
    {.flag = "options", .key = "options", .value_name = "ARGSTRING",
     .help = "the driver's argument string, e.g. \"mmio fast mult=16\"", .type = T::Text, .nullable = true,
     .apply = [](MachineDesc& m, const Given& g) {
         // Assigned from g.null rather than just set, so a later --options with text cancels a
         // null from the file or from an earlier --null-options. Null itself leaves the stored
         // argument text alone.
         m.config.port.null_arguments = g.null;
         if (!g.null) m.config.port.arguments = g.text;
     }},
    {.flag = "null-options", .help = "hand the driver a null argument string",
     .apply = [](MachineDesc& m, const Given&) { m.config.port.null_arguments = true; }},
    {.flag = "io", .key = "io", .value_name = "BASE", .help = "I/O base of the command block (default 0x170)",
     .type = T::Number, .max = 0xFFFF,
     .apply = [](MachineDesc& m, const Given& g) { m.config.card.command_base = static_cast<std::uint32_t>(g.number); }},
    {.flag = "ctl", .key = "ctl", .value_name = "BASE", .help = "I/O base of the control block (default 0x376)",
     .type = T::Number, .max = 0xFFFF,
     .apply = [](MachineDesc& m, const Given& g) { m.config.card.control_base = static_cast<std::uint32_t>(g.number); }},
    {.flag = "irq", .key = "irq", .value_name = "N|none", .help = "the card's interrupt level (default 15)",
     .type = T::Number, .max = 255, .none = "none",
     .apply = [](MachineDesc& m, const Given& g) {
         // Sets the vector as well, so the "vector" row has to stay after this one: the file is
         // read in table order, and "irq": 11 with "vector": 5 gives level 11 and vector 5. The
         // other way round the vector would be lost. A later --irq flag overwrites both. The word
         // "none" and a null in the file arrive here as 0.
         m.config.card.interrupt_level = m.config.card.interrupt_vector = static_cast<std::uint32_t>(g.number);
     }},
    {.flag = nullptr, .key = "vector", .type = T::Number, .max = 255,
     .apply = [](MachineDesc& m, const Given& g) { m.config.card.interrupt_vector = static_cast<std::uint32_t>(g.number); }},
    {.flag = "no-window", .help = "the card decodes no memory window",
     .apply = [](MachineDesc& m, const Given&) { NoWindow(m); }},
    {.flag = "no-socket", .help = "no socket controller answers at 0x3E0",
     .apply = [](MachineDesc& m, const Given&) { m.config.socket.kind = sim::SocketControllerKind::Absent; }},
    {.flag = "global-state", .key = "services.global_state", .value_name = "N",
     .help = "the Windows 9x global state word (bit 0x40: leave the device alone)", .type = T::Number, .max = 0xFFFFFFFF,
     .apply = [](MachineDesc& m, const Given& g) { m.config.services.global_state = static_cast<std::uint32_t>(g.number); }},
    {.flag = "fixed-geometry-bios", .help = "a BIOS reset vector that marks the fixed-geometry platform",
     .apply = [](MachineDesc& m, const Given&) { FixedGeometryBios(m); }},
    {.flag = "empty", .help = "no device behind the card",
     .apply = [](MachineDesc& m, const Given&) { SetDeviceKind(m, DeviceKind::None, ""); }},
    {.flag = "sample", .help = "the built-in sample CD-ROM (the default device)",
     .apply = [](MachineDesc& m, const Given&) { SetDeviceKind(m, DeviceKind::SampleCdrom, ""); }},
    {.flag = "cdrom", .value_name = "IMAGE", .help = "an ATAPI CD-ROM with this ISO or raw (2352-byte) image",
     .type = T::Text, .apply = [](MachineDesc& m, const Given& g) { SetDeviceKind(m, DeviceKind::Cdrom, g.text); }},
    {.flag = "optical", .value_name = "IMAGE", .help = "an ATAPI optical memory device with this image", .type = T::Text,
     .apply = [](MachineDesc& m, const Given& g) { SetDeviceKind(m, DeviceKind::Optical, g.text); }},
    {.flag = "tape", .value_name = "IMAGE", .help = "an ATAPI tape drive with this SIMH .tap image", .type = T::Text,
     .apply = [](MachineDesc& m, const Given& g) { SetDeviceKind(m, DeviceKind::Tape, g.text); }},
    {.flag = "disk", .value_name = "IMAGE", .help = "an ATA disk with this image", .type = T::Text,
     .apply = [](MachineDesc& m, const Given& g) { SetDeviceKind(m, DeviceKind::Disk, g.text); }},
    {.flag = nullptr, .key = "device.image", .type = T::Text,
     .apply = [](MachineDesc& m, const Given& g) { m.device.image = JoinPath(g.base_dir, g.text); }},
    {.flag = "read-only", .key = "device.read_only", .help = "open the image read-only",
     .apply = [](MachineDesc& m, const Given& g) { m.device.read_only = g.on; }},
    {.flag = "force-share", .help = "read an image another process is using: read-only, without locking it",
     .apply = [](MachineDesc& m, const Given& g) { m.device.force_share = g.on; }},
    {.flag = "new", .key = "device.create",
     .help = "create the image file when it does not exist (a disk or optical image needs --size)",
     .apply = [](MachineDesc& m, const Given& g) { m.device.create = g.on; }},
    {.flag = "size", .key = "device.size", .value_name = "SIZE", .help = "size of a new image, e.g. 64M", .type = T::Size,
     .apply = [](MachineDesc& m, const Given& g) { m.device.create_size = g.number; }},
    {.flag = "chs", .key = "device.chs", .value_name = "C/H/S",
     .help = "disk geometry the disk reports (C 0: from the image size)", .type = T::Text,
     .apply = [](MachineDesc& m, const Given& g) { ParseChs(g.text, m.device, g.what); }},
    {.flag = "no-lba", .key = "device.lba", .help = "the disk does not support LBA addressing", .flag_value = false,
     .apply = [](MachineDesc& m, const Given& g) { m.device.lba = g.on; }},
    {.flag = "removable", .key = "device.removable", .help = "the disk has removable media",
     .apply = [](MachineDesc& m, const Given& g) {
         // One switch writes the disk's and the packet device's field, so the result does not
         // depend on whether the device kind is chosen before or after it.
         m.device.removable = g.on;
         m.device.packet_removable = g.on;
     }},
    {.flag = "max-multiple", .key = "device.max_multiple", .value_name = "N",
     .help = "largest READ/WRITE MULTIPLE block count the disk accepts", .type = T::Number, .max = 255,
     .apply = [](MachineDesc& m, const Given& g) { m.device.max_multiple = static_cast<std::uint8_t>(g.number); }},
    {.flag = "model", .key = "device.model", .value_name = "TEXT", .help = "the device's model text", .type = T::Text,
     .apply = [](MachineDesc& m, const Given& g) { m.device.model = g.text; }},
    {.flag = "firmware", .key = "device.firmware", .value_name = "TEXT", .help = "the device's firmware revision text",
     .type = T::Text, .apply = [](MachineDesc& m, const Given& g) { m.device.firmware = g.text; }},
    {.flag = nullptr, .key = "device.serial", .type = T::Text,
     .apply = [](MachineDesc& m, const Given& g) { m.device.serial = g.text; }},
    {.flag = "interrupt-drq", .key = "device.interrupt_drq", .help = "the packet device interrupts when it wants the packet",
     .apply = [](MachineDesc& m, const Given& g) { m.device.interrupt_drq = g.on; }},
    {.flag = "block-length", .key = "device.block_length", .value_name = "N",
     .help = "optical medium block length (512 or 2048)", .type = T::Number, .max = 65536,
     .apply = [](MachineDesc& m, const Given& g) {
         // The row's max alone would let 1024 through. Besides limiting the choice, this keeps 0
         // out of optical_block_size, by which MachineWarnings divides. The error is a UsageError
         // even for a file's value; JsonReader::Settings converts it.
         if (g.number != 512 && g.number != 2048) throw UsageError(g.what + ": must be 512 or 2048");
         m.device.optical_block_size = static_cast<std::uint32_t>(g.number);
     }},
};

// Returns null for a flag that is no machine setting, which ApplyMachineFlags then skips. Rows
// without a flag are passed over first, since a std::string can't be compared with a null pointer.
const Setting* FindSetting(const std::string& flag)
{
    for (const auto& s : kSettings)
        if (s.flag && flag == s.flag) return &s;
    return nullptr;
}

// Reads a setting's value (numbers and sizes as every flag reads them) and
// applies it; a mistake says what and why in one line.
void ApplySetting(MachineDesc& m, const Setting& s, Given g)
{
    // Null and the row's word for zero are settled before ParseNumber, which would otherwise be
    // given a word such as "none". The same test covers a file that spells it as a string, "irq":
    // "none". The Given is this function's own copy, so filling in number does not touch the
    // caller's.
    if (s.type == T::Number)
        g.number = g.null || (s.none && g.text == s.none) ? 0 : ParseNumber(g.text, g.what, s.max);
    if (s.type == T::Size) g.number = ParseSize(g.text, g.what);
    s.apply(m, g);
}

// Derives the parser's flag list from the table, so a new row with a flag needs no second entry.
// The last field is true for "machine" alone, the flag whose values ApplyMachineFlags reads as a
// list.
std::vector<FlagSpec> SettingFlags()
{
    std::vector<FlagSpec> flags;
    for (const auto& s : kSettings)
        if (s.flag) flags.push_back({s.flag, s.value_name, s.help, std::string(s.flag) == "machine"});
    return flags;
}

// Built during static initialisation. It must stay below kSettings, because objects in one source
// file are initialised in the order of their definitions.
const std::vector<FlagSpec> kMachineFlags = SettingFlags();

// Error messages name the file and the key.
struct JsonReader {
    // The name that opens each message, usually the file's path: "m.json: window.base: must be a
    // multiple of 4096".
    std::string what;

    // Being [[noreturn]], it lets NumberText and Signed end in a call to it without a return value
    // after it.
    [[noreturn]] void Fail(const std::string& key, const std::string& problem) const
    {
        throw InputError(what + ": " + key + ": " + problem);
    }

    // Rejects a value that is no object and a key outside the list, so a misspelt key is an error
    // and not a setting silently left out. A new key therefore has to be added to its section's
    // list as well as read. The message gives the full path, such as "timing.media.speed", or the
    // bare key at the top level.
    void CheckKeys(const json& object, const std::string& where, std::initializer_list<const char*> allowed) const
    {
        if (!object.is_object()) Fail(where, "must be an object");
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool known = false;
            for (const char* k : allowed)
                if (it.key() == k) known = true;
            if (!known) Fail(where.empty() ? it.key() : where + "." + it.key(), "unknown key");
        }
    }

    // A number given as a number or as a string ("0x170"): read as the
    // flags read theirs.
    std::string NumberText(const json& v, const std::string& key) const
    {
        // Accepts a whole number from 0 up, whether the library holds it as unsigned or signed. A
        // negative number or a fraction such as 1.5 falls through to the error. Returning text,
        // not a number, leaves the range check and its wording to ParseNumber.
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))
            return std::to_string(v.get<std::uint64_t>());
        if (v.is_string()) return v.get<std::string>();
        Fail(key, "must be a number (or a string such as \"0x170\")");
    }

    // For keys that have no row in kSettings. The max passed in also has to fit the field the
    // caller casts to, since the casts at the call sites check nothing.
    std::uint64_t Number(const json& v, const std::string& key, std::uint64_t max) const
    {
        const std::string text = NumberText(v, key);
        try {
            return ParseNumber(text, what + ": " + key, max);
        } catch (const UsageError& e) {
            // The mistake is in the file and not on the command line, so the type changes. The
            // text already begins with file and key, which is why it is rethrown as it is and not
            // sent through Fail, which would add them again.
            throw InputError(e.what());
        }
    }

    // For values that may be negative, which NumberText refuses. Unlike Number it takes no string
    // form.
    std::int64_t Signed(const json& v, const std::string& key, std::int64_t min, std::int64_t max) const
    {
        if (v.is_number_integer()) {
            std::int64_t n = v.get<std::int64_t>();
            if (n < min || n > max) Fail(key, "value out of range");
            return n;
        }
        Fail(key, "must be a whole number");
    }

    bool Bool(const json& v, const std::string& key) const
    {
        if (!v.is_boolean()) Fail(key, "must be true or false");
        return v.get<bool>();
    }

    std::string String(const json& v, const std::string& key) const
    {
        if (!v.is_string()) Fail(key, "must be a string");
        return v.get<std::string>();
    }

    // The keys of the object at prefix ("" for the top, "device") that are
    // settings, read through their one description.
    void Settings(MachineDesc& m, const json& object, const std::string& prefix, const std::string& base_dir) const
    {
        // Walks the table and not the object, so settings are applied in table order however the
        // file orders its keys. The irq and vector rows depend on that.
        for (const auto& s : kSettings) {
            if (!s.key) continue;
            const std::string key = s.key;
            const auto dot = key.rfind('.');
            // The part before the last dot selects the section: "device.chs" has prefix "device"
            // and name "chs", while "io" has an empty prefix and belongs to the top level.
            if ((dot == std::string::npos ? std::string() : key.substr(0, dot)) != prefix) continue;
            const std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
            // A missing key leaves the value from the defaults or an earlier machine file in
            // place.
            if (!object.contains(name)) continue;
            const json& v = object[name];
            Given g;
            g.base_dir = base_dir;
            g.what = what + ": " + key;
            // Null passes just for a row that gives it a meaning: a null argument string, or
            // interrupt 0. Elsewhere it falls through to the type's reader, which refuses it. The
            // order matters, as options is a Text row and String would reject null.
            if (v.is_null() && (s.nullable || s.none)) g.null = true;
            else if (s.type == T::Switch) g.on = Bool(v, key);
            else if (s.type == T::Text) g.text = String(v, key);
            else g.text = NumberText(v, key);
            try {
                // Besides range errors from the parsers, this catches what an apply function
                // throws itself, such as a bad C/H/S or block length.
                ApplySetting(m, s, g);
            } catch (const UsageError& e) {
                throw InputError(e.what());
            }
        }
    }
};

std::set<std::string> MachineFlagNames()
{
    std::set<std::string> names;
    for (const auto& f : kMachineFlags) names.insert(f.name);
    return names;
}

}  // namespace

// The list is filled during static initialisation, so another source file's static initialiser
// must not count on it: the order between source files is not fixed.
const std::vector<FlagSpec>& MachineFlags() { return kMachineFlags; }

bool IsMachineFlag(const std::string& name)
{
    // Built on the first call and kept, so later lookups cost one search in the set.
    static const std::set<std::string> names = MachineFlagNames();
    return names.count(name) != 0;
}

// Applies one JSON text on top of m. Sections are handled in the order of the code, not of the
// file, and are written as they are read: when something throws, what came before it stays in m,
// so a caller that goes on after an error should not use that description.
void ApplyMachineJson(MachineDesc& m, const std::string& text, const std::string& base_dir, const std::string& what)
{
    json root;
    try {
        root = json::parse(text, nullptr, true, true);
    } catch (const json::parse_error& e) {
        std::string message = e.what();
        // Cuts the library's own prefix, a bracketed exception name and number, so that the
        // message starts at "parse error". If the words are not found, the text is used whole.
        if (auto pos = message.find("parse error"); pos != std::string::npos) message = message.substr(pos);
        throw InputError(what + ": not valid JSON: " + message);
    }
    JsonReader r{what};
    // "description" is accepted here but not read, which leaves room for a note about the machine.
    r.CheckKeys(root, "", {"description", "options", "io", "ctl", "irq", "vector", "window", "socket", "services", "port",
                           "device", "timing", "faults", "bus"});
    auto& cfg = m.config;
    r.Settings(m, root, "", base_dir);  // options, io, ctl, irq, vector

    // The contains test is needed before the lookup: root is not const, so root["window"] on a
    // missing key would add a null, and null here means no window at all. The sections below are
    // const references, where looking up a missing key is not allowed; hence the same test
    // throughout.
    if (root.contains("window")) {
        const json& w = root["window"];
        if (w.is_null()) {
            NoWindow(m);
        } else {
            r.CheckKeys(w, "window", {"present", "base", "signature", "speed", "map_fails", "socket_services"});
            if (w.contains("present")) {
                cfg.card.window_present = r.Bool(w["present"], "window.present");
                // Without a window the services should offer no base, unless the file names one
                // expressly: "present": false together with "base" describes a base handed out for
                // a window the card does not decode.
                if (!cfg.card.window_present && !w.contains("base")) {
                    cfg.services.mem_base = 0;
                    cfg.services.adapters.clear();
                }
            }
            if (w.contains("base")) {
                cfg.services.mem_base = static_cast<std::uint32_t>(r.Number(w["base"], "window.base", 0xFFFFF000));
                if (cfg.services.mem_base % 4096) r.Fail("window.base", "must be a multiple of 4096");
                // The adapter list is rebuilt, not extended, so that Socket Services knows one
                // window, the one at the new base. The new window starts with the structure's own
                // speed, not the 0x0A of the default machine.
                cfg.services.adapters.clear();
                sim::SsAdapter adapter;
                sim::SsWindow window;
                window.base_units = static_cast<std::uint16_t>(cfg.services.mem_base >> 12);
                adapter.windows.push_back(window);
                cfg.services.adapters.push_back(adapter);
            }
            if (w.contains("signature"))
                cfg.card.window_signature = static_cast<std::uint8_t>(r.Number(w["signature"], "window.signature", 255));
            // Comes after "base" so that the speed reaches a window just rebuilt there. With an
            // empty adapter list the loops do nothing and the value has no effect.
            if (w.contains("speed")) {
                auto speed = static_cast<std::uint8_t>(r.Number(w["speed"], "window.speed", 255));
                for (auto& a : cfg.services.adapters)
                    for (auto& win : a.windows) win.speed = speed;
            }
            if (w.contains("map_fails")) cfg.services.map_phys_fails = r.Bool(w["map_fails"], "window.map_fails");
            if (w.contains("socket_services")) {
                // false: Socket Services knows no window with the base.
                if (!r.Bool(w["socket_services"], "window.socket_services")) cfg.services.adapters.clear();
            }
        }
    }
    if (root.contains("socket")) {
        const json& s = root["socket"];
        r.CheckKeys(s, "socket", {"controller", "slot", "timings"});
        if (s.contains("controller")) {
            std::string kind = r.String(s["controller"], "socket.controller");
            if (kind == "cirrus") cfg.socket.kind = sim::SocketControllerKind::Cirrus;
            else if (kind == "intel-only") cfg.socket.kind = sim::SocketControllerKind::IntelOnly;
            else if (kind == "other") cfg.socket.kind = sim::SocketControllerKind::OtherVendor;
            else if (kind == "absent") cfg.socket.kind = sim::SocketControllerKind::Absent;
            else r.Fail("socket.controller", "'" + kind + "' is not cirrus, intel-only, other or absent");
        }
        if (s.contains("slot")) {
            std::string slot = r.String(s["slot"], "socket.slot");
            // Records the choice only; the socket's I/O range is opened by PlaceCardInSocket.
            if (slot == "a") m.slot = SocketSlot::A;
            else if (slot == "b") m.slot = SocketSlot::B;
            else if (slot == "none") m.slot = SocketSlot::None;
            else r.Fail("socket.slot", "'" + slot + "' is not a, b or none");
        }
        if (s.contains("timings")) {
            const json& t = s["timings"];
            // The exact size is checked first because the loop below reads indexes 0 to 5 without
            // a test of its own.
            if (!t.is_array() || t.size() != 6) r.Fail("socket.timings", "must be a list of six register values");
            for (std::size_t i = 0; i < 6; ++i) {
                auto v = static_cast<std::uint8_t>(r.Number(t[i], "socket.timings", 255));
                // Both sockets get the same six values, so the timings hold whichever slot the
                // card is in.
                cfg.socket.socket_a.timings[i] = v;
                cfg.socket.socket_b.timings[i] = v;
            }
        }
    }
    if (root.contains("services")) {
        const json& s = root["services"];
        r.CheckKeys(s, "services", {"config_manager_version", "global_state", "card_services", "alloc_conf_fails",
                                    "header_signature", "device_node"});
        if (s.contains("config_manager_version"))
            cfg.services.config_manager_version =
                static_cast<std::uint16_t>(r.Number(s["config_manager_version"], "services.config_manager_version", 0xFFFF));
        r.Settings(m, s, "services", base_dir);  // global_state
        if (s.contains("card_services")) cfg.services.card_services_present = r.Bool(s["card_services"], "services.card_services");
        if (s.contains("alloc_conf_fails")) cfg.services.alloc_conf_fails = r.Bool(s["alloc_conf_fails"], "services.alloc_conf_fails");
        if (s.contains("header_signature"))
            cfg.services.header_signature = static_cast<std::uint16_t>(r.Number(s["header_signature"], "services.header_signature", 0xFFFF));
        if (s.contains("device_node"))
            cfg.services.device_node = static_cast<std::uint32_t>(r.Number(s["device_node"], "services.device_node", 0xFFFFFFFF));
    }
    if (root.contains("port")) {
        const json& p = root["port"];
        r.CheckKeys(p, "port", {"copy_routines", "bios", "request_records", "request_timeout_s"});
        if (p.contains("copy_routines")) {
            std::string v = r.String(p["copy_routines"], "port.copy_routines");
            // Two fields make three cases: present and matching, present but not matching, and not
            // present. For "absent" the matching field keeps its old value.
            if (v == "recognised") cfg.port.copy_entry_code_matches = cfg.port.copy_entry_code_present = true;
            else if (v == "different") { cfg.port.copy_entry_code_present = true; cfg.port.copy_entry_code_matches = false; }
            else if (v == "absent") cfg.port.copy_entry_code_present = false;
            else r.Fail("port.copy_routines", "'" + v + "' is not recognised, different or absent");
        }
        if (p.contains("bios")) {
            std::string v = r.String(p["bios"], "port.bios");
            // Writes the two vector bytes back explicitly, so that "standard" undoes a
            // fixed-geometry BIOS from an earlier file. "unmappable" leaves the bytes alone.
            if (v == "standard") { cfg.port.bios_mappable = true; cfg.port.bios_reset_vector[3] = 0x00; cfg.port.bios_reset_vector[4] = 0xF0; }
            else if (v == "fixed-geometry") FixedGeometryBios(m);
            else if (v == "unmappable") cfg.port.bios_mappable = false;
            else r.Fail("port.bios", "'" + v + "' is not standard, fixed-geometry or unmappable");
        }
        if (p.contains("request_records")) cfg.port.request_records = r.Bool(p["request_records"], "port.request_records");
        if (p.contains("request_timeout_s"))
            cfg.port.request_timeout_s = static_cast<std::uint32_t>(r.Number(p["request_timeout_s"], "port.request_timeout_s", 3600));
    }
    if (root.contains("device")) {
        const json& d = root["device"];
        if (d.is_null()) {
            // A null device clears kind and image, while other device settings stay and apply
            // again if a later flag attaches a device.
            SetDeviceKind(m, DeviceKind::None, "");
        } else {
            r.CheckKeys(d, "device", {"kind", "image", "read_only", "create", "size", "model", "firmware", "serial", "chs",
                                      "lba", "removable", "max_multiple", "bad_sectors", "write_protected",
                                      "medium_present", "interrupt_drq", "inquiry_version", "inquiry_format",
                                      "block_length", "format", "tape_position_us"});
            DeviceDesc& dev = m.device;
            if (d.contains("kind")) {
                const std::string kind = r.String(d["kind"], "device.kind");
                const KindWord* found = nullptr;
                for (const auto& k : kKindWords)
                    if (kind == k.word) found = &k;
                if (!found) r.Fail("device.kind", "'" + kind + "' is not sample, cdrom, optical, tape, disk or none");
                // Sets the kind alone, not the image as SetDeviceKind would. A second machine file
                // can thus change the kind and keep the image of the first. The word is the
                // file's: "none" here is --empty on the command line.
                dev.kind = found->kind;
            }
            // image, read_only, create, size, model, firmware, serial, chs,
            // lba, removable, max_multiple, interrupt_drq, block_length
            r.Settings(m, d, "device", base_dir);
            if (d.contains("bad_sectors")) {
                const json& b = d["bad_sectors"];
                if (!b.is_array()) r.Fail("device.bad_sectors", "must be a list of sector numbers");
                // The list replaces the one from an earlier file and is not added to it; an empty
                // list removes the bad sectors.
                dev.bad_sectors.clear();
                for (const auto& v : b) dev.bad_sectors.push_back(static_cast<std::uint32_t>(r.Number(v, "device.bad_sectors", 0xFFFFFFFF)));
            }
            if (d.contains("write_protected")) dev.write_protected = r.Bool(d["write_protected"], "device.write_protected");
            if (d.contains("medium_present")) dev.medium_present = r.Bool(d["medium_present"], "device.medium_present");
            if (d.contains("inquiry_version")) dev.inquiry_version = static_cast<std::uint8_t>(r.Number(d["inquiry_version"], "device.inquiry_version", 255));
            if (d.contains("inquiry_format")) dev.inquiry_format = static_cast<std::uint8_t>(r.Number(d["inquiry_format"], "device.inquiry_format", 255));
            if (d.contains("format")) {
                std::string f = r.String(d["format"], "device.format");
                if (f == "auto") dev.cd_format = sim::CdImageFormat::Auto;
                else if (f == "cooked") dev.cd_format = sim::CdImageFormat::Cooked2048;
                else if (f == "raw") dev.cd_format = sim::CdImageFormat::Raw2352;
                else r.Fail("device.format", "'" + f + "' is not auto, cooked or raw");
            }
            // The limit is 600000000 microseconds, or 600 seconds; the busy times in the timing
            // section share it.
            if (d.contains("tape_position_us"))
                dev.tape_position_us = static_cast<std::uint32_t>(r.Number(d["tape_position_us"], "device.tape_position_us", 600000000));
        }
    }
    if (root.contains("timing")) {
        const json& t = root["timing"];
        r.CheckKeys(t, "timing", {"command_busy_us", "block_busy_us", "reset_busy_us", "packet_drq_us", "media"});
        // Starts from the timing already set, so a second file can change one delay and keep the
        // others. Even an empty "timing" object makes the optional hold a value, with the
        // structure's defaults.
        sim::DeviceTiming timing = m.device.timing.value_or(sim::DeviceTiming{});
        if (t.contains("command_busy_us")) timing.command_busy_us = static_cast<std::uint32_t>(r.Number(t["command_busy_us"], "timing.command_busy_us", 600000000));
        if (t.contains("block_busy_us")) timing.block_busy_us = static_cast<std::uint32_t>(r.Number(t["block_busy_us"], "timing.block_busy_us", 600000000));
        if (t.contains("reset_busy_us")) timing.reset_busy_us = static_cast<std::uint32_t>(r.Number(t["reset_busy_us"], "timing.reset_busy_us", 600000000));
        if (t.contains("packet_drq_us")) timing.packet_drq_us = static_cast<std::uint32_t>(r.Number(t["packet_drq_us"], "timing.packet_drq_us", 600000000));
        m.device.timing = timing;
        if (t.contains("media")) {
            const json& md = t["media"];
            r.CheckKeys(md, "timing.media", {"speed", "sector_ns", "seek_min_us", "seek_full_us", "rotation_us", "buffer_kib"});
            // Starts empty, unlike the timing above: a "media" object replaces an earlier one as a
            // whole, and keys it leaves out stay unset, which the optionals keep distinct from a
            // given 0.
            DeviceDesc::Media media;
            auto number = [&](const char* key, std::optional<std::uint32_t>* out, std::uint64_t max) {
                if (md.contains(key)) *out = static_cast<std::uint32_t>(r.Number(md[key], std::string("timing.media.") + key, max));
            };
            number("speed", &media.speed, 1000);
            number("sector_ns", &media.sector_ns, 100000000);
            number("seek_min_us", &media.seek_min_us, 10000000);
            number("seek_full_us", &media.seek_full_us, 10000000);
            number("rotation_us", &media.rotation_us, 10000000);
            number("buffer_kib", &media.buffer_kib, 65536);
            m.device.media = media;
        }
    }
    if (root.contains("bus")) {
        const json& b = root["bus"];
        r.CheckKeys(b, "bus", {"enabled", "controller_clock_ns", "best_io_cycle_ns", "isa_io_cycle_ns", "window_cycle_ns"});
        // A reference into the configuration, so keys left out keep their earlier values. The
        // limit for these cycle times is 1000000 ns, one millisecond.
        sim::BusSetup& bus = cfg.bus;
        if (b.contains("enabled")) bus.enabled = r.Bool(b["enabled"], "bus.enabled");
        if (b.contains("controller_clock_ns")) bus.controller_clock_ns = static_cast<std::uint32_t>(r.Number(b["controller_clock_ns"], "bus.controller_clock_ns", 1000000));
        if (b.contains("best_io_cycle_ns")) bus.best_io_cycle_ns = static_cast<std::uint32_t>(r.Number(b["best_io_cycle_ns"], "bus.best_io_cycle_ns", 1000000));
        if (b.contains("isa_io_cycle_ns")) bus.isa_io_cycle_ns = static_cast<std::uint32_t>(r.Number(b["isa_io_cycle_ns"], "bus.isa_io_cycle_ns", 1000000));
        if (b.contains("window_cycle_ns")) bus.window_cycle_ns = static_cast<std::uint32_t>(r.Number(b["window_cycle_ns"], "bus.window_cycle_ns", 1000000));
    }
    if (root.contains("faults")) {
        const json& f = root["faults"];
        r.CheckKeys(f, "faults", {"stay_busy", "never_drq", "extra_drq_words", "answer_only_after_reset", "no_packet_phase",
                                  "fail_opcode", "fail_sense", "data_bytes_delta", "pull_card_after_accesses",
                                  "early_interrupt"});
        auto& faults = m.device.faults;
        if (f.contains("stay_busy")) faults.stay_busy = r.Bool(f["stay_busy"], "faults.stay_busy");
        if (f.contains("never_drq")) faults.never_drq = r.Bool(f["never_drq"], "faults.never_drq");
        if (f.contains("extra_drq_words")) faults.extra_drq_words = r.Bool(f["extra_drq_words"], "faults.extra_drq_words");
        if (f.contains("answer_only_after_reset")) faults.answer_only_after_reset = r.Bool(f["answer_only_after_reset"], "faults.answer_only_after_reset");
        if (f.contains("no_packet_phase")) faults.no_packet_phase = r.Bool(f["no_packet_phase"], "faults.no_packet_phase");
        if (f.contains("fail_opcode")) {
            // Null takes back a failing opcode set by an earlier file. Without it there would be
            // no way to say so, since 0 is an opcode like the others.
            if (f["fail_opcode"].is_null()) faults.fail_opcode.reset();
            else faults.fail_opcode = static_cast<std::uint8_t>(r.Number(f["fail_opcode"], "faults.fail_opcode", 255));
        }
        if (f.contains("fail_sense")) {
            std::string s = r.String(f["fail_sense"], "faults.fail_sense");
            unsigned key, asc, ascq;
            char tail;
            // The three parts are hexadecimal: "3/11/00" gives key 3, ASC 0x11 (17) and ASCQ 0. As
            // in ParseChs, %c catches trailing characters. The count is tested first, so the
            // values are compared only once all three have been converted.
            if (std::sscanf(s.c_str(), "%x/%x/%x%c", &key, &asc, &ascq, &tail) != 3 || key > 15 || asc > 255 || ascq > 255)
                r.Fail("faults.fail_sense", "'" + s + "' is not KEY/ASC/ASCQ in hex, e.g. 3/11/00");
            faults.fail_sense_key = static_cast<std::uint8_t>(key);
            faults.fail_asc = static_cast<std::uint8_t>(asc);
            faults.fail_ascq = static_cast<std::uint8_t>(ascq);
        }
        if (f.contains("data_bytes_delta")) faults.data_bytes_delta = static_cast<int>(r.Signed(f["data_bytes_delta"], "faults.data_bytes_delta", -65536, 65536));
        // Listed among the faults in the file but kept with the card, as the pull count below is
        // kept with the machine, and not in the device's faults.
        if (f.contains("early_interrupt")) m.config.card.early_interrupt = r.Bool(f["early_interrupt"], "faults.early_interrupt");
        if (f.contains("pull_card_after_accesses"))
            m.pull_card_after_accesses = r.Number(f["pull_card_after_accesses"], "faults.pull_card_after_accesses", UINT64_MAX);
    }
}

void ApplyMachineFile(MachineDesc& m, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError("cannot read machine file " + path + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    std::string dir;
    // For "lab/pc.json" the folder is "lab". A name without a slash leaves it empty, and image
    // paths in the file are then relative to the current directory.
    if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash);
    ApplyMachineJson(m, text.str(), dir, path);
    // Set last, so it names a file that was applied without error; with several files it ends up
    // as the last one.
    m.machine_file = path;
}

// Works in three passes: refuse competing device flags, apply the machine files, then apply the
// flags. The first pass changes nothing, so a command line naming two devices fails before a file
// is opened.
void ApplyMachineFlags(MachineDesc& m, const ParsedArgs& args)
{
    // The adapter holds one device: two flags that each name one are two
    // devices, not a choice.
    std::string device_flag;
    for (const auto& [flag, value] : args.ordered()) {
        if (!IsDeviceFlag(flag)) continue;
        if (!device_flag.empty() && device_flag != flag)
            throw UsageError("--" + device_flag + " and --" + flag +
                             " both name a device; the adapter holds one (give one of them)");
        // A repeat of the same flag is refused too, since two --disk flags would mean two images
        // for one device.
        if (!device_flag.empty()) throw UsageError("--" + flag + " given twice; the adapter holds one device");
        device_flag = flag;
    }
    // Files come before the flags wherever --machine stands on the command line, so "--io 0x1F0
    // --machine m.json" still ends with 0x1F0. Several files are laid over one another in turn.
    for (const auto& file : args.Values("machine")) ApplyMachineFile(m, file);
    // Flags apply in the order given, so the later of two that touch the same field wins. The
    // --machine flag comes by again here, and its apply function does nothing.
    for (const auto& [flag, value] : args.ordered()) {
        const Setting* s = FindSetting(flag);
        if (!s) continue;
        Given g;
        g.text = value;
        // A switch takes its meaning from the table, false for --no-lba. base_dir stays empty, as
        // paths on the command line are not relative to a machine file.
        g.on = s->flag_value;
        g.what = "--" + flag;
        ApplySetting(m, *s, g);
    }
}

namespace {

// Takes the word by value because it lowers it in place, ASCII letters only, so the result does
// not depend on the locale. The test is a substring search, so a word with extra letters around a
// keyword still counts as known.
bool KnownArgumentWord(std::string word)
{
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The driver finds its keywords anywhere, also inside a longer word.
    if (word.find("mmspd") != std::string::npos) return true;
    for (const OptionEntry& entry : OptionTable)
        if (word.find(entry.Keyword) != std::string::npos) return true;
    return false;
}

// The bytes of one sector in a CD-ROM image, as the drive takes them: raw
// sectors when asked, or when the size is whole raw sectors and the first
// begins with the sync pattern; else 2048 bytes of user data.
std::uint64_t CdImageUnit(const DeviceDesc& d, std::uint64_t size)
{
    // A format stated in the description decides without a look at the file. The tests below go
    // from cheap to costly, and the image is opened just when its size leaves the question open.
    if (d.cd_format == sim::CdImageFormat::Raw2352) return 2352;
    // Size alone can't settle it: 301056 bytes are 128 raw sectors of 2352 and also 147 sectors of
    // 2048. Such an image goes on to the check of its first bytes.
    if (d.cd_format == sim::CdImageFormat::Cooked2048 || size < 2352 || size % 2352) return 2048;
    static constexpr unsigned char kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    unsigned char head[sizeof kSync] = {};
    std::ifstream in(d.image, std::ios::binary);
    // A failed open or a short read makes the first operand false and gives 2048, so an unreadable
    // image causes no error here. The && binds tighter than the ?:, so both conditions choose
    // between the sizes.
    return in.read(reinterpret_cast<char*>(head), sizeof head) && std::memcmp(head, kSync, sizeof kSync) == 0 ? 2352 : 2048;
}

}  // namespace

// Collects remarks on combinations that are accepted but will not do what they seem to; it changes
// nothing in m. The description supplies the resulting values, and args tells which flags were
// actually given. It also looks at the image file on disk, so the answer depends on whether that
// exists at the time.
std::vector<std::string> MachineWarnings(const MachineDesc& m, const ParsedArgs& args)
{
    std::vector<std::string> w;
    const auto& cfg = m.config;
    if (!cfg.port.null_arguments) {
        std::istringstream words(cfg.port.arguments);
        for (std::string word; words >> word;) {
            // Values: "mult=16", "mult = 16".
            if (word[0] == '=' || word.find_first_not_of("0123456789") == std::string::npos) continue;
            if (!KnownArgumentWord(word))
                w.push_back("the argument string's word '" + word + "' holds no keyword of the driver; it ignores it");
        }
    }
    const std::uint32_t irq = cfg.card.interrupt_level;
    // Values up to 255 get through the setting's own range check, so the ISA limit is noticed
    // here. Level 0, from "none", passes without a remark, since having no interrupt was asked
    // for.
    if (irq > 15)
        w.push_back("--irq " + std::to_string(irq) + ": a PC Card interrupt is an ISA line from 1 to 15; the card will never interrupt");
    else if (irq == 1 || irq == 2 || irq == 8 || irq == 13)
        w.push_back("--irq " + std::to_string(irq) + ": the line belongs to the " +
                    (irq == 1 ? "keyboard" : irq == 2 ? "second interrupt controller" : irq == 8 ? "real-time clock" : "coprocessor") +
                    " on a PC; no card is given it");
    const DeviceDesc& d = m.device;
    const bool disk = d.kind == DeviceKind::Disk;
    // Looks at the flags given, not at the fields, so disk settings that a machine file keeps for
    // another device raise no remark.
    for (const char* flag : {"chs", "no-lba", "max-multiple"})
        if (args.Has(flag) && !disk)
            w.push_back(std::string("--") + flag + " applies to an ATA disk; the " + DeviceKindName(d.kind) + " ignores it");
    if (args.Has("block-length") && d.kind != DeviceKind::Optical)
        w.push_back(std::string("--block-length applies to an optical drive; the ") + DeviceKindName(d.kind) + " ignores it");
    if (args.Has("interrupt-drq") && (disk || d.kind == DeviceKind::None))
        w.push_back(std::string("--interrupt-drq applies to a packet device; the ") + DeviceKindName(d.kind) + " ignores it");
    struct stat st {};
    // Only a regular file counts as existing; a directory or a device node does not, and its size
    // is not used below. The empty name is tested first, so stat is not called for a device
    // without an image.
    const bool exists = !d.image.empty() && ::stat(d.image.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if ((args.Has("size") || args.Has("new")) && d.kind == DeviceKind::SampleCdrom)
        w.push_back("--new and --size make an image file; the built-in sample CD-ROM has none");
    else if (args.Has("size") && exists)
        w.push_back("--size applies to a new image; " + d.image + " exists and keeps its " + Count(static_cast<std::uint64_t>(st.st_size), "byte"));
    // Concerns an image still to be made, so it compares the size asked for, not a file's. A
    // create_size of 0 means that none was given.
    if (!exists && d.create && d.create_size && (disk || d.kind == DeviceKind::Optical)) {
        // What the driver can address: an ATA disk by 28-bit LBA, or without
        // LBA by the cylinders the disk reports (the model caps them at 16383
        // when it takes them from the image size); a packet device's
        // READ CAPACITY counts 32 bits of blocks.
        constexpr std::uint64_t kLbaSectors = 0x0FFFFFFF, kDefaultCylinders = 16383;
        const std::uint64_t block = disk ? 512 : d.optical_block_size;
        const std::uint64_t reachable =
            !disk ? std::uint64_t{1} << 32
            : d.lba ? kLbaSectors
                    : (d.cylinders ? d.cylinders : kDefaultCylinders) * d.heads * d.sectors;
        // Dividing rounds down, so a last partial block does not trigger the remark; at least one
        // whole block must lie out of reach.
        if (d.create_size / block > reachable)
            w.push_back("--size " + std::to_string(d.create_size) + ": the driver reaches " + Count(reachable, "block") +
                        " of " + std::to_string(block) + " bytes (" + HumanBytes(reachable * block) + ") of " +
                        (disk ? (d.lba ? "an ATA disk with 28-bit LBA" : "an ATA disk without LBA") : "an optical disc") +
                        "; the rest of the new image is not reachable");
    }
    if (exists) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Zero stands for a device whose image is not measured in fixed blocks here, such as a
        // tape; the test of block below then also prevents a division by zero.
        const std::uint64_t block = disk                              ? 512
                                    : d.kind == DeviceKind::Optical   ? d.optical_block_size
                                    : d.kind == DeviceKind::Cdrom     ? CdImageUnit(d, size)
                                                                      : 0;
        // A disk image of 1000000 bytes has 1953 blocks of 512, or 999936 bytes, and 64 more that
        // are out of reach. A file smaller than one block gets no remark.
        if (block && size >= block && size % block)
            w.push_back(d.image + " is " + Count(size / block, "block") + " of " + std::to_string(block) + " bytes and " +
                        Count(size % block, "byte") + " more; those " + Count(size % block, "byte") +
                        " are not reachable through the driver");
        // With 0 cylinders the geometry follows from the image and there is nothing to compare.
        if (disk && d.cylinders) {
            const std::uint64_t sectors = std::uint64_t{d.cylinders} * d.heads * d.sectors;
            // A geometry of 1000/16/63 addresses 1008000 sectors, while an image of 67108864 bytes
            // holds 131072, so the remark is made. A geometry smaller than the image passes
            // silently.
            if (sectors > size / 512)
                w.push_back("--chs " + std::to_string(d.cylinders) + "/" + std::to_string(d.heads) + "/" + std::to_string(d.sectors) +
                            " addresses " + std::to_string(sectors) + " sectors; " + d.image + " holds " + std::to_string(size / 512) +
                            ": the sectors past it fail");
        }
    }
    return w;
}

}  // namespace pcata
