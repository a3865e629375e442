// `pcata shell`: one driver session, commands one per line. Every command of
// the tool works here, and a few verbs act on the simulated machine itself
// (media, the card, the system state, time, the trace).
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>

#ifdef PCATA_HAVE_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

#include "sim/devices/devices.h"
#include "tools/pcata/commands.h"
#include "host/interrupt.h"
#include "tools/pcata/trace_out.h"

namespace pcata {
namespace {

// One word of the shell's own, with its help text and the code behind it. Shell checks the number
// of words after the name against min_args and max_args, both inclusive, before it calls run, so a
// verb may use a[0] up to a[min_args - 1] without testing the size. run returns an exit code, or
// throws UsageError or ToolError, which Shell turns into a message and a code.
struct Verb {
    const char* name;
    const char* synopsis;
    const char* summary;
    std::size_t min_args, max_args;
    std::function<int(Context&, const std::vector<std::string>&)> run;
};

// Returns microseconds, the unit in which the virtual clock is run. "500us" gives 500, "2s" gives
// 2000000, and a bare "20" is taken as milliseconds and gives 20000.
std::uint64_t ParseDuration(const std::string& text)
{
    std::string digits = text;
    std::uint64_t unit = 1000;  // default: milliseconds
    // A suffix counts when at least one character stands before it, so cutting it off leaves a
    // non-empty string for ParseNumber.
    auto ends = [&](const char* suffix) {
        std::string s(suffix);
        return digits.size() > s.size() && digits.compare(digits.size() - s.size(), s.size(), s) == 0;
    };
    // "us" and "ms" must be tried before "s", because both end in "s" too: tried first, "s" would
    // cut "20ms" down to "20m".
    if (ends("us")) { unit = 1; digits.resize(digits.size() - 2); }
    else if (ends("ms")) { unit = 1000; digits.resize(digits.size() - 2); }
    else if (ends("s")) { unit = 1000000; digits.resize(digits.size() - 1); }
    // An hour is checked twice. The first bound holds n to 3600000000, so the product with the
    // largest unit is at most 3.6e15 and fits in 64 bits; the second holds the product itself, so
    // "3600s" passes and "3601s" does not.
    const std::uint64_t n = ParseNumber(digits, "wait", 3600ull * 1000000);
    if (n * unit > 3600ull * 1000000) throw UsageError("wait: at most an hour of virtual time");
    return n * unit;
}

// A restart drops the old machine before it builds the new one, so one that fails leaves the shell
// running with a null session. Verbs that use ctx.S() call this first; echo has no need of it.
void NeedSession(Context& ctx)
{
    if (!ctx.session) throw ToolError("no machine is loaded (restart failed); use restart");
}

// The table is built at the first call and lives until the program ends, so the pointers FindVerb
// hands out stay valid. Its order is the order of the help list.
const std::vector<Verb>& Verbs()
{
    static const std::vector<Verb> verbs = {
        {"eject", "", "remove the medium (packet device, or removable disk)", 0, 0,
         [](Context& ctx, const std::vector<std::string>&) {
             NeedSession(ctx);
             // A null store stands for an empty drive; insert goes through the same call with an
             // open image.
             ctx.S().ChangeMedium(nullptr);
             ctx.Out() << "medium removed\n";
             return kExitOk;
         }},
        {"insert", "IMAGE", "insert a medium (UNIT ATTENTION or media change follows)", 1, 1,
         [](Context& ctx, const std::vector<std::string>& a) {
             NeedSession(ctx);
             const DeviceDesc& d = ctx.S().desc().device;
             std::string note;
             // The image is opened before the medium is changed, so an exception here leaves the
             // present medium in place. The first option is true when the device is neither a
             // CD-ROM nor marked read-only.
             auto store = OpenImageStore(a[0], {!ctx.S().is_cdrom() && !d.read_only, d.force_share, ctx.S().is_tape()}, &note);
             // An image in use elsewhere earns a warning, and the medium is still inserted.
             if (note == kImageInUseNote)
                 ctx.Err() << "pcata: warning: " << a[0] << " is in use by another process; --force-share reads it read-only\n";
             ctx.S().ChangeMedium(std::move(store));
             ctx.Out() << "medium " << a[0] << " inserted\n";
             return kExitOk;
         }},
        {"eject-button", "", "press a removable disk's eject button (media change request)", 0, 0,
         [](Context& ctx, const std::vector<std::string>&) {
             NeedSession(ctx);
             // AsDisk gives null when the device is of another kind, which ends the verb before
             // anything is pressed.
             auto* disk = sim::AsDisk(ctx.S().machine().device());
             if (!disk) throw ToolError("eject-button needs an ATA disk");
             disk->PressEject();
             ctx.Out() << "eject button pressed\n";
             return kExitOk;
         }},
        {"pull-card", "", "pull the card out of its socket (the bus floats)", 0, 0,
         [](Context& ctx, const std::vector<std::string>&) {
             NeedSession(ctx);
             ctx.S().machine().SetCardPresent(false);
             ctx.Out() << "card pulled\n";
             return kExitOk;
         }},
        {"insert-card", "", "put the card back", 0, 0,
         [](Context& ctx, const std::vector<std::string>&) {
             NeedSession(ctx);
             ctx.S().machine().SetCardPresent(true);
             ctx.Out() << "card inserted\n";
             return kExitOk;
         }},
        {"global-state", "N", "set the Windows 9x global state word (bit 0x40: leave the device alone)", 1, 1,
         [](Context& ctx, const std::vector<std::string>& a) {
             NeedSession(ctx);
             const auto word = static_cast<std::uint32_t>(ParseNumber(a[0], "global-state", 0xFFFFFFFF));
             ctx.S().machine().SetGlobalState(word);
             ctx.Out() << "global state word " << Hex(word, 8) << '\n';
             return kExitOk;
         }},
        {"wait", "DURATION", "let virtual time pass (e.g. 500us, 20ms, 2s; a bare number is ms)", 1, 1,
         [](Context& ctx, const std::vector<std::string>& a) {
             NeedSession(ctx);
             ctx.S().machine().RunFor(ParseDuration(a[0]));
             return kExitOk;
         }},
        {"time", "", "show the virtual clock", 0, 0,
         [](Context& ctx, const std::vector<std::string>&) {
             NeedSession(ctx);
             ctx.Out() << "virtual time " << HumanMicros(ctx.S().now_us()) << '\n';
             return kExitOk;
         }},
        {"interrupt", "", "call HwInterrupt now, as a spurious interrupt would", 0, 0,
         [](Context& ctx, const std::vector<std::string>&) {
             NeedSession(ctx);
             // Both answers are a normal outcome: an interrupt that nobody claims does not make
             // the line fail.
             const bool claimed = ctx.S().machine().CallInterrupt();
             ctx.Out() << "HwInterrupt returned " << (claimed ? "TRUE (claimed)" : "FALSE (not claimed)") << '\n';
             return kExitOk;
         }},
        {"trace", "on|off|show|clear|vcd FILE|perfetto FILE",
         "record the register trace, print it, or write it as VCD or trace-event JSON", 1, 2,
         [](Context& ctx, const std::vector<std::string>& a) {
             NeedSession(ctx);
             auto& trace = ctx.S().machine().trace();
             const std::string& what = a[0];
             if (what == "on") trace.Enable(true);
             else if (what == "off") trace.Enable(false);
             else if (what == "clear") trace.Clear();
             else if (what == "show") PrintTrace(ctx.Out(), trace.events(), TraceStyle{ctx.S().is_packet()});
             else if (what == "vcd" || what == "perfetto") {
                 // The verb accepts one word, since on, off, show and clear need no more, so the
                 // file name that vcd and perfetto need is checked here.
                 if (a.size() != 2) throw UsageError("trace " + what + ": missing FILE");
                 OutputFile file(a[1], ctx.Out(), CommandInputs(ctx, ParsedArgs()), "trace " + what);
                 WriteTraceFile(file, what == "vcd" ? TraceFormat::Vcd : TraceFormat::Perfetto, trace.events(),
                                TraceStyle{ctx.S().is_packet()});
             } else {
                 throw UsageError("trace: on, off, show, clear, vcd FILE or perfetto FILE");
             }
             return kExitOk;
         }},
        {"violations", "", "list every violation the port driver recorded", 0, 0,
         [](Context& ctx, const std::vector<std::string>&) {
             NeedSession(ctx);
             // This is the full list, while Shell reports just the new ones after each line. A
             // list that is not empty makes this line fail, so a script can end with "violations"
             // to turn them into its exit status.
             auto all = ctx.S().machine().violations();
             if (all.empty()) ctx.Out() << "no violations\n";
             for (const auto& v : all) ctx.Out() << "violation: " << v << '\n';
             return all.empty() ? kExitOk : kExitFailed;
         }},
        {"fault", "NAME on|off|VALUE", "change a device fault while it runs (stay-busy, never-drq, no-packet-phase, fail-opcode, data-delta)", 2, 2,
         [](Context& ctx, const std::vector<std::string>& a) {
             NeedSession(ctx);
             // The changes go straight into the running device, so they act on later commands
             // without a restart and last until changed again or until the machine is replaced.
             auto* faults = sim::MutableFaults(ctx.S().machine().device());
             if (!faults) throw ToolError("this device has no faults to change");
             // The value is converted before it is assigned: a word other than on or off throws
             // and leaves the fault as it was.
             auto flag = [&](const std::string& v) {
                 if (v == "on") return true;
                 if (v == "off") return false;
                 throw UsageError("fault " + a[0] + ": on or off");
             };
             if (a[0] == "stay-busy") faults->stay_busy = flag(a[1]);
             else if (a[0] == "never-drq") faults->never_drq = flag(a[1]);
             else if (a[0] == "no-packet-phase") faults->no_packet_phase = flag(a[1]);
             else if (a[0] == "fail-opcode") {
                 // "off" empties the optional instead of storing 0, because 0 is itself a SCSI
                 // opcode (TEST UNIT READY) that can be made to fail.
                 if (a[1] == "off") faults->fail_opcode.reset();
                 else faults->fail_opcode = static_cast<std::uint8_t>(ParseNumber(a[1], "fault fail-opcode", 255));
             } else if (a[0] == "data-delta") {
                 faults->data_bytes_delta = static_cast<int>(ParseSigned(a[1], "fault data-delta", -65536, 65536));
             } else {
                 throw UsageError("fault: unknown fault '" + a[0] + "'");
             }
             ctx.Out() << "fault " << a[0] << " " << a[1] << '\n';
             return kExitOk;
         }},
        {"echo", "TEXT...", "print the text", 0, 1000,
         [](Context& ctx, const std::vector<std::string>& a) {
             for (std::size_t i = 0; i < a.size(); ++i) ctx.Out() << (i ? " " : "") << a[i];
             ctx.Out() << '\n';
             return kExitOk;
         }},
    };
    return verbs;
}

// Returns null for a name not in the table. help, restart, quit and exit are missing from it on
// purpose: Shell handles them itself, as they need its loop or its tokens.
const Verb* FindVerb(const std::string& name)
{
    for (const auto& v : Verbs())
        if (name == v.name) return &v;
    return nullptr;
}

void ShellHelp(std::ostream& out)
{
    out << "Every pcata command works here (without machine flags): info, inquiry, read ...\n"
           "\"COMMAND --help\" explains one. Besides them:\n";
    // The lines are gathered first so that the words Shell handles itself get the same two columns
    // as the table's verbs.
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& v : Verbs())
        lines.emplace_back(std::string(v.name) + (v.synopsis[0] ? std::string(" ") + v.synopsis : ""), v.summary);
    lines.emplace_back("restart [MACHINE FLAGS]", "build and load a fresh machine");
    lines.emplace_back("help [COMMAND]", "this list, or a command's help");
    lines.emplace_back("quit, exit", "leave the shell");
    for (const auto& [left, summary] : lines) {
        out << "  " << left;
        // Summaries start at column 34: two spaces and 32 for the left part. "eject" has 5
        // characters and gets 27 spaces; the synopsis of trace is longer than the column, so its
        // summary moves to the next line, indented by 34.
        if (left.size() < 32)
            out << std::string(32 - left.size(), ' ');
        else
            out << "\n" << std::string(34, ' ');
        out << summary << '\n';
    }
}

// Puts the next line, without its newline, in *line and returns false at the end of the input.
// Both ways of reading must agree on this, since Shell ends its loop on it.
bool ReadLine(Context& ctx, bool interactive, std::string* line)
{
#ifdef PCATA_HAVE_READLINE
    // readline reads the process's own standard input, so it can stand in for getline just when
    // the context reads from std::cin.
    if (interactive && ctx.in == &std::cin) {
        char* text = readline("pcata> ");
        // readline returns null at the end of input, such as Ctrl-D on an empty line; an empty
        // line is a string of length 0.
        if (!text) return false;
        *line = text;
        if (*text) add_history(text);
        // readline allocates the line with malloc and leaves freeing it to the caller.
        std::free(text);
        return true;
    }
#endif
    // The prompt has no newline to push it out, so it is flushed before the wait for input.
    if (interactive) ctx.Out() << "pcata> " << std::flush;
    return static_cast<bool>(std::getline(*ctx.in, *line));
}

// Replaces the session by a new one described by the flags in tokens, whose first entry is the
// word restart. The description starts from DefaultMachine(), not from the machine in use, so
// flags given earlier have to be given again.
void Restart(Context& ctx, const std::vector<std::string>& tokens)
{
    if (!ctx.session_owner) throw ToolError("restart is not possible here");
    // The flags are parsed and applied while the old machine still exists: a mistake in them
    // throws here and the session goes on unchanged.
    ParsedArgs args = ParseArgs(std::vector<std::string>(tokens.begin() + 1, tokens.end()), FlagsOnly(MachineFlags()), "restart");
    MachineDesc desc = DefaultMachine();
    ApplyMachineFlags(desc, args);
    // The old machine goes before the new one is made, and the plain pointer to it is cleared at
    // once so that it cannot dangle. If the constructor or Load throws, both stay null and Shell
    // reports that no machine is loaded.
    ctx.session_owner->reset();
    ctx.session = nullptr;
    auto fresh = std::make_unique<Session>(desc);
    fresh->Load();
    *ctx.session_owner = std::move(fresh);
    ctx.session = ctx.session_owner->get();
    ctx.Out() << "machine restarted: " << ctx.S().device_summary() << '\n';
}

// Runs each line in a copy of the context and brings back just the session pointer. UsageError,
// InputError and ToolError end the line they came from, not the loop. A script returns the highest
// code of its lines; at a terminal the result is kExitOk whatever failed.
int Shell(Context& ctx, const ParsedArgs& a)
{
    const bool interactive = ctx.in_is_terminal;
    const bool echo = !interactive && !a.Has("no-echo");
    int worst = kExitOk;  // the script's status: its worst line's
    std::string line;
    std::size_t line_number = 0;
    // A copy, so that in_shell and the dropped document do not reach the caller, whose ctx.json is
    // filled with the closing summary after the loop.
    Context shell = ctx;
    shell.in_shell = true;
    // With --json every line ends with one document of its own (on one
    // line), and the shell's own comes last.
    const bool json_all = ctx.mode == OutputMode::Json;
    shell.json.reset();
    Json failed_lines = Json::array();
    for (;;) {
        SetAtPrompt(true);
        const bool got = ReadLine(shell, interactive, &line);
        SetAtPrompt(false);
        if (!got) break;
        // Ctrl-C stops the command it came during, not the session.
        ClearInterrupt();
        // Blank lines and comments are counted too, so the number in a message is the line's place
        // in the script.
        ++line_number;
        std::vector<std::string> tokens;
        int code = kExitOk;
        std::string error, name;
        // Output redirection and JSON mode set for one line vanish with this copy, so "--json" on
        // one line does not affect the next.
        Context at = shell;  // this line's context
        std::ostringstream text;  // a verb's words, under --json
        try {
            tokens = SplitLine(line);
            // A line with nothing to run ends here: no echo, no document and no change to the
            // status.
            if (tokens.empty()) continue;
            const bool json = json_all || WantsJson(tokens);
            if (json) {
                at.json = std::make_shared<JsonDoc>();
                at.mode = OutputMode::Json;
            }
            // When each line prints a document, the echo moves to standard error so that standard
            // output stays readable as JSON.
            if (echo) (json_all ? shell.Err() : shell.Out()) << "pcata> " << line << '\n';
            if (tokens[0] == "quit" || tokens[0] == "exit") break;
            std::size_t used = 0;
            // Command names can be two words, as in "tape read", so the lookup works on the tokens
            // and not on the first one alone. The full name goes into the line's document.
            const Command* command = FindCommandAt(tokens, 0, &used);
            name = command ? command->name : tokens[0];
            // help and trace count as verbs even when the tool has a command of that name,
            // matching the order of the tests below.
            const bool verb_line = !command || tokens[0] == "help" || tokens[0] == "trace";
            if (json && verb_line) {
                // The shell's own verbs speak in words: carried as text.
                at.out = &text;
                // Verbs have no flag parser: left in, "eject --json" would have one word too many
                // for a verb that takes none.
                tokens.erase(std::remove(tokens.begin(), tokens.end(), "--json"), tokens.end());
            }
            if (tokens[0] == "help") {
                if (tokens.size() > 1) {
                    const Command* c = FindCommandAt(tokens, 1, &used);
                    if (!c && IsCommandGroup(tokens[1]))
                        PrintGroupHelp(at.Out(), tokens[1]);
                    else if (!c)
                        throw UsageError("help: unknown command '" + tokens[1] + "'");
                    else
                        PrintCommandHelp(at.Out(), *c);
                } else {
                    ShellHelp(at.Out());
                }
            } else if (tokens[0] == "restart") {
                // Handled before the table because it replaces the session in this line's context,
                // which is copied back after the catch blocks.
                Restart(at, tokens);
            } else if (const Verb* verb = FindVerb(tokens[0])) {
                std::vector<std::string> args(tokens.begin() + 1, tokens.end());
                if (args.size() < verb->min_args || args.size() > verb->max_args)
                    throw UsageError(std::string(verb->name) + ": usage: " + verb->name + " " + verb->synopsis);
                code = verb->run(at, args);
            } else if (tokens[0] == "shell") {
                // A second loop would read from the same input as this one.
                throw UsageError("already in the shell");
            } else {
                if (!at.session) throw ToolError("no machine is loaded (restart failed); use restart");
                code = RunInContext(at, tokens);
            }
        } catch (const UsageError& e) {
            error = e.what();
            code = kExitUsage;
        } catch (const InputError& e) {
            // As on the command line: unusable input is a usage error.
            error = e.what();
            code = kExitUsage;
        } catch (const ToolError& e) {
            error = e.what();
            code = kExitFailed;
        }
        // Copied back after an exception as well: a failed restart has already destroyed the old
        // session, and the pointer kept in shell would be left dangling.
        shell.session = at.session;
        if (!error.empty()) shell.Err() << "pcata: " << error << '\n';
        std::vector<std::string> violations;
        // Asked for after each line, so a violation is reported beside the line that caused it. It
        // does not change the line's exit code.
        if (shell.session) violations = shell.S().NewViolations();
        for (const auto& v : violations) shell.Err() << "pcata: port driver violation: " << v << '\n';
        if (at.json) {
            if (!text.str().empty()) at.json->data["text"] = text.str();
            if (!violations.empty()) at.json->data["port_driver_violations"] = violations;
            (at.json->to_standard_error ? shell.Err() : shell.Out())
                << DumpJson(JsonDocument(name, shell.session ? shell.S().device_summary() : "", *at.json, code, error)) << '\n';
        }
        shell.Out() << std::flush;
        if (code != kExitOk) {
            // The higher code wins, so a line that could not be run as written (2) outweighs a
            // failed request (1).
            worst = std::max(worst, code);
            failed_lines.push_back({{"line", line_number}, {"exit_status", code}});
            if (!interactive) shell.Err() << "pcata: line " << line_number << " failed (exit status " << code << ")\n";
            if (a.Has("stop-on-error") && !interactive) break;
        }
    }
    PrintJson(ctx, Json{{"lines", line_number}, {"failed_lines", failed_lines}});
    if (ctx.json && !failed_lines.empty())
        ctx.json->error = std::to_string(failed_lines.size()) + " of " + std::to_string(line_number) +
                          " lines failed, the first at line " + failed_lines[0]["line"].dump();
    // The cursor may still stand behind the prompt after Ctrl-D, so the line is ended for whatever
    // prints next.
    if (interactive) shell.Out() << '\n';
    ClearInterrupt();
    // A restart replaces the session behind the caller's back; without this, ctx would still point
    // to the destroyed one.
    ctx.session = shell.session;
    return interactive ? kExitOk : worst;
}

}  // namespace

std::vector<Command> ShellCommands()
{
    std::vector<Command> v;
    v.push_back({"shell", "[--stop-on-error] [--no-echo] < SCRIPT",
                 "one driver session, commands one per line (interactive or a script)",
                 "State lives across commands: block length, a tape's pending positioning,\n"
                 "medium changes, resets. \"#\" starts a comment. With a script on standard\n"
                 "input each line is echoed before its output, and the exit status is the\n"
                 "highest of its lines' (1 when a request failed, 2 for a line that could not\n"
                 "be run as written). \"help\" inside lists the shell's own verbs (eject, insert,\n"
                 "pull-card, global-state, wait, trace, fault, restart, ...).",
                 FlagsOnly({{"stop-on-error", "", "stop a script at the first failing line"},
                   {"no-echo", "", "do not echo the lines of a script"}}),
                 true, Shell});
    return v;
}

}  // namespace pcata
