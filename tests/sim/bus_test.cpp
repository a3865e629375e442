// The bus timing model: cycle lengths from the socket controller's timing
// registers as they stand (and the window speed Socket Services holds),
// and every access of a whole request charged on the virtual clock.
#include "support/disk_stack.h"

namespace {

using intdisk_test::CdMachine;
using intdisk_test::Config;
using intdisk_test::FastCd;
using intdisk_test::RandomBytes;
using intdisk_test::ReadRequest;
using intdisk_test::Slice;

constexpr std::uint32_t kCommandBase = 0x170;
constexpr std::uint32_t kWindowBase = 0xD0000;

// The card in socket A's I/O window 0, and Socket Services knowing its
// memory window (so that "mmspd" has a window to set).
sim::MachineConfig CardInSocket(const std::string& options, std::array<std::uint8_t, 6> timings = {1, 6, 3, 1, 6, 3})
{
    sim::MachineConfig cfg = Config(options, true);
    cfg.socket.socket_a.io0_enabled = true;
    cfg.socket.socket_a.io0_start = kCommandBase;
    cfg.socket.socket_a.timings = timings;
    sim::SsAdapter adapter;
    sim::SsWindow window;
    window.base_units = kWindowBase / 4096;
    window.speed = 0x2A;  // 200 ns as found
    adapter.windows.push_back(window);
    cfg.services.adapters.push_back(adapter);
    return cfg;
}

std::unique_ptr<CdMachine> Cd(sim::MachineConfig cfg)
{
    sim::PacketSetup setup = FastCd();
    setup.max_block_bytes = 2048;
    return std::make_unique<CdMachine>(std::move(cfg), setup, RandomBytes(64 * 2048, 9));
}

TEST(BusTiming, CycleLengthsFollowTheRegistersAsTheyStand)
{
    struct Case {
        const char* name;
        sim::MachineConfig cfg;
        std::uint32_t io_ns;
        std::uint32_t window_ns;
    };
    sim::MachineConfig absent = CardInSocket("");
    absent.socket.kind = sim::SocketControllerKind::Absent;
    sim::MachineConfig elsewhere = CardInSocket("");
    elsewhere.socket.socket_a.io0_start = 0x300;
    sim::MachineConfig socket_b = CardInSocket("", {0, 0, 0, 0, 0, 0});
    socket_b.socket.socket_b = socket_b.socket.socket_a;
    socket_b.socket.socket_b.timings = {3, 10, 3, 1, 6, 3};
    socket_b.socket.socket_a.io0_start = 0x300;
    sim::MachineConfig no_services_window = CardInSocket("");
    no_services_window.services.adapters.clear();
    const Case cases[] = {
        // (setup + 1) + (command + 1) + (recovery + 1) clocks of 30 ns.
        {"reset values 1, 6, 3", CardInSocket(""), 13 * 30, 200},
        {"\"fast\" writes 0, 2, 0: below the card's best cycle", CardInSocket("fast"), 255, 200},
        {"slow set 0 with the prescaler of 16", CardInSocket("", {0x41, 6, 3, 0, 2, 0}), (17 + 7 + 4) * 30, 200},
        {"the card in socket B", socket_b, (4 + 11 + 4) * 30, 200},
        {"no socket controller: plain ISA", absent, 720, 200},
        {"the card in no socket window: plain ISA", elsewhere, 720, 200},
        {"no window known to Socket Services", no_services_window, 390, 250},
        {"mmspd=0: 100 ns", CardInSocket("mmspd=0"), 390, 100},
        {"mmspd=1: 400 ns", CardInSocket("mmspd=1"), 390, 400},
        {"mmspd=3: 800 ns", CardInSocket("fast mmspd=3"), 255, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cd = Cd(c.cfg);
        EXPECT_EQ(cd->m().bus().IoCycleNs(), c.io_ns);
        EXPECT_EQ(cd->m().bus().WindowCycleNs(), c.window_ns);
    }
    // Registers written after the start count from the next access.
    auto cd = Cd(CardInSocket(""));
    cd->m().set_socket_register(0x3A + 1, 10);
    EXPECT_EQ(cd->m().bus().IoCycleNs(), (2 + 11 + 4) * 30u);
}

// The bus time a trace's accesses cost: a byte or word access one I/O
// cycle, a 32-bit unit two, a window copy one window cycle per word.
std::uint64_t TraceBusNs(const sim::Trace& trace, std::uint64_t io_ns, std::uint64_t window_ns)
{
    std::uint64_t ns = 0;
    for (const sim::Event& e : trace.events()) {
        switch (e.kind) {
        case sim::EventKind::Read:
        case sim::EventKind::Write: ns += io_ns; break;
        case sim::EventKind::BlockRead:
        case sim::EventKind::BlockWrite: ns += std::uint64_t{e.count} * (e.width / 16) * io_ns; break;
        case sim::EventKind::WindowRead:
        case sim::EventKind::WindowWrite: ns += std::uint64_t{e.count} / 2 * window_ns; break;
        default: break;
        }
    }
    return ns;
}

TEST(BusTiming, EveryAccessOfARequestIsChargedOnTheClock)
{
    struct Case {
        const char* options;
        std::uint64_t data_ns;  // the 64 KiB of data alone
    };
    const Case cases[] = {
        {"pio", 32768ull * 390},
        {"", 32768ull * 390},  // 32-bit: half the accesses, each two cycles
        {"fast", 32768ull * 255},
        {"mmio mmspd=0", 32768ull * 100},
        {"mmio mmspd=2", 32768ull * 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        auto cd = Cd(CardInSocket(c.options));
        sim::Machine& m = cd->m();
        m.trace().Clear();
        const std::uint64_t charged = m.bus().charged_ns();
        const std::uint64_t start = m.clock().Now();
        auto r = m.Run(ReadRequest(8, 65536, 2048));
        ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r->Data(), Slice(cd->image, 8 * 2048, 65536));
        const std::uint64_t bus_ns = m.bus().charged_ns() - charged;
        EXPECT_EQ(bus_ns, TraceBusNs(m.trace(), m.bus().IoCycleNs(), m.bus().WindowCycleNs()));
        EXPECT_GT(bus_ns, c.data_ns);
        // Besides the data, about fifteen register accesses per DRQ block.
        EXPECT_LT(bus_ns, c.data_ns + 600 * std::uint64_t{m.bus().IoCycleNs()});
        // The clock went on by at least the bus time.
        EXPECT_GE((r->completed_at_us() - start) * 1000 + 1000, bus_ns);
        EXPECT_TRUE(m.violations().empty()) << m.violations().front();
    }
}

TEST(BusTiming, FastTimingShortensARequestByTheCyclesItSaves)
{
    std::uint64_t took[2] = {};
    for (int fast = 0; fast < 2; ++fast) {
        auto cd = Cd(CardInSocket(fast ? "pio fast" : "pio"));
        const std::uint64_t start = cd->m().clock().Now();
        auto r = cd->m().Run(ReadRequest(8, 65536, 2048));
        ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        took[fast] = r->completed_at_us() - start;
    }
    const std::uint64_t saved_us = 32768ull * (390 - 255) / 1000;  // 4.4 ms on the data words alone
    EXPECT_GE(took[0], took[1] + saved_us);
}

TEST(BusTiming, SwitchedOffAccessesTakeNoTime)
{
    sim::MachineConfig cfg = CardInSocket("");
    cfg.bus.enabled = false;
    auto cd = Cd(cfg);
    const std::uint64_t before = cd->m().clock().Now();
    cd->m().trace().Clear();
    for (int i = 0; i < 100; ++i) cd->m().CallInterrupt();  // status reads and nothing else
    EXPECT_EQ(cd->m().clock().Now(), before);
    EXPECT_EQ(cd->m().bus().charged_ns(), 0u);
}

}  // namespace
