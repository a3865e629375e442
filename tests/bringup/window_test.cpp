// Memory window discovery: the Socket Services search and the window speed.
#include <functional>

#include "support/bringup_kit.h"
#include "support/adapter_of.h"

namespace bringup_test {
namespace {

// Runs adapter discovery on a simulated machine whose Socket Services adapters and windows are
// laid out by hand, then compares the recorded service calls with the exact sequence expected of
// the memory window search. WindowAt and Adapter build the layout, which must be in the
// configuration before the Machine is constructed from it. FindAdapterOnly then runs the search,
// and the call and speed records show how far it got and what it wrote. A search that finds
// nothing still leaves the adapter found, so outcomes are told apart by the calls and not by the
// status.
constexpr std::uint8_t kGetSSInfo = SS_GET_SS_INFO;
constexpr std::uint8_t kInquire = SS_INQUIRE_ADAPTER;
constexpr std::uint8_t kGetWindow = SS_GET_WINDOW;
constexpr std::uint8_t kSetWindow = SS_SET_WINDOW;

// The base is kept in 4096-byte units, so 0xD0000 becomes 0xD0 and anything below a multiple of
// 4096 is cut off. Socket, size, speed and the 32-bit base keep their SsWindow defaults; a test
// that needs them sets them afterwards. The search accepts state 0x02 and passes over 0x00.
sim::SsWindow WindowAt(std::uint32_t base, std::uint8_t state = 0x02)
{
    sim::SsWindow w;
    w.base_units = static_cast<std::uint16_t>(base / 4096);
    w.state = state;
    return w;
}

// A window's place in the list is the number the search asks for it by, just as an adapter's place
// in the setup is its adapter number.
sim::SsAdapter Adapter(std::vector<sim::SsWindow> windows)
{
    sim::SsAdapter a;
    a.windows = std::move(windows);
    return a;
}

struct SearchCase {
    const char* name;
    std::function<void(sim::ServicesSetup&)> setup;
    // The call that ends a search is listed too: one GetSSInfo is expected even when there is no
    // adapter.
    std::vector<std::uint8_t> calls;   // Socket Services functions, in order
    bool speed_set;                    // "mmspd=2" reached SetWindow
};

TEST(FindMemoryWindow, SearchesAdaptersThenWindowsAndSetsTheFirstMatchOnly)
{
    // Must equal the memory base the configuration starts with, since windows built from it are
    // the ones expected to match.
    constexpr std::uint32_t kBase = 0xD0000;
    const SearchCase cases[] = {
        {"no Socket Services adapter", [](auto&) {}, {kGetSSInfo}, false},
        {"adapter 0 window 0 matches", [](auto& s) { s.adapters = {Adapter({WindowAt(kBase)})}; },
         {kGetSSInfo, kInquire, kGetWindow, kSetWindow}, true},
        {"a disabled window is never taken, even with the base",
         [](auto& s) { s.adapters = {Adapter({WindowAt(kBase, 0x00), WindowAt(kBase)})}; },
         {kGetSSInfo, kInquire, kGetWindow, kGetWindow, kSetWindow}, true},
        {"no match on adapter 0, match on adapter 1",
         [](auto& s) { s.adapters = {Adapter({WindowAt(0xC8000)}), Adapter({WindowAt(kBase)})}; },
         {kGetSSInfo, kInquire, kGetWindow, kGetSSInfo, kInquire, kGetWindow, kSetWindow}, true},
        {"two matches: the lowest adapter, then window, wins",
         [](auto& s) {
             // Window 1 of adapter 0 ends the search, so adapter 1 gets no GetSSInfo although it
             // matches too.
             s.adapters = {Adapter({WindowAt(0xC8000), WindowAt(kBase)}), Adapter({WindowAt(kBase)})};
         },
         {kGetSSInfo, kInquire, kGetWindow, kGetWindow, kSetWindow}, true},
        {"a 32-bit base when socket bit 0x10 is set",
         [](auto& s) {
             // In units this window lies at 0x1000, so only base32 can produce the match.
             sim::SsWindow w = WindowAt(0x1000);
             w.socket = 0x10;
             w.base32 = kBase;
             s.adapters = {Adapter({w})};
         },
         {kGetSSInfo, kInquire, kGetWindow, kSetWindow}, true},
        {"units, not the 32-bit base, when socket bit 0x10 is clear",
         [](auto& s) {
             // With bit 0x10 clear, 0x1000 is compared and misses, and the GetSSInfo for adapter 1
             // closes the search.
             sim::SsWindow w = WindowAt(0x1000);
             w.base32 = kBase;
             s.adapters = {Adapter({w})};
         },
         {kGetSSInfo, kInquire, kGetWindow, kGetSSInfo}, false},
        {"GetWindow fails: the search ends",
         [](auto& s) {
             sim::SsWindow w = WindowAt(kBase);
             w.fail_get = true;
             // Adapter 1 holds a match that is not reached: a failed GetWindow ends the whole
             // search instead of moving on to the next adapter.
             s.adapters = {Adapter({w}), Adapter({WindowAt(kBase)})};
         },
         {kGetSSInfo, kInquire, kGetWindow}, false},
        {"InquireAdapter fails: the search ends",
         [](auto& s) {
             s.adapters = {Adapter({WindowAt(kBase)})};
             s.adapters[0].fail_inquire = true;
         },
         {kGetSSInfo, kInquire}, false},
        {"GetSSInfo fails on adapter 0",
         [](auto& s) {
             s.adapters = {Adapter({WindowAt(kBase)})};
             s.adapters[0].fail_info = true;
         },
         {kGetSSInfo}, false},
        {"no Card Services", [](auto& s) {
             // This setup and the next three stop before the first Socket Services call. Each
             // still has a matching window, to show that it is not looked at.
             s.card_services_present = false;
             s.adapters = {Adapter({WindowAt(kBase)})};
         }, {}, false},
        {"Socket Services entry 0", [](auto& s) {
             s.ss_entry_zero = true;
             s.adapters = {Adapter({WindowAt(kBase)})};
         }, {}, false},
        {"no port driver header: nothing is asked", [](auto& s) {
             s.header_signature = 0;
             s.adapters = {Adapter({WindowAt(kBase)})};
         }, {}, false},
        {"Configuration Manager fails: nothing more is asked", [](auto& s) {
             s.alloc_conf_fails = true;
             s.adapters = {Adapter({WindowAt(kBase)})};
         }, {}, false},
        {"base 0: the search still runs for a window at 0", [](auto& s) {
             // Zero is a real base here, not a mark for no window: window 0 at 0xD0000 is passed
             // over and window 1 at 0 is set.
             s.mem_base = 0;
             s.adapters = {Adapter({WindowAt(kBase), WindowAt(0)})};
         }, {kGetSSInfo, kInquire, kGetWindow, kGetWindow, kSetWindow}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::MachineConfig cfg = Config("mmspd=2");
        c.setup(cfg.services);
        sim::Machine m(cfg, sim::MakeEchoDevice());
        ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
        EXPECT_EQ(m.ss_calls(), c.calls);
        // Speed 2 must reach SetWindow as 0x5A, once; for speed 1 the tests below expect 0x4A.
        EXPECT_EQ(m.set_window_speeds(), c.speed_set ? std::vector<std::uint8_t>{0x5A} : std::vector<std::uint8_t>{});
        EXPECT_TRUE(m.violations().empty());
    }
}

TEST(FindMemoryWindow, WithoutSpeedRequestSearchesButNeverSetsTheWindow)
{
    sim::MachineConfig cfg = Config("mmio");
    // The first window misses, so the calls show the search going on to the second and stopping
    // there.
    cfg.services.adapters = {Adapter({WindowAt(0xC8000), WindowAt(cfg.services.mem_base)})};
    sim::Machine m(cfg, sim::MakeEchoDevice());
    ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    EXPECT_EQ(m.ss_calls(), (std::vector<std::uint8_t>{kGetSSInfo, kInquire, kGetWindow, kGetWindow}));
    EXPECT_TRUE(m.set_window_speeds().empty());
    EXPECT_EQ(AdapterOf(m).TransferMode, TRANSFER_MODE_WINDOW);
}

TEST(FindMemoryWindow, SpeedIsSetEvenWhenTheWindowWillNotCarryData)
{
    // The copy code differs, so memory-window transfers are off; the window
    // is still found, mapped and given its speed.
    sim::MachineConfig cfg = Config("mmio mmspd=1");
    cfg.port.copy_entry_code_matches = false;
    cfg.services.adapters = {Adapter({WindowAt(cfg.services.mem_base)})};
    sim::Machine m(cfg, sim::MakeEchoDevice());
    ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    EXPECT_EQ(AdapterOf(m).TransferMode, TRANSFER_MODE_IO32);
    EXPECT_EQ(AdapterOf(m).WindowAddress, reinterpret_cast<ULONG_PTR>(m.window()));
    EXPECT_EQ(static_cast<std::uint64_t>(m.access_range(3).RangeStart), cfg.services.mem_base);
    EXPECT_EQ(m.set_window_speeds(), std::vector<std::uint8_t>{0x4A});
}

TEST(FindMemoryWindow, ReportedWindowCountOfZeroRunsThroughAll256Windows)
{
    for (const bool lastMatches : {true, false}) {
        SCOPED_TRACE(lastMatches ? "window 255 matches" : "no window matches");
        sim::MachineConfig cfg = Config("mmspd=3");
        // A count of 256 does not fit in one byte and is reported as 0, so the search must read 0
        // as 256 and not as an adapter without windows. The expected list is GetSSInfo,
        // InquireAdapter, 256 GetWindow calls and one closing call, 259 in all.
        std::vector<sim::SsWindow> windows(256, WindowAt(0xC8000));
        if (lastMatches) windows[255] = WindowAt(cfg.services.mem_base);
        sim::SsAdapter adapter = Adapter(windows);
        adapter.report_zero_windows = true;
        cfg.services.adapters = {adapter};
        sim::Machine m(cfg, sim::MakeEchoDevice());
        ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
        std::vector<std::uint8_t> expected = {kGetSSInfo, kInquire};
        expected.insert(expected.end(), 256, kGetWindow);
        // After window 255 the next adapter is asked (and there is none).
        expected.push_back(lastMatches ? kSetWindow : kGetSSInfo);
        EXPECT_EQ(m.ss_calls(), expected);
        if (lastMatches) {
            ASSERT_EQ(m.set_window_calls().size(), 1u);
            EXPECT_EQ(m.set_window_calls()[0].BH, 255);
        }
    }
}

TEST(FindMemoryWindow, SetWindowRepeatsGetWindowsValuesButTheSpeed)
{
    struct RegsCase {
        const char* name;
        sim::SsWindow window;
        std::uint16_t di;
        std::uint32_t edi;
    };
    sim::SsWindow units = WindowAt(0xD0000, 0x03);
    units.socket = 0x01;
    units.size = 0x2000;
    // Differs from the 0x4A expected below, so repeating the old speed would fail the test.
    units.speed = 0x1A;
    sim::SsWindow whole = units;
    whole.socket = 0x11;
    // A decoy: with bit 0x10 set the unit base must be ignored, and 0x0F0F would show up in DI if
    // it were not.
    whole.base_units = 0x0F0F;
    whole.base32 = 0xD0000;
    // With a 32-bit base, EDI carries all of 0xD0000 and DI is its low half, 0x0000. With units
    // both read 0x00D0.
    const RegsCase cases[] = {
        {"base in 4096-byte units", units, 0x00D0, 0x00D0},
        {"32-bit base", whole, 0x0000, 0xD0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::MachineConfig cfg = Config("mmspd=1");
        // The match sits at adapter 1, window 1, behind two misses, so AL and BH are right only if
        // SetWindow names the place where the search stopped.
        cfg.services.adapters = {Adapter({WindowAt(0xC8000)}), Adapter({WindowAt(0xC0000), c.window})};
        sim::Machine m(cfg, sim::MakeEchoDevice());
        ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
        ASSERT_EQ(m.set_window_calls().size(), 1u);
        const SOCKET_SERVICES_REGS r = m.set_window_calls()[0];
        EXPECT_EQ(r.AH, SS_SET_WINDOW);
        EXPECT_EQ(r.AL, 1);
        EXPECT_EQ(r.BH, 1);
        EXPECT_EQ(r.BL, c.window.socket);
        EXPECT_EQ(r.CX, c.window.size);
        EXPECT_EQ(r.DH, c.window.state);
        EXPECT_EQ(r.DL, 0x4A);
        EXPECT_EQ(r.DI, c.di);
        EXPECT_EQ(r.EDI, c.edi);
    }
}

}  // namespace
}  // namespace bringup_test
