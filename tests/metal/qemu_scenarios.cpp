// Boots the driver inside QEMU against QEMU's own IDE disk and ATAPI CD-ROM
// and checks what the guest reports against the images.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Fields = std::map<std::string, std::string>;

// What one boot left behind. Boot adds each complete line of guest output to output and hands it
// to ParseLine, which sorts the lines it knows into the other fields. Repeated STEP and SENSE
// lines are kept in the order they came, while a later LOAD or DONE replaces the earlier one.
struct GuestRun {
    // Stays -1 if QEMU was never started or did not exit by itself.
    int exit_status = -1;
    std::string output;
    std::map<std::string, std::vector<Fields>> steps;  // STEP name → each occurrence
    Fields load;
    std::vector<Fields> senses;
    std::string done;
    // A step the guest never reported gives an empty map instead of an error here. The caller's
    // at() then throws, which fails the test, and DataByte answers "--". The reference points into
    // this GuestRun, so it must not outlive it.
    const Fields& Step(const std::string& name, size_t index = 0) const
    {
        // Static, because a reference to it is returned.
        static const Fields none;
        auto it = steps.find(name);
        return (it == steps.end() || index >= it->second.size()) ? none : it->second[index];
    }
};

// Looks a program up along PATH as a shell would and returns the first executable match, or an
// empty string. The full path is needed because execv does not search PATH itself.
std::string Which(const char* program)
{
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        fs::path p = fs::path(dir) / program;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// Reads the rest of the line from where the caller stopped. Each token is split at its first '=',
// so "a=b=c" gives key a and value "b=c". Tokens without '=' are dropped, and a repeated key keeps
// its last value.
Fields ParseFields(std::istringstream& in)
{
    Fields f;
    std::string token;
    while (in >> token) {
        auto eq = token.find('=');
        if (eq != std::string::npos) f[token.substr(0, eq)] = token.substr(eq + 1);
    }
    return f;
}

// The first word decides where a line goes. Lines that begin with any other word are ignored here
// but remain in run.output, which the tests print on failure.
void ParseLine(GuestRun& run, const std::string& line)
{
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "STEP") {
        std::string name;
        in >> name;
        run.steps[name].push_back(ParseFields(in));
    } else if (kind == "LOAD") {
        run.load = ParseFields(in);
    } else if (kind == "SENSE") {
        run.senses.push_back(ParseFields(in));
    } else if (kind == "DONE") {
        in >> run.done;
    }
}

// Sends one human monitor command over the unix socket, retrying the
// connection for a while (a loaded machine may be slow to accept), and
// waits for the monitor's answer before closing.
bool Monitor(const fs::path& socket_path, const std::string& command)
{
    // Fifty tries with 100 ms between them, so about five seconds in all. Each try opens a new
    // socket, as the one that failed has been closed.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            ::usleep(100000);
            continue;
        }
        const std::string line = command + "\n";
        // A short write counts as failure, since the monitor would see only part of the command.
        bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        std::string answer;
        char buffer[4096];
        // The monitor echoes the command and prompts again once it has acted.
        for (int i = 0; ok && i < 100; ++i) {
            // Each round waits at most 50 ms, so 100 rounds bound the wait at about five seconds
            // if the monitor stays silent.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
            // A prompt counts only after the echoed command, because the monitor also prints one
            // on connecting. Taking that first prompt for the answer would close the socket before
            // the command had been acted on.
            const auto echoed = answer.find(command);
            if (echoed != std::string::npos && answer.find("(qemu)", echoed) != std::string::npos) break;
        }
        ::close(fd);
        // Tells whether the command was sent in full, not whether the monitor accepted it or
        // answered in time.
        return ok;
    }
    return false;
}

