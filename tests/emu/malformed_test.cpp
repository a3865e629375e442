// Image files that a loader must refuse: each made by changing one field of
// the real image (or cutting it short, or by hand), given to
// `pcata --image FILE info`, which must end with exit status 2 and one line
// naming what is wrong, never with a crash or an internal error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "image_stack.h"
#include "support/tool_runner.h"

namespace image_test {
namespace {

using pcata_test::ReadFile;
using pcata_test::RunExe;
using pcata_test::TempDir;
using pcata_test::WriteFile;

// The bytes of an image with its headers' places worked out, to change one field at a time.
class PeBytes {
public:
    explicit PeBytes(std::string b) : b_(std::move(b)) {}
    std::string& bytes() { return b_; }

    // Copies the bytes out instead of casting a pointer, as a field may lie at an unaligned
    // offset. The value comes out in the host's byte order, which matches the file's on a
    // little-endian host. There is no bounds check: the caller must know that `at + 4` lies within
    // the bytes.
    std::uint32_t U32(std::size_t at) const
    {
        std::uint32_t v;
        std::memcpy(&v, b_.data() + at, 4);
        return v;
    }
    std::uint16_t U16(std::size_t at) const
    {
        std::uint16_t v;
        std::memcpy(&v, b_.data() + at, 2);
        return v;
    }
    // Overwrites in place and never grows the bytes, so what follows the field keeps its offset.
    // As with the readers, `at` must lie inside the image.
    void Set32(std::size_t at, std::uint32_t v) { std::memcpy(&b_[at], &v, 4); }
    void Set16(std::size_t at, std::uint16_t v) { std::memcpy(&b_[at], &v, 2); }

