#include "tools/pcata/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>

#include "emu/runner.h"
#include "tools/pcata/commands.h"
#include "tools/pcata/interrupt.h"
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

int RunOrThrow(const std::vector<std::string>& args, const Streams& io)
{
    std::ostream& out = *io.out;
    std::ostream& err = *io.err;
    if (args.empty()) throw UsageError("missing command (pcata --help lists them)");
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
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
            PrintToolHelp(out);
            return kExitOk;
        }
    if (i >= args.size()) throw UsageError("missing command (pcata --help lists them)");
    std::size_t used = 0;
    const Command* command = FindCommandAt(args, i, &used);
    if (!command) throw UsageError("unknown command '" + args[i] + "' (pcata --help lists them)");
    i += used;

    const Command* tracer = nullptr;
    if (command->name == "trace") {
        tracer = command;
        std::size_t before = pre.size();
        TakeLeadingFlags(args, i, pre, &tracer->spec, "trace");
        for (std::size_t k = before; k < pre.size(); ++k)
            if (pre[k] == "--help") {
                PrintCommandHelp(out, *tracer);
                return kExitOk;
            }
        if (i >= args.size()) throw UsageError("trace: missing the command to trace");
        command = FindCommandAt(args, i, &used);
        if (!command) throw UsageError("trace: unknown command '" + args[i] + "'");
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
        PrintCommandHelp(out, *command);
        return kExitOk;
    }
    if (a.Has("hex") && a.Has("json")) throw UsageError(command->name + ": --hex and --json exclude each other");

    Context ctx;
    ctx.in = io.in;
    ctx.in_is_terminal = io.in_terminal;
    ctx.out = &out;
    ctx.err = &err;
    ctx.progress = io.err_terminal;
    ctx.mode = a.Has("json") ? OutputMode::Json : a.Has("hex") ? OutputMode::Hex : OutputMode::Decoded;
    if (!command->needs_machine) return command->run(ctx, a);

    MachineDesc desc = DefaultMachine();
    ApplyMachineFlags(desc, a);
    for (const auto& warning : MachineWarnings(desc, a)) err << "pcata: warning: " << warning << '\n';
    const bool trace_load = (tracer && (a.Has("load") || command->name == "info")) || (command->name == "info" && a.Has("trace"));
    desc.config.trace = trace_load;
    auto session = std::make_unique<Session>(desc);
    session->Load();
    if (tracer && !trace_load) session->machine().trace().Enable(true);
    ctx.session = session.get();
    ctx.session_owner = &session;
    const int code = command->run(ctx, a);
    if (ctx.session != session.get()) ctx.session = session.get();
    if (!session) return code;
    if (command->name != "info")
        for (const auto& v : session->NewViolations()) err << "pcata: port driver violation: " << v << '\n';
    if (tracer) {
        const auto& events = session->machine().trace().events();
        if (session->trace_cut_at)
            err << "pcata: warning: the trace stopped at " << session->trace_cut_at
                << " events to bound its memory; the command ran on untraced (trace fewer blocks to see them all)\n";
        TraceStyle style{session->is_packet(), !a.Has("unfolded")};
        if (auto vcd = a.Value("vcd")) {
            std::ofstream file(*vcd);
            if (!file) throw InputError("cannot create " + *vcd + ": " + std::strerror(errno));
            WriteVcd(file, events, style);
            if (!file.flush()) throw InputError("cannot write " + *vcd + ": " + std::strerror(errno));
            if (ctx.mode == OutputMode::Decoded) out << "register trace: " << events.size() << " events written to " << *vcd << '\n';
        } else if (ctx.mode == OutputMode::Json) {
            Json list = Json::array();
            for (const auto& e : events) list.push_back({{"time_us", e.time_us}, {"event", DescribeEvent(e, style)}});
            out << Json{{"trace", list}}.dump(2) << '\n';
        } else {
            out << "\nregister trace (" << events.size() << " events):\n";
            PrintTrace(out, events, style);
        }
    }
    return code;
}

}  // namespace

int Run(const std::vector<std::string>& args, const Streams& io)
{
    std::ostream& err = *io.err;
    try {
        return RunOrThrow(args, io);
    } catch (const UsageError& e) {
        err << "pcata: " << e.what() << '\n';
        return kExitUsage;
    } catch (const InputError& e) {
        err << "pcata: " << e.what() << '\n';
        return kExitUsage;
    } catch (const ToolError& e) {
        err << "pcata: " << e.what() << '\n';
        return kExitFailed;
    } catch (const emu::ImageFault& e) {
        // The driver image went wrong under emulation: one line, and the
        // driver's failure exit status.
        err << "pcata: " << e.what() << '\n';
        return kExitFailed;
    } catch (const std::bad_alloc&) {
        err << "pcata: out of memory\n";
        return kExitInternal;
    } catch (const std::exception& e) {
        err << "pcata: internal error: " << e.what() << '\n';
        return kExitInternal;
    } catch (...) {
        err << "pcata: internal error\n";
        return kExitInternal;
    }
}

int Main(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    Streams io{&std::cin, isatty(0) != 0, &std::cout, &std::cerr, isatty(2) != 0};
    CatchInterrupts();
    const int code = Run(args, io);
    std::cout.flush();
    return Interrupted() ? kExitInterrupted : code;
}

}  // namespace pcata
