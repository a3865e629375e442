// The driver image's loader from any bytes: the file parsed, laid out as the
// runner lays it out in guest memory (headers and sections placed, base
// relocations applied, every import resolved and bound to its stub), without
// running it. A file is either refused with an ImageError or loaded; what a
// loaded file says must then hold inside its image (a broken rule aborts).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu/pe.h"
#include "emu/runner.h"

namespace {

[[noreturn]] void Broken(const char* rule)
{
    std::fprintf(stderr, "image loader: %s\n", rule);
    std::abort();
}

void Check(const emu::PeImage& pe, const std::vector<std::uint8_t>& memory)
{
    const std::uint64_t image = pe.size_of_image;
    if (memory.size() < image || memory.size() % emu::kPePage != 0) Broken("the layout is not SizeOfImage in whole pages");
    if (pe.size_of_headers > image || pe.size_of_headers > pe.bytes.size()) Broken("the headers exceed the image or file");
    for (const emu::PeSection& s : pe.sections) {
        if (std::uint64_t{s.virtual_address} + s.virtual_size > image ||
            std::uint64_t{s.virtual_address} + s.raw_size > image) {
            Broken("a section runs past SizeOfImage");
        }
        if (std::uint64_t{s.raw_offset} + s.raw_size > pe.bytes.size() && s.raw_size != 0) {
            Broken("a section's data runs past the file");
        }
    }
    for (std::uint32_t rva : pe.relocations) {
        if (std::uint64_t{rva} + 4 > image) Broken("a relocation patches past SizeOfImage");
    }
    for (const emu::PeImport& i : pe.imports) {
        if (std::uint64_t{i.iat_rva} + 4 > image) Broken("an import slot lies past SizeOfImage");
        if (i.name.size() > emu::kPeMaxNameLength || i.dll.size() > emu::kPeMaxNameLength) Broken("a name too long");
    }
    if (pe.imports.size() > emu::kPeMaxImports || pe.sections.size() > emu::kPeMaxSections) Broken("a limit passed");
}

// A refusal is one line a terminal may show: printable, and short whatever
// the file holds.
void Refused(const emu::ImageError& e)
{
    const std::string line = e.what();
    if (line.size() > 400) Broken("a refusal's message runs on");
    for (const char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            Broken("a refusal's message carries a byte a terminal would act on");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    emu::PeImage pe;
    try {
        pe = emu::ParsePe(std::vector<std::uint8_t>(data, data + size));
    } catch (const emu::ImageError& e) {
        Refused(e);
        return 0;
    }
    for (const emu::PeImport& i : pe.imports) (void)emu::PeEscape(i.name);
    (void)emu::PeChecksum(pe.bytes, pe.checksum_offset);
    try {
        const std::vector<std::uint8_t> memory = emu::LayOutImage(pe);
        Check(pe, memory);
    } catch (const emu::ImageError& e) {
        Refused(e);
    }
    return 0;
}
