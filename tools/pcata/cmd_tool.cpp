// Commands that need no machine: help and mkiso.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "tools/pcata/commands.h"
#include "host/iso9660.h"

namespace pcata {
namespace {

int Help(Context& ctx, const ParsedArgs& a)
{
    std::ostringstream text;
    std::ostream& out = ctx.mode == OutputMode::Json ? text : ctx.Out();
    if (a.positionals().empty()) {
        PrintToolHelp(out);
    } else {
        std::size_t used;
        const Command* c = FindCommandAt(a.positionals(), 0, &used);
        if (!c && a.positionals().size() == 1 && IsCommandGroup(a.positionals()[0])) {
            PrintGroupHelp(out, a.positionals()[0]);
        } else {
            if (!c || used != a.positionals().size()) throw UsageError("help: unknown command '" + a.positionals()[0] + "'");
            PrintCommandHelp(out, *c);
        }
    }
    PrintJson(ctx, Json{{"text", text.str()}});
    return kExitOk;
}

int MkIso(Context& ctx, const ParsedArgs& a)
{
    const std::string out = a.positionals()[0];
    std::vector<IsoFile> files;
    Inputs inputs;
    IsoOptions options;
    if (a.positionals().size() == 1) {
        files = SampleFiles();
    } else {
        for (std::size_t i = 1; i < a.positionals().size(); ++i) {
            IsoFile f;
            f.host_path = a.positionals()[i];
            auto slash = f.host_path.rfind('/');
            f.name = slash == std::string::npos ? f.host_path : f.host_path.substr(slash + 1);
            files.push_back(f);
            inputs.files.push_back(f.host_path);
        }
        // Named after its first file (made into d-characters when written).
        options.volume_id = files.front().name;
    }
    if (auto label = a.Value("label")) options.volume_id = *label;
    options.volume_id = IsoLabel(options.volume_id);
    if (auto min = a.Size("min-size", 0xFFFFFFFFull * kIsoBlock))
        options.min_blocks = static_cast<std::uint32_t>((*min + kIsoBlock - 1) / kIsoBlock);
    // Everything is checked before anything is written: the inputs, and an
    // output that would be one of them or a file of another kind (the
    // image's name and a file's, given the other way round).
    SizeIsoFiles(files);
    struct stat st {};
    if (out != "-" && ::stat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && !IsIsoImage(out) &&
        std::none_of(inputs.files.begin(), inputs.files.end(), [&](const std::string& in) { return SameFile(in, out); }))
        throw UsageError("mkiso: " + out + " exists and is not an ISO 9660 image; it is not replaced (the image to write comes first: mkiso OUT FILE...)");
    OutputFile file(out, ctx.Out(), inputs, "mkiso");
    WriteIso(file, files, options);
    file.Commit();
    const IsoLayout layout = PlanIso(files, options);
    const std::string shown = file.to_standard_output() ? "standard output" : out;
    if (ctx.mode == OutputMode::Json) {
        Json j{{"outfile", out}, {"label", options.volume_id}, {"blocks", layout.total_blocks},
               {"bytes", static_cast<std::uint64_t>(layout.total_blocks) * kIsoBlock}};
        Json list = Json::array();
        for (std::size_t i = 0; i < files.size(); ++i)
            list.push_back({{"name", layout.names[i]}, {"extent", layout.extents[i]},
                            {"size", files[i].host_path.empty() ? files[i].content.size() : files[i].size}});
        j["files"] = list;
        if (file.to_standard_output()) ctx.json->to_standard_error = true;
        PrintJson(ctx, j);
    } else {
        // With the image on standard output the summary goes to standard error.
        std::ostream& text = file.to_standard_output() ? ctx.Err() : ctx.Out();
        text << "wrote " << shown << ": " << layout.total_blocks << " blocks of 2048 bytes\n";
        for (std::size_t i = 0; i < files.size(); ++i)
            text << "  " << layout.names[i] << " at block " << layout.extents[i] << ", "
                 << Count(files[i].host_path.empty() ? files[i].content.size() : files[i].size, "byte") << '\n';
    }
    return kExitOk;
}

}  // namespace

std::vector<Command> ToolCommands()
{
    std::vector<Command> v;
    {
        ArgSpec spec;
        spec.flags = {{"label", "TEXT", "the volume label (default: the first FILE's name; PCATA_SAMPLE without files)"},
                      {"min-size", "SIZE", "pad the image to at least SIZE bytes"}};
        spec.positional_name = "OUT [FILE...]";
        spec.min_positionals = 1;
        spec.max_positionals = 10000;
        v.push_back({"mkiso", "OUT [FILE...] [--label TEXT] [--min-size SIZE]",
                     "write an ISO 9660 image (the sample CD-ROM's files when none are given)",
                     "Files go into the root directory under 8.3 names, each from a block\n"
                     "boundary; the image streams to OUT (- for standard output), so large\n"
                     "files are fine. The label is made of A-Z, 0-9 and _ (any other\n"
                     "character becomes _), at most 32 of them. OUT may not be one of the\n"
                     "FILEs, nor an existing file that is not an ISO 9660 image.",
                     spec, false, MkIso});
    }
    {
        ArgSpec spec;
        spec.positional_name = "COMMAND";
        spec.max_positionals = 2;
        v.push_back({"help", "[COMMAND]", "show the help of pcata or of a command", "", spec, false, Help});
    }
    v.push_back({"trace", "[--vcd FILE] [--load] [--unfolded] COMMAND [FLAGS]",
                 "run any command with the register trace",
                 "Prints the register trace of the command after its own output: every\n"
                 "register access with its name and decoded value (status bits, interrupt\n"
                 "reason, ATA command), stalls, interrupts, notifications and completions,\n"
                 "with virtual time. Polling loops are folded into one line with a count.\n"
                 "--vcd FILE writes the trace as a VCD file for GTKWave instead.\n"
                 "The start of the driver is traced with --load (always for info).",
                 FlagsOnly({{"vcd", "FILE", "write a VCD file instead of printing the trace"},
                   {"load", "", "trace the start of the driver too"},
                   {"unfolded", "", "print every event, polling loops included"}}),
                 true, nullptr, true});
    return v;
}

}  // namespace pcata
