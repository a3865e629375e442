// pcata --image: every command on the emulated image, as a user runs it.
#include <gtest/gtest.h>

#include "image_stack.h"
#include "support/tool_runner.h"

namespace image_test {
namespace {

using pcata_test::ReadFile;
using pcata_test::RunExe;
using pcata_test::RunLib;
using pcata_test::TempDir;
using pcata_test::WriteFile;

// The calls in this file pass five different seeds, 1 to 5, so that one piece of data turning up
// in place of another shows in a comparison.
std::string Random(std::size_t n, unsigned seed) { return pcata_test::PseudoRandom(n, seed); }

// Each text is searched for on its own, anywhere in the output, so the order of the report may
// change freely. The import count is a fixed number and has to follow the driver when it starts or
// stops using a port driver call.
TEST(ImageCli, InfoShowsTheImagesSectionsAndImportsBesideTheUsualReport)
{
    const auto r = RunLib({"--image", ImagePath(), "info"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* text : {"driver image", "32-bit kernel-mode PE image (native subsystem)", "relocations applied",
                             "(right)", ".text", ".reloc", "imports: 18 by name", "ScsiPortInitialize",
                             "ScsiPortReadRegisterBufferUchar", "SCSIPORT.SYS", "adapter claimed (SP_RETURN_FOUND)",
                             "transfer mode", "packet (ATAPI) device, type 5: CD-ROM"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    // Checked apart from the exit status, so a report that lists a violation fails even when the
    // command returns 0. The whole report is printed then.
    EXPECT_EQ(r.out.find("violation:"), std::string::npos) << r.out;
}

// The very bytes that would ship carry an ISO, a disk image and a tape
// through, byte for byte.
TEST(ImageCli, AnIsoRoundTripsByteForByteInEachTransferMode)
{
    TempDir dir;
    // 3 << 20 is 3,145,728 bytes, so the file's data alone fills 48 chunks of the 64K used below
    // and the copy needs many transfers.
    const std::string data = Random(3 << 20, 1);
    WriteFile(dir / "DATA.BIN", data);
    ASSERT_EQ(RunLib({"mkiso", dir / "disc.iso", dir / "DATA.BIN"}).code, 0);
    const std::string iso = ReadFile(dir / "disc.iso");
    for (const char* options : {"", "pio", "mmio"}) {
        SCOPED_TRACE(options);
        // Without this, a pass that wrote nothing could succeed on the copy left by the pass
        // before it.
        std::remove((dir / "copy.iso").c_str());
        const auto r = RunLib({"--cdrom", dir / "disc.iso", "--options", options, "--image", ImagePath(), "copy",
                               "--outfile", dir / "copy.iso", "--chunk", "64K", "--no-progress"});
        ASSERT_EQ(r.code, 0) << r.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data,
        // as EXPECT_EQ would.
        EXPECT_TRUE(ReadFile(dir / "copy.iso") == iso);
    }
    // Unlike the copy, this finds one file by its name on the disc and returns its contents on
    // standard output.
    const auto cat = RunLib({"--cdrom", dir / "disc.iso", "--image", ImagePath(), "cat", "DATA.BIN"});
    ASSERT_EQ(cat.code, 0) << cat.err;
    EXPECT_TRUE(cat.out == data);
}

// The copy comes first, while the disk still holds its original contents; the write then changes
// the same image file in place.
TEST(ImageCli, ADiskImageRoundTripsByteForByte)
{
    TempDir dir;
    const std::string original = Random(4 << 20, 2);
    const std::string written = Random(1 << 20, 3);
    WriteFile(dir / "disk.img", original);
    WriteFile(dir / "new.bin", written);
    auto r = RunLib({"--disk", dir / "disk.img", "--image", ImagePath(), "copy", "--outfile", dir / "copy.img",
                     "--no-progress"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir / "copy.img") == original);
    r = RunLib({"--disk", dir / "disk.img", "--image", ImagePath(), "write", "--lba", "100", "--infile", dir / "new.bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string expected = original;
    // Blocks are 512 bytes, so LBA 100 is byte 51,200, and the 1 MiB written covers 2048 blocks,
    // 100 to 2147. Comparing the whole image also shows that nothing before or after that range
    // was touched.
    expected.replace(100 * 512, written.size(), written);
    EXPECT_TRUE(ReadFile(dir / "disk.img") == expected);
}

TEST(ImageCli, ATapeRoundTripsByteForByte)
{
    TempDir dir;
    const std::string a = Random(300000, 4), b = Random(70000, 5);
    WriteFile(dir / "a.bin", a);
    WriteFile(dir / "b.bin", b);
    const std::string tape = dir / "t.tap";
    // Neither length is a multiple of 512, hence --pad: 300000 bytes become 586 blocks with 32
    // bytes of padding, and 70000 become 137 blocks with 144. Only this run passes --new; the next
    // one has to find the recorded data.
    auto r = RunLib({"--tape", tape, "--new", "--image", ImagePath(), "tape", "write", dir / "a.bin", dir / "b.bin", "--pad"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The three commands share one shell session because the second read goes on from where the
    // first left the tape.
    const std::string script = "tape rewind\ntape read --outfile " + (dir / "a.out") + "\ntape read --outfile " +
                               (dir / "b.out") + "\n";
    r = RunLib({"--tape", tape, "--image", ImagePath(), "shell"}, script);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Whole 512-byte blocks come back: the files, then the zero padding of the last block.
    const std::string a_out = ReadFile(dir / "a.out"), b_out = ReadFile(dir / "b.out");
    // Asserted rather than expected: with a shorter result, the subtraction of sizes below would
    // wrap around and substr could throw.
    ASSERT_EQ(a_out.size(), 586u * 512);
    ASSERT_EQ(b_out.size(), 137u * 512);
    EXPECT_TRUE(a_out.substr(0, a.size()) == a);
    EXPECT_EQ(a_out.substr(a.size()), std::string(a_out.size() - a.size(), '\0'));
    EXPECT_TRUE(b_out.substr(0, b.size()) == b);
}

// Two failures with different exit statuses: 1 when the image faults while running, 2 when the
// image file cannot be opened at all.
TEST(ImageCli, AFaultingImageEndsWithOneLineAndTheDriversExitStatus)
{
    const auto r = RunExe({"--image", ImagePath("fault-unknown-service.mpd"), "tur"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(pcata_test::CountLines(r.err), 1u) << r.err;
    // rfind with position 0 matches only at the very start, so the message must open the line and
    // not merely occur in it.
    EXPECT_EQ(r.err.rfind("pcata: image fault: int 20h service 0x00280042", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("last import called: ScsiPortStallExecution"), std::string::npos) << r.err;
    const auto missing = RunLib({"--image", "/nonexistent/pcata.mpd", "tur"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find("cannot open /nonexistent/pcata.mpd"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace image_test

namespace image_test {
namespace {

// The side-by-side measurement runs and reports the image's share; the
// figures themselves belong to the benchmark, not to a test.
TEST(ImageCli, BenchReadsThroughTheImageBesideTheHostBuild)
{
    TempDir dir;
    // The small sizes and the ten requests keep the run short, since only the presence of the
    // figures is checked.
    const auto r = RunLib({"--image", ImagePath(), "bench", "--size", "1M", "--copy-size", "1M", "--small-requests", "10",
                           "--dir", dir.path(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The quotes belong to the search text, so a longer key that merely contains one of these
    // names does not match.
    for (const char* key : {"\"image_read\"", "\"io32_cpu_share_of_host_build\"", "\"io16_share_of_host_build\"",
                            "\"window_cpu_share_of_host_build\""}) {
        EXPECT_NE(r.out.find(key), std::string::npos) << key;
    }
}

}  // namespace
}  // namespace image_test
