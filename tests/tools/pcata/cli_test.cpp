// The program as a user meets it: mistakes give one line and a status of
// 2, and every command's help is there and names its flags.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"
#include "host/iso9660.h"
#include "tools/pcata/commands.h"

using namespace pcata_test;

// Each row of the table is one mistaken command line. The built program runs it in a temporary
// folder and must refuse it with status 2 and a single line on standard error that starts with the
// program's name.
TEST(Cli, MistakesGiveOneLineOnStderrAndStatus2)
{
    TempDir dir;
    // The two JSON files fail for different reasons: the first does not parse because a value is
    // missing, while the second is valid JSON with a misspelt key. Both must end as one-line
    // errors. The one-byte image exists and can be read, so its row is refused for its content and
    // not for a missing file.
    WriteFile(dir / "broken.json", "{\"device\": }");
    WriteFile(dir / "unknown-key.json", "{\"optoins\": \"mmio\"}");
    WriteFile(dir / "tiny.img", "x");
    // Several rows sit just past a limit. Two blocks from 4294967295 would need block 4294967296,
    // which no longer fits in 32 bits; "1" is half a hex byte; the long raw command has 17 bytes,
    // one more than 16; and 0x10000 is one above the highest 16-bit port. A new row needs no
    // expected text here, since the checks below hold for each of them.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"nosuch"},
        {"--frobnicate", "info"},
        {"info", "--frobnicate"},
        {"read", "--lba", "twelve"},
        {"read", "--lba"},
        {"read", "--count", "0"},
        {"read", "--lba", "4294967295", "--count", "2"},
        {"raw"},
        {"raw", "1"},
        {"raw", "12", "zz"},
        {"raw", "00112233445566778899AABBCCDDEEFF00"},
        {"raw", "12", "00", "00", "00", "24", "00", "--request", "lots"},
        {"raw", "12", "--outfile", dir / "x"},
        {"blocksize"},
        {"blocksize", "2048", "4096"},
        {"copy"},
        {"inquiry", "--hex", "--json"},
        {"modesense", "--six", "--ten"},
        {"trace"},
        {"trace", "mkiso", dir / "x.iso"},
        {"--disk", dir / "missing.img", "info"},
        {"--disk", dir / "tiny.img", "info"},
        {"--disk", dir.path(), "info"},
        {"--chs", "1/2", "info"},
        {"--io", "0x10000", "info"},
        {"--machine", dir / "missing.json", "info"},
        {"--machine", dir / "broken.json", "info"},
        {"--machine", dir / "unknown-key.json", "info"},
        {"tape", "space", "--filemarks", "--eod"},
        {"--disk", dir / "new.img", "--new", "info"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        // The run's folder is the temporary one, so a row that wrongly succeeds leaves its output
        // there and the destructor's folder is the only place touched.
        ToolResult r = RunExe(args, "", dir.path());
        // In the JSON branch below, the error text is cut out of the line on standard error: 7
        // characters of "pcata: " are skipped at the front, and the length is the size less 8,
        // which also drops the newline at the end. What remains must equal the error in the
        // document.
        EXPECT_EQ(r.code, 2);
        // With --json the error is also in the document on standard output.
        if (std::find(args.begin(), args.end(), "--json") == args.end())
            EXPECT_EQ(r.out, "");
        else
            EXPECT_EQ(nlohmann::json::parse(r.out)["outcome"]["error"], r.err.substr(7, r.err.size() - 8));
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        // A reverse search from position 0 can only match at position 0, so this asks whether the
        // text starts with the prefix. The same idiom is used in the tests below.
        EXPECT_EQ(r.err.rfind("pcata: ", 0), 0u) << r.err;
    }
}

