// Request dispatch on the whole stack: functions, refusals, the busy rule,
// answers without the device, abort and reset, and the block descriptor
// prepared before a MODE SENSE.
#include <functional>

#include "support/bringup_kit.h"
#include "support/adapter_of.h"

namespace bringup_test {
namespace {

// Keeps a request in progress after Submit returns, which gives a test room to send a second one
// beside it.
sim::PacketSetup SlowPacketDevice()
{
    sim::PacketSetup setup;
    setup.timing.command_busy_us = 5000;  // still busy when the first poll comes
    return setup;
}

// A loaded machine with a CD-ROM of 2048-byte blocks. The constructor uses EXPECT because the
// ASSERT macros return from the function and cannot be used in a constructor, so a test goes on
// even when the device was not found.
struct CdMachine {
    explicit CdMachine(const std::string& arguments = "", sim::PacketSetup setup = {}, std::uint32_t blocks = 64)
        : machine(Config(arguments), sim::MakeCdRom(sim::MakeMemoryStore(CdImage(blocks)), setup))
    {
        load = machine.Load();
        EXPECT_EQ(AdapterOf(machine).DevicePresent, 1);
        EXPECT_EQ(AdapterOf(machine).DeviceIsAtapi, 1);
    }
    sim::Machine machine;
    sim::LoadResult load;
};

sim::RequestSpec Function(std::uint8_t function)
{
    sim::RequestSpec rq;
    rq.function = function;
    rq.sense_length = 0;
    return rq;
}

// One machine serves all rows in order, so each row also shows that the one before left the driver
// able to take a request, the bus reset included.
TEST(HwStartIo, FunctionsOtherThanExecuteScsiByTheirTable)
{
    struct FunctionCase {
        const char* name;
        std::uint8_t function;
        std::uint8_t status;
        bool touches_card;
    };
    const FunctionCase cases[] = {
        {"abort with nothing in progress", SRB_FUNCTION_ABORT_COMMAND, SRB_STATUS_ABORT_FAILED, false},
        {"reset bus", SRB_FUNCTION_RESET_BUS, SRB_STATUS_SUCCESS, true},
        {"reset device", SRB_FUNCTION_RESET_DEVICE, SRB_STATUS_INVALID_REQUEST, false},
        {"flush", SRB_FUNCTION_FLUSH, SRB_STATUS_INVALID_REQUEST, false},
        {"shutdown", SRB_FUNCTION_SHUTDOWN, SRB_STATUS_INVALID_REQUEST, false},
        {"unknown 0x20", 0x20, SRB_STATUS_INVALID_REQUEST, false},
    };
    CdMachine cd;
    sim::Machine& m = cd.machine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.trace().Clear();
        // The notification counters run on for the life of the machine, so each row compares with
        // the value taken just before its request.
        const auto next = m.notifications(NextRequest);
        auto r = m.Run(Function(c.function));
        ASSERT_TRUE(r->completed());
        EXPECT_EQ(r->completions(), 1);
        // A refused function is still accepted by the start routine: it returns true, completes
        // once and asks for the next request. Only the busy refusal, tested further down, returns
        // false.
        EXPECT_TRUE(r->start_io_result());
        EXPECT_EQ(r->srb_status(), c.status);
        EXPECT_EQ(m.notifications(NextRequest), next + 1);
        EXPECT_EQ(CardAccesses(m.trace()) > 0, c.touches_card);
        EXPECT_EQ(AdapterOf(m).CurrentSrb, nullptr);
    }
    EXPECT_TRUE(m.error_log().empty());
    EXPECT_TRUE(m.violations().empty());
}

TEST(HwStartIo, TargetsOtherThanZeroAndMissingDevicesTimeOutSelection)
{
    CdMachine cd;
    // The device answers at target 0 only. Other targets must be turned away before any register
    // is touched, which the cleared trace shows.
    for (const std::uint8_t target : {1, 2, 7}) {
        SCOPED_TRACE(int(target));
        sim::RequestSpec rq = TestUnitReady();
        rq.target_id = target;
        cd.machine.trace().Clear();
        auto r = cd.machine.Run(rq);
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SELECTION_TIMEOUT);
        EXPECT_EQ(CardAccesses(cd.machine.trace()), 0u);
    }
    EXPECT_TRUE(cd.machine.violations().empty());

