// ls and cat on an image cut short (a partial last block, or fewer blocks
// than its volume says), run through the built pcata; and the listing's
// columns with names wider or narrower than their bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"

using namespace pcata_test;
using nlohmann::json;

namespace {

bool HaveXorriso() { return std::system("command -v xorriso >/dev/null 2>&1") == 0; }

std::size_t Occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A Rock Ridge volume with a subdirectory two levels down and UTF-8 names.
void MakeVolume(const TempDir& dir, const std::string& iso)
{
    std::filesystem::create_directories(dir / "src/Docs/Sub");
    WriteFile(dir / "src/Docs/a.txt", "a\n");
    WriteFile(dir / "src/Docs/Sub/deep.txt", "deep\n");
    WriteFile(dir / "src/top.txt", "top\n");
    WriteFile(dir / "src/été.txt", "summer\n");
    WriteFile(dir / "src/日本.txt", "wide\n");
    const std::string make = "xorriso -outdev " + Quote(iso) + " -rockridge on -joliet on -map " + Quote(dir / "src") +
                             " / >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
}

std::map<std::string, json> Entries(const ToolResult& ls)
{
    const json j = json::parse(ls.out);
    std::map<std::string, json> by_name;
    for (const json& e : j["data"]["entries"]) by_name[e["name"].get<std::string>()] = e;
    return by_name;
}

// Terminal columns of UTF-8 text: one a character, two for the CJK block.
std::size_t Columns(const std::string& text)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80) continue;
        const bool cjk = b == 0xE4 || b == 0xE5 || b == 0xE6 || b == 0xE7 || b == 0xE8 || b == 0xE9;  // U+4000..U+9FFF
        n += cjk ? 2 : 1;
    }
    return n;
}

}  // namespace

