// Flag specs as CLI11 options, and what CLI11 parsed or refused in pcata's
// terms: one ParsedArgs, and one line for each mistake.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/args.h"

namespace pcata {

class CliFlags {
public:
    // Adds the flags as options of app ("--help" is CLI11's own); a flag's
    // "excludes" names another option of the same app.
    void AddFlags(CLI::App& app, const std::vector<FlagSpec>& flags);
    // The positionals spec allows, as one option (none when it allows none).
    void AddPositionals(CLI::App& app, const ArgSpec& spec);
    // What app itself parsed, in the order given, appended to into.
    void Collect(const CLI::App& app, ParsedArgs& into) const;

private:
    std::map<const CLI::Option*, std::string> names_;  // "" for the positionals
};

// A parse error as the line the user sees. where names the command ("" for
// the program); spec says how many positionals it takes.
std::string Refusal(const CLI::Error& error, const std::string& where, const ArgSpec& spec);

// More positionals than spec allows.
std::string TooMany(const std::string& where, const ArgSpec& spec);

// The words app left to nobody, in the order given ("--" left out).
std::vector<std::string> Extras(const CLI::App& app);

// A flag nobody knows, as the user sees it. where: the command ("" for the
// program); help: how to list what is known ("pcata read --help").
std::string UnknownFlag(const std::string& word, const std::string& where, const std::string& help);
bool LooksLikeFlag(const std::string& word);

}  // namespace pcata
