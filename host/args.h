// What a command line may hold (flags, positionals) and what was given, and
// the reading of values: numbers in decimal or hex, sizes with K/M/G/T
// suffixes. CLI11 does the parsing (host/cli_flags.h). Every malformed input
// becomes a UsageError whose message is the one line the user sees.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pcata {

// A mistake in what the user typed: bad flag, bad value, malformed CDB.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Something the user asked for that cannot be done: a missing image, a
// malformed machine file, a command the device refused.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Input that cannot be used: a missing or unreadable image, a malformed
// machine file. Reported like a usage error.
class InputError : public ToolError {
public:
    using ToolError::ToolError;
};

struct FlagSpec {
    std::string name;        // without the leading "--"
    std::string value_name;  // empty: the flag takes no value
    std::string help;
    bool repeatable = false;
    std::string excludes = {};  // a flag of the same command it may not go with
};

struct ArgSpec {
    std::vector<FlagSpec> flags;
    std::string positional_name;  // e.g. "FILE..." (empty: none allowed)
    std::size_t min_positionals = 0;
    std::size_t max_positionals = 0;

    const FlagSpec* Find(const std::string& name) const;
};

inline ArgSpec FlagsOnly(std::vector<FlagSpec> flags)
{
    ArgSpec spec;
    spec.flags = std::move(flags);
    return spec;
}

class ParsedArgs {
public:
    bool Has(const std::string& flag) const;
    // The last value given for a flag; nullopt when absent.
    std::optional<std::string> Value(const std::string& flag) const;
    std::vector<std::string> Values(const std::string& flag) const;
    const std::vector<std::string>& positionals() const { return positionals_; }

    // Typed access; the flag's name appears in every error message.
    std::optional<std::uint64_t> Number(const std::string& flag, std::uint64_t max = UINT64_MAX) const;
    std::optional<std::int64_t> SignedNumber(const std::string& flag, std::int64_t min, std::int64_t max) const;
    std::optional<std::uint64_t> Size(const std::string& flag, std::uint64_t max = UINT64_MAX) const;

    void Set(const std::string& flag, const std::string& value);
    void AddPositional(const std::string& value) { positionals_.push_back(value); }
    // Flags in the order given, with their values (for machine flags that
    // override each other in order).
    const std::vector<std::pair<std::string, std::string>>& ordered() const { return ordered_; }

private:
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::pair<std::string, std::string>> ordered_;
    std::vector<std::string> positionals_;
};

// Parses tokens against a spec: "--lba 16" or "--lba=16", positionals,
// "--" ends the flags. command names it in errors ("" for the program).
ParsedArgs ParseArgs(const std::vector<std::string>& tokens, const ArgSpec& spec, const std::string& command);

// Numbers: decimal, or hex with 0x. what names the value in errors.
std::uint64_t ParseNumber(const std::string& text, const std::string& what, std::uint64_t max = UINT64_MAX);
std::int64_t ParseSigned(const std::string& text, const std::string& what, std::int64_t min, std::int64_t max);
// Sizes: a number of bytes with an optional K, M, G or T (or KiB, MiB, GiB,
// TiB: powers of 1024, either case), or "s" for 512-byte sectors. Every size
// flag takes this one form; anything else is refused, naming the forms.
std::uint64_t ParseSize(const std::string& text, const std::string& what, std::uint64_t max = UINT64_MAX);
// Hex bytes: every token an even number of hex digits ("12", "120000", "0x12" allowed).
std::vector<std::uint8_t> ParseHexBytes(const std::vector<std::string>& tokens, const std::string& what);

// Splits a shell line into words: blanks separate, single and double quotes
// group, backslash escapes; "#" at the start of a word begins a comment.
std::vector<std::string> SplitLine(const std::string& line);

}  // namespace pcata
