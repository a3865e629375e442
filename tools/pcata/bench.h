// Measurements of the driver on the simulator, shared by `pcata bench` and
// the Google Benchmark program in bench/: whole-device reads of a large ISO
// in 64 KiB requests in each transfer mode against a plain read of the same
// file, the cost of small requests, the disk write path, and the peak
// memory of a copy (which must not grow with the size copied).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pcata {

// Writes an ISO 9660 image of about size bytes (one large file of a known
// pattern) and returns its path.
std::string MakeBenchIso(const std::string& dir, std::uint64_t size);

struct Throughput {
    bool ok = false;
    std::uint64_t bytes = 0;
    std::uint64_t requests = 0;
    double wall_seconds = 0;
    std::uint64_t virtual_us = 0;
    // Processor time the process spent meanwhile (the driver reads only):
    // on a machine shared with other work it measures the work done.
    double cpu_seconds = 0;
    double CpuMiBps() const { return cpu_seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / cpu_seconds : 0; }
    double MiBps() const { return wall_seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / wall_seconds : 0; }
    double VirtualMiBps() const { return virtual_us ? static_cast<double>(bytes) / 1048576.0 / (static_cast<double>(virtual_us) / 1e6) : 0; }
};

// An order-sensitive hash of a byte stream, the same however the stream is
// cut into pieces: what a read path delivered against the file itself. It
// runs in a check pass of its own, never in a timed one.
class DataHash {
public:
    void Add(const std::uint8_t* data, std::size_t n);
    std::uint64_t Value() const;
    std::uint64_t bytes() const { return bytes_; }

private:
    void Mix(std::uint64_t word);
    std::uint64_t h_ = 0x9E3779B97F4A7C15ull;
    std::uint64_t bytes_ = 0;
    std::uint8_t tail_[8] = {};
    std::size_t tail_bytes_ = 0;
};

// The run of median wall time (a failed, empty Throughput for no runs),
// and the median of values (0 for none).
Throughput MedianRun(std::vector<Throughput> runs);
double MedianOf(std::vector<double> values);

// A plain read and a driver read taken in turn, `runs` times, so that both
// sides of each pair meet the same moment of the machine: the share is the
// median of the pairs' shares, the rates the median runs of each side. A
// failed run ends it with that pair.
struct Paired {
    Throughput plain, driver;
    double share = 0, cpu_share = 0;
};

template <class Plain, class Driver>
Paired MedianPairs(int runs, Plain plain, Driver driver)
{
    std::vector<Throughput> plains, drivers;
    std::vector<double> shares, cpu_shares;
    Paired out;
    for (int i = 0; i < runs; ++i) {
        plains.push_back(plain());
        drivers.push_back(driver());
        const Throughput& p = plains.back();
        const Throughput& d = drivers.back();
        if (!p.ok || !d.ok) {
            out.plain = p;
            out.driver = d;
            return out;
        }
        if (p.MiBps() > 0) shares.push_back(d.MiBps() / p.MiBps());
        if (p.CpuMiBps() > 0) cpu_shares.push_back(d.CpuMiBps() / p.CpuMiBps());
    }
    out.plain = MedianRun(std::move(plains));
    out.driver = MedianRun(std::move(drivers));
    out.share = MedianOf(std::move(shares));
    out.cpu_share = MedianOf(std::move(cpu_shares));
    return out;
}

// read() of the whole file in chunk-byte pieces, by this process, into a
// buffer that starts on a page as the driver's request buffers do. With
// check, every piece also goes into the hash.
Throughput PlainRead(const std::string& path, std::size_t chunk, DataHash* check = nullptr);
// The whole CD-ROM image through the driver: READ(10) requests of chunk
// bytes, with the given argument string ("" 32-bit I/O, "pio", "mmio").
// image: the driver image to run under emulation instead of the host build;
// check: takes every byte delivered, in order.
Throughput DriverRead(const std::string& iso, const std::string& options, std::size_t chunk,
                      const std::string& image = "", DataHash* check = nullptr);
// The hash of the whole file, and whether a read path delivers exactly it
// (an untimed pass of its own).
std::uint64_t FileHash(const std::string& path);
bool DriverReadMatches(const std::string& iso, const std::string& options, std::size_t chunk, std::uint64_t expected);
// count READ(10) requests of one 2048-byte block each, from block 16 on.
Throughput SmallReads(const std::string& iso, const std::string& options, std::uint32_t count);
// A disk image of size bytes written whole through the driver in 64 KiB
// WRITE(10) requests.
Throughput DiskWrite(const std::string& dir, std::uint64_t size, const std::string& options);
// Virtual-time figures of 64 KiB requests in one mode: what they cost on the
// simulated card against the time the bus needs for their data alone.
struct VirtualFigures {
    bool ok = false;
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;
    std::uint64_t virtual_us = 0;      // the requests, start to completion
    std::uint64_t bus_limit_ns = 0;    // the data words alone at the mode's cycle
    std::uint64_t accesses = 0;        // card accesses (a block counts once)
    std::uint32_t cycle_ns = 0;        // the data cycle in force (16-bit I/O or window word)
    double Share() const { return virtual_us ? static_cast<double>(bus_limit_ns) / 1000.0 / static_cast<double>(virtual_us) : 0; }
    double LimitMiBps() const { return cycle_ns ? 2.0 * 1e9 / cycle_ns / 1048576.0 : 0; }
    double MiBps() const { return virtual_us ? static_cast<double>(bytes) / 1048576.0 / (static_cast<double>(virtual_us) / 1e6) : 0; }
};
// Reads the whole ISO (write: a fresh disk of the ISO's size) in 64 KiB
// requests with the given argument string.
VirtualFigures VirtualRead(const std::string& iso, const std::string& options);
VirtualFigures VirtualWrite(const std::string& dir, std::uint64_t size, const std::string& options);

// Peak resident memory (KiB) of a child process that copies a sparse disk
// image of size bytes through the driver to /dev/null; 0 when it failed.
std::uint64_t PeakRssOfCopy(const std::string& dir, std::uint64_t size);

}  // namespace pcata
