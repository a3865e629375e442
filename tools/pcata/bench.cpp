/*
 * Measures how fast the driver moves data and what memory a copy takes, and registers the `bench`
 * command. The command makes an ISO of known content, reads it with plain read() and through a
 * driver session in each transfer mode, then times small reads and disk writes and watches copies
 * in child processes. Wall, processor and virtual time are kept apart in Throughput, while
 * VirtualFigures sets virtual time against the bus limit. DataHash ties the paths together: the
 * file's hash is taken first, and each mode's reading must match it. The helpers delete their own
 * scratch files, so the folder can go at the end.
 */
#include "tools/pcata/bench.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <iostream>
#include <vector>

#include "tools/pcata/cli.h"
#include "tools/pcata/commands.h"
#include "host/iso9660.h"
#include "host/driver_view.h"
#include "host/session.h"
#include "host/blocks.h"

namespace pcata {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds of wall time since `start`. The steady clock does not jump when the system time is set,
// so a difference cannot come out negative.
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time used so far by this process, over all its threads. Only differences between two
// calls mean anything here: 2 s and 500000000 ns give 2.5.
double CpuSeconds()
{
    // Zeroed because the result of clock_gettime is not checked: a failed call then reads as 0 and
    // not as garbage.
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The default machine with a CD-ROM backed by the file `iso`. `options` is the driver's argument
// string, such as "pio fast", and an empty string leaves the port arguments empty.
MachineDesc CdMachine(const std::string& iso, const std::string& options)
{
    MachineDesc m = DefaultMachine();
    m.config.port.arguments = options;
    m.device.kind = DeviceKind::Cdrom;
    m.device.image = iso;
    return m;
}

// A disk on a new image of `size` bytes.
MachineDesc NewDiskMachine(const std::string& image, std::uint64_t size, const std::string& options)
{
    MachineDesc m = DefaultMachine();
    m.config.port.arguments = options;
    m.device.kind = DeviceKind::Disk;
    m.device.image = image;
    m.device.create = true;
    m.device.create_size = size;
    return m;
}

}  // namespace

// Builds the ISO the read tests use and returns its path. `size` is the size of the one file
// inside, so the image itself comes out larger. While the ISO is being written both files exist,
// so `dir` needs room for about twice `size`. The caller removes the ISO.
std::string MakeBenchIso(const std::string& dir, std::uint64_t size)
{
    const std::string data = dir + "/DATA.BIN";
    const std::string iso = dir + "/bench.iso";
    {
        OutputFile out(data, std::cout, {}, "bench");
        // 2^18 words of 4 bytes, so 1 MiB is produced at a time whatever the total size.
        std::vector<std::uint32_t> chunk(1 << 18);
        for (std::uint64_t offset = 0; offset < size; offset += chunk.size() * 4) {
            // Each word holds its own byte offset in the file, so a block delivered from the wrong
            // place or twice changes the hash. The word at offset 1048580 is chunk[1] of the
            // second pass. The cast wraps past 4 GiB, where the pattern starts again.
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint32_t>(offset + i * 4);
            // The last piece may be short: for a size of 1.5 MiB the second pass starts at 1048576
            // and writes 524288 bytes.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() * 4, size - offset));
            out.Write(reinterpret_cast<const std::uint8_t*>(chunk.data()), n);
        }
        // The data file is committed and its writer gone before WriteIso is given the path as a
        // source below.
        out.Commit();
    }
    {
        OutputFile out(iso, std::cout, {{}, {data}}, "bench");
        IsoWriteOptions options;
        options.label = "PCATA_BENCH";
        WriteIso(out, {data}, options);
        out.Commit();
    }
    // The ISO holds its own copy of the data by now, so the source can go before the measurements
    // start.
    std::remove(data.c_str());
    return iso;
}

// Folds one word into the state, and the order of words counts. The multiplication carries a
// difference only towards higher bits, so the shift afterwards brings high bits back down where
// the next multiplication can spread them again.
void DataHash::Mix(std::uint64_t word)
{
    h_ = (h_ ^ word) * 0x100000001B3ull;
    h_ ^= h_ >> 29;
}

// Takes the data as 8-byte words in the host's byte order, so values are comparable between runs
// on one kind of machine but are not a portable file checksum.
void DataHash::Add(const std::uint8_t* data, std::size_t n)
{
    bytes_ += n;
    while (n != 0 && tail_bytes_ != 0) {
        tail_[tail_bytes_++] = *data++;
        --n;
        if (tail_bytes_ == 8) {
            std::uint64_t w;
            std::memcpy(&w, tail_, 8);
            Mix(w);
            tail_bytes_ = 0;
        }
    }
    for (; n >= 8; n -= 8, data += 8) {
        // Copied through memcpy because `data` may stand at any address; reading it through a
        // 64-bit pointer would need alignment and break the aliasing rules.
        std::uint64_t w;
        std::memcpy(&w, data, 8);
        Mix(w);
    }
    std::memcpy(tail_, data, n);
    tail_bytes_ = n;
}

// Works on copies and leaves the state alone, so it may be asked at any point. The pending bytes
// are padded with zeros to a full word, and the byte count is mixed in so that padding cannot pass
// for data: the single byte 1 and the three bytes 1, 0, 0 give the same padded word but differ in
// length.
std::uint64_t DataHash::Value() const
{
    std::uint64_t w = 0;
    std::memcpy(&w, tail_, tail_bytes_);
    return ((h_ ^ w) * 0x100000001B3ull) ^ bytes_;
}

// The yardstick for the driver: reads the file front to back with read() in pieces of `chunk`
// bytes. With `check` set the hashing falls inside the timed part, so passes that are to be timed
// leave it null.
Throughput PlainRead(const std::string& path, std::size_t chunk, DataHash* check)
{
    Throughput t;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return t;
    constexpr std::size_t kPage = 4096;
    std::vector<std::uint8_t> storage(chunk + kPage);
    const auto at = reinterpret_cast<std::uintptr_t>(storage.data());
    // Moves the start up to the next page boundary. An address 16 bytes into a page is moved by
    // 4080; the outer remainder turns a full 4096 into 0 when it is aligned already. The move is
    // at most 4095 bytes, which the extra page in `storage` covers.
    std::uint8_t* buffer = storage.data() + (kPage - at % kPage) % kPage;
    const auto start = Clock::now();
    const double cpu_start = CpuSeconds();
    ssize_t n;
    while ((n = ::read(fd, buffer, chunk)) > 0) {
        t.bytes += static_cast<std::uint64_t>(n);
        ++t.requests;
        if (check) check->Add(buffer, static_cast<std::size_t>(n));
    }
    t.cpu_seconds = CpuSeconds() - cpu_start;
    t.wall_seconds = Since(start);
    // read() ends the loop with 0 at the end of the file and with -1 on an error, and only the
    // first is a complete pass.
    t.ok = n == 0;
    ::close(fd);
    return t;
}

// Reads the whole simulated disc through the driver in one run. An empty `image` uses the driver
// built into this program; otherwise the driver image at that path runs under emulation. As in
// PlainRead, hashing through `check` would be counted in the times.
Throughput DriverRead(const std::string& iso, const std::string& options, std::size_t chunk,
                      const std::string& image, DataHash* check)
{
    Throughput t;
    MachineDesc m = CdMachine(iso, options);
    m.image = image;
    Session s(m);
    // Loading the driver and asking for the capacity come before the clocks start, so the rates
    // cover the block transfers alone.
    s.Load();
    const std::uint64_t blocks = s.Capacity();
    BlockRun run{0, blocks, kIsoBlock, BlocksPerRequest(kIsoBlock, chunk, false)};
    const auto start = Clock::now();
    const double cpu_start = CpuSeconds();
    auto outcome = ReadBlocks(s, run, [&](const std::uint8_t* p, std::size_t n) {
        t.bytes += n;
        if (check) check->Add(p, n);
    });
    t.cpu_seconds = CpuSeconds() - cpu_start;
    t.wall_seconds = Since(start);
    // A capacity of 0 makes an empty run that could end without an error, so it is counted as a
    // failure.
    t.ok = outcome.ok && blocks != 0;
    t.requests = outcome.requests;
    t.virtual_us = outcome.virtual_us;
    return t;
}

// Orders the runs by wall time and returns the middle one whole, so its processor time, virtual
// time and byte count all belong to the same run. Five runs give index 2; with an even number the
// slower of the two middle runs is taken.
Throughput MedianRun(std::vector<Throughput> runs)
{
    if (runs.empty()) return {};
    std::sort(runs.begin(), runs.end(), [](const Throughput& a, const Throughput& b) { return a.wall_seconds < b.wall_seconds; });
    return runs[runs.size() / 2];
}

// The middle value after sorting, without averaging: 3, 1, 2 gives 2, and 1, 2, 3, 4 gives 3. An
// empty list gives 0.
double MedianOf(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The reference value for DriverReadMatches. Both sides feed the same DataHash, here from plain
// reads of 1 MiB.
std::uint64_t FileHash(const std::string& path)
{
    DataHash hash;
    PlainRead(path, 1 << 20, &hash);
    return hash.Value();
}

// A separate pass whose times are thrown away, so that hashing does not weigh on the measured
// rates. The run must also have succeeded; a matching hash alone is not enough.
bool DriverReadMatches(const std::string& iso, const std::string& options, std::size_t chunk, std::uint64_t expected)
{
    DataHash hash;
    const Throughput t = DriverRead(iso, options, chunk, "", &hash);
    return t.ok && hash.Value() == expected;
}

// Measures the cost per request: `count` reads of a single block, each sent as its own command.
// Processor time is not taken here and stays at its initial value.
Throughput SmallReads(const std::string& iso, const std::string& options, std::uint32_t count)
{
    Throughput t;
    Session s(CdMachine(iso, options));
    s.Load();
    const std::uint64_t blocks = s.Capacity();
    // The first 16 blocks are not read, so there must be at least one more; this also keeps the
    // remainder below from dividing by zero and the subtraction from wrapping.
    if (blocks <= 16) return t;
    const std::uint64_t start_us = s.now_us();
    const auto start = Clock::now();
    t.ok = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        ScsiCommand c;
        // Walks through the blocks from 16 upwards and starts again at the end: on a disc of 100
        // blocks, request 83 reads block 99 and request 84 reads block 16 again.
        c.cdb = ReadWriteCdb(0x28, static_cast<std::uint32_t>(16 + i % (blocks - 16)), 1);
        c.direction = Direction::In;
        c.length = kIsoBlock;
        ScsiResult r = s.Execute(c);
        if (!r.Good()) {
            // One bad answer ends the run and fails it; bytes and requests keep what was done up
            // to then.
            t.ok = false;
            break;
        }
        t.bytes += kIsoBlock;
        ++t.requests;
    }
    t.wall_seconds = Since(start);
    t.virtual_us = s.now_us() - start_us;
    return t;
}

// Times writing a new disk of `size` bytes from end to end through the driver. The image is
// deleted before and after, so a file left by a broken run is not reused.
Throughput DiskWrite(const std::string& dir, std::uint64_t size, const std::string& options)
{
    Throughput t;
    const std::string image = dir + "/bench-disk.img";
    std::remove(image.c_str());
    {
        // The session lives in this inner block so that it is destroyed before its image file is
        // removed.
        Session s(NewDiskMachine(image, size, options));
        s.Load();
        const std::uint64_t blocks = s.Capacity();
        BlockRun run{0, blocks, 512, BlocksPerRequest(512, kMaxTransfer, true)};
        std::uint32_t word = 0;
        const auto start = Clock::now();
        auto outcome = WriteBlocks(s, run, [&](std::uint8_t* p, std::size_t n) {
            // `word` runs on across calls, so the pattern counts up over the whole disk and no two
            // blocks are alike at the sizes used here. Filling the buffer is part of the timed
            // work.
            for (std::size_t i = 0; i + 4 <= n; i += 4, ++word) std::memcpy(p + i, &word, 4);
        });
        t.wall_seconds = Since(start);
        t.ok = outcome.ok && blocks != 0;
        // Counted from the blocks reported done and not from the bytes handed out, since a failed
        // request may have been filled but not written.
        t.bytes = outcome.blocks_done * 512;
        t.requests = outcome.requests;
        t.virtual_us = outcome.virtual_us;
    }
    std::remove(image.c_str());
    return t;
}

namespace {

// The data cycle of the mode the driver chose: a window word, or a 16-bit
// I/O cycle (a 32-bit access is two of them).
std::uint32_t DataCycleNs(Session& s)
{
    const sim::BusTiming& bus = s.machine().bus();
    return DriverUsesWindow(s) ? bus.WindowCycleNs() : bus.IoCycleNs();
}

// Fills in the figures once the transfer is over. `accesses_before` is the register count taken
// just before it, so the accesses made while loading the driver are left out.
void Finish(VirtualFigures& v, Session& s, const RunOutcome& outcome, std::uint64_t bytes, std::uint64_t accesses_before)
{
    v.ok = outcome.ok && bytes != 0;
    v.requests = outcome.requests;
    v.bytes = bytes;
    v.virtual_us = outcome.virtual_us;
    v.cycle_ns = DataCycleNs(s);
    // The time the data cycles alone would take at 2 bytes each, which needs cycle_ns to be set
    // first. With a 100 ns cycle, 65536 bytes are 32768 cycles, or 3276800 ns.
    v.bus_limit_ns = bytes / 2 * v.cycle_ns;
    v.accesses = s.machine().register_accesses() - accesses_before;
}

}  // namespace

// Reads the whole disc and keeps simulated time and register accesses only; the data is counted
// and dropped. No wall clock is involved, so a busy machine does not change what is measured.
VirtualFigures VirtualRead(const std::string& iso, const std::string& options)
{
    VirtualFigures v;
    Session s(CdMachine(iso, options));
    s.Load();
    const std::uint64_t blocks = s.Capacity();
    BlockRun run{0, blocks, kIsoBlock, BlocksPerRequest(kIsoBlock, kMaxTransfer, false)};
    const std::uint64_t before = s.machine().register_accesses();
    std::uint64_t bytes = 0;
    auto outcome = ReadBlocks(s, run, [&](const std::uint8_t*, std::size_t n) { bytes += n; });
    Finish(v, s, outcome, bytes, before);
    return v;
}

// The write side of VirtualRead, on a disk image of its own that is removed once the session has
// closed. The content does not matter here, so every block gets the same fill byte.
VirtualFigures VirtualWrite(const std::string& dir, std::uint64_t size, const std::string& options)
{
    VirtualFigures v;
    const std::string image = dir + "/bench-virtual-disk.img";
    std::remove(image.c_str());
    {
        Session s(NewDiskMachine(image, size, options));
        s.Load();
        const std::uint64_t blocks = s.Capacity();
        BlockRun run{0, blocks, 512, BlocksPerRequest(512, kMaxTransfer, true)};
        const std::uint64_t before = s.machine().register_accesses();
        auto outcome = WriteBlocks(s, run, [&](std::uint8_t* p, std::size_t n) { std::memset(p, 0x5A, n); });
        Finish(v, s, outcome, outcome.blocks_done * 512, before);
    }
    std::remove(image.c_str());
    return v;
}

// Peak resident memory of copying a disk of `size` bytes, as the system reports it in ru_maxrss
// (KiB on Linux). The copy runs in a child process because a peak never falls again within one
// process and earlier work here would hide it. 0 means that it could not be measured.
std::uint64_t PeakRssOfCopy(const std::string& dir, std::uint64_t size)
{
    const std::string image = dir + "/bench-sparse.img";
    try {
        OutputFile out(image, std::cout, {}, "bench");
        // The file is given its length without data being written, so it takes hardly any room
        // where the file system supports sparse files.
        out.Resize(size);
        out.Commit();
    } catch (const std::exception&) {
        return 0;
    }
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child == 0) {
        std::ostringstream out, err;
        std::istringstream in;
        // The child talks to string streams, so the output of the copy does not mix with the
        // table.
        Streams io{&in, false, &out, &err, false};
        // Leaves through _exit so that exit handlers and static destructors inherited from the
        // parent do not run in the child as well.
        const int code = Run({"--disk", image, "copy", "--outfile", "/dev/null", "--no-progress"}, io);
        ::_exit(code);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 gives the usage of this one child. The total for all children would keep the largest
    // peak seen so far and blur the small copy with the big one.
    const bool waited = child > 0 && ::wait4(child, &status, 0, &usage) == child;
    std::remove(image.c_str());
    // A child that was killed or that returned an error may have stopped early, and its low peak
    // would look like a good result.
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_maxrss);
}

