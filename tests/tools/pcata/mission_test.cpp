// The mission script in examples/ runs end to end on the simulator and
// prints what examples/mission.expected holds. After a deliberate change of
// behaviour, PCATA_UPDATE_GOLDEN=1 rewrites the expected output.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/tool_runner.h"

using namespace pcata_test;

TEST(Mission, EndToEndOutputMatchesTheGoldenFile)
{
    TempDir dir;
    const std::string script = PCATA_SOURCE_DIR "/examples/mission.sh";
    const std::string golden = PCATA_SOURCE_DIR "/examples/mission.expected";
    const std::string actual = PCATA_BINARY_DIR "/mission.actual";
    const std::string command = "sh " + Quote(script) + " " + Quote(PCATA_EXE) + " >" + Quote(actual) + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string output = ReadFile(actual);
    if (std::getenv("PCATA_UPDATE_GOLDEN")) {
        WriteFile(golden, output);
        GTEST_SKIP() << "golden file rewritten";
    }
    const std::string expected = ReadFile(golden);
    if (output != expected) {
        std::string diff = "diff -u " + Quote(golden) + " " + Quote(actual) + " | head -60 >" + Quote(dir / "diff");
        (void)std::system(diff.c_str());
        FAIL() << "the mission's output differs from examples/mission.expected:\n" << ReadFile(dir / "diff");
    }
}