    // The field at 0x3C gives the offset of the four signature bytes, and the file header follows
    // them. With 0x40 there, as in the hand-made image, the file header is at 0x44 and the
    // optional header at 0x58. Nothing is cached, so changing a header field also moves what these
    // methods return afterwards.
    std::size_t FileHeader() const { return U32(0x3C) + 4; }
    std::size_t Optional() const { return FileHeader() + 20; }
    // In a PE32 optional header the directories begin 96 bytes in, each an RVA followed by a size,
    // four bytes apiece. Index 1 is the import directory and 5 the base relocations, so
    // `Directory(5) + 4` is the size of the relocation table.
    std::size_t Directory(int index) const { return Optional() + 96 + 8 * index; }
    // Gives the file offset of the section's 40-byte header, not of its data. Callers add the
    // field's offset: 8 for virtual size, 12 for RVA, 16 for raw size, 20 for the file offset of
    // the data.
    std::size_t Section(const char* name) const
    {
        // The section table starts where the optional header ends by the file header's own size
        // field, so the lookup depends on that field being intact.
        const std::size_t table = Optional() + U16(FileHeader() + 16);
        for (std::size_t i = 0; i < U16(FileHeader() + 2); ++i) {
            // Compares at most 8 bytes because the name field is that wide and has no terminating
            // NUL when a name fills it.
            if (std::strncmp(b_.data() + table + 40 * i, name, 8) == 0) return table + 40 * i;
        }
        // ADD_FAILURE marks the test failed but does not leave the function, so a value must still
        // be returned: the first header's offset.
        ADD_FAILURE() << "no section " << name;
        return table;
    }
    // The file offset of an RVA inside a section's file data.
    std::size_t Offset(std::uint32_t rva) const
    {
        const std::size_t table = Optional() + U16(FileHeader() + 16);
        for (std::size_t i = 0; i < U16(FileHeader() + 2); ++i) {
            const std::size_t s = table + 40 * i;
            // Tests against the raw size, not the virtual size, since only raw data has a place in
            // the file. The lower bound is checked first so that the unsigned subtraction cannot
            // wrap. In the hand-made image, RVA 0x1010 lies 0x10 into the section at 0x1000, whose
            // data starts at 0x200, giving file offset 0x210.
            if (rva >= U32(s + 12) && rva - U32(s + 12) < U32(s + 16)) return U32(s + 20) + (rva - U32(s + 12));
        }
        ADD_FAILURE() << "RVA " << rva << " is in no section's file data";
        return 0;
    }
    // Leads to the first 20-byte import descriptor: the lookup table's RVA is at +0, the DLL
    // name's at +12 and the import address table's at +16.
    std::size_t ImportDescriptor() const { return Offset(U32(Directory(1))); }
    // Reads the descriptor as it stands now, so it must be called before the descriptor's lookup
    // field is spoiled. Entries are four bytes, and `k` is not checked against the length of the
    // table.
    std::size_t LookupEntry(int k) const { return Offset(U32(ImportDescriptor())) + 4 * k; }
    std::size_t RelocationBlock() const { return Offset(U32(Directory(5))); }
    // Replaces the first match only. The names must be equally long so that nothing after them
    // moves. The NUL in the search makes the match stop where a name stops, so the start of a
    // longer name is not taken. A failed ASSERT returns from this method alone; the caller carries
    // on with the bytes unchanged.
    void Rename(const std::string& from, const std::string& to)
    {
        ASSERT_EQ(from.size(), to.size());
        const std::size_t at = b_.find(from + '\0');
        ASSERT_NE(at, std::string::npos) << from;
        b_.replace(at, from.size(), to);
    }

private:
    std::string b_;
};

// A small image made by hand: one section holding `dlls` import descriptors
// that all share one table of `entries` imports of ScsiPortStallExecution,
// an entry point that returns, and an empty relocation block.
std::string HandMadeImage(std::uint32_t dlls, std::uint32_t entries)
{
    // The section's data sits at file offset kBody and is loaded at kRva. The layout below is
    // worked out in RVAs, and subtracting kRva turns one into an index into `body`.
    constexpr std::uint32_t kBody = 0x200, kRva = 0x1000;
    std::string body(16, '\xC3');  // the entry point: ret
    const std::uint32_t descriptors = kRva + static_cast<std::uint32_t>(body.size());
    // One descriptor more than `dlls`, left all zero, ends the list. For 1,000 DLLs the list takes
    // 20 * 1001 = 20020 bytes, which puts the name at 0x1010 + 0x4E34 = 0x5E44.
    const std::uint32_t dll_name = descriptors + 20 * (dlls + 1);
    const std::uint32_t hint_name = dll_name + 16;
    // The 28 bytes before the table hold a two-byte hint, 22 characters and a NUL, 25 in all,
    // padded to keep the table on a four-byte boundary.
    const std::uint32_t table = hint_name + 28;
    const std::uint32_t relocs = table + 4 * (entries + 1);
    const std::uint32_t end = relocs + 8;
    // The zero fill does real work: it supplies the closing descriptor, the NULs after both names,
    // the hint of 0 and the zero entry that ends the import table.
    body.resize(end - kRva, '\0');
    auto put32 = [&](std::uint32_t rva, std::uint32_t v) { std::memcpy(&body[rva - kRva], &v, 4); };
    for (std::uint32_t d = 0; d < dlls; ++d) {
        // Lookup table and address table are the same RVA, and every descriptor repeats it. That
        // keeps the file small while the imports multiply: 1,000 descriptors over 10,000 entries
        // make 10,000,000 imports from a table of about 40 KB.
        put32(descriptors + 20 * d, table);
        put32(descriptors + 20 * d + 12, dll_name);
        put32(descriptors + 20 * d + 16, table);
    }
    std::memcpy(&body[dll_name - kRva], "SCSIPORT.SYS", 12);
    std::memcpy(&body[hint_name - kRva + 2], "ScsiPortStallExecution", 22);
    for (std::uint32_t k = 0; k < entries; ++k) put32(table + 4 * k, hint_name);
    // A relocation block is a page RVA and a size that counts its own eight-byte header, so a size
    // of 8 means no entries. The image thus has a relocation directory but nothing to patch.
    put32(relocs, kRva);
    put32(relocs + 4, 8);
    // Rounds up to the file alignment of 0x200 set below. For 1,000 DLLs and 10,000 entries,
    // 0xEABC bytes become 0xEC00.
    const std::uint32_t raw = (end - kRva + 0x1FF) & ~0x1FFu;
    body.resize(raw, '\0');

    // The headers get exactly kBody zeroed bytes, so that the body appended at the end lands at
    // the file offset the section header names. They fit: the one section header runs from 0x138
    // to 0x160.
    PeBytes pe(std::string(kBody, '\0'));
    pe.bytes()[0] = 'M';
    pe.bytes()[1] = 'Z';
    pe.Set32(0x3C, 0x40);
    std::memcpy(&pe.bytes()[0x40], "PE\0\0", 4);
    const std::size_t fh = 0x44, opt = fh + 20;
    pe.Set16(fh, 0x014C);
    pe.Set16(fh + 2, 1);
    // 0xE0 is the size of the optional header: 96 bytes plus 16 directories of 8. The section
    // header is placed at `opt + 0xE0` to agree with it.
    pe.Set16(fh + 16, 0xE0);
    pe.Set16(fh + 18, 0x0102);
    pe.Set16(opt, 0x010B);
    pe.Set32(opt + 16, kRva);      // entry
    pe.Set32(opt + 28, 0x10000);   // image base
    // Section alignment, then file alignment. The roundings of SizeOfImage and of the raw size
    // must follow these two values.
    pe.Set32(opt + 32, 0x1000);
    pe.Set32(opt + 36, 0x200);
    pe.Set16(opt + 48, 4);
    pe.Set32(opt + 56, kRva + ((end - kRva + 0xFFF) & ~0xFFFu));  // SizeOfImage
    pe.Set32(opt + 60, kBody);     // SizeOfHeaders
    pe.Set16(opt + 68, 1);         // native
    pe.Set32(opt + 92, 16);
    // Directory 1, the imports, is at 96 + 8; directory 5, the relocations, is at 96 + 40. In
    // each, the size follows four bytes later.
    pe.Set32(opt + 96 + 8, descriptors);
    pe.Set32(opt + 96 + 12, 20 * (dlls + 1));
    pe.Set32(opt + 96 + 40, relocs);
    pe.Set32(opt + 96 + 44, 8);
    const std::size_t s = opt + 0xE0;
    std::memcpy(&pe.bytes()[s], ".idata", 6);
    // The virtual size is the exact length, while the raw size further down is the padded one.
    pe.Set32(s + 8, end - kRva);
    pe.Set32(s + 12, kRva);
    pe.Set32(s + 16, raw);
    pe.Set32(s + 20, kBody);
    // Marks the section as code and initialized data, readable, writable and executable, since the
    // entry point and the import tables share it.
    pe.Set32(s + 36, 0xE0000060);
    return pe.bytes() + body;
}

// Must match the way the tool prints an RVA, upper-case digits without leading zeros, because the
// result is searched for in its messages.
std::string Hex(std::uint32_t rva)
{
    char text[24];
    std::snprintf(text, sizeof text, "image+0x%X", rva);
    return text;
}

// pcata under a bound of processor time: a refusal takes milliseconds; a
// loader that walks or allocates by the file's word before its limits
// apply does not finish inside it (killed: the code is -1).
pcata_test::ToolResult RunBounded(const std::vector<std::string>& args)
{
    TempDir io;
    // `exec` puts the tool in the shell's own process. A kill by signal then shows in the status
    // itself; were the shell to stay as parent, it could report the kill as an ordinary exit code.
    // Quoting keeps each argument one word.
    std::string command = "ulimit -t 10; exec " + pcata_test::Quote(PCATA_EXE);
    for (const auto& a : args) command += " " + pcata_test::Quote(a);
    command += " </dev/null >" + pcata_test::Quote(io / "out") + " 2>" + pcata_test::Quote(io / "err");
    const int status = std::system(command.c_str());
    pcata_test::ToolResult r;
    // A process ended by a signal did not exit, so a crash also gives -1 and fails the check for
    // status 2.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(io / "out");
    r.err = ReadFile(io / "err");
    return r;
}

// `change` gets a private copy of the real image. `says` is matched as a substring, so a case can
// leave out the parts of the message that depend on the build of the image.
struct Malformed {
    const char* what;
    std::function<void(PeBytes&)> change;
    std::string says;  // a fragment of the one line on standard error
};

TEST(MalformedImages, EachIsRefusedWithExitStatus2AndOneLineNamingTheFault)
{
    const std::string real = ReadFile(ImagePath());
    // Must stop the test here if the image could not be read: the header lookups that follow do
    // not check bounds.
    ASSERT_GT(real.size(), 0x1000u);
    // The fields the mutations touch, as the real image has them.
    const PeBytes original(real);
    // Taken from the untouched image and captured by the cases below, so they still point at the
    // right fields after a case has altered the header they were found through.
    const std::size_t fh = original.FileHeader(), opt = original.Optional();
    const std::size_t text = original.Section(".text"), rdata = original.Section(".rdata");
    const std::size_t idata = original.Section(".idata");
    const std::uint32_t size_of_image = original.U32(opt + 56);
    // RVA plus raw size, the first address with no file data behind it. Cases subtract from it to
    // place a structure across that edge.
    const std::uint32_t idata_end = original.U32(idata + 12) + original.U32(idata + 16);  // just past its file data
    const std::string text_raw = std::to_string(original.U32(text + 16));
    char reloc_at[32];
    std::snprintf(reloc_at, sizeof reloc_at, "image+0x%X", original.U32(original.Directory(5)));

    const Malformed cases[] = {
        // The headers.
        {"not MZ", [](PeBytes& p) { p.bytes()[0] = 'X'; }, "not a PE image: no MZ header"},
        {"PE header offset 0xFFFFFFF0", [](PeBytes& p) { p.Set32(0x3C, 0xFFFFFFF0); },
         "truncated: a read at file offset 0xFFFFFFF0 runs past the end"},
        {"wrong machine (x86-64)", [&](PeBytes& p) { p.Set16(fh, 0x8664); }, "not a 32-bit x86 image (machine 0x8664)"},
        {"PE32+ optional header", [&](PeBytes& p) { p.Set16(opt, 0x020B); }, "not a PE32 optional header"},
        {"optional header too short", [&](PeBytes& p) { p.Set16(fh + 16, 0x40); }, "too short for PE32"},
        {"data directories past the optional header", [&](PeBytes& p) { p.Set16(fh + 16, 96 + 8); },
         "the data directories run past the optional header"},
        {"65535 sections", [&](PeBytes& p) { p.Set16(fh + 2, 0xFFFF); }, "65535 sections (at most 96)"},
        {"GUI subsystem", [&](PeBytes& p) { p.Set16(opt + 68, 2); }, "not a native (kernel-mode) image: subsystem 2"},
        {"SizeOfImage 0xFFFFF001", [&](PeBytes& p) { p.Set32(opt + 56, 0xFFFFF001); }, "SizeOfImage 0xFFFFF001"},
        {"SizeOfImage 0", [&](PeBytes& p) { p.Set32(opt + 56, 0); }, "SizeOfImage 0x0"},
        {"SizeOfImage short of the sections", [&](PeBytes& p) { p.Set32(opt + 56, 0x2000); },
         "section .text at image+0x1000 runs past SizeOfImage (0x2000)"},
        {"no sections, SizeOfHeaders past SizeOfImage",
         [&](PeBytes& p) {
             // With no sections left, none can run past the reduced SizeOfImage, and the size of
             // the headers is what does not fit.
             p.Set16(fh + 2, 0);
             p.Set32(opt + 60, 0x100000);
             p.Set32(opt + 56, 0x1000);
         },
         "SizeOfHeaders 0x100000 runs past SizeOfImage (0x1000)"},
        {"SizeOfHeaders past the end of the file", [&](PeBytes& p) { p.Set32(opt + 60, 0x9000); },
         "SizeOfHeaders 0x9000 runs past the end of the file"},
        {"SizeOfHeaders short of the section table", [&](PeBytes& p) { p.Set32(opt + 60, 0x100); },
         "does not cover the section table"},
        {"entry point 0xFFFFFFF0", [&](PeBytes& p) { p.Set32(opt + 16, 0xFFFFFFF0); },
         "the entry point image+0xFFFFFFF0 lies in no section's code"},
        {"entry point in the headers", [&](PeBytes& p) { p.Set32(opt + 16, 0x10); },
         "the entry point image+0x10 lies in no section's code"},
        // The sections.
        {"section at 0xFFFFFE00", [&](PeBytes& p) { p.Set32(text + 12, 0xFFFFFE00); },
         "section .text at image+0xFFFFFE00 runs past SizeOfImage"},
        {"section of virtual size 0xFFFFF000", [&](PeBytes& p) { p.Set32(text + 8, 0xFFFFF000); },
         "section .text at image+0x1000 runs past SizeOfImage"},
        {"section data at file offset 0xFFFFFE00", [&](PeBytes& p) { p.Set32(text + 20, 0xFFFFFE00); },
         "section .text (file offset 0xFFFFFE00, " + text_raw + " bytes) runs past the end of the file"},
        {"section of 0xFFFFFE00 raw bytes", [&](PeBytes& p) { p.Set32(text + 16, 0xFFFFFE00); },
         "runs past the end of the file"},
        {"sections overlapping", [&](PeBytes& p) { p.Set32(rdata + 12, p.U32(text + 12) + 0x1000); },
         "section .rdata at image+0x2000 overlaps the headers or the section before it"},
        {"section over the headers", [&](PeBytes& p) { p.Set32(text + 12, 0); },
         "overlaps the headers or the section before it"},
        {"section of unprintable name at 0xFFFFFE00",
         [&](PeBytes& p) {
             // Six bytes cover `.text` and its NUL; the rest of the field stays zero and ends the
             // new name. The header is reached through the saved offset, as a lookup by name would
             // no longer find it.
             std::memcpy(&p.bytes()[text], "\x1b[2J\x07\xff", 6);
             p.Set32(text + 12, 0xFFFFFE00);
         },
         "section \\x1B[2J\\x07\\xFF at image+0xFFFFFE00 runs past SizeOfImage"},
        // The data directories.
        {"import directory past SizeOfImage", [](PeBytes& p) { p.Set32(p.Directory(1), 0xFFFFFF00); },
         "the import directory at image+0xFFFFFF00 (784 bytes) runs past SizeOfImage"},
        {"relocation directory of 0xFFFFFFFF bytes", [](PeBytes& p) { p.Set32(p.Directory(5) + 4, 0xFFFFFFFF); },
         "the base relocation directory at " + std::string(reloc_at) + " (4294967295 bytes) runs past SizeOfImage"},
        {"relocation table past its section's file data", [](PeBytes& p) { p.Set32(p.Directory(5) + 4, 0x800); },
         "the base relocation table at " + std::string(reloc_at) + " (2048 bytes) runs past the file data of section .reloc"},
        {"no relocations",
         [](PeBytes& p) {
             // Clears both RVA and size, so the directory reads as absent rather than as empty at
             // some address.
             p.Set32(p.Directory(5), 0);
             p.Set32(p.Directory(5) + 4, 0);
         },
         "the image has no base relocations: it cannot be loaded away from its base"},
        // The relocations.
        {"relocation at 0xFFFFFFFC",
         [](PeBytes& p) {
             // The first entry follows the eight-byte block header. Its top four bits are the
             // type, 3 for a 32-bit patch, and the low twelve the offset in the page: 0xFFFFF000 +
             // 0xFFC = 0xFFFFFFFC. Adding the four bytes of the patch wraps to 0 in 32 bits, so a
             // check done by plain 32-bit addition would let it through.
             p.Set32(p.RelocationBlock(), 0xFFFFF000);
             p.Set16(p.RelocationBlock() + 8, 0x3FFC);
         },
         "a base relocation at image+0xFFFFFFFC patches past SizeOfImage"},
        {"relocation of the last 2 bytes of the image",
         [&](PeBytes& p) {
             // The patch starts at SizeOfImage - 0x1000 + 0xFFE, two bytes before the end. Its
             // start is inside the image and only its last two bytes are not, which catches a
             // check of the start alone.
             p.Set32(p.RelocationBlock(), size_of_image - 0x1000);
             p.Set16(p.RelocationBlock() + 8, 0x3FFE);
         },
         "patches past SizeOfImage"},
        {"relocation block of 0xFFFFFFF8 bytes", [](PeBytes& p) { p.Set32(p.RelocationBlock() + 4, 0xFFFFFFF8); },
         "a base relocation block of 4294967288 bytes at " + std::string(reloc_at) + " does not fit its table"},
        {"relocation block of 4 bytes", [](PeBytes& p) { p.Set32(p.RelocationBlock() + 4, 4); },
         "a base relocation block of 4 bytes"},
        {"64-bit relocation", [](PeBytes& p) { p.Set16(p.RelocationBlock() + 8, 0xA004); },
         "a base relocation of type 10"},
        // The imports.
        {"import address table at 0xFFFFFFFC", [](PeBytes& p) { p.Set32(p.ImportDescriptor() + 16, 0xFFFFFFFC); },
         "the import address table slot at image+0xFFFFFFFC lies outside SizeOfImage"},
        {"import lookup table at 0xFFFFFFFC", [](PeBytes& p) { p.Set32(p.ImportDescriptor(), 0xFFFFFFFC); },
         "an import lookup entry at image+0xFFFFFFFC lies in no section"},
        {"import descriptors running off their section",
         [&](PeBytes& p) { p.Set32(p.Directory(1), idata_end - 12); }, "an import descriptor at image+0x"},
        {"DLL name at 0xFFFFFFF0", [](PeBytes& p) { p.Set32(p.ImportDescriptor() + 12, 0xFFFFFFF0); },
         "an imported DLL's name at image+0xFFFFFFF0 lies in no section"},
        {"hint/name at 0x7FFFFFF0", [](PeBytes& p) { p.Set32(p.LookupEntry(0), 0x7FFFFFF0); },
         "an import's hint at image+0x7FFFFFF0 lies in no section"},
        {"import name of 300 bytes",
         [](PeBytes& p) {
             // The first two of the 300 bytes serve as the hint, so the name begins at 0x2002 and
             // has at least 298 characters, over the limit of 255.
             std::memset(&p.bytes()[p.Offset(0x2000)], 'A', 300);
             p.Set32(p.LookupEntry(0), 0x2000);
         },
         "an import's name at image+0x2002 runs on past 255 bytes"},
        {"import name with no end inside its section",
         [&](PeBytes& p) {
             // Of the last three bytes two are the hint and one is the name's only character, at
             // `idata_end - 1`. The file data stops there without a NUL, so the search for the end
             // has to stop at the section's edge.
             std::memset(&p.bytes()[p.Offset(idata_end - 3)], 'A', 3);
             p.Set32(p.LookupEntry(17), idata_end - 3);
         },
         "an import's name at " + Hex(idata_end - 1) + " has no end inside its section"},
        {"import by ordinal", [](PeBytes& p) { p.Set32(p.LookupEntry(0), 0x80000005); },
         "the image imports SCSIPORT.SYS!#5 by ordinal, not by name"},
        {"import from another module", [](PeBytes& p) { p.Rename("SCSIPORT.SYS", "NTOSKRNL.EXE"); },
         "the image imports NTOSKRNL.EXE!ScsiPort"},
        {"unserved import", [](PeBytes& p) { p.Rename("ScsiPortLogError", "ScsiPortLogErrox"); },
         "the image imports SCSIPORT.SYS!ScsiPortLogErrox, which the runner does not serve"},
        {"unserved import with unprintable bytes",
         [](PeBytes& p) { p.Rename("ScsiPortLogError", std::string("ScsiPort\x1b[2J\x07\xffrr")); },
         "the image imports SCSIPORT.SYS!ScsiPort\\x1B[2J\\x07\\xFFrr, which the runner does not serve"},
        // Cut short.
        {"empty file", [](PeBytes& p) { p.bytes().clear(); }, "truncated: a read at file offset 0x0"},
        {"cut at 2 bytes", [](PeBytes& p) { p.bytes().resize(2); }, "truncated: a read at file offset 0x3C"},
        {"cut in the optional header", [&](PeBytes& p) { p.bytes().resize(opt + 40); }, "truncated"},
        {"cut in the section table", [&](PeBytes& p) { p.bytes().resize(text + 20); },
         "truncated: the section table runs past the end of the file"},
        {"cut after the headers", [](PeBytes& p) { p.bytes().resize(0x400); },
         "section .text (file offset 0x400, " + text_raw + " bytes) runs past the end of the file (1024 bytes)"},
        {"cut by one byte", [](PeBytes& p) { p.bytes().pop_back(); }, "runs past the end of the file"},
        // Made by hand.
        {"1,000 DLLs sharing one table of 10,000 imports",
         [](PeBytes& p) { p.bytes() = HandMadeImage(1000, 10000); }, "the image imports more than 1024 calls"},
        {"1,000 DLLs of one import each", [](PeBytes& p) { p.bytes() = HandMadeImage(1000, 1); },
         "the image imports from more than 16 DLLs"},
    };
    TempDir dir;
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that changes do not add up and the message can come only
        // from this one.
        PeBytes pe(real);
        c.change(pe);
        const std::string path = dir / "bad.mpd";
        WriteFile(path, pe.bytes());
        const auto r = RunBounded({"--image", path, "info"});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(pcata_test::CountLines(r.err), 1u) << r.err;
        // `rfind` with position 0 looks only at the start of the text, so this demands the prefix,
        // with the path given, at the very beginning.
        EXPECT_EQ(r.err.rfind("pcata: --image: " + path + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Allows the newline and 0x20 to 0x7E. The cast matters where char is signed: 0xFF would
        // otherwise compare as -1. This is what holds the cases with control bytes in a name to
        // escaped output.
        const bool printable = std::all_of(r.err.begin(), r.err.end(), [](char ch) {
            return ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7F);
        });
        EXPECT_TRUE(printable) << "raw bytes printed: " << r.err;
        // A refusal must not leave a partial report on standard output.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The same harness loads the image it started from.
    WriteFile(dir / "good.mpd", real);
    // The control for the loop: were the unchanged image refused as well, the refusals above would
    // prove nothing about the changed fields.
    const auto good = RunExe({"--image", dir / "good.mpd", "info"});
    EXPECT_EQ(good.code, 0) << good.err;
    EXPECT_NE(good.out.find("adapter claimed (SP_RETURN_FOUND)"), std::string::npos) << good.out;
}

// The image's own unserved-import fixture, built with a real import library:
// refused at load, before the image runs, naming the call.
TEST(MalformedImages, AnImportTheRunnerDoesNotServeIsRefusedAtLoad)
{
    const auto r = RunExe({"--image", ImagePath("fault-unknown-import.mpd"), "tur"});
    EXPECT_EQ(r.code, 2) << r.err;
    // Compares the whole of standard error, newline included, so one extra word or line from the
    // tool fails the test.
    EXPECT_EQ(r.err, "pcata: --image: " + ImagePath("fault-unknown-import.mpd") +
                         ": the image imports SCSIPORT.SYS!ScsiPortFlushDma, which the runner does not serve\n");
}

// A name the loader has no reason to refuse still reaches the terminal
// only escaped.
TEST(MalformedImages, InfoShowsAnUnprintableSectionNameEscaped)
{
    PeBytes pe(ReadFile(ImagePath()));
    // Overwrites the six characters of `.rdata`. The loader only shows this name, so the image
    // must still load, and the checks look for the escaped form and for the absence of raw 0x1B
    // and 0x07.
    std::memcpy(&pe.bytes()[pe.Section(".rdata")], "\x1b]0;\x07\x9b", 6);
    TempDir dir;
    WriteFile(dir / "odd.mpd", pe.bytes());
    const auto r = RunExe({"--image", dir / "odd.mpd", "info"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\\x1B]0;\\x07\\x9B"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
}

// The runner hands HwFindAdapter the argument string from inside a port
// driver call, with room for 3583 bytes: a longer one is refused at load
// (the host build takes it, and ignores the words it does not know).
TEST(MalformedImages, AnArgumentStringTheRunnerHasNoRoomForIsRefusedAtLoad)
{
    // The two lengths on either side of the limit, so a bound that is off by one in either
    // direction fails.
    const std::string fits(3583, 'a'), too_long(3584, 'a');
    const auto ok = RunExe({"--image", ImagePath(), "--options", fits, "info"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    const auto r = RunExe({"--image", ImagePath(), "--options", too_long, "info"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("the argument string is 3584 bytes; the image runner passes at most 3583 to the driver"),
              std::string::npos)
        << r.err;
}

// Takes each path twice, through the program and through the loader called directly, and expects
// the same wording from both.
TEST(MalformedImages, WhatIsNotARegularFileIsRefused)
{
    TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // kind of file has to be found out before such an open.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path, says;
    };
    // `/` binds tighter than `+`, so `dir / "fifo"` is joined into a path before the message is
    // put together around it.
    for (const Case& c : {Case{dir.path(), "cannot use " + dir.path() + ": it is a directory"},
                          Case{dir / "fifo", "cannot use " + dir / "fifo" + ": it is not a regular file"},
                          Case{"/dev/null", "cannot use /dev/null: it is not a regular file"}}) {
        SCOPED_TRACE(c.path);
        const auto r = RunExe({"--image", c.path, "info"});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The loader itself, for callers that do not go through pcata's file checks.
        try {
            // Returning normally is the failure here; the expected way out is an ImageError whose
            // text holds the same fragment.
            emu::LoadPeFile(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const emu::ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace image_test