// Shared ground for the tests that boot QEMU. SetUpTestSuite finds the tools and builds two ISO
// images, SetUp skips the test when that could not be done, and Boot runs one guest and collects
// its report. googletest calls the suite functions once for each suite derived from this class as
// well, so the images are built anew for each and removed after it.
class QemuScenarios : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qemu_ = Which("qemu-system-i386");
        xorriso_ = Which("xorriso");
        elf_ = fs::path(PCATA_BINARY_DIR) / "metal" / "driver-metal.elf";
        // Leaves ready_ false and work_ empty, so the tests are skipped with a reason and the
        // teardown has nothing to remove.
        if (qemu_.empty() || xorriso_.empty() || !fs::exists(elf_)) return;
        // The process id keeps two test runs on one machine out of each other's files.
        work_ = fs::temp_directory_path() / ("pcata-qemu-" + std::to_string(::getpid()));
        fs::create_directories(work_ / "iso");
        // A fixed seed gives the files the same content on each run.
        std::mt19937 rng(7);
        // A few files of known content; one large enough for many 64 KiB requests.
        for (int i = 0; i < 4; ++i) {
            std::ofstream out(work_ / "iso" / ("file" + std::to_string(i) + ".bin"), std::ios::binary);
            // The sizes run from 300000 to 3 * 300000 + 300000 + 3 * 777 = 1202331 bytes. None is
            // a multiple of 2048, so each file ends inside a block.
            std::vector<char> data((i + 1) * 300000 + i * 777);
            for (auto& c : data) c = static_cast<char>(rng());
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        iso_ = work_ / "test.iso";
        iso2_ = work_ / "other.iso";
        const std::string make = xorriso_ + " -as mkisofs -quiet -o " + iso_.string() + " " +
                                 (work_ / "iso").string() + " 2>/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0);
        // With one file fewer and another volume name, the second image differs from the first in
        // size and content, so data left over from the old medium cannot give the expected hash.
        fs::remove(work_ / "iso" / "file3.bin");
        const std::string make2 = xorriso_ + " -as mkisofs -quiet -V OTHER -o " + iso2_.string() + " " +
                                  (work_ / "iso").string() + " 2>/dev/null";
        ASSERT_EQ(std::system(make2.c_str()), 0);
        ready_ = true;
    }

    static void TearDownTestSuite()
    {
        // work_ is still empty when a tool was missing.
        if (!work_.empty()) fs::remove_all(work_);
    }

    void SetUp() override
    {
        if (!ready_) {
            GTEST_SKIP() << "QEMU scenarios skipped: "
                         << (qemu_.empty() ? "qemu-system-i386 not installed (scripts/install-deps.sh installs it)"
                             : xorriso_.empty() ? "xorriso not installed"
                                                : "driver-metal.elf not built");
        }
    }

    // A 64-bit FNV-1a hash over the file's bytes in order, as 16 lower-case hex digits. The guest
    // reports its hash of the blocks it read in the same form, so the two are compared as text and
    // no data has to cross the serial line.
    static std::string Hash(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::uint64_t h = 0xcbf29ce484222325ull;
        char c;
        while (in.get(c)) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        char text[17];
        std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
        return text;
    }

    // Boots one scenario; on_line may act on guest lines (the medium change).
    GuestRun Boot(const std::string& append, const std::string& drive,
                  const std::function<void(const std::string&, const fs::path&)>& on_line = {},
                  const std::vector<std::string>& extra = {})
    {
        GuestRun run;
        // A new socket name for each boot, so that one left by an earlier QEMU is not in the way.
        const fs::path monitor = work_ / ("mon-" + std::to_string(++boots_) + ".sock");
        // The serial port goes to stdout, which is how the guest's lines reach the pipe.
        // isa-debug-exit lets the guest end QEMU with a status of its own, -no-reboot turns a
        // guest reset into an exit instead of a second boot, and nowait starts the guest without
        // waiting for a monitor client.
        std::vector<std::string> args = {qemu_, "-accel", "tcg", "-M", "pc", "-display", "none",
                                         "-nodefaults", "-no-reboot", "-serial", "stdio",
                                         "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                                         "-monitor", "unix:" + monitor.string() + ",server,nowait",
                                         "-kernel", elf_.string(), "-append", append, "-drive", drive};
        args.insert(args.end(), extra.begin(), extra.end());
        int pipe_fd[2];
        if (::pipe(pipe_fd) != 0) return run;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipe_fd[1], 1);
            ::close(pipe_fd[0]);
            // execv wants pointers to writable strings and a null at the end. The pointers lead
            // into args, which must not change from here on.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            // Reached only if execv failed. _Exit leaves without running the exit handlers or
            // flushing the buffers copied from the test process; 127 then shows up as exit_status.
            std::_Exit(127);
        }
        ::close(pipe_fd[1]);
        // Holds the part of a line that has arrived so far, since a read may end anywhere. Text
        // with no newline after it is never parsed.
        std::string pending;
        // One limit for the whole boot. The 200 ms poll below brings a silent guest back to this
        // check.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipe_fd[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            const ssize_t n = ::read(pipe_fd[0], buffer, sizeof(buffer));
            // Zero means QEMU has closed its end. That can be seen only because the parent closed
            // its own copy of the write end after the fork.
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                run.output += line + "\n";
                ParseLine(run, line);
                // Called while the guest is still running, so it can act in the middle of a
                // scenario. Reading stops until it returns, and its time counts towards the
                // deadline.
                if (on_line) on_line(line, monitor);
            }
        }
        ::close(pipe_fd[0]);
        int status = 0;
        // Zero means the child is still running, as after the deadline. It is killed and then
        // waited for, so that neither a running QEMU nor a zombie is left.
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        // A QEMU ended by a signal gives -1, which no normal exit can.
        run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    static inline std::string qemu_, xorriso_;
    static inline fs::path elf_, work_, iso_, iso2_;
    static inline bool ready_ = false;
    // Never reset, so socket names stay distinct across the suites of one process.
    static inline int boots_ = 0;
};

