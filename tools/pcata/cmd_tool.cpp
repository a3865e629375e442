// Commands that need no machine: help and mkiso.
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
    if (a.positionals().size() == 1) {
        files = SampleFiles();
    } else {
        for (std::size_t i = 1; i < a.positionals().size(); ++i) {
            IsoFile f;
            f.host_path = a.positionals()[i];
            auto slash = f.host_path.rfind('/');
            f.name = slash == std::string::npos ? f.host_path : f.host_path.substr(slash + 1);
            files.push_back(f);
        }
    }
    IsoOptions options;
    if (auto id = a.Value("volume-id")) options.volume_id = *id;
    if (auto min = a.Size("min-size", 0xFFFFFFFFull * kIsoBlock))
        options.min_blocks = static_cast<std::uint32_t>((*min + kIsoBlock - 1) / kIsoBlock);
    WriteIsoFile(out, files, options);
    // The layout once more, for the report.
    for (auto& f : files)
        if (!f.host_path.empty()) {
            std::FILE* h = std::fopen(f.host_path.c_str(), "rb");
            if (h) {
                std::fseek(h, 0, SEEK_END);
                f.size = static_cast<std::uint64_t>(std::ftell(h));
                std::fclose(h);
            }
        }
    IsoLayout layout = PlanIso(files, options);
    if (ctx.mode == OutputMode::Json) {
        Json j{{"outfile", out}, {"blocks", layout.total_blocks}, {"bytes", static_cast<std::uint64_t>(layout.total_blocks) * kIsoBlock}};
        Json list = Json::array();
        for (std::size_t i = 0; i < files.size(); ++i)
            list.push_back({{"name", layout.names[i]}, {"extent", layout.extents[i]},
                            {"size", files[i].host_path.empty() ? files[i].content.size() : files[i].size}});
        j["files"] = list;
        PrintJson(ctx, j);
    } else {
        ctx.Out() << "wrote " << out << ": " << layout.total_blocks << " blocks of 2048 bytes\n";
        for (std::size_t i = 0; i < files.size(); ++i)
            ctx.Out() << "  " << layout.names[i] << " at block " << layout.extents[i] << ", "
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
        spec.flags = {{"volume-id", "ID", "the volume identifier (default PCATA_SAMPLE)"},
                      {"min-size", "SIZE", "pad the image to at least SIZE bytes"}};
        spec.positional_name = "OUT [FILE...]";
        spec.min_positionals = 1;
        spec.max_positionals = 10000;
        v.push_back({"mkiso", "OUT [FILE...] [--volume-id ID] [--min-size SIZE]",
                     "write an ISO 9660 image (the sample CD-ROM's files when none are given)",
                     "Files go into the root directory under 8.3 names, each from a block\n"
                     "boundary; the image streams to OUT, so large files are fine.",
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
                 true, nullptr});
    return v;
}

}  // namespace pcata
