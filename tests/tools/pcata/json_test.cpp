// --json: every command, when it works and when it fails, prints one
// document of one shape (command, device, requests, data, outcome), and the
// outcome agrees with the exit status the process ends with.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"
#include "tools/pcata/commands.h"

using namespace pcata_test;
using json = nlohmann::ordered_json;  // keeps the keys in the order printed

namespace {

// Why j is not a document of the one shape, or "".
std::string ShapeProblem(const json& j, int exit_status)
{
    // The checks run from the outside in and the first problem found is returned. This one leads
    // because the lookups by key below need an object.
    if (!j.is_object()) return "not an object";
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Comparing whole lists checks names, order and the absence of extra keys in one step. It
    // works on order only because json here is the ordered kind; the plain one would sort the
    // keys. From here on the five lookups cannot miss.
    if (keys != std::vector<std::string>{"command", "device", "requests", "data", "outcome"})
        return "top-level keys are " + json(keys).dump();
    // Null is for a run that never got as far as a known command, as with no command at all or an
    // unknown one.
    if (!j["command"].is_string() && !j["command"].is_null()) return "command is neither text nor null";
    if (!j["device"].is_string() && !j["device"].is_null()) return "device is neither text nor null";
    if (!j["data"].is_object()) return "data is not an object";
    if (!j["requests"].is_array()) return "requests is not an array";
    // An empty array passes: a command refused before it reached the device has no requests to
    // list.
    for (const json& r : j["requests"]) {
        for (const char* key : {"request", "srb_status_name", "scsi_status_name"})
            if (!r[key].is_string()) return std::string("a request's ") + key + " is not text";
        // The parser stores a non-negative whole number as unsigned, so a negative count, a
        // fraction or a number in quotes is caught here.
        for (const char* key : {"srb_status", "scsi_status", "data_transfer_length", "transfer_length", "virtual_time_us"})
            if (!r[key].is_number_unsigned()) return std::string("a request's ") + key + " is not a count";
        if (!r["cdb"].is_string() && !r["cdb"].is_null()) return "a request's cdb is neither hex nor null";
        if (!r["good"].is_boolean()) return "a request's good is not true or false";
        // Zero and null differ: null says that no count can be given, which is what
        // failed_request_sense demands of a failed request.
        if (!r["bytes_moved"].is_number_unsigned() && !r["bytes_moved"].is_null()) return "bytes_moved is neither a count nor null";
        const json& s = r["sense"];
        // Sense is optional, but when present it needs both the three raw numbers and a non-empty
        // text for them.
        if (!s.is_null()) {
            if (!s.is_object()) return "sense is neither an object nor null";
            for (const char* key : {"key", "asc", "ascq"})
                if (!s[key].is_number_unsigned()) return std::string("sense ") + key + " is not a number";
            if (!s["decoded"].is_string() || s["decoded"].get<std::string>().empty()) return "sense is not decoded";
        }
    }
    const json& o = j["outcome"];
    // With the size fixed at three, the type checks on ok, exit_status and error that follow also
    // rule out any further key.
    if (!o.is_object() || o.size() != 3) return "outcome is not {ok, exit_status, error}";
    if (!o["ok"].is_boolean() || !o["exit_status"].is_number_integer()) return "outcome's ok or exit_status has the wrong type";
    // This ties the document to the process: the caller passes the real exit status, so a document
    // that says 0 while the program ends with 1 is reported with both numbers.
    if (o["exit_status"] != exit_status)
        return "outcome says exit status " + o["exit_status"].dump() + ", the process ended with " + std::to_string(exit_status);
    // ok must be true for 0 and false for everything else; there is no status that counts as a
    // partial success.
    if (o["ok"] != (exit_status == 0)) return "outcome's ok disagrees with the exit status";
    if (exit_status == 0 && !o["error"].is_null()) return "a success carries an error";
    // Together with the check before it, error is null exactly when the status is 0, so a reader
    // may test either one.
    if (exit_status != 0 && (!o["error"].is_string() || o["error"].get<std::string>().empty()))
        return "a failure does not say why";
    return "";
}

// One command line and what its document must say. The last two members have defaults, so most
// rows can stop after the command name; a row that needs input but no check of its own passes
// nullptr for check.
struct Case {
    std::string label;
    std::vector<std::string> args;
    int exit_status;
    std::string command;  // what the document names ("" for null)
    // Runs on the last document only, after the shape checks that all rows share.
    std::function<void(const json&)> check = nullptr;
    std::string input = "";
};

}  // namespace

