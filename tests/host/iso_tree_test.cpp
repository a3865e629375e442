// ls and cat on volumes with subdirectories and Rock Ridge or Joliet names,
// made by a real mastering tool and read through the driver; and volumes
// made hostile by hand, which must be refused or read within bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"
#include "host/args.h"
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
        std::memset(pvd + 40, ' ', 32);
        std::memcpy(pvd + 40, "HOSTILE", 7);
        Put32(pvd + 80, blocks);
        pvd[128] = 0x00;
        pvd[129] = 0x08;
        std::uint8_t* term = Block(17);
        term[0] = 255;
        std::memcpy(term + 1, "CD001", 5);
    }
    std::uint8_t* Block(std::uint32_t lba) { return &image_[static_cast<std::size_t>(lba) * kIsoBlock]; }
    static void Put32(std::uint8_t* p, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    // A directory record at *at in block lba; returns its length.
    std::size_t Record(std::uint32_t lba, std::size_t at, std::uint32_t extent, std::uint32_t size, bool directory,
                       const std::string& id, const std::string& system_use = "")
    {
        std::uint8_t* p = Block(lba) + at;
        std::size_t len = 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0) + system_use.size();
        len += len % 2;
        p[0] = static_cast<std::uint8_t>(len);
        Put32(p + 2, extent);
        Put32(p + 10, size);
        p[25] = directory ? 2 : 0;
        p[32] = static_cast<std::uint8_t>(id.size());
        std::memcpy(p + 33, id.data(), id.size());
        std::memcpy(p + 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0), system_use.data(), system_use.size());
        return len;
    }
    // The root at block 20 (one block): ".", "..", then the records given by fill.
    void Root(const std::string& dot_system_use, std::uint32_t size = kIsoBlock)
    {
        std::uint8_t* pvd = Block(16);
        pvd[156] = 34;
        Put32(pvd + 156 + 2, 20);
        Put32(pvd + 156 + 10, size);
        pvd[156 + 25] = 2;
        pvd[156 + 32] = 1;
        at_ = Record(20, 0, 20, size, true, std::string(1, '\0'), dot_system_use);
        at_ += Record(20, at_, 20, size, true, std::string(1, '\1'));
    }
    void Add(std::uint32_t extent, std::uint32_t size, bool directory, const std::string& id, const std::string& su = "")
    {
        at_ += Record(20, at_, extent, size, directory, id, su);
    }
    IsoBlockReader Reader() const
    {
        return [this](std::uint32_t lba, std::uint32_t count) {
            const std::size_t start = static_cast<std::size_t>(lba) * kIsoBlock;
            const std::size_t end = std::min(image_.size(), start + static_cast<std::size_t>(count) * kIsoBlock);
            return start < end ? std::vector<std::uint8_t>(image_.begin() + static_cast<long>(start), image_.begin() + static_cast<long>(end))
                               : std::vector<std::uint8_t>{};
        };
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
std::string Nm(const std::string& name, bool more = false) { return Entry("NM", std::string(1, more ? '\1' : '\0') + name); }
std::string Ce(std::uint32_t block, std::uint32_t offset, std::uint32_t length)
{
    return Entry("CE", Le32Both(block) + Le32Both(offset) + Le32Both(length));
}

std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Every length in the image is checked: a record that lies about its size,
// a name longer than its record, a directory past the end of the volume or
// of absurd size is refused with a message, never read past.
TEST(IsoTree, HostileRecordsAreRefusedWithoutReadingOutsideTheImage)
{
    struct Case {
        const char* label;
        std::function<void(HandMadeVolume&)> spoil;
        const char* refused_with;
    };
    const std::vector<Case> cases = {
        {"a record shorter than its fixed part", [](HandMadeVolume& v) { v.Block(20)[68] = 20; }, "malformed"},
        {"a record across the block's end",
         [](HandMadeVolume& v) {
             // Records of names "X" fill the block up to byte 2040; the last runs over.
             std::size_t at = 108;
             while (at < 2040) {
                 const std::size_t len = std::min<std::size_t>(254, 2040 - at);
                 v.Record(20, at, 25, 1, false, "X");
                 v.Block(20)[at] = static_cast<std::uint8_t>(len);
                 at += len;
             }
             v.Record(20, 2040, 25, 1, false, "Y");
         },
         "malformed"},
        {"a name longer than its record", [](HandMadeVolume& v) { v.Block(20)[68 + 32] = 200; }, "malformed"},
        {"a root of 4 GiB", [](HandMadeVolume& v) { HandMadeVolume::Put32(v.Block(16) + 156 + 10, 0xFFFFF800u); },
         "more than this reader takes"},
        {"a root past the volume", [](HandMadeVolume& v) { HandMadeVolume::Put32(v.Block(16) + 156 + 2, 30); },
         "extends past the volume"},
        {"a root far past the volume", [](HandMadeVolume& v) { HandMadeVolume::Put32(v.Block(16) + 156 + 2, 0xFFFFFFF0u); },
         "extends past the volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HandMadeVolume v;
        v.Root("");
        v.Add(25, 100, false, "A.TXT;1");
        ASSERT_EQ(ErrorOf([&] { ReadIsoVolume(v.Reader()); }), "") << "the volume is good before it is spoilt";
        c.spoil(v);
        const std::string error = ErrorOf([&] { ReadIsoVolume(v.Reader()); });
        EXPECT_NE(error.find(c.refused_with), std::string::npos) << "got: " << error;
    }
    // A subdirectory past the end is found when the path walks into it.
    HandMadeVolume v;
    v.Root("");
    v.Add(5000, 2048, true, "FAR");
    const IsoVolume volume = ReadIsoVolume(v.Reader());
    EXPECT_NE(ErrorOf([&] { FindIsoPath(volume, v.Reader(), "FAR/X"); }).find("extends past the volume"), std::string::npos);
}

// Rock Ridge entries and their continuation areas are walked within the
// area each lies in, a loop of continuations ends, and a name is kept to a
// bounded length and made safe as a path part.
TEST(IsoTree, RockRidgeEntriesAreWalkedWithinBounds)
{
    struct Case {
        const char* label;
        std::string system_use;
        std::function<void(HandMadeVolume&)> more;
        std::string name;  // as listed
    };
    const std::string big(200, 'n');
    const std::vector<Case> cases = {
        {"a name", Nm("long name.txt"), nullptr, "long name.txt"},
        {"a name in two parts", Nm("first ", true) + Nm("second"), nullptr, "first second"},
        {"a name with a slash", Nm("a/b"), nullptr, "a_b"},
        {"a name of dots", Nm(".."), nullptr, "_.."},
        {"an entry longer than the area", Nm("kept") + std::string("NM\xF0\x01\x00xx", 7), nullptr, "kept"},
        {"an entry of length 0", std::string("NM\x00\x01", 4) + Nm("never"), nullptr, "A.TXT"},
        {"a continuation area",
         Ce(26, 100, 20), [](HandMadeVolume& v) { std::memcpy(v.Block(26) + 100, Nm("continued").data(), 14); }, "continued"},
        {"a continuation past its block", Ce(26, 2040, 100), nullptr, "A.TXT"},
        {"a continuation past the volume", Ce(0xFFFFFFF0u, 0, 100), nullptr, "A.TXT"},
        {"a continuation area pointing at itself",
         Ce(26, 0, 2048),
         [&big](HandMadeVolume& v) {
             const std::string area = Nm(big, true) + Ce(26, 0, 2048);
             std::memcpy(v.Block(26), area.data(), area.size());
         },
         big},
        {"a chain of continuations growing the name",
         Ce(26, 0, 2048),
         [&big](HandMadeVolume& v) {
             for (std::uint32_t b = 26; b < 29; ++b) {
                 for (std::size_t at = 0; at < 3; ++at) {  // three parts an area, the last pointing on
                     const std::string part = at < 2 ? Nm(big, true) : Nm(big, true) + Ce(b + 1, 0, 2048);
                     std::memcpy(v.Block(b) + at * 205, part.data(), part.size());
                 }
             }
         },
         std::string(1000, 'n')},
        {"two areas pointing at each other",
         Ce(26, 0, 40),
         [](HandMadeVolume& v) {
             const std::string a = Nm("x", true) + Ce(27, 0, 40), b = Nm("y", true) + Ce(26, 0, 40);
             std::memcpy(v.Block(26), a.data(), a.size());
             std::memcpy(v.Block(27), b.data(), b.size());
         },
         "xy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HandMadeVolume v;
        v.Root(Sp());
        v.Add(25, 5, false, "A.TXT;1", c.system_use);
        if (c.more) c.more(v);
        IsoVolume volume;
        ASSERT_EQ(ErrorOf([&] { volume = ReadIsoVolume(v.Reader()); }), "");
        EXPECT_EQ(volume.names, IsoNames::RockRidge);
        ASSERT_EQ(volume.root.size(), 1u);
        EXPECT_EQ(volume.root[0].name, c.name);
        EXPECT_EQ(volume.root[0].iso_name, "A.TXT");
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
