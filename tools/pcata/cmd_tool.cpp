// Commands that need no machine: help and mkiso.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "tools/pcata/commands.h"
#include "host/iso9660.h"

namespace pcata {
namespace {

// Prints one of three helps: the tool's when no word is given, a command's, or a group's. An
// unknown word throws UsageError before any help text is printed.
int Help(Context& ctx, const ParsedArgs& a)
{
    std::ostringstream text;
    // In JSON mode the help is gathered in a string, because it has to become the value of one
    // JSON field; otherwise it goes straight to the command's output and the string stays empty.
    std::ostream& out = ctx.mode == OutputMode::Json ? text : ctx.Out();
    if (a.positionals().empty()) {
        PrintToolHelp(out);
    } else {
        // Has no initial value, so it may be read only once c is known to be non-null; the order
        // of the test before the throw sees to that.
        std::size_t used;
        const Command* c = FindCommandAt(a.positionals(), 0, &used);
        // A group is tried only when no command matched, and only for a single word: a group name
        // followed by an unknown second word is refused below.
        if (!c && a.positionals().size() == 1 && IsCommandGroup(a.positionals()[0])) {
            PrintGroupHelp(out, a.positionals()[0]);
        } else {
            // All the words must belong to the command's name: "help mkiso extra" matches mkiso
            // with one word of two and is refused.
            if (!c || used != a.positionals().size()) throw UsageError("help: unknown command '" + a.positionals()[0] + "'");
            PrintCommandHelp(out, *c);
        }
    }
    PrintJson(ctx, Json{{"text", text.str()}});
    return kExitOk;
}

// Settles the label and options, checks inputs and output, writes the image, commits it, and only
// then reports. The order matters: a refusal must come before the output is opened.
int MkIso(Context& ctx, const ParsedArgs& a)
{
    // Relies on the minimum of one positional set in ToolCommands; the remaining positionals are
    // the inputs and may be none.
    const std::string out = a.positionals()[0];
    const std::vector<std::string> paths(a.positionals().begin() + 1, a.positionals().end());
    Inputs inputs;
    IsoWriteOptions options;
    options.rock_ridge = !a.Has("no-rock");
    options.joliet = !a.Has("no-joliet");
    if (!paths.empty()) {
        // Named after its first input (made into d-characters when written).
        std::string first = paths.front();
        while (first.size() > 1 && first.back() == '/') first.pop_back();
        // The last path component: "/data/photos/" has lost its final slash by now and gives
        // "photos", while "a.bin" has no slash and is kept whole. "/" alone gives an empty string.
        options.label = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
    }
    if (auto label = a.Value("label")) options.label = *label;
    // Runs after the default and --label are both settled, so either goes through the same
    // conversion and the summary shows the converted label.
    options.label = IsoLabel(options.label);
    // Rounds up to whole blocks: with 2048-byte blocks, 2048 bytes give 1 and 2049 give 2. The
    // limit passed here is 0xFFFFFFFF blocks, the most that the 32-bit cast can hold.
    if (auto min = a.Size("min-size", 0xFFFFFFFFull * kIsoBlock))
        options.min_blocks = static_cast<std::uint32_t>((*min + kIsoBlock - 1) / kIsoBlock);
    // Everything is checked before anything is written: the inputs, and an
    // output that would be one of them or a file of another kind (the
    // image's name and a file's, given the other way round).
    CheckIsoInputs(paths, out);
    for (const auto& path : paths) {
        struct stat in {};
        // Only regular files are collected, with symbolic links followed; folders and paths that
        // stat cannot read are left out of this list.
        if (::stat(path.c_str(), &in) == 0 && S_ISREG(in.st_mode)) inputs.files.push_back(path);
    }
    struct stat st {};
    // Standard output, a missing or empty file, a device and an existing ISO image all pass this
    // test. So does an output that is the same file as an input, which this message would describe
    // wrongly.
    if (out != "-" && ::stat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && !IsIsoImage(out) &&
        std::none_of(inputs.files.begin(), inputs.files.end(), [&](const std::string& in) { return SameFile(in, out); }))
        throw UsageError("mkiso: " + out + " exists and is not an ISO 9660 image; it is not replaced (the image to write comes first: mkiso OUT PATH...)");
    OutputFile file(out, ctx.Out(), inputs, "mkiso");
    const IsoWritten written = paths.empty() ? WriteSampleIso(file, options) : WriteIso(file, paths, options);
    // Reached only when the writer returned normally; an exception from it skips the commit and
    // the summary.
    file.Commit();
    const std::string shown = file.to_standard_output() ? "standard output" : out;
    std::string names = options.rock_ridge && options.joliet ? "Rock Ridge and Joliet names"
                        : options.rock_ridge                 ? "Rock Ridge names"
                        : options.joliet                     ? "Joliet names"
                                                             : "ISO 9660 names alone";
    if (ctx.mode == OutputMode::Json) {
        // Reports the output as it was given, so standard output appears as "-" here, not in the
        // words used by the text summary.
        Json j{{"outfile", out}, {"label", options.label}, {"blocks", written.blocks}, {"bytes", written.blocks * kIsoBlock},
               {"rock_ridge", options.rock_ridge}, {"joliet", options.joliet}};
        Json list = Json::array();
        for (const auto& e : written.entries) list.push_back({{"name", e.path}, {"size", e.size}, {"directory", e.directory}});
        j["files"] = list;
        // Has to be set before PrintJson, or the document would be mixed into the image bytes on
        // standard output.
        if (file.to_standard_output()) ctx.json->to_standard_error = true;
        PrintJson(ctx, j);
    } else {
        // With the image on standard output the summary goes to standard error.
        std::ostream& text = file.to_standard_output() ? ctx.Err() : ctx.Out();
        text << "wrote " << shown << ": " << written.blocks << " blocks of 2048 bytes, volume " << options.label << ", " << names
             << '\n';
        for (const auto& e : written.entries)
            text << "  " << e.path << (e.directory ? "/" : ", " + Count(e.size, "byte")) << '\n';
    }
    return kExitOk;
}

}  // namespace

// Builds the table entries from which command lines are parsed and help is printed. Each entry
// carries its argument rules, whether it needs the machine, and its handler.
std::vector<Command> ToolCommands()
{
    std::vector<Command> v;
    {
        ArgSpec spec;
        spec.flags = {{"label", "TEXT", "the volume label (default: the first PATH's name; PCATA_SAMPLE without paths)"},
                      {"min-size", "SIZE", "pad the image to at least SIZE bytes"},
                      {"no-rock", "", "write no Rock Ridge names, modes and dates"},
                      {"no-joliet", "", "write no Joliet names"}};
        spec.positional_name = "OUT [PATH...]";
        // MkIso reads the first positional without checking, so this must not drop below one.
        spec.min_positionals = 1;
        spec.max_positionals = 10000;
        v.push_back({"mkiso", "OUT [PATH...] [--label TEXT] [--min-size SIZE] [--no-rock] [--no-joliet]",
                     "write an ISO 9660 image of files and folders (the sample CD-ROM when none are given)",
                     "A file goes into the root directory, a folder becomes a folder there\n"
                     "with everything in it. Names are kept in Rock Ridge (with modes and\n"
                     "dates) and Joliet, beside 8.3 ISO 9660 names; the image streams to OUT\n"
                     "(- for standard output), so large files are fine. The label is made of\n"
                     "A-Z, 0-9 and _ (any other character becomes _), at most 32 of them. OUT\n"
                     "may not be one of the files, nor inside a folder given, nor an existing\n"
                     "file that is not an ISO 9660 image.",
                     spec, false, MkIso});
    }
    {
        ArgSpec spec;
        spec.positional_name = "COMMAND";
        // Two, because a command's name may be a group and a word below it, and each arrives as
        // its own positional.
        spec.max_positionals = 2;
        v.push_back({"help", "[COMMAND]", "show the help of pcata or of a command", "", spec, false, Help});
    }
    // A runner: it has no handler of its own, and the parser puts other commands below it. Only
    // commands that need the machine and are not runners themselves are accepted there, so mkiso
    // and help cannot be traced. The parser refuses the word when no command follows, and
    // otherwise returns this entry as the line's runner beside the command.
    v.push_back({"trace", "[--format text|vcd|perfetto] [--output FILE] [--vcd FILE] [--load] [--unfolded] COMMAND [FLAGS]",
                 "run any command with the register trace",
                 "Prints the register trace of the command after its own output: every\n"
                 "register access with its name and decoded value (status bits, interrupt\n"
                 "reason, ATA command), stalls, interrupts, notifications and completions,\n"
                 "with virtual time. Polling loops are folded into one line with a count.\n"
                 "--output FILE writes the trace to FILE instead, as --format says: text,\n"
                 "vcd (a VCD file for GTKWave) or perfetto (trace-event JSON for the\n"
                 "Perfetto UI or chrome://tracing: requests, interrupts, register accesses\n"
                 "and stalls as tracks). --vcd FILE is --format vcd --output FILE.\n"
                 "The start of the driver is traced with --load (always for info).",
                 FlagsOnly({{"format", "text|vcd|perfetto", "the trace's format (text by default)"},
                   {"output", "FILE", "write the trace to FILE instead of printing it"},
                   {"vcd", "FILE", "write a VCD file instead of printing the trace"},
                   {"load", "", "trace the start of the driver too"},
                   {"unfolded", "", "print every event, polling loops included"}}),
                 true, nullptr, true});
    return v;
}

}  // namespace pcata