// Runs a table of command lines, mostly in pairs of one that works and one that fails, and puts
// every document printed through ShapeProblem. The rows run in order on the same disk, disc and
// tape images, so a row that writes can affect those after it. At the end the table is checked
// against the program's own command list.
TEST(Json, EveryCommandPrintsOneDocumentOfOneShape)
{
    TempDir dir;
    // Eighteen bytes with the newline, the size the cat row expects for A.TXT.
    WriteFile(dir / "a.txt", "Hello from a file\n");
    // Two 512-byte blocks, which the write row expects to see counted.
    WriteFile(dir / "block.bin", std::string(1024, 'x'));
    // The images are made by the program itself. ASSERT on each, because the rows below would
    // otherwise fail for want of an image and not for a fault of their own.
    ASSERT_EQ(RunExe({"mkiso", dir / "disc.iso", dir / "a.txt"}).code, 0);
    // 1M is 1048576 bytes, the 1u << 20 that the readcap and copy rows compare with.
    ASSERT_EQ(RunExe({"--disk", dir / "disk.img", "--new", "--size", "1M", "readcap"}).code, 0);
    ASSERT_EQ(RunExe({"--tape", dir / "t.tap", "--new", "tape", "write", dir / "a.txt", "--pad"}).code, 0);
    const std::vector<std::string> disk = {"--disk", dir / "disk.img"};
    const std::vector<std::string> tape = {"--tape", dir / "t.tap"};
    // Puts the device flags before the command's words. Both lists are copies, so disk and tape
    // can be used by many rows.
    auto with = [](std::vector<std::string> machine, std::vector<std::string> rest) {
        machine.insert(machine.end(), rest.begin(), rest.end());
        return machine;
    };
    const std::string missing = dir / "no-such-file";
    // Shared by the rows with a missing file: the error must name the path and also give the
    // system's reason, not just say that opening failed.
    auto cannot_open = [&](const json& j) {
        const std::string error = j["outcome"]["error"];
        EXPECT_NE(error.find("no-such-file"), std::string::npos) << error;
        EXPECT_NE(error.find("No such file or directory"), std::string::npos) << "the system's reason is missing: " << error;
    };
    // Builds a check for a given sense text. The inner lambda copies the text, since it is called
    // long after this call has returned and a reference would dangle.
    auto failed_request_sense = [](const std::string& decoded) {
        return [decoded](const json& j) {
            // ASSERT, because back() on an empty array is undefined. In a lambda it leaves only
            // the lambda, so the loop over the rows goes on.
            ASSERT_FALSE(j["requests"].empty());
            const json& last = j["requests"].back();
            EXPECT_FALSE(last["good"].get<bool>());
            EXPECT_TRUE(last["bytes_moved"].is_null()) << "a failed request claims bytes moved";
            ASSERT_TRUE(last["sense"].is_object()) << last;
            EXPECT_NE(last["sense"]["decoded"].get<std::string>().find(decoded), std::string::npos) << last["sense"];
            // The same words must stand in the outcome, so a reader who looks only there still
            // learns what the device said.
            EXPECT_NE(j["outcome"]["error"].get<std::string>().find(decoded), std::string::npos) << j["outcome"];
        };
    };
    // For commands that should cost exactly one request: the size is checked first, then the name
    // and success of that request.
    auto one_good_request = [](const std::string& name) {
        return [name](const json& j) {
            ASSERT_EQ(j["requests"].size(), 1u);
            EXPECT_EQ(j["requests"][0]["request"], name);
            EXPECT_TRUE(j["requests"][0]["good"].get<bool>());
        };
    };
    const std::vector<Case> cases = {
        {"no command", {"--json"}, 2, ""},
        {"unknown command", {"frobnicate", "--json"}, 2, ""},
        {"bad machine file", {"--machine", missing, "info", "--json"}, 2, "info", cannot_open},
        {"info", {"info", "--json"}, 0, "info", [](const json& j) { EXPECT_EQ(j["data"]["device_0"]["packet_device_type"], 5); }},
        {"info, unknown flag", {"info", "--bogus", "--json"}, 2, "info"},
        {"identify", with(disk, {"identify", "--json"}), 0, "identify"},
        {"identify, no device", {"--empty", "identify", "--json"}, 1, "identify"},
        {"inquiry", {"inquiry", "--json"}, 0, "inquiry", one_good_request("INQUIRY")},
        {"inquiry, no device", {"--empty", "inquiry", "--json"}, 1, "inquiry"},
        {"readcap", with(disk, {"readcap", "--json"}), 0, "readcap",
         [](const json& j) { EXPECT_EQ(j["data"]["capacity"], 1u << 20) << j["data"]; }},
        {"readcap, disk image missing", {"--disk", missing, "readcap", "--json"}, 2, "readcap", cannot_open},
        {"tur", {"tur", "--json"}, 0, "tur", one_good_request("TEST UNIT READY")},
        {"tur, unit attention", {"--cdrom", dir / "disc.iso", "shell", "--json"}, 1, "shell", nullptr, "eject\ntur\n"},
        {"sense", {"sense", "--json"}, 0, "sense"},
        {"sense, bad length", {"sense", "--length", "999", "--json"}, 2, "sense"},
        {"raw", {"raw", "12", "00", "00", "00", "24", "00", "--request", "36", "--json"}, 0, "raw",
         [](const json& j) { EXPECT_EQ(j["requests"][0]["cdb"], "120000002400"); }},
        {"raw, unknown opcode", {"raw", "FF", "00", "00", "00", "00", "00", "--json"}, 1, "raw",
         failed_request_sense("ILLEGAL REQUEST")},
        {"raw, infile missing", {"raw", "2A", "00", "00", "00", "00", "00", "00", "00", "01", "00", "--infile", missing, "--json"},
         2, "raw", cannot_open},
        {"modesense", {"modesense", "--page", "0x2A", "--json"}, 0, "modesense"},
        {"modesense, both forms", {"modesense", "--six", "--ten", "--json"}, 2, "modesense"},
        {"modeselect", {"modeselect", "00", "00", "00", "08", "00", "00", "00", "00", "00", "00", "08", "00", "--json"}, 0,
         "modeselect"},
        {"modeselect, not hex", {"modeselect", "zz", "--json"}, 2, "modeselect"},
        {"blocksize", {"blocksize", "2048", "--json"}, 0, "blocksize"},
        {"blocksize, not a number", {"blocksize", "many", "--json"}, 2, "blocksize"},
        {"reset", {"reset", "--json"}, 0, "reset",
         [](const json& j) { EXPECT_TRUE(j["requests"][0]["cdb"].is_null()) << "a reset has no CDB"; }},
        {"reset, stray argument", {"reset", "now", "--json"}, 2, "reset"},
        {"verify", with(disk, {"verify", "--lba", "0", "--count", "4", "--json"}), 0, "verify"},
        {"verify past the end", {"verify", "--lba", "1000", "--json"}, 1, "verify", failed_request_sense("ILLEGAL REQUEST")},
        {"read", {"read", "--lba", "16", "--json"}, 0, "read",
         [](const json& j) {
             EXPECT_EQ(j["data"]["bytes"], 2048);
             // SHA-256 gives 32 bytes, so 64 hex digits. Only the length is checked here, not the
             // value.
             EXPECT_EQ(j["data"]["sha256"].get<std::string>().size(), 64u);
         }},
        {"read past the end", {"read", "--lba", "99", "--json"}, 1, "read", failed_request_sense("ILLEGAL REQUEST")},
        {"write", with(disk, {"write", "--lba", "4", "--infile", dir / "block.bin", "--json"}), 0, "write",
         [](const json& j) { EXPECT_EQ(j["data"]["blocks"], 2); }},
        {"write, infile missing", with(disk, {"write", "--infile", missing, "--json"}), 2, "write", cannot_open},
        {"copy", with(disk, {"copy", "--outfile", dir / "copy.img", "--json"}), 0, "copy",
         [](const json& j) { EXPECT_EQ(j["data"]["bytes"], 1u << 20); }},
        {"copy onto its own image", with(disk, {"copy", "--outfile", dir / "disk.img", "--json"}), 2, "copy"},
        {"ls", {"--cdrom", dir / "disc.iso", "ls", "--json"}, 0, "ls"},
        {"ls of a disk", with(disk, {"ls", "--json"}), 2, "ls"},
        {"cat", {"--cdrom", dir / "disc.iso", "cat", "A.TXT", "--json"}, 0, "cat",
         [](const json& j) { EXPECT_EQ(j["data"]["size"], 18); }},
        {"cat, no such file", {"--cdrom", dir / "disc.iso", "cat", "NOPE.TXT", "--json"}, 1, "cat"},
        {"tape write", with(tape, {"tape", "write", dir / "a.txt", "--pad", "--json"}), 0, "tape write"},
        {"tape write, input missing", with(tape, {"tape", "write", missing, "--json"}), 2, "tape write", cannot_open},
        {"tape read", with(tape, {"tape", "read", "--json"}), 0, "tape read",
         [](const json& j) { EXPECT_EQ(j["data"]["records"], 1); }},
        {"tape read, record too long", with(tape, {"tape", "read", "--block-size", "2", "--json"}), 1, "tape read"},
        {"tape rewind", with(tape, {"tape", "rewind", "--json"}), 0, "tape rewind"},
        {"tape rewind on a CD", {"tape", "rewind", "--json"}, 2, "tape rewind"},
        {"tape space", with(tape, {"tape", "space", "1", "--filemarks", "--json"}), 0, "tape space"},
        {"tape space, no count", with(tape, {"tape", "space", "--json"}), 2, "tape space"},
        {"tape filemarks", with(tape, {"tape", "filemarks", "1", "--json"}), 0, "tape filemarks"},
        {"tape filemarks, read-only", with(tape, {"--read-only", "tape", "filemarks", "1", "--json"}), 1, "tape filemarks"},
        {"tape position", with(tape, {"tape", "position", "--json"}), 0, "tape position"},
        {"tape position, stray argument", with(tape, {"tape", "position", "7", "--json"}), 2, "tape position"},
        {"shell", {"shell", "--json"}, 0, "shell", nullptr, "inquiry\ntur\n"},
        {"shell, a failing line", {"shell", "--json"}, 2, "shell", nullptr, "inquiry\nbogus\n"},
        {"mkiso", {"mkiso", dir / "m.iso", dir / "a.txt", "--json"}, 0, "mkiso",
         [](const json& j) { EXPECT_EQ(j["data"]["files"][0]["name"], "a.txt"); }},
        {"mkiso, input missing", {"mkiso", dir / "m2.iso", missing, "--json"}, 2, "mkiso", cannot_open},
        {"help", {"help", "read", "--json"}, 0, "help",
         [](const json& j) { EXPECT_NE(j["data"]["text"].get<std::string>().find("usage: pcata read"), std::string::npos); }},
        {"help, unknown command", {"help", "frobnicate", "--json"}, 2, "help"},
        {"trace", {"trace", "tur", "--json"}, 0, "trace tur",
         [](const json& j) { EXPECT_FALSE(j["data"]["trace"].empty()); }},
        {"trace, nothing to trace", {"trace", "mkiso", "x.iso", "--json"}, 2, "trace mkiso"},
        {"bench", {"bench", "--size", "1M", "--copy-size", "1M", "--small-requests", "5", "--dir", dir.path(), "--json"}, 0,
         "bench", [](const json& j) { EXPECT_TRUE(j["data"]["disk_write"]["ok"].get<bool>()) << j["data"]; }},
        {"bench, bad size", {"bench", "--size", "lots", "--json"}, 2, "bench"},
        {"sg", {"sg", "--json", "--", "true"}, 0, "sg"},
        {"sg, failing command", {"sg", "--json", "--", "false"}, 1, "sg"},
        {"serve, bad flags", {"serve", "--socket", "s", "--port", "1", "--json"}, 2, "serve"},
    };
    // Collects the command names the rows stand for, for the check after the loop.
    std::set<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolResult r = RunExe(c.args, c.input, dir.path());
        // ASSERT ends the whole test here, with the output shown: after a wrong status the text
        // may not be JSON, and parsing it would throw and hide the cause.
        ASSERT_EQ(r.code, c.exit_status) << r.out << r.err;
        std::vector<json> documents;
        std::istringstream lines(r.out);
        // Where the document is found depends on the command: shell prints several, sg leaves
        // standard output to the program it runs, and the others print one there.
        if (c.command == "shell") {
            // One document a line, the shell's own last.
            for (std::string line; std::getline(lines, line);) documents.push_back(json::parse(line));
            // At least one line's document and the shell's own; with fewer, the lines were not
            // reported.
            ASSERT_GE(documents.size(), 2u) << r.out;
        } else if (c.command == "sg") {
            // The program's standard output is its own.
            documents.push_back(json::parse(r.err));
        } else {
            // parse throws on trailing text, so a stray word before or after the document fails
            // the test.
            documents.push_back(json::parse(r.out));  // one document and nothing else
        }
        for (std::size_t i = 0; i < documents.size(); ++i) {
            const json& j = documents[i];
            const bool last = i + 1 == documents.size();
            // Only the last document speaks for the process. An earlier one reports on its own
            // shell line, so it is held to the status it states itself: after "inquiry" and
            // "bogus" the process ends with 2, but the document for the first line need not say
            // so.
            const int status = last ? r.code : j["outcome"]["exit_status"].get<int>();
            EXPECT_EQ(ShapeProblem(j, status), "") << j.dump(2);
        }
        const json& j = documents.back();
        // The table writes "" where the document must hold null; comparing with an empty string
        // would not match.
        EXPECT_EQ(j["command"], c.command.empty() ? json(nullptr) : json(c.command));
        // An empty std::function tests false; calling one would throw.
        if (c.check) c.check(j);
        covered.insert(c.command);
    }
    // A command added to the program without a row here fails the test. trace is left out because
    // its documents are named after the traced command too, as in "trace tur", so the bare name
    // never gets into the set.
    for (const auto& command : pcata::AllCommands()) {
        if (command.name != "trace") {
            EXPECT_TRUE(covered.count(command.name)) << command.name << " has no case";
        }
    }
}

