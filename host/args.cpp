/*
 * Turns command-line text into typed values and splits lines of text into words. Set files values
 * under their flag, and the typed getters take the last one and hand it to the matching free
 * parser, with the flag's name as the label for messages. An absent flag comes back as nullopt,
 * while a malformed or out-of-range value throws UsageError, so callers can tell the two apart.
 * Number, size and hex parsing all end in ParseDigits, which holds the digit and overflow checks.
 */
#include "host/args.h"

#include <cctype>
#include <limits>

namespace pcata {

const FlagSpec* ArgSpec::Find(const std::string& name) const
{
    // The first match wins, and the pointer returned refers to the element inside flags, so it
    // must not outlive that list.
    for (const auto& flag : flags)
        if (flag.name == name) return &flag;
    return nullptr;
}

bool ParsedArgs::Has(const std::string& flag) const { return values_.count(flag) != 0; }

std::optional<std::string> ParsedArgs::Value(const std::string& flag) const
{
    auto it = values_.find(flag);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    // The last value given wins: after 1 and then 2 for the same flag, this returns 2. An empty
    // string counts as a value, so Number then throws instead of reporting the flag as absent.
    return it->second.back();
}

std::vector<std::string> ParsedArgs::Values(const std::string& flag) const
{
    auto it = values_.find(flag);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::uint64_t> ParsedArgs::Number(const std::string& flag, std::uint64_t max) const
{
    auto value = Value(flag);
    if (!value) return std::nullopt;
    return ParseNumber(*value, "--" + flag, max);
}

std::optional<std::int64_t> ParsedArgs::SignedNumber(const std::string& flag, std::int64_t min,
                                                     std::int64_t max) const
{
    auto value = Value(flag);
    if (!value) return std::nullopt;
    return ParseSigned(*value, "--" + flag, min, max);
}

std::optional<std::uint64_t> ParsedArgs::Size(const std::string& flag, std::uint64_t max) const
{
    auto value = Value(flag);
    if (!value) return std::nullopt;
    return ParseSize(*value, "--" + flag, max);
}

void ParsedArgs::Set(const std::string& flag, const std::string& value)
{
    // Repeats add up here instead of replacing one another, and ordered_ also keeps the sequence
    // across different flags, which the lookup by name loses.
    values_[flag].push_back(value);
    ordered_.emplace_back(flag, value);
}

namespace {

// Signs, spaces and an empty string are refused, and out is written only on success.
bool ParseDigits(const std::string& digits, unsigned base, std::uint64_t* out)
{
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // The test is made before multiplying, because a wrapped result could look valid. In base
        // 10, with value at 1844674407370955161, a next digit of 5 just fits in 64 bits and 6 is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) return false;
        value = value * base + d;
    }
    *out = value;
    return true;
}

bool ParseUnsigned(const std::string& text, std::uint64_t* out)
{
    // A bare "0x" fails the length test and is then refused as decimal because of the x. Leading
    // zeros do not mean octal: "010" is ten.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return ParseDigits(text.substr(2), 16, out);
    return ParseDigits(text, 10, out);
}

}  // namespace

std::uint64_t ParseNumber(const std::string& text, const std::string& what, std::uint64_t max)
{
    std::uint64_t value;
    if (!ParseUnsigned(text, &value)) throw UsageError(what + ": '" + text + "' is not a number");
    if (value > max) throw UsageError(what + ": " + text + " is too large (at most " + std::to_string(max) + ")");
    return value;
}

std::int64_t ParseSigned(const std::string& text, const std::string& what, std::int64_t min, std::int64_t max)
{
    bool negative = !text.empty() && text[0] == '-';
    // One sign at most is removed, so "--5" leaves "-5", which ParseUnsigned refuses, while
    // "-0x10" gives -16.
    std::string digits = (negative || (!text.empty() && text[0] == '+')) ? text.substr(1) : text;
    std::uint64_t magnitude;
    if (!ParseUnsigned(digits, &magnitude)) throw UsageError(what + ": '" + text + "' is not a number");
    // Keeps the negation below from overflowing. It also means that the lowest 64-bit value,
    // -9223372036854775808, is refused even if min would allow it.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw UsageError(what + ": " + text + " is out of range");
    std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < min || value > max)
        throw UsageError(what + ": " + text + " is out of range (" + std::to_string(min) + " to " +
                         std::to_string(max) + ")");
    return value;
}

