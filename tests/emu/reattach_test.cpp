// One loaded image serving machine after machine: put back as it stood after
// the load, it runs on the next machine exactly as a freshly loaded image.
#include "image_stack.h"
#include "sim/trace.h"

namespace image_test {
namespace {

constexpr std::uint32_t kCdBlock = 2048;
constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kDataIn = 0x40;

struct Outcome {
    std::vector<std::string> trace;
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<std::string> violations;
};

// A disk machine, its load and a few requests, on the image given (or a fresh one).
Outcome DiskRun(emu::Runner* reused)
{
    sim::MachineConfig config;
    config.trace = true;
    config.port.arguments = "mmio";
    sim::Machine machine(config, sim::MakeAtaDisk(sim::MakeMemoryStore(Pattern(256 * kSector, 3)), {}));
    std::unique_ptr<emu::Runner> fresh;
    if (reused) {
        reused->Reattach(machine);
    } else {
        fresh = std::make_unique<emu::Runner>(machine, ImagePath());
    }
    const sim::LoadResult load = machine.Load();
    EXPECT_EQ(load.find_adapter_status, 1u);
    Outcome run;
    run.data.push_back(machine.Run(Read10(7, 3, kSector))->Data());
    run.data.push_back(machine.Run(Write10(9, Pattern(2 * kSector, 0x77), kSector))->Data());
    run.data.push_back(machine.Run(Cdb({0x1A, 0, 0x3F, 0, 96, 0}, kDataIn, 96))->Data());
    run.data.push_back(machine.Run(Cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kDataIn, 8))->Data());
    for (const sim::Event& e : machine.trace().events()) run.trace.push_back(sim::FormatEvent(e));
    run.violations = machine.violations();
    return run;
}

TEST(ImageReattached, RunsTheNextMachineAsAFreshlyLoadedImage)
{
    const Outcome fresh = DiskRun(nullptr);
    ASSERT_GT(fresh.trace.size(), 100u);
    EXPECT_TRUE(fresh.violations.empty());

    // Another kind of device, argument string and device node, mode data
    // through the driver's own buffer, a bus reset: all of it left behind in
    // the image's memory, the processor and the runner's records.
    const std::vector<std::uint8_t> iso = Pattern(64 * kCdBlock, 5);
    std::unique_ptr<emu::Runner> runner;
    {
        sim::MachineConfig config;
        config.port.arguments = "mmio noint";
        config.services.device_node = 0x5678;  // the port's record in front of the adapter record differs
        sim::Machine first(config, sim::MakeCdRom(sim::MakeMemoryStore(iso), {}));
        runner = std::make_unique<emu::Runner>(first, ImagePath());
        first.Load();
        EXPECT_EQ(first.Run(Read10(2, 4, kCdBlock))->Data(), std::vector<std::uint8_t>(iso.begin() + 2 * kCdBlock,
                                                                                      iso.begin() + 6 * kCdBlock));
        first.Run(Cdb({0x1A, 0, 0x2A, 0, 64, 0}, kDataIn, 64));
        first.CallResetBus(0);
        first.Run(Read10(0, 1, kCdBlock));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Outcome again = DiskRun(runner.get());
        EXPECT_EQ(again.data, fresh.data);
        EXPECT_EQ(again.violations, fresh.violations);
        ASSERT_EQ(again.trace.size(), fresh.trace.size());
        for (std::size_t i = 0; i < fresh.trace.size(); ++i) ASSERT_EQ(again.trace[i], fresh.trace[i]) << "event " << i;
    }
}

}  // namespace
}  // namespace image_test
