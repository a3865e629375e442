// The register trace as text (polling loops folded), as VCD and as
// trace-event JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"
#include "tools/pcata/trace_out.h"

using namespace pcata;
using namespace pcata_test;
using json = nlohmann::json;

namespace {

sim::Event Ev(std::uint64_t t, sim::EventKind kind, sim::Reg reg, std::uint32_t value, std::string text = {})
{
    sim::Event e;
    e.time_us = t;
    e.kind = kind;
    e.reg = reg;
    e.value = value;
    e.text = std::move(text);
    return e;
}

// A busy wait of n polls, then the device ready.
std::vector<sim::Event> BusyWait(int n)
{
    std::vector<sim::Event> events;
    std::uint64_t t = 100;
    events.push_back(Ev(t, sim::EventKind::Write, sim::Reg::Command, 0xA0));
    for (int i = 0; i < n; ++i) {
        events.push_back(Ev(t, sim::EventKind::Read, sim::Reg::AltStatus, 0x80));
        events.push_back(Ev(t, sim::EventKind::Stall, sim::Reg::None, 150));
        t += 150;
    }
    events.push_back(Ev(t, sim::EventKind::Read, sim::Reg::AltStatus, 0x58));
    return events;
}

}  // namespace

TEST(Trace, PollingLoopsFoldIntoOneLineWithTheirCount)
{
    std::ostringstream folded, unfolded;
    PrintTrace(folded, BusyWait(1000), TraceStyle{true, true});
    PrintTrace(unfolded, BusyWait(1000), TraceStyle{true, false});
    EXPECT_EQ(CountLines(folded.str()), 5u) << folded.str();
    EXPECT_NE(folded.str().find("1000 times in all"), std::string::npos);
    EXPECT_NE(folded.str().find("150.000 ms of stalls"), std::string::npos);
    EXPECT_NE(folded.str().find("W Command      A0  PACKET"), std::string::npos);
    EXPECT_NE(folded.str().find("R AltStatus    58  DRDY DSC DRQ"), std::string::npos);
    EXPECT_EQ(CountLines(unfolded.str()), 2002u);
}

TEST(Trace, VcdHoldsTheRegistersStatusBitsAndStallsInTimeOrder)
{
    std::vector<sim::Event> events = BusyWait(3);
    events.insert(events.begin(), Ev(50, sim::EventKind::Entry, sim::Reg::None, 0, "HwInterrupt"));
    events.push_back(Ev(600, sim::EventKind::Read, sim::Reg::Status, 0x50));
    std::ostringstream out;
    WriteVcd(out, events, TraceStyle{});
    std::istringstream in(out.str());
    std::map<std::string, std::string> ids;  // name -> id
    std::string line;
    long long last_time = -1;
    bool definitions_done = false;
    // Value of each signal, with the time of its last change.
    std::map<std::string, std::vector<std::pair<long long, std::string>>> changes;
    long long now = 0;
    while (std::getline(in, line)) {
        if (line.rfind("$var", 0) == 0) {
            std::istringstream w(line);
            std::string var, type, width, id, name;
            w >> var >> type >> width >> id >> name;
            ids[name] = id;
        } else if (line.rfind("$enddefinitions", 0) == 0) {
            definitions_done = true;
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoll(line.substr(1));
            EXPECT_GT(now, last_time) << "time stamps must increase";
            last_time = now;
        } else if (definitions_done && !line.empty() && line[0] != '$') {
            std::string value, id;
            if (line[0] == 'b') {
                auto space = line.find(' ');
                value = line.substr(1, space - 1);
                id = line.substr(space + 1);
            } else {
                value = line.substr(0, 1);
                id = line.substr(1);
            }
            changes[id].emplace_back(now, value);
        }
    }
    ASSERT_TRUE(definitions_done);
    for (const char* name : {"command", "status", "alt_status", "data_path", "intrq", "bsy", "drq", "stall"})
        EXPECT_TRUE(ids.count(name)) << name;
    auto value_at = [&](const std::string& name, long long t) {
        std::string v = "?";
        for (const auto& [when, value] : changes[ids[name]])
            if (when <= t) v = value;
        return v;
    };
    EXPECT_EQ(value_at("command", 100000), "10100000");
    EXPECT_EQ(value_at("bsy", 100002), "1");
    EXPECT_EQ(value_at("stall", 100003), "1");
    EXPECT_EQ(value_at("bsy", 550000), "0");  // ready after three polls of 150 us
    EXPECT_EQ(value_at("drq", 550000), "1");
    EXPECT_EQ(value_at("intrq", 50000), "1");   // raised as the interrupt routine is entered
    EXPECT_EQ(value_at("intrq", 600000), "0");  // dropped by the status read
}

