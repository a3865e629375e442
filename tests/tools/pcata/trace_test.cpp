// The register trace as text (polling loops folded) and as VCD.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/tool_runner.h"
#include "tools/pcata/trace_out.h"

using namespace pcata;
using namespace pcata_test;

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
