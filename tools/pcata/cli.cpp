#include "tools/pcata/cli.h"

#include <unistd.h>

#include <sstream>
#include <iostream>
#include <memory>
#include <new>

#include "emu/runner.h"
#include "tools/pcata/commands.h"
#include "host/files.h"
#include "host/interrupt.h"
#include "tools/pcata/trace_out.h"

namespace pcata {
namespace {

std::string FlagName(const std::string& token)
{
    std::string name = token.substr(2);
    if (auto eq = name.find('='); eq != std::string::npos) name.resize(eq);
    return name;
}

bool TakesValue(const std::string& name, const ArgSpec* extra)
{
    for (const auto& f : MachineFlags())
        if (f.name == name) return !f.value_name.empty();
    if (extra)
        if (const FlagSpec* f = extra->Find(name)) return !f->value_name.empty();
    return false;
}

bool IsOutputFlag(const std::string& name)
{
    for (const auto& f : OutputFlags())
        if (f.name == name) return true;
    return false;
}

// Moves the flags that stand in front of a command into pre; stops at the
// first word that is not a flag.
void TakeLeadingFlags(const std::vector<std::string>& args, std::size_t& i, std::vector<std::string>& pre,
                      const ArgSpec* extra, const std::string& where)
{
    while (i < args.size() && args[i].size() > 2 && args[i].compare(0, 2, "--") == 0) {
        const std::string name = FlagName(args[i]);
        if (!IsMachineFlag(name) && !IsOutputFlag(name) && !(extra && extra->Find(name)))
            throw UsageError((where.empty() ? "" : where + ": ") + "unknown flag --" + name + " (see pcata " +
                             (where.empty() ? "" : where + " ") + "--help)");
        pre.push_back(args[i]);
        if (args[i].find('=') == std::string::npos && TakesValue(name, extra)) {
            if (i + 1 >= args.size()) throw UsageError((where.empty() ? "" : where + ": ") + "--" + name + " needs a value");
            pre.push_back(args[++i]);
        }
        ++i;
    }
}

// What the command line knows for its JSON document as it goes.
struct JsonRun {
    std::shared_ptr<JsonDoc> doc;  // null without --json
    std::string command, device;
};

int RunOrThrow(const std::vector<std::string>& args_in, const Streams& io, JsonRun& jr)
{
    // -h is --help wherever a flag may stand (not in a command sg runs).
    std::vector<std::string> args = args_in;
    for (auto& a : args) {
        if (a == "--") break;
        if (a == "-h") a = "--help";
    }
    std::ostream& out = *io.out;
    std::ostream& err = *io.err;
    if (args.empty()) throw UsageError("missing command (pcata --help lists them)");
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        jr.doc.reset();
        PrintToolHelp(out);
        return kExitOk;
    }
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V" || args[0] == "-v")) {
        out << "pcata 1.0\n";
        return kExitOk;
    }
    std::vector<std::string> pre;
    std::size_t i = 0;
    TakeLeadingFlags(args, i, pre, nullptr, "");
    for (const auto& p : pre)
        if (p == "--help") {
            jr.doc.reset();
            PrintToolHelp(out);
            return kExitOk;
        }
    if (i >= args.size()) throw UsageError("missing command (pcata --help lists them)");
    std::size_t used = 0;
    const Command* command = FindCommandAt(args, i, &used);
    if (!command && IsCommandGroup(args[i])) {
        // "pcata tape --help", "pcata tape": the group's commands.
        const bool help = i + 1 < args.size() && args[i + 1] == "--help";
        if (help || i + 1 == args.size()) {
            if (help) {
                jr.doc.reset();
                PrintGroupHelp(out, args[i]);
                return kExitOk;
            }
            throw UsageError("missing the " + args[i] + " command (pcata " + args[i] + " --help lists them)");
        }
        throw UsageError("unknown " + args[i] + " command '" + args[i + 1] + "' (pcata " + args[i] + " --help lists them)");
    }
    if (!command) throw UsageError("unknown command '" + args[i] + "' (pcata --help lists them)");
    jr.command = command->name;
    i += used;

    const Command* tracer = nullptr;
    if (command->name == "trace") {
        tracer = command;
        std::size_t before = pre.size();
        TakeLeadingFlags(args, i, pre, &tracer->spec, "trace");
        for (std::size_t k = before; k < pre.size(); ++k)
            if (pre[k] == "--help") {
                jr.doc.reset();
                PrintCommandHelp(out, *tracer);
                return kExitOk;
            }
        if (i >= args.size()) throw UsageError("trace: missing the command to trace");
        command = FindCommandAt(args, i, &used);
        if (!command) throw UsageError("trace: unknown command '" + args[i] + "'");
        jr.command = "trace " + command->name;
        if (!command->needs_machine || command->name == "trace")
            throw UsageError("trace: " + command->name + " runs no driver to trace");
        i += used;
    }
    std::vector<std::string> rest = pre;
    rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
    ArgSpec spec = FullSpec(*command, true);
    if (tracer) spec.Add(tracer->spec.flags);
    ParsedArgs a = ParseArgs(rest, spec, command->name);
    if (a.Has("help")) {
        jr.doc.reset();
        PrintCommandHelp(out, *command);
        return kExitOk;
    }
    if (a.Has("hex") && a.Has("json")) throw UsageError(command->name + ": --hex and --json exclude each other");
    const TraceTarget trace_to = tracer ? TraceTargetFrom(a) : TraceTarget{};