TEST(Trace, TheTraceCommandShowsThePacketProtocol)
{
    TempDir dir;
    ToolResult text = RunLib({"trace", "tur"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("W Command      A0  PACKET"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("W Data         6 x 16-bit (12 bytes)"), std::string::npos);
    EXPECT_NE(text.out.find("R IntReason    03  status"), std::string::npos);
    EXPECT_NE(text.out.find("= request completed: 0x01 SUCCESS"), std::string::npos);
    EXPECT_EQ(text.out.find("IDENTIFY"), std::string::npos) << "the start is traced only with --load";

    ToolResult vcd = RunLib({"trace", "--vcd", dir / "t.vcd", "--load", "tur"});
    ASSERT_EQ(vcd.code, 0) << vcd.err;
    const std::string file = ReadFile(dir / "t.vcd");
    EXPECT_EQ(file.rfind("$version", 0), 0u);
    EXPECT_NE(file.find("$enddefinitions"), std::string::npos);
}

namespace {

// One line of the plain trace: its time and what follows it.
struct TextLine {
    std::uint64_t us;
    std::string what;
};

// The event lines of `pcata trace --unfolded`'s output, and the count its
// header gives.
std::vector<TextLine> TextTrace(const std::string& out, std::size_t& header_count)
{
    const auto header = out.find("\nregister trace (");
    EXPECT_NE(header, std::string::npos) << out;
    header_count = std::stoul(out.substr(header + 17));
    std::istringstream in(out.substr(header + 1));
    std::vector<TextLine> lines;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned long long s = 0, frac = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), " %llu.%6llu  %n", &s, &frac, &used) != 2 || used == 0) continue;
        lines.push_back({s * 1000000 + frac, line.substr(static_cast<std::size_t>(used))});
    }
    return lines;
}

std::uint64_t Ns(const json& number) { return static_cast<std::uint64_t>(std::llround(number.get<double>() * 1000)); }

