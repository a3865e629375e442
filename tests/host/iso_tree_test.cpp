// ls and cat on volumes with subdirectories and Rock Ridge or Joliet names,
// made by a real mastering tool and read through the driver; and volumes
// made hostile by hand, which must be refused or read within bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"
#include "host/iso9660.h"

using namespace pcata;
using namespace pcata_test;
using nlohmann::json;

namespace {

bool HaveXorriso() { return std::system("command -v xorriso >/dev/null 2>&1") == 0; }

// A tree of files with names ISO 9660 cannot hold.
void MakeTree(const TempDir& dir)
{
    std::filesystem::create_directories(dir / "src/Docs/Old Things");
    WriteFile(dir / "src/Hello World.txt", "hello\n");
    WriteFile(dir / "src/Docs/numbers.list", PseudoRandom(13893, 3));
    WriteFile(dir / "src/Docs/Old Things/Deep-File.Name.txt", "deep down\n");
}

std::map<std::string, json> Entries(const json& ls)
{
    std::map<std::string, json> by_name;
    for (const json& e : ls["data"]["entries"]) by_name[e["name"]] = e;
    return by_name;
}

}  // namespace

// The names a person gave the files come back, from the tree the image
// offers: Rock Ridge (with modes) before Joliet, Joliet before ISO 9660.
TEST(IsoTree, RealImagesListAndReadThroughTheDriver)
{
    if (!HaveXorriso()) GTEST_SKIP() << "xorriso is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    MakeTree(dir);
    struct Kind {
        const char* label;
        const char* xorriso_flags;
        const char* names;
        std::string deep_path;  // the deep file, as that tree names it
    };
    const std::vector<Kind> kinds = {
        {"Rock Ridge and Joliet", "-rockridge on -joliet on", "Rock Ridge", "Docs/Old Things/Deep-File.Name.txt"},
        {"Joliet alone", "-rockridge off -joliet on", "Joliet", "Docs/Old Things/Deep-File.Name.txt"},
        {"ISO 9660 alone", "-rockridge off -joliet off", "ISO 9660", "DOCS/OLD_THINGS/DEEP_FILE_NAME.TXT"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.label);
        const std::string iso = dir / (std::string(k.names) + ".iso");
        const std::string make = "xorriso -outdev " + Quote(iso) + " " + k.xorriso_flags + " -map " + Quote(dir / "src") +
                                 " / >/dev/null 2>&1";
        ASSERT_EQ(std::system(make.c_str()), 0);
        const ToolResult ls = RunLib({"--cdrom", iso, "ls", "--recursive", "--json"});
        ASSERT_EQ(ls.code, 0) << ls.err;
        const json j = json::parse(ls.out);
        EXPECT_EQ(j["data"]["names"], k.names);
        const auto entries = Entries(j);
        ASSERT_TRUE(entries.count(k.deep_path)) << j["data"]["entries"].dump(1);
        EXPECT_EQ(entries.at(k.deep_path)["size"], 10);
        if (std::string(k.names) == "Rock Ridge") {
            EXPECT_EQ(entries.at("Hello World.txt")["mode"].get<unsigned>() & 0170777, 0100644u);
            EXPECT_EQ(entries.at("Docs")["mode"].get<unsigned>() & 0170000, 0040000u);
        }
        // cat walks the same path, by any case.
        const ToolResult deep = RunLib({"--cdrom", iso, "cat", k.deep_path});
        ASSERT_EQ(deep.code, 0) << deep.err;
        EXPECT_EQ(deep.out, "deep down\n");
        const ToolResult numbers = RunLib({"--cdrom", iso, "cat", "docs/numbers.list", "--outfile", dir / "n.out"});
        ASSERT_EQ(numbers.code, 0) << numbers.err;
        EXPECT_TRUE(ReadFile(dir / "n.out") == ReadFile(dir / "src/Docs/numbers.list"));
        // A subdirectory alone, and the mistakes.
        const ToolResult sub = RunLib({"--cdrom", iso, "ls", "docs", "--json"});
        ASSERT_EQ(sub.code, 0) << sub.err;
        EXPECT_EQ(json::parse(sub.out)["data"]["entries"].size(), 2u);
        const ToolResult missing = RunLib({"--cdrom", iso, "cat", "Docs/nothing.txt"});
        EXPECT_EQ(missing.code, 1);
        EXPECT_NE(missing.err.find("no nothing.txt in "), std::string::npos) << missing.err;
        const ToolResult directory = RunLib({"--cdrom", iso, "cat", "Docs"});
        EXPECT_EQ(directory.code, 1);
        EXPECT_NE(directory.err.find("is a directory"), std::string::npos) << directory.err;
    }
}

