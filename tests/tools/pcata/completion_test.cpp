// The bash completion as a user meets it, run by bash against the built
// program: every command and every flag the parser takes is offered where
// it may stand, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "support/tool_runner.h"
#include "tools/pcata/commands.h"

using namespace pcata_test;

namespace {

using Words = std::set<std::string>;

// What the completion offers after each line of words (the last one being
// completed), run in folder.
std::vector<Words> Complete(const std::vector<std::vector<std::string>>& lines, const std::string& folder)
{
    // The completion script is taken from the source tree. The change of folder comes before any
    // completion, so that file names are offered from the folder the test has filled.
    std::string script = "source " + Quote(std::string(PCATA_SOURCE_DIR) + "/tools/completion/pcata.bash") + "\ncd " +
                         Quote(folder) + "\n";
    // Bash normally sets these variables before it calls a completion function; here they are set
    // by hand. The program is word 0, so the index of the last word equals the number of words in
    // the line: for "tape" and an empty word it is 2. COMPREPLY is cleared so that no offer is
    // left over from the line before. The echo writes one row even when nothing is offered, which
    // keeps rows and lines in step.
    for (const auto& line : lines) {
        script += "COMP_WORDS=(" + Quote(PCATA_EXE);
        for (const auto& w : line) script += " " + Quote(w);
        script += "); COMP_CWORD=" + std::to_string(line.size()) + "; COMPREPLY=(); _pcata; echo \"${COMPREPLY[*]}\"\n";
    }
    WriteFile(folder + "/complete.sh", script);
    std::vector<Words> offered;
    // Error messages from bash are merged into the output, where they upset the number or content
    // of the rows and so fail the test instead of passing unseen.
    FILE* pipe = popen(("bash " + Quote(folder + "/complete.sh") + " 2>&1").c_str(), "r");
    // An empty result is enough to report the failure, since both callers compare the number of
    // rows with the number of lines before they use an index.
    if (!pipe) return offered;
    std::string out;
    char buffer[4096];
    // Reading stops at the end of the output or once about 1 MiB has been gathered, so a script
    // that runs wild cannot fill the memory.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0 && out.size() < (1u << 20);) out.append(buffer, n);
    pclose(pipe);
    std::istringstream text(out);
    // An empty row still adds an empty set, so result i always belongs to line i. As sets, the
    // offers lose their order and any duplicates.
    for (std::string row; std::getline(text, row);) {
        std::istringstream words(row);
        Words set;
        for (std::string w; words >> w;) set.insert(w);
        offered.push_back(set);
    }
    return offered;
}

std::vector<std::string> Split(const std::string& name)
{
    std::istringstream in(name);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The tables hold names without dashes, while the completion offers them as they are typed.
Words FlagNames(const std::vector<pcata::FlagSpec>& flags)
{
    Words names;
    for (const auto& f : flags) names.insert("--" + f.name);
    return names;
}

}  // namespace

TEST(Completion, OffersEveryCommandAndFlagOfTheTableAndNothingElse)
{
    TempDir dir;
    const Words machine = FlagNames(pcata::MachineFlags());
    const Words output = FlagNames(pcata::OutputFlags());
    // Lines and expected sets are matched by index and must grow together. The first three are the
    // start of a command line, the word after "tape", and a flag before any command. The first two
    // sets stay empty until the loop has gathered the names.
    std::vector<std::vector<std::string>> lines = {{""}, {"tape", ""}, {"--"}};
    Words first_words, tape_words;
    std::vector<Words> expected = {{}, {}, machine};
    expected[2].insert(output.begin(), output.end());
    for (const auto& c : pcata::AllCommands()) {
        const auto words = Split(c.name);
        // The set keeps one "tape" however many commands begin with that word, just as the
        // completion should offer it once.
        first_words.insert(words[0]);
        if (words.size() == 2 && words[0] == "tape") tape_words.insert(words[1]);
        auto line = words;
        line.push_back("--");
        lines.push_back(line);
        Words flags = FlagNames(c.spec.flags);
        flags.insert(output.begin(), output.end());
        // Machine flags are expected only after commands that need a machine; offering them after
        // any other is a failure too, because whole sets are compared below.
        if (c.needs_machine) flags.insert(machine.begin(), machine.end());
        expected.push_back(flags);
    }
    expected[0] = first_words;
    expected[1] = tape_words;
    ASSERT_GE(tape_words.size(), 5u);
    const auto offered = Complete(lines, dir.path());
    ASSERT_EQ(offered.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string shown = "pcata";
        for (const auto& w : lines[i]) shown += " " + w;
        EXPECT_EQ(offered[i], expected[i]) << shown;
    }
}

// Where a word stands decides what it is: a flag's value is not a command,
// a runner's flags may follow the command it runs, file flags complete file
// names and number flags nothing, a program's arguments follow "--".
TEST(Completion, KnowsWhatEachPositionTakes)
{
    TempDir dir;
    WriteFile(dir / "disc.iso", "x");
    // These rows name only some of the words that must or must not be offered, as file completion
    // can also show other files in the folder, such as the script itself. An empty "has" is
    // stricter: nothing at all may be offered. In the first row "read" is the value of --options,
    // so --lba must not appear.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> has, lacks;
    } cases[] = {
        {{"--options", "read", "--"}, {"--disk", "--json"}, {"--lba"}},
        {{"trace", "read", "--"}, {"--vcd", "--lba", "--disk"}, {"--label"}},
        {{"--cdrom", "di"}, {"disc.iso"}, {}},
        {{"read", "--outfile", ""}, {"disc.iso"}, {"info"}},
        {{"read", "--lba", ""}, {}, {"disc.iso", "info"}},
        {{"trace", ""}, {"read", "tape"}, {"disc.iso"}},
        {{"help", "ta"}, {"tape"}, {}},
        {{"sg", "--", ""}, {"disc.iso"}, {"info"}},
        {{"tape", "write", ""}, {"disc.iso"}, {"read"}},
    };
    std::vector<std::vector<std::string>> lines;
    for (const auto& c : cases) lines.push_back(c.words);
    const auto offered = Complete(lines, dir.path());
    ASSERT_EQ(offered.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string shown = "pcata";
        for (const auto& w : lines[i]) shown += " " + w;
        SCOPED_TRACE(shown);
        // This is the row for the number flag, where any offer would be wrong, including ones not
        // listed in "lacks".
        if (cases[i].has.empty()) {
            EXPECT_TRUE(offered[i].empty()) << offered[i].size();
        }
        for (const auto& w : cases[i].has) EXPECT_EQ(offered[i].count(w), 1u) << w;
        for (const auto& w : cases[i].lacks) EXPECT_EQ(offered[i].count(w), 0u) << w;
    }
}