// Each slip in a command line is named for what it is, by the command it
// was made in; a flag's value may follow it or an "=", and machine flags
// and a runner's flags may stand after the command too.
TEST(Cli, SlipsAreNamedAndFlagsStandWhereTheyMay)
{
    // The expected text leaves out the "pcata: " prefix and the final newline, which the loop adds
    // before it compares the whole of standard error. Any change of wording in the program must
    // therefore be made here too.
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{}, "missing command (pcata --help lists them)"},
        {{"read", "--lba"}, "read: --lba needs a value (L)"},
        {{"info", "--trace=yes"}, "info: --trace takes no value"},
        {{"info", "--trace", "--trace"}, "info: --trace given twice"},
        {{"modesense", "--six", "--ten"}, "modesense: --six and --ten exclude each other"},
        {{"raw", "12", "--request", "1", "--infile", "x"}, "raw: --request and --infile exclude each other"},
        {{"tape", "space", "--filemarks", "--eod"}, "tape space: --filemarks and --eod exclude each other"},
        {{"--hex", "inquiry", "--hex"}, "inquiry: --hex given twice"},
        {{"blocksize", "1", "2"}, "blocksize: too many arguments (at most 1 N)"},
        {{"cat"}, "cat: missing PATH"},
        {{"read", "x"}, "read: unexpected argument 'x'"},
        {{"read", "tur"}, "read: unexpected argument 'tur'"},
        {{"read", "-x"}, "read: unknown flag -x (flags are written --name)"},
        {{"mkiso", "out.iso", "--disk", "d.img"}, "mkiso: unknown flag --disk (see pcata mkiso --help)"},
        {{"trace"}, "trace: missing the command to trace"},
        {{"trace", "nosuch"}, "trace: unknown command 'nosuch'"},
        {{"trace", "tur", "--label", "x"}, "tur: unknown flag --label (see pcata tur --help)"},
    };
    // The rows also fix who is blamed. A flag given once before and once after the command counts
    // as given twice, and an unknown flag after "trace tur" is reported by tur, the command being
    // traced, and not by trace.
    for (const Row& row : rows) {
        std::string shown;
        for (const auto& a : row.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ToolResult r = RunExe(row.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "pcata: " + row.err + "\n");
        EXPECT_EQ(r.out, "");
    }

    // The two runs swap the spellings: here the first flag takes its value as the next word and
    // the second after "=", below it is the other way round. The check that the output is not
    // empty matters, because two empty outputs would compare equal.
    const ToolResult spaced = RunLib({"read", "--lba", "16", "--count=1", "--hex"});
    ASSERT_EQ(spaced.code, 0) << spaced.err;
    EXPECT_FALSE(spaced.out.empty());
    EXPECT_EQ(RunLib({"read", "--lba=16", "--count", "1", "--hex"}).out, spaced.out);
    // The lambda returns a value, so it has to use EXPECT: a failing ASSERT returns without a
    // value and would not compile here.
    auto mode = [](const std::vector<std::string>& args) {
        const ToolResult r = RunLib(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return nlohmann::json::parse(r.out)["data"]["adapter"]["transfer_mode"];
    };
    // Mode 1 proves that the option was heard, since a machine without options reports 0, as the
    // table in the info test below shows. The same answer is wanted with the flag before and after
    // the command.
    EXPECT_EQ(mode({"--options=pio", "info", "--json"}), 1);
    EXPECT_EQ(mode({"info", "--options", "pio", "--json"}), 1);
    // The flag stands after tur but belongs to trace. Success together with the heading of the
    // trace shows that it reached the runner and was not refused by tur.
    const ToolResult traced = RunLib({"trace", "tur", "--unfolded"});
    EXPECT_EQ(traced.code, 0) << traced.err;
    EXPECT_NE(traced.out.find("register trace ("), std::string::npos) << traced.out;
}

// The loop walks the program's own command table, so a newly added command is covered without a
// change here.
TEST(Cli, EveryCommandHasAHelpThatNamesItsFlags)
{
    ToolResult all = RunExe({"--help"});
    EXPECT_EQ(all.code, 0);
    for (const auto& command : pcata::AllCommands()) {
        SCOPED_TRACE(command.name);
        // The name must open an indented line of its own and be followed by a space, so a mention
        // within a sentence, or a longer name with the same beginning, does not count.
        EXPECT_NE(all.out.find("\n  " + command.name + " "), std::string::npos);
        std::vector<std::string> args;
        std::string word;
        // A name may hold several words, which must reach the program as separate arguments. The
        // space added at the end makes the loop store the last word too: "tape space " gives
        // "tape" and then "space".
        for (char c : command.name + " ") {
            if (c == ' ') {
                args.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        args.push_back("--help");
        ToolResult r = RunExe(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("usage: pcata " + command.name, 0), 0u) << r.out;
        for (const auto& flag : command.spec.flags) EXPECT_NE(r.out.find("--" + flag.name), std::string::npos) << flag.name;
    }
    // Machine flags are looked for in the general help, not in the help of each command.
    for (const auto& flag : pcata::MachineFlags()) EXPECT_NE(all.out.find("--" + flag.name), std::string::npos) << flag.name;
}

// "tape" starts several commands: its help lists them with their usage, on
// the command line, through help and in the shell; -h is --help everywhere.
TEST(Cli, ACommandGroupHasItsOwnHelp)
{
    // The space in the prefix keeps out any command whose name merely begins with the same
    // letters.
    std::vector<std::string> tape_commands;
    for (const auto& command : pcata::AllCommands())
        if (command.name.rfind("tape ", 0) == 0) tape_commands.push_back(command.name);
    // Without a lower bound, an empty list would let the loop over the names below pass without
    // checking anything.
    ASSERT_GE(tape_commands.size(), 5u);
    const std::vector<std::vector<std::string>> asks = {{"tape", "--help"}, {"tape", "-h"}, {"help", "tape"}};
    for (const auto& ask : asks) {
        SCOPED_TRACE(ask[0] + " " + ask[1]);
        const ToolResult r = RunExe(ask);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("usage: pcata [MACHINE FLAGS] tape COMMAND", 0), 0u) << r.out;
        for (const auto& name : tape_commands) {
            // A name counts only when a space or the end of the line follows, so a command whose
            // usage shows nothing after its name is found as well.
            const bool listed = r.out.find("pcata " + name + " ") != std::string::npos ||
                                r.out.find("pcata " + name + "\n") != std::string::npos;
            EXPECT_TRUE(listed) << name;
        }
    }
    // Both lines typed into the shell must print the group's help and nothing else. The total is
    // therefore exactly twice the line count of one run from the command line, and a stray prompt
    // line or echoed command would break it.
    const ToolResult in_shell = RunExe({"shell", "--no-echo"}, "tape --help\nhelp tape\n");
    EXPECT_EQ(in_shell.code, 0) << in_shell.err;
    EXPECT_EQ(CountLines(in_shell.out), 2 * CountLines(RunExe({"tape", "--help"}).out)) << in_shell.out;

    // Asking for the group's help succeeds, but the group's name alone is a mistake with status 2.
    // Both errors point to the help that lists the commands.
    const ToolResult bare = RunExe({"tape"});
    EXPECT_EQ(bare.code, 2);
    EXPECT_EQ(bare.err, "pcata: missing the tape command (pcata tape --help lists them)\n");
    const ToolResult wrong = RunExe({"tape", "erase"});
    EXPECT_EQ(wrong.code, 2);
    EXPECT_EQ(wrong.err, "pcata: unknown tape command 'erase' (pcata tape --help lists them)\n");
    const ToolResult read_h = RunExe({"read", "-h"});
    EXPECT_EQ(read_h.code, 0);
    EXPECT_EQ(read_h.out.rfind("usage: pcata read", 0), 0u) << read_h.out;
}

TEST(Cli, JsonOutputCarriesStatusAndDecodedData)
{
    auto parse = [](const std::string& text) { return nlohmann::json::parse(text); };
    ToolResult inquiry = RunLib({"inquiry", "--json"});
    // The assertion stops the test before the parse, which would throw on output that is not JSON.
    ASSERT_EQ(inquiry.code, 0) << inquiry.err;
    auto j = parse(inquiry.out);
    EXPECT_EQ(j["requests"][0]["srb_status_name"], "SUCCESS");
    EXPECT_EQ(j["data"]["device_type"], 5);
    EXPECT_EQ(j["data"]["vendor"], "PCATA");
    // 72 hex digits are 36 bytes, the length of standard SCSI inquiry data.
    EXPECT_EQ(j["data"]["data_hex"].get<std::string>().size(), 72u);

    // No device: the driver refuses at once, and pcata says so with status 1.
    ToolResult empty = RunLib({"--empty", "inquiry", "--json"});
    // Status 1 means that the command line was fine but the request failed, as opposed to 2 for a
    // mistake in the command line. The JSON document is still written, so a script can read the
    // reason from it.
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(parse(empty.out)["requests"][0]["srb_status_name"], "SELECTION_TIMEOUT");
}

TEST(Cli, InfoReadsTheOptionsBackFromTheAdapter)
{
    // A row holds the machine flags and what info must report for them. The interrupt is a yes or
    // no here, because the reported field is null when the adapter has none.
    struct Case {
        std::vector<std::string> flags;
        unsigned transfer_mode;
        bool interrupt;
        int controller_socket;
    };
    // The rows include requests that the machine cannot meet. Asking for pio without a window ends
    // in mode 0 instead of 1, and the hs0 row still reports socket 0xFF because the machine has no
    // socket. Only the mmio row expects socket 0.
    const std::vector<Case> cases = {
        {{}, 0, true, 0xFF},
        {{"--options", "mmio fast mmspd=1"}, 2, true, 0},
        {{"--options", "pio"}, 1, true, 0xFF},
        {{"--options", "pio", "--no-window"}, 0, true, 0xFF},
        {{"--options", "noint hs0", "--no-socket"}, 0, false, 0xFF},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"info", "--json"});
        ToolResult r = RunLib(args);
        ASSERT_EQ(r.code, 0) << r.err;
        auto j = nlohmann::json::parse(r.out)["data"];
        SCOPED_TRACE(j["adapter"]["argument_string"].dump());
        EXPECT_EQ(j["adapter"]["transfer_mode"], c.transfer_mode);
        EXPECT_EQ(!j["adapter"]["interrupt"].is_null(), c.interrupt);
        // No row passes --irq, so 15 is the level of the default machine. With noint the port
        // driver must be given 0.
        EXPECT_EQ(j["configuration_given_to_the_port_driver"]["interrupt_level"], c.interrupt ? 15 : 0);
        EXPECT_EQ(j["adapter"]["socket_controller"]["socket"], c.controller_socket);
        EXPECT_EQ(j["device_0"]["packet_device_type"], 5);
        // A CD block holds 2048 bytes, so the expected count is derived from the sample image and
        // follows it if the image changes.
        EXPECT_EQ(j["device_0"]["capacity"]["blocks"], pcata::SampleIso().size() / 2048);
    }
    auto fast = nlohmann::json::parse(RunLib({"--options", "mmio fast mmspd=1", "info", "--json"}).out)["data"];
    EXPECT_EQ(fast["adapter"]["window_speed"], 0x4A);
}