// The word expected at place index of block lba. Seed, block and index all enter the mix, so a
// sector written to the wrong address or shifted by a word shows up as mismatches. The + 1 keeps
// block 0 and word 0 from dropping out of it. The arithmetic wraps at 32 bits, and the guest must
// compute exactly the same.
std::uint32_t PatternWord(std::uint32_t seed, std::uint32_t lba, std::uint32_t index)
{
    std::uint32_t x = seed * 2654435761u ^ (lba + 1) * 2246822519u ^ (index + 1) * 3266489917u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// data is a string of hex digits, two to a byte, so byte 4 is characters 8 and 9. "--" stands for
// a byte that is not there and can never equal a hex pair.
std::string DataByte(const Fields& f, size_t index)
{
    auto it = f.find("data");
    if (it == f.end() || it->second.size() < 2 * index + 2) return "--";
    return it->second.substr(2 * index, 2);
}

// mode and noint are the texts expected in the guest's LOAD line; append is added to the
// scenario's arguments and selects the variant.
struct CdCase {
    const char* name;
    const char* append;
    const char* mode;
    const char* noint;
};

class CdScenario : public QemuScenarios, public ::testing::WithParamInterface<CdCase> {};

// Follows one guest run through loading, inquiry, capacity, reads, mode pages, reset and eject.
// The steps are looked up by name, so the order of the checks here need not be the guest's, except
// for the last sense.
TEST_P(CdScenario, ReadsTheIsoAndAnswersEveryCommand)
{
    const CdCase& c = GetParam();
    const GuestRun run = Boot(std::string("scenario=cd ") + c.append,
                              "file=" + iso_.string() + ",if=ide,index=2,media=cdrom,format=raw");
    SCOPED_TRACE(run.output);
    // Checked first, as a guest that stopped early lacks steps and the at() calls below would
    // throw.
    ASSERT_EQ(run.done, "ok");
    EXPECT_EQ(run.exit_status, 1);  // isa-debug-exit: (0 << 1) | 1
    EXPECT_EQ(run.load.at("find"), "1");
    EXPECT_EQ(run.load.at("present"), "1");
    EXPECT_EQ(run.load.at("atapi"), "1");
    EXPECT_EQ(run.load.at("socket"), "ff");  // no socket controller in QEMU
    EXPECT_EQ(run.load.at("mode"), c.mode);
    EXPECT_EQ(run.load.at("noint"), c.noint);

    const Fields& inquiry = run.Step("inquiry");
    EXPECT_EQ(inquiry.at("status"), "01");
    EXPECT_EQ(DataByte(inquiry, 0), "05");  // CD-ROM
    EXPECT_EQ(DataByte(inquiry, 2), "02");  // the driver's rewrite of a CD-ROM's version bytes
    EXPECT_EQ(DataByte(inquiry, 3), "02");
    EXPECT_EQ(run.Step("tur").at("status"), "01");
    EXPECT_EQ(run.Step("requestsense").at("status"), "01");

    const auto blocks = fs::file_size(iso_) / 2048;
    const Fields& readcap = run.Step("readcap");
    EXPECT_EQ(readcap.at("status"), "01");
    char expected_cap[32];
    // READ CAPACITY returns the address of the last block and then the block length, each in four
    // big-endian bytes. An image of 1000 blocks gives 000003e7 and 00000800.
    std::snprintf(expected_cap, sizeof(expected_cap), "%08x00000800", static_cast<unsigned>(blocks - 1));
    EXPECT_EQ(readcap.at("data"), expected_cap);

    const std::string hash = Hash(iso_);
    for (const char* step : {"read10", "read6"}) {
        const Fields& read = run.Step(step);
        EXPECT_EQ(read.at("status"), "01") << step;
        EXPECT_EQ(read.at("blocks"), std::to_string(blocks)) << step;
        EXPECT_EQ(read.at("hash"), hash) << step;
    }
    // Mode data comes back in the caller's form with a 2048-byte block descriptor.
    // The device returns less than the allocation length: an underrun (0x12)
    // with DataTransferLength lowered to what arrived.
    const auto mode_ok = [](const Fields& f) { return f.at("status") == "01" || f.at("status") == "12"; };
    // The 6-byte command's header is 4 bytes, with the descriptor length in byte 3. The 8-byte
    // descriptor fills bytes 4 to 11, which are hex characters 8 to 23, and the page starts at
    // byte 12.
    const Fields& ms6 = run.Step("modesense6-01");
    EXPECT_TRUE(mode_ok(ms6));
    EXPECT_EQ(DataByte(ms6, 3), "08");
    EXPECT_EQ(ms6.at("data").substr(8, 16), "0000000000000800");
    EXPECT_EQ(DataByte(ms6, 12), "01");
    // Here the header is 8 bytes, so the descriptor length is in byte 7, the descriptor starts at
    // byte 8 and the page at byte 16.
    const Fields& ms10 = run.Step("modesense10-2a");
    EXPECT_TRUE(mode_ok(ms10));
    EXPECT_EQ(DataByte(ms10, 7), "08");
    EXPECT_EQ(ms10.at("data").substr(16, 16), "0000000000000800");
    EXPECT_EQ(DataByte(ms10, 16), "2a");
    EXPECT_TRUE(mode_ok(run.Step("modesense6-2a")));
    EXPECT_TRUE(mode_ok(run.Step("modesense10-01")));
    // Each header's mode data length counts exactly the bytes that arrived.
    for (const char* step : {"modesense6-01", "modesense6-2a"}) {
        const Fields& f = run.Step(step);
        // The length byte does not count itself: 1b, or 27, means 28 bytes arrived. The guest
        // prints length in decimal.
        EXPECT_EQ(std::stoul(DataByte(f, 0), nullptr, 16) + 1, std::stoul(f.at("length"))) << step;
    }
    for (const char* step : {"modesense10-01", "modesense10-2a"}) {
        const Fields& f = run.Step(step);
        const unsigned long length = std::stoul(DataByte(f, 0) + DataByte(f, 1), nullptr, 16);
        // This length field is two bytes wide and leaves out both of them.
        EXPECT_EQ(length + 2, std::stoul(f.at("length"))) << step;
    }
    // The error-recovery page of a CD-ROM comes back cut to 6 parameter bytes.
    EXPECT_EQ(DataByte(run.Step("modesense10-01"), 17), "06");

    EXPECT_EQ(run.Step("readcd").at("status"), "01");
    EXPECT_EQ(run.Step("readcd").at("match"), "1");
    EXPECT_EQ(run.Step("reset").at("status"), "01");
    EXPECT_EQ(run.Step("read10-after-reset").at("status"), "01");
    EXPECT_EQ(run.Step("eject").at("status"), "01");
    // back() below must not be called on an empty vector.
    ASSERT_FALSE(run.senses.empty());
    EXPECT_NE(run.Step("tur-ejected").at("status"), "01");
    // Takes the last SENSE line of the run, so the guest must report no other sense after the one
    // for the ejected medium.
    EXPECT_EQ(run.senses.back().at("key"), "2");  // NOT READY, medium not present
    EXPECT_EQ(run.senses.back().at("asc"), "3a");
}

// Covers modes 0 and 1 with and without noint, and mode 2 without it.
INSTANTIATE_TEST_SUITE_P(
    TransferModes, CdScenario,
    ::testing::Values(CdCase{"io32", "", "0", "0"}, CdCase{"io32_noint", "options=noint", "0", "1"},
                      CdCase{"io16", "window=1 options=pio", "1", "0"},
                      CdCase{"io16_noint", "window=1 options=pio+noint", "1", "1"},
                      CdCase{"window", "window=1 options=mmio", "2", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QemuScenarios, MediumChangeGivesOneUnitAttention)
{
    const GuestRun run = Boot("scenario=cdchange",
                              "file=" + iso_.string() + ",if=ide,index=2,media=cdrom,format=raw",
                              [](const std::string& line, const fs::path& monitor) {
                                  // ide1-cd0 is QEMU's name for the drive that index=2 puts on the
                                  // second IDE channel. The result of Monitor is not looked at, as
                                  // a change that did not happen shows in the hash below.
                                  if (line == "CHANGE-MEDIUM") Monitor(monitor, "change ide1-cd0 " + iso2_.string() + " raw");
                              });
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.done, "ok");
    ASSERT_FALSE(run.senses.empty());
    bool unit_attention = false;
    // Other senses may come before or after this one, so the whole list is searched for key 6 with
    // code 28, medium may have changed.
    for (const auto& s : run.senses) unit_attention |= s.at("key") == "6" && s.at("asc") == "28";
    EXPECT_TRUE(unit_attention);
    EXPECT_EQ(run.Step("tur-after-change").at("status"), "01");
    const Fields& read = run.Step("read10-after-change");
    EXPECT_EQ(read.at("status"), "01");
    EXPECT_EQ(read.at("hash"), Hash(iso2_));
}

// mode, multiple and lba are compared as text with the LOAD line; name also goes into the image's
// file name.
struct DiskCase {
    const char* name;
    const char* append;
    const char* mode;
    const char* multiple;
    const char* lba;
    unsigned kib;  // image size: small where every block waits for the 1 ms poll timer
    // Cylinders, heads and sectors given to QEMU ("cyls=8,heads=2,secs=16"), or
    // empty for QEMU's own guess (which takes at least 2 x 16 x 63 sectors).
    const char* geometry = "";
};

class DiskScenario : public QemuScenarios, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DiskScenario, WritesAndReadsTheWholeDisk)
{
    const DiskCase& c = GetParam();
    const fs::path image = work_ / (std::string("disk-") + c.name + ".img");
    {
        // The stream's own block closes the file before QEMU opens it. It starts as zeros, so a
        // block the guest never wrote fails the pattern check.
        std::ofstream out(image, std::ios::binary);
        std::vector<char> zero(static_cast<size_t>(c.kib) << 10);
        out.write(zero.data(), static_cast<std::streamsize>(zero.size()));
    }
    // Must equal the seed in the argument string below, or no word would match.
    const std::uint32_t seed = 12345;
    const std::string append = std::string("scenario=disk seed=12345 ") + c.append;
    // A geometry can be given only to an explicit ide-hd device, so the drive is then defined with
    // if=none and attached at ide.1 unit 0, the place index=2 stands for.
    const GuestRun run =
        *c.geometry == '\0'
            ? Boot(append, "file=" + image.string() + ",if=ide,index=2,format=raw")
            : Boot(append, "file=" + image.string() + ",if=none,id=disk0,format=raw", {},
                   {"-device", std::string("ide-hd,drive=disk0,bus=ide.1,unit=0,") + c.geometry});
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.done, "ok");
    EXPECT_EQ(run.load.at("present"), "1");
    EXPECT_EQ(run.load.at("atapi"), "0");
    EXPECT_EQ(run.load.at("mode"), c.mode);
    EXPECT_EQ(run.load.at("multiple"), c.multiple);
    EXPECT_EQ(run.load.at("lba"), c.lba);

    const Fields& inquiry = run.Step("inquiry");
    EXPECT_EQ(inquiry.at("status"), "01");
    EXPECT_EQ(DataByte(inquiry, 0), "00");
    EXPECT_EQ(DataByte(inquiry, 4), "1f");  // 31 more bytes: vendor, product and revision
    EXPECT_EQ(run.Step("modesense6").at("status"), "01");
    EXPECT_EQ(DataByte(run.Step("modesense6"), 0), "3f");  // the 63 bytes after byte 0, not the allocation
    EXPECT_EQ(DataByte(run.Step("modesense6"), 3), "08");
    const Fields& readcap = run.Step("readcap");
    EXPECT_EQ(readcap.at("status"), "01");
    const std::uint32_t last = static_cast<std::uint32_t>(std::stoul(readcap.at("data").substr(0, 8), nullptr, 16));
    const std::uint64_t sectors = fs::file_size(image) / 512;
    // With LBA the whole image is reachable. Without it the capacity is the product of the
    // geometry, which may fall short of the image; 8 * 2 * 16 gives 256 sectors, the full 128 KiB
    // of the smallest case.
    if (std::string(c.lba) == "1") EXPECT_EQ(last + 1, sectors);
    else EXPECT_EQ(last + 1, std::stoul(run.load.at("cylinders")) * std::stoul(run.load.at("heads")) *
                                 std::stoul(run.load.at("sectors")));

    EXPECT_EQ(run.Step("write10").at("status"), "01");
    EXPECT_EQ(run.Step("read10").at("status"), "01");
    EXPECT_EQ(run.Step("read10").at("mismatches"), "0");
    EXPECT_EQ(run.Step("verify").at("status"), "01");
    EXPECT_EQ(run.Step("reset").at("status"), "01");
    EXPECT_EQ(run.Step("read-after-reset").at("match"), "1");

    // The image holds what the guest wrote, block for block.
    std::ifstream in(image, std::ios::binary);
    std::vector<std::uint32_t> words(128);
    std::uint32_t bad = 0;
    // Runs to the last block the driver reported, so any part of the image past a CHS geometry is
    // left out.
    for (std::uint32_t lba = 0; lba <= last; ++lba) {
        in.read(reinterpret_cast<char*>(words.data()), 512);
        for (std::uint32_t i = 0; i < 128; ++i) bad += words[i] != PatternWord(seed, lba, i);
    }
    EXPECT_EQ(bad, 0u);
}

// multiple is 8 unless an option changes it: nomult gives 0 and mult=16 gives 16. lba is 0 exactly
// where nolba=1 is passed.
INSTANTIATE_TEST_SUITE_P(
    Variants, DiskScenario,
    ::testing::Values(DiskCase{"io32", "", "0", "8", "1", 8 << 10},
                      DiskCase{"io32_noint_poll0", "options=noint+poll0", "0", "8", "1", 4 << 10},
                      DiskCase{"io16_nomult", "window=1 options=pio+nomult", "1", "0", "1", 2 << 10},
                      DiskCase{"io16_noint_mult16", "window=1 options=pio+noint+mult=16", "1", "16", "1", 4 << 10},
                      DiskCase{"chs_poll0", "nolba=1 options=poll0", "0", "8", "0", 4 << 10},
                      // A poll-timer wait for every sector: 8 cylinders of 2 heads still cross
                      // every head and cylinder boundary the CHS arithmetic has.
                      DiskCase{"chs_nomult_noint", "nolba=1 options=nomult+noint", "0", "0", "0", 128,
                               "cyls=8,heads=2,secs=16"},
                      DiskCase{"window_poll0", "window=1 options=mmio+poll0", "2", "8", "1", 4 << 10}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
