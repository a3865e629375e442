// The scenarios that matter most, run on the host build and on the real
// image under emulation with the same expectations.
#include <algorithm>

#include "frame/adapter.h"
#include "image_stack.h"

namespace image_test {
namespace {

constexpr std::uint32_t kCdBlock = 2048;
constexpr std::uint32_t kSector = 512;

class Scenario : public testing::TestWithParam<Build> {};

TEST_P(Scenario, ReadOfACdRomTravelsTheWholeRoad)
{
    const std::vector<std::uint8_t> iso = Pattern(64 * kCdBlock, 7);
    sim::MachineConfig config;
    Stack s(GetParam(), config, sim::MakeCdRom(sim::MakeMemoryStore(iso), {}));
    const sim::LoadResult load = s.machine.Load();
    ASSERT_EQ(load.find_adapter_status, 1u);
    ASSERT_TRUE(load.initialize_result);
    auto r = s.machine.Run(Read10(16, 4, kCdBlock));
    ASSERT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), 0x01);
    EXPECT_TRUE(std::equal(iso.begin() + 16 * kCdBlock, iso.begin() + 20 * kCdBlock, r->Data().begin()));
    EXPECT_TRUE(s.machine.violations().empty()) << s.machine.violations().front();
}

INSTANTIATE_TEST_SUITE_P(Builds, Scenario, testing::Values(Build::Host, Build::Image), BuildName);

}  // namespace
}  // namespace image_test