namespace {

// A volume laid out by hand: the descriptors, a root directory at block 20
// whose "." record may carry a system use area, and further blocks.
class HandMadeVolume {
public:
    explicit HandMadeVolume(std::uint32_t blocks = 30) : image_(static_cast<std::size_t>(blocks) * kIsoBlock, 0)
    {
        std::uint8_t* pvd = Block(16);
        pvd[0] = 1;
        std::memcpy(pvd + 1, "CD001", 5);
        pvd[6] = 1;
        std::memset(pvd + 8, ' ', 64);
        std::memcpy(pvd + 40, "HOSTILE", 7);
        PutBoth32(pvd + 80, blocks);
        PutBoth16(pvd + 120, 1);
        PutBoth16(pvd + 124, 1);
        PutBoth16(pvd + 128, kIsoBlock);
        pvd[881] = 1;
        std::uint8_t* term = Block(17);
        term[0] = 255;
        std::memcpy(term + 1, "CD001", 5);
        term[6] = 1;
    }
    std::uint8_t* Block(std::uint32_t lba) { return &image_[static_cast<std::size_t>(lba) * kIsoBlock]; }
    static void PutBoth16(std::uint8_t* p, std::uint16_t v)
    {
        p[0] = p[3] = static_cast<std::uint8_t>(v);
        p[1] = p[2] = static_cast<std::uint8_t>(v >> 8);
    }
    static void PutBoth32(std::uint8_t* p, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) p[i] = p[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    // A directory record at *at in block lba; returns its length.
    std::size_t Record(std::uint32_t lba, std::size_t at, std::uint32_t extent, std::uint32_t size, bool directory,
                       const std::string& id, const std::string& system_use = "")
    {
        std::uint8_t* p = Block(lba) + at;
        std::size_t len = 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0) + system_use.size();
        len += len % 2;
        p[0] = static_cast<std::uint8_t>(len);
        PutBoth32(p + 2, extent);
        PutBoth32(p + 10, size);
        p[18] = 124;  // 2024
        p[19] = 1;
        p[20] = 1;
        p[25] = directory ? 2 : 0;
        PutBoth16(p + 28, 1);
        p[32] = static_cast<std::uint8_t>(id.size());
        std::memcpy(p + 33, id.data(), id.size());
        std::memcpy(p + 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0), system_use.data(), system_use.size());
        return len;
    }
    // The root at block 20 (one block): ".", "..", then the records added.
    void Root(const std::string& dot_system_use, std::uint32_t size = kIsoBlock)
    {
        Record(16, 156, 20, size, true, std::string(1, '\0'));
        at_ = Record(20, 0, 20, size, true, std::string(1, '\0'), dot_system_use);
        at_ += Record(20, at_, 20, size, true, std::string(1, '\1'));
    }
    void Add(std::uint32_t extent, std::uint32_t size, bool directory, const std::string& id, const std::string& su = "")
    {
        at_ += Record(20, at_, extent, size, directory, id, su);
    }
    std::string Bytes() const { return std::string(image_.begin(), image_.end()); }
    std::vector<std::uint8_t> image_;

private:
    std::size_t at_ = 0;
};

// A SUSP entry.
std::string Entry(const char* sig, const std::string& body)
{
    return std::string(sig, 2) + static_cast<char>(4 + body.size()) + '\1' + body;
}
std::string Le32Both(std::uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    return s;
}
std::string Sp() { return Entry("SP", std::string("\xBE\xEF\0", 3)); }
std::string Er() { return Entry("ER", std::string("\x0A\x00\x00\x01", 4) + "RRIP_1991A"); }
std::string Nm(const std::string& name, bool more = false) { return Entry("NM", std::string(1, more ? '\1' : '\0') + name); }
std::string Ce(std::uint32_t block, std::uint32_t offset, std::uint32_t length)
{
    return Entry("CE", Le32Both(block) + Le32Both(offset) + Le32Both(length));
}

// Every line pcata wrote to standard error is its own (nothing of
// libisofs's spills), and no request went past the medium.
void ExpectOnlyPcataLines(const ToolResult& r)
{
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("pcata: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("out of range"), std::string::npos) << "a read past the medium was sent: " << r.err;
}

}  // namespace