    sim::MachineConfig cfg = Config();
    // With no card, even target 0 has no device behind it, so an ordinary read ends the same way
    // as one for a wrong target.
    cfg.card.empty = true;
    sim::Machine empty(cfg);
    empty.Load();
    empty.trace().Clear();
    auto r = empty.Run(Read10(0, 1));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(CardAccesses(empty.trace()), 0u);
    EXPECT_TRUE(empty.violations().empty());
}

TEST(HwStartIo, RequestWhileOneIsInProgressIsRefusedAsBusy)
{
    CdMachine cd("", SlowPacketDevice());
    sim::Machine& m = cd.machine;
    // Submit, unlike Run, is used here to get control back while the read is still open; the
    // ASSERT that follows makes sure of it.
    auto first = m.Submit(Read10(3, 2));
    ASSERT_FALSE(first->completed());
    PSCSI_REQUEST_BLOCK inProgress = AdapterOf(m).CurrentSrb;
    ASSERT_EQ(inProgress, &first->srb());

    const auto next = m.notifications(NextRequest);
    const auto complete = m.notifications(RequestComplete);
    auto second = m.Submit(TestUnitReady());
    EXPECT_FALSE(second->start_io_result());
    EXPECT_TRUE(second->completed());
    EXPECT_EQ(second->srb_status(), SRB_STATUS_BUSY);
    // The second request is completed, but no next request is asked for, because the driver is
    // still occupied with the first. Asking here would invite more requests that it could only
    // refuse.
    EXPECT_EQ(m.notifications(NextRequest), next);
    EXPECT_EQ(m.notifications(RequestComplete), complete + 1);
    EXPECT_EQ(AdapterOf(m).CurrentSrb, inProgress);

    ASSERT_TRUE(m.Wait(*first));
    EXPECT_EQ(first->srb_status(), SRB_STATUS_SUCCESS);
    // Blocks 3 and 4 end at byte 10240, so an image of 5 blocks is enough. This relies on CdImage
    // giving the same leading bytes for 5 blocks as for the machine's 64.
    const auto image = CdImage(5);
    EXPECT_EQ(first->Data(), std::vector<std::uint8_t>(image.begin() + 3 * 2048, image.begin() + 5 * 2048));
    EXPECT_TRUE(m.violations().empty());
}