// The benchmark's figures are for a person to read; here only that every
// measurement runs to the end and lands in the JSON (no timing is judged).
TEST(Cli, BenchRunsEveryMeasurement)
{
    // The sizes and the request count are kept small, since the test needs each measurement to
    // finish and not to be precise.
    TempDir dir;
    ToolResult r = RunLib({"bench", "--size", "2M", "--copy-size", "1M", "--small-requests", "20", "--dir", dir.path(),
                           "--json-out", dir / "bench.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("32-bit reads against the plain read()"), std::string::npos) << r.out;
    const auto j = nlohmann::json::parse(ReadFile(dir / "bench.json"));
    for (const char* mode : {"io32", "io16", "window"}) {
        SCOPED_TRACE(mode);
        EXPECT_TRUE(j["driver_read"][mode]["ok"].get<bool>());
        EXPECT_EQ(j["driver_read"][mode]["bytes"], j["plain_read"]["bytes"]) << "the whole image, through the driver";
    }
    EXPECT_GT(j["driver_read"]["io32_share_of_plain_read"].get<double>(), 0.0);
    EXPECT_EQ(j["small_reads"]["requests"], 20);
    // 2u << 20 is 2097152 bytes, the 2M given to --size. The two must be changed together.
    EXPECT_EQ(j["disk_write"]["bytes"], 2u << 20);
    EXPECT_GT(j["peak_rss_kib"]["big"].get<std::uint64_t>(), 0u);
}

// What the machine asked for cannot be, or is not what the words say: one
// warning line each, and the command still runs as the driver would.
TEST(Warnings, MachineFlagsThatDoNotDoWhatTheySayAreNamed)
{
    TempDir dir;
    // The size is 65636 bytes, which is 128 blocks of 512 bytes and 100 bytes over. The warnings
    // expected below quote both numbers.
    WriteFile(dir / "odd.img", std::string(64 * 1024 + 100, '\0'));
    WriteFile(dir / "disc.iso", pcata_test::PseudoRandom(0, 1));
    // The expected text is only a part of a warning, because one command line can cause several:
    // the image with the odd size has its own warning whatever other flags are given. The geometry
    // 100/16/63 gives 100 * 16 * 63 = 100800 sectors, far more than the 128 in the file.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--options", "mmio bogus mult=16"}, "word 'bogus' holds no keyword of the driver; it ignores it"},
        {{"--irq", "20"}, "--irq 20: a PC Card interrupt is an ISA line from 1 to 15"},
        {{"--irq", "8"}, "--irq 8: the line belongs to the real-time clock"},
        {{"--chs", "100/16/63"}, "--chs applies to an ATA disk; the sample CD-ROM ignores it"},
        {{"--disk", dir / "odd.img", "--size", "1M"}, "--size applies to a new image; " + dir / "odd.img" + " exists"},
        {{"--disk", dir / "odd.img"}, "is 128 blocks of 512 bytes and 100 bytes more; those 100 bytes are not reachable"},
        {{"--disk", dir / "odd.img", "--chs", "100/16/63"}, "addresses 100800 sectors; " + dir / "odd.img" + " holds 128"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("tur");
        ToolResult r = RunLib(args);
        EXPECT_EQ(r.code, 0) << c.says << "\n" << r.err;
        const auto at = r.err.find(c.says);
        ASSERT_NE(at, std::string::npos) << r.err;
        // This checks that the text found stands in a warning line. The right side is the start of
        // that line, one past the newline before it; on the first line the search gives npos, and
        // adding 1 wraps to 0. The left side is the nearest warning prefix at or before the text,
        // so the two agree only if the line opens with the prefix.
        EXPECT_EQ(r.err.rfind("pcata: warning: ", at), r.err.rfind('\n', at) + 1) << "not a warning line: " << r.err;
    }
    // The counterpart to the table: known option words and an interrupt line within 1 to 15 must
    // cause no warning at all, not even for mult=16, which stood beside the unknown word above.
    ToolResult quiet = RunLib({"--options", "mmio fast mult=16 mmspd=0", "--irq", "11", "tur"});
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
    for (const char* flag : {"-V", "-v", "--version"}) EXPECT_EQ(RunLib({flag}).out, "pcata 1.0\n") << flag;
    EXPECT_NE(RunLib({"-h"}).out.find("usage: pcata"), std::string::npos);
}

// The usage line of every command names every flag it takes, optional ones
// in brackets, so that --help and the flags never disagree.
TEST(Cli, EveryUsageLineNamesEveryFlag)
{
    // Nothing is run here; both the usage text and the flags are read from the command table.
    for (const auto& command : pcata::AllCommands())
        for (const auto& flag : command.spec.flags)
            EXPECT_NE(command.synopsis.find("--" + flag.name), std::string::npos)
                << "pcata " << command.name << " " << command.synopsis << ": --" << flag.name << " missing";
}