// A shell under --json: the words of the lines go to standard error, and
// standard output holds only documents, one a line, whose outcomes name the
// lines that failed.
TEST(Json, ShellLinesEachCarryTheirOwnOutcome)
{
    // Three lines with a failure on each side of a success: block 99 is past the end of the disc,
    // eject works, and tur then finds no medium. The shell must go on after the first failure for
    // the later two to be seen.
    const ToolResult r = RunExe({"shell", "--json"}, "read --lba 99\neject\ntur\n");
    ASSERT_EQ(r.code, 1) << r.err;
    std::vector<json> docs;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) docs.push_back(json::parse(line));
    // One document for each of the three lines and the shell's own at the end. ASSERT, because the
    // checks below index up to 3.
    ASSERT_EQ(docs.size(), 4u) << r.out;
    EXPECT_EQ(docs[0]["outcome"]["exit_status"], 1);
    // Sense key 5 is ILLEGAL REQUEST, the answer to an address out of range.
    EXPECT_EQ(docs[0]["requests"].back()["sense"]["key"], 5);
    // A command that only prints words has them carried in data.text, since standard output may
    // hold nothing but documents.
    EXPECT_EQ(docs[1]["data"]["text"], "medium removed\n");
    EXPECT_EQ(docs[2]["requests"][0]["sense"]["decoded"], "NOT READY, 0x3A/0x00 medium not present");
    EXPECT_EQ(docs[3]["data"]["failed_lines"], json::parse(R"([{"line":1,"exit_status":1},{"line":3,"exit_status":1}])"));
    EXPECT_NE(r.err.find("pcata> eject"), std::string::npos) << "the lines are echoed on standard error";
}

