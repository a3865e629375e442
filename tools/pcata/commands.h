// The commands of pcata: each has a name, its flags, its help, and a
// handler that runs it against a Session and writes to the context's
// streams. The command line and the shell share this table.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/args.h"
#include "host/blocks.h"
#include "host/files.h"
#include "host/output.h"
#include "host/result.h"
#include "host/session.h"

namespace pcata {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // the device or driver reported a failure
constexpr int kExitUsage = 2;     // bad flags, malformed input, unusable image or machine file
constexpr int kExitInternal = 3;  // a fault of pcata itself

// What one command says with --json: every document has the same five keys
// (command, device, requests, data, outcome), errors included. Handlers add
// the requests they report and the data they found; the caller that ran the
// command adds the outcome and prints the document once.
struct JsonDoc {
    Json requests = Json::array();
    Json data = Json::object();
    bool to_standard_error = false;  // the command's data went to standard output
    std::shared_ptr<OutputFile> to_file;  // the document goes to this file instead
    std::string error;               // why it failed, when no exception said so
};

// The one document shape. command and device may be empty (not known yet).
Json JsonDocument(const std::string& command, const std::string& device, const JsonDoc& doc, int exit_status,
                  const std::string& error);

struct Context {
    Session* session = nullptr;  // null for commands that need no machine
    std::unique_ptr<Session>* session_owner = nullptr;  // lets the shell rebuild the machine
    std::istream* in = nullptr;  // what the shell reads
    bool in_is_terminal = false;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    OutputMode mode = OutputMode::Decoded;
    bool in_shell = false;
    bool progress = false;  // a progress bar may be drawn on err
    std::shared_ptr<JsonDoc> json;  // set when the command reports as JSON

    Session& S() const { return *session; }
    std::ostream& Out() const { return *out; }
    std::ostream& Err() const { return *err; }
};

using Handler = std::function<int(Context&, const ParsedArgs&)>;

struct Command {
    std::string name;     // "read", "tape write"
    std::string synopsis; // flags and arguments, as the usage line shows them
    std::string summary;  // one line
    std::string details;  // paragraphs for --help
    ArgSpec spec;
    bool needs_machine = true;
    Handler run;
    // Takes a whole command after its own flags and runs it (trace); its
    // flags may also follow that command's.
    bool takes_command = false;
};

const std::vector<Command>& AllCommands();
const Command* FindCommand(const std::string& name);
// Finds the command named by tokens[at] (and tokens[at+1] for two-word
// commands such as "tape write"); *used is the number of tokens taken.
const Command* FindCommandAt(const std::vector<std::string>& tokens, std::size_t at, std::size_t* used);

// Flags every command accepts besides its own.
const std::vector<FlagSpec>& OutputFlags();

void PrintToolHelp(std::ostream& out);
// A word that starts two-word commands ("tape"): whether it is one, and its help.
bool IsCommandGroup(const std::string& word);
void PrintGroupHelp(std::ostream& out, const std::string& group);
void PrintCommandHelp(std::ostream& out, const Command& command);

// Shared by the handlers.
// The status of a finished request, for people or scripts. name is the
// command as sent ("READ(10)"). Returns kExitOk when the request succeeded.
int Report(Context& ctx, const std::string& name, const ScsiResult& result, const std::vector<Field>& data_fields = {},
           Json extra = Json::object(), bool dump_data = false);
// The decoded answer of a request that reads data, from the bytes that
// arrived; of a failed request, whose data never arrived, the same keys
// blank (null in JSON, left out of the text).
std::vector<Field> DecodeAnswer(const ScsiResult& result,
                                const std::function<std::vector<Field>(const std::uint8_t*, std::size_t)>& decode);
// Adds the keys of json to the command's JSON data (no-op without --json).
void PrintJson(Context& ctx, const Json& json);
// Adds a request to the command's JSON document (no-op without --json).
void AddRequestJson(Context& ctx, const std::string& name, const ScsiResult& result);
// Requires a device (ToolError: the driver found none), and of the given
// sort (InputError: refused before any request).
void RequireDevice(Context& ctx);
void RequireTape(Context& ctx);
// "an ATA disk", "a CD-ROM", ... (there is a device).
std::string DeviceName(Context& ctx);
// What the command reads, which its outputs may not be: the device's image,
// the driver image, the machine file, --infile and --image.
Inputs CommandInputs(const Context& ctx, const ParsedArgs& a);

// Handler tables, one per file.
std::vector<Command> ScsiCommands();
std::vector<Command> DataCommands();
std::vector<Command> TapeCommands();
std::vector<Command> InfoCommands();
std::vector<Command> ShellCommands();
std::vector<Command> ToolCommands();
std::vector<Command> BenchCommands();
std::vector<Command> SgCommands();
std::vector<Command> ServeCommands();

// Runs a command line (tokens after "pcata") within an existing context;
// used by the shell. With --json the command's document goes to ctx.json
// when the caller made one, else it is printed here.
int RunInContext(Context& ctx, const std::vector<std::string>& tokens);
// One document as text: indented, or on one line (indent -1).
std::string DumpJson(const Json& json, int indent = -1);
// Whether a command line asks for JSON (--json before any "--").
bool WantsJson(const std::vector<std::string>& tokens);

}  // namespace pcata
