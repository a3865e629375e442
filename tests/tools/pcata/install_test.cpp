// `cmake --install` puts pcata, its door library, its man page and its bash
// completion where a system looks for them, and the installed pcata runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/tool_runner.h"

using namespace pcata_test;

TEST(Install, ProgramManPageAndCompletionLandWhereTheSystemLooks)
{
    TempDir prefix;
    const std::string command = "cmake --install " + Quote(PCATA_BINARY_DIR) + " --prefix " + Quote(prefix.path()) +
                                " >" + Quote(prefix / "log") + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(prefix / "log");
    EXPECT_TRUE(std::filesystem::exists(prefix / "lib/pcata/libpcata_sgdoor.so"));
    const std::string completion = ReadFile(prefix / "share/bash-completion/completions/pcata");
    EXPECT_NE(completion.find("complete -F _pcata pcata"), std::string::npos);
    const std::string man = ReadFile(prefix / "share/man/man1/pcata.1");
    EXPECT_NE(man.find(".TH PCATA"), std::string::npos) << "no man page (is help2man installed?)";
    EXPECT_NE(man.find("tape write"), std::string::npos) << "the man page does not carry --help's commands";
    // The installed program runs and finds its library.
    const std::string run = Quote(prefix / "bin/pcata") + " sg -- true >" + Quote(prefix / "out") + " 2>&1";
    EXPECT_EQ(std::system(run.c_str()), 0) << ReadFile(prefix / "out");
    // The completion offers the commands and a command's flags, as --help lists them.
    const std::string complete =
        "PATH=" + Quote(prefix / "bin") + ":$PATH bash -c 'source " + Quote(prefix / "share/bash-completion/completions/pcata") +
        "; COMP_WORDS=(pcata ta); COMP_CWORD=1; _pcata; echo \"${COMPREPLY[*]}\"; "
        "COMP_WORDS=(pcata tape wr); COMP_CWORD=2; _pcata; echo \"${COMPREPLY[*]}\"; "
        "COMP_WORDS=(pcata tape write --re); COMP_CWORD=3; _pcata; echo \"${COMPREPLY[*]}\"' >" +
        Quote(prefix / "complete") + " 2>&1";
    ASSERT_EQ(std::system(complete.c_str()), 0) << ReadFile(prefix / "complete");
    EXPECT_EQ(ReadFile(prefix / "complete"), "tape\nwrite\n--rewind --read-only --removable\n");
}