namespace {

std::string MiB(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB/s", v);
    return b;
}

// Both rates are derived when the object is made, so a caller that changes `ok` after a check must
// do so before calling this.
Json ThroughputJson(const Throughput& t)
{
    return Json{{"ok", t.ok},
                {"bytes", t.bytes},
                {"requests", t.requests},
                {"wall_seconds", t.wall_seconds},
                {"cpu_seconds", t.cpu_seconds},
                {"wall_mib_per_s", t.MiBps()},
                {"virtual_us", t.virtual_us},
                {"virtual_mib_per_s", t.VirtualMiBps()}};
}

// The median of a few runs: one run slowed by another process, or sped up
// by a lucky moment, moves neither end of the figure.
constexpr int kRuns = 5;

// Calls `measure` kRuns times and returns the median run. A failed run is returned at once: sorted
// in among good ones it could miss the middle and go unnoticed.
template <class Measure>
Throughput Median(Measure measure)
{
    std::vector<Throughput> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(measure());
        if (!runs.back().ok) return runs.back();
    }
    return MedianRun(std::move(runs));
}

// The virtual-time table: 64 KiB reads of an ISO and writes of a disk in
// each transfer mode and option, against the bus limit of that mode.
Json VirtualTable(const std::string& dir, std::uint64_t size, std::ostream* data_file,
                  std::vector<std::pair<std::string, std::string>>* table)
{
    struct Mode {
        const char* key;
        const char* options;
    };
    const Mode modes[] = {{"io32", ""},           {"io32_fast", "fast"},        {"io16", "pio"},
                          {"io16_fast", "pio fast"}, {"window", "mmio"},        {"window_mmspd0", "mmio mmspd=0"},
                          {"window_mmspd3", "mmio mmspd=3"}, {"io32_poll0", "poll0"}, {"io32_noint", "noint"}};
    // One ISO serves the reads of all modes, while VirtualWrite makes and removes a new disk for
    // each.
    const std::string iso = MakeBenchIso(dir, size);
    Json out;
    if (data_file) *data_file << "# mode options read_share write_share read_MiBps write_MiBps limit_MiBps read_accesses_per_request read_overhead_us_per_request\n";
    for (const Mode& mode : modes) {
        const VirtualFigures r = VirtualRead(iso, mode.options);
        const VirtualFigures w = VirtualWrite(dir, size, mode.options);
        // Turns totals into figures per request, and is 0 when nothing was requested so that no
        // division by zero reaches the output.
        const double per = r.requests ? 1.0 / static_cast<double>(r.requests) : 0;
        // What a request costs beyond its data cycles. Two requests moving 131072 bytes at 100 ns
        // a cycle have a limit of 6553.6 us; if they took 8000 us, the overhead is 1446.4 us, or
        // 723.2 us each.
        const double overhead_us = (static_cast<double>(r.virtual_us) - static_cast<double>(r.bus_limit_ns) / 1000.0) * per;
        out[mode.key] = {{"options", mode.options},
                         {"cycle_ns", r.cycle_ns},
                         {"limit_mib_per_s", r.LimitMiBps()},
                         {"read", {{"ok", r.ok}, {"mib_per_s", r.MiBps()}, {"share_of_limit", r.Share()},
                                   {"accesses_per_request", static_cast<double>(r.accesses) * per},
                                   {"overhead_us_per_request", overhead_us}}},
                         {"write", {{"ok", w.ok}, {"mib_per_s", w.MiBps()}, {"share_of_limit", w.Share()}}}};
        char line[200];
        std::snprintf(line, sizeof line, "read %5.2f MiB/s %3.0f%%, write %5.2f MiB/s %3.0f%% of %5.2f MiB/s; %.0f accesses, %.0f us over",
                      r.MiBps(), r.Share() * 100, w.MiBps(), w.Share() * 100, r.LimitMiBps(),
                      static_cast<double>(r.accesses) * per, overhead_us);
        table->emplace_back(std::string("virtual, 64 KiB, \"") + mode.options + "\"", r.ok && w.ok ? line : "FAILED");
        if (data_file) {
            *data_file << mode.key << " \"" << mode.options << "\" " << r.Share() << ' ' << w.Share() << ' ' << r.MiBps() << ' '
                       << w.MiBps() << ' ' << r.LimitMiBps() << ' ' << static_cast<double>(r.accesses) * per << ' ' << overhead_us
                       << '\n';
        }
    }
    std::remove(iso.c_str());
    return out;
}