namespace {

// The multiples a size may carry: binary ones, with or without "iB", in
// either case; "s" counts 512-byte sectors.
struct SizeSuffix {
    // Must be lower case, since EqualsFolded folds only the user's text.
    const char* text;
    std::uint64_t multiplier;
};
constexpr SizeSuffix kSizeSuffixes[] = {
    {"k", 1ull << 10}, {"kib", 1ull << 10}, {"m", 1ull << 20}, {"mib", 1ull << 20}, {"g", 1ull << 30},
    {"gib", 1ull << 30}, {"t", 1ull << 40}, {"tib", 1ull << 40}, {"s", 512},
};
constexpr const char* kSizeForms = "a number of bytes, or with K, M, G, T (or KiB, MiB, GiB, TiB: multiples of 1024) or s (512-byte sectors)";

bool EqualsFolded(const std::string& text, const char* lower)
{
    std::size_t i = 0;
    for (; i < text.size() && lower[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    // Both strings must end together, so "ki" matches neither "k" nor "kib".
    return i == text.size() && !lower[i];
}

}  // namespace

std::uint64_t ParseSize(const std::string& text, const std::string& what, std::uint64_t max)
{
    if (text.empty()) throw UsageError(what + ": empty size (" + kSizeForms + ")");
    const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // A hex size takes the whole text as digits and so can carry no suffix: "0x10k" fails on the
    // k.
    std::size_t digits_end = is_hex ? text.size() : text.find_first_not_of("0123456789");
    if (digits_end == std::string::npos) digits_end = text.size();
    std::uint64_t multiplier = 1;
    if (digits_end < text.size()) {
        const std::string suffix = text.substr(digits_end);
        // Zero marks an unknown suffix, so no entry in the table may have a multiplier of zero.
        multiplier = 0;
        for (const auto& s : kSizeSuffixes)
            if (EqualsFolded(suffix, s.text)) multiplier = s.multiplier;
        if (multiplier == 0) throw UsageError(what + ": '" + text + "' is not a size (" + kSizeForms + ")");
    }
    std::uint64_t value;
    // A suffix with no number before it, such as "K", arrives here as an empty string and is
    // refused.
    if (!ParseUnsigned(text.substr(0, digits_end), &value))
        throw UsageError(what + ": '" + text + "' is not a size (" + kSizeForms + ")");
    const std::string too_large = what + ": " + text + " is too large" +
                                  (max == UINT64_MAX ? std::string() : " (at most " + std::to_string(max) + " bytes)");
    // Dividing avoids the overflow being tested for, and the zero check guards the division. For
    // "16777216T", 2^24 times 2^40 would be 2^64, one past the largest value, so it throws.
    if (value != 0 && multiplier > std::numeric_limits<std::uint64_t>::max() / value) throw UsageError(too_large);
    value *= multiplier;
    if (value > max) throw UsageError(too_large);
    return value;
}

// Bytes come out in the order written, so "0x1234" gives 0x12 and then 0x34. Digits are not joined
// across tokens: "1" followed by "2" is refused, not read as 0x12.
std::vector<std::uint8_t> ParseHexBytes(const std::vector<std::string>& tokens, const std::string& what)
{
    std::vector<std::uint8_t> bytes;
    for (const auto& raw : tokens) {
        std::string token = raw;
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token = token.substr(2);
        if (token.empty() || token.size() % 2 != 0)
            throw UsageError(what + ": '" + raw + "' is not hex bytes (two hex digits per byte)");
        for (std::size_t i = 0; i < token.size(); i += 2) {
            std::uint64_t value;
            if (!ParseDigits(token.substr(i, 2), 16, &value))
                throw UsageError(what + ": '" + raw + "' is not hex bytes (two hex digits per byte)");
            bytes.push_back(static_cast<std::uint8_t>(value));
        }
    }
    return bytes;
}

std::vector<std::string> SplitLine(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word being non-empty, so that a pair of quotes with nothing between them
    // still yields an empty word.
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            if (c == quote) {
                // Closing a quote does not end the word: a"b c"d becomes the single word ab cd.
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                // In double quotes a backslash makes the next character literal, even a quote; in
                // single quotes it is an ordinary character.
                word += line[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
            continue;
        }
        // Starts a comment only where a word could begin, so a#b stays whole, and a quoted # never
        // gets here.
        if (c == '#' && !in_word) break;
        in_word = true;
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\' && i + 1 < line.size()) {
            // A backslash outside quotes can join a space or a # to the word; as the last
            // character of the line it stands for itself.
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (quote) throw UsageError("unterminated quote");
    if (in_word) words.push_back(word);
    return words;
}

}  // namespace pcata
