// mkiso: trees of files and folders, read back through the driver by ls and
// cat, and by xorriso; the sample CD-ROM; and the inputs mkiso refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"
#include "host/iso9660.h"

using namespace pcata_test;
using nlohmann::json;

namespace {

bool HaveXorriso() { return std::system("command -v xorriso >/dev/null 2>&1") == 0; }

std::map<std::string, json> Entries(const ToolResult& ls)
{
    const json j = json::parse(ls.out);
    std::map<std::string, json> by_name;
    for (const json& e : j["data"]["entries"]) by_name[e["name"].get<std::string>()] = e;
    return by_name;
}

// A tree of names ISO 9660 cannot hold, of modes and dates of its own.
constexpr std::time_t kWhen = 1262304000;  // 2010-01-01 00:00 UTC
void MakeTree(const std::string& src)
{
    std::filesystem::create_directories(src + "/Docs/Old Things");
    WriteFile(src + "/Hello World.txt", "hello\n");
    WriteFile(src + "/Docs/numbers.list", PseudoRandom(13893, 3));
    WriteFile(src + "/Docs/Old Things/Deep-File.Name.txt", "deep down\n");
    WriteFile(src + "/été.txt", "summer\n");
    ::chmod((src + "/Hello World.txt").c_str(), 0640);
    ::chmod((src + "/Docs/Old Things").c_str(), 0750);
    for (const char* path : {"/Hello World.txt", "/Docs/numbers.list", "/Docs/Old Things/Deep-File.Name.txt", "/été.txt",
                             "/Docs/Old Things", "/Docs"}) {
        const struct timeval times[2] = {{kWhen, 0}, {kWhen, 0}};
        ::utimes((src + path).c_str(), times);
    }
}

}  // namespace

// A folder given becomes a folder at the root, a file a file there; each
// tree the image offers names them as its kind of names can, and every
// file reads back through the driver as it was.
TEST(Mkiso, TreesReadBackThroughTheDriverUnderEachKindOfNames)
{
    TempDir dir;
    MakeTree(dir / "src");
    struct Kind {
        std::vector<std::string> flags;
        const char* names;
        std::string deep_path, hello, numbers;  // as that tree names them
    };
    const std::vector<Kind> kinds = {
        {{}, "Rock Ridge", "Docs/Old Things/Deep-File.Name.txt", "Hello World.txt", "docs/numbers.list"},
        {{"--no-rock"}, "Joliet", "Docs/Old Things/Deep-File.Name.txt", "Hello World.txt", "docs/numbers.list"},
        {{"--no-joliet"}, "Rock Ridge", "Docs/Old Things/Deep-File.Name.txt", "Hello World.txt", "docs/numbers.list"},
        {{"--no-rock", "--no-joliet"}, "ISO 9660", "DOCS/OLD_THIN/DEEP_FIL.TXT", "HELLO_WO.TXT", "docs/numbers.lis"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.names + std::string(" ") + (k.flags.empty() ? "" : k.flags[0]));
        const std::string iso = dir / "t.iso";
        std::vector<std::string> make = {"mkiso", iso, dir / "src/Docs", dir / "src/Hello World.txt", dir / "src/été.txt",
                                         "--label", "my tree"};
        make.insert(make.end(), k.flags.begin(), k.flags.end());
        const ToolResult made = RunExe(make);
        ASSERT_EQ(made.code, 0) << made.err;
        EXPECT_EQ(made.err, "") << "libisofs's messages reach the terminal";
        EXPECT_NE(made.out.find("volume MY_TREE"), std::string::npos) << made.out;

        const ToolResult ls = RunExe({"--cdrom", iso, "ls", "--recursive", "--json"});
        ASSERT_EQ(ls.code, 0) << ls.err;
        const json j = json::parse(ls.out)["data"];
        EXPECT_EQ(j["names"], k.names);
        EXPECT_EQ(j["volume_id"], "MY_TREE");
        EXPECT_EQ(j["volume_blocks"].get<std::uint64_t>() * 2048, std::filesystem::file_size(iso));
        const auto entries = Entries(ls);
        EXPECT_EQ(entries.size(), 6u) << j["entries"].dump(1);
        ASSERT_TRUE(entries.count(k.deep_path)) << j["entries"].dump(1);
        EXPECT_EQ(entries.at(k.deep_path)["size"], 10);
        if (std::string(k.names) == "Rock Ridge") {
            // Modes as they were on the host.
            EXPECT_EQ(entries.at("Hello World.txt")["mode"], 0100640);
            EXPECT_EQ(entries.at("Docs/Old Things")["mode"], 0040750);
            EXPECT_TRUE(entries.count("été.txt"));
        } else {
            EXPECT_TRUE(entries.at(k.hello)["mode"].is_null());
        }
        // cat walks the same path, by any case; every byte as it was.
        const ToolResult deep = RunExe({"--cdrom", iso, "cat", k.deep_path});
        ASSERT_EQ(deep.code, 0) << deep.err;
        EXPECT_EQ(deep.out, "deep down\n");
        const ToolResult numbers = RunExe({"--cdrom", iso, "cat", k.numbers, "--outfile", dir / "n.out"});
        ASSERT_EQ(numbers.code, 0) << numbers.err;
        EXPECT_TRUE(ReadFile(dir / "n.out") == ReadFile(dir / "src/Docs/numbers.list"));
        // The extent ls gives is where the file lies.
        const ToolResult raw = RunExe({"--cdrom", iso, "read", "--lba", std::to_string(entries.at(k.hello)["extent"].get<int>()),
                                       "--json"});
        ASSERT_EQ(raw.code, 0) << raw.err;
        EXPECT_EQ(json::parse(raw.out)["data"]["data_hex"].get<std::string>().substr(0, 12), "68656C6C6F0A");  // "hello\n"
    }
}