// Runs either the virtual-time table alone or the full set of measurements, and gathers each
// result twice: in `results` for JSON and in `table` for people. A measurement that fails is
// entered as FAILED and the rest still run; the exit code tells at the end.
int Bench(Context& ctx, const ParsedArgs& a)
{
    const std::string image = a.Value("image").value_or("");
    // Side by side with the emulated image the ISO is 64 MiB unless asked otherwise.
    const std::uint64_t size = a.Size("size", 64ull << 30).value_or(image.empty() ? 256ull << 20 : 64ull << 20);
    const std::uint64_t big = a.Size("copy-size", 64ull << 30).value_or(1ull << 30);
    const auto small = static_cast<std::uint32_t>(a.Number("small-requests", 1000000).value_or(5000));
    // The files asked for are checked before the long work.
    std::unique_ptr<OutputFile> table_file, json_file;
    if (auto file = a.Value("table")) table_file = std::make_unique<OutputFile>(*file, ctx.Out(), Inputs{{}, {image}}, "bench");
    if (auto file = a.Value("json-out")) json_file = std::make_unique<OutputFile>(*file, ctx.Out(), Inputs{{}, {image}}, "bench");
    std::string dir;
    bool own_dir = false;
    if (auto d = a.Value("dir")) {
        dir = *d;
    } else {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X characters.
        char templ[] = "/tmp/pcata-bench-XXXXXX";
        if (!::mkdtemp(templ)) throw ToolError("cannot make a scratch folder");
        dir = templ;
        // Only a folder made here is removed later. rmdir works on empty folders only, so each
        // step has to delete its files before that.
        own_dir = true;
    }
    std::ostream& log = ctx.Err();
    // Progress lines go to the error stream and only in decoded mode, which keeps them out of the
    // results on the output stream.
    const bool talk = ctx.mode == OutputMode::Decoded;
    if (a.Has("virtual-only")) {
        std::vector<std::pair<std::string, std::string>> table;
        std::ostringstream data;
        if (talk) log << "virtual-time figures on a " << HumanBytes(std::min<std::uint64_t>(size, 8ull << 20)) << " image ...\n";
        // At most 8 MiB is used here whatever --size says, since nine modes are each read and
        // written in full.
        Json results = VirtualTable(dir, std::min<std::uint64_t>(size, 8ull << 20), table_file ? &data : nullptr, &table);
        if (table_file) {
            const std::string text = data.str();
            table_file->Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            table_file->Commit();
        }
        if (own_dir) ::rmdir(dir.c_str());
        if (ctx.mode == OutputMode::Json) {
            PrintJson(ctx, results);
        } else {
            for (const auto& [what, value] : table) {
                // Pads the first column to 34 characters; a longer label still gets one space
                // before its value.
                ctx.Out() << "  " << what << std::string(what.size() < 34 ? 34 - what.size() : 1, ' ') << value << '\n';
            }
        }
        bool ok = true;
        // Every mode must have succeeded in both directions for the command to succeed.
        for (const auto& [key, r] : results.items()) ok = ok && r["read"]["ok"].get<bool>() && r["write"]["ok"].get<bool>();
        return ok ? kExitOk : kExitFailed;
    }
    if (talk) log << "writing a " << HumanBytes(size) << " ISO 9660 image in " << dir << " ...\n";
    const std::string iso = MakeBenchIso(dir, size);
    double load_start[3] = {};
    const bool load_known = ::getloadavg(load_start, 3) == 3;

    Json results;
    std::vector<std::pair<std::string, std::string>> table;
    bool image_ok = true;
    // The data each path delivers is checked against the file in a pass of
    // its own, outside the timed runs: a fast path that reads wrong data fails.
    const std::uint64_t expected = FileHash(iso);
    // Plain and driver reads are taken in turn, so a slow spell of the machine falls on both sides
    // of the comparison. The driver half is used again below as the io32 result.
    const Paired io32 = MedianPairs(kRuns, [&] { return PlainRead(iso, kMaxTransfer); },
                                    [&] { return DriverRead(iso, "", kMaxTransfer); });
    Throughput plain = io32.plain;
    {
        DataHash plain_hash;
        // An untimed pass that also guards the yardstick. The order matters: PlainRead has to fill
        // the hash before Value() is compared.
        plain.ok = plain.ok && PlainRead(iso, kMaxTransfer, &plain_hash).ok && plain_hash.Value() == expected;
    }
    results["plain_read"] = ThroughputJson(plain);
    table.emplace_back("plain read() of the ISO, 64 KiB pieces", MiB(plain.MiBps()));
    struct Mode {
        const char* key;
        const char* label;
        const char* options;
    };
    const Mode modes[] = {{"io32", "32-bit I/O", ""}, {"io16", "16-bit I/O (\"pio\")", "pio"}, {"window", "memory window (\"mmio\")", "mmio"}};
    for (const auto& mode : modes) {
        if (talk) log << "reading it through the driver, " << mode.label << " ...\n";
        // The key is compared as a std::string because comparing two char pointers would test
        // addresses and not text.
        auto t = mode.key == std::string("io32") ? io32.driver
                                                 : Median([&] { return DriverRead(iso, mode.options, kMaxTransfer); });
        // A mode that already failed is not read again. Each mode gets its own check, as the data
        // takes a different path through the driver in each.
        const bool same = t.ok && DriverReadMatches(iso, mode.options, kMaxTransfer, expected);
        if (!same && t.ok) {
            // Wrong data counts as a failed run: the table shows FAILED and the exit code follows,
            // however fast the reads were.
            t.ok = false;
            if (talk) log << "  the data read differs from the image\n";
        }
        results["driver_read"][mode.key] = ThroughputJson(t);
        results["driver_read"][mode.key]["data_checked"] = same;
        table.emplace_back(std::string("driver, READ(10) of 64 KiB, ") + mode.label,
                           t.ok ? MiB(t.MiBps()) + " (" + MiB(t.VirtualMiBps()) + " virtual), " + Count(t.requests, "request")
                                : "FAILED");
        if (mode.key == std::string("io32") && t.ok && plain.ok && plain.MiBps() > 0) {
            const double share = io32.share;
            results["driver_read"]["io32_share_of_plain_read"] = share;
            // On a machine shared with other work the wall clock counts the
            // time others took; the processor time this process used does not.
            const double cpu_share = io32.cpu_share;
            results["driver_read"]["io32_cpu_share_of_plain_read"] = cpu_share;
            char line[128];
            std::snprintf(line, sizeof line, "%.0f%% (the goal is at least 75%%); %.0f%% by processor time; medians of %d pairs",
                          share * 100.0, cpu_share * 100.0, kRuns);
            table.emplace_back("  32-bit reads against the plain read()", line);
        }
        if (!image.empty()) {
            if (talk) log << "reading it through the driver image under emulation, " << mode.label << " ...\n";
            auto e = Median([&] { return DriverRead(iso, mode.options, kMaxTransfer, image); });
            results["image_read"][mode.key] = ThroughputJson(e);
            table.emplace_back(std::string("image, READ(10) of 64 KiB, ") + mode.label,
                               e.ok ? MiB(e.MiBps()) + ", " + Count(e.requests, "request") : "FAILED");
            // Both divisors are tested, as a run too short for the clock could have a rate of 0.
            // An image rate of 20 MiB/s against 80 for the host build is a share of 0.25.
            if (e.ok && t.ok && t.MiBps() > 0 && t.CpuMiBps() > 0) {
                // Wall-clock rates swing with whatever else the machine runs;
                // the rates per second of processor time do not.
                const double share = e.MiBps() / t.MiBps();
                const double cpu_share = e.CpuMiBps() / t.CpuMiBps();
                results["image_read"][std::string(mode.key) + "_share_of_host_build"] = share;
                results["image_read"][std::string(mode.key) + "_cpu_share_of_host_build"] = cpu_share;
                char line[128];
                std::snprintf(line, sizeof line, "%.0f%% by processor time, %.0f%% by wall time (the goal is at least 25%%)",
                              cpu_share * 100.0, share * 100.0);
                table.emplace_back("  the image against the host build", line);
            }
            image_ok = image_ok && e.ok;
        }
    }
    if (talk) log << "small reads ...\n";
    auto s = SmallReads(iso, "", small);
    results["small_reads"] = ThroughputJson(s);
    char per[96];
    // Seconds are scaled to microseconds per request: 0.05 s for 5000 requests is 10 us.
    std::snprintf(per, sizeof per, "%.2f us wall, %.1f us virtual per request",
                  s.requests ? s.wall_seconds * 1e6 / static_cast<double>(s.requests) : 0.0,
                  s.requests ? static_cast<double>(s.virtual_us) / static_cast<double>(s.requests) : 0.0);
    table.emplace_back("driver, READ(10) of one 2 KiB block", s.ok ? per : "FAILED");
    // Removed before the disk tests so that the scratch folder does not have to hold the ISO and
    // the disk image together.
    std::remove(iso.c_str());
    if (talk) log << "writing a disk ...\n";
    auto w = DiskWrite(dir, std::min<std::uint64_t>(size, 256ull << 20), "");
    results["disk_write"] = ThroughputJson(w);
    table.emplace_back("driver, WRITE(10) of 64 KiB to a disk", w.ok ? MiB(w.MiBps()) + " (" + MiB(w.VirtualMiBps()) + " virtual)" : "FAILED");
    if (talk) log << "copying " << HumanBytes(big) << " and " << HumanBytes(big / 16) << " disks in child processes ...\n";
    // The same copy at a sixteenth of the size, 64 MiB against 1 GiB by default. A copy that works
    // in fixed buffers shows about the same peak for both.
    const std::uint64_t rss_small = PeakRssOfCopy(dir, big / 16);
    const std::uint64_t rss_big = PeakRssOfCopy(dir, big);
    results["peak_rss_kib"] = {{"copy_bytes_small", big / 16}, {"small", rss_small}, {"copy_bytes_big", big}, {"big", rss_big}};
    char rss[128];
    std::snprintf(rss, sizeof rss, "%.1f MiB for %s, %.1f MiB for %s", static_cast<double>(rss_small) / 1024.0,
                  HumanBytes(big / 16).c_str(), static_cast<double>(rss_big) / 1024.0, HumanBytes(big).c_str());
    table.emplace_back("peak memory of a copy", rss_small && rss_big ? rss : "FAILED");
    if (own_dir) ::rmdir(dir.c_str());
    double load_end[3] = {};
    // The averages are reported only if both readings gave all three values; the one-minute figure
    // is the one shown.
    if (load_known && ::getloadavg(load_end, 3) == 3) {
        // What else the machine ran while the wall-clock figures were taken.
        results["load_average"] = {{"start", load_start[0]}, {"end", load_end[0]}};
        char load[64];
        std::snprintf(load, sizeof load, "%.2f at the start, %.2f at the end", load_start[0], load_end[0]);
        table.emplace_back("load average (1 minute)", load);
    }

    // Written whatever the output mode is, and before anything is printed.
    if (json_file) {
        const std::string text = results.dump(2) + '\n';
        json_file->Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        json_file->Commit();
    }
    if (ctx.mode == OutputMode::Json) {
        PrintJson(ctx, results);
    } else {
        for (const auto& [what, value] : table) {
            ctx.Out() << "  " << what << std::string(what.size() < 54 ? 54 - what.size() : 1, ' ') << value << '\n';
        }
    }
    // Only failures decide the exit code. The shares and the memory peaks are printed beside their
    // goals for the reader to judge, because they depend on the machine. `image_ok` stays true
    // when no image was given.
    const bool all_ok = plain.ok && s.ok && w.ok && rss_small && rss_big && image_ok &&
                        results["driver_read"]["io32"]["ok"].get<bool>() && results["driver_read"]["io16"]["ok"].get<bool>() &&
                        results["driver_read"]["window"]["ok"].get<bool>();
    return all_ok ? kExitOk : kExitFailed;
}

}  // namespace

