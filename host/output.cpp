/*
 * Renders trees of Fields as indented text or as JSON, and formats the numbers and bytes that go
 * into them. PrintFields and FieldsToJson both recurse through children and treat a Field with
 * children as a group whose own text is a caption. The remaining functions keep no state: they
 * turn counts, raw bytes, sizes and times into strings, or read big-endian integers from a byte
 * pointer.
 */
#include "host/output.h"

#include <cstdio>

namespace pcata {

Field Field::Group(std::string k, std::vector<Field> children, std::string text)
{
    Field f;
    f.key = std::move(k);
    f.text = std::move(text);
    f.children = std::move(children);
    return f;
}

namespace {
std::string Label(const std::string& key)
{
    std::string label = key;
    for (char& c : label)
        if (c == '_') c = ' ';
    return label;
}
}  // namespace

void PrintFields(std::ostream& out, const std::vector<Field>& fields, int indent, int label_width)
{
    for (const auto& f : fields) {
        if (f.IsBlank()) continue;  // a value that never arrived is not shown
        std::string label = Label(f.key);
        out << std::string(static_cast<std::size_t>(indent), ' ');
        if (f.children.empty()) {
            out << label;
            // The pad counts the indent, so values line up at every depth: at indent 2 with width
            // 32, the 9-letter "sense key" gets 21 blanks and its value starts at column 32. A
            // label too long for the column still gets one blank.
            int pad = label_width - indent - static_cast<int>(label.size());
            out << std::string(static_cast<std::size_t>(pad > 1 ? pad : 1), ' ') << f.text << '\n';
        } else {
            out << label;
            if (!f.text.empty()) out << ": " << f.text;
            out << '\n';
            PrintFields(out, f.children, indent + 2, label_width);
        }
    }
}

// Keys must differ among siblings, since a second assignment to the same key replaces the first.
Json FieldsToJson(const std::vector<Field>& fields)
{
    Json object = Json::object();
    for (const auto& f : fields) {
        if (!f.children.empty()) {
            Json child = FieldsToJson(f.children);
            if (!f.text.empty()) child["summary"] = f.text;
            object[f.key] = child;
        } else {
            // A discarded value marks a Field built without one, so its text stands in; an
            // explicit null stays null.
            object[f.key] = f.value.is_discarded() ? Json(f.text) : f.value;
        }
    }
    return object;
}

std::string Count(std::uint64_t n, const std::string& noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The width is a minimum: 0x170 at width 2 still prints as "0x170".
std::string Hex(std::uint64_t value, int width)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%0*llX", width, static_cast<unsigned long long>(value));
    return buffer;
}

std::string HexBytes(const std::uint8_t* data, std::size_t length, const char* separator)
{
    std::string text;
    char b[4];
    for (std::size_t i = 0; i < length; ++i) {
        if (i) text += separator;
        std::snprintf(b, sizeof b, "%02X", data[i]);
        text += b;
    }
    return text;
}

void HexDump(std::ostream& out, const std::uint8_t* data, std::size_t length, std::uint64_t base_offset)
{
    char line[128];
    for (std::size_t row = 0; row < length; row += 16) {
        int n = std::snprintf(line, sizeof line, " %08llX  ", static_cast<unsigned long long>(base_offset + row));
        std::string text(line, static_cast<std::size_t>(n));
        std::string ascii;
        for (std::size_t i = 0; i < 16; ++i) {
            if (row + i < length) {
                std::uint8_t b = data[row + i];
                std::snprintf(line, sizeof line, "%02X ", b);
                text += line;
                ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
            } else {
                // Three blanks stand for each absent byte, so the text column of a short last row
                // stays aligned.
                text += "   ";
            }
            if (i == 7) text += ' ';
        }
        out << text << ' ' << ascii << '\n';
    }
}

// Only blanks are trimmed. A field padded with zero bytes keeps them as trailing dots.
std::string PrintableText(const std::uint8_t* data, std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The unit changes at exact powers of 1024: 1023 gives "1023 bytes" and 1536 gives "1.5 KiB".
std::string HumanBytes(std::uint64_t bytes)
{
    char buffer[64];
    if (bytes < 1024) {
        return Count(bytes, "byte");
    } else if (bytes < 1024ull * 1024) {
        std::snprintf(buffer, sizeof buffer, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(buffer, sizeof buffer, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.2f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    }
    return buffer;
}

std::string HumanMicros(std::uint64_t us)
{
    char buffer[64];
    if (us < 1000)
        std::snprintf(buffer, sizeof buffer, "%llu us", static_cast<unsigned long long>(us));
    else if (us < 1000000)
        std::snprintf(buffer, sizeof buffer, "%.3f ms", static_cast<double>(us) / 1000.0);
    else
        std::snprintf(buffer, sizeof buffer, "%.6f s", static_cast<double>(us) / 1e6);
    return buffer;
}

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Be24(const std::uint8_t* p) { return (static_cast<std::uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2]; }
// The top bytes are widened to unsigned before shifting, because a byte promotes to signed int and
// a value of 0x80 or more shifted by 24 would reach the sign bit. The caller must have checked
// that four bytes are there.
std::uint32_t Be32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) | (p[2] << 8) | p[3];
}

}  // namespace pcata
