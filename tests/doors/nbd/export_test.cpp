// The block export on the simulator, without a server: byte ranges become
// READ(10)/WRITE(10) through the driver, partial blocks are read back and
// written whole, and every failure the driver reports becomes an errno.
#include <random>

#include "nbd.h"
#include "doors/nbd/export.h"
#include "host/blocks.h"

namespace {

using namespace nbd_test;
using pcata::nbd::DeviceExport;

constexpr std::size_t kDiskBytes = 1u << 20;

std::unique_ptr<DeviceExport> Export(const std::vector<std::string>& flags)
{
    pcata::MachineDesc desc = pcata::DefaultMachine();
    pcata::ApplyMachineFlags(desc, pcata::ParseArgs(flags, pcata::FlagsOnly(pcata::MachineFlags()), "test"));
    return DeviceExport::Open(desc);
}

std::unique_ptr<DeviceExport> ExportJson(const std::string& json, const std::string& dir)
{
    pcata::MachineDesc desc = pcata::DefaultMachine();
    pcata::ApplyMachineJson(desc, json, dir, "machine");
    return DeviceExport::Open(desc);
}

// Random byte ranges, aligned and not, some longer than the driver takes
// in one request, written and read against a copy kept here; at the end
// the image file holds exactly the copy.
void RandomRangesMatchShadow(const std::vector<std::string>& device_flags, const std::string& image, unsigned seed)
{
    std::string shadow = pcata_test::ReadFile(image);
    auto device = Export(device_flags);
    ASSERT_FALSE(device->read_only()) << device->read_only_reason();
    ASSERT_EQ(device->size(), shadow.size());
    std::mt19937 gen(seed);
    for (int i = 0; i < 60; ++i) {
        const bool aligned = i % 3 == 0;
        const std::uint32_t block = device->block();
        std::uint32_t count = i % 10 == 0 ? 200000 + gen() % 100000 : 1 + gen() % 9000;
        std::uint64_t offset = gen() % (shadow.size() - count);
        if (aligned) {
            offset -= offset % block;
            count = std::max(block, count - count % block);
        }
        SCOPED_TRACE("range " + std::to_string(offset) + "+" + std::to_string(count));
        std::string log;
        if (gen() % 2) {
            const std::string data = pcata_test::PseudoRandom(count, seed * 100 + i);
            ASSERT_EQ(device->Write(data.data(), count, offset, &log), 0) << log;
            shadow.replace(offset, count, data);
        } else {
            std::string got(count, '\0');
            ASSERT_EQ(device->Read(got.data(), count, offset, &log), 0) << log;
            ASSERT_TRUE(got == shadow.substr(offset, count)) << "read back other bytes";
        }
    }
    std::string log;
    EXPECT_EQ(device->Flush(&log), 0) << log;
    EXPECT_TRUE(pcata_test::ReadFile(image) == shadow) << "the image differs from the shadow copy";
}

TEST(BlockExport, RandomRangesOnADiskMatchAShadowCopy)
{
    TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", pcata_test::PseudoRandom(kDiskBytes, 1));
    RandomRangesMatchShadow({"--disk", dir / "disk.img"}, dir / "disk.img", 1);
}

TEST(BlockExport, RandomRangesOnAnOpticalDiscOf2048ByteBlocksMatchAShadowCopy)
{
    TempDir dir;
    pcata_test::WriteFile(dir / "mo.img", pcata_test::PseudoRandom(kDiskBytes, 2));
    RandomRangesMatchShadow({"--optical", dir / "mo.img"}, dir / "mo.img", 2);
}

TEST(BlockExport, SizeAndBlockComeFromReadCapacity)
{
    TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", std::string(kDiskBytes + 300, 'x'));  // a partial last sector
    auto disk = Export({"--disk", dir / "disk.img"});
    EXPECT_EQ(disk->block(), 512u);
    EXPECT_EQ(disk->size(), disk->session().Capacity() * 512);
    EXPECT_EQ(disk->size() % 512, 0u);
    EXPECT_LE(disk->size(), kDiskBytes);
    pcata_test::WriteFile(dir / "mo.img", std::string(kDiskBytes, 'x'));
    auto optical = Export({"--optical", dir / "mo.img"});
    EXPECT_EQ(optical->block(), 2048u);
    EXPECT_EQ(optical->size(), kDiskBytes);
}

// Which exports refuse writes, and the reason they give.
TEST(BlockExport, ReadOnlyExportsAndWhy)
{
    TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", std::string(kDiskBytes, 'd'));
    pcata_test::WriteFile(dir / "mo.img", std::string(kDiskBytes, 'm'));
    ASSERT_EQ(pcata_test::RunExe({"mkiso", dir / "cd.iso"}).code, 0);
    struct Case {
        std::string machine;  // JSON
        std::string reason;   // empty: writable
    } cases[] = {
        {R"({"device": {"kind": "disk", "image": "disk.img"}})", ""},
        {R"({"device": {"kind": "optical", "image": "mo.img"}})", ""},
        {R"({"device": {"kind": "cdrom", "image": "cd.iso"}})", "CD-ROM"},
        {R"({"device": {"kind": "optical", "image": "mo.img", "read_only": true}})", "write-protected medium (MODE SENSE)"},
        {R"({"device": {"kind": "disk", "image": "disk.img", "removable": true, "write_protected": true}})",
         "write-protected medium (media status)"},
        {R"({"device": {"kind": "disk", "image": "disk.img", "write_protected": true}})",
         "write-protected medium (machine description)"},
        {R"({"device": {"kind": "disk", "image": "disk.img", "read_only": true}})", "image opened read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        auto device = ExportJson(c.machine, dir.path());
        EXPECT_EQ(device->read_only_reason(), c.reason);
        if (c.reason.empty()) continue;
        const std::string data(device->block(), 'w');
        std::string log;
        EXPECT_EQ(device->Write(data.data(), device->block(), 0, &log), EPERM);
        EXPECT_TRUE(Has(log, "read-only")) << log;
        // An unaligned one as well: nothing is read back to patch.
        EXPECT_EQ(device->Write(data.data(), 10, 5, &log), EPERM);
    }
    EXPECT_EQ(pcata_test::ReadFile(dir / "disk.img"), std::string(kDiskBytes, 'd'));
    EXPECT_EQ(pcata_test::ReadFile(dir / "mo.img"), std::string(kDiskBytes, 'm'));
}

TEST(BlockExport, TapesAndEmptySocketsAreNotServed)
{
    TempDir dir;
    EXPECT_THROW(Export({"--empty"}), pcata::ToolError);
    EXPECT_THROW(Export({"--tape", dir / "t.tap", "--new"}), pcata::ToolError);
}

// The errno of each failure the driver reports, from real requests.
TEST(BlockExport, DriverFailuresBecomeTheRightErrno)
{
    TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", std::string(kDiskBytes, 'd'));
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        std::uint8_t opcode;
        std::uint32_t lba;
        int error;
    } cases[] = {
        {"past the last block", {"--disk", dir / "disk.img"}, 0x28, kDiskBytes / 512, ENOSPC},
        {"a bad sector", {"--machine", dir / "bad.json"}, 0x28, 7, EIO},
        {"a write-protected medium", {"--machine", dir / "wp.json"}, 0x2A, 7, EROFS},
    };
    pcata_test::WriteFile(dir / "bad.json", R"({"device": {"kind": "disk", "image": "disk.img", "bad_sectors": [7]}})");
    pcata_test::WriteFile(dir / "wp.json",
                          R"({"device": {"kind": "disk", "image": "disk.img", "removable": true, "write_protected": true}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = Export(c.flags);
        pcata::ScsiCommand command;
        command.cdb = pcata::ReadWriteCdb(c.opcode, c.lba, 1);
        command.direction = c.opcode == 0x28 ? pcata::Direction::In : pcata::Direction::Out;
        command.length = 512;
        command.data_out.assign(512, 0);
        const pcata::ScsiResult r = device->session().Execute(command);
        ASSERT_FALSE(r.Good());
        EXPECT_EQ(pcata::nbd::ErrnoFor(r), c.error);
    }
}

TEST(BlockExport, ABadSectorFailsExactlyTheRangesThatTouchIt)
{
    TempDir dir;
    const std::string original = pcata_test::PseudoRandom(kDiskBytes, 3);
    pcata_test::WriteFile(dir / "disk.img", original);
    pcata_test::WriteFile(dir / "m.json", R"({"device": {"kind": "disk", "image": "disk.img", "bad_sectors": [300]}})");
    auto device = Export({"--machine", dir / "m.json"});
    const std::uint64_t bad = 300 * 512;
    struct Case {
        std::uint64_t offset;
        std::uint32_t count;
        bool fails;
    } cases[] = {
        {bad - 512, 512, false}, {bad, 512, true},     {bad + 512, 512, false}, {bad - 1, 1, false},
        {bad + 511, 1, true},    {bad + 512, 1, false}, {bad - 1, 2, true},     {0, 1u << 19, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
        std::string got(c.count, '\0'), log;
        const int error = device->Read(got.data(), c.count, c.offset, &log);
        if (!c.fails) {
            EXPECT_EQ(error, 0) << log;
            EXPECT_TRUE(got == original.substr(c.offset, c.count)) << "read back other bytes";
            continue;
        }
        EXPECT_EQ(error, EIO);
        // The log names the request, the SRB status and the sense, with the block.
        EXPECT_TRUE(Has(log, "READ(10)")) << log;
        EXPECT_TRUE(Has(log, "SRB status 0x84 ERROR")) << log;
        EXPECT_TRUE(Has(log, "MEDIUM ERROR")) << log;
        EXPECT_TRUE(Has(log, "information 300")) << log;
    }
}

// A write that fails part way reports the failure; what the driver
// confirmed stays written, and a read shows what the device holds. (The
// simulated disk takes writes to a bad sector; reading it back to patch a
// partial block is what fails.)
TEST(BlockExport, AWriteFailingMidwayIsReportedAndNothingIsCached)
{
    TempDir dir;
    const std::string original = pcata_test::PseudoRandom(kDiskBytes, 4);
    pcata_test::WriteFile(dir / "disk.img", original);
    pcata_test::WriteFile(dir / "m.json", R"({"device": {"kind": "disk", "image": "disk.img", "bad_sectors": [1000]}})");
    auto device = Export({"--machine", dir / "m.json"});
    // From inside block 700 to inside block 1000: requests of 128 blocks,
    // the third of which ends in the bad sector.
    const std::uint64_t offset = 700 * 512 + 100, end = 1000 * 512 + 50;
    const std::string data = pcata_test::PseudoRandom(end - offset, 5);
    std::string log;
    EXPECT_EQ(device->Write(data.data(), static_cast<std::uint32_t>(data.size()), offset, &log), EIO);
    EXPECT_TRUE(Has(log, "READ(10) of block 1000: SRB status 0x84 ERROR")) << log;
    EXPECT_TRUE(Has(log, "information 1000 -> EIO")) << log;
    const std::string image = pcata_test::ReadFile(dir / "disk.img");
    // The requests the driver confirmed are on the medium, the partial first block patched in place ...
    EXPECT_TRUE(image.substr(0, offset) == original.substr(0, offset));
    EXPECT_TRUE(image.substr(offset, 956 * 512 - offset) == data.substr(0, 956 * 512 - offset));
    // ... the failed one wrote nothing ...
    EXPECT_TRUE(image.substr(956 * 512) == original.substr(956 * 512));
    // ... and a read shows what the device holds.
    std::string got(1000 * 512, '\0');
    ASSERT_EQ(device->Read(got.data(), static_cast<std::uint32_t>(got.size()), 0, &log), 0) << log;
    EXPECT_TRUE(got == image.substr(0, got.size()));
}

TEST(BlockExport, RangesPastTheEndAreRefusedWithEnospc)
{
    TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", std::string(kDiskBytes, 'd'));
    auto device = Export({"--disk", dir / "disk.img"});
    std::string buffer(1024, 'x'), log;
    EXPECT_EQ(device->Read(buffer.data(), 1024, device->size() - 512, &log), ENOSPC);
    EXPECT_EQ(device->Write(buffer.data(), 1, device->size(), &log), ENOSPC);
    EXPECT_EQ(device->Write(buffer.data(), 512, device->size() - 512, &log), 0) << log;
}

}  // namespace