// The image's bytes past its last whole block are said once whatever the
// command; a recursive listing lists what the medium holds, names each
// directory it skips and fails; and nothing is asked past the medium's end.
// Listing a directory reads the first block of each directory in it, so a
// cut at Docs/Sub skips Docs.
TEST(IsoCut, TruncatedImagesAreListedToTheEndOfTheMedium)
{
    if (!HaveXorriso()) GTEST_SKIP() << "xorriso is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    const std::string full = dir / "full.iso";
    MakeVolume(dir, full);
    const ToolResult whole = RunExe({"--cdrom", full, "ls", "--recursive", "--json"});
    ASSERT_EQ(whole.code, 0) << whole.err;
    const auto layout = Entries(whole);
    const std::uint64_t docs = layout.at("Docs")["extent"], sub = layout.at("Docs/Sub")["extent"];
    const std::uint64_t volume = json::parse(whole.out)["data"]["volume_blocks"];
    ASSERT_LT(docs, sub) << "the cuts below need Docs before Docs/Sub";
    ASSERT_LT(sub, layout.at("top.txt")["extent"].get<std::uint64_t>()) << "and the files after the directories";

    const std::string warning = "not reachable through the driver";
    const std::string docs_past = "Docs: a block it needs lies past the end of the medium (block " + std::to_string(sub) +
                                  "; the medium's last block is " + std::to_string(sub - 1) + ")";
    const std::set<std::string> all = {"Docs", "Docs/a.txt", "Docs/Sub", "Docs/Sub/deep.txt", "top.txt", "été.txt", "日本.txt"};
    const std::set<std::string> without_docs = {"Docs", "top.txt", "été.txt", "日本.txt"};
    struct Case {
        const char* label;
        std::uint64_t bytes;
        std::size_t warnings;  // lines about the partial block, per command
        bool sub_skipped;
    };
    const std::vector<Case> cases = {
        {"cut in the middle of the volume's last block", volume * 2048 - 1000, 1, false},
        {"cut in the middle of Docs/Sub's block", sub * 2048 + 100, 1, true},
        {"cut at the block where Docs/Sub begins", sub * 2048, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string iso = dir / "cut.iso";
        std::filesystem::copy_file(full, iso, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(iso, c.bytes);

        const ToolResult ls = RunExe({"--cdrom", iso, "ls"});
        const ToolResult tree = RunExe({"--cdrom", iso, "ls", "--recursive"});
        const ToolResult tree_json = RunExe({"--cdrom", iso, "ls", "--recursive", "--json"});
        const ToolResult deep = RunExe({"--cdrom", iso, "cat", "Docs/Sub/deep.txt"});
        const ToolResult top = RunExe({"--cdrom", iso, "cat", "top.txt"});
        const ToolResult info = RunExe({"--cdrom", iso, "info"});
        for (const ToolResult* r : {&ls, &tree, &tree_json, &deep, &top, &info}) {
            EXPECT_EQ(Occurrences(r->out + r->err, warning), c.warnings) << r->err;
            EXPECT_EQ(Occurrences(r->out + r->err, "out of range"), 0u) << "a read past the medium was sent: " << r->out << r->err;
        }
        EXPECT_EQ(ls.code, 0) << ls.err;
        EXPECT_EQ(info.code, 0) << info.err;
        // The files lie after the directories: past a cut before Docs/Sub,
        // refused before anything is read.
        EXPECT_EQ(top.code, c.sub_skipped ? 1 : 0) << top.err;
        if (c.sub_skipped)
            EXPECT_NE(top.err.find("cat: top.txt (4 bytes at block "), std::string::npos) << top.err;
        else
            EXPECT_EQ(top.out, "top\n");

        EXPECT_EQ(tree.code, c.sub_skipped ? 1 : 0) << tree.err;
        EXPECT_EQ(Occurrences(tree.err, "pcata: skipped " + docs_past + "\n"), c.sub_skipped ? 1u : 0u) << tree.err;
        EXPECT_EQ(Occurrences(tree.err, "pcata: skipped "), c.sub_skipped ? 1u : 0u) << tree.err;
        ASSERT_EQ(tree_json.code, tree.code) << tree_json.err;
        std::set<std::string> listed;
        for (const auto& [name, entry] : Entries(tree_json)) listed.insert(name);
        EXPECT_EQ(listed, c.sub_skipped ? without_docs : all);
        EXPECT_EQ(json::parse(tree_json.out)["data"]["skipped"].size(), c.sub_skipped ? 1u : 0u);

        EXPECT_EQ(deep.code, c.sub_skipped ? 1 : 0) << deep.err;
        if (c.sub_skipped)
            EXPECT_NE(deep.err.find(docs_past), std::string::npos) << deep.err;
        else
            EXPECT_EQ(deep.out, "deep\n");
    }
}

// The size column starts at the same terminal column on every line, names
// of two-byte and of wide characters among them.
TEST(IsoCut, ListingColumnsAlignByDisplayWidth)
{
    if (!HaveXorriso()) GTEST_SKIP() << "xorriso is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    MakeVolume(dir, dir / "v.iso");
    for (const char* recursive : {"", "--recursive"}) {
        SCOPED_TRACE(recursive);
        std::vector<std::string> args = {"--cdrom", dir / "v.iso", "ls"};
        if (*recursive) args.push_back(recursive);
        const ToolResult ls = RunExe(args);
        ASSERT_EQ(ls.code, 0) << ls.err;
        std::set<std::size_t> columns;
        std::size_t lines = 0, utf8 = 0;
        std::istringstream text(ls.out);
        for (std::string line; std::getline(text, line);) {
            const auto bytes = line.find(" bytes  at block");
            if (bytes == std::string::npos) continue;
            ++lines;
            if (line.find("été.txt") != std::string::npos || line.find("日本.txt") != std::string::npos) ++utf8;
            columns.insert(Columns(line.substr(0, bytes)));
        }
        EXPECT_EQ(utf8, 2u) << ls.out;
        EXPECT_GE(lines, 4u) << ls.out;
        EXPECT_EQ(columns.size(), 1u) << ls.out;
    }
}
