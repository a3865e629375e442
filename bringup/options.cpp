// The argument-string parser and the keyword vocabulary.
#include "bringup/bringup.h"

const OptionEntry OptionTable[OPTION_COUNT] = {
    {"mmio", 4, FALSE},
    {"mmw-", 4, FALSE},
    {"mmr-", 4, FALSE},
    {"pio", 3, FALSE},
    {"nomult", 6, FALSE},
    {"mult", 4, TRUE},
    {"poll0", 5, FALSE},
    {"poll1", 5, FALSE},
    {"noint", 5, FALSE},
    {"fast", 4, FALSE},
    {"hs0", 3, FALSE},
    {"95fdisk", 6, FALSE},
};

namespace {

const char WINDOW_SPEED_KEYWORD[] = "mmspd";
constexpr ULONG WINDOW_SPEED_KEYWORD_LENGTH = 5;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ULONG ParseOption(char* String, const char* Keyword, ULONG Length, BOOLEAN WantValue)
{
    if (String == nullptr) return 0;

    // Lower the whole text in place and count it; bytes outside A..Z stay.
    ULONG count = 0;
    for (char* p = String; *p != 0; ++p, ++count) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    if (Length > count) return 0;

    ULONG pos = 0;
    while (IsBlank(String[pos])) ++pos;
    if (String[pos] == 0) return 0;

    // The keyword is found anywhere, also inside a longer word; after a
    // mismatch the search moves on by one character only.
    for (;;) {
        if (String[pos] == 0) return 0;
        ULONG matched = 0;
        while (matched < Length && Keyword[matched] != 0 && String[pos + matched] == Keyword[matched]) {
            ++matched;
        }
        if (matched == Length) break;
        ++pos;
    }

    if (!WantValue) return 1;

    // Only the first occurrence counts: no "=" after it means no value.
    pos += Length;
    while (IsBlank(String[pos])) ++pos;
    if (String[pos] != '=') return 0;
    ++pos;
    while (IsBlank(String[pos])) ++pos;
    if (String[pos] == 0) return 0;

    ULONG value = 0;
    for (;; ++pos) {
        const char c = String[pos];
        if (c == 0 || IsBlank(c)) return value;
        if (!IsDigit(c)) return 0;
        value = value * 10u + static_cast<ULONG>(c - '0');  // wraps at 32 bits
    }
}

void ReadAdapterOptions(char* ArgumentString, AdapterOptions* options)
{
    for (ULONG i = 0; i < OPTION_COUNT; ++i) {
        const OptionEntry& entry = OptionTable[i];
        options->Found[i] = ParseOption(ArgumentString, entry.Keyword, entry.Length, entry.WantValue);
    }

    options->WindowSpeedIndex = WINDOW_SPEED_UNCHANGED;
    if (ParseOption(ArgumentString, WINDOW_SPEED_KEYWORD, WINDOW_SPEED_KEYWORD_LENGTH, FALSE)) {
        const ULONG value =
            ParseOption(ArgumentString, WINDOW_SPEED_KEYWORD, WINDOW_SPEED_KEYWORD_LENGTH, TRUE);
        options->WindowSpeedIndex = value > WINDOW_SPEED_SLOWEST ? WINDOW_SPEED_SLOWEST : value;
    }
}
