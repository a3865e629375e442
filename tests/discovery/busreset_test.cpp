// HwResetBus: the request in progress ends with SRB_STATUS_BUS_RESET, and
// the device is reset by its kind.
#include "support/discovery_fixture.h"
#include "support/adapter_of.h"

namespace discovery_test {
namespace {

// Loads a machine with a packet device, a disk or nothing in it, calls the bus reset, and checks
// what reached the device and what is left in the adapter record. A packet device gets DEVICE
// RESET and, if its status then allows it, IDENTIFY PACKET DEVICE; a disk gets a software reset
// and its drive parameters. Traces are cleared or counts taken after Load, because discovery sends
// the same commands. Submit leaves a request pending for the reset to complete, and a later read
// of the CdImage pattern shows that no old transfer state remains.
std::vector<std::uint8_t> CdImage(int blocks)
{
    std::vector<std::uint8_t> image(static_cast<std::size_t>(blocks) * 2048);
    // 2048 * 3 is a multiple of 256, so the second term repeats in each block and the first tells
    // blocks apart: block 1 starts with 17, block 5 with 85. In a 16-block image, data from the
    // wrong block cannot compare equal.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i / 2048 * 17 + i * 3);
    return image;
}

// Address and block count go in high byte first, as SCSI requires: Read10(2, 4, 2048) gives 28 00
// 00 00 00 02 00 00 04 00 and a transfer length of 8192.
sim::RequestSpec Read10(std::uint32_t lba, std::uint16_t blocks, std::uint32_t block_size)
{
    sim::RequestSpec rq;
    rq.cdb = {0x28, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
              static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
              static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0};
    rq.flags = SRB_FLAGS_DATA_IN;
    rq.transfer_length = blocks * block_size;
    return rq;
}

// The caller must keep from + n within v.size(). Two blocks from block 5 are bytes 10240 to 14335.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n)
{
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

TEST(HwResetBus, IdlePacketDeviceIsResetAndIdentifiedAgain)
{
    sim::Machine m(Config(), sim::MakeCdRom(nullptr, sim::PacketSetup{}));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DeviceIsAtapi, 1);
    // Set by hand while no request is in progress, so that the reset has something to clear.
    AdapterOf(m).ExpectingInterrupt = 1;
    const auto next_before = m.notifications(NextRequest);
    const auto complete_before = m.notifications(RequestComplete);
    m.trace().Clear();
    EXPECT_TRUE(m.CallResetBus());
    EXPECT_EQ(AdapterOf(m).ExpectingInterrupt, 0);
    EXPECT_EQ(m.notifications(NextRequest), next_before) << "no request, no NextRequest";
    EXPECT_EQ(m.notifications(RequestComplete), complete_before);
    EXPECT_EQ(m.trace().Writes(sim::Reg::Command),
              (std::vector<std::uint32_t>{ATA_CMD_DEVICE_RESET, ATA_CMD_IDENTIFY_PACKET}));
    EXPECT_EQ(AdapterOf(m).DevicePresent, 1);
    EXPECT_EQ(AdapterOf(m).DeviceIsAtapi, 1);
    EXPECT_TRUE(m.violations().empty());
}

TEST(HwResetBus, PacketDeviceShowingStatusAfterResetIsNotIdentified)
{
    auto dev = PacketDevice();
    dev->packet_reset_status = 0x50;
    // The machine takes ownership of the device on the next line, so this pointer is usable only
    // while m lives.
    ScriptedDevice* d = dev.get();
    sim::Machine m(Config(), std::move(dev));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DeviceIsAtapi, 1);
    // The list still holds what discovery sent; this count marks where the reset's own commands
    // begin.
    const std::size_t before = d->commands().size();
    EXPECT_TRUE(m.CallResetBus());
    EXPECT_EQ(std::vector<std::uint8_t>(d->commands().begin() + static_cast<std::ptrdiff_t>(before),
                                        d->commands().end()),
              (std::vector<std::uint8_t>{ATA_CMD_DEVICE_RESET}));
}

TEST(HwResetBus, DiskGetsSoftResetAndItsDriveParametersAgain)
{
    sim::DiskSetup setup;
    // Discovery turns 7 heads of 53 sectors into 14 heads of 52. The reset must send that pair, as
    // 14 - 1 = 0x0D and 52, so that the disk agrees with the geometry in the adapter record.
    setup.cylinders = 1000, setup.heads = 7, setup.sectors = 53, setup.lba = false;
    sim::Machine m(Config(), sim::MakeAtaDisk(Sparse(1000 * 7 * 53), setup));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DevicePresent, 1);
    // The count found at Load has to survive, since the reset runs no new search for it.
    const UCHAR multiple = AdapterOf(m).MultipleBlockCount;
    m.trace().Clear();
    EXPECT_TRUE(m.CallResetBus());
    EXPECT_EQ(m.trace().Writes(sim::Reg::DeviceControl), (std::vector<std::uint32_t>{0x0C, 0x08}));
    // The geometry discovery settled on, not the disk's own; no SET MULTIPLE.
    EXPECT_EQ(InitParameters(m.trace()), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x0D, 52}}));
    EXPECT_TRUE(MultipleTrials(m.trace()).empty());
    EXPECT_EQ(AdapterOf(m).MultipleBlockCount, multiple);
    EXPECT_EQ(sim::AsDisk(m.device())->current_heads(), 14);
    EXPECT_TRUE(m.violations().empty());
}

