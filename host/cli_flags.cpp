/*
 * Builds a CLI11 parser from flag specs, runs it over a command's words, and turns the result into
 * a ParsedArgs or the one-line message of a UsageError. CliFlags remembers which flag name each
 * CLI11 option stands for, keyed by the option's address, so flags and positionals are added
 * before the parse and Collect runs after it, while the app that owns the options still lives.
 * Refusal recognises CLI11's errors by their wording. Words that no option claimed are refused
 * before anything is collected.
 */
#include "host/cli_flags.h"

namespace pcata {
namespace {

// The one option that takes a command's positionals; never a flag's name.
constexpr const char* kPositionals = "ARGUMENTS";

std::string At(const std::string& where) { return where.empty() ? "" : where + ": "; }

bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

}  // namespace

void CliFlags::AddFlags(CLI::App& app, const std::vector<FlagSpec>& flags)
{
    for (const auto& f : flags) {
        // CLI11 puts --help on every new app, and adding a second option of that name would throw.
        if (f.name == "help") continue;
        CLI::Option* option;
        if (f.value_name.empty()) {
            option = app.add_flag("--" + f.name, f.help)->disable_flag_override();
            // A switch says one thing: twice is a slip, unless it counts.
            option->multi_option_policy(f.repeatable ? CLI::MultiOptionPolicy::TakeAll : CLI::MultiOptionPolicy::Throw);
        } else {
            // One value each time; given again, the last counts (or all do,
            // for a repeatable flag: the handler reads them all).
            option = app.add_option("--" + f.name, f.help)
                         ->type_name(f.value_name)
                         ->expected(1)
                         ->allow_extra_args(false)
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        }
        names_[option] = f.name;
    }
    // A second pass, because get_option throws for a name not yet added and a flag may exclude one
    // listed after it.
    for (const auto& f : flags)
        if (!f.excludes.empty()) app.get_option("--" + f.name)->excludes(app.get_option("--" + f.excludes));
}

void CliFlags::AddPositionals(CLI::App& app, const ArgSpec& spec)
{
    if (spec.max_positionals == 0) return;
    const int least = static_cast<int>(spec.min_positionals);
    const int most = static_cast<int>(spec.max_positionals);
    CLI::Option* option = app.add_option(kPositionals)->type_name(spec.positional_name)->expected(least, most);
    // With a minimum of 0 the positionals may be left out; with minimum and maximum both 1,
    // exactly one word is required.
    option->allow_extra_args(most > least)->required(least > 0);
    names_[option] = "";
}

void CliFlags::Collect(const CLI::App& app, ParsedArgs& into) const
{
    // parse_order names an option once for each time it was given, so its k-th appearance pairs
    // with its k-th result. For "--lba 1 x --lba 2" the order is lba, positional, lba, and the
    // third entry reads results()[1], "2".
    std::map<const CLI::Option*, std::size_t> seen;
    for (const CLI::Option* option : app.parse_order()) {
        const auto name = names_.find(option);
        if (name == names_.end()) continue;
        const std::size_t k = seen[option]++;
        const auto& results = option->results();
        // Optional positionals also expect a minimum of 0; their empty name keeps them out of this
        // branch, which would lose their text.
        if (option->get_expected_min() == 0 && !name->second.empty()) {
            into.Set(name->second, "");
        } else if (k < results.size()) {
            if (name->second.empty())
                into.AddPositional(results[k]);
            else
                into.Set(name->second, results[k]);
        }
    }
}

// Matches on CLI11's message text. A message whose wording fits none of the patterns still reaches
// the user, unchanged after the command's name.
std::string Refusal(const CLI::Error& error, const std::string& where, const ArgSpec& spec)
{
    const std::string text = error.what();
    const std::string kind = error.get_name();
    const std::string at = At(where);
    if (StartsWith(text, kPositionals))
        return text.find("At Most") != std::string::npos ? TooMany(where, spec) : at + "missing " + spec.positional_name;
    if (kind == "ArgumentMismatch") {
        // "--lba: 1 required L missing", "load was given a disallowed flag
        // override", "--six: At Most 1 required but received 2".
        const auto colon = text.find(": ");
        const std::string flag = text.substr(0, colon);
        // In "--lba: 1 required L missing" the text between " required " (10 characters) and "
        // missing" is the value's name, giving "--lba needs a value (L)".
        if (const auto required = text.find(" required "); colon != std::string::npos && StartsWith(text.substr(colon + 2), "1 required")) {
            const auto missing = text.rfind(" missing");
            return at + flag + " needs a value (" + text.substr(required + 10, missing - required - 10) + ")";
        }
        // This message names the flag without its dashes, so they are put back.
        if (const auto override_at = text.find(" was given a disallowed flag override"); override_at != std::string::npos)
            return at + "--" + text.substr(0, override_at) + " takes no value";
        if (colon != std::string::npos && text.find("At Most 1 required") != std::string::npos)
            return at + flag + " given twice";
    }
    if (kind == "ExcludesError") {
        // "--hex excludes --json"
        const auto x = text.find(" excludes ");
        if (x != std::string::npos) return at + text.substr(0, x) + " and " + text.substr(x + 10) + " exclude each other";
    }
    return at + text;
}

std::string TooMany(const std::string& where, const ArgSpec& spec)
{
    return At(where) + "too many arguments (at most " + std::to_string(spec.max_positionals) + " " + spec.positional_name + ")";
}

std::vector<std::string> Extras(const CLI::App& app)
{
    std::vector<std::string> words;
    for (const auto& word : app.remaining())
        if (word != "--") words.push_back(word);
    return words;
}

bool LooksLikeFlag(const std::string& word)
{
    // "-3" is a number (tape space -3), not a flag.
    return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

std::string UnknownFlag(const std::string& word, const std::string& where, const std::string& help)
{
    // Only the name is shown: "--foo=3" is reported as "--foo".
    if (StartsWith(word, "--")) return At(where) + "unknown flag " + word.substr(0, word.find('=')) + " (see " + help + ")";
    return At(where) + "unknown flag " + word + " (flags are written --name)";
}

ParsedArgs ParseArgs(const std::vector<std::string>& tokens, const ArgSpec& spec, const std::string& command)
{
    CLI::App app;
    app.allow_extras();
    // Without this, CLI11 would answer --help even for a spec that does not list it; now it counts
    // as an unknown flag.
    if (!spec.Find("help")) app.set_help_flag();
    CliFlags flags;
    flags.AddFlags(app, spec.flags);
    flags.AddPositionals(app, spec);
    const std::string help = command.empty() ? "pcata --help" : "pcata " + command + " --help";
    const std::string where = command.empty() ? "arguments" : command;
    ParsedArgs parsed;
    // CLI11 takes words from the back of the vector, so they go in reversed.
    std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so it has to be caught first. Whatever else was
        // typed is dropped.
        parsed.Set("help", "");
        return parsed;
    } catch (const CLI::ParseError& e) {
        throw UsageError(Refusal(e, where, spec));
    }
    // allow_extras lets unclaimed words through the parse; the first of them decides the message.
    for (const auto& word : Extras(app)) {
        if (LooksLikeFlag(word)) throw UsageError(UnknownFlag(word, where, help));
        throw UsageError(spec.max_positionals == 0 ? At(where) + "unexpected argument '" + word + "'" : TooMany(where, spec));
    }
    flags.Collect(app, parsed);
    return parsed;
}

}  // namespace pcata
