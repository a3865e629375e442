// Checks of the built image as a file: what a loader of kernel-mode drivers
// looks at, what it imports, and that the build is reproducible.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "emu/pe.h"
#include "emu/runner.h"
#include "image_stack.h"

namespace image_test {
namespace {

// Read in binary, so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string and no error, so callers have to notice missing content themselves.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives the distinct non-empty lines a shell command prints, sorted by the set. The command's exit
// status is not looked at: a missing tool or input file looks the same as no output, and so does a
// failed popen.
std::set<std::string> Lines(const std::string& command)
{
    std::set<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return lines;
    char buffer[512];
    // fgets returns at most 511 characters at a time, so a longer line would end up as several
    // entries.
    while (std::fgets(buffer, sizeof buffer, p)) {
        std::string s(buffer);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (!s.empty()) lines.insert(s);
    }
    pclose(p);
    return lines;
}

// SetUp runs before each test, so every test of this fixture works on its own freshly loaded copy
// of the image.
class ImageFile : public testing::Test {
protected:
    void SetUp() override { pe = emu::LoadPeFile(ImagePath()); }
    emu::PeImage pe;
};

// Of the characteristics only two bits are tested; other flags may change without failing here. A
// directory size of 0 means the image has no such table.
TEST_F(ImageFile, IsANativeI386DriverImage)
{
    EXPECT_EQ(pe.machine, emu::kPeMachineI386);
    EXPECT_EQ(pe.subsystem, emu::kPeSubsystemNative);
    EXPECT_EQ(pe.subsystem_major, 4);
    EXPECT_EQ(pe.subsystem_minor, 0);
    EXPECT_EQ(pe.characteristics & 0x0002, 0x0002);  // executable
    EXPECT_EQ(pe.characteristics & 0x2000, 0);       // not a DLL
    EXPECT_EQ(pe.timestamp, 0u);                      // reproducible: no time of build
    EXPECT_EQ(pe.export_directory_size, 0u);
    EXPECT_EQ(pe.tls_directory_size, 0u);
}

TEST_F(ImageFile, EntryIsDriverEntry)
{
    // The link map names the address of the stdcall DriverEntry.
    const std::string map = Slurp(std::string(PCATA_IMAGE_DIR) + "/pcata.map");
    std::smatch m;
    // The @8 is the stdcall decoration for 8 bytes of arguments, two 32-bit values; the final \b
    // keeps a longer number such as @80 from matching.
    ASSERT_TRUE(std::regex_search(map, m, std::regex(R"((0x[0-9a-f]+)\s+_?DriverEntry@8\b)"))) << "no DriverEntry in the map";
    // The map holds absolute addresses and the header an offset from the image base. With a base
    // of 0x10000 and an entry of 0x1200, the map has to say 0x11200.
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), pe.image_base + pe.entry_rva);
    const auto text = std::find_if(pe.sections.begin(), pe.sections.end(), [](const emu::PeSection& s) { return s.name == ".text"; });
    ASSERT_NE(text, pe.sections.end());
    EXPECT_GE(pe.entry_rva, text->virtual_address);
    EXPECT_LT(pe.entry_rva, text->virtual_address + text->virtual_size);
}

// Compares two sets built independently: the names in the image's import table and the names its
// object files leave undefined. An import nobody calls fails the test just as a missing one does.
TEST_F(ImageFile, ImportsOnlyWhatTheDriverCallsFromTheNamedPortDriver)
{
    std::set<std::string> imported;
    for (const emu::PeImport& i : pe.imports) {
        EXPECT_EQ(i.dll, "SCSIPORT.SYS");
        EXPECT_FALSE(i.name.empty()) << "an import by ordinal";
        EXPECT_EQ(i.name.find('@'), std::string::npos) << "a decorated name: " << i.name;
        imported.insert(i.name);
    }
#ifdef PCATA_NO_I386_OBJECT
    // The checks on the import names above have already run; only the comparison is skipped, as
    // there is nothing to build the other set from.
    GTEST_SKIP() << "this build makes no freestanding i386 driver object to compare with";
#endif
    // Exactly the port driver calls the freestanding driver objects reference.
    std::set<std::string> called;
    // nm -u lists undefined symbols, and the prefix test drops those that are not port driver
    // calls.
    for (const std::string& s : Lines("nm -u --format=just-symbols " PCATA_BINARY_DIR "/pcata_driver_i386.o")) {
        if (s.rfind("ScsiPort", 0) == 0) called.insert(s);
    }
    ASSERT_FALSE(called.empty()) << "the freestanding driver object is missing";
    // ... and the copy routines whose 32-bit entries the platform enters.
    const std::regex import_slot(R"(__imp__(ScsiPort\w+)@\d+)");
    // Here the calls go through import slots with decorated names, so
    // __imp__ScsiPortStallExecution@4 is reduced to ScsiPortStallExecution before it joins the
    // set. regex_match needs the whole line to fit, which leaves out other symbols.
    for (const std::string& s : Lines("i686-w64-mingw32-nm -u --format=just-symbols " PCATA_IMAGE_DIR
                                      "/CMakeFiles/image.dir/platform.cpp.obj")) {
        std::smatch m;
        if (std::regex_match(s, m, import_slot)) called.insert(m[1].str());
    }
    EXPECT_EQ(imported, called);
    // A new driver call has to be added to the runner's list as well, or this fails with its name.
    for (const std::string& name : imported) {
        EXPECT_NE(std::find(emu::ServedImports().begin(), emu::ServedImports().end(), name), emu::ServedImports().end())
            << name << " is not served by the runner";
    }
}

