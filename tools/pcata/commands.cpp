/*
 * Gathers the command tables into one, finds commands in it, prints help from it, and turns
 * finished requests into text, a hex dump or JSON. In JSON mode Report and PrintJson write nothing
 * themselves: they collect into the JsonDoc of the context, and whoever ran the command wraps it
 * with JsonDocument and prints it with DumpJson. RunInContext follows that path for one line of
 * the shell: parse, copy the context, set the output mode, run the handler, and print the document
 * if the caller brought none.
 */
#include "tools/pcata/commands.h"

#include <algorithm>

#include "host/scsi.h"
#include "tools/pcata/command_line.h"

namespace pcata {

const std::vector<Command>& AllCommands()
{
    // Built on the first call and not changed afterwards, so the Command pointers that the lookups
    // hand out stay valid until the program ends.
    static const std::vector<Command> all = [] {
        std::vector<Command> v;
        // The order here is the order of the help listing, and FindCommand returns the first
        // match, so of two commands with one name the earlier table's would win.
        for (auto table : {InfoCommands, ScsiCommands, DataCommands, TapeCommands, ShellCommands, ToolCommands, BenchCommands, SgCommands, ServeCommands})
            for (auto& c : table()) v.push_back(std::move(c));
        return v;
    }();
    return all;
}

const Command* FindCommand(const std::string& name)
{
    for (const auto& c : AllCommands())
        if (c.name == name) return &c;
    return nullptr;
}

// The caller must look at the result before *used: an unknown word still sets it to 1, and when at
// is past the last token it is not written at all.
const Command* FindCommandAt(const std::vector<std::string>& tokens, std::size_t at, std::size_t* used)
{
    if (at >= tokens.size()) return nullptr;
    if (at + 1 < tokens.size()) {
        // The two-word name goes first, or a one-word command named like a group would hide the
        // group's members. For the tokens tape, write, x at 0 this finds "tape write" and leaves x
        // to the caller.
        if (const Command* two = FindCommand(tokens[at] + " " + tokens[at + 1])) {
            *used = 2;
            return two;
        }
    }
    *used = 1;
    return FindCommand(tokens[at]);
}

const std::vector<FlagSpec>& OutputFlags()
{
    static const std::vector<FlagSpec> flags = {
        {"hex", "", "show data as a hex dump only", false, "json"},
        {"json", "", "show the result as JSON"},
        {"help", "", "show this help"},
    };
    return flags;
}

namespace {

void PrintFlagList(std::ostream& out, const std::vector<FlagSpec>& flags)
{
    for (const auto& f : flags) {
        // The help text starts in column 28, counted from 0. "  --hex" takes 7 characters and gets
        // 21 spaces; a left part of 28 or more keeps its line to itself and the text goes below
        // it.
        std::string left = "  --" + f.name + (f.value_name.empty() ? "" : " " + f.value_name);
        out << left;
        if (left.size() < 28)
            out << std::string(28 - left.size(), ' ');
        else
            out << "\n" << std::string(28, ' ');
        out << f.help << '\n';
    }
}

}  // namespace

void PrintToolHelp(std::ostream& out)
{
    out << "pcata - run the PC Card ATA/ATAPI miniport driver on a simulated machine\n\n"
           "usage: pcata [MACHINE FLAGS] COMMAND [FLAGS] [ARGUMENTS]\n"
           "       pcata COMMAND --help\n"
           "       pcata --help | -h\n"
           "       pcata --version | -V | -v\n\n"
           "Every command loads the driver into a simulated port driver, card, socket\n"
           "controller and device, then sends its requests through the driver. With no\n"
           "device flag a built-in sample CD-ROM is attached.\n\n"
           "Commands:\n";
    for (const auto& c : AllCommands()) {
        std::string left = "  " + c.name;
        out << left << std::string(left.size() < 20 ? 20 - left.size() : 1, ' ') << c.summary << '\n';
    }
    out << "\nMachine flags (every command that runs the driver):\n";
    PrintFlagList(out, MachineFlags());
    out << "\nOutput flags:\n";
    PrintFlagList(out, OutputFlags());
    out << "\nExit status: 0 success, 1 the device or the driver reported a failure,\n"
           "2 bad flags or unusable input (image, CDB, machine file), refused before any\n"
           "request is sent, 3 a fault of pcata, 130 ended by Ctrl-C.\n";
}

bool IsCommandGroup(const std::string& word)
{
    // rfind from position 0 can match only at the start, which makes it a prefix test. The added
    // space keeps "tap" from matching "tape write", and a one-word command from passing as a
    // group.
    for (const auto& c : AllCommands())
        if (c.name.rfind(word + " ", 0) == 0) return true;
    return false;
}

void PrintGroupHelp(std::ostream& out, const std::string& group)
{
    out << "usage: pcata [MACHINE FLAGS] " << group << " COMMAND [FLAGS] [ARGUMENTS]\n"
        << "       pcata " << group << " COMMAND --help\n\n"
        << "The " << group << " commands:\n";
    for (const auto& c : AllCommands()) {
        if (c.name.rfind(group + " ", 0) != 0) continue;
        const std::string left = "  " + c.name;
        out << left << std::string(left.size() < 20 ? 20 - left.size() : 1, ' ') << c.summary << '\n';
        out << std::string(20, ' ') << "pcata " << c.name << (c.synopsis.empty() ? "" : " " + c.synopsis) << '\n';
    }
}

void PrintCommandHelp(std::ostream& out, const Command& c)
{
    out << "usage: pcata " << c.name << (c.synopsis.empty() ? "" : " " + c.synopsis) << "\n\n" << c.summary << "\n";
    if (!c.details.empty()) out << "\n" << c.details << (c.details.back() == '\n' ? "" : "\n");
    if (!c.spec.flags.empty()) {
        out << "\nFlags:\n";
        PrintFlagList(out, c.spec.flags);
    }
    out << "\nOutput flags: --hex, --json.";
    if (c.needs_machine) out << " Machine flags: see pcata --help.";
    out << '\n';
}


void PrintJson(Context& ctx, const Json& json)
{
    if (!ctx.json) return;
    for (auto it = json.begin(); it != json.end(); ++it) ctx.json->data[it.key()] = it.value();
}

void AddRequestJson(Context& ctx, const std::string& name, const ScsiResult& result)
{
    if (ctx.json) ctx.json->requests.push_back(ResultJson(name, result));
}

Json JsonDocument(const std::string& command, const std::string& device, const JsonDoc& doc, int exit_status,
                  const std::string& error)
{
    // The caller's error goes before the one the handler left in doc; only when both are empty and
    // the command failed is a reason derived from the requests.
    std::string why = error.empty() ? doc.error : error;
    if (why.empty() && exit_status != kExitOk) {
        // A command that failed without a message failed on a request: say which.
        for (auto it = doc.requests.rbegin(); it != doc.requests.rend() && why.empty(); ++it) {
            // Searched from the last request back, and the first failed one found gives the text,
            // for example "READ(10): short transfer, 512 of 2048 bytes moved". r is const, and
            // indexing a const object does not create a key, so short_transfer and sense have to
            // be present in a failed request.
            const Json& r = *it;
            if (r.value("good", true)) continue;
            why = r.value("request", std::string("request")) + ": ";
            if (r["short_transfer"] == "lost")
                why += "short transfer, " + std::to_string(r.value("transfer_length", 0u)) + " of " +
                       std::to_string(r.value("data_transfer_length", 0u)) + " bytes moved";
            else
                why += "SRB status " + r.value("srb_status_name", std::string("?")) + ", SCSI status " +
                       r.value("scsi_status_name", std::string("?"));
            if (r["sense"].is_object()) why += "; sense: " + r["sense"].value("decoded", std::string());
        }
        if (why.empty()) why = exit_status == 130 ? "interrupted (Ctrl-C)" : "exit status " + std::to_string(exit_status);
    }
    Json j;
    j["command"] = command.empty() ? Json(nullptr) : Json(command);
    j["device"] = device.empty() ? Json(nullptr) : Json(device);
    j["requests"] = doc.requests;
    j["data"] = doc.data;
    // ok follows the exit status alone, so a message left in doc.error is shown even beside ok
    // true.
    j["outcome"] = {{"ok", exit_status == kExitOk},
                    {"exit_status", exit_status},
                    {"error", why.empty() ? Json(nullptr) : Json(why)}};
    return j;
}

std::string DumpJson(const Json& json, int indent)
{
    // Text that is not UTF-8 (a file name, a device's model string) is
    // carried with the replacement character rather than refused.
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

bool WantsJson(const std::vector<std::string>& tokens)
{
    for (const auto& t : tokens) {
        if (t == "--") return false;
        if (t == "--json") return true;
    }
    return false;
}

std::vector<Field> DecodeAnswer(const ScsiResult& r, const std::function<std::vector<Field>(const std::uint8_t*, std::size_t)>& decode)
{
    if (r.Good()) {
        const auto received = r.Received();
        return decode(received.data(), received.size());
    }
    // The keys a whole answer would have, with no values.
    const std::vector<std::uint8_t> room(r.requested_length);
    // decode runs on zeros of the requested length only to learn its keys; the values it makes are
    // thrown away. It must therefore accept such a buffer, and an empty one if nothing was
    // requested.
    std::vector<Field> keys = decode(room.data(), room.size());
    for (auto& f : keys) f = Field::Blank(f.key);
    return keys;
}

int Report(Context& ctx, const std::string& name, const ScsiResult& r, const std::vector<Field>& data_fields, Json extra,
           bool dump_data)
{
    const int code = r.Complete() ? kExitOk : kExitFailed;
    const auto received = r.Received();
    if (ctx.mode == OutputMode::Json) {
        AddRequestJson(ctx, name, r);
        Json data = data_fields.empty() ? Json::object() : FieldsToJson(data_fields);
        // A data-in request that failed gets data_hex null, not an empty string, so a script can
        // tell it from one that succeeded but brought no bytes.
        if (dump_data || !data_fields.empty())
            data["data_hex"] = r.Good() || r.direction != Direction::In ? Json(HexBytes(received, "")) : Json(nullptr);
        // Merged last, so a key in extra replaces a decoded field or data_hex of the same name.
        for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
        PrintJson(ctx, data);
        return code;
    }
    if (ctx.mode == OutputMode::Hex) {
        HexDump(ctx.Out(), received.data(), received.size());
        // The status goes to the error stream, and only on failure, so the output stream gets
        // nothing but the dump.
        if (code != kExitOk) {
            ctx.Err() << StatusLine(name, r);
            if (!r.sense.empty()) ctx.Err() << "; " << SenseLine(r.Sense());
            ctx.Err() << '\n';
        }
        return code;
    }
    ctx.Out() << StatusLine(name, r) << '\n';
    for (const auto& note : r.notes) ctx.Out() << "  note: " << note << '\n';
    if (!r.sense.empty()) {
        ctx.Out() << "  sense" << (r.sense_source == ScsiResult::SenseSource::Autosense ? " (autosense)" : " (REQUEST SENSE)")
                  << ": " << SenseLine(r.Sense()) << '\n';
    }
    if (r.Good() || !data_fields.empty()) PrintFields(ctx.Out(), data_fields, 2);
    if (dump_data && !received.empty()) HexDump(ctx.Out(), received.data(), received.size());
    return code;
}

void RequireDevice(Context& ctx)
{
    if (!ctx.S().device_present())
        throw ToolError("no device answered at discovery (the driver refuses every request with SELECTION_TIMEOUT)");
}

std::string DeviceName(Context& ctx)
{
    Session& s = ctx.S();
    if (!s.is_packet()) return "an ATA disk";
    if (s.is_tape()) return "a tape drive";
    if (s.is_cdrom()) return "a CD-ROM";
    return s.packet_type() == kPeripheralOptical ? "an optical memory device" : "a packet device of type " + std::to_string(s.packet_type());
}

Inputs CommandInputs(const Context& ctx, const ParsedArgs& a)
{
    Inputs inputs;
    if (ctx.session) {
        const MachineDesc& desc = ctx.S().desc();
        inputs.image = desc.device.image;
        inputs.files = {desc.image, desc.machine_file};
    }
    for (const char* flag : {"infile", "image"})
        if (auto path = a.Value(flag)) inputs.files.push_back(*path);
    return inputs;
}

void RequireTape(Context& ctx)
{
    // A missing device is reported first, so the tape test below speaks only of a device that is
    // there.
    RequireDevice(ctx);
    if (!ctx.S().is_tape()) throw InputError("tape commands need a tape drive (--tape IMAGE); this one is " + DeviceName(ctx));
}

int RunInContext(Context& ctx, const std::vector<std::string>& tokens)
{
    CommandLine line = ParseCommandLine(tokens, true, ctx.Out());
    if (!line.command) return kExitOk;
    const Command* command = line.command;
    const ParsedArgs& args = line.args;
    // A copy, so that --json or --hex changes the mode for this line only. The json pointer is
    // shared with the caller, so what the handler collects still reaches the caller's document.
    Context local = ctx;
    if (args.Has("json")) local.mode = OutputMode::Json;
    if (args.Has("hex")) local.mode = OutputMode::Hex;
    if (command->needs_machine && !local.session) throw ToolError(command->name + " needs a machine");
    if (local.mode != OutputMode::Json || local.json) return command->run(local, args);
    // Nobody collects the document: print it here, as the command line would.
    local.json = std::make_shared<JsonDoc>();
    // An exception from the handler passes through here and no document is printed; the caller has
    // to deal with it.
    const int code = command->run(local, args);
    (local.json->to_standard_error ? local.Err() : local.Out())
        << DumpJson(JsonDocument(command->name, local.session ? local.S().device_summary() : "", *local.json, code, ""))
        << '\n';
    return code;
}

}  // namespace pcata