    Context ctx;
    ctx.in = io.in;
    ctx.in_is_terminal = io.in_terminal;
    ctx.out = &out;
    ctx.err = &err;
    ctx.progress = io.err_terminal;
    ctx.mode = a.Has("json") ? OutputMode::Json : a.Has("hex") ? OutputMode::Hex : OutputMode::Decoded;
    if (ctx.mode == OutputMode::Json) ctx.json = jr.doc;
    if (!command->needs_machine) return command->run(ctx, a);

    MachineDesc desc = DefaultMachine();
    ApplyMachineFlags(desc, a);
    for (const auto& warning : MachineWarnings(desc, a)) err << "pcata: warning: " << warning << '\n';
    const bool trace_load = (tracer && (a.Has("load") || command->name == "info")) || (command->name == "info" && a.Has("trace"));
    desc.config.trace = trace_load;
    auto session = std::make_unique<Session>(desc);
    jr.device = session->device_summary();
    if (jr.device.find(kImageInUseNote) != std::string::npos)
        err << "pcata: warning: " << desc.device.image
            << " is in use by another process; --force-share reads it read-only, and what that process writes meanwhile may show half done\n";
    session->Load();
    if (tracer && !trace_load) session->machine().trace().Enable(true);
    ctx.session = session.get();
    ctx.session_owner = &session;
    // The trace's file is checked before the command sends anything; it
    // may not be the command's own output either.
    std::unique_ptr<OutputFile> trace_file;
    if (trace_to.file) {
        Inputs inputs = CommandInputs(ctx, a);
        if (auto outfile = a.Value("outfile")) inputs.files.push_back(*outfile);
        trace_file = std::make_unique<OutputFile>(*trace_to.file, out, inputs, "trace");
    }
    const int code = command->run(ctx, a);
    if (ctx.session != session.get()) ctx.session = session.get();
    if (!session) return code;
    if (command->name != "info") {
        const auto violations = session->NewViolations();
        for (const auto& v : violations) err << "pcata: port driver violation: " << v << '\n';
        if (ctx.json && !violations.empty()) ctx.json->data["port_driver_violations"] = violations;
    }
    if (tracer) {
        const auto& events = session->machine().trace().events();
        if (session->trace_cut_at)
            err << "pcata: warning: the trace stopped at " << session->trace_cut_at
                << " events to bound its memory; the command ran on untraced (trace fewer blocks to see them all)\n";
        TraceStyle style{session->is_packet(), !a.Has("unfolded")};
        if (trace_file) {
            WriteTraceFile(*trace_file, trace_to.format, events, style);
            const std::string& path = trace_file->path();
            if (ctx.mode == OutputMode::Decoded) out << "register trace: " << Count(events.size(), "event") << " written to " << path << '\n';
            PrintJson(ctx, Json{{TraceFormatName(trace_to.format), {{"file", path}, {"events", events.size()}}}});
        } else if (ctx.mode == OutputMode::Json) {
            Json list = Json::array();
            for (const auto& e : events) list.push_back({{"time_us", e.time_us}, {"event", DescribeEvent(e, style)}});
            PrintJson(ctx, Json{{"trace", list}});
            if (session->trace_cut_at) PrintJson(ctx, Json{{"trace_cut_at", session->trace_cut_at}});
        } else {
            out << "\nregister trace (" << Count(events.size(), "event") << "):\n";
            PrintTrace(out, events, style);
        }
    }
    return code;
}

}  // namespace

int Run(const std::vector<std::string>& args, const Streams& io)
{
    std::ostream& err = *io.err;
    JsonRun jr;
    if (WantsJson(args)) jr.doc = std::make_shared<JsonDoc>();
    int code = kExitOk;
    std::string error;
    try {
        code = RunOrThrow(args, io, jr);
    } catch (const UsageError& e) {
        error = e.what();
        code = kExitUsage;
    } catch (const InputError& e) {
        error = e.what();
        code = kExitUsage;
    } catch (const ToolError& e) {
        error = e.what();
        code = kExitFailed;
    } catch (const emu::ImageFault& e) {
        // The driver image went wrong under emulation: one line, and the
        // driver's failure exit status.
        error = e.what();
        code = kExitFailed;
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        code = kExitInternal;
    } catch (const std::exception& e) {
        error = std::string("internal error: ") + e.what();
        code = kExitInternal;
    } catch (...) {
        error = "internal error";
        code = kExitInternal;
    }
    if (!error.empty()) err << "pcata: " << error << '\n';
    if (Interrupted()) code = kExitInterrupted;
    if (jr.doc && jr.doc->to_file) {
        const std::string text = DumpJson(JsonDocument(jr.command, jr.device, *jr.doc, code, error), 2) + "\n";
        try {
            jr.doc->to_file->Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            jr.doc->to_file->Commit();
        } catch (const std::exception& e) {
            err << "pcata: " << e.what() << '\n';
            if (code == kExitOk) code = kExitFailed;
        }
    } else if (jr.doc) {
        (jr.doc->to_standard_error ? err : *io.out) << DumpJson(JsonDocument(jr.command, jr.device, *jr.doc, code, error),
                                                                // the shell's lines are one document a line; its own too
                                                                jr.command == "shell" ? -1 : 2)
                                                    << '\n';
    }
    return code;
}

int Main(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    Streams io{&std::cin, isatty(0) != 0, &std::cout, &std::cerr, isatty(2) != 0};
    CatchInterrupts();
    const int code = Run(args, io);
    std::cout.flush();
    return code;
}

}  // namespace pcata
