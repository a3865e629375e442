// The card: burst policing on the data-path register, the data paths, the
// window, the interrupt latch and a pulled card.
#include "fake_miniport.h"

namespace {

using fake::hooks;
using fake::Joined;

// Drives a simulated card through the port and window calls a driver makes, then judges the result
// by the bytes moved, the violations the machine recorded and the interrupts the fake driver
// counted. Data moves in bursts: 0x51 then 0x58 open one, 0x5C or 0x5D may switch it to 32-bit or
// window transfers, and those step back through 0x58 before 0x50 ends it. Loaded() comes before
// any use of ext() or dev, and hooks that must act during loading are set before it.
constexpr UCHAR kOpen = 0x51, kSelect = 0x58, kIo32 = 0x5C, kWindow = 0x5D, kIdle = 0x50;

class Card : public fake::Port {
protected:
    // The data-path register sits one byte above the control port.
    void Path(UCHAR value) { ScsiPortWritePortUchar(ext()->control + 1, value); }
    // Data16 and Data32 give the same port address; the width of an access comes from the call it
    // is passed to.
    PUSHORT Data16() { return reinterpret_cast<PUSHORT>(ext()->command); }
    PULONG Data32() { return reinterpret_cast<PULONG>(ext()->command); }
};

// One step of a data-path scenario.
enum class Op { Path, Read16, Block16, Block32, Window };
struct Step {
    Op op;
    // Read only for Op::Path; the transfer steps leave it at zero.
    UCHAR value = 0;
};

TEST_F(Card, BurstSequencesArePoliced)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // A legal case must also leave the register at kIdle, so its steps have to close whatever
        // they open.
        bool legal;
    };
    const Case cases[] = {
        {"16-bit burst", {{Op::Path, kOpen}, {Op::Path, kSelect}, {Op::Block16}, {Op::Path, kIdle}}, true},
        {"32-bit burst",
         {{Op::Path, kOpen}, {Op::Path, kSelect}, {Op::Path, kIo32}, {Op::Block32}, {Op::Path, kSelect}, {Op::Path, kIdle}},
         true},
        {"window burst",
         {{Op::Path, kOpen}, {Op::Path, kSelect}, {Op::Path, kWindow}, {Op::Window}, {Op::Window}, {Op::Path, kSelect},
          {Op::Path, kIdle}},
         true},
        {"empty window burst",
         {{Op::Path, kOpen}, {Op::Path, kSelect}, {Op::Path, kWindow}, {Op::Path, kSelect}, {Op::Path, kIdle}}, true},
        {"closing pair", {{Op::Path, kSelect}, {Op::Path, kIdle}}, true},
        {"single read between bursts", {{Op::Read16}}, true},
        {"32-bit outside a 0x5C burst", {{Op::Block32}}, false},
        {"32-bit in a 16-bit burst", {{Op::Path, kOpen}, {Op::Path, kSelect}, {Op::Block32}, {Op::Path, kIdle}}, false},
        {"window copy in a 32-bit burst",
         {{Op::Path, kOpen}, {Op::Path, kSelect}, {Op::Path, kIo32}, {Op::Window}, {Op::Path, kSelect}, {Op::Path, kIdle}},
         false},
        {"16-bit block between bursts", {{Op::Block16}}, false},
        {"16-bit block in a 32-bit burst",
         {{Op::Path, kOpen}, {Op::Path, kSelect}, {Op::Path, kIo32}, {Op::Block16}, {Op::Path, kSelect}, {Op::Path, kIdle}},
         false},
        {"0x5C without 0x58", {{Op::Path, kOpen}, {Op::Path, kIo32}, {Op::Path, kSelect}, {Op::Path, kIdle}}, false},
        {"0x51 twice", {{Op::Path, kOpen}, {Op::Path, kOpen}, {Op::Path, kSelect}, {Op::Path, kIdle}}, false},
        {"0x50 right after 0x51", {{Op::Path, kOpen}, {Op::Path, kIdle}}, false},
        {"unknown value", {{Op::Path, 0x42}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Hooks are reset and the port loaded again for each case, because violations or a
        // register value carried over from an earlier case would spoil the verdict.
        hooks() = fake::Hooks{};
        sim::Machine& m = Loaded();
        // Large enough for the longest step: 4 units of 32 bits are 16 bytes.
        std::uint8_t buffer[64] = {};
        for (const Step& s : c.steps) {
            switch (s.op) {
            case Op::Path: Path(s.value); break;
            case Op::Read16: ScsiPortReadPortUshort(Data16()); break;
            case Op::Block16: ScsiPortReadPortBufferUshort(Data16(), reinterpret_cast<PUSHORT>(buffer), 4); break;
            case Op::Block32: ScsiPortReadPortBufferUlong(Data32(), reinterpret_cast<PULONG>(buffer), 4); break;
            case Op::Window: PlatformWindowCopyIn(m.window(), buffer, 4); break;
            }
        }
        if (c.legal) {
            EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
            EXPECT_EQ(m.data_path_register(), kIdle);
        } else {
            EXPECT_FALSE(m.violations().empty());
            // Matching the text ties the failure to burst policing; a violation of some other rule
            // would not satisfy the case.
            EXPECT_TRUE(HasViolation("data path")) << Joined(m.violations());
        }
    }
}

TEST_F(Card, ThirtyTwoBitAccessesMoveTwoDeviceWordsLowWordFirstInOneBlock)
{
    sim::Machine& m = Loaded();
    m.trace().Enable();
    // The device hands out words that count up from here, so 0x1234 to 0x1237 arrive as 34 12 35
    // 12 36 12 37 12 and a swapped word or byte shows at once.
    dev->next_word = 0x1234;
    std::uint8_t buffer[8] = {};
    Path(kOpen);
    Path(kSelect);
    Path(kIo32);
    ScsiPortReadPortBufferUlong(Data32(), reinterpret_cast<PULONG>(buffer), 2);
    Path(kSelect);
    Path(kIdle);
    const std::uint8_t expected[8] = {0x34, 0x12, 0x35, 0x12, 0x36, 0x12, 0x37, 0x12};
    EXPECT_EQ(0, std::memcmp(buffer, expected, 8));
    EXPECT_EQ(dev->block_reads, 1);  // one bulk call, not one per word
    EXPECT_EQ(dev->single_reads, 0);
    ASSERT_EQ(m.trace().Count(sim::EventKind::BlockRead), 1u);
    for (const sim::Event& e : m.trace().events()) {
        if (e.kind == sim::EventKind::BlockRead) {
            // The trace counts in units of the access width: two 32-bit units, although four
            // device words moved.
            EXPECT_EQ(e.count, 2u);
            EXPECT_EQ(e.width, 32);
        }
    }

    // Writes: the low word of each unit goes first.
    const std::uint32_t units[2] = {0xBBBBAAAA, 0xDDDDCCCC};
    Path(kOpen);
    Path(kSelect);
    Path(kIo32);
    ScsiPortWritePortBufferUlong(Data32(), const_cast<PULONG>(units), 2);
    Path(kSelect);
    Path(kIdle);
    EXPECT_EQ(dev->written, (std::vector<std::uint16_t>{0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD}));
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

TEST_F(Card, WindowCopiesAliasTheDataRegisterAndAreChecked)
{
    sim::Machine& m = Loaded();
    // 4096 bytes for the window plus 8 guard bytes of 0xEE. The guard also leaves room for the
    // 1025-unit request below, which is 4100 bytes.
    std::vector<std::uint8_t> buffer(4096 + 8, 0xEE);
    Path(kOpen);
    Path(kSelect);
    Path(kWindow);
    // The count is in 32-bit units, so 1024 units are 4096 bytes.
    PlatformWindowCopyIn(m.window(), buffer.data(), 1024);  // the whole window
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[1], 0x01);
    // The copy carries 2048 words counting up from 0x0100. The last is 0x0100 + 0x07FF = 0x08FF,
    // stored as FF 08.
    EXPECT_EQ(buffer[4094], 0xFF);
    EXPECT_EQ(buffer[4095], 0x08);
    EXPECT_EQ(buffer[4096], 0xEE);  // nothing past the count
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());

    PlatformWindowCopyIn(m.window(), buffer.data(), 1025);  // one unit too many
    EXPECT_TRUE(HasViolation("overruns"));
    // Four bytes into the window is refused even for a single unit: a copy has to name the
    // window's base address.
    PlatformWindowCopyOut(m.window() + 4, buffer.data(), 1);  // not the window's address
    EXPECT_TRUE(HasViolation("linear address"));
    Path(kSelect);
    Path(kIdle);
    EXPECT_EQ(dev->block_reads, 1);  // the refused copies never reached the device
    EXPECT_TRUE(dev->written.empty());

    sim::MachineConfig cfg;
    cfg.card.window_present = false;
    hooks() = fake::Hooks{};
    sim::Machine& bare = Loaded(cfg);
    EXPECT_EQ(bare.window(), nullptr);
    int dummy[4];
    // With no window there is no address to pass, so one local array serves as both window and
    // buffer. No burst is open either, yet the missing window has to be reported.
    PlatformWindowCopyIn(dummy, dummy, 1);
    EXPECT_TRUE(HasViolation("without a memory window"));
}