// "R AltStatus ..." -> "R AltStatus": a register access as both traces name it.
std::string Access(const std::string& text)
{
    std::istringstream words(text);
    std::string dir, reg;
    words >> dir >> reg;
    return dir + " " + reg;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// The whole run through the program: the file is trace-event JSON that the
// Perfetto UI opens, every event of the plain trace is in it once on its
// track, and the same run writes the same bytes.
TEST(Trace, PerfettoFileHoldsTheRunOnItsTracks)
{
    TempDir dir;
    const std::vector<std::string> command = {"read", "--count", "3"};
    auto traced = [&](std::vector<std::string> flags) {
        flags.insert(flags.end(), command.begin(), command.end());
        flags.insert(flags.begin(), "trace");
        ToolResult r = RunExe(flags);
        EXPECT_EQ(r.code, 0) << r.err;
        return r;
    };
    const ToolResult plain = traced({"--unfolded"});
    traced({"--format", "perfetto", "--output", dir / "a.json"});
    const ToolResult again = traced({"--format=perfetto", "--output", dir / "b.json"});
    const std::string bytes = ReadFile(dir / "a.json");
    EXPECT_TRUE(bytes == ReadFile(dir / "b.json")) << "virtual time: two runs, one file";
    EXPECT_NE(again.out.find("register trace: "), std::string::npos) << again.out;

    std::size_t event_count = 0;
    const std::vector<TextLine> text = TextTrace(plain.out, event_count);
    ASSERT_EQ(text.size(), event_count);

    json doc = json::parse(bytes);
    ASSERT_TRUE(doc.is_object());
    ASSERT_TRUE(doc["traceEvents"].is_array());
    std::map<int, std::string> track_names;
    std::vector<json> events;  // all but the metadata
    bool process_named = false;
    for (json& e : doc["traceEvents"]) {
        ASSERT_TRUE(e.is_object());
        ASSERT_TRUE(e["name"].is_string()) << e;
        ASSERT_TRUE(e["ph"].is_string()) << e;
        ASSERT_TRUE(e["ts"].is_number()) << e;
        ASSERT_TRUE(e["pid"].is_number_integer()) << e;
        ASSERT_TRUE(e["tid"].is_number_integer()) << e;
        ASSERT_TRUE(!e.contains("args") || e["args"].is_object()) << e;
        const std::string ph = e["ph"];
        if (ph == "M") {
            if (e["name"] == "thread_name") track_names[e["tid"]] = e["args"]["name"];
            if (e["name"] == "process_name") process_named = e["args"]["name"].is_string();
            continue;
        }
        ASSERT_TRUE(ph == "X" || ph == "i") << e;
        ASSERT_TRUE(ph != "X" || (e["dur"].is_number() && e["dur"].get<double>() >= 0)) << e;
        EXPECT_TRUE(ph != "i" || e["s"] == "t") << e;
        events.push_back(e);
    }
    EXPECT_TRUE(process_named);
    std::set<std::string> names;
    for (const auto& [tid, name] : track_names) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"requests", "interrupts", "register accesses", "stalls", "port driver"}));
    std::map<std::string, std::vector<json>> on;  // track name -> its events, in order
    for (json& e : events) {
        ASSERT_TRUE(track_names.count(e["tid"])) << "a track without a name: " << e;
        on[track_names[e["tid"]]].push_back(e);
    }

    // Each register access once, in order, as the plain trace shows it.
    std::vector<std::string> text_accesses, json_accesses;
    for (const TextLine& l : text)
        if (StartsWith(l.what, "R ") || StartsWith(l.what, "W ")) text_accesses.push_back(Access(l.what));
    for (json& e : on["register accesses"]) json_accesses.push_back(Access(e["name"]));
    EXPECT_EQ(json_accesses.size(), text_accesses.size());
    EXPECT_EQ(json_accesses, text_accesses);
    const auto packet = std::find_if(on["register accesses"].begin(), on["register accesses"].end(),
                                     [](json& e) { return e["name"] == "W Command"; });
    ASSERT_NE(packet, on["register accesses"].end());
    EXPECT_EQ((*packet)["args"], (json{{"register", "Command"}, {"value", "0xA0"}, {"width", 8}, {"meaning", "PACKET"}}));

    // A request is one slice from its submission to its completion, at the
    // plain trace's times, named after its opcode, with its status.
    std::vector<TextLine> submissions, completions, stalls, interrupt_returns;
    for (const TextLine& l : text) {
        if (StartsWith(l.what, "# submit #")) submissions.push_back(l);
        if (StartsWith(l.what, "= request completed: ")) completions.push_back(l);
        if (StartsWith(l.what, "stall ")) stalls.push_back(l);
        if (StartsWith(l.what, "< HwInterrupt returned")) interrupt_returns.push_back(l);
    }
    std::vector<json>& requests = on["requests"];
    ASSERT_EQ(requests.size(), submissions.size());
    ASSERT_EQ(completions.size(), submissions.size());
    for (std::size_t k = 0; k < requests.size(); ++k) {
        json& r = requests[k];
        EXPECT_EQ(r["ph"], "X");
        EXPECT_EQ(Ns(r["ts"]) / 1000, submissions[k].us);
        EXPECT_EQ((Ns(r["ts"]) + Ns(r["dur"])) / 1000, completions[k].us);
        EXPECT_NE(submissions[k].what.find("#" + std::to_string(r["args"]["request"].get<int>()) + ":"),
                  std::string::npos);
        EXPECT_EQ(r["args"]["srb_status"], "0x01 SUCCESS");
    }
    EXPECT_EQ(requests.front()["name"], "MODE SENSE(6)");
    EXPECT_EQ(requests.back()["name"], "READ(10)");
    EXPECT_EQ(requests.back()["args"]["bytes"], 3 * 2048);

    // Without --load the driver touches the registers only for a request:
    // each access lies in a request's slice, and each request sent a packet
    // (MODE SENSE(6) takes more than one).
    for (json& r : requests) {
        const std::uint64_t from = Ns(r["ts"]), to = from + Ns(r["dur"]);
        std::size_t inside = 0, commands = 0;
        for (json& a : on["register accesses"]) {
            if (Ns(a["ts"]) < from || Ns(a["ts"]) > to) continue;
            ++inside;
            if (a["name"] == "W Command") ++commands;
        }
        EXPECT_GT(inside, 0u) << r;
        EXPECT_GE(commands, 1u) << r;
    }
    for (json& a : on["register accesses"]) {
        const bool in_a_request = std::any_of(requests.begin(), requests.end(), [&](json& r) {
            return Ns(a["ts"]) >= Ns(r["ts"]) && Ns(a["ts"]) <= Ns(r["ts"]) + Ns(r["dur"]);
        });
        EXPECT_TRUE(in_a_request) << a;
    }

    // Stalls last as long as the driver asked, one after another; each
    // interrupt is one slice from entry to return.
    ASSERT_EQ(on["stalls"].size(), stalls.size());
    std::uint64_t previous_end = 0;
    for (std::size_t k = 0; k < stalls.size(); ++k) {
        json& s = on["stalls"][k];
        const std::uint64_t asked = std::stoull(stalls[k].what.substr(6));
        EXPECT_EQ(s["args"]["us"], asked);
        EXPECT_EQ(Ns(s["ts"]) / 1000, stalls[k].us);
        EXPECT_EQ(Ns(s["ts"]) + Ns(s["dur"]), (stalls[k].us + asked) * 1000) << s;
        EXPECT_GE(Ns(s["ts"]), previous_end);
        previous_end = Ns(s["ts"]) + Ns(s["dur"]);
    }
    ASSERT_EQ(on["interrupts"].size(), interrupt_returns.size());
    for (std::size_t k = 0; k < interrupt_returns.size(); ++k) {
        EXPECT_EQ(on["interrupts"][k]["ph"], "X");
        EXPECT_EQ((Ns(on["interrupts"][k]["ts"]) + Ns(on["interrupts"][k]["dur"])) / 1000, interrupt_returns[k].us);
        EXPECT_EQ(on["interrupts"][k]["args"]["claimed"], true);
    }

    // Nothing else: each plain event is one trace event, except that a
    // request's submission and completion, and an interrupt's entry and
    // return, make one slice each. The file grows with the trace, which is
    // bounded.
    EXPECT_EQ(events.size(), event_count - submissions.size() - interrupt_returns.size());
    EXPECT_EQ(on["port driver"].size(),
              event_count - text_accesses.size() - stalls.size() - 2 * submissions.size() - 2 * interrupt_returns.size());
}

