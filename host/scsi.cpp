/*
 * Turns SCSI bytes into names and into trees of Fields: statuses, opcodes, sense data, INQUIRY,
 * READ CAPACITY and mode data. The name functions are table or switch lookups that fall back to
 * the number in hex, and the decoders build on them. A decoder takes a pointer and the count of
 * bytes that arrived, and adds a field once the bytes behind it are present, so a short answer
 * gives a shorter tree. SummariseSense does the parsing for fixed-format sense, SenseLine words
 * its summary, and DecodeSense expands it into fields.
 */
#include "host/scsi.h"

#include <cstdio>
#include <map>

#include "sim/trace.h"
#include "host/session.h"

namespace pcata {
namespace {

std::string YesNo(bool b) { return b ? "yes" : "no"; }

// One code pair and its wording. Both bytes must match, since the same asc means different things
// with another ascq.
struct AscEntry {
    std::uint8_t asc, ascq;
    const char* text;
};

// The additional sense codes this system's devices and driver produce, and
// their common neighbours.
constexpr AscEntry kAscTable[] = {
    {0x00, 0x00, "no additional sense information"},
    {0x00, 0x01, "filemark detected"},
    {0x00, 0x02, "end-of-partition/medium detected"},
    {0x00, 0x04, "beginning-of-partition/medium detected"},
    {0x00, 0x05, "end-of-data detected"},
    {0x02, 0x00, "no seek complete"},
    {0x04, 0x00, "logical unit not ready, cause not reportable"},
    {0x04, 0x01, "logical unit is in process of becoming ready"},
    {0x04, 0x02, "logical unit not ready, initializing command required"},
    {0x11, 0x00, "unrecovered read error"},
    {0x14, 0x00, "recorded entity not found"},
    {0x15, 0x00, "random positioning error"},
    {0x1A, 0x00, "parameter list length error"},
    {0x20, 0x00, "invalid command operation code"},
    {0x21, 0x00, "logical block address out of range"},
    {0x24, 0x00, "invalid field in CDB"},
    {0x25, 0x00, "logical unit not supported"},
    {0x26, 0x00, "invalid field in parameter list"},
    {0x27, 0x00, "write protected"},
    {0x28, 0x00, "not ready to ready change, medium may have changed"},
    {0x29, 0x00, "power on, reset, or bus device reset occurred"},
    {0x2A, 0x01, "mode parameters changed"},
    {0x30, 0x00, "incompatible medium installed"},
    {0x30, 0x02, "cannot read medium, incompatible format"},
    {0x3A, 0x00, "medium not present"},
    {0x3B, 0x00, "sequential positioning error"},
    {0x53, 0x02, "medium removal prevented"},
    {0x64, 0x00, "illegal mode for this track"},
};

// No JSON value is given, so the JSON form carries the same hex string as the text.
void AddBytes(std::vector<Field>& fields, const std::string& key, const std::uint8_t* p, std::size_t n)
{
    fields.emplace_back(key, HexBytes(p, n));
}

// Joins the names whose condition holds, in list order, with single blanks. With nothing set it
// returns "none", so the field's text is not left empty.
std::string Flags(std::initializer_list<std::pair<bool, const char*>> list)
{
    std::string text;
    for (const auto& [on, name] : list) {
        if (!on) continue;
        if (!text.empty()) text += ' ';
        text += name;
    }
    return text.empty() ? "none" : text;
}

// The unit goes into the text alone; JSON gets the bare number, which scripts can use without
// parsing.
Field Number(const std::string& key, std::uint64_t value, const std::string& unit = {})
{
    return Field(key, std::to_string(value) + (unit.empty() ? "" : " " + unit), Json(value));
}

// Decodes the known fields of one mode page. A page code without a case here still yields its raw
// bytes, and a cut page yields the fields that fit.
std::vector<Field> DecodePage(std::uint8_t code, const std::uint8_t* p, std::size_t n)
{
    // p points at the page's first byte; n counts the bytes present (header included).
    std::vector<Field> f;
    // Takes the index of the last byte a field needs, not a length. A two-byte value at offset 10
    // therefore asks for 11, and with n = 11 it is left out.
    auto has = [&](std::size_t last) { return last < n; };
    switch (code) {
    case 0x01:
        if (has(2))
            f.emplace_back("error_recovery_flags",
                           Flags({{(p[2] & 0x80) != 0, "AWRE"}, {(p[2] & 0x40) != 0, "ARRE"}, {(p[2] & 0x20) != 0, "TB"},
                                  {(p[2] & 0x10) != 0, "RC"}, {(p[2] & 0x08) != 0, "EER"}, {(p[2] & 0x04) != 0, "PER"},
                                  {(p[2] & 0x02) != 0, "DTE"}, {(p[2] & 0x01) != 0, "DCR"}}),
                           Json(p[2]));
        if (has(3)) f.push_back(Number("read_retry_count", p[3]));
        if (has(8)) f.push_back(Number("write_retry_count", p[8]));
        if (has(11)) f.push_back(Number("recovery_time_limit", Be16(p + 10), "ms"));
        break;
    case 0x03:
        if (has(3)) f.push_back(Number("tracks_per_zone", Be16(p + 2)));
        if (has(11)) f.push_back(Number("sectors_per_track", Be16(p + 10)));
        if (has(13)) f.push_back(Number("bytes_per_physical_sector", Be16(p + 12)));
        if (has(15)) f.push_back(Number("interleave", Be16(p + 14)));
        break;
    case 0x04:
        // The cylinder count is three bytes, 2 to 4, hence the test for byte 4.
        if (has(4)) f.push_back(Number("cylinders", Be24(p + 2)));
        if (has(5)) f.push_back(Number("heads", p[5]));
        if (has(21)) f.push_back(Number("rotation_rate", Be16(p + 20), "rpm"));
        break;
    case 0x08:
        if (has(2))
            f.emplace_back("caching", Flags({{(p[2] & 0x04) != 0, "WCE"}, {(p[2] & 0x01) != 0, "RCD"}}), Json(p[2]));
        break;
    case 0x0D:
        if (has(3)) f.push_back(Number("inactivity_timer_multiplier", p[3] & 0x0F));
        if (has(5)) f.push_back(Number("s_units_per_m", Be16(p + 4)));
        if (has(7)) f.push_back(Number("f_units_per_s", Be16(p + 6)));
        break;
    case 0x0E:
        if (has(2)) f.emplace_back("flags", Flags({{(p[2] & 0x04) != 0, "IMMED"}, {(p[2] & 0x02) != 0, "SOTC"}}), Json(p[2]));
        // The channel selection is the low four bits of the even byte, and the volume is the byte
        // after it; both must be present.
        if (has(9)) f.emplace_back("port_0", "channel " + std::to_string(p[8] & 0x0F) + ", volume " + std::to_string(p[9]));
        if (has(11)) f.emplace_back("port_1", "channel " + std::to_string(p[10] & 0x0F) + ", volume " + std::to_string(p[11]));
        break;
    case 0x0F:
        if (has(2)) f.emplace_back("compression", Flags({{(p[2] & 0x80) != 0, "DCE"}, {(p[2] & 0x40) != 0, "DCC"}}), Json(p[2]));
        if (has(3)) f.emplace_back("decompression", Flags({{(p[3] & 0x80) != 0, "DDE"}}), Json(p[3]));
        break;
    case 0x2A:
        if (has(2))
            f.emplace_back("reads", Flags({{(p[2] & 0x01) != 0, "CD-R"}, {(p[2] & 0x02) != 0, "CD-RW"}, {(p[2] & 0x04) != 0, "method-2"}}),
                           Json(p[2]));
        if (has(3)) f.emplace_back("writes", Flags({{(p[3] & 0x01) != 0, "CD-R"}, {(p[3] & 0x02) != 0, "CD-RW"}}), Json(p[3]));
        if (has(4))
            f.emplace_back("features",
                           Flags({{(p[4] & 0x01) != 0, "audio-play"}, {(p[4] & 0x02) != 0, "composite"},
                                  {(p[4] & 0x04) != 0, "digital-port-1"}, {(p[4] & 0x08) != 0, "digital-port-2"},
                                  {(p[4] & 0x10) != 0, "mode-2-form-1"}, {(p[4] & 0x20) != 0, "mode-2-form-2"},
                                  {(p[4] & 0x40) != 0, "multi-session"}}),
                           Json(p[4]));
        if (has(5))
            f.emplace_back("cd_da",
                           Flags({{(p[5] & 0x01) != 0, "CD-DA-commands"}, {(p[5] & 0x02) != 0, "accurate-stream"},
                                  {(p[5] & 0x04) != 0, "R-W"}, {(p[5] & 0x10) != 0, "C2-pointers"},
                                  {(p[5] & 0x20) != 0, "ISRC"}, {(p[5] & 0x40) != 0, "UPC"}}),
                           Json(p[5]));
        if (has(6)) {
            // The top three bits of byte 6 pick the loading type, so the index runs from 0 to 7
            // and the table must keep eight entries. For example, 0x29 gives index 1, "tray", and
            // its low bits add "lock eject".
            static const char* kLoading[] = {"caddy", "tray", "pop-up", "reserved", "changer", "changer (magazine)",
                                             "reserved", "reserved"};
            f.emplace_back("mechanism",
                           std::string(kLoading[p[6] >> 5]) + " " +
                               Flags({{(p[6] & 0x01) != 0, "lock"}, {(p[6] & 0x02) != 0, "locked"},
                                      {(p[6] & 0x04) != 0, "prevent-jumper"}, {(p[6] & 0x08) != 0, "eject"}}),
                           Json(p[6]));
        }
        if (has(9)) f.push_back(Number("max_read_speed", Be16(p + 8), "kB/s"));
        if (has(11)) f.push_back(Number("volume_levels", Be16(p + 10)));
        if (has(13)) f.push_back(Number("buffer_size", Be16(p + 12), "KiB"));
        if (has(15)) f.push_back(Number("current_read_speed", Be16(p + 14), "kB/s"));
        if (has(19)) f.push_back(Number("max_write_speed", Be16(p + 18), "kB/s"));
        if (has(21)) f.push_back(Number("current_write_speed", Be16(p + 20), "kB/s"));
        break;
    default:
        break;
    }
    // Everything after the two header bytes is repeated in hex, including bytes decoded above, so
    // bits without a name can still be seen.
    if (n > 2) AddBytes(f, "bytes", p + 2, n - 2);
    return f;
}

}  // namespace

// The map is built on the first call and kept. An opcode missing from it comes back as its number,
// such as "opcode 0xC0".
std::string OpcodeName(std::uint8_t op)
{
    static const std::map<std::uint8_t, const char*> names = {
        {0x00, "TEST UNIT READY"}, {0x01, "REWIND"}, {0x03, "REQUEST SENSE"}, {0x04, "FORMAT UNIT"},
        {0x08, "READ(6)"}, {0x0A, "WRITE(6)"}, {0x0B, "SEEK(6)"}, {0x10, "WRITE FILEMARKS"},
        {0x11, "SPACE"}, {0x12, "INQUIRY"}, {0x15, "MODE SELECT(6)"}, {0x19, "ERASE"},
        {0x1A, "MODE SENSE(6)"}, {0x1B, "START STOP UNIT"}, {0x1E, "PREVENT ALLOW MEDIUM REMOVAL"},
        {0x25, "READ CAPACITY"}, {0x28, "READ(10)"}, {0x2A, "WRITE(10)"}, {0x2B, "SEEK(10)/LOCATE"},
        {0x2E, "WRITE AND VERIFY(10)"}, {0x2F, "VERIFY(10)"}, {0x34, "READ POSITION"}, {0x43, "READ TOC"},
        {0x55, "MODE SELECT(10)"}, {0x5A, "MODE SENSE(10)"}, {0xA8, "READ(12)"}, {0xB9, "READ CD MSF"},
        {0xBA, "SCAN"}, {0xBE, "READ CD"}, {0xCD, "vendor 0xCD"}, {0xD4, "vendor CD-DA read 0xD4"},
        {0xD8, "vendor CD-DA read 0xD8"}, {0xD9, "vendor CD-DA read MSF 0xD9"}};
    auto it = names.find(op);
    return it != names.end() ? it->second : "opcode " + Hex(op);
}

std::string ScsiStatusName(std::uint8_t status)
{
    switch (status) {
    case 0x00: return "GOOD";
    case 0x02: return "CHECK CONDITION";
    case 0x04: return "CONDITION MET";
    case 0x08: return "BUSY";
    case 0x18: return "RESERVATION CONFLICT";
    default: return "status " + Hex(status);
    }
}

// The low six bits hold the status itself; the top two are flags and must be masked off before the
// lookup. So 0x84 and 0x04 share one name.
std::string SrbStatusKey(std::uint8_t srb_status) { return sim::SrbStatusName(srb_status & 0x3F); }

// The hex shows the whole byte, flags included, while the name comes from the masked status.
// StatusLine relies on this text coming before its first comma.
std::string SrbStatusText(std::uint8_t srb_status)
{
    std::string text = Hex(srb_status) + " " + SrbStatusKey(srb_status);
    if (srb_status & 0x80) text += " (sense valid)";
    return text;
}

std::string SenseKeyText(std::uint8_t key) { return sim::SenseKeyName(key); }

// A linear search is enough for a table this short. A pair without an entry is given in hex, so
// 0x04/0x03 becomes "additional sense 0x04/0x03".
std::string AscText(std::uint8_t asc, std::uint8_t ascq)
{
    for (const auto& e : kAscTable)
        if (e.asc == asc && e.ascq == ascq) return e.text;
    return "additional sense " + Hex(asc) + "/" + Hex(ascq);
}

// Masks the value itself, so a caller may pass byte 0 of INQUIRY data with the peripheral
// qualifier still in its top three bits.
std::string DeviceTypeName(std::uint8_t type)
{
    switch (type & 0x1F) {
    case 0x00: return "direct-access (disk)";
    case 0x01: return "sequential-access (tape)";
    case 0x05: return "CD-ROM";
    case 0x07: return "optical memory";
    case 0x1F: return "unknown or none";
    default: return "type " + Hex(type & 0x1F);
    }
}

// The upper two bits are not part of the page code and are masked off here, so the first byte of a
// page can be passed as it came.
std::string ModePageName(std::uint8_t page)
{
    switch (page & 0x3F) {
    case 0x01: return "read-write error recovery";
    case 0x02: return "disconnect-reconnect";
    case 0x03: return "format device";
    case 0x04: return "rigid disk geometry";
    case 0x05: return "flexible disk";
    case 0x08: return "caching";
    case 0x0A: return "control";
    case 0x0D: return "CD device parameters";
    case 0x0E: return "CD audio control";
    case 0x0F: return "data compression";
    case 0x10: return "device configuration";
    case 0x11: return "medium partition";
    case 0x1A: return "power condition";
    case 0x1C: return "informational exceptions";
    case 0x2A: return "CD capabilities and mechanical status";
    case 0x3F: return "all pages";
    default: return "page " + Hex(page & 0x3F);
    }
}

// Reads fixed-format sense in stages, as far as n allows: key and flags need 3 bytes, information
// 7, and asc with ascq 14. Fields beyond the data keep what SenseSummary starts with.
SenseSummary SummariseSense(const std::uint8_t* d, std::size_t n)
{
    SenseSummary s;
    // The mask drops the valid bit (7) and the current/deferred bit (0), so 0x70, 0x71, 0xF0 and
    // 0xF1 pass. A descriptor-format 0x72 does not, because its fields lie elsewhere.
    if (n < 3 || (d[0] & 0x7E) != 0x70) return s;
    s.present = true;
    s.key = d[2] & 0x0F;
    s.filemark = (d[2] & 0x80) != 0;
    s.eom = (d[2] & 0x40) != 0;
    s.ili = (d[2] & 0x20) != 0;
    if (n >= 7) {
        s.information_valid = (d[0] & 0x80) != 0;
        s.information = Be32(d + 3);
    }
    if (n >= 14) {
        s.asc = d[12];
        s.ascq = d[13];
    }
    return s;
}

// The flags and the information follow only when set, so a plain error stays short: asc 0x11 with
// ascq 0x00 ends in "0x11/0x00 unrecovered read error".
std::string SenseLine(const SenseSummary& s)
{
    if (!s.present) return "no sense data";
    std::string text = SenseKeyText(s.key) + ", " + Hex(s.asc) + "/" + Hex(s.ascq) + " " + AscText(s.asc, s.ascq);
    if (s.filemark) text += ", filemark";
    if (s.eom) text += ", end of medium";
    if (s.ili) text += ", incorrect length";
    if (s.information_valid) text += ", information " + std::to_string(s.information);
    return text;
}

// Differs from SenseLine in showing which parts arrived: a field whose bytes are absent is left
// out and not shown as zero.
std::vector<Field> DecodeSense(const std::uint8_t* d, std::size_t n)
{
    std::vector<Field> f;
    if (n == 0) return f;
    const std::uint8_t code = d[0] & 0x7F;
    std::string form = code == 0x70 ? "fixed, current error" : code == 0x71 ? "fixed, deferred error" : "not fixed format";
    f.emplace_back("response_code", Hex(code) + " (" + form + ")", Json(code));
    // Other formats place their fields differently, so nothing past the response code is read.
    if (code != 0x70 && code != 0x71) return f;
    SenseSummary s = SummariseSense(d, n);
    f.emplace_back("valid", YesNo((d[0] & 0x80) != 0), Json((d[0] & 0x80) != 0));
    if (n > 2) {
        f.emplace_back("sense_key", Hex(s.key, 1) + " " + SenseKeyText(s.key), Json(s.key));
        // JSON keeps the three flag bits where they sit in byte 2: FILEMARK is 0x80, EOM 0x40 and
        // ILI 0x20.
        f.emplace_back("flags", Flags({{s.filemark, "FILEMARK"}, {s.eom, "EOM"}, {s.ili, "ILI"}}), Json(d[2] & 0xE0));
    }
    // Shown whether or not the valid bit is set; the "valid" field above tells if it means
    // anything.
    if (n > 6) f.push_back(Number("information", s.information));
    if (n > 7) f.push_back(Number("additional_length", d[7]));
    if (n > 13)
        f.emplace_back("additional_sense", Hex(s.asc) + "/" + Hex(s.ascq) + " " + AscText(s.asc, s.ascq),
                       Json{{"asc", s.asc}, {"ascq", s.ascq}, {"text", AscText(s.asc, s.ascq)}});
    return f;
}

// Byte 0 holds two values, the qualifier in the top three bits and the device type in the low
// five: 0x05 is qualifier 0, type 5, a CD-ROM.
std::vector<Field> DecodeInquiry(const std::uint8_t* d, std::size_t n)
{
    std::vector<Field> f;
    if (n < 1) return f;
    f.emplace_back("peripheral_qualifier", std::to_string(d[0] >> 5), Json(d[0] >> 5));
    f.emplace_back("device_type", Hex(d[0] & 0x1F) + " " + DeviceTypeName(d[0]), Json(d[0] & 0x1F));
    if (n > 1) f.emplace_back("removable", YesNo((d[1] & 0x80) != 0), Json((d[1] & 0x80) != 0));
    if (n > 2) f.emplace_back("version", Hex(d[2]), Json(d[2]));
    // The text gives the low four bits first, but JSON carries the whole byte. For 0x21 the text
    // starts with 0x01 and JSON has 33.
    if (n > 3) f.emplace_back("response_data_format", Hex(d[3] & 0x0F) + " (byte 3 = " + Hex(d[3]) + ")", Json(d[3]));
    if (n > 4) f.push_back(Number("additional_length", d[4]));
    // The text fields are taken whole or not at all: vendor ends at byte 16, product at 32 and
    // revision at 36.
    if (n >= 16) f.emplace_back("vendor", "\"" + PrintableText(d + 8, 8) + "\"", Json(PrintableText(d + 8, 8)));
    if (n >= 32) f.emplace_back("product", "\"" + PrintableText(d + 16, 16) + "\"", Json(PrintableText(d + 16, 16)));
    if (n >= 36) f.emplace_back("revision", "\"" + PrintableText(d + 32, 4) + "\"", Json(PrintableText(d + 32, 4)));
    return f;
}

// The device reports its last block, not how many it has. A last block of 332799 with 2048-byte
// blocks gives 332800 blocks, 681574400 bytes, "650.0 MiB". Fewer than 8 bytes give an empty tree.
std::vector<Field> DecodeReadCapacity(const std::uint8_t* d, std::size_t n)
{
    std::vector<Field> f;
    if (n < 8) return f;
    const std::uint32_t last = Be32(d), length = Be32(d + 4);
    // Widened before adding one: a last block of 0xFFFFFFFF would otherwise wrap to 0 blocks. The
    // product with a 32-bit block length still fits in 64 bits.
    const std::uint64_t blocks = static_cast<std::uint64_t>(last) + 1;
    f.push_back(Number("last_block", last));
    f.push_back(Number("block_length", length, "bytes"));
    f.push_back(Number("blocks", blocks));
    f.emplace_back("capacity", std::to_string(blocks * length) + " bytes (" + HumanBytes(blocks * length) + ")",
                   Json(blocks * length));
    return f;
}

// Walks MODE SENSE data in its order on the wire: header, block descriptors, then pages. The flag
// ten selects the 8-byte header of the 10-byte command over the 4-byte one. Both the descriptor
// length and the page lengths come from the device, so every read is checked against n.
std::vector<Field> DecodeModeData(const std::uint8_t* d, std::size_t n, bool ten)
{
    std::vector<Field> f;
    const std::size_t header = ten ? 8 : 4;
    if (n < header) {
        f.emplace_back("header", "short: " + Count(n, "byte") + " " + HexBytes(d, n));
        return f;
    }
    // Reported but not used to bound the walk; n does that.
    const std::uint32_t data_length = ten ? Be16(d) : d[0];
    const std::uint8_t medium = ten ? d[2] : d[1];
    const std::uint8_t specific = ten ? d[3] : d[2];
    const std::uint32_t bd_length = ten ? Be16(d + 6) : d[3];
    std::vector<Field> h;
    h.push_back(Number("mode_data_length", data_length));
    h.emplace_back("medium_type", Hex(medium), Json(medium));
    h.emplace_back("device_specific", Hex(specific) + ((specific & 0x80) ? " (write protected)" : ""), Json(specific));
    h.push_back(Number("block_descriptor_length", bd_length));
    f.push_back(Field::Group("header", h));

    std::size_t pos = header;
    std::size_t bd_end = header + bd_length;
    int index = 0;
    // Both limits are needed: one keeps the loop inside the descriptor area, the other inside the
    // data. A remainder of fewer than 8 bytes is not decoded.
    while (pos + 8 <= bd_end && pos + 8 <= n) {
        std::vector<Field> b;
        b.emplace_back("density_code", Hex(d[pos]), Json(d[pos]));
        b.push_back(Number("blocks", Be24(d + pos + 1)));
        // The block length is bytes 5 to 7 of the descriptor; byte 4, between it and the block
        // count, is skipped.
        b.push_back(Number("block_length", Be24(d + pos + 5), "bytes"));
        f.push_back(Field::Group("block_descriptor_" + std::to_string(index++), b));
        pos += 8;
    }
    // The pages would start past the end of the data, so the walk stops. With a 4-byte header, 8
    // descriptor bytes announced and n = 10, this reports "6 of 8 bytes present".
    if (bd_end > n) {
        f.emplace_back("block_descriptors", "cut short: " + std::to_string(n - std::min(n, header)) + " of " +
                                                Count(bd_length, "byte") + " present");
        return f;
    }
    // Set from the announced length and not from where the loop stopped, so leftover descriptor
    // bytes are not taken for a page.
    pos = bd_end;
    while (pos + 2 <= n) {
        const std::uint8_t code = d[pos] & 0x3F;
        // The length byte does not count the two bytes of the page header, hence the + 2 in the
        // sums below.
        const std::size_t page_length = d[pos + 1];
        if (d[pos] == 0 && page_length == 0) break;  // zero padding after the last page
        // What is really there of this page. A page of length 10 at offset 4 with n = 12 has 8 of
        // its 12 bytes, so it is marked as cut short and DecodePage sees just those 8.
        const std::size_t present = std::min(page_length + 2, n - pos);
        std::vector<Field> p;
        p.emplace_back("page_code", Hex(code), Json(code));
        p.emplace_back("saveable", YesNo((d[pos] & 0x80) != 0), Json((d[pos] & 0x80) != 0));
        p.push_back(Number("page_length", page_length));
        if (present < page_length + 2) p.emplace_back("cut_short", Count(present, "byte") + " present");
        for (auto& field : DecodePage(code, d + pos, present)) p.push_back(field);
        f.push_back(Field::Group("page_" + Hex(code), p, ModePageName(code)));
        // Advances by the announced length, at least 2, so the loop ends even on zero lengths;
        // after a cut page pos lies beyond n.
        pos += page_length + 2;
    }
    return f;
}

}  // namespace pcata