TEST_F(ImageFile, CarriesRelocationsAndNoStaticConstructors)
{
    std::set<std::string> names;
    for (const emu::PeSection& s : pe.sections) names.insert(s.name);
    EXPECT_TRUE(names.count(".reloc"));
    EXPECT_GT(pe.relocations.size(), 10u);
    // A section name in a PE header holds 8 characters, so .eh_frame and .debug_info appear here
    // in their cut form.
    for (const char* forbidden : {".ctors", ".dtors", ".CRT", ".tls", ".eh_fram", ".debug_i", ".edata"}) {
        EXPECT_FALSE(names.count(forbidden)) << forbidden;
    }
    // Every relocation lands inside a section with contents.
    for (std::uint32_t rva : pe.relocations) {
        const bool inside = std::any_of(pe.sections.begin(), pe.sections.end(), [&](const emu::PeSection& s) {
            // A relocation patches 4 bytes, and all four must lie in the section's file data. For
            // a section at 0x1000 with 0x200 bytes of data, the last valid address is 0x11FC. The
            // raw size is used because any zero-filled tail beyond it has no bytes in the file.
            return rva >= s.virtual_address && rva + 4 <= s.virtual_address + s.raw_size;
        });
        ASSERT_TRUE(inside) << "relocation at " << rva;
    }
}

TEST_F(ImageFile, ChecksumIsRight)
{
    EXPECT_NE(pe.checksum, 0u);
    // The stored sum cannot cover itself, so the function is told where the field lies.
    EXPECT_EQ(pe.checksum, emu::PeChecksum(pe.bytes, pe.checksum_offset));
    std::vector<std::uint8_t> changed = pe.bytes;
    // Flipping one bit in the middle of the file must give another sum, which shows that the check
    // depends on the contents.
    changed[changed.size() / 2] ^= 0x01;
    EXPECT_NE(pe.checksum, emu::PeChecksum(changed, pe.checksum_offset));
}

// Needs a second build of the image in the win9x-again directory; the assertion reports its
// absence before the load is tried.
TEST_F(ImageFile, TwoBuildsAreByteIdentical)
{
    const std::string again = std::string(PCATA_BINARY_DIR) + "/win9x-again/pcata.mpd";
    ASSERT_TRUE(std::filesystem::exists(again));
    EXPECT_EQ(pe.bytes, emu::LoadPeFile(again).bytes);
}

TEST_F(ImageFile, WasCompiledWithoutTheCrossCompilersSystemHeaders)
{
    // The compiler's record of every header each object read.
    std::size_t objects = 0, driver_headers = 0;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::string(PCATA_IMAGE_DIR) + "/CMakeFiles/image.dir")) {
        if (entry.path().extension() != ".d") continue;
        ++objects;
        const std::string deps = Slurp(entry.path().string());
        EXPECT_EQ(deps.find("mingw-w64/include"), std::string::npos) << entry.path();
        EXPECT_EQ(deps.find("/include/ddk"), std::string::npos) << entry.path();
        if (deps.find("platform/scsiport.h") != std::string::npos) ++driver_headers;
    }
    // With no .d files found, the checks inside the loop would pass without having looked at
    // anything.
    EXPECT_GT(objects, 20u);
    EXPECT_EQ(driver_headers + 1, objects);  // all but the memory helpers
}

// Patches the module name in a copy of the good image, so that the imported module is what the
// runner has to object to. The error must name that module; a refusal that does not mention it
// fails the test.
TEST(ImageLoader, RefusesImportsFromAnotherModule)
{
    emu::PeImage pe = emu::LoadPeFile(ImagePath());
    std::vector<std::uint8_t> bytes = pe.bytes;
    // Both names are 12 characters long, so the replacement overwrites in place and no offset in
    // the image moves.
    const std::string from = "SCSIPORT.SYS", to = "NTOSKRNL.EXE";
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end());
    std::copy(to.begin(), to.end(), at);
    const std::string path = testing::TempDir() + "/other-module.mpd";
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before the runner opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    sim::Machine machine(sim::MachineConfig{}, nullptr);
    try {
        // The refusal has to come from the constructor, before any code of the image is started
        // through machine.Load.
        emu::Runner runner(machine, path);
        FAIL() << "the runner loaded an image that imports from NTOSKRNL.EXE";
    } catch (const emu::ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("NTOSKRNL.EXE"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace image_test