// A trace cut short: a request never completed stays open to the end, and a
// request that overlaps it goes on a track of its own, so that no two
// slices of one track overlap.
TEST(Trace, PerfettoKeepsOverlappingAndUnfinishedRequestsApart)
{
    const std::vector<sim::Event> events = {
        Ev(10, sim::EventKind::Note, sim::Reg::None, 0, "submit #1: function 0x00, CDB opcode 0x28, 2048 bytes"),
        Ev(11, sim::EventKind::Write, sim::Reg::Command, 0xA0),
        Ev(20, sim::EventKind::Note, sim::Reg::None, 0, "submit #2: function 0x00, CDB opcode 0x00, 0 bytes"),
        Ev(30, sim::EventKind::Complete, sim::Reg::None, 0x01, "#2"),
        Ev(40, sim::EventKind::Interrupt, sim::Reg::None, 0),
    };
    std::ostringstream out;
    WritePerfetto(out, events, TraceStyle{true});
    json doc = json::parse(out.str());
    std::map<int, std::string> tracks;
    std::map<std::string, json> requests;
    json orphan;
    for (json& e : doc["traceEvents"]) {
        if (e["ph"] == "M" && e["name"] == "thread_name") tracks[e["tid"]] = e["args"]["name"];
        if (e.value("cat", "") == "request") requests[e["name"]] = e;
        if (e["name"] == "HwInterrupt returned") orphan = e;
    }
    ASSERT_EQ(requests.size(), 2u);
    json& first = requests["READ(10)"];
    json& second = requests["TEST UNIT READY"];
    EXPECT_EQ(first["args"]["srb_status"], "not completed");
    EXPECT_EQ(first["ts"], 10.0);
    EXPECT_EQ(first["dur"], 30.0);  // to the last event
    EXPECT_EQ(second["dur"], 10.0);
    EXPECT_EQ(tracks[first["tid"]], "requests");
    EXPECT_EQ(tracks[second["tid"]], "requests (2)");
    EXPECT_EQ(orphan["args"]["claimed"], false);
    EXPECT_EQ(tracks[orphan["tid"]], "interrupts");
}

