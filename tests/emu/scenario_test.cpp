// The scenarios that matter most, run on the host build and on the real
// image under emulation with the same expectations.
#include <algorithm>

#include "frame/adapter.h"
#include "support/vector_store.h"
#include "image_stack.h"
#include "sim/trace.h"
#include "support/adapter_of.h"

namespace image_test {
namespace {

constexpr std::uint32_t kCdBlock = 2048;
constexpr std::uint32_t kSector = 512;
// Statuses are compared as whole bytes, so a success that also carried a flag bit, such as
// SRB_STATUS_AUTOSENSE_VALID, would fail against this value.
constexpr std::uint8_t kSuccess = 0x01;
// The SRB flag for a transfer from the device to the host. The tape test passes 0x80, the flag for
// the other direction, for its write.
constexpr std::uint32_t kDataIn = 0x40;

// Copies n bytes starting at a byte offset, not a block number. There is no bounds check, so from
// + n must not exceed v.size(); Slice(iso, 16 * kCdBlock, 4 * kCdBlock) yields bytes 32768 to
// 40959.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n)
{
    return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                     v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Each TEST_P on this fixture runs once per Build value. The parameter goes only into the Stack
// constructor, so no expectation can differ between the two builds.
class Scenario : public testing::TestWithParam<Build> {
protected:
    // Builds and loads a stack, taking over the device. The checks are EXPECT rather than ASSERT
    // because a fatal assertion needs a function returning void; a failed load is therefore
    // reported, but the calling test still goes on with the stack.
    std::unique_ptr<Stack> Loaded(sim::MachineConfig config, std::unique_ptr<sim::AtaBusDevice> device)
    {
        auto s = std::make_unique<Stack>(GetParam(), std::move(config), std::move(device));
        const sim::LoadResult load = s->machine.Load();
        EXPECT_EQ(load.driver_entry_status, 0u);
        EXPECT_TRUE(load.hw_init_data_valid);
        EXPECT_EQ(load.find_adapter_status, 1u);  // SP_RETURN_FOUND
        EXPECT_TRUE(load.initialize_result);
        EXPECT_TRUE(load.disabled_interrupts_routine_ran);
        return s;
    }
    // The options become the port's argument string, which is how a test picks a transfer mode or
    // turns the interrupt off. An empty string leaves the driver at its defaults.
    std::unique_ptr<Stack> LoadedCd(const std::vector<std::uint8_t>& iso, const std::string& options = "")
    {
        sim::MachineConfig config;
        config.port.arguments = options;
        return Loaded(config, sim::MakeCdRom(sim::MakeMemoryStore(iso), {}));
    }
    void TearDown() override {}
    static void ExpectNoViolations(const Stack& s)
    {
        const auto v = s.machine.violations();
        // The message operand is evaluated only when the check fails, so front() is never called
        // on an empty list.
        EXPECT_TRUE(v.empty()) << v.front();
    }
};

struct DeviceCase {
    const char* name;
    std::uint8_t inquiry_type;  // peripheral device type
    bool atapi;
    bool tape;
    // Compared only for rows with atapi set, so the disk's 0 takes no part in the test.
    unsigned packet_type;
};

// A name other than the three compared here gives the ATA disk, so a new row in the case table
// needs its own branch as well.
std::unique_ptr<sim::AtaBusDevice> MakeDevice(const std::string& name)
{
    if (name == "cdrom") return sim::MakeCdRom(sim::MakeMemoryStore(Pattern(32 * kCdBlock, 1)), {});
    if (name == "optical") return sim::MakeOpticalDrive(sim::MakeMemoryStore(Pattern(32 * kCdBlock, 2)), {}, 2048);
    if (name == "tape") return sim::MakeTapeDrive(sim::MakeMemoryStore(sim::MakeTapImage({Pattern(1000, 3)})), {});
    return sim::MakeAtaDisk(sim::MakeMemoryStore(Pattern(2048 * kSector, 4)), {});
}

TEST_P(Scenario, DiscoveryFindsEachKindOfDevice)
{
    const DeviceCase cases[] = {
        {"cdrom", 0x05, true, false, 5},
        {"optical", 0x07, true, false, 7},
        {"tape", 0x01, true, true, 1},
        {"disk", 0x00, false, false, 0},
    };
    // Each device gets a fresh stack, so nothing found for one can carry over to the next. The
    // ASSERT on completion ends the whole test, and later rows are then not tried.
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Loaded({}, MakeDevice(c.name));
        const AdapterRecord& a = AdapterOf(s->machine);
        EXPECT_EQ(a.DevicePresent, 1);
        EXPECT_EQ(a.DeviceIsAtapi, c.atapi ? 1 : 0);
        EXPECT_EQ(a.DeviceIsTape, c.tape ? 1 : 0);
        if (c.atapi) {
            EXPECT_EQ(PacketDeviceType(&a), c.packet_type);
        }
        // The tape is left out because its block size is not fixed at 2048 as it is for the CD-ROM
        // and the optical drive.
        if (c.atapi && !c.tape) {
            EXPECT_EQ(a.BlockSize, 2048u);
        }
        // INQUIRY with the allocation length in CDB byte 4 equal to the 36-byte buffer, so a full
        // answer counts as plain success and not as a short transfer.
        auto inquiry = s->machine.Run(Cdb({0x12, 0, 0, 0, 36, 0}, kDataIn, 36));
        ASSERT_TRUE(inquiry->completed());
        EXPECT_EQ(inquiry->srb_status(), kSuccess);
        // The low five bits hold the device type; the upper three are the peripheral qualifier and
        // are masked away.
        EXPECT_EQ(inquiry->Data()[0] & 0x1F, c.inquiry_type);
        ExpectNoViolations(*s);
    }
}

TEST_P(Scenario, AnEmptyAdapterIsClaimedAndAnswersWithoutADevice)
{
    sim::MachineConfig config;
    config.card.empty = true;
    auto s = std::make_unique<Stack>(GetParam(), config, nullptr);
    // The load must still report the adapter as found with no device behind it; otherwise there
    // would be no adapter to answer the request below.
    const sim::LoadResult load = s->machine.Load();
    EXPECT_EQ(load.find_adapter_status, 1u);
    EXPECT_EQ(AdapterOf(s->machine).DevicePresent, 0);
    EXPECT_EQ(AdapterOf(s->machine).NoInterrupt, 1);  // nobody answered the drive/head read-back
    // TEST UNIT READY moves no data. It has to complete with an error status rather than stay
    // outstanding, so completion is asserted before the status is read.
    auto tur = s->machine.Run(Cdb({0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(tur->completed());
    EXPECT_EQ(tur->srb_status(), 0x0A);  // SRB_STATUS_SELECTION_TIMEOUT
}

// Each transfer mode moves the same data: 32-bit I/O, 16-bit I/O, and the
// memory window through the copy entries inside the port driver's routines.
TEST_P(Scenario, ReadOfACdRomTravelsTheWholeRoadInEveryTransferMode)
{
    const std::vector<std::uint8_t> iso = Pattern(64 * kCdBlock, 7);
    const struct {
        const char* options;
        ULONG mode;
    } cases[] = {{"", TRANSFER_MODE_IO32}, {"pio", TRANSFER_MODE_IO16}, {"mmio", TRANSFER_MODE_WINDOW},
                 {"mmio poll0", TRANSFER_MODE_WINDOW}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // A new stack for each mode also starts the notification counts afresh, which the exact
        // count further down relies on.
        auto s = LoadedCd(iso, c.options);
        EXPECT_EQ(AdapterOf(s->machine).TransferMode, c.mode);
        // Blocks 16 to 19, so 8192 bytes from offset 32768. Starting away from block 0 shows that
        // the address in the CDB is honoured.
        auto r = s->machine.Run(Read10(16, 4, kCdBlock));
        ASSERT_TRUE(r->completed());
        EXPECT_EQ(r->srb_status(), kSuccess);
        EXPECT_EQ(r->data_transfer_length(), 4 * kCdBlock);
        EXPECT_EQ(r->Data(), Slice(iso, 16 * kCdBlock, 4 * kCdBlock));
        // 32 blocks are 65536 bytes, one more than a 16-bit count can hold, so a byte count cut to
        // 16 bits anywhere on the way would show here.
        auto big = s->machine.Run(Read10(0, 32, kCdBlock));
        ASSERT_TRUE(big->completed());
        EXPECT_EQ(big->Data(), Slice(iso, 0, 32 * kCdBlock));
        // Exactly one completion for each of the two requests; a request completed twice would
        // raise the count even though its data was right.
        EXPECT_EQ(s->machine.notifications(RequestComplete), 2u);
        EXPECT_EQ(AdapterOf(s->machine).CurrentSrb, nullptr);
        ExpectNoViolations(*s);
    }
}

TEST_P(Scenario, CommandsThePacketDeviceDoesNotTakeAreTranslated)
{
    const std::vector<std::uint8_t> iso = Pattern(64 * kCdBlock, 9);
    auto s = LoadedCd(iso);
    // READ(6) goes to the device as READ(10).
    auto read6 = s->machine.Run(Cdb({0x08, 0, 0, 20, 2, 0}, kDataIn, 2 * kCdBlock));
    ASSERT_TRUE(read6->completed());
    EXPECT_EQ(read6->srb_status(), kSuccess);
    EXPECT_EQ(read6->Data(), Slice(iso, 20 * kCdBlock, 2 * kCdBlock));
    // The device remembers its latest opcode, so this has to be read before the next request is
    // run.
    EXPECT_EQ(sim::AsPacketDevice(s->machine.device())->last_opcode(), 0x28);
    // MODE SENSE(6) is sent as MODE SENSE(10) and comes back in the 6-byte
    // form with a block descriptor carrying the block length.
    auto sense6 = s->machine.Run(Cdb({0x1A, 0, 0x2A, 0, 64, 0}, kDataIn, 64));
    ASSERT_TRUE(sense6->completed());
    // Less mode data than asked for is a short transfer, with its length.
    EXPECT_EQ(sense6->srb_status() & 0x3F, SRB_STATUS_DATA_OVERRUN);
    const auto d = sense6->Data();
    // Byte 0 of the 6-byte form counts the bytes after itself, so the whole answer is one byte
    // longer.
    EXPECT_EQ(sense6->data_transfer_length(), d[0] + 1u);
    // The length of the block descriptor, eight bytes, which places it at offsets 4 to 11 behind
    // the four-byte header.
    EXPECT_EQ(d[3], 0x08);
    // The last three bytes of the descriptor are the block length, high byte first: 0x000800 is
    // 2048.
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 9, d.begin() + 12), (std::vector<std::uint8_t>{0x00, 0x08, 0x00}));
    // The page starts at 4 + 8 = 12. The mask keeps the page code and drops the two flag bits
    // above it.
    EXPECT_EQ(d[12] & 0x3F, 0x2A);
    EXPECT_EQ(sim::AsPacketDevice(s->machine.device())->last_opcode(), 0x5A);
    ExpectNoViolations(*s);
}

TEST_P(Scenario, ADiskIsWrittenAndReadBack)
{
    for (const char* options : {"", "nomult", "pio", "mmio"}) {
        SCOPED_TRACE(options);
        auto image = std::make_shared<std::vector<std::uint8_t>>(Pattern(4096 * kSector, 5));
        sim::MachineConfig config;
        config.port.arguments = options;
        auto s = Loaded(config, sim::MakeAtaDisk(sim::MakeMemoryStore(*image), {}));
        const std::vector<std::uint8_t> data = Pattern(128 * kSector, 0x5EED);
        // 128 blocks from 100 cover 100 to 227, which is 64 KiB in one request.
        auto w = s->machine.Run(Write10(100, data, kSector));
        ASSERT_TRUE(w->completed());
        EXPECT_EQ(w->srb_status(), kSuccess);
        auto r = s->machine.Run(Read10(100, 128, kSector));
        ASSERT_TRUE(r->completed());
        EXPECT_EQ(r->srb_status(), kSuccess);
        EXPECT_EQ(r->Data(), data);
        // Block 99 lies directly before the first one written, so a write that started one block
        // early would be caught.
        auto before = s->machine.Run(Read10(99, 1, kSector));
        EXPECT_EQ(before->Data(), Slice(*image, 99 * kSector, kSector));  // the neighbour untouched
        auto capacity = s->machine.Run(Cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kDataIn, 8));
        EXPECT_EQ(capacity->srb_status(), kSuccess);
        // READ CAPACITY returns the block length in bytes 4 to 7, high byte first. 512 is
        // 0x00000200, so the 2 stands in byte 6.
        EXPECT_EQ(capacity->Data()[6], 0x02);  // 512-byte blocks
        ExpectNoViolations(*s);
    }
}

// A caller whose buffer and CDB disagree: a disk moves the blocks the CDB
// names (a larger buffer is an underrun, a smaller one is refused), and a
// MODE SENSE cut short by its allocation length is the head of the whole
// answer, its header included.
TEST_P(Scenario, BuffersAndCdbsThatDisagreeGetWhatTheCdbNames)
{
    const std::vector<std::uint8_t> disk = Pattern(4096 * kSector, 6);
    auto s = Loaded({}, sim::MakeAtaDisk(sim::MakeMemoryStore(disk), {}));
    sim::RequestSpec read = Read10(7, 1, kSector);
    // The CDB still names one block while the buffer has room for eight. The status is the same
    // code an overrun gets; the returned length of 512 tells how much really moved.
    read.transfer_length = 8 * kSector;
    auto r = s->machine.Run(read);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(r->data_transfer_length(), kSector);
    EXPECT_EQ(Slice(r->Data(), 0, kSector), Slice(disk, 7 * kSector, kSector));

    const std::vector<std::uint8_t> data = Pattern(4 * kSector, 0xD1);
    sim::RequestSpec write = Write10(20, data, kSector);
    // Bytes 7 and 8 of the CDB hold the block count, high byte first; the high byte is already 0
    // for a count of four.
    write.cdb[8] = 1;  // one block of the four the buffer holds
    auto w = s->machine.Run(write);
    EXPECT_EQ(w->srb_status(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(w->data_transfer_length(), kSector);
    // Reads one block more than was written: block 20 must hold the new data and block 21 the
    // original, which proves that the rest of the buffer did not reach the disk.
    auto back = s->machine.Run(Read10(20, 2, kSector));
    EXPECT_EQ(Slice(back->Data(), 0, kSector), Slice(data, 0, kSector));
    EXPECT_EQ(Slice(back->Data(), kSector, kSector), Slice(disk, 21 * kSector, kSector));

    sim::RequestSpec small = Read10(30, 4, kSector);
    // The CDB asks for 2048 bytes and the buffer holds 512.
    small.transfer_length = kSector;
    // Room for 18 bytes of fixed-format sense data, so that the refusal can return its reason with
    // the request.
    small.sense_length = 18;
    auto refused = s->machine.Run(small);
    EXPECT_EQ(refused->srb_status(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    // Byte 12 of fixed-format sense is the additional sense code; 0x24 is "invalid field in CDB".
    EXPECT_EQ(refused->Sense()[12], 0x24);
    ExpectNoViolations(*s);

    auto cd = LoadedCd(Pattern(64 * kCdBlock, 9));
    // MODE SENSE(10) takes its allocation length from bytes 7 and 8. Eight bytes is the header
    // alone, and because the buffer is also eight the cut answer counts as success.
    auto header = cd->machine.Run(Cdb({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 8, 0}, kDataIn, 8));
    EXPECT_EQ(header->srb_status(), kSuccess);
    const auto h = header->Data();
    // The first two header bytes give the length of what follows them, so 2 is added for the field
    // itself. A header cut short must still announce the full length, not the eight bytes
    // returned.
    const std::uint32_t whole = ((h[0] << 8) | h[1]) + 2u;
    auto all = cd->machine.Run(Cdb({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 255, 0}, kDataIn, 255));
    EXPECT_EQ(all->data_transfer_length(), whole);
    EXPECT_EQ(Slice(all->Data(), 0, 8), h);
    ExpectNoViolations(*cd);
}

TEST_P(Scenario, ABusResetEndsTheRequestAndTheDeviceServesAgain)
{
    const std::vector<std::uint8_t> iso = Pattern(64 * kCdBlock, 11);
    auto s = LoadedCd(iso);
    sim::RequestSpec reset;
    reset.function = SRB_FUNCTION_RESET_BUS;
    auto r = s->machine.Run(reset);
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), kSuccess);
    // A read left in progress is ended by the port driver's reset call.
    auto pending = s->machine.Submit(Read10(0, 16, kCdBlock));
    EXPECT_TRUE(s->machine.CallResetBus(0));
    // Nothing runs the machine between the reset call and this check, so the pending request must
    // be completed inside the call.
    EXPECT_TRUE(pending->completed());
    EXPECT_EQ(pending->srb_status(), SRB_STATUS_BUS_RESET);
    // A different block from the cancelled read, so bytes left over from that transfer could not
    // pass for the right answer.
    auto after = s->machine.Run(Read10(3, 1, kCdBlock));
    ASSERT_TRUE(after->completed());
    EXPECT_EQ(after->Data(), Slice(iso, 3 * kCdBlock, kCdBlock));
    ExpectNoViolations(*s);
}

TEST_P(Scenario, WithoutAnInterruptThePollTimerCarriesTheRequests)
{
    const std::vector<std::uint8_t> iso = Pattern(64 * kCdBlock, 13);
    auto s = LoadedCd(iso, "noint");
    EXPECT_FALSE(s->machine.interrupt_connected());
    EXPECT_EQ(AdapterOf(s->machine).NoInterrupt, 1);
    auto r = s->machine.Run(Read10(5, 8, kCdBlock));
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), kSuccess);
    EXPECT_EQ(r->Data(), Slice(iso, 5 * kCdBlock, 8 * kCdBlock));
    // A lower bound only, since the number of polls depends on how the transfer is paced; one
    // timer request is enough to show that the timer was used.
    EXPECT_GE(s->machine.notifications(RequestTimerCall), 1u);

    // The CD-ROM covers only reads. The disk adds the other direction, with blocks 7 to 22 written
    // and read back without an interrupt.
    sim::MachineConfig config;
    config.port.arguments = "noint";
    auto disk = Loaded(config, sim::MakeAtaDisk(sim::MakeMemoryStore(Pattern(1024 * kSector, 6)), {}));
    const std::vector<std::uint8_t> data = Pattern(16 * kSector, 0xAB);
    EXPECT_EQ(disk->machine.Run(Write10(7, data, kSector))->srb_status(), kSuccess);
    EXPECT_EQ(disk->machine.Run(Read10(7, 16, kSector))->Data(), data);
    ExpectNoViolations(*s);
    ExpectNoViolations(*disk);
}

// The Windows 9x services and the socket controller: the window found
// through Configuration Manager and Socket Services and given its speed,
// fast timing set by in/out and put back by HwAdapterState.
TEST_P(Scenario, TheServicesAndTheSocketControllerAreReached)
{
    sim::MachineConfig config;
    config.port.arguments = "mmio fast mmspd=1";
    sim::SsAdapter adapter;
    sim::SsWindow window;
    window.base_units = 0xD0;
    // Only the second window is given a base, so a search that stopped at the first would meet one
    // with default values.
    adapter.windows = {sim::SsWindow{}, window};
    config.services.adapters = {adapter};
    config.socket.socket_a.io0_enabled = true;
    config.socket.socket_a.io0_start = 0x170;
    auto s = Loaded(config, MakeDevice("cdrom"));
    // A reference to the live record, not a snapshot; its fields follow the driver through the
    // calls below.
    const AdapterRecord& a = AdapterOf(s->machine);
    EXPECT_EQ(a.TransferMode, TRANSFER_MODE_WINDOW);
    EXPECT_EQ(a.ConfigManagerVersion, 0x040A);
    EXPECT_EQ(s->machine.set_window_speeds(), (std::vector<std::uint8_t>{0x4A}));
    EXPECT_EQ(a.ControllerSocket, 0);
    // Copied out of the record so that the later comparison uses the values as they stood after
    // loading, whatever the driver does to its own copy.
    const std::vector<std::uint8_t> saved(a.SavedTimings, a.SavedTimings + 6);
    EXPECT_EQ(saved, (std::vector<std::uint8_t>{1, 6, 3, 1, 6, 3}));
    // Reads the six registers from 0x3A to 0x3F anew on each call, so the same lambda serves
    // before and after the restore.
    const auto timings = [&] {
        std::vector<std::uint8_t> t;
        for (std::uint8_t i = 0; i < 6; ++i) t.push_back(s->machine.socket_register(0x3A + i));
        return t;
    };
    EXPECT_EQ(timings(), (std::vector<std::uint8_t>{0, 2, 0, 0, 2, 0}));  // fast
    EXPECT_TRUE(s->machine.CallAdapterState(false));
    EXPECT_EQ(timings(), saved);  // put back
    // The system state word: TEST UNIT READY is answered without the device.
    s->machine.SetGlobalState(0x40);
    // Taken just before the request, so the growth checked below belongs to this TEST UNIT READY
    // and not to loading.
    const std::uint32_t queries = s->machine.global_state_queries();
    auto tur = s->machine.Run(Cdb({0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(tur->completed());
    EXPECT_GT(s->machine.global_state_queries(), queries);
    ExpectNoViolations(*s);
}

// A tape still positioning answers busy; the request goes again, as a class
// driver sends it.
std::shared_ptr<sim::Request> RunPastBusy(sim::Machine& m, const sim::RequestSpec& spec)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto r = m.Run(spec, 600'000'000);
        // Completion is tested first: a request that did not finish goes back to the caller as it
        // is and is not sent again.
        if (!r->completed() || r->srb_status() != SRB_STATUS_BUSY) return r;
        // Lets simulated time pass between attempts, which gives the tape a chance to finish
        // positioning.
        m.RunFor(20'000);
    }
    return nullptr;
}

TEST_P(Scenario, ATapeIsWrittenAndReadBack)
{
    sim::MachineConfig config;
    auto s = Loaded(config, sim::MakeTapeDrive(std::make_unique<cdtape_test::VectorStore>(std::vector<std::uint8_t>{}), {}));
    const std::vector<std::uint8_t> record = Pattern(4096, 0x7A9E);
    // Bit 0 of byte 1 selects fixed blocks, and bytes 2 to 4 then count blocks rather than bytes:
    // 8 blocks of 512 make the 4096 bytes of the record.
    sim::RequestSpec write = Cdb({0x0A, 0x01, 0, 0, 8, 0}, 0x80, 4096);  // WRITE(6), fixed 512-byte blocks
    write.data_out = record;
    auto w = RunPastBusy(s->machine, write);
    ASSERT_TRUE(w->completed());
    EXPECT_EQ(w->srb_status(), kSuccess);
    // Writing leaves the tape behind the new data, so without the rewind the read would start past
    // the record.
    auto rewind = RunPastBusy(s->machine, Cdb({0x01, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rewind->srb_status(), kSuccess);
    auto r = RunPastBusy(s->machine, Cdb({0x08, 0x01, 0, 0, 8, 0}, kDataIn, 4096));
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), kSuccess);
    EXPECT_EQ(r->Data(), record);
    ExpectNoViolations(*s);
}

// Without this line the TEST_P bodies would have no parameter values and would not run.
INSTANTIATE_TEST_SUITE_P(Builds, Scenario, testing::Values(Build::Host, Build::Image), BuildName);

// The strongest form of "the same": the register trace of the image, event
// by event and microsecond by microsecond, is the host build's.
TEST(ImageAgainstHost, RegisterTracesAreTheSame)
{
    const std::vector<std::uint8_t> iso = Pattern(64 * kCdBlock, 17);
    for (const char* options : {"", "mmio", "noint pio"}) {
        SCOPED_TRACE(options);
        // Indexed by whether the build is the image: 0 holds the host's events, 1 the image's.
        std::vector<std::string> traces[2];
        for (Build build : {Build::Host, Build::Image}) {
            sim::MachineConfig config;
            config.trace = true;
            config.port.arguments = options;
            Stack s(build, config, sim::MakeCdRom(sim::MakeMemoryStore(iso), {}));
            // The results of the load and of the three requests are not looked at here; they serve
            // only to produce register traffic.
            s.machine.Load();
            s.machine.Run(Read10(1, 3, kCdBlock));
            s.machine.Run(Cdb({0x1A, 0, 0x01, 0, 40, 0}, kDataIn, 40));
            s.machine.Run(Cdb({0x03, 0, 0, 0, 18, 0}, kDataIn, 18));
            for (const sim::Event& e : s.machine.trace().events()) {
                traces[build == Build::Image].push_back(sim::FormatEvent(e));
            }
        }
        // Guards against an empty success: two traces that recorded nothing would also be equal.
        ASSERT_GT(traces[0].size(), 100u);
        // Must hold before the loop, which uses one index for both lists.
        ASSERT_EQ(traces[0].size(), traces[1].size());
        for (std::size_t i = 0; i < traces[0].size(); ++i) {
            // Stops at the first difference, which is the useful one, as a single shift in time
            // would make the events after it differ too.
            ASSERT_EQ(traces[0][i], traces[1][i]) << "event " << i;
        }
    }
}

}  // namespace
}  // namespace image_test