TEST_F(Card, ThePortBufferCallsMoveOddlyAlignedBuffers)
{
    sim::Machine& m = Loaded();
    std::vector<std::uint8_t> bytes(11, 0);
    Path(kOpen);
    Path(kSelect);
    // Starting at offset 1 puts each word at an odd offset. Five words fill bytes 1 to 10, the
    // last being 0x0104, and byte 0 shows that nothing was written in front.
    ScsiPortReadPortBufferUshort(Data16(), reinterpret_cast<PUSHORT>(bytes.data() + 1), 5);
    Path(kIdle);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(bytes[2], 0x01);
    EXPECT_EQ(bytes[9], 0x04);
    EXPECT_EQ(bytes[10], 0x01);
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

TEST_F(Card, InterruptLineIsEdgeLatched)
{
    sim::Machine& m = Loaded();
    dev->status = 0x50;
    // raise_at is a point on the machine's clock, not a delay, which is why the later raises add
    // to Now().
    dev->raise_at = 1000;
    m.RunFor(5000);
    EXPECT_EQ(ext()->interrupts, 1);  // the fake reads status, which drops the line

    // A line that stays high makes one edge: one delivery.
    hooks().interrupt = [](fake::Extension* e) {
        ++e->interrupts;
        return TRUE;  // and never acknowledges the device
    };
    dev->raise_at = m.clock().Now() + 10;
    m.RunFor(5000);
    EXPECT_EQ(ext()->interrupts, 2);
    EXPECT_TRUE(dev->InterruptLine());
    // Dropped and raised again: a new edge.
    dev->DropLine();
    // Time passes with the line low before it is raised again; the next delivery depends on that
    // low level coming in between.
    m.RunFor(1);
    dev->raise_at = m.clock().Now() + 10;
    m.RunFor(100);
    EXPECT_EQ(ext()->interrupts, 3);
}

TEST_F(Card, NoInterruptIsDeliveredWhenTheConfigurationDropsIt)
{
    // Runs the default adapter search first and then clears level and vector, so the interrupt is
    // the one thing missing from an otherwise normal configuration. It is installed before
    // Loaded() because the search is part of loading.
    hooks().find_adapter = [](fake::Extension* e, char* args, PORT_CONFIGURATION_INFORMATION* c, BOOLEAN* again) {
        const ULONG status = fake::DefaultFindAdapter(e, args, c, again);
        c->BusInterruptLevel = 0;
        c->BusInterruptVector = 0;
        return status;
    };
    sim::Machine& m = Loaded();
    EXPECT_FALSE(m.interrupt_connected());
    dev->raise_at = 10;
    m.RunFor(1000);
    EXPECT_EQ(ext()->interrupts, 0);
}

TEST_F(Card, APulledCardFloatsAndDropsItsLine)
{
    sim::Machine& m = Loaded();
    dev->status = 0x50;
    // Allows one more access: the first status read returns 0x50, and the next finds the card gone
    // and reads all ones.
    m.PullCardAfterAccesses(1);
    fake::Extension* e = ext();
    EXPECT_EQ(ScsiPortReadPortUchar(e->control), 0x50);  // the one access still answered
    EXPECT_EQ(ScsiPortReadPortUchar(e->control), 0xFF);
    EXPECT_EQ(ScsiPortReadPortUshort(reinterpret_cast<PUSHORT>(e->command)), 0xFFFF);
    std::uint32_t units[2] = {0, 0};
    // The data path is idle here, so with a card in place this read would be a violation, as the
    // empty-card test below shows.
    ScsiPortReadPortBufferUlong(reinterpret_cast<PULONG>(e->command), units, 2);  // no policing either
    EXPECT_EQ(units[0], 0xFFFFFFFFu);
    EXPECT_EQ(m.window()[0x18], 0xFF);
    dev->RaiseLine();  // nothing carries it to the host any more
    m.RunFor(100);
    EXPECT_EQ(e->interrupts, 0);
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());

    // Putting the card back restores both views: the control port shows the device's status again
    // and the window its own contents.
    m.SetCardPresent(true);
    EXPECT_EQ(ScsiPortReadPortUchar(e->control), 0x50);
    EXPECT_EQ(m.window()[0x18], 0x69);
}