// The trace's flags: --format and --output, --vcd FILE as the same as
// --format vcd --output FILE, and the combinations refused before anything
// runs.
TEST(Trace, FormatAndOutputFlags)
{
    TempDir dir;
    ToolResult vcd_flag = RunLib({"trace", "--vcd", dir / "a.vcd", "tur"});
    ToolResult vcd_format = RunLib({"trace", "--format", "vcd", "--output", dir / "b.vcd", "tur"});
    ASSERT_EQ(vcd_flag.code, 0) << vcd_flag.err;
    ASSERT_EQ(vcd_format.code, 0) << vcd_format.err;
    EXPECT_TRUE(ReadFile(dir / "a.vcd") == ReadFile(dir / "b.vcd"));
    EXPECT_EQ(ReadFile(dir / "a.vcd").rfind("$version", 0), 0u);

    ToolResult text = RunLib({"trace", "--output", dir / "t.txt", "tur"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(ReadFile(dir / "t.txt").find("W Command      A0  PACKET"), std::string::npos);
    EXPECT_EQ(text.out.find("register trace ("), std::string::npos) << "the trace went to the file";
    EXPECT_NE(text.out.find("written to " + dir / "t.txt"), std::string::npos) << text.out;

    ToolResult as_json = RunLib({"trace", "--json", "--format", "perfetto", "--output", dir / "p.json", "tur"});
    ASSERT_EQ(as_json.code, 0) << as_json.err;
    json doc = json::parse(as_json.out);
    EXPECT_EQ(doc["data"]["perfetto"]["file"], dir / "p.json");
    EXPECT_GT(doc["data"]["perfetto"]["events"].get<int>(), 20);

    const struct {
        std::vector<std::string> flags;
        std::string error;
    } refused[] = {
        {{"--format", "json", "--output", dir / "x"}, "--format is text, vcd or perfetto"},
        {{"--format", "perfetto"}, "--format perfetto needs --output FILE"},
        {{"--format", "vcd"}, "--format vcd needs --output FILE"},
        {{"--vcd", dir / "x", "--output", dir / "y"}, "exclude each other"},
        {{"--vcd", dir / "x", "--format", "perfetto"}, "--vcd FILE writes VCD"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"trace"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back("tur");
        ToolResult r = RunLib(args);
        EXPECT_EQ(r.code, 2) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("TEST UNIT READY"), std::string::npos) << "refused before the command ran";
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    EXPECT_FALSE(std::filesystem::exists(dir / "y"));
}
