// The poll timer: watching, driving a request without an interrupt, and
// ending the request when the card has gone or the system asks for it.
#include "support/bringup_kit.h"
#include "support/adapter_of.h"

namespace bringup_test {
namespace {

sim::PacketSetup PacketTiming(std::uint32_t command_busy_us)
{
    sim::PacketSetup setup;
    setup.timing.command_busy_us = command_busy_us;
    return setup;
}

std::unique_ptr<sim::Machine> LoadedCd(const std::string& arguments, sim::PacketSetup setup, std::uint32_t blocks = 32)
{
    auto m = std::make_unique<sim::Machine>(Config(arguments),
                                            sim::MakeCdRom(sim::MakeMemoryStore(CdImage(blocks)), setup));
    m->Load();
    EXPECT_EQ(AdapterOf(*m).DevicePresent, 1);
    // Discovery ran with the interrupt disabled and read every status it
    // raised: nothing is left for the controller to deliver, so the timer
    // meets the request under test.
    EXPECT_FALSE(m->interrupt_latched());
    return m;
}

TEST(PollTimer, WithNothingInProgressReadsNothingAndStops)
{
    auto m = LoadedCd("", {});
    m->trace().Clear();
    const auto queries = m->global_state_queries();
    PollTimer(&AdapterOf(*m));
    EXPECT_EQ(CardAccesses(m->trace()), 0u);
    EXPECT_EQ(m->global_state_queries(), queries);
    EXPECT_FALSE(m->timer_armed());

    // No device: the same, even with a request recorded as in progress.
    sim::MachineConfig cfg = Config();
    cfg.card.empty = true;
    sim::Machine empty(cfg);
    empty.Load();
    SCSI_REQUEST_BLOCK srb{};
    AdapterOf(empty).CurrentSrb = &srb;
    empty.trace().Clear();
    PollTimer(&AdapterOf(empty));
    AdapterOf(empty).CurrentSrb = nullptr;
    EXPECT_EQ(CardAccesses(empty.trace()), 0u);
    EXPECT_FALSE(empty.timer_armed());
}

enum class Trigger { CardPulled, LeaveDevice };

struct EndCase {
    const char* name;
    sim::RequestSpec request;
    Trigger trigger;
    std::uint8_t status;
};

TEST(PollTimer, EndsTheRequestWithoutTheDeviceAndNeverFakesATransfer)
{
    std::vector<std::uint8_t> noSense(18, 0);
    noSense[0] = 0x70;  // no block named: valid bit clear
    noSense[7] = 0x0B;
    const EndCase cases[] = {
        // Mended: a transfer cut short is not a success.
        {"READ(10), card pulled", Read10(0, 4), Trigger::CardPulled, SRB_STATUS_NO_DEVICE},
        {"READ(10), system state bit", Read10(0, 4), Trigger::LeaveDevice, SRB_STATUS_BUS_RESET},
        {"TEST UNIT READY, card pulled", TestUnitReady(), Trigger::CardPulled, SRB_STATUS_SUCCESS},
        {"TEST UNIT READY, system state bit", TestUnitReady(), Trigger::LeaveDevice, SRB_STATUS_SUCCESS},
        {"REQUEST SENSE, card pulled", RequestSense(18), Trigger::CardPulled, SRB_STATUS_ERROR},
        {"REQUEST SENSE, system state bit", RequestSense(18), Trigger::LeaveDevice, SRB_STATUS_ERROR},
        {"START STOP UNIT (no data), system state bit", Cdb6(SCSIOP_START_STOP_UNIT), Trigger::LeaveDevice,
         SRB_STATUS_SUCCESS},
    };
    for (const bool noInterrupt : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (noInterrupt ? ", noint" : ", interrupt"));
            // TEST UNIT READY and REQUEST SENSE arm the timer themselves; any
            // other command only without an interrupt.
            const UCHAR opcode = c.request.cdb[0];
            if (!noInterrupt && opcode != SCSIOP_TEST_UNIT_READY && opcode != SCSIOP_REQUEST_SENSE) continue;
            // The device stays busy past the first poll.
            auto m = LoadedCd(noInterrupt ? "noint" : "", PacketTiming(5000));
            sim::RequestSpec rq = c.request;
            rq.data_out.assign(rq.transfer_length, 0xEE);
            const std::uint64_t submitted = m->clock().Now();
            auto r = m->Submit(rq);
            ASSERT_FALSE(r->completed());
            m->trace().Clear();
            if (c.trigger == Trigger::CardPulled) {
                m->SetCardPresent(false);
            } else {
                m->SetGlobalState(0x40);
            }
            ASSERT_TRUE(m->Wait(*r, 20000));
            EXPECT_LE(r->completed_at_us() - submitted, 2000u);  // at the first poll
            EXPECT_EQ(r->srb_status(), c.status);
            EXPECT_EQ(r->completions(), 1);
            EXPECT_EQ(r->data_transfer_length(), c.request.transfer_length);
            if (opcode == SCSIOP_REQUEST_SENSE) {
                EXPECT_EQ(r->Data(), noSense);
            } else if (c.status == SRB_STATUS_SUCCESS) {
                EXPECT_EQ(r->scsi_status(), SCSISTAT_GOOD);
                EXPECT_EQ(r->Data(), std::vector<std::uint8_t>(c.request.transfer_length, 0xEE));
            }
            const auto commands = m->trace().Writes(sim::Reg::Command);
            const bool reset = std::find(commands.begin(), commands.end(), 0x08u) != commands.end();
            EXPECT_EQ(reset, c.trigger == Trigger::LeaveDevice);
            EXPECT_EQ(AdapterOf(*m).CurrentSrb, nullptr);
            EXPECT_EQ(AdapterOf(*m).ExpectingInterrupt, 0);
            EXPECT_FALSE(m->timer_armed());
            EXPECT_TRUE(m->violations().empty());
        }
    }
}

