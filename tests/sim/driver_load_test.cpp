// The driver itself loaded by the port driver model, with the echo device
// (a passive device that only holds its drive/head register).
#include <gtest/gtest.h>

#include "fake_miniport.h"
#include "frame/driver.h"
#include "sim/machine.h"
#include "support/adapter_of.h"

namespace {

using fake::Joined;

TEST(DriverLoad, TheDriverRegistersAsTheAdapterNeedsAndClaimsTheCard)
{
    sim::MachineConfig cfg;
    cfg.trace = true;
    sim::Machine m(cfg, sim::MakeEchoDevice());
    const sim::LoadResult r = m.Load();
    EXPECT_EQ(r.driver_entry_status, 0u);
    EXPECT_TRUE(r.hw_init_data_valid);
    EXPECT_EQ(r.find_adapter_status, SP_RETURN_FOUND);
    EXPECT_FALSE(r.again);
    EXPECT_TRUE(r.initialize_result);
    EXPECT_TRUE(r.disabled_interrupts_routine_ran);
    EXPECT_EQ(m.registration().HwDmaStarted, nullptr);
    // The echo device reads 0xA0 back at once: no stall in the wait for it,
    // and the interrupt stays.
    EXPECT_EQ(m.config_info().InterruptMode, Latched);
    EXPECT_TRUE(m.interrupt_connected());
    EXPECT_EQ(m.access_range(0).RangeLength, 8u);
    EXPECT_EQ(m.data_path_register(), 0x50);
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

TEST(DriverLoad, ASilentCardLosesItsInterruptAndRequestsFindNoDevice)
{
    sim::MachineConfig cfg;
    cfg.card.empty = true;
    sim::Machine m(cfg);
    const sim::LoadResult r = m.Load();
    EXPECT_EQ(r.find_adapter_status, SP_RETURN_FOUND);
    EXPECT_FALSE(m.interrupt_connected());
    EXPECT_EQ(AdapterOf(m).NoInterrupt, 1);
    sim::RequestSpec tur;
    tur.cdb = {0x00, 0, 0, 0, 0, 0};
    auto request = m.Run(tur, 1'000'000);
    EXPECT_TRUE(request->completed());
    EXPECT_EQ(request->srb_status(), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

}  // namespace
