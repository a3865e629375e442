// How pcata shows results: decoded for people (default), --hex, --json.
// Decoders build a tree of Fields once; the text and JSON renderers walk it,
// so both forms always carry the same facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pcata {

using Json = nlohmann::ordered_json;

enum class OutputMode { Decoded, Hex, Json };

struct Field {
    std::string key;   // JSON key; the text label is the key with blanks for underscores
    std::string text;  // what a person reads
    Json value;        // what a script reads (left unset: the text)
    std::vector<Field> children;

    Field() = default;
    Field(std::string k, std::string t, Json v = Json(Json::value_t::discarded))
        : key(std::move(k)), text(std::move(t)), value(std::move(v))
    {
    }
    static Field Group(std::string k, std::vector<Field> children, std::string text = {});
    // A key whose value is not known (the data did not arrive): null in
    // JSON, left out of the text.
    static Field Blank(std::string k) { return Field(std::move(k), {}, Json(nullptr)); }
    bool IsBlank() const { return text.empty() && children.empty() && value.is_null(); }
};

void PrintFields(std::ostream& out, const std::vector<Field>& fields, int indent = 0, int label_width = 32);
Json FieldsToJson(const std::vector<Field>& fields);

// "0x1F", zero-padded to width hex digits.
std::string Hex(std::uint64_t value, int width = 2);
std::string HexBytes(const std::uint8_t* data, std::size_t length, const char* separator = " ");
inline std::string HexBytes(const std::vector<std::uint8_t>& data, const char* separator = " ")
{
    return HexBytes(data.data(), data.size(), separator);
}
// Offset, 16 bytes in hex, and the printable characters; as sg3_utils shows data.
void HexDump(std::ostream& out, const std::uint8_t* data, std::size_t length, std::uint64_t base_offset = 0);
// Text of a fixed-width field: printable characters, trailing blanks removed.
std::string PrintableText(const std::uint8_t* data, std::size_t length);
// A count with its noun: "1 byte", "2 bytes", "1 request" (noun singular).
std::string Count(std::uint64_t n, const std::string& noun);
// "1.5 MiB", "2048 bytes".
std::string HumanBytes(std::uint64_t bytes);
// Virtual time as "12.345 ms" or "1.234567 s".
std::string HumanMicros(std::uint64_t us);

std::uint16_t Be16(const std::uint8_t* p);
std::uint32_t Be24(const std::uint8_t* p);
std::uint32_t Be32(const std::uint8_t* p);

}  // namespace pcata