TEST(HwStartIo, RefusalBesideARequestInProgressLeavesThatRequestAlone)
{
    // Mended: the common completion clears CurrentSrb only for the request
    // it completes, so a refused request cannot orphan the one in progress.
    const std::pair<const char*, sim::RequestSpec> refusals[] = {
        {"target 1", [] { auto rq = TestUnitReady(); rq.target_id = 1; return rq; }()},
        {"unknown function", Function(SRB_FUNCTION_FLUSH)},
    };
    // Each refusal gets a fresh machine, so an orphaned request in one case cannot disturb the
    // other.
    for (const auto& [name, refusal] : refusals) {
        SCOPED_TRACE(name);
        CdMachine cd("", SlowPacketDevice());
        sim::Machine& m = cd.machine;
        auto first = m.Submit(Read10(0, 2));
        ASSERT_FALSE(first->completed());
        auto refused = m.Submit(refusal);
        EXPECT_TRUE(refused->completed());
        // Must be checked before the Wait, while the first read is still the current one.
        EXPECT_EQ(AdapterOf(m).CurrentSrb, &first->srb());
        ASSERT_TRUE(m.Wait(*first));
        EXPECT_EQ(first->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_TRUE(m.violations().empty());
    }
}

// With nothing in progress the same abort ends as SRB_STATUS_ABORT_FAILED, as the function table
// shows. Here it succeeds, and the read it ends reports a bus reset rather than an abort.
TEST(HwStartIo, AbortWithARequestInProgressResetsAndEndsIt)
{
    CdMachine cd("", SlowPacketDevice());
    sim::Machine& m = cd.machine;
    auto first = m.Submit(Read10(0, 2));
    ASSERT_FALSE(first->completed());
    auto abort = m.Submit(Function(SRB_FUNCTION_ABORT_COMMAND));
    EXPECT_TRUE(abort->completed());
    EXPECT_EQ(abort->srb_status(), SRB_STATUS_SUCCESS);
    // No Wait comes before this: the read has to be completed by the time the abort's Submit
    // returns.
    EXPECT_TRUE(first->completed());
    EXPECT_EQ(first->srb_status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(AdapterOf(m).CurrentSrb, nullptr);
    EXPECT_TRUE(m.error_log().empty());
    EXPECT_TRUE(m.violations().empty());
}

TEST(HwStartIo, FailedResetIsLoggedOnceAndCompletesWithError)
{
    // A disk that stays busy after its software reset.
    auto device = RegisterFile();
    // Taken before the device is moved into the machine, since the unique_ptr is empty afterwards.
    // The test needs it to change the register answers later.
    RegisterFileDevice* disk = device.get();
    sim::MachineConfig cfg = Config();
    cfg.trace = false;  // a million status polls follow
    sim::Machine m(cfg, std::move(device));
    ASSERT_EQ(m.FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    AdapterRecord& a = AdapterOf(m);
    // FindAdapterOnly is used in place of Load, so the test fills in by hand what the driver
    // should believe about the device: present, and a disk rather than ATAPI.
    a.DevicePresent = 1;
    a.DeviceIsAtapi = 0;
    // 0x80 is the busy bit of the ATA status register. It is set only after the adapter was found,
    // so that step still sees the initial answers.
    disk->answers().status = 0x80;

    auto r = m.Run(Function(SRB_FUNCTION_RESET_BUS));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR);
    ASSERT_EQ(m.error_log().size(), 1u);
    const sim::ErrorLogEntry& entry = m.error_log()[0];
    // The entry stands for the adapter as a whole: it is logged without a request, and its path,
    // target and lun are all 0.
    EXPECT_FALSE(entry.with_srb);
    EXPECT_EQ(entry.path_id, 0);
    EXPECT_EQ(entry.target_id, 0);
    EXPECT_EQ(entry.lun, 0);
    EXPECT_EQ(entry.error_code, SP_INTERNAL_ADAPTER_ERROR);
    EXPECT_EQ(entry.unique_id, 0x500u);
    EXPECT_TRUE(m.violations().empty());
}

TEST(HwStartIo, SystemStateBitAnswersTestUnitReadyAndRequestSenseWithoutTheDevice)
{
    CdMachine cd;
    sim::Machine& m = cd.machine;
    // 0x40 is the bit under test. The trace is cleared once for both requests that follow, so the
    // later count of zero card accesses covers the two together.
    m.SetGlobalState(0x40);
    m.trace().Clear();

    auto tur = m.Run(TestUnitReady());
    EXPECT_EQ(tur->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(tur->scsi_status(), SCSISTAT_GOOD);

    sim::RequestSpec rs = RequestSense(18);
    // The buffer starts as 0xEE, so the zeros expected below prove that the driver wrote all 18
    // bytes and not only the two that carry a value.
    rs.data_out.assign(18, 0xEE);
    auto sense = m.Run(rs);
    EXPECT_EQ(sense->srb_status(), SRB_STATUS_ERROR);
    // The sense key in byte 2 stays zero, which means NO SENSE.
    std::vector<std::uint8_t> expected(18, 0);
    expected[0] = 0x70;  // no block named: valid bit clear
    expected[7] = 0x0B;
    EXPECT_EQ(sense->Data(), expected);

    EXPECT_EQ(CardAccesses(m.trace()), 0u);
    EXPECT_EQ(AdapterOf(m).CurrentSrb, nullptr);
    // An armed timer would mean that polling was started for a request that never went to the
    // device.
    EXPECT_FALSE(m.timer_armed());

    // With the bit clear the same TEST UNIT READY goes to the device.
    m.SetGlobalState(0x3F);
    m.trace().Clear();
    auto sent = m.Run(TestUnitReady());
    EXPECT_EQ(sent->srb_status(), SRB_STATUS_SUCCESS);
    // 0xA0 is the ATA PACKET command. Comparing the whole list shows that it was the only command
    // written.
    EXPECT_EQ(m.trace().Writes(sim::Reg::Command), std::vector<std::uint32_t>{0xA0});
    EXPECT_TRUE(m.violations().empty());
}

TEST(HwStartIo, OtherCommandsIgnoreTheSystemStateBit)
{
    CdMachine cd;
    cd.machine.SetGlobalState(0x40);
    const auto queries = cd.machine.global_state_queries();
    auto r = cd.machine.Run(Read10(1, 1));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    // A read does not even ask for the global state: the number of queries is the same after it as
    // before.
    EXPECT_EQ(cd.machine.global_state_queries(), queries);
    EXPECT_TRUE(cd.machine.violations().empty());
}

// --- The block descriptor prepared before MODE SENSE -----------------------------

std::array<std::uint8_t, 4> Descriptor(const AdapterRecord& a)
{
    // Copies the four bytes into a std::array so that they can be compared in one step. They are
    // in big-endian order: 0x09, 0x30 is 9 * 256 + 48 = 2352.
    return {a.BlockDescriptorLength[0], a.BlockDescriptorLength[1], a.BlockDescriptorLength[2],
            a.BlockDescriptorLength[3]};
}

sim::RequestSpec ModeSense10(std::uint8_t page = 0x01, std::uint16_t length = 64)
{
    sim::RequestSpec rq;
    // Bytes 7 and 8 carry the allocation length, high byte first, so 64 becomes 0 and 64. The
    // transfer length below is kept equal to it.
    rq.cdb = {SCSIOP_MODE_SENSE10, 0, page, 0, 0, 0, 0, static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length), 0};
    rq.flags = SRB_FLAGS_DATA_IN;
    rq.transfer_length = length;
    return rq;
}

struct DescriptorCase {
    const char* name;
    // A factory and not a device, because a machine takes over the device it is given and each row
    // builds its own machine.
    std::function<std::unique_ptr<sim::AtaBusDevice>()> device;
    ULONG block_size;  // BlockSize before the MODE SENSE
    std::array<std::uint8_t, 4> expected;
};

// The rows fix which source wins. A CD-ROM gets BlockSize whether or not the probe works, an
// optical drive keeps a probed 2048 but not a probed 512, and a tape whose probe fails gets 512
// whatever BlockSize says.
TEST(HwStartIo, ModeSenseCarriesTheProbedOrChosenBlockLength)
{
    const DescriptorCase cases[] = {
        {"CD-ROM, probe fails (no medium), BlockSize 2352",
         [] { return sim::MakeCdRom(nullptr, sim::PacketSetup{}); }, 2352, {0, 0, 0x09, 0x30}},
        {"CD-ROM, probe fails, BlockSize 2048", [] { return sim::MakeCdRom(nullptr, sim::PacketSetup{}); }, 2048,
         {0, 0, 0x08, 0x00}},
        {"CD-ROM, probe reports 2048: BlockSize is told instead",
         [] { return sim::MakeCdRom(sim::MakeMemoryStore(CdImage(16)), sim::PacketSetup{}); }, 2352,
         {0, 0, 0x09, 0x30}},
        {"optical, probe reports 512: BlockSize is told instead",
         [] { return sim::MakeOpticalDrive(sim::MakeMemoryStore(std::vector<std::uint8_t>(64 * 512)), {}, 512); },
         2048, {0, 0, 0x08, 0x00}},
        {"optical, probe reports 2048: kept",
         [] { return sim::MakeOpticalDrive(sim::MakeMemoryStore(std::vector<std::uint8_t>(64 * 2048)), {}, 2048); },
         4096, {0, 0, 0x08, 0x00}},
        {"optical, probe fails (no medium): the other default, then BlockSize",
         [] { return sim::MakeOpticalDrive(nullptr, {}, 2048); }, 4096, {0, 0, 0x10, 0x00}},
        {"tape, probe fails: 512", [] { return sim::MakeTapeDrive(nullptr, sim::PacketSetup{}); }, 2048,
         {0, 0, 0x02, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine m(Config(), c.device());
        m.Load();
        ASSERT_EQ(AdapterOf(m).DevicePresent, 1);
        // Set after Load, so that nothing done while loading can replace the row's value. It
        // differs from the probed size wherever a probe succeeds, which shows which of the two was
        // used.
        AdapterOf(m).BlockSize = c.block_size;
        auto r = m.Run(ModeSense10());
        // Only completion is asked of the MODE SENSE, not success, since several rows have no
        // medium. The row is judged by the bytes left in the adapter record.
        EXPECT_TRUE(r->completed());
        EXPECT_EQ(Descriptor(AdapterOf(m)), c.expected);
        EXPECT_TRUE(m.violations().empty());
    }
}

TEST(HwStartIo, DiskRequestsGoToDiskEmulation)
{
    sim::DiskSetup setup;
    std::vector<std::uint8_t> image(2048 * 512);
    // Sector n starts with the value 13 * n modulo 256, so sector 2 starts with 26 and sector 3
    // with 39. A read that is off by a sector therefore fails the comparison; the pattern repeats
    // only after 256 sectors.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 / 512);
    sim::Machine m(Config(), sim::MakeAtaDisk(sim::MakeMemoryStore(image), setup));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DevicePresent, 1);
    ASSERT_EQ(AdapterOf(m).DeviceIsAtapi, 0);
    // Three sectors of 512 bytes from sector 2, which are bytes 1024 to 2559 of the image.
    auto r = m.Run(Read10(2, 3, 512));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), std::vector<std::uint8_t>(image.begin() + 2 * 512, image.begin() + 5 * 512));
    EXPECT_EQ(AdapterOf(m).CurrentSrb, nullptr);
    EXPECT_TRUE(m.violations().empty());
}

// The driver asks for at most 64 KiB per request; the class driver splits
// larger transfers. The port refuses a request over the limit before the
// miniport sees it, and counts it as a violation of its rules.
TEST(HwStartIo, RequestsOverTheMaximumTransferLengthNeverReachTheDriver)
{
    // With 96 blocks on the medium, the read of 33 blocks lies well inside it, so its refusal can
    // only come from the length.
    CdMachine cd("", {}, 96);
    sim::Machine& m = cd.machine;
    ASSERT_EQ(m.config_info().MaximumTransferLength, 0x10000u);
    sim::PacketDeviceControl* device = sim::AsPacketDevice(m.device());
    // The device is counted from here, so commands it saw during loading do not matter.
    const std::uint32_t commands = device->commands_seen();

    // 32 blocks of 2048 bytes are exactly 65536, so the limit itself is still allowed. One block
    // more makes 67584 and is refused.
    auto whole = m.Run(Read10(0, 32));
    EXPECT_EQ(whole->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(m.violations().empty());

    auto over = m.Run(Read10(0, 33));
    EXPECT_TRUE(over->completed());
    EXPECT_EQ(over->srb_status(), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(device->commands_seen(), commands + 1);  // only the 64 KiB read reached the device
    // The list was empty after the first read, so this one entry belongs to the refused request.
    ASSERT_EQ(m.violations().size(), 1u);
    EXPECT_NE(m.violations()[0].find("over the miniport's MaximumTransferLength of 65536"), std::string::npos)
        << m.violations()[0];

    // The port is not left waiting for the refused request.
    auto next = m.Run(Read10(5, 1));
    EXPECT_EQ(next->srb_status(), SRB_STATUS_SUCCESS);
    const std::vector<std::uint8_t> image = CdImage(96);
    EXPECT_EQ(next->Data(), std::vector<std::uint8_t>(image.begin() + 5 * 2048, image.begin() + 6 * 2048));
}

}  // namespace
}  // namespace bringup_test