// A write whose last block went out is not done until the disk's ending
// status says so: a card pulled before that ends it as a failure.
TEST(PollTimer, WriteWithAllBlocksSentButUnconfirmedIsNoSuccessWhenTheCardGoes)
{
    sim::DiskSetup setup;
    setup.cylinders = 16;
    setup.timing.block_busy_us = 5000;  // the disk is still busy at the first poll
    sim::Machine m(Config("noint"), sim::MakeAtaDisk(sim::MakeMemoryStore(std::vector<std::uint8_t>(16 * 16 * 63 * 512)), setup));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DevicePresent, 1);
    sim::RequestSpec rq;
    rq.cdb = {SCSIOP_WRITE10, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    rq.flags = SRB_FLAGS_DATA_OUT;
    rq.transfer_length = 512;
    rq.data_out.assign(512, 0x5A);
    auto r = m.Submit(rq);
    ASSERT_FALSE(r->completed());
    ASSERT_EQ(AdapterOf(m).WordsLeft, 0);  // the one block went out inside HwStartIo
    m.SetCardPresent(false);
    ASSERT_TRUE(m.Wait(*r, 20000));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(r->completions(), 1);
    EXPECT_TRUE(m.violations().empty());
}

TEST(PollTimer, WithAnInterruptOnlyWatchesAndRearms)
{
    auto m = LoadedCd("", PacketTiming(5000));
    auto r = m->Submit(TestUnitReady());
    ASSERT_FALSE(r->completed());
    m->trace().Clear();
    PollTimer(&AdapterOf(*m));
    // One alternate status read; the status register (which HwInterrupt
    // would read) is left alone.
    EXPECT_EQ(m->trace().Reads(sim::Reg::AltStatus).size(), 1u);
    EXPECT_EQ(CardAccesses(m->trace()), 1u);
    EXPECT_EQ(AdapterOf(*m).CurrentSrb, &r->srb());
    EXPECT_TRUE(m->timer_armed());
    ASSERT_TRUE(m->Wait(*r));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(m->violations().empty());
}

TEST(PollTimer, WithoutAnInterruptWaitsWhileTheDeviceIsBusy)
{
    auto m = LoadedCd("noint", PacketTiming(5000));
    auto r = m->Submit(TestUnitReady());
    ASSERT_FALSE(r->completed());
    m->trace().Clear();
    PollTimer(&AdapterOf(*m));
    EXPECT_EQ(m->trace().Reads(sim::Reg::AltStatus).size(), 2u);
    EXPECT_TRUE(m->trace().Reads(sim::Reg::Status).empty());
    EXPECT_EQ(AdapterOf(*m).CurrentSrb, &r->srb());
    EXPECT_TRUE(m->timer_armed());
    ASSERT_TRUE(m->Wait(*r));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(m->violations().empty());
}

TEST(PollTimer, WithoutAnInterruptDrivesEachDataBlockAndStopsAtCompletion)
{
    auto m = LoadedCd("noint", {});
    m->trace().Clear();
    auto r = m->Run(Read10(2, 6));
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    const auto image = CdImage(8);
    EXPECT_EQ(r->Data(), std::vector<std::uint8_t>(image.begin() + 2 * 2048, image.end()));
    // No interrupt reached the driver; the timer ran more than once.
    EXPECT_EQ(m->trace().Count(sim::EventKind::Interrupt), 0u);
    EXPECT_GT(m->trace().Count(sim::EventKind::Timer), 1u);
    EXPECT_FALSE(m->timer_armed());

    auto tur = m->Run(TestUnitReady());
    EXPECT_EQ(tur->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_FALSE(m->timer_armed());
    EXPECT_TRUE(m->violations().empty());
}

}  // namespace
}  // namespace bringup_test