TEST_F(Card, AnEmptyCardFloatsButStillPolicesItsDataPath)
{
    sim::MachineConfig cfg;
    cfg.card.empty = true;
    sim::Machine& m = Loaded(cfg);
    EXPECT_EQ(ScsiPortReadPortUchar(ext()->command + 7), 0xFF);
    EXPECT_EQ(ScsiPortReadPortUchar(ext()->command + 6), 0xFF);
    // Checked before the block read, so that the violation found at the end can only come from
    // that read.
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
    std::uint32_t unit = 0;
    // A 32-bit read with no 0x5C burst open: the data floats to all ones and the access is still
    // reported, unlike with a pulled card.
    ScsiPortReadPortBufferUlong(Data32(), &unit, 1);
    EXPECT_EQ(unit, 0xFFFFFFFFu);
    EXPECT_TRUE(HasViolation("data path"));
}

TEST_F(Card, EchoDeviceHoldsOnlyTheDriveHeadRegister)
{
    // Builds its own machine, since this test needs another device. The driver entry must be set
    // before Load(), and the extension is fetched from this machine, not through ext().
    sim::Machine m({}, sim::MakeEchoDevice());
    m.SetDriverEntry(fake::DriverEntry);
    m.Load();
    auto* e = fake::Ext(m.device_extension());
    ScsiPortWritePortUchar(e->command + 6, 0xA0);
    ScsiPortWritePortUchar(e->command + 4, 0x12);
    EXPECT_EQ(ScsiPortReadPortUchar(e->command + 6), 0xA0);
    // The 0x12 written to this register is dropped, while the drive/head register returns its
    // 0xA0.
    EXPECT_EQ(ScsiPortReadPortUchar(e->command + 4), 0x00);
    EXPECT_EQ(ScsiPortReadPortUchar(e->command + 7), 0x00);
    EXPECT_EQ(ScsiPortReadPortUchar(e->control), 0x00);
    EXPECT_FALSE(m.device()->InterruptLine());
    // The device never schedules an event of its own, so it gives the clock nothing to run to.
    EXPECT_EQ(m.device()->NextEventTime(), sim::kNever);
}

}  // namespace