// With the data on standard output the document goes to standard error, so
// that the data can be piped and the document still read.
TEST(Json, DataOnStandardOutputSendsTheDocumentToStandardError)
{
    // The name - stands for standard output. One sector is read, with no length given, so 2048
    // bytes of data are due there.
    const ToolResult r = RunExe({"read", "--lba", "16", "--outfile", "-", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // An exact size: a single word of text mixed into the data would make it larger.
    EXPECT_EQ(r.out.size(), 2048u);
    // All of standard error is parsed, so it must hold the document and no other message.
    const json j = json::parse(r.err);
    EXPECT_EQ(ShapeProblem(j, 0), "");
    EXPECT_EQ(j["data"]["bytes"], 2048);
}

// pcata sg: the program's standard output stays the program's; the document
// goes to standard error or to --json-out, and lists the requests served.
TEST(Json, SgKeepsTheProgramsOutputItsOwn)
{
    TempDir dir;
    // The single-quoted effect comes from passing the script as one argument: $PCATA_SG is
    // expanded by the inner sh, in the environment pcata gives it. The && prints "done" only if
    // sg_turs succeeded through that device.
    const ToolResult r = RunExe({"sg", "--json", "--", "sh", "-c", "sg_turs $PCATA_SG && echo done"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "done\n");
    // Starts at the first brace, because other words may come before the document on standard
    // error.
    const json j = json::parse(r.err.substr(r.err.find('{')));
    EXPECT_EQ(ShapeProblem(j, 0), "");
    ASSERT_FALSE(j["requests"].empty()) << j.dump(2);
    // TEST UNIT READY is six zero bytes, twelve digits. The last request is looked at, since
    // others may have been served before it.
    EXPECT_EQ(j["requests"].back()["cdb"], "000000000000");
    EXPECT_TRUE(j["requests"].back()["good"].get<bool>());
    // The count and the list must agree, so no served request goes unlisted.
    EXPECT_EQ(j["data"]["requests_served"], j["requests"].size());

    const std::string file = dir / "sg.json";
    // The same run with the document sent to a file: standard output must not change, and standard
    // error must hold no trace of a document.
    const ToolResult to_file = RunExe({"sg", "--json", "--json-out", file, "--", "sh", "-c", "sg_turs $PCATA_SG && echo done"});
    ASSERT_EQ(to_file.code, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "done\n");
    EXPECT_EQ(to_file.err.find('{'), std::string::npos) << to_file.err;
    // Reading the last request back shows that the file holds the complete document by the time
    // pcata has ended.
    EXPECT_EQ(json::parse(ReadFile(file))["requests"].back()["cdb"], "000000000000");
}
