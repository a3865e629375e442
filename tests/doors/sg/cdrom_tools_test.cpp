// Other people's SCSI and CD tools against the simulated CD-ROM through the
// driver: sg3_utils, libcdio, eject, wodim, dvd+rw-tools and cdparanoia,
// unchanged, on an ISO made by xorriso and on a CD-DA image.
#include <cmath>
#include <random>

#include "support/sg_door.h"

namespace {

using namespace sgdoor_test;

// Each entry pairs a command with the package that carries it; the two names often differ, as with
// isoinfo.
constexpr Tool kCdInfo{"cd-info", "libcdio-utils"};
constexpr Tool kCdRead{"cd-read", "libcdio-utils"};
constexpr Tool kEject{"eject", "eject"};
constexpr Tool kWodim{"wodim", "wodim"};
constexpr Tool kMediaInfo{"dvd+rw-mediainfo", "dvd+rw-tools"};
constexpr Tool kCdparanoia{"cdparanoia", "cdparanoia"};
constexpr Tool kCdrdao{"cdrdao", "cdrdao"};
constexpr Tool kIsoinfo{"isoinfo", "genisoimage"};
constexpr Tool kSdparm{"sdparm", "sdparm"};

// An ISO 9660 image from xorriso: a text file and 3 MB of bytes that do not repeat.
std::string MakeIso(const TempDir& dir)
{
    std::filesystem::create_directory(dir / "files");
    pcata_test::WriteFile(dir / "files/readme.txt", "through the driver\n");
    pcata_test::WriteFile(dir / "files/noise.bin", pcata_test::PseudoRandom(3'000'000, 14));
    // The volume name given here is what the cd-info, isoinfo and xorriso tests look for later.
    // The contents of the folder become the root of the image, so readme.txt lies at the top.
    const std::string command = "xorriso -as mkisofs -V SGDOORVOL -o " + pcata_test::Quote(dir / "cd.iso") + " " +
                                pcata_test::Quote(dir / "files") + " >/dev/null 2>&1";
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return dir / "cd.iso";
}

// The size in CD sectors of 2048 bytes. The tests derive the expected capacity from the image
// itself, so a change in how xorriso lays it out does not break them.
std::uint64_t Blocks(const std::string& iso) { return std::filesystem::file_size(iso) / 2048; }

// The mode pages sg_modes lists: each ">> " line names one.
std::vector<std::string> PagesListed(const std::string& out)
{
    std::vector<std::string> names;
    // Cuts the name out between the marker and the first comma. In ">> CD audio, ..." the comma is
    // at index 11, so 8 characters from index 3 give "CD audio". Without a comma the rest of the
    // line is taken.
    for (const auto& line : LinesStartingWith(out, ">> ")) names.push_back(line.substr(3, line.find(',') - 3));
    return names;
}

TEST(CdRomTools, Sg3UtilsInquiryVpdCapacityReadinessAndSense)
{
    SKIP_WITHOUT(kSg3Utils, kXorriso);
    TempDir dir;
    const std::string iso = MakeIso(dir);
    // The commands run in this order against one drive, and steps holds their results by the same
    // index. The order matters: the REQUEST SENSE must follow the failed read to show that its
    // sense data was already delivered.
    const SessionRun run = RunSession({"--cdrom", iso},
                                      {"sg_inq $PCATA_SG", "sg_vpd $PCATA_SG", "sg_readcap $PCATA_SG", "sg_turs $PCATA_SG",
                                       // READ(10) past the end: CHECK CONDITION with the sense at once ...
                                       "sg_raw -r 2048 $PCATA_SG 28 00 00 10 00 00 00 00 01 00",
                                       // ... so nothing is left for a later REQUEST SENSE.
                                       "sg_requests $PCATA_SG",
                                       // 36 bytes for 255 asked: sg_raw counts them from the residual.
                                       "sg_raw -r 255 $PCATA_SG 12 00 00 00 ff 00",
                                       // A vital product data page arrives as the device sent it.
                                       "sg_vpd -p sn $PCATA_SG"},
                                      dir.path());
    // Fatal, because the results below are meaningless if the session itself failed.
    ASSERT_EQ(run.code, 0) << run.err;
    const auto& s = run.steps;
    EXPECT_EQ(s[0].code, 0) << s[0].out;
    EXPECT_TRUE(Has(s[0].out, "Peripheral device type: cd/dvd")) << s[0].out;
    EXPECT_TRUE(Has(s[0].out, "Vendor identification: PCATA")) << s[0].out;
    EXPECT_TRUE(Has(s[0].out, "Product identification: SIM CD-ROM")) << s[0].out;
    EXPECT_TRUE(Has(s[0].out, "Product revision level: 1.0")) << s[0].out;

    EXPECT_EQ(s[1].code, 0) << s[1].out;
    EXPECT_TRUE(Has(s[1].out, "Supported VPD pages [sv]")) << s[1].out;
    EXPECT_TRUE(Has(s[1].out, "Unit serial number [sn]")) << s[1].out;
    EXPECT_FALSE(Has(s[1].out, "STANDARD INQUIRY")) << s[1].out;

    EXPECT_EQ(s[2].code, 0) << s[2].out;
    // Blocks count from 0, so the last address is one less than the capacity. The space at the end
    // keeps a number that merely begins with the same digits from matching.
    EXPECT_TRUE(Has(s[2].out, "Last LBA=" + std::to_string(Blocks(iso) - 1) + " ")) << s[2].out;
    EXPECT_TRUE(Has(s[2].out, "Logical block length=2048 bytes")) << s[2].out;

    EXPECT_EQ(s[3].code, 0) << s[3].out;

    // The command's address bytes 00 10 00 00 make block 1048576. The image has some 1500 blocks,
    // as its 3,000,000 bytes of noise fill 1465, so the read lies far outside.
    EXPECT_NE(s[4].code, 0) << s[4].out;
    EXPECT_TRUE(Has(s[4].out, "Check Condition")) << s[4].out;
    EXPECT_TRUE(Has(s[4].out, "Sense key: Illegal Request")) << s[4].out;
    EXPECT_TRUE(Has(s[4].out, "Logical block address out of range")) << s[4].out;

    EXPECT_EQ(s[5].code, 0) << s[5].out;
    // The failed read's Illegal Request would show up here if the sense had been kept after
    // delivery.
    EXPECT_TRUE(Has(s[5].out, "Sense key: No Sense")) << s[5].out;

    EXPECT_EQ(s[6].code, 0) << s[6].out;
    // The command asks for ff, that is 255 bytes, and the inquiry data has 36. The count comes out
    // right only if the driver reports the missing 219 as residual.
    EXPECT_TRUE(Has(s[6].out, "Received 36 bytes of data")) << s[6].out;

    EXPECT_EQ(s[7].code, 0) << s[7].out;
    EXPECT_TRUE(Has(s[7].out, "SIMCD01")) << s[7].out;
}

TEST(CdRomTools, SgModesParsesEveryPageInBothForms)
{
    SKIP_WITHOUT(kSg3Utils, kXorriso);
    TempDir dir;
    const SessionRun run = RunSession({"--cdrom", MakeIso(dir)}, {"sg_modes -a $PCATA_SG", "sg_modes -6 -a $PCATA_SG"},
                                      dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    // Compared as a whole list, so a missing page, an extra one or a changed order fails. Bytes
    // misread as a page after the real ones would appear as an additional name.
    const std::vector<std::string> expected = {"Read-Write error recovery", "CD device parameters (obsolete)", "CD audio",
                                               "MM capabilities and mechanical status (obsolete)"};
    // The index follows the order of the commands above: 0 is the ten-byte form, 1 the six-byte
    // form. Both have different headers and must still lead to the same pages.
    for (int form = 0; form < 2; ++form) {
        const Step& s = run.steps[static_cast<std::size_t>(form)];
        SCOPED_TRACE(form == 0 ? "MODE SENSE(10)" : "MODE SENSE(6)");
        EXPECT_EQ(s.code, 0) << s.out;
        EXPECT_TRUE(Has(s.out, form == 0 ? "from MODE SENSE(10)" : "from MODE SENSE(6)")) << s.out;
        EXPECT_TRUE(Has(s.out, "Block descriptor length=8")) << s.out;
        EXPECT_EQ(PagesListed(s.out), expected) << "exactly the device's pages, no phantom page after them\n" << s.out;
        EXPECT_FALSE(Has(s.out, "vendor specific")) << s.out;
        EXPECT_FALSE(Has(s.out, "exceeds")) << s.out;
    }
}

TEST(CdRomTools, SgStartEjectsAndLoadsWithUnitAttention)
{
    SKIP_WITHOUT(kSg3Utils, kXorriso);
    TempDir dir;
    // Each step depends on the state left by the one before: eject, look at the empty drive, load,
    // then ask twice. Inserting a command after the load would use up the attention that the
    // fourth step expects.
    const SessionRun run = RunSession({"--cdrom", MakeIso(dir)},
                                      {"sg_start --eject $PCATA_SG", "sg_turs -v $PCATA_SG", "sg_start --load $PCATA_SG",
                                       "sg_turs $PCATA_SG", "sg_turs $PCATA_SG"},
                                      dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const auto& s = run.steps;
    EXPECT_EQ(s[0].code, 0) << s[0].out;
    EXPECT_EQ(s[1].code, 2) << "sg3_utils' NOT READY\n" << s[1].out;
    EXPECT_TRUE(Has(s[1].out, "Medium not present")) << s[1].out;
    EXPECT_EQ(s[2].code, 0) << s[2].out;
    // Loading succeeds, but the next command is told that the medium may have changed. That report
    // clears the condition, so the same command then returns 0.
    EXPECT_EQ(s[3].code, 6) << "sg3_utils' UNIT ATTENTION\n" << s[3].out;
    EXPECT_TRUE(Has(s[3].out, "Not ready to ready change, medium may have changed")) << s[3].out;
    EXPECT_EQ(s[4].code, 0) << "the attention was reported once\n" << s[4].out;
}

TEST(CdRomTools, SgDdCopiesTheWholeDiscAndLargeRequestsAreRefused)
{
    SKIP_WITHOUT(kSg3Utils, kXorriso);
    TempDir dir;
    const std::string iso = MakeIso(dir);
    const std::string blocks = std::to_string(Blocks(iso));
    // 32 blocks of 2048 bytes are 65536 bytes, exactly the largest request allowed, so the first
    // copy also tests the limit itself.
    const SessionRun run = RunSession({"--cdrom", iso},
                                      {"sg_dd if=$PCATA_SG of=copy.iso bs=2048 bpt=32",
                                       // 128 KiB per request: over the driver's 64 KiB.
                                       "sg_dd if=$PCATA_SG of=/dev/null bs=2048 bpt=64"},
                                      dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.steps[0].code, 0) << run.steps[0].out;
    // sg_dd counts full and partial records apart: the +0 says that no block came short.
    EXPECT_TRUE(Has(run.steps[0].out, blocks + "+0 records in")) << run.steps[0].out;
    // Compared inside EXPECT_TRUE so that a difference does not print megabytes of binary data.
    EXPECT_TRUE(pcata_test::ReadFile(dir / "copy.iso") == pcata_test::ReadFile(iso)) << "the copy differs from the image";
    EXPECT_NE(run.steps[1].code, 0) << run.steps[1].out;
    // The oversized request has to fail with an error the tool can name, not be cut short without
    // notice.
    EXPECT_TRUE(Has(run.steps[1].out, "Invalid argument")) << run.steps[1].out;
}

TEST(CdRomTools, CdInfoAndCdReadThroughTheBlockNode)
{
    SKIP_WITHOUT(kCdInfo, kCdRead, kXorriso);
    TempDir dir;
    const std::string iso = MakeIso(dir);
    // The second command fetches one sector, number 16, with READ CD instead of an ordinary read,
    // so it covers another path to the same data.
    const SessionRun run = RunSession(
        {"--cdrom", iso}, {"cd-info $PCATA_SR", "cd-read -i $PCATA_SR -a READ_CD -m m2f2 -s 16 -n 1 -o sector16.bin"},
        dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string& info = run.steps[0].out;
    EXPECT_EQ(run.steps[0].code, 0) << info;
    // The texts carry the tool's own column padding, so the spaces are part of the match.
    for (const char* line : {"Vendor                      : PCATA", "Model                       : SIM CD-ROM",
                             "Can eject                                 : Yes",
                             "Can read multiple sessions (e.g. PhotoCD) : Yes", "Can read CD-DA                          : Yes",
                             "Disc mode is listed as: CD-DATA (Mode 1)", "CD-ROM Track List (1 - 1)",
                             "  1: 00:02:00  000000 data", "CD-ROM with ISO 9660 filesystem", "label `SGDOORVOL"})
        EXPECT_TRUE(Has(info, line)) << "missing: " << line << "\n" << info;
    char leadout[64];
    // The lead-out starts right after the last block and is shown as minute, second and frame.
    // Disc time runs 150 frames ahead of the block address, with 75 frames to a second and 4500 to
    // a minute. For 1650 blocks, 1800 frames give 00:24:00. Number 170 is the lead-out's track
    // number, AA in hexadecimal.
    std::snprintf(leadout, sizeof leadout, "170: %02u:%02u:%02u  %06u leadout", unsigned((Blocks(iso) + 150) / 4500),
                  unsigned((Blocks(iso) + 150) / 75 % 60), unsigned((Blocks(iso) + 150) % 75), unsigned(Blocks(iso)));
    EXPECT_TRUE(Has(info, leadout)) << "missing: " << leadout << "\n" << info;
    // Leaving out the first letter catches both "Warning" and "warning".
    EXPECT_EQ(Count(info, "WARN") + Count(info, "arning"), 0) << "no warning, about the capabilities page or else\n" << info;

    EXPECT_EQ(run.steps[1].code, 0) << run.steps[1].out;
    const std::string sector = pcata_test::ReadFile(dir / "sector16.bin");
    // The tool may write more than the user data for this sector mode, so a longer file is
    // accepted and its first 2048 bytes are compared.
    ASSERT_GE(sector.size(), 2048u) << run.steps[1].out;
    // Sector 16 begins at byte 32768 of the image.
    EXPECT_TRUE(sector.compare(0, 2048, pcata_test::ReadFile(iso).substr(16 * 2048, 2048)) == 0)
        << "sector 16 (the volume descriptor) differs from the image";
}

TEST(CdRomTools, EjectTakesTheDiscOut)
{
    SKIP_WITHOUT(kEject, kSg3Utils, kXorriso);
    TempDir dir;
    // The disc is ejected through the block node and the result is checked through the SCSI node,
    // which shows that both stand for one drive.
    const SessionRun run = RunSession({"--cdrom", MakeIso(dir)}, {"eject -v -F $PCATA_SR", "sg_turs -v $PCATA_SG"}, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.steps[0].code, 0) << run.steps[0].out;
    EXPECT_TRUE(Has(run.steps[0].out, "CD-ROM eject command succeeded")) << run.steps[0].out;
    EXPECT_EQ(run.steps[1].code, 2) << run.steps[1].out;
    EXPECT_TRUE(Has(run.steps[1].out, "Medium not present")) << run.steps[1].out;
}

TEST(CdRomTools, WodimAndDvdRwMediainfoReadTheCapabilities)
{
    SKIP_WITHOUT(kWodim, kMediaInfo, kXorriso);
    TempDir dir;
    const SessionRun run =
        RunSession({"--cdrom", MakeIso(dir)}, {"wodim dev=$PCATA_SG -prcap", "dvd+rw-mediainfo $PCATA_SR"}, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string& wodim = run.steps[0].out;
    EXPECT_EQ(run.steps[0].code, 0) << wodim;
    // Inquiry fields have a fixed width, hence the vendor name padded to 8 characters. The speed
    // of 2822 kB/s is 16 times the audio rate of 176.4 kB/s.
    for (const char* line : {"Device type    : Removable CD-ROM", "Vendor_info    : 'PCATA   '",
                             "Drive capabilities, per MMC page 2A:", "Does read Mode 2 Form 1 blocks",
                             "Does read digital audio blocks", "Loading mechanism type: tray",
                             "Does support ejection of CD via START/STOP command", "Maximum read  speed:  2822 kB/s",
                             "Buffer size in KB: 128"})
        EXPECT_TRUE(Has(wodim, line)) << "missing: " << line << "\n" << wodim;
    EXPECT_FALSE(Has(wodim, "wrong size")) << wodim;

    // A CD-ROM drive is not a DVD unit; what matters is that the mode data
    // it asked for with DBD came without a block descriptor.
    const std::string& info = run.steps[1].out;
    // The three fields are 8, 16 and 4 characters wide, filled up with spaces.
    EXPECT_TRUE(Has(info, "INQUIRY:                [PCATA   ][SIM CD-ROM      ][1.0 ]")) << info;
    EXPECT_FALSE(Has(info, "DBD")) << info;
    // The exit status of this step is not checked, since the tool is expected to stop at this
    // message.
    EXPECT_TRUE(Has(info, "not a DVD unit")) << info;
}

// CD-DA that does not repeat: a rising chirp on each channel plus noise
// (periodic audio misleads cdparanoia's overlap matching).
std::string TestAudio(std::size_t sectors)
{
    // A fixed seed makes the same audio in each run, so a failed comparison can be repeated.
    std::mt19937 noise(44100);
    std::uniform_int_distribution<int> jitter(-3000, 3000);
    // An audio sector has 2352 bytes, and a frame of two 16-bit samples takes 4, which makes 588
    // frames.
    const std::size_t frames = sectors * 588;
    std::string audio(frames * 4, '\0');
    double phase = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 44100.0;
        // The phase grows by the current frequency's share for each sample, so the pitch rises
        // without jumps. It starts at 200 Hz and reaches about 1640 Hz after 16 s.
        phase += 2 * M_PI * (200.0 + 1800.0 * t / 20.0) / 44100.0;
        // The sum stays within 8000 + 3000 = 11000 either way, well inside 16 bits, so the cast
        // below loses nothing.
        const int left = static_cast<int>(8000 * std::sin(phase)) + jitter(noise);
        // One and a half times the phase gives this channel another pitch, so swapped channels
        // would be noticed.
        const int right = static_cast<int>(8000 * std::sin(1.5 * phase)) + jitter(noise);
        for (int c = 0; c < 2; ++c) {
            // Going through the unsigned type makes the shift below well defined for negative
            // samples: -2 becomes FFFE and is stored as FE, FF.
            const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(c == 0 ? left : right));
            // Low byte first, left before right. A WAV file keeps its samples in this same order,
            // which lets the test compare the bytes directly.
            audio[4 * i + 2 * c] = static_cast<char>(v & 0xFF);
            audio[4 * i + 2 * c + 1] = static_cast<char>(v >> 8);
        }
    }
    return audio;
}

TEST(CdRomTools, CdparanoiaRipsTheAudioDiscExactly)
{
    SKIP_WITHOUT(kCdparanoia);
    TempDir dir;
    const std::string audio = TestAudio(1200);  // 16 s, 2.7 MiB
    pcata_test::WriteFile(dir / "audio.bin", audio);
    // Both runs write a file of the same name, so each gets its own folder; otherwise the second
    // would overwrite the first.
    std::filesystem::create_directory(dir / "sg");
    std::filesystem::create_directory(dir / "sr");
    // The image is raw audio without a header, so the machine file has to say that it is an audio
    // disc.
    const SessionRun run = RunSession({"--machine", PCATA_SOURCE_DIR "/examples/audio-cd.json", "--cdrom", dir / "audio.bin"},
                                      {"cd sg && cdparanoia -d $PCATA_SG -B", "cd sr && cdparanoia -d $PCATA_SR -B"}, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    for (const char* node : {"sg", "sr"}) {
        SCOPED_TRACE(node);
        // The index must match the order of the two commands above.
        const Step& s = run.steps[std::string(node) == "sg" ? 0 : 1];
        EXPECT_EQ(s.code, 0) << s.out;
        EXPECT_TRUE(Has(s.out, "Ripping from sector       0 (track  1 [0:00.00])")) << s.out;
        // Sectors count from 0, so 1200 of them end at 1199. That is 15 seconds of 75 sectors plus
        // 74, shown as 0:15.74.
        EXPECT_TRUE(Has(s.out, "to sector    1199 (track  1 [0:15.74])")) << s.out;
        const std::string wav = pcata_test::ReadFile(dir / (std::string(node) + "/track01.cdda.wav"));
        // The WAV header takes 44 bytes and the samples follow. An exact size rules out sectors
        // dropped or added at either end.
        ASSERT_EQ(wav.size(), 44 + audio.size()) << s.out;
        EXPECT_TRUE(wav.compare(44, std::string::npos, audio) == 0) << "the ripped audio differs from the image";
    }
}

// cdrdao sends its commands without data with direction 0: the door looks
// at the direction only when there is data, as Linux does.
TEST(CdRomTools, CdrdaoReadsTheToc)
{
    SKIP_WITHOUT(kCdrdao, kXorriso);
    TempDir dir;
    const std::string iso = MakeIso(dir);
    const SessionRun run = RunSession({"--cdrom", iso}, {"cdrdao read-toc --device $PCATA_SG disc.toc"}, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.steps[0].code, 0) << run.steps[0].out;
    EXPECT_TRUE(Has(run.steps[0].out, "Reading of toc data finished successfully")) << run.steps[0].out;
    const std::string toc = pcata_test::ReadFile(dir / "disc.toc");
    EXPECT_TRUE(Has(toc, "TRACK MODE1")) << toc;
    // The length is worked out from the number of blocks, so it also checks that cdrdao was told
    // the right lead-out.
    EXPECT_TRUE(Has(toc, "length in bytes: " + std::to_string(Blocks(iso) * 2048))) << toc;
}

// isoinfo reads the block node through stdio (fopen64, fileno, lseek, read).
TEST(CdRomTools, IsoinfoDescribesTheDiscAndExtractsFiles)
{
    SKIP_WITHOUT(kIsoinfo, kXorriso);
    TempDir dir;
    const std::string iso = MakeIso(dir);
    // The first extraction uses the plain ISO name, upper case with a version number; the other
    // uses -R and the original lower-case name. The noise goes to a file, which leaves just error
    // messages in that step's output.
    const SessionRun run = RunSession({"--cdrom", iso},
                                      {"isoinfo -d -i $PCATA_SR", "isoinfo -i $PCATA_SR -x '/NOISE.BIN;1' >noise.out",
                                       "isoinfo -R -i $PCATA_SR -x /readme.txt"},
                                      dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const auto& s = run.steps;
    EXPECT_EQ(s[0].code, 0) << s[0].out;
    EXPECT_TRUE(Has(s[0].out, "Volume id: SGDOORVOL")) << s[0].out;
    EXPECT_TRUE(Has(s[0].out, "Volume size is: " + std::to_string(Blocks(iso)))) << s[0].out;
    EXPECT_EQ(s[1].code, 0) << s[1].out;
    EXPECT_TRUE(pcata_test::ReadFile(dir / "noise.out") == pcata_test::ReadFile(dir / "files/noise.bin"))
        << "the extracted file differs\n" << s[1].out;
    EXPECT_EQ(s[2].code, 0) << s[2].out;
    // An exact match, so a stray message from the tool or the driver would fail the test too.
    EXPECT_EQ(s[2].out, "through the driver\n");
}

// libburn takes only drive names (/dev/srN) for an MMC drive: with
// --drive-name the door answers for one, xorriso reads the table of contents
// as a drive's, and osirrox extracts every file as it was.
TEST(CdRomTools, XorrisoUsesTheNamedDriveAndOsirroxExtracts)
{
    SKIP_WITHOUT(kXorriso);
    TempDir dir;
    const std::string iso = MakeIso(dir);
    // The name is handed to both xorriso runs as an ordinary device path, and the echo shows that
    // the session also passes it on in PCATA_DRIVE.
    const SessionRun run = RunSession({"--cdrom", iso, "--drive-name", "/dev/sr5"},
                                      {"xorriso -indev /dev/sr5 -toc", "xorriso -osirrox on -indev /dev/sr5 -extract / out",
                                       "echo $PCATA_DRIVE"},
                                      dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const auto& s = run.steps;
    EXPECT_EQ(s[0].code, 0) << s[0].out;
    EXPECT_TRUE(Has(s[0].out, "Drive type   : vendor 'PCATA' product 'SIM CD-ROM'")) << "an MMC drive, not a file\n" << s[0].out;
    // The block count must equal the image's size, which ties the table of contents to the disc
    // actually loaded.
    EXPECT_TRUE(Has(s[0].out, "Media summary: 1 session, " + std::to_string(Blocks(iso)) + " data blocks")) << s[0].out;
    EXPECT_TRUE(Has(s[0].out, "ISO session  :   1 ,         0 ,")) << s[0].out;
    EXPECT_TRUE(Has(s[0].out, "SGDOORVOL")) << s[0].out;
    EXPECT_EQ(s[1].code, 0) << s[1].out;
    // The image's root is extracted into out, so out/readme.txt corresponds to files/readme.txt,
    // the source from which MakeIso built the image.
    for (const char* name : {"readme.txt", "noise.bin"})
        EXPECT_TRUE(pcata_test::ReadFile(dir / ("out/" + std::string(name))) == pcata_test::ReadFile(dir / ("files/" + std::string(name))))
            << name << " extracted differs\n" << s[1].out;
    EXPECT_EQ(s[2].out, "/dev/sr5\n");
}

// sdparm reads every page twice, short then as long as the first answer
// said: the two answers must agree.
TEST(CdRomTools, SdparmListsEveryPage)
{
    SKIP_WITHOUT(kSdparm, kXorriso);
    TempDir dir;
    const SessionRun run = RunSession({"--cdrom", MakeIso(dir)}, {"sdparm -a $PCATA_SG"}, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string& out = run.steps[0].out;
    // sdparm asks for every page it knows, and saved values of each: a drive
    // that has not all of them answers ILLEGAL REQUEST for the rest, which
    // sdparm reports as its exit status 5. A length it cannot trust is 99.
    EXPECT_TRUE(run.steps[0].code == 0 || run.steps[0].code == 5) << run.steps[0].code << "\n" << out;
    // This word would come from a complaint about a transfer shorter than announced, so its
    // absence shows that lengths and residuals agree.
    EXPECT_FALSE(Has(out, "resid")) << out;
    // With two exit statuses accepted above, the page headings are what proves that pages were
    // really read and decoded.
    EXPECT_TRUE(Has(out, "Read write error recovery mode page:")) << out;
    EXPECT_TRUE(Has(out, "CD/DVD (MM) capabilities and mechanical status (MMC) mode page:")) << out;
    EXPECT_FALSE(Has(out, "malformed")) << out;
}

}  // namespace