// The same inputs make the same image; a pcata-made tree is read by
// xorriso with its names, contents, modes and dates.
TEST(Mkiso, XorrisoReadsTheTreeWithModesAndDates)
{
    TempDir dir;
    MakeTree(dir / "src");
    ASSERT_EQ(RunExe({"mkiso", dir / "a.iso", dir / "src/Docs", dir / "src/Hello World.txt"}).code, 0);
    ASSERT_EQ(RunExe({"mkiso", dir / "b.iso", dir / "src/Docs", dir / "src/Hello World.txt"}).code, 0);
    EXPECT_TRUE(ReadFile(dir / "a.iso") == ReadFile(dir / "b.iso")) << "the image depends on more than its inputs";
    if (!HaveXorriso()) GTEST_SKIP() << "xorriso is not installed (scripts/install-deps.sh installs it)";
    const std::string command = "cd " + Quote(dir.path()) +
                                " && xorriso -osirrox on -indev a.iso -extract / out >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (const char* path : {"Hello World.txt", "Docs/numbers.list", "Docs/Old Things/Deep-File.Name.txt"}) {
        SCOPED_TRACE(path);
        const std::string src = dir / (std::string("src/") + path), out = dir / (std::string("out/") + path);
        EXPECT_TRUE(ReadFile(out) == ReadFile(src));
        struct stat a {}, b {};
        ASSERT_EQ(::stat(src.c_str(), &a), 0);
        ASSERT_EQ(::stat(out.c_str(), &b), 0);
        EXPECT_EQ(b.st_mode & 07777, a.st_mode & 07777);
        EXPECT_EQ(b.st_mtime, kWhen);
    }
    struct stat d {};
    ASSERT_EQ(::stat((dir / "out/Docs/Old Things").c_str(), &d), 0);
    EXPECT_EQ(d.st_mode & 07777, 0750u);
}

// The built-in sample: each file read through the driver as SampleFiles
// holds it, PATTERN.BIN's blocks where ls says, and pcata mkiso OUT writes
// the same image the device holds.
TEST(Mkiso, SampleCdReadsBackThroughTheDriver)
{
    const ToolResult ls = RunLib({"ls", "--json"});
    ASSERT_EQ(ls.code, 0) << ls.err;
    EXPECT_EQ(json::parse(ls.out)["data"]["volume_id"], "PCATA_SAMPLE");
    const auto entries = Entries(ls);
    const auto sample = pcata::SampleFiles();
    ASSERT_EQ(entries.size(), sample.size());
    for (const auto& f : sample) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(entries.count(f.name));
        EXPECT_EQ(entries.at(f.name)["size"], f.content.size());
        const ToolResult cat = RunLib({"cat", f.name});
        ASSERT_EQ(cat.code, 0) << cat.err;
        EXPECT_TRUE(cat.out == std::string(f.content.begin(), f.content.end()));
    }
    // PATTERN.BIN holds its own offsets: a misplaced block would show.
    const int extent = entries.at("PATTERN.BIN")["extent"];
    const ToolResult block = RunLib({"read", "--lba", std::to_string(extent + 3), "--json"});
    ASSERT_EQ(block.code, 0) << block.err;
    EXPECT_EQ(json::parse(block.out)["data"]["data_hex"].get<std::string>().substr(0, 8), "00180000");  // 3 * 2048

    TempDir dir;
    ASSERT_EQ(RunExe({"mkiso", dir / "s.iso"}).code, 0);
    const auto& image = pcata::SampleIso();
    EXPECT_TRUE(ReadFile(dir / "s.iso") == std::string(image.begin(), image.end()));
}

// What mkiso refuses before it writes anything: the status says refused
// (2) in one line, and no image appears.
TEST(Mkiso, RefusesInputsItCannotPutInAnImage)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "folder/sub");
    std::filesystem::create_directories(dir / "other/folder");
    WriteFile(dir / "folder/a.txt", "a\n");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* said;
        std::string out;  // the image that must not appear
    };
    const std::vector<Case> cases = {
        {"a pipe", {"mkiso", dir / "x.iso", dir / "pipe"}, "neither a regular file nor a folder", dir / "x.iso"},
        {"two inputs of one name", {"mkiso", dir / "x.iso", dir / "folder", dir / "other/folder"}, "two inputs are named folder",
         dir / "x.iso"},
        {"the output inside a folder given", {"mkiso", dir / "folder/sub/x.iso", dir / "folder"}, "lies inside",
         dir / "folder/sub/x.iso"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolResult r = RunExe(c.args);
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(c.out));
    }
}
