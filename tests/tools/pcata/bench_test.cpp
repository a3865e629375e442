// How `pcata bench` makes one figure of several runs: the run of median
// time on each side, and the 32-bit share as the median of the shares of
// plain and driver reads taken in pairs, a failed run ending it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tools/pcata/bench.h"

namespace {

using pcata::Throughput;

Throughput Timed(double wall, double cpu, bool ok = true)
{
    Throughput t;
    t.ok = ok;
    t.bytes = 1 << 20;
    t.wall_seconds = wall;
    t.cpu_seconds = cpu;
    return t;
}

// A measure that hands out the scripted runs in turn and counts its calls.
struct Script {
    std::vector<Throughput> runs;
    int calls = 0;
    Throughput operator()() { return runs.at(static_cast<std::size_t>(calls++)); }
};

TEST(BenchFigures, TheShareIsTheMedianOfThePairs)
{
    // Pair shares (plain time / driver time): 0.5, 0.8, 0.2, 2/3, 10/11 by
    // wall time; 0.25, 0.4, 0.1, 1/3, 5/11 by processor time.
    Script plain{{Timed(1, 0.5), Timed(1, 0.5), Timed(1, 0.5), Timed(1, 0.5), Timed(1, 0.5)}};
    Script driver{{Timed(2, 2), Timed(1.25, 1.25), Timed(5, 5), Timed(1.5, 1.5), Timed(1.1, 1.1)}};
    const pcata::Paired p = pcata::MedianPairs(5, std::ref(plain), std::ref(driver));
    EXPECT_EQ(plain.calls, 5);
    EXPECT_EQ(driver.calls, 5);
    EXPECT_NEAR(p.share, 2.0 / 3.0, 1e-9);
    EXPECT_NEAR(p.cpu_share, 1.0 / 3.0, 1e-9);
    EXPECT_TRUE(p.driver.ok);
    EXPECT_DOUBLE_EQ(p.driver.wall_seconds, 1.5);  // the median driver run
    EXPECT_DOUBLE_EQ(p.plain.wall_seconds, 1.0);
}

TEST(BenchFigures, AFailedRunEndsThePairs)
{
    Script plain{{Timed(1, 1), Timed(1, 1), Timed(1, 1), Timed(1, 1), Timed(1, 1)}};
    Script driver{{Timed(2, 2), Timed(2, 2), Timed(2, 2, false), Timed(2, 2), Timed(2, 2)}};
    const pcata::Paired p = pcata::MedianPairs(5, std::ref(plain), std::ref(driver));
    EXPECT_EQ(driver.calls, 3);
    EXPECT_FALSE(p.driver.ok);
    EXPECT_EQ(p.share, 0.0);
}

TEST(BenchFigures, TheMedianRunAndValue)
{
    EXPECT_DOUBLE_EQ(pcata::MedianRun({Timed(3, 0), Timed(1, 0), Timed(9, 0), Timed(2, 0), Timed(4, 0)}).wall_seconds, 3.0);
    EXPECT_FALSE(pcata::MedianRun({}).ok);
    EXPECT_DOUBLE_EQ(pcata::MedianOf({0.9, 0.1, 0.5}), 0.5);
    EXPECT_EQ(pcata::MedianOf({}), 0.0);
}

}  // namespace
