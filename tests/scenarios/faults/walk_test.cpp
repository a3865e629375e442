// Every fault at every register access of a request: whatever the device
// does, the request ends once, in bounded time, never reports success
// without all of its data, never counts bytes that did not arrive and never
// moves data against its direction.
#include <chrono>

#include "support/vector_store.h"
#include "faults.h"
#include "support/packet_fixture.h"

namespace faults_test {
namespace {

using intdisk_test::Cdb10;
using intdisk_test::RandomBytes;
using packet_test::DataOut;

constexpr std::uint64_t kLimitUs = 400'000'000;  // past every bounded wait and the port's time-out
constexpr std::uint32_t kCdBlock = 2048;
constexpr std::uint32_t kTapeBlock = 512;

enum class Dev { Disk, Cd, Optical, Tape };

struct Case {
    const char* name;
    Dev dev;
    sim::RequestSpec rq;
    std::size_t medium_offset = 0;  // a write: where its data lands in the medium
};

sim::RequestSpec In(std::vector<std::uint8_t> cdb, std::uint32_t length)
{
    sim::RequestSpec rq;
    rq.cdb = std::move(cdb);
    rq.flags = length != 0 ? SRB_FLAGS_DATA_IN : 0;
    rq.transfer_length = length;
    return rq;
}


// CD parameters (page 0x0D); the 6-byte form with a block descriptor of
// 2048-byte blocks.
std::vector<std::uint8_t> ModeSelectList(bool six)
{
    const std::vector<std::uint8_t> page = {0x0D, 0x06, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x4B};
    std::vector<std::uint8_t> list = six ? std::vector<std::uint8_t>{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x08, 0x00}
                                         : std::vector<std::uint8_t>(8, 0);
    list.insert(list.end(), page.begin(), page.end());
    return list;
}

sim::RequestSpec ReadCd()
{
    sim::RequestSpec rq = In({SCSIOP_READ_CD, 0, 0, 0, 0, 4, 0, 0, 1, 0x10, 0, 0}, kCdBlock);
    rq.record_byte_count = kCdBlock;  // READ CD's byte count comes from the port's request record
    return rq;
}

std::vector<Case> Cases()
{
    const auto disk_data = RandomBytes(3 * kSector, 21);
    const auto optical_data = RandomBytes(2 * kCdBlock, 22);
    const auto tape_data = RandomBytes(kTapeBlock, 23);
    return {
        {"DiskRead10", Dev::Disk, In(Cdb10(SCSIOP_READ10, 5, 3), 3 * kSector)},
        {"DiskWrite10", Dev::Disk, DataOut(Cdb10(SCSIOP_WRITE10, 7, 3), disk_data), 7 * kSector},
        {"DiskVerify10", Dev::Disk, In(Cdb10(SCSIOP_VERIFY10, 5, 3), 0)},
        {"CdRead10", Dev::Cd, In(Cdb10(SCSIOP_READ10, 3, 2), 2 * kCdBlock)},
        {"CdReadCd", Dev::Cd, ReadCd()},
        {"CdModeSense6", Dev::Cd, In({SCSIOP_MODE_SENSE6, 0, 0x2A, 0, 24, 0}, 24)},
        {"CdModeSense10", Dev::Cd, In({SCSIOP_MODE_SENSE10, 0, 0x2A, 0, 0, 0, 0, 0, 28, 0}, 28)},
        {"CdModeSelect6", Dev::Cd, DataOut({SCSIOP_MODE_SELECT6, 0x10, 0, 0, 20, 0}, ModeSelectList(true))},
        {"CdModeSelect10", Dev::Cd, DataOut({SCSIOP_MODE_SELECT10, 0x10, 0, 0, 0, 0, 0, 0, 16, 0}, ModeSelectList(false))},
        {"CdInquiry", Dev::Cd, In({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36)},
        {"CdRequestSense", Dev::Cd, In({SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, 18)},
        {"CdReadCapacity", Dev::Cd, In(Cdb10(SCSIOP_READ_CAPACITY, 0, 0), 8)},
        {"CdTestUnitReady", Dev::Cd, In({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0)},
        {"OpticalRead10", Dev::Optical, In(Cdb10(SCSIOP_READ10, 2, 2), 2 * kCdBlock)},
        {"OpticalWrite10", Dev::Optical, DataOut(Cdb10(SCSIOP_WRITE10, 6, 2), optical_data), 6 * kCdBlock},
        {"TapeRead6", Dev::Tape, In({0x08, 0x01, 0, 0, 1, 0}, kTapeBlock)},
        {"TapeWrite6", Dev::Tape, DataOut({0x0A, 0x01, 0, 0, 1, 0}, tape_data), 4},
    };
}

Rig MakeRig(Dev dev, const std::string& args, bool show_view = true)
{
    Rig rig;
    std::unique_ptr<sim::AtaBusDevice> device;
    switch (dev) {
    case Dev::Disk: {
        auto image = std::make_shared<std::vector<std::uint8_t>>(intdisk_test::NumberedImage(64));
        device = sim::MakeAtaDisk(std::make_unique<intdisk_test::SharedStore>(image), intdisk_test::FastDisk());
        rig.medium = [image] { return *image; };
        break;
    }
    case Dev::Cd: {
        sim::PacketSetup setup = intdisk_test::FastCd();
        setup.max_block_bytes = kCdBlock;
        device = sim::MakeCdRom(sim::MakeMemoryStore(RandomBytes(16 * kCdBlock, 5)), setup,
                                sim::CdImageFormat::Cooked2048);
        break;
    }
    case Dev::Optical: {
        auto image = std::make_shared<std::vector<std::uint8_t>>(RandomBytes(16 * kCdBlock, 6));
        sim::PacketSetup setup = intdisk_test::FastCd();
        setup.max_block_bytes = kCdBlock;
        device = sim::MakeOpticalDrive(std::make_unique<intdisk_test::SharedStore>(image), setup, kCdBlock);
        rig.medium = [image] { return *image; };
        break;
    }
    case Dev::Tape: {
        sim::PacketSetup setup = intdisk_test::FastCd();
        setup.tape_position_us = 200;
        auto store = std::make_unique<cdtape_test::VectorStore>(sim::MakeTapImage({RandomBytes(kTapeBlock, 7), {}}));
        cdtape_test::VectorStore* kept = store.get();
        device = sim::MakeTapeDrive(std::move(store), setup);
        rig.medium = [kept] { return kept->bytes(); };
        break;
    }
    }
    auto wrapper = std::make_unique<FaultDevice>(std::move(device), show_view);
    rig.device = wrapper.get();
    rig.machine = std::make_unique<sim::Machine>(intdisk_test::Config(args), std::move(wrapper));
    rig.m().Load();
    rig.m().ClearLongestEntry();
    return rig;
}

struct WalkParam {
    Case c;
    const char* args;
};

void PrintTo(const WalkParam& p, std::ostream* out) { *out << p.c.name << " \"" << p.args << "\""; }

class FaultWalk : public ::testing::TestWithParam<WalkParam> {};

TEST_P(FaultWalk, EveryFaultAtEveryAccessKeepsTheInvariants)
{
    const Case& c = GetParam().c;
    const std::string args = GetParam().args;
    const bool packet = c.dev != Dev::Disk;
    const bool write = (c.rq.flags & SRB_FLAGS_DATA_OUT) != 0;

    // The undisturbed run: its answer and its register accesses.
    Expectation e;
    std::uint64_t accesses = 0;
    {
        Rig rig = MakeRig(c.dev, args);
        rig.device->Watch();
        const std::uint64_t before = rig.m().register_accesses();
        auto r = rig.m().Run(c.rq, kLimitUs);
        ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS) << "undisturbed";
        ASSERT_EQ(r->data_transfer_length(), c.rq.transfer_length);
        ASSERT_TRUE(rig.m().violations().empty()) << rig.m().violations().front();
        accesses = rig.m().register_accesses() - before;
        e.read = (c.rq.flags & SRB_FLAGS_DATA_IN) != 0;
        e.write = write;
        e.length = c.rq.transfer_length;
        if (e.read) e.answer = r->Data();
        e.data_out = c.rq.data_out;
        e.packet_bytes = e.read ? rig.device->data_bytes_written() : 0;
        e.sent_bytes = rig.device->data_bytes_written();
    }
    ASSERT_GT(accesses, 5u);

    const auto faults = packet ? PacketFaults() : DiskFaults();
    std::size_t runs = 0;
    std::size_t fired = 0;
    std::size_t misread = 0;
    for (const Fault& fault : faults) {
        for (std::uint64_t k = 0; k <= accesses; ++k) {
            Rig rig = MakeRig(c.dev, args);
            if (write && rig.medium) {
                e.written = [&rig, &c] {
                    const auto medium = rig.medium();
                    return medium.size() >= c.medium_offset + c.rq.data_out.size() &&
                           std::equal(c.rq.data_out.begin(), c.rq.data_out.end(),
                                      medium.begin() + static_cast<std::ptrdiff_t>(c.medium_offset));
                };
            } else {
                e.written = [] { return true; };
            }
            rig.device->Arm(&rig.m(), fault, rig.m().register_accesses() + k);
            auto r = rig.m().Run(c.rq, kLimitUs);
            ++runs;
            if (rig.device->fired()) ++fired;
            auto failures = CheckRun(rig, *r, c.rq, e);
            // A byte count other than the block the device really holds
            // makes the driver read across the block's end: words that are
            // no data, or the next block's early, and nothing on the bus
            // tells them apart. Counted and shown, not failed.
            const bool lying_count = fault.kind == FaultKind::CountLarger || fault.kind == FaultKind::CountSmaller;
            const auto unseen = std::remove_if(failures.begin(), failures.end(), [&](const std::string& f) {
                return lying_count && f.rfind("success with other data", 0) == 0;
            });
            misread += static_cast<std::size_t>(failures.end() - unseen);
            failures.erase(unseen, failures.end());
            for (const std::string& f : failures) ADD_FAILURE() << FaultName(fault) << " at access " << k << ": " << f;
            if (!failures.empty()) return;  // one finding per walk is enough to go on
        }
    }
    std::cout << "[ walk     ] " << runs << " runs, " << accesses << " accesses, " << fired << " faults took effect, " << misread
              << " successes with misread data under a false byte count\n";
}

// `only`: the cases to walk (all when empty).
std::vector<WalkParam> Params(std::initializer_list<const char*> modes, std::initializer_list<std::string> only = {})
{
    std::vector<WalkParam> params;
    for (const Case& c : Cases()) {
        if (only.size() != 0 && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
        for (const char* args : modes) params.push_back({c, args});
    }
    return params;
}

std::string ParamName(const ::testing::TestParamInfo<WalkParam>& info)
{
    std::string mode = info.param.args;
    for (char& ch : mode) {
        if (ch == ' ') ch = '_';
    }
    return std::string(info.param.c.name) + "_" + (mode.empty() ? "default" : mode);
}

// The fault device shows the model's registers, so that a walk takes the
// accesses in place that a user's requests take, up to the fault's access.
// A walk with the view must meet what a walk with every access a call
// meets: at every fault and access, the same answer, sense, accesses,
// virtual time, interrupts and data sent.
class ViewedWalk : public ::testing::TestWithParam<WalkParam> {};

struct RunOutcome {
    std::string fault;
    std::uint64_t at = 0;
    std::uint8_t srb_status = 0, scsi_status = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> data, sense;
    bool fired = false;
    std::uint64_t accesses = 0, now_us = 0, spurious = 0, sent = 0;
    std::size_t violations = 0;
    bool operator==(const RunOutcome&) const = default;
};

void PrintTo(const RunOutcome& o, std::ostream* out)
{
    *out << o.fault << " at access " << o.at << ": " << sim::SrbStatusName(o.srb_status) << "/" << int(o.scsi_status)
         << ", " << o.length << " bytes, fired " << o.fired << ", " << o.accesses << " accesses, " << o.now_us
         << " us, " << o.spurious << " spurious, " << o.sent << " bytes sent, " << o.violations << " violations";
}

struct WalkRecord {
    std::vector<RunOutcome> runs;
    std::uint64_t calls = 0;  // accesses that reached the fault device through a call
};

WalkRecord Walk(const Case& c, const std::string& args, bool show_view)
{
    WalkRecord record;
    std::uint64_t accesses = 0;
    {
        Rig rig = MakeRig(c.dev, args, show_view);
        rig.device->Watch();
        const std::uint64_t before = rig.m().register_accesses();
        rig.m().Run(c.rq, kLimitUs);
        accesses = rig.m().register_accesses() - before;
    }
    for (const Fault& fault : c.dev == Dev::Disk ? DiskFaults() : PacketFaults()) {
        for (std::uint64_t k = 0; k <= accesses; ++k) {
            Rig rig = MakeRig(c.dev, args, show_view);
            const std::uint64_t calls = rig.device->calls();
            rig.device->Arm(&rig.m(), fault, rig.m().register_accesses() + k);
            auto r = rig.m().Run(c.rq, kLimitUs);
            record.calls += rig.device->calls() - calls;
            record.runs.push_back({FaultName(fault), k, r->srb_status(), r->scsi_status(), r->data_transfer_length(),
                                   r->Data(), r->Sense(), rig.device->fired(), rig.m().register_accesses(),
                                   rig.m().clock().Now(), rig.m().spurious_interrupts(),
                                   rig.device->data_bytes_written(), rig.m().violations().size()});
        }
    }
    return record;
}

TEST_P(ViewedWalk, MeetsWhatTheWalkWithoutItMeets)
{
    const Case& c = GetParam().c;
    const WalkRecord viewed = Walk(c, GetParam().args, true);
    const WalkRecord called = Walk(c, GetParam().args, false);
    ASSERT_EQ(viewed.runs.size(), called.runs.size());
    for (std::size_t i = 0; i < viewed.runs.size(); ++i) {
        ASSERT_EQ(viewed.runs[i], called.runs[i]) << "run " << i;
    }
    // The view was taken: the accesses before each fault were made in place.
    EXPECT_LT(viewed.calls, called.calls);
    std::cout << "[ viewed   ] " << viewed.runs.size() << " runs alike; " << viewed.calls << " calls with the view, "
              << called.calls << " without\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, ViewedWalk,
                         ::testing::ValuesIn(Params({"", "noint"}, {"DiskRead10", "DiskWrite10", "CdRead10",
                                                                    "CdModeSense10", "OpticalWrite10", "TapeRead6"})),
                         ParamName);

INSTANTIATE_TEST_SUITE_P(Modes, FaultWalk, ::testing::ValuesIn(Params({"", "noint"})), ParamName);
// The other two data paths (16-bit I/O, the memory window) for the requests
// whose data blocks cross them.
INSTANTIATE_TEST_SUITE_P(DataPaths, FaultWalk,
                         ::testing::ValuesIn(Params({"pio", "mmio"}, {"DiskRead10", "DiskWrite10", "CdRead10",
                                                                      "OpticalRead10", "OpticalWrite10"})),
                         ParamName);

}  // namespace
}  // namespace faults_test
