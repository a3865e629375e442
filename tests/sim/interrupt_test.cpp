// The interrupt controller between the card's line and the miniport: an
// edge is delivered only while its line is still high, a line that falls
// before the acknowledge gives a spurious interrupt the port keeps to
// itself, a masked or in-service edge that falls is gone, and the
// early-interrupt fault delivers one on purpose.
#include "fake_miniport.h"

namespace {

using fake::hooks;
using fake::Joined;

class Interrupts : public fake::Port {};

TEST_F(Interrupts, AnEdgeWhoseLineFellBeforeTheAcknowledgeIsSpuriousAndNotPassedOn)
{
    sim::Machine& m = Loaded();
    // The line rises and falls again inside HwStartIo (the miniport reads
    // the status register): the controller had signalled, nothing is left.
    hooks().start_io = [&](fake::Extension* e, PSCSI_REQUEST_BLOCK srb) {
        e->current = srb;
        dev->RaiseLine();
        ScsiPortReadPortUchar(e->control);      // the card samples the high line
        ScsiPortReadPortUchar(e->command + 7);  // a status read drops it
        return TRUE;
    };
    auto r = m.Submit(Tur());
    m.RunFor(1000);
    EXPECT_EQ(ext()->interrupts, 0);
    EXPECT_FALSE(r->completed());
    EXPECT_EQ(m.spurious_interrupts(), 1u);
    EXPECT_FALSE(m.interrupt_latched());
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

TEST_F(Interrupts, AnEdgeWhoseLineStaysHighIsDeliveredOnce)
{
    sim::Machine& m = Loaded();
    auto r = m.Submit(Tur());
    dev->raise_at = m.clock().Now() + 100;
    m.RunFor(1000);
    EXPECT_EQ(ext()->interrupts, 1);
    EXPECT_TRUE(r->completed());
    EXPECT_EQ(m.spurious_interrupts(), 0u);
}

TEST_F(Interrupts, EnablingTheInterruptDeliversNoEdgeWhoseLineHasFallen)
{
    // The device interrupts while discovery runs with the interrupt
    // disabled, and discovery reads the status: nothing is left to deliver.
    hooks().disabled_routine = [&](fake::Extension* e) {
        dev->RaiseLine();
        ScsiPortReadPortUchar(e->control);
        ScsiPortReadPortUchar(e->command + 7);
    };
    sim::Machine& m = Make();
    m.Load();
    EXPECT_FALSE(m.interrupt_latched());
    m.RunFor(1000);
    EXPECT_EQ(ext()->interrupts, 0);
    EXPECT_EQ(m.spurious_interrupts(), 0u);
}

TEST_F(Interrupts, AnEdgeThatFallsWhileTheRoutineIsInServiceIsGone)
{
    sim::Machine& m = Loaded();
    // The interrupt routine itself makes the device interrupt again and
    // acknowledges it before it returns (a polled next block).
    hooks().interrupt = [&](fake::Extension* e) {
        ++e->interrupts;
        ScsiPortReadPortUchar(e->command + 7);
        if (e->interrupts == 1) {
            dev->RaiseLine();
            ScsiPortReadPortUchar(e->control);
            ScsiPortReadPortUchar(e->command + 7);
        }
        return TRUE;
    };
    m.Submit(Tur());
    dev->raise_at = m.clock().Now() + 10;
    m.RunFor(1000);
    EXPECT_EQ(ext()->interrupts, 1);
    EXPECT_EQ(m.spurious_interrupts(), 0u);
}

TEST_F(Interrupts, TheEarlyInterruptFaultDeliversOneAtEachCommandWrite)
{
    sim::MachineConfig config;
    config.card.early_interrupt = true;
    sim::Machine& m = Loaded(config);
    std::vector<std::uint8_t> seen;
    hooks().start_io = [&](fake::Extension* e, PSCSI_REQUEST_BLOCK srb) {
        e->current = srb;
        ScsiPortWritePortUchar(e->command + 7, 0xA0);  // a command; the device raises nothing
        return TRUE;
    };
    hooks().interrupt = [&](fake::Extension* e) {
        seen.push_back(ScsiPortReadPortUchar(e->command + 7));
        return fake::DefaultInterrupt(e);
    };
    dev->status = 0xD0;  // still busy with the command
    for (int i = 0; i < 2; ++i) {
        auto r = m.Run(Tur(), 1000);
        EXPECT_TRUE(r->completed());
    }
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0xD0, 0xD0}));
    EXPECT_FALSE(dev->InterruptLine());  // the device never raised its line
}

}  // namespace
