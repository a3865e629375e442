// Standard block clients against nbdkit with the plugin: every byte they
// move goes through the driver and the simulated card.
#include <sys/stat.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "nbd.h"

namespace {

using namespace nbd_test;

constexpr std::size_t kDiskBytes = 2u << 20;

std::string MakeDisk(const TempDir& dir, const std::string& name, unsigned seed)
{
    pcata_test::WriteFile(dir / name, pcata_test::PseudoRandom(kDiskBytes, seed));
    return dir / name;
}

TEST(NbdClients, NbdcopyBothWaysMatchesTheImage)
{
    SKIP_WITHOUT_NBD(kNbdcopy);
    TempDir dir;
    MakeDisk(dir, "disk.img", 1);
    const Outcome out = Served({"disk=disk.img"}, "nbdcopy \"$uri\" fetched.img", dir.path());
    ASSERT_EQ(out.code, 0) << out.out;
    EXPECT_EQ(Shell("cmp disk.img fetched.img", dir.path()).code, 0);

    MakeDisk(dir, "new.img", 2);
    const Outcome in = Served({"disk=disk.img"}, "nbdcopy new.img \"$uri\"", dir.path());
    ASSERT_EQ(in.code, 0) << in.out;
    EXPECT_EQ(Shell("cmp disk.img new.img", dir.path()).code, 0);
}

TEST(NbdClients, QemuImgComparesTheExportWithTheImage)
{
    SKIP_WITHOUT_NBD(kQemuImg);
    TempDir dir;
    MakeDisk(dir, "disk.img", 3);
    ASSERT_EQ(pcata_test::RunExe({"mkiso", dir / "cd.iso", "--min-size", "1M"}).code, 0);
    const Outcome disk = Served({"disk=disk.img"}, "qemu-img compare -f raw -F raw \"$uri\" disk.img", dir.path());
    EXPECT_EQ(disk.code, 0) << disk.out;
    EXPECT_TRUE(Has(disk.out, "Images are identical")) << disk.out;
    const Outcome cd = Served({"cdrom=cd.iso"}, "qemu-img compare -f raw -F raw \"$uri\" cd.iso", dir.path());
    EXPECT_EQ(cd.code, 0) << cd.out;
    EXPECT_TRUE(Has(cd.out, "Images are identical")) << cd.out;
    // And it sees a difference: one byte changed behind the server's back
    // (qemu-img names the sector that holds it).
    Shell("printf x | dd of=disk.img bs=1 seek=1000000 conv=notrunc 2>/dev/null", dir.path());
    MakeDisk(dir, "other.img", 3);
    const Outcome diff = Served({"disk=disk.img"}, "qemu-img compare -f raw -F raw \"$uri\" other.img", dir.path());
    EXPECT_EQ(diff.code, 1) << diff.out;
    EXPECT_TRUE(Has(diff.out, "Content mismatch at offset 999936")) << diff.out;
}

// qemu-io writes random ranges (whole sectors and odd bytes) and reads
// parts of what it wrote back with a pattern check; the test keeps its own
// copy of what the disk should hold and compares it with the image.
TEST(NbdClients, QemuIoRandomReadsAndWritesMatchAShadowCopy)
{
    SKIP_WITHOUT_NBD(kQemuIo);
    TempDir dir;
    std::string shadow = pcata_test::PseudoRandom(kDiskBytes, 4);
    pcata_test::WriteFile(dir / "disk.img", shadow);
    std::mt19937 gen(4);
    std::string script;
    for (int i = 0; i < 80; ++i) {
        const bool aligned = i % 2 == 0;
        std::uint64_t length = i % 16 == 0 ? 100000 + gen() % 100000 : 1 + gen() % 5000;
        std::uint64_t offset = gen() % (kDiskBytes - length);
        if (aligned) {
            offset -= offset % 512;
            length = std::max<std::uint64_t>(512, length - length % 512);
        }
        const unsigned pattern = 1 + gen() % 254;
        script += "write -P " + std::to_string(pattern) + " " + std::to_string(offset) + " " + std::to_string(length) + "\n";
        shadow.replace(offset, length, std::string(length, static_cast<char>(pattern)));
        // A part of it, from an odd byte.
        const std::uint64_t skip = gen() % length, part = 1 + gen() % (length - skip);
        script += "read -P " + std::to_string(pattern) + " " + std::to_string(offset + skip) + " " + std::to_string(part) + "\n";
    }
    // Reads that cross what the writes left, checked against the shadow by nbdcopy below.
    pcata_test::WriteFile(dir / "ops", script);
    const Outcome run = Served({"disk=disk.img"}, "qemu-io -f raw \"$uri\" <ops && nbdcopy \"$uri\" fetched.img", dir.path());
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_FALSE(Has(run.out, "Pattern verification failed")) << run.out;
    EXPECT_FALSE(Has(run.out, "failed")) << run.out;
    EXPECT_EQ(sgdoor_test::Count(run.out, "wrote "), 80) << run.out;
    EXPECT_EQ(sgdoor_test::Count(run.out, "read "), 80) << run.out;
    EXPECT_TRUE(pcata_test::ReadFile(dir / "disk.img") == shadow) << "the image differs from the shadow copy";
    EXPECT_TRUE(pcata_test::ReadFile(dir / "fetched.img") == shadow) << "the export reads back other bytes";
}

// An ext4 file system written to the disk through the driver, read back
// through it, and checked by e2fsck; through a FUSE mount as well where
// this machine allows one.
TEST(NbdClients, Ext4ThroughTheDriverPassesE2fsck)
{
    SKIP_WITHOUT_NBD(kNbdcopy, sgdoor_test::Tool{"mkfs.ext4", "e2fsprogs"}, sgdoor_test::Tool{"e2fsck", "e2fsprogs"},
                     sgdoor_test::Tool{"debugfs", "e2fsprogs"});
    TempDir dir;
    pcata_test::WriteFile(dir / "payload", pcata_test::PseudoRandom(300000, 6));
    const Outcome made = Shell(
        "truncate -s 8M fs.img && mkfs.ext4 -q -F fs.img && debugfs -w -R 'write payload payload' fs.img && "
        "truncate -s 8M disk.img",
        dir.path());
    ASSERT_EQ(made.code, 0) << made.out;
    const Outcome run = Served({"disk=disk.img"}, "nbdcopy fs.img \"$uri\" && nbdcopy \"$uri\" fetched.img", dir.path());
    ASSERT_EQ(run.code, 0) << run.out;
    const Outcome check = Shell("e2fsck -f -n fetched.img && debugfs -R 'cat payload' fetched.img >payload.out", dir.path());
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_TRUE(Has(check.out, "1/")) << check.out;  // the summary line: "N/M files"
    EXPECT_EQ(pcata_test::ReadFile(dir / "payload.out"), pcata_test::ReadFile(dir / "payload"));
    EXPECT_EQ(Shell("cmp fs.img disk.img", dir.path()).code, 0);

    // A FUSE mount of the export, e2fsck reading through it.
    if (!sgdoor_test::OnPath("nbdfuse") || !sgdoor_test::OnPath("fusermount3"))
        GTEST_SKIP() << "the FUSE part needs nbdfuse and fusermount3 (packages libnbd-bin, fuse3)";
    const int fuse = ::open("/dev/fuse", O_RDWR);
    if (fuse < 0) GTEST_SKIP() << "the FUSE part needs /dev/fuse, which this machine does not offer";
    ::close(fuse);
    std::filesystem::create_directory(dir / "mnt");
    const Outcome mounted = Shell("nbdfuse -r mnt/disk [ " + Nbdkit() + " " + Quote(Plugin()) +
                                  " disk=disk.img ] & sleep 0; for i in $(seq 100); do [ -e mnt/disk ] && break; sleep 0.1; done; "
                                  "e2fsck -f -n mnt/disk; status=$?; fusermount3 -u mnt; wait; exit $status",
                              dir.path());
    if (Has(mounted.out, "fuse: device not found") || Has(mounted.out, "Operation not permitted") ||
        Has(mounted.out, "fusermount3: mount failed"))
        GTEST_SKIP() << "FUSE mounts are not allowed here: " << mounted.out;
    EXPECT_EQ(mounted.code, 0) << mounted.out;
}

TEST(NbdClients, ACdRomExportIsReadOnlyAndRefusesWrites)
{
    SKIP_WITHOUT_NBD(kNbdinfo, kNbdcopy, kQemuIo);
    TempDir dir;
    ASSERT_EQ(pcata_test::RunExe({"mkiso", dir / "cd.iso", "--min-size", "1M"}).code, 0);
    const std::string iso = pcata_test::ReadFile(dir / "cd.iso");
    pcata_test::WriteFile(dir / "junk", std::string(iso.size(), 'j'));
    const Outcome info = Served({"cdrom=cd.iso"}, "nbdinfo \"$uri\"", dir.path());
    EXPECT_EQ(info.code, 0) << info.out;
    EXPECT_TRUE(Has(info.out, "is_read_only: true")) << info.out;
    EXPECT_TRUE(Has(info.out, "export-size: " + std::to_string(iso.size()))) << info.out;
    EXPECT_TRUE(Has(info.out, "block_size_preferred: 2048")) << info.out;
    // Whole blocks and a single byte alike; qemu-io sees the export is
    // read-only and will not open it for writing, nbdcopy is refused.
    for (const std::string& client : {std::string("qemu-io -f raw -c 'write -P 7 0 2048' \"$uri\""),
                                      std::string("qemu-io -f raw -c 'write -P 7 5 1' \"$uri\""),
                                      std::string("nbdcopy junk \"$uri\"")}) {
        const Outcome write = Served({"cdrom=cd.iso"}, client, dir.path());
        EXPECT_NE(write.code, 0) << client << "\n" << write.out;
        EXPECT_TRUE(Has(write.out, "Permission denied") || Has(write.out, "read-only")) << write.out;
    }
    EXPECT_TRUE(pcata_test::ReadFile(dir / "cd.iso") == iso);
}

// A bad sector named in the machine file: reads of it fail with EIO, the
// sectors on both sides read fine, and nbdkit's log names the SRB status,
// the sense and the block.
TEST(NbdClients, ABadSectorInTheMachineFileIsAnIoErrorAtExactlyThatBlock)
{
    SKIP_WITHOUT_NBD(kQemuIo);
    TempDir dir;
    MakeDisk(dir, "disk.img", 7);
    pcata_test::WriteFile(dir / "machine.json", R"({"device": {"kind": "disk", "image": "disk.img", "bad_sectors": [1234]}})");
    const std::uint64_t bad = 1234 * 512;
    struct Case {
        std::uint64_t offset, length;
        bool fails;
    } cases[] = {{bad - 512, 512, false}, {bad, 512, true},       {bad + 512, 512, false},
                 {bad - 1, 1, false},     {bad + 511, 1, true},   {bad + 512, 1, false},
                 {bad - 4096, 8192, true}, {0, 1u << 20, true}};
    for (const auto& c : cases) {
        const std::string range = std::to_string(c.offset) + " " + std::to_string(c.length);
        SCOPED_TRACE(range);
        const Outcome run = Served({"machine=machine.json"}, "qemu-io -f raw -c 'read " + range + "' \"$uri\"", dir.path());
        if (!c.fails) {
            EXPECT_EQ(run.code, 0) << run.out;
            EXPECT_TRUE(Has(run.out, "read " + std::to_string(c.length) + "/")) << run.out;
            continue;
        }
        EXPECT_NE(run.code, 0) << run.out;
        EXPECT_TRUE(Has(run.out, "read failed: Input/output error")) << run.out;
        EXPECT_TRUE(Has(run.out, "SRB status 0x84 ERROR")) << run.out;
        EXPECT_TRUE(Has(run.out, "MEDIUM ERROR")) << run.out;
        EXPECT_TRUE(Has(run.out, "information 1234 -> EIO")) << run.out;
    }
}

// What the server advertises holds: any byte range, whole blocks preferred,
// and a request as long as the advertised maximum is served whole (nbdkit's
// log shows the one request of 32 MiB and its success) both ways.
TEST(NbdClients, TheAdvertisedLargestRequestIsServed)
{
    SKIP_WITHOUT_NBD(kNbdinfo, kNbdcopy);
    TempDir dir;
    constexpr std::size_t kLargest = 32u << 20;
    pcata_test::WriteFile(dir / "disk.img", pcata_test::PseudoRandom(kLargest + (1u << 20), 8));
    ASSERT_EQ(pcata_test::RunExe({"mkiso", dir / "cd.iso", "--min-size", "33M"}).code, 0);
    struct Case {
        const char* parameter;
        const char* image;
        const char* preferred;
    };
    for (const Case c : {Case{"disk=disk.img", "disk.img", "512"}, Case{"cdrom=cd.iso", "cd.iso", "2048"}}) {
        SCOPED_TRACE(c.parameter);
        const Outcome run = Shell(Nbdkit() + " -U - --filter=log " + Quote(Plugin()) + " " + c.parameter +
                                      " logfile=nbd.log --run " +
                                      Quote("unset LD_PRELOAD ASAN_OPTIONS; nbdinfo \"$uri\" && "
                                            "nbdcopy --request-size=33554432 \"$uri\" fetched.img"),
                                  dir.path());
        ASSERT_EQ(run.code, 0) << run.out;
        EXPECT_TRUE(Has(run.out, "block_size_minimum: 1\n")) << run.out;
        EXPECT_TRUE(Has(run.out, std::string("block_size_preferred: ") + c.preferred + "\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "block_size_maximum: 33554432\n")) << run.out;
        const std::string log = pcata_test::ReadFile(dir / "nbd.log");
        EXPECT_TRUE(Has(log, "Read id=1 offset=0x0 count=0x2000000 ")) << log;
        EXPECT_TRUE(Has(log, "...Read id=1 return=0")) << log;
        EXPECT_EQ(Shell(std::string("cmp fetched.img ") + c.image, dir.path()).code, 0);
    }
    pcata_test::WriteFile(dir / "new.img", pcata_test::PseudoRandom(kLargest + (1u << 20), 9));
    const Outcome write = Shell(Nbdkit() + " -U - --filter=log " + Quote(Plugin()) + " disk=disk.img logfile=write.log --run " +
                                    Quote("unset LD_PRELOAD ASAN_OPTIONS; nbdcopy --request-size=33554432 new.img \"$uri\""),
                                dir.path());
    ASSERT_EQ(write.code, 0) << write.out;
    const std::string log = pcata_test::ReadFile(dir / "write.log");
    EXPECT_TRUE(Has(log, "Write id=1 offset=0x0 count=0x2000000 ")) << log;
    EXPECT_TRUE(Has(log, "...Write id=1 return=0")) << log;
    EXPECT_EQ(Shell("cmp disk.img new.img", dir.path()).code, 0);
}

// Zeroes and trims as clients send them: zeroes reach the image through
// the driver (odd bytes and whole blocks, across the driver's largest
// transfer); a trim leaves the bytes as they were.
TEST(NbdClients, ZeroesAndTrimsMatchAShadowCopy)
{
    SKIP_WITHOUT_NBD(kQemuIo);
    TempDir dir;
    std::string shadow = pcata_test::PseudoRandom(kDiskBytes, 10);
    pcata_test::WriteFile(dir / "disk.img", shadow);
    struct Range {
        std::uint64_t offset, length;
    };
    std::string ops;
    for (const Range r : {Range{1000, 300000}, Range{524288, 65536}, Range{7, 1}, Range{kDiskBytes - 200000, 200000}}) {
        ops += "write -z " + std::to_string(r.offset) + " " + std::to_string(r.length) + "\n";
        ops += "read -P 0 " + std::to_string(r.offset) + " " + std::to_string(r.length) + "\n";
        shadow.replace(r.offset, r.length, std::string(r.length, '\0'));
    }
    ops += "discard 1048576 65536\n";
    pcata_test::WriteFile(dir / "ops", ops);
    const Outcome run = Served({"disk=disk.img"}, "qemu-io -f raw \"$uri\" <ops", dir.path());
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_FALSE(Has(run.out, "failed")) << run.out;
    EXPECT_EQ(sgdoor_test::Count(run.out, "wrote "), 4) << run.out;
    EXPECT_EQ(sgdoor_test::Count(run.out, "discard "), 1) << run.out;
    EXPECT_TRUE(pcata_test::ReadFile(dir / "disk.img") == shadow) << "the image differs from the shadow copy";
}

}  // namespace