// A volume whose records lie: a record shorter than its fixed part, a name
// longer than its record, a root of absurd size, a root past the medium,
// no volume at all. Whatever of it can be listed is listed, every file
// listed is read or refused in one line, and nothing past the medium is
// asked of the device; what cannot be read at all ends in one line of
// error (status 1).
TEST(IsoTree, HostileRecordsAreReadWithinTheMedium)
{
    struct Case {
        const char* label;
        std::function<void(HandMadeVolume&)> spoil;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a record shorter than its fixed part", [](HandMadeVolume& v) { v.Block(20)[68] = 20; }, false},
        {"a name longer than its record", [](HandMadeVolume& v) { v.Block(20)[68 + 32] = 200; }, false},
        {"a root of 4 GiB", [](HandMadeVolume& v) { HandMadeVolume::PutBoth32(v.Block(16) + 156 + 10, 0xFFFFF800u); }, false},
        {"a root past the medium", [](HandMadeVolume& v) { HandMadeVolume::PutBoth32(v.Block(16) + 156 + 2, 30); }, true},
        {"a root far past the medium", [](HandMadeVolume& v) { HandMadeVolume::PutBoth32(v.Block(16) + 156 + 2, 0xFFFFFFF0u); },
         true},
        {"no volume descriptor", [](HandMadeVolume& v) { v.Block(16)[1] = 'X'; }, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HandMadeVolume v;
        v.Root("");
        v.Add(25, 5, false, "A.TXT;1");
        std::memcpy(v.Block(25), "five\n", 5);
        WriteFile(dir / "good.iso", v.Bytes());
        const ToolResult good = RunExe({"--cdrom", dir / "good.iso", "cat", "A.TXT"});
        ASSERT_EQ(good.code, 0) << "the volume is good before it is spoilt: " << good.err;
        ASSERT_EQ(good.out, "five\n");
        c.spoil(v);
        WriteFile(dir / "bad.iso", v.Bytes());
        const ToolResult ls = RunExe({"--cdrom", dir / "bad.iso", "ls", "--recursive", "--json"});
        ExpectOnlyPcataLines(ls);
        if (c.refused) {
            const ToolResult text = RunExe({"--cdrom", dir / "bad.iso", "ls"});
            EXPECT_EQ(text.code, 1) << text.out;
            EXPECT_EQ(CountLines(text.err), 1u) << text.err;
            ExpectOnlyPcataLines(text);
            continue;
        }
        ASSERT_EQ(ls.code, 0) << ls.err;
        const json listing = json::parse(ls.out);
        for (const json& e : listing["data"]["entries"]) {
            if (e["directory"].get<bool>()) continue;
            const std::string name = e["name"];
            SCOPED_TRACE(name);
            const ToolResult cat = RunExe({"--cdrom", dir / "bad.iso", "cat", name, "--outfile", dir / "out.bin"});
            ExpectOnlyPcataLines(cat);
            if (cat.code == 0) {
                EXPECT_EQ(std::filesystem::file_size(dir / "out.bin"), e["size"].get<std::uint64_t>());
                EXPECT_LE(e["extent"].get<std::uint64_t>() * 2048 + e["size"].get<std::uint64_t>(), 30u * 2048);
            } else {
                EXPECT_EQ(cat.code, 1);
                EXPECT_EQ(CountLines(cat.err), 1u) << cat.err;
            }
        }
    }
    // A subdirectory past the end is found when the path walks into it.
    HandMadeVolume v;
    v.Root("");
    v.Add(5000, 2048, true, "FAR");
    WriteFile(dir / "far.iso", v.Bytes());
    const ToolResult far = RunExe({"--cdrom", dir / "far.iso", "cat", "FAR/X"});
    EXPECT_EQ(far.code, 1);
    EXPECT_NE(far.err.find("FAR: its extent lies past the end of the medium (block 5000; the medium's last block is 29)"),
              std::string::npos)
        << far.err;
    ExpectOnlyPcataLines(far);
}

// Rock Ridge entries and their continuation areas are walked within the
// area each lies in, a loop of continuations ends, and a name is made safe
// as a path part.
TEST(IsoTree, RockRidgeEntriesAreWalkedWithinBounds)
{
    struct Case {
        const char* label;
        std::string system_use;
        std::function<void(HandMadeVolume&)> more;
        std::string name;  // as listed; "" when the listing is refused
    };
    const std::string big(200, 'n');
    const std::vector<Case> cases = {
        {"a name", Nm("long name.txt"), nullptr, "long name.txt"},
        {"a name in two parts", Nm("first ", true) + Nm("second"), nullptr, "first second"},
        {"a name with a slash", Nm("a/b"), nullptr, "a_b"},
        {"a continuation area",
         Ce(26, 100, 14), [](HandMadeVolume& v) { std::memcpy(v.Block(26) + 100, Nm("continued").data(), 14); }, "continued"},
        {"a continuation past its block", Nm("kept") + Ce(26, 2040, 100), nullptr, ""},
        {"a continuation past the medium", Nm("kept") + Ce(0xFFFFFFF0u, 0, 100), nullptr, ""},
        {"a continuation area pointing at itself",
         Ce(26, 0, 2048),
         [&big](HandMadeVolume& v) {
             const std::string area = Nm(big, true) + Ce(26, 0, 2048);
             std::memcpy(v.Block(26), area.data(), area.size());
         },
         ""},
        {"two areas pointing at each other",
         Ce(26, 0, 40),
         [](HandMadeVolume& v) {
             const std::string a = Nm("x", true) + Ce(27, 0, 40), b = Nm("y", true) + Ce(26, 0, 40);
             std::memcpy(v.Block(26), a.data(), a.size());
             std::memcpy(v.Block(27), b.data(), b.size());
         },
         ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HandMadeVolume v;
        v.Root(Sp() + Er());
        v.Add(25, 5, false, "A.TXT;1", c.system_use);
        std::memcpy(v.Block(25), "five\n", 5);
        if (c.more) c.more(v);
        WriteFile(dir / "rr.iso", v.Bytes());
        const ToolResult ls = RunExe({"--cdrom", dir / "rr.iso", "ls", "--json"});
        ExpectOnlyPcataLines(ls);
        if (c.name.empty()) {  // refused, in one line
            EXPECT_EQ(ls.code, 1) << ls.out;
            EXPECT_EQ(CountLines(ls.err), 1u) << ls.err;
            continue;
        }
        ASSERT_EQ(ls.code, 0) << ls.err;
        const json j = json::parse(ls.out);
        EXPECT_EQ(j["data"]["names"], "Rock Ridge");
        ASSERT_EQ(j["data"]["entries"].size(), 1u) << j.dump(1);
        EXPECT_EQ(j["data"]["entries"][0]["name"], c.name);
        const ToolResult cat = RunExe({"--cdrom", dir / "rr.iso", "cat", c.name});
        EXPECT_EQ(cat.code, 0) << cat.err;
        EXPECT_EQ(cat.out, "five\n");
    }
}

// Directories that point back at each other: the recursive listing lists
// each once and says so, and a path through them stops at the depth bound.
TEST(IsoTree, DirectoryLoopsEndTheWalk)
{
    HandMadeVolume v;
    v.Root("");
    v.Add(20, 2048, true, "SELF");  // the root again
    v.Add(25, 5, false, "A.TXT;1");
    std::memcpy(v.Block(25), "five\n", 5);
    TempDir dir;
    WriteFile(dir / "loop.iso", v.Bytes());
    const ToolResult ls = RunLib({"--cdrom", dir / "loop.iso", "ls", "--recursive"});
    ASSERT_EQ(ls.code, 0) << ls.err;
    EXPECT_NE(ls.err.find("SELF is a directory listed already"), std::string::npos) << ls.err;
    EXPECT_EQ(CountLines(ls.out), 3u) << ls.out;

    const ToolResult near = RunLib({"--cdrom", dir / "loop.iso", "cat", "SELF/SELF/SELF/a.txt"});
    ASSERT_EQ(near.code, 0) << near.err;
    EXPECT_EQ(near.out, "five\n");
    std::string deep;
    for (int i = 0; i < 70; ++i) deep += "SELF/";
    const ToolResult far = RunLib({"--cdrom", dir / "loop.iso", "cat", deep + "A.TXT"});
    EXPECT_EQ(far.code, 1);
    EXPECT_NE(far.err.find("deeper than 64 directories"), std::string::npos) << far.err;

    // A file whose extent runs past the volume is refused before it is read.
    HandMadeVolume w;
    w.Root("");
    w.Add(29, 3 * 2048, false, "BIG.BIN;1");
    WriteFile(dir / "big.iso", w.Bytes());
    const ToolResult big = RunLib({"--cdrom", dir / "big.iso", "cat", "BIG.BIN"});
    EXPECT_EQ(big.code, 1);
    EXPECT_NE(big.err.find("extends past the volume's 30 blocks"), std::string::npos) << big.err;
}
