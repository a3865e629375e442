// sg3_utils against the simulated ATA disk through the driver's SCSI
// emulation: identity, capacity, mode data, whole-disk copies both ways and
// a bad sector named by sg_dd.
#include <nlohmann/json.hpp>
#include <set>

#include "support/sg_door.h"

namespace {

using namespace sgdoor_test;

// The sg_readcap and sg_dd strings expected below (last LBA 8191, 8192 records) are written out
// for this size and must change with it.
constexpr std::size_t kDiskBytes = 4u << 20;  // 8192 sectors
constexpr std::uint32_t kBadSector = 1000;

// Writes disk.img into dir and returns its path. Random content makes a lost, shifted or repeated
// block show up when whole images are compared.
std::string MakeDisk(const TempDir& dir, unsigned seed)
{
    pcata_test::WriteFile(dir / "disk.img", pcata_test::PseudoRandom(kDiskBytes, seed));
    return dir / "disk.img";
}

TEST(DiskTools, SgInqShowsVendorProductAndRevision)
{
    SKIP_WITHOUT(kSg3Utils);
    TempDir dir;
    const std::string disk = MakeDisk(dir, 1);
    // What the driver's INQUIRY data says, decoded by pcata.
    const pcata_test::ToolResult own = pcata_test::RunExe({"--disk", disk, "inquiry", "--json"});
    // Checked before parsing, since output that is not JSON makes parse throw.
    ASSERT_EQ(own.code, 0) << own.err;
    const auto data = nlohmann::json::parse(own.out)["data"];
    const std::string vendor = data["vendor"], product = data["product"], revision = data["revision"];
    // With an empty vendor, the search below would shrink to its bare label and match whatever
    // sg_inq printed after it.
    ASSERT_FALSE(vendor.empty());

    const SessionRun run = RunSession({"--disk", disk}, {"sg_inq $PCATA_SG"}, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string& out = run.steps[0].out;
    EXPECT_EQ(run.steps[0].code, 0) << out;
    EXPECT_TRUE(Has(out, "Peripheral device type: disk")) << out;
    EXPECT_FALSE(Has(out, "no vendor, product or revision data")) << out;
    EXPECT_TRUE(Has(out, "Vendor identification: " + vendor)) << out;
    EXPECT_TRUE(Has(out, "Product identification: " + product)) << out;
    EXPECT_TRUE(Has(out, "Product revision level: " + revision)) << out;
}

TEST(DiskTools, SgModes6ListsNoPhantomPage)
{
    SKIP_WITHOUT(kSg3Utils);
    TempDir dir;
    // -6 asks for the six-byte MODE SENSE and -a for all pages; the "from MODE SENSE(6)" check
    // confirms which command the listing came from.
    const SessionRun run = RunSession({"--disk", MakeDisk(dir, 2)}, {"sg_modes -6 -a $PCATA_SG"}, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string& out = run.steps[0].out;
    EXPECT_EQ(run.steps[0].code, 0) << out;
    EXPECT_TRUE(Has(out, "from MODE SENSE(6)")) << out;
    const auto pages = LinesStartingWith(out, ">> ");
    // With no page at all, the duplicate check below would compare 0 with 0 and pass.
    EXPECT_FALSE(pages.empty()) << out;
    // Bytes past the answer read as pages show up as page 0 over and over.
    EXPECT_FALSE(Has(out, "vendor specific")) << out;
    // The set folds equal lines into one, so a repeated page leaves it smaller than the list.
    const std::set<std::string> distinct(pages.begin(), pages.end());
    EXPECT_EQ(distinct.size(), pages.size()) << "a page listed more than once\n" << out;
}

TEST(DiskTools, SgReadcapAndSgDdBothWays)
{
    SKIP_WITHOUT(kSg3Utils);
    TempDir dir;
    const std::string disk = MakeDisk(dir, 3);
    // Read before the session, because the third command overwrites this same image. The new data
    // has another seed, so a write that did nothing cannot pass.
    const std::string before = pcata_test::ReadFile(disk);
    const std::string fresh = pcata_test::PseudoRandom(kDiskBytes, 4);
    pcata_test::WriteFile(dir / "fresh.img", fresh);
    // The copy out must come before the write, or copy.img would hold the new data. At bpt=128 a
    // transfer is 128 * 512 = 64 KiB, so 8192 blocks take 64 transfers each way.
    const SessionRun run = RunSession({"--disk", disk},
                                      {"sg_readcap $PCATA_SG", "sg_dd if=$PCATA_SG of=copy.img bs=512 bpt=128",
                                       "sg_dd if=fresh.img of=$PCATA_SG bs=512 bpt=128"},
                                      dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const auto& s = run.steps;
    EXPECT_EQ(s[0].code, 0) << s[0].out;
    // READ CAPACITY gives the last address, not the count. The trailing space stops a longer
    // number such as 81910 from matching.
    EXPECT_TRUE(Has(s[0].out, "Last LBA=8191 ")) << s[0].out;
    EXPECT_TRUE(Has(s[0].out, "Logical block length=512 bytes")) << s[0].out;
    EXPECT_EQ(s[1].code, 0) << s[1].out;
    EXPECT_TRUE(Has(s[1].out, "8192+0 records in")) << s[1].out;
    EXPECT_TRUE(pcata_test::ReadFile(dir / "copy.img") == before) << "the copy differs from the disk image";
    EXPECT_EQ(s[2].code, 0) << s[2].out;
    EXPECT_TRUE(Has(s[2].out, "8192+0 records out")) << s[2].out;
    EXPECT_TRUE(pcata_test::ReadFile(disk) == fresh) << "the disk image differs from what was written";
}

TEST(DiskTools, SgDdContinuesOverABadSectorAndNamesIt)
{
    SKIP_WITHOUT(kSg3Utils);
    TempDir dir;
    const std::string disk = MakeDisk(dir, 5);
    // The machine description names the image without a folder; it sits beside bad.json, in the
    // folder the session is given.
    pcata_test::WriteFile(dir / "bad.json", R"({"device": {"kind": "disk", "image": "disk.img", "bad_sectors": [)" +
                                                std::to_string(kBadSector) + "]}}");
    // With bpt=128 sector 1000 falls in the eighth transfer, blocks 896 to 1023, at offset 104.
    // Good blocks lie on both sides of it, so coe=1 has to save the rest of that transfer as well
    // as carry on after it.
    const SessionRun run =
        RunSession({"--machine", dir / "bad.json"}, {"sg_dd if=$PCATA_SG of=copy.img bs=512 bpt=128 coe=1"}, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string& out = run.steps[0].out;
    EXPECT_EQ(run.steps[0].code, 0) << out;
    EXPECT_TRUE(Has(out, "unrecovered read error at blk=" + std::to_string(kBadSector) + ",")) << out;
    EXPECT_FALSE(Has(out, "not in correct range")) << out;
    EXPECT_TRUE(Has(out, "1 unrecovered error(s)")) << out;
    // Every block but the bad one copied; the bad one zero-filled.
    std::string expected = pcata_test::ReadFile(disk);
    // Bytes 512000 up to but not including 512512, the one sector sg_dd could not read.
    std::fill(expected.begin() + kBadSector * 512, expected.begin() + (kBadSector + 1) * 512, '\0');
    EXPECT_TRUE(pcata_test::ReadFile(dir / "copy.img") == expected) << "only the bad block may differ";
}

}  // namespace
