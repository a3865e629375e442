// Google Benchmark program: the driver on the simulator against a plain read
// of the same file. The ISO's size comes from PCATA_BENCH_SIZE (default
// 64M); `pcata bench` prints the same measurements as one table.
//
//   pcata_bench [--benchmark_filter=...] [--benchmark_out=results.json]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/args.h"
#include "tools/pcata/bench.h"

namespace {

// The image and the hash of its contents, made before any benchmark runs:
// neither the image write nor the hash can land in a timed region.
struct Scratch {
    std::string dir;
    std::string iso;
    std::uint64_t hash = 0;
    Scratch()
    {
        char templ[] = "/tmp/pcata-bench-XXXXXX";
        dir = ::mkdtemp(templ);
        const char* size = std::getenv("PCATA_BENCH_SIZE");
        iso = pcata::MakeBenchIso(dir, pcata::ParseSize(size ? size : "64M", "PCATA_BENCH_SIZE"));
        hash = pcata::FileHash(iso);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
};

Scratch* scratch = nullptr;

Scratch& Files() { return *scratch; }

void Report(benchmark::State& state, const pcata::Throughput& t, std::uint64_t* bytes)
{
    if (!t.ok) state.SkipWithError("the transfer failed");
    *bytes += t.bytes;
    state.counters["virtual_MiB_per_s"] = t.VirtualMiBps();
    state.counters["requests"] = static_cast<double>(t.requests);
}

void BM_PlainRead(benchmark::State& state)
{
    std::uint64_t bytes = 0;
    for (auto _ : state) Report(state, pcata::PlainRead(Files().iso, 65536), &bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // Outside the timed loop: the same path once more, its data hashed.
    pcata::DataHash check;
    if (!pcata::PlainRead(Files().iso, 65536, &check).ok || check.Value() != Files().hash)
        state.SkipWithError("the plain read delivered other data than the image");
}
// Five repetitions of each read, so that every run reports medians.
BENCHMARK(BM_PlainRead)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Whole-device reads in 64 KiB READ(10) requests; the argument picks the
// transfer mode: 0 32-bit I/O, 1 16-bit I/O, 2 memory window. Each timed
// read follows an untimed plain read of the same file, so that the two
// meet the same moment of the machine: share_of_plain_read is the driver's
// rate against the plain read's over those pairs.
void BM_DriverRead(benchmark::State& state)
{
    static const char* options[] = {"", "pio", "mmio"};
    std::uint64_t bytes = 0;
    double plain_seconds = 0, driver_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const pcata::Throughput plain = pcata::PlainRead(Files().iso, 65536);
        if (!plain.ok) state.SkipWithError("the plain read failed");
        state.ResumeTiming();
        const pcata::Throughput driver = pcata::DriverRead(Files().iso, options[state.range(0)], 65536);
        Report(state, driver, &bytes);
        plain_seconds += plain.wall_seconds;
        driver_seconds += driver.wall_seconds;
    }
    if (driver_seconds > 0) state.counters["share_of_plain_read"] = plain_seconds / driver_seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    if (!pcata::DriverReadMatches(Files().iso, options[state.range(0)], 65536, Files().hash))
        state.SkipWithError("the driver delivered other data than the image");
    state.SetLabel(state.range(0) == 0 ? "32-bit I/O" : state.range(0) == 1 ? "16-bit I/O" : "memory window");
}
BENCHMARK(BM_DriverRead)->Arg(0)->Arg(1)->Arg(2)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cost of one small request: 2 KiB READ(10), the whole path each time.
void BM_SmallRead(benchmark::State& state)
{
    constexpr std::uint32_t kRequests = 1000;
    std::uint64_t bytes = 0;
    for (auto _ : state) Report(state, pcata::SmallReads(Files().iso, "", kRequests), &bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRequests);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SmallRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DiskWrite(benchmark::State& state)
{
    std::uint64_t bytes = 0;
    for (auto _ : state) Report(state, pcata::DiskWrite(Files().dir, 32ull << 20, ""), &bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DiskWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

// Peak memory of a child that copies a sparse disk of the given size:
// flat when the 1 GiB copy peaks where the 64 MiB one does.
void BM_CopyPeakMemory(benchmark::State& state)
{
    const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
    std::uint64_t rss = 0;
    for (auto _ : state) rss = pcata::PeakRssOfCopy(Files().dir, size);
    if (rss == 0) state.SkipWithError("the copy failed");
    state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_CopyPeakMemory)->Arg(64)->Arg(1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Scratch files;
    scratch = &files;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