std::vector<Command> BenchCommands()
{
    std::vector<Command> v;
    // The help text repeats values set elsewhere: the defaults of 256M, 1G, 5000 and 64M come from
    // Bench and the five runs from kRuns, so a change there has to be made here too.
    v.push_back({"bench", "[--size SIZE] [--copy-size SIZE] [--small-requests N] [--dir DIR] [--json-out FILE] "
                          "[--virtual-only [--table FILE]] [--image FILE]",
                 "measure the driver on the simulator and print a table",
                 "Whole-device reads of a large ISO through the driver in 64 KiB READ(10)\n"
                 "requests, in each transfer mode, against a plain read() of the same file\n"
                 "(each the median of five runs), and the share the 32-bit reads reach (the\n"
                 "median of five plain and driver reads taken in turn);\n"
                 "the cost of one 2 KiB request; the disk write path; and the peak memory of\n"
                 "a copy of a 1 GiB disk (a sparse image, copied in a child process), which\n"
                 "must not grow with the size copied. Wall-clock rates are this machine's;\n"
                 "virtual rates are the simulated card's.",
                 FlagsOnly({{"size", "SIZE", "size of the ISO (default 256M)"},
                            {"copy-size", "SIZE", "size of the disk whose copy is watched (default 1G)"},
                            {"small-requests", "N", "number of 2 KiB requests (default 5000)"},
                            {"dir", "DIR", "scratch folder (default: a new one in /tmp)"},
                            {"json-out", "FILE", "also write the results as JSON"},
                            {"virtual-only", "", "only the virtual-time figures of each mode and option"},
                            {"table", "FILE", "with --virtual-only: also write them as a gnuplot data file"},
                            {"image", "FILE", "also read the ISO (64M by default) through the driver image FILE under emulation"}}),
                 false, Bench});
    return v;
}

}  // namespace pcata
