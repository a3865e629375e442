/*
 * Turns one command line into an exit status. Main gathers the arguments and the process's streams
 * and hands them to Run, which calls RunOrThrow inside a try block and maps whatever it throws to
 * one error line and a status. RunOrThrow parses, fills the Context, and for commands that need a
 * machine opens a Session, loads the driver, runs the command, then reports violations and the
 * trace. JsonRun is shared by both, so the closing JSON document can be written after a failure
 * too.
 */
#include "tools/pcata/cli.h"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <new>

#include "emu/runner.h"
#include "tools/pcata/command_line.h"
#include "host/files.h"
#include "host/interrupt.h"
#include "tools/pcata/trace_out.h"

namespace pcata {
namespace {

// What the command line knows for its JSON document as it goes.
struct JsonRun {
    std::shared_ptr<JsonDoc> doc;  // null without --json
    // Filled in as they become known; device stays empty when the run ends or fails before a
    // session exists.
    std::string command, device;
};

// Returns the command's own status and leaves errors to Run as exceptions. What jr received before
// a throw still reaches the JSON document.
int RunOrThrow(const std::vector<std::string>& args, const Streams& io, JsonRun& jr)
{
    std::ostream& out = *io.out;
    std::ostream& err = *io.err;
    CommandLine line = ParseCommandLine(args, false, out, &jr.command);
    if (!line.command) {
        // Nothing is left to run, and without the document Run prints no JSON after the parser's
        // output.
        jr.doc.reset();
        return kExitOk;
    }
    const Command* command = line.command;
    const Command* tracer = line.runner;
    const ParsedArgs& a = line.args;
    const TraceTarget trace_to = tracer ? TraceTargetFrom(a) : TraceTarget{};

    Context ctx;
    ctx.in = io.in;
    ctx.in_is_terminal = io.in_terminal;
    ctx.out = &out;
    ctx.err = &err;
    ctx.progress = io.err_terminal;
    // --json wins over --hex when both are given.
    ctx.mode = a.Has("json") ? OutputMode::Json : a.Has("hex") ? OutputMode::Hex : OutputMode::Decoded;
    // The same document Run holds, so whatever the command adds to it appears in the final output.
    if (ctx.mode == OutputMode::Json) ctx.json = jr.doc;
    if (!command->needs_machine) return command->run(ctx, a);

    MachineDesc desc = DefaultMachine();
    ApplyMachineFlags(desc, a);
    for (const auto& warning : MachineWarnings(desc, a)) err << "pcata: warning: " << warning << '\n';
    // Decides whether the trace covers the driver's load as well. It has to be in desc before the
    // Session is built from it; otherwise a tracer switches tracing on only after Load, and the
    // load's events stay out.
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
    // Gives the command the owning pointer itself, so it can replace or drop the session; the two
    // checks after the run depend on this.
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
    // After a replacement the old raw pointer would dangle, so it is refreshed before ctx is used
    // again.
    if (ctx.session != session.get()) ctx.session = session.get();
    // With the session gone there are no violations or trace events to read.
    if (!session) return code;
    if (command->name != "info") {
        const auto violations = session->NewViolations();
        for (const auto& v : violations) err << "pcata: port driver violation: " << v << '\n';
        if (ctx.json && !violations.empty()) ctx.json->data["port_driver_violations"] = violations;
    }
    // Reached for a failing status too, so such a command still gets its trace; one that throws
    // does not.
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
    // Looks at the raw arguments, before parsing, so that a usage error thrown by the parser is
    // also reported as JSON.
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
    // Overrides success and failure alike, and comes before the document is built so that both
    // carry the same status.
    if (Interrupted()) code = kExitInterrupted;
    if (jr.doc && jr.doc->to_file) {
        const std::string text = DumpJson(JsonDocument(jr.command, jr.device, *jr.doc, code, error), 2) + "\n";
        try {
            jr.doc->to_file->Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            jr.doc->to_file->Commit();
        } catch (const std::exception& e) {
            err << "pcata: " << e.what() << '\n';
            // Only a success is turned into a failure here: a run that already ended with
            // kExitUsage keeps that status.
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
    // Standard input's terminal state goes to the command, while standard error's decides whether
    // progress is shown.
    Streams io{&std::cin, isatty(0) != 0, &std::cout, &std::cerr, isatty(2) != 0};
    // Installed before Run, which asks Interrupted() once the command has ended.
    CatchInterrupts();
    const int code = Run(args, io);
    std::cout.flush();
    return code;
}

}  // namespace pcata