TEST(HwResetBus, DiskReadingZeroAfterResetSucceedsWhateverInitAnswers)
{
    auto dev = Disk();
    FillDiskIdentity(*dev, 1000, 16, 63, 1000 * 16 * 63, 16);
    ScriptedDevice* d = dev.get();
    sim::Machine m(Config(), std::move(dev));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DevicePresent, 1);
    d->set_idle_status(0x00);
    // The refusal has to start after Load, because discovery drops a disk that rejects its drive
    // parameters. The reset does not: it sends the command last and returns true anyway.
    d->refuse_init_parameters = true;
    EXPECT_TRUE(m.CallResetBus());
    EXPECT_EQ(d->commands().back(), ATA_CMD_INIT_PARAMETERS);
}

// The full bound, run once: a disk that stays busy costs the pulse and a
// million polls of 5 us, and the reset reports failure.
// (The disk model's busy fault ends at a software reset, so a scripted disk
// stands in for one that stays busy through it.)
TEST(HwResetBus, DiskThatStaysBusyFailsAfterFiveSeconds)
{
    auto dev = Disk();
    FillDiskIdentity(*dev, 1000, 16, 63, 1000 * 16 * 63, 16);
    ScriptedDevice* d = dev.get();
    sim::Machine m(Config("", /*trace=*/false), std::move(dev));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DevicePresent, 1);
    // 0x80 is the busy bit alone. It is forced after Load so that discovery can still find the
    // disk.
    d->forced_status = [](std::uint64_t) -> std::uint8_t { return 0x80; };
    const std::size_t commands = d->commands().size();
    const std::uint64_t start = m.clock().Now();
    EXPECT_FALSE(m.CallResetBus());
    // An exact match on the simulated clock, 5,050,000 us: one poll more or less, or another pulse
    // length, fails the test.
    EXPECT_EQ(m.clock().Now() - start, 50'000u + 5'000'000u);
    EXPECT_EQ(d->commands().size(), commands) << "no INITIALIZE DEVICE PARAMETERS after a failed reset";
    // A failed reset does not take the device away; it stays marked present.
    EXPECT_EQ(AdapterOf(m).DevicePresent, 1);
    EXPECT_TRUE(m.violations().empty());
}

TEST(HwResetBus, NoDeviceOnlyClearsState)
{
    sim::MachineConfig cfg = Config();
    cfg.card.empty = true;
    sim::Machine m(cfg);
    m.Load();
    AdapterOf(m).ExpectingInterrupt = 1;
    m.trace().Clear();
    EXPECT_TRUE(m.CallResetBus());
    EXPECT_EQ(AdapterOf(m).ExpectingInterrupt, 0);
    EXPECT_TRUE(m.trace().Writes(sim::Reg::Command).empty());
    EXPECT_TRUE(m.trace().Writes(sim::Reg::DeviceControl).empty());
}

// A request in progress is completed with SRB_STATUS_BUS_RESET, once, with
// NextRequest, and the device serves the next request normally.
TEST(HwResetBus, RequestInProgressEndsWithBusReset)
{
    const auto image = CdImage(16);
    sim::Machine m(Config(), sim::MakeCdRom(sim::MakeMemoryStore(image), sim::PacketSetup{}));
    m.Load();
    auto pending = m.Submit(Read10(2, 4, 2048));
    // The reset must catch the request while it is the current one; had Submit completed it, the
    // checks below would prove nothing.
    ASSERT_FALSE(pending->completed());
    ASSERT_EQ(AdapterOf(m).CurrentSrb, &pending->srb());
    const auto next_before = m.notifications(NextRequest);

    EXPECT_TRUE(m.CallResetBus());
    EXPECT_TRUE(pending->completed());
    // A count and not just the flag, because a request completed twice would pass the line above.
    EXPECT_EQ(pending->completions(), 1);
    EXPECT_EQ(pending->srb_status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(m.notifications(NextRequest), next_before + 1);
    const AdapterRecord& a = AdapterOf(m);
    EXPECT_EQ(a.CurrentSrb, nullptr);
    // Words still due or an old data pointer could let a later interrupt move data into a buffer
    // whose request has already been handed back.
    EXPECT_EQ(a.WordsLeft, 0);
    EXPECT_EQ(a.DataPointer, nullptr);
    EXPECT_EQ(a.ExpectingInterrupt, 0);

    auto r = m.Run(Read10(5, 2, 2048));
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(image, 5 * 2048, 2 * 2048));
    // GoogleTest evaluates the message only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(m.violations().empty()) << m.violations().front();
}

// A MODE SENSE(6) cut short by the reset must not leave its conversion
// behind: the next read's data would be overwritten with stale mode data.
TEST(HwResetBus, ConvertedModeSenseDoesNotOutliveTheReset)
{
    const auto image = CdImage(16);
    sim::Machine m(Config(), sim::MakeCdRom(sim::MakeMemoryStore(image), sim::PacketSetup{}));
    m.Load();
    sim::RequestSpec sense;
    // Page code 0x3F asks for all mode pages, and byte 4 allows 64 bytes, the same as
    // transfer_length.
    sense.cdb = {0x1A, 0, 0x3F, 0, 64, 0};
    sense.flags = SRB_FLAGS_DATA_IN;
    sense.transfer_length = 64;
    auto pending = m.Submit(sense);
    ASSERT_FALSE(pending->completed());
    // Confirms that the conversion is pending; otherwise the check after the reset could pass on a
    // flag that was not set at all.
    ASSERT_EQ(AdapterOf(m).ModeSenseConverted, 1);

    EXPECT_TRUE(m.CallResetBus());
    EXPECT_EQ(pending->srb_status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(AdapterOf(m).ModeSenseConverted, 0);

    auto r = m.Run(Read10(1, 1, 2048));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(image, 2048, 2048));
    EXPECT_TRUE(m.violations().empty()) << m.violations().front();
}

}  // namespace
}  // namespace discovery_test
