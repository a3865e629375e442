// Bulk reads through pcata's own path (ReadBlocks -> BlockIo -> Session::Execute
// -> the whole simulated stack): no heap allocation per request once warm,
// the data intact, and with the request and result reused from one request
// to the next, still the retries, the sense and the narrowing of a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "support/alloc_count.h"
#include "support/tool_runner.h"
#include "host/session.h"
#include "host/blocks.h"

namespace {

using namespace pcata;
using pcata_test::TempDir;
using pcata_test::WriteFile;

std::string Pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

MachineDesc Machine(DeviceKind kind, const std::string& image)
{
    MachineDesc m = DefaultMachine();
    m.device.kind = kind;
    m.device.image = image;
    return m;
}

// 128 requests of 64 KiB from a CD-ROM image: once warm, 50 requests in a
// row allocate nothing, and every byte arrives in order. (The port keeps the
// records of its last 64 requests, so its pools fill over the first 64.)
TEST(BulkRead, A64KiBReadStreamAllocatesNothingOnceWarm)
{
    TempDir dir;
    constexpr std::uint32_t kRequests = 128, kBlocksPerRequest = 32, kWarm = 70;
    const std::string image = Pattern(std::size_t{kRequests} * 65536, 5);
    WriteFile(dir / "cd.iso", image);
    Session s(Machine(DeviceKind::Cdrom, dir / "cd.iso"));
    s.Load();
    ASSERT_EQ(s.BlockLength(), 2048u);

    std::uint64_t requests = 0, before = 0, after = 0, offset = 0;
    bool same = true;
    const BlockRun run{0, std::uint64_t{kRequests} * kBlocksPerRequest, 2048, kBlocksPerRequest};
    RunOutcome outcome = ReadBlocks(s, run, [&](const std::uint8_t* p, std::size_t n) {
        same = same && offset + n <= image.size() && std::memcmp(p, image.data() + offset, n) == 0;
        offset += n;
        ++requests;
        if (requests == kWarm) before = alloc_test::allocations.load();
        if (requests == kWarm + 50) after = alloc_test::allocations.load();
    });
    ASSERT_TRUE(outcome.ok) << outcome.failed_request;
    EXPECT_EQ(outcome.requests, kRequests);
    EXPECT_EQ(offset, image.size());
    EXPECT_TRUE(same) << "the data differs from the image";
    EXPECT_EQ(after - before, 0u) << "allocations in 50 requests after the first " << kWarm;
}

// A disk with a bad sector in the middle of a request: the good blocks
// before it are delivered, the failure names its block with the sense the
// disk gave; the next run on the same session, past it, is clean.
TEST(BulkRead, AFailureIsNarrowedToItsBlockAndLeavesNothingBehind)
{
    TempDir dir;
    const std::string image = Pattern(1024 * 512, 6);
    WriteFile(dir / "disk.img", image);
    MachineDesc m = Machine(DeviceKind::Disk, dir / "disk.img");
    m.device.bad_sectors = {300};
    Session s(m);
    s.Load();

    std::string got;
    auto sink = [&](const std::uint8_t* p, std::size_t n) { got.append(reinterpret_cast<const char*>(p), n); };
    RunOutcome bad = ReadBlocks(s, BlockRun{0, 1024, 512, 128}, sink);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.failed_lba, 300u);
    EXPECT_EQ(bad.blocks_done, 300u);
    EXPECT_EQ(bad.failed_request, "READ(10) of block 300");
    EXPECT_TRUE(got == image.substr(0, 300 * 512)) << "the blocks before 300 differ";
    // Two requests of 128 before, then the one of 128 over block 300 and
    // the 45 single blocks from 256 to 300.
    EXPECT_EQ(bad.requests, 2u + 1u + 45u);
    EXPECT_FALSE(bad.failure.Good());
    EXPECT_EQ(bad.failure.opcode, 0x28);
    EXPECT_EQ(bad.failure.cdb, ReadWriteCdb(0x28, 300, 1));
    const SenseSummary sense = bad.failure.Sense();
    ASSERT_TRUE(sense.present);
    EXPECT_EQ(sense.key, 0x3) << SenseLine(sense);  // MEDIUM ERROR
    EXPECT_TRUE(sense.information_valid);
    EXPECT_EQ(sense.information, 300u);

    got.clear();
    RunOutcome good = ReadBlocks(s, BlockRun{301, 723, 512, 128}, sink);
    ASSERT_TRUE(good.ok) << good.failed_request;
    EXPECT_TRUE(good.failure.sense.empty());
    EXPECT_TRUE(got == image.substr(301 * 512)) << "the blocks after 300 differ";
}

// A new medium in the drive: the first READ(10) meets UNIT ATTENTION, sent
// again, and the run reads the new medium whole.
TEST(BulkRead, UnitAttentionIsSentAgain)
{
    TempDir dir;
    const std::string first = Pattern(64 * 2048, 7), second = Pattern(64 * 2048, 8);
    WriteFile(dir / "a.iso", first);
    WriteFile(dir / "b.iso", second);
    Session s(Machine(DeviceKind::Cdrom, dir / "a.iso"));
    s.Load();
    std::string error;
    s.ChangeMedium(sim::OpenFileStore(dir / "b.iso", true, &error));

    std::string got;
    RunOutcome outcome = ReadBlocks(s, BlockRun{0, 64, 2048, 32}, [&](const std::uint8_t* p, std::size_t n) {
        got.append(reinterpret_cast<const char*>(p), n);
    });
    ASSERT_TRUE(outcome.ok) << outcome.failed_request << " " << SenseLine(outcome.failure.Sense());
    EXPECT_EQ(outcome.requests, 2u);
    EXPECT_TRUE(got == second) << "the data is not the new medium's";
}

}  // namespace
