// The shell: one session across lines, comments, and an exit status that
// tells a script whether any line failed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"

using namespace pcata_test;

// Feeds short scripts to the shell through RunLib and checks the exit code and the captured output
// and error text. Each script is a session of its own, so the order of its lines matters: a later
// line shows what an earlier one left behind. Code 1 is expected when a command fails, 2 when a
// line cannot be run as written.
TEST(Shell, StateLastsFromOneLineToTheNext)
{
    ToolResult r = RunLib({"shell"},
                          "# the block length set here governs the read below\n"
                          "blocksize 2352   # whole raw sectors\n"
                          "\n"
                          "read --lba 16 --json\n");
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    // The echoed script lines precede the JSON, so parsing starts at the first brace. The parser
    // rejects trailing text, so the read must stay the last line.
    const auto start = r.out.find('{');
    ASSERT_NE(start, std::string::npos);
    auto j = nlohmann::json::parse(r.out.substr(start))["data"];
    EXPECT_EQ(j["block_length"], 2352);
    // 24 hex digits are 12 bytes, the sync pattern that opens a raw CD sector; a 2048-byte read
    // would not include it.
    EXPECT_EQ(j["data_hex"].get<std::string>().substr(0, 24), "00FFFFFFFFFFFFFFFFFFFF00");
    EXPECT_NE(r.out.find("pcata> blocksize 2352"), std::string::npos) << "script lines are echoed";
}

TEST(Shell, AFailingLineMakesTheScriptFailButTheRestRuns)
{
    ToolResult r = RunLib({"shell"}, "tur\nread --lba 99999\nreadcap\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("line 2 failed"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("READ CAPACITY: SRB status 0x01 SUCCESS"), std::string::npos);

    // With the flag, the readcap after the failed read must leave no output.
    ToolResult stopped = RunLib({"shell", "--stop-on-error"}, "read --lba 99999\nreadcap\n");
    EXPECT_EQ(stopped.code, 1);
    EXPECT_EQ(stopped.out.find("READ CAPACITY"), std::string::npos);
}

TEST(Shell, MistakesInALineAreReportedAndCounted)
{
    // Finding all three messages proves that the shell goes on past a malformed line.
    ToolResult r = RunLib({"shell"}, "read --disk x.img\nnosuch\nblocksize \"2048\n");
    EXPECT_EQ(r.code, 2) << "lines that cannot be run as written end the script as a usage error does";
    EXPECT_NE(r.err.find("describes the machine"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("unknown command 'nosuch'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("unterminated quote"), std::string::npos) << r.err;
}

TEST(Shell, MediumChangesAndTheCardArePartOfTheSession)
{
    ToolResult r = RunLib({"shell"}, "eject\ntur --json\npull-card\ninquiry --json\ninsert-card\n");
    const std::string& out = r.out;
    EXPECT_NE(out.find("medium not present"), std::string::npos) << out;
    // With the card pulled the bus floats and the driver answers NO_DEVICE.
    EXPECT_NE(out.find("\"srb_status_name\":\"NO_DEVICE\""), std::string::npos) << out;
}
