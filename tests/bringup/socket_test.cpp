// Socket controller timing: finding the socket that holds the card, fast
// timing on request, and the old values back through HwAdapterState.
#include <algorithm>
#include <functional>

#include "support/bringup_kit.h"
#include "support/adapter_of.h"

namespace bringup_test {
namespace {

// The values fast timing leaves in six consecutive registers, in register order: the same three
// values twice.
constexpr std::array<std::uint8_t, 6> kFast = {0, 2, 0, 0, 2, 0};

// Reads six registers upwards from first: 0x3A to 0x3F for socket A, 0x7A to 0x7F for socket B.
std::array<std::uint8_t, 6> Timings(sim::Machine& m, std::uint8_t first)
{
    std::array<std::uint8_t, 6> t{};
    for (int i = 0; i < 6; ++i) t[i] = m.socket_register(static_cast<std::uint8_t>(first + i));
    return t;
}

// Every index written to the controller in order, repeats included, so callers can count how often
// a register was selected.
std::vector<std::uint32_t> IndicesAddressed(const sim::Trace& trace)
{
    return trace.Writes(sim::Reg::ControllerIndex);
}

// True when the index was selected at least once, whether its data was then read or written.
bool Addressed(const sim::Trace& trace, std::uint8_t index)
{
    const auto indices = IndicesAddressed(trace);
    return std::find(indices.begin(), indices.end(), index) != indices.end();
}

struct DetectCase {
    const char* name;
    // Gets the command block address of the configured card, so a row can place a window on it or
    // just beside it.
    std::function<void(sim::SocketSetup&, std::uint16_t commandBase)> setup;
    // 0 for socket A, 1 for socket B, and 0xFF when no socket may be used.
    UCHAR socket;
};

// Detection has to pass the identification, then the chip information toggle, then a window match.
// A row that fails at any stage must leave both sockets with their old timings. In a matching row
// only the socket found gets the fast values, and its old ones are saved in the adapter record.
TEST(SocketController, DetectsTheSocketDecodingTheCommandBlock)
{
    // The two sets differ from each other and from kFast in every position, so swapped sockets or
    // a skipped register cannot go unnoticed.
    const std::array<std::uint8_t, 6> a = {1, 6, 3, 1, 6, 3};
    const std::array<std::uint8_t, 6> b = {2, 7, 4, 2, 7, 4};
    // In each socket, window 1 counts only while window 0 is disabled. An enabled window 0 at
    // 0x1F0 therefore hides a matching window 1 and the result is 0xFF. The start must equal the
    // command block address exactly, and a matching start in a disabled window does not count.
    const DetectCase cases[] = {
        {"no controller (index port floats)",
         [](auto& s, auto base) {
             s.kind = sim::SocketControllerKind::Absent;
             s.socket_a.io0_enabled = true, s.socket_a.io0_start = base;
         },
         0xFF},
        {"identification other than 0x82",
         [](auto& s, auto base) {
             s.kind = sim::SocketControllerKind::OtherVendor;
             s.socket_a.io0_enabled = true, s.socket_a.io0_start = base;
         },
         0xFF},
        {"chip information does not alternate",
         [](auto& s, auto base) {
             s.kind = sim::SocketControllerKind::IntelOnly;
             s.socket_a.io0_enabled = true, s.socket_a.io0_start = base;
         },
         0xFF},
        // Only the pair 0xE2, 0x22 (in either order) is the Cirrus toggle.
        {"chip information 0xE2 twice",
         [](auto& s, auto base) {
             s.chip_information = {0xE2};
             s.socket_a.io0_enabled = true, s.socket_a.io0_start = base;
         },
         0xFF},
        {"chip information 0x22 twice",
         [](auto& s, auto base) {
             s.chip_information = {0x22};
             s.socket_a.io0_enabled = true, s.socket_a.io0_start = base;
         },
         0xFF},
        {"a lone 0xE2: only bit 7 toggles",
         [](auto& s, auto base) {
             s.chip_information = {0xE2, 0x62};
             s.socket_a.io0_enabled = true, s.socket_a.io0_start = base;
         },
         0xFF},
        {"a lone 0xE2 after another value",
         [](auto& s, auto base) {
             s.chip_information = {0xA2, 0xE2};
             s.socket_a.io0_enabled = true, s.socket_a.io0_start = base;
         },
         0xFF},
        {"chip information read in the other phase: 0x22, then 0xE2",
         [](auto& s, auto base) {
             s.chip_information = {0x22, 0xE2};
             s.socket_a.io0_enabled = true, s.socket_a.io0_start = base;
         },
         0},
        {"socket A, I/O window 0", [](auto& s, auto base) { s.socket_a.io0_enabled = true, s.socket_a.io0_start = base; },
         0},
        {"socket A, I/O window 1 only",
         [](auto& s, auto base) { s.socket_a.io1_enabled = true, s.socket_a.io1_start = base; }, 0},
        {"socket A's window 1 is not looked at while window 0 is enabled",
         [](auto& s, auto base) {
             s.socket_a.io0_enabled = true, s.socket_a.io0_start = 0x1F0;
             s.socket_a.io1_enabled = true, s.socket_a.io1_start = base;
         },
         0xFF},
        {"socket B, I/O window 0", [](auto& s, auto base) { s.socket_b.io0_enabled = true, s.socket_b.io0_start = base; },
         1},
        {"socket B, I/O window 1 only",
         [](auto& s, auto base) { s.socket_b.io1_enabled = true, s.socket_b.io1_start = base; }, 1},
        {"a window start that is not the command block",
         [](auto& s, auto base) {
             s.socket_a.io0_enabled = true, s.socket_a.io0_start = static_cast<std::uint16_t>(base + 8);
             s.socket_b.io0_enabled = true, s.socket_b.io0_start = static_cast<std::uint16_t>(base + 0x100);
         },
         0xFF},
        {"window disabled, start matches",
         [](auto& s, auto base) { s.socket_a.io0_start = base, s.socket_b.io0_start = base; }, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::MachineConfig cfg = Config("fast");
        cfg.socket.socket_a.timings = a;
        cfg.socket.socket_b.timings = b;
        // Applied after the timings are set, so a row changes only the controller kind, its chip
        // information or the windows.
        c.setup(cfg.socket, static_cast<std::uint16_t>(cfg.card.command_base));
        sim::Machine m(cfg, sim::MakeEchoDevice());
        ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
        const AdapterRecord& rec = AdapterOf(m);
        EXPECT_EQ(rec.ControllerSocket, c.socket);
        // An 82365SL has its chip information read exactly twice.
        const bool identified = cfg.socket.kind != sim::SocketControllerKind::Absent &&
                                cfg.socket.kind != sim::SocketControllerKind::OtherVendor;
        const auto indices = IndicesAddressed(m.trace());
        // 0x1F selects the chip information. It is read twice to see the value alternate, and not
        // at all if the identification has already failed.
        EXPECT_EQ(std::count(indices.begin(), indices.end(), 0x1Fu), identified ? 2 : 0);

        const auto& saved = rec.SavedTimings;
        if (c.socket == 0xFF) {
            // A failed detection may read the controller but must not write to its registers.
            EXPECT_TRUE(m.socket_writes().empty());
            EXPECT_EQ(Timings(m, 0x3A), a);
            EXPECT_EQ(Timings(m, 0x7A), b);
        } else {
            // The registers of socket B lie 0x40 above those of socket A, so 0x3A becomes 0x7A.
            const std::uint8_t first = c.socket == 0 ? 0x3A : 0x7A;
            EXPECT_EQ(Timings(m, first), kFast);
            // The other socket may hold a different card, so its timings must stay as they were.
            EXPECT_EQ(Timings(m, c.socket == 0 ? 0x7A : 0x3A), c.socket == 0 ? b : a);
            EXPECT_EQ(std::vector<std::uint8_t>(saved, saved + 6),
                      std::vector<std::uint8_t>((c.socket == 0 ? a : b).begin(), (c.socket == 0 ? a : b).end()));
            std::vector<std::uint8_t> written;
            for (int i = 0; i < 6; ++i) written.push_back(static_cast<std::uint8_t>(first + i));
            // The list is exact: six writes in ascending order, each register once.
            EXPECT_EQ(m.socket_writes(), written);
        }
        // A match on socket A never looks at socket B.
        if (c.socket == 0) {
            // 0x46 is index 0x06 moved up by the 0x40 of socket B.
            EXPECT_FALSE(Addressed(m.trace(), 0x46));
        }
        EXPECT_TRUE(m.violations().empty());
    }
}

// Goes through the whole life of the timings for each socket: found at start, replaced by the fast
// values, then written back by HwAdapterState from the adapter record.
TEST(SocketController, AdapterStateRestoresTheTimingsFoundAtStart)
{
    for (const bool socketB : {false, true}) {
        SCOPED_TRACE(socketB ? "socket B" : "socket A");
        sim::MachineConfig cfg = Config("hs0");
        // A reference into cfg, so the settings below reach the configuration that the machine is
        // built from.
        sim::SocketWindowSetup& socket = socketB ? cfg.socket.socket_b : cfg.socket.socket_a;
        socket.io0_enabled = true;
        socket.io0_start = static_cast<std::uint16_t>(cfg.card.command_base);
        socket.timings = {5, 9, 4, 3, 8, 1};
        const std::uint8_t first = socketB ? 0x7A : 0x3A;
        sim::Machine m(cfg, sim::MakeEchoDevice());
        ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
        ASSERT_EQ(Timings(m, first), kFast);

        // Saving the state touches no hardware at all.
        const auto accesses = m.socket_port_accesses();
        // Clearing drops the writes made at start, so the data list checked at the end holds the
        // two restores alone. The port access count is kept apart from the trace, which is why it
        // is compared with an earlier reading.
        m.trace().Clear();
        EXPECT_TRUE(m.CallAdapterState(true));
        EXPECT_EQ(m.socket_port_accesses(), accesses);
        EXPECT_EQ(CardAccesses(m.trace()), 0u);

        // The argument false asks for the restore and true for the save.
        EXPECT_TRUE(m.CallAdapterState(false));
        EXPECT_EQ(Timings(m, first), socket.timings);
        // Restoring twice writes the same saved values twice.
        EXPECT_TRUE(m.CallAdapterState(false));
        EXPECT_EQ(Timings(m, first), socket.timings);
        std::vector<std::uint8_t> once;
        for (int i = 0; i < 6; ++i) once.push_back(static_cast<std::uint8_t>(first + i));
        std::vector<std::uint8_t> expected = once;  // the fast values at start
        expected.insert(expected.end(), once.begin(), once.end());
        expected.insert(expected.end(), once.begin(), once.end());
        // Eighteen writes in all: six for the fast values at start and six for each of the two
        // restores.
        EXPECT_EQ(m.socket_writes(), expected);
        const auto data = m.trace().Writes(sim::Reg::ControllerData);
        // The saved values are the same the second time, so a restore does not use them up or
        // replace them with what it finds in the registers.
        EXPECT_EQ(data, (std::vector<std::uint32_t>{5, 9, 4, 3, 8, 1, 5, 9, 4, 3, 8, 1}));
        EXPECT_TRUE(m.violations().empty());
    }
}

TEST(SocketController, WithoutFastTimingTheControllerIsNeverTouched)
{
    sim::MachineConfig cfg = Config("mmio poll0");
    // The socket would match if it were searched for, so the zero count at the end comes from the
    // missing option and not from a failed detection.
    cfg.socket.socket_a.io0_enabled = true;
    cfg.socket.socket_a.io0_start = static_cast<std::uint16_t>(cfg.card.command_base);
    sim::Machine m(cfg, sim::MakeEchoDevice());
    ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    EXPECT_EQ(AdapterOf(m).ControllerSocket, 0xFF);
    // With ControllerSocket at 0xFF there are no saved values to write back, and both calls still
    // report success.
    EXPECT_TRUE(m.CallAdapterState(false));
    EXPECT_TRUE(m.CallAdapterState(true));
    EXPECT_EQ(m.socket_port_accesses(), 0u);
}

TEST(SocketController, UnrecognisedControllerMakesAdapterStateTouchNothing)
{
    sim::MachineConfig cfg = Config("fast");
    // This kind passes the identification but fails the chip information toggle, so detection gets
    // part of the way before it gives up.
    cfg.socket.kind = sim::SocketControllerKind::IntelOnly;
    sim::Machine m(cfg, sim::MakeEchoDevice());
    ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    const auto accesses = m.socket_port_accesses();
    // Shows that detection really ran; otherwise the unchanged count after the restore would prove
    // little.
    EXPECT_GT(accesses, 0u);
    m.trace().Clear();
    EXPECT_TRUE(m.CallAdapterState(false));
    EXPECT_EQ(m.socket_port_accesses(), accesses);
    EXPECT_EQ(CardAccesses(m.trace()), 0u);
    EXPECT_TRUE(m.socket_writes().empty());
}

// Both keywords ask for the same steps. Running them twice would save the fast values over the
// original ones, and a later restore would then write back the wrong timings.
TEST(SocketController, FastAndHs0TogetherRunTheStepsOnce)
{
    sim::MachineConfig cfg = Config("fast hs0");
    cfg.socket.socket_a.io0_enabled = true;
    cfg.socket.socket_a.io0_start = static_cast<std::uint16_t>(cfg.card.command_base);
    sim::Machine m(cfg, sim::MakeEchoDevice());
    ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    const auto indices = IndicesAddressed(m.trace());
    EXPECT_EQ(std::count(indices.begin(), indices.end(), 0x00u), 1);  // identification read once
    // Six writes are one pass over the timing registers; a second pass would make twelve.
    EXPECT_EQ(m.socket_writes().size(), 6u);
}

}  // namespace
}  // namespace bringup_test
