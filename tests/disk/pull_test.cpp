// The card pulled at every register access of a request: the request always
// ends, within bounded virtual time, never reports success without all of
// its data, and nothing is written outside its buffers.
#include "support/disk_stack.h"

namespace intdisk_test {
namespace {

constexpr std::uint64_t kLimitUs = 400'000'000;  // far beyond every bounded wait and time-out

// One request to walk: build makes a fresh loaded machine and hands back, through its argument,
// the image that the data is compared with; complete judges the finished request against that
// image.
struct Scenario {
    std::function<std::unique_ptr<sim::Machine>(std::shared_ptr<std::vector<std::uint8_t>>*)> build;
    sim::RequestSpec request;
    // The data the request must have moved when it reports success.
    std::function<bool(const sim::Request&, const std::vector<std::uint8_t>&)> complete;
};

// Builds a disk of 64 numbered sectors. The caller and SharedStore hold the same vector, so
// whatever the disk writes shows in *image, and a write scenario can judge success from the medium
// instead of the request.
std::unique_ptr<sim::Machine> DiskWith(const std::string& args, std::shared_ptr<std::vector<std::uint8_t>>* image)
{
    *image = std::make_shared<std::vector<std::uint8_t>>(NumberedImage(64));
    auto m = std::make_unique<sim::Machine>(Config(args), sim::MakeAtaDisk(std::make_unique<SharedStore>(*image), FastDisk()));
    m->Load();
    return m;
}

// Runs the request once undisturbed to count its register accesses, then once more for each
// possible pull point on a newly built machine, so no state of an earlier pull leaks into the
// next. A fatal assertion leaves only this function; a caller that loops over arguments goes on
// with its next one.
void Walk(const Scenario& s)
{
    std::shared_ptr<std::vector<std::uint8_t>> image;
    std::uint64_t accesses = 0;
    {
        auto m = s.build(&image);
        // The accesses made by Load are subtracted, which leaves the count of the request alone.
        const std::uint64_t before = m->register_accesses();
        auto r = m->Run(s.request);
        ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS) << "without a pull";
        // If complete were wrong for a good run, its verdict on the pulled runs would mean
        // nothing, so it must hold here first.
        ASSERT_TRUE(s.complete(*r, *image));
        accesses = m->register_accesses() - before;
    }
    // Guards against an empty walk: a request that hardly touched the registers would leave the
    // loop below with next to nothing to test.
    ASSERT_GT(accesses, 10u);
    // Both ends are included: k = 0 allows no access before the pull, and k = accesses allows as
    // many as the whole undisturbed request needed.
    for (std::uint64_t k = 0; k <= accesses; ++k) {
        auto m = s.build(&image);
        const auto original = *image;
        // Set after build has loaded the driver, so the pull falls into the request and not into
        // the detection of the device.
        m->PullCardAfterAccesses(k);
        const std::uint64_t start = m->clock().Now();
        auto r = m->Run(s.request, kLimitUs);
        // Fatal, because the status and the completion count below say nothing about a request
        // that is still pending.
        ASSERT_TRUE(r->completed()) << "pulled at access " << k;
        EXPECT_LT(m->clock().Now() - start, kLimitUs) << k;
        EXPECT_EQ(r->completions(), 1) << k;
        // An error status is accepted at any pull point; only a reported success has to be backed
        // by the data.
        if (r->srb_status() == SRB_STATUS_SUCCESS) {
            EXPECT_TRUE(s.complete(*r, *image)) << "success without the data, pulled at access " << k;
        }
        const auto violations = m->violations();
        // The message is evaluated only when the expectation fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(violations.empty()) << "pulled at access " << k << ": " << violations.front();
    }
}

TEST(CardPull, DiskRead)
{
    // With nomult each sector is a data block of its own, so a read of three sectors also has pull
    // points between blocks, with part of the data already delivered.
    for (const char* args : {"nomult", "nomult noint"}) {
        Scenario s;
        s.build = [args](auto* image) { return DiskWith(args, image); };
        s.request = ReadRequest(5, 3 * kSector);
        s.complete = [](const sim::Request& r, const std::vector<std::uint8_t>& image) {
            // Length and bytes must both match: 1536 bytes, equal to bytes 2560 to 4095 of the
            // image.
            return r.data_transfer_length() == 3 * kSector && r.Data() == Slice(image, 5 * kSector, 3 * kSector);
        };
        SCOPED_TRACE(args);
        Walk(s);
    }
}

TEST(CardPull, DiskWrite)
{
    const auto data = RandomBytes(3 * kSector, 17);
    // The last row sends its sectors in one polled run at the start, so there the pull can hit the
    // waits between sectors as well as the transfer by separate steps of the first two.
    for (const char* args : {"nomult", "nomult noint", "nomult poll0 noint"}) {
        Scenario s;
        s.build = [args](auto* image) { return DiskWith(args, image); };
        s.request = WriteRequest(7, data);
        s.complete = [data](const sim::Request&, const std::vector<std::uint8_t>& image) {
            // Looks at the medium, bytes 3584 to 5119, and ignores the request. The numbered
            // sectors there differ from the random data, so a success without the write is
            // noticed.
            return Slice(image, 7 * kSector, 3 * kSector) == data;
        };
        SCOPED_TRACE(args);
        Walk(s);
    }
}

TEST(CardPull, RemovableDiskReadCapacity)
{
    Scenario s;
    s.build = [](std::shared_ptr<std::vector<std::uint8_t>>* image) {
        *image = std::make_shared<std::vector<std::uint8_t>>(NumberedImage(1008 * 4));
        sim::DiskSetup setup = FastDisk();
        setup.removable = true;
        auto m = std::make_unique<sim::Machine>(Config(), sim::MakeAtaDisk(std::make_unique<SharedStore>(*image), setup));
        m->Load();
        return m;
    };
    s.request.cdb = Cdb10(SCSIOP_READ_CAPACITY, 0, 0);
    s.request.flags = SRB_FLAGS_DATA_IN;
    s.request.transfer_length = 8;
    s.complete = [](const sim::Request& r, const std::vector<std::uint8_t>&) {
        const auto d = r.Data();
        // 4032 blocks give the last block 4031 = 0x0FBF; the second half is the block length,
        // 0x0200 = 512. Both are big-endian.
        return d == std::vector<std::uint8_t>{0, 0, 0x0F, 0xBF, 0, 0, 2, 0};  // last block 4031
    };
    Walk(s);
}

TEST(CardPull, CdRead)
{
    const auto iso = RandomBytes(16 * 2048, 5);
    for (const char* args : {"", "noint"}) {
        Scenario s;
        s.build = [iso, args](std::shared_ptr<std::vector<std::uint8_t>>* image) {
            *image = std::make_shared<std::vector<std::uint8_t>>(iso);
            sim::PacketSetup setup = FastCd();
            // Half of the 4096 bytes requested, so the data cannot arrive in a single block and a
            // pull can fall between two of them.
            setup.max_block_bytes = 2048;
            auto m = std::make_unique<sim::Machine>(
                Config(args), sim::MakeCdRom(sim::MakeMemoryStore(iso), setup, sim::CdImageFormat::Cooked2048));
            m->Load();
            return m;
        };
        s.request = ReadRequest(3, 2 * 2048, 2048);
        s.complete = [](const sim::Request& r, const std::vector<std::uint8_t>& image) {
            // Blocks 3 and 4 are bytes 6144 to 10239. The image is a separate copy of the ISO,
            // which serves because a read changes neither.
            return r.data_transfer_length() == 2 * 2048 && r.Data() == Slice(image, 3 * 2048, 2 * 2048);
        };
        SCOPED_TRACE(args);
        Walk(s);
    }
}

// Commands whose data reaches the caller only at the status phase (mode
// data reshaped from ModeBuffer, a CD-ROM's INQUIRY rewritten) and REQUEST
// SENSE: success means the very answer an undisturbed run gives.
TEST(CardPull, CdCommandsShapedAtTheStatusPhase)
{
    const auto iso = RandomBytes(16 * 2048, 6);
    // The allocation length in each CDB equals the transfer length. The two MODE SENSE forms
    // differ by their headers: 24 less 4 bytes and 28 less 8 bytes both leave 20 bytes after the
    // header.
    const struct {
        const char* name;
        std::vector<std::uint8_t> cdb;
        std::uint32_t length;
    } commands[] = {
        {"MODE SENSE(6)", {SCSIOP_MODE_SENSE6, 0, 0x2A, 0, 24, 0}, 24},
        {"MODE SENSE(10)", {SCSIOP_MODE_SENSE10, 0, 0x2A, 0, 0, 0, 0, 0, 28, 0}, 28},
        {"INQUIRY", {SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36},
        {"REQUEST SENSE", {SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, 18},
    };
    for (const auto& command : commands) {
        for (const char* args : {"", "noint"}) {
            SCOPED_TRACE(testing::Message() << command.name << " \"" << args << "\"");
            auto build = [iso, args](std::shared_ptr<std::vector<std::uint8_t>>* image) {
                *image = std::make_shared<std::vector<std::uint8_t>>(iso);
                auto m = std::make_unique<sim::Machine>(
                    Config(args), sim::MakeCdRom(sim::MakeMemoryStore(iso), FastCd(), sim::CdImageFormat::Cooked2048));
                m->Load();
                return m;
            };
            Scenario s;
            s.build = build;
            s.request.cdb = command.cdb;
            s.request.flags = SRB_FLAGS_DATA_IN;
            s.request.transfer_length = command.length;
            std::shared_ptr<std::vector<std::uint8_t>> image;
            // The machine is a temporary that ends with this statement; the request is kept, and
            // its answer is read afterwards.
            auto reference = build(&image)->Run(s.request);
            ASSERT_EQ(reference->srb_status(), SRB_STATUS_SUCCESS);
            const auto expected = reference->Data();
            // Walk applies this to its own undisturbed run first, so the command must return the
            // full length and give the same bytes on two separately built machines.
            s.complete = [expected, length = command.length](const sim::Request& r, const std::vector<std::uint8_t>&) {
                return r.data_transfer_length() == length && r.Data() == expected;
            };
            Walk(s);
        }
    }
}

}  // namespace
}  // namespace intdisk_test
