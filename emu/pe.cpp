/*
 * Turns the bytes of a 32-bit x86 PE file into a checked PeImage, lays that image out at a chosen
 * load address, and computes the file checksum. LoadPeFile reads the file and hands its bytes to
 * ParsePe, which checks the headers first, then the sections, then the import and base relocation
 * tables. The order matters, because the later passes turn RVAs into file offsets through Locate,
 * which relies on sections and a SizeOfHeaders already held to the file. The PeImage owns the file
 * bytes; MapPe copies from them and applies the collected relocations, while imports are only
 * recorded. A failed check throws ImageError, so a caller never receives a half-parsed image.
 */
#include "emu/pe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace emu {
namespace {

// The magic numbers are written as little-endian reads give them: the file bytes 4D 5A ("MZ") read
// as 0x5A4D.
constexpr std::uint16_t kMz = 0x5A4D;
constexpr std::uint32_t kPeSignature = 0x00004550;
constexpr std::uint16_t kOptionalMagic32 = 0x010B;
constexpr std::size_t kOptionalFixed32 = 96;  // the PE32 fields before the data directories
// A larger count in the optional header is cut down to this, not refused.
constexpr std::uint32_t kMaxDirectories = 16;
// These are indexes into the data directories, which are 8-byte pairs of RVA and size after the
// fixed fields; index 5 starts at 96 + 5 * 8 = 136 bytes into the optional header.
constexpr std::size_t kDirectoryExport = 0;
constexpr std::size_t kDirectoryImport = 1;
constexpr std::size_t kDirectoryReloc = 5;
constexpr std::size_t kDirectoryTls = 9;
constexpr std::size_t kSectionHeader = 40;
constexpr std::size_t kImportDescriptor = 20;
constexpr std::uint16_t kRelocHighLow = 3;
constexpr std::uint16_t kRelocAbsolute = 0;
// The top bit of a 32-bit lookup entry; with it set, the low 16 bits are an ordinal and not part
// of an RVA.
constexpr std::uint32_t kImportByOrdinal = 0x80000000u;

std::string Hex(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

// Addresses in messages are relative to the image, such as image+0x1040, so they do not depend on
// where it is loaded.
std::string Rva(std::uint64_t rva) { return "image+" + Hex(rva); }

// Reads little-endian fields at file offsets; every offset is a size_t sum
// of 32-bit values, so it cannot wrap, and it is checked against the file.
class Reader {
public:
    // Only a reference is kept, so the vector must outlive the Reader. ParsePe therefore moves the
    // bytes into the PeImage before it makes one.
    explicit Reader(const std::vector<std::uint8_t>& b) : b_(b) {}
    template <typename T>
    T At(std::uint64_t offset) const
    {
        // The offset is compared first, so the subtraction cannot go below zero. In a 100-byte
        // file a 4-byte read at 96 passes and one at 97 throws.
        if (offset > b_.size() || b_.size() - offset < sizeof(T)) {
            throw ImageError("truncated: a read at file offset " + Hex(offset) + " runs past the end (" +
                             std::to_string(b_.size()) + " bytes)");
        }
        T v;
        // Copied because a field may lie at an unaligned offset. The bytes are taken in file
        // order, so the values come out right on a little-endian host.
        std::memcpy(&v, b_.data() + offset, sizeof v);
        return v;
    }

private:
    const std::vector<std::uint8_t>& b_;
};

// Where `length` bytes at an RVA lie in the file: inside one section's raw
// data, or inside the headers. `room` is how far that stretch of the file
// goes on from `offset`.
struct Place {
    std::size_t offset = 0;
    std::size_t room = 0;
};

// Scans the sections in table order and then tries the headers, so it gives useful answers only
// once ParseSections has filled pe.sections. `what` names the item being looked up, for the
// message when no file bytes back it.
Place Locate(const PeImage& pe, std::uint64_t rva, std::uint64_t length, const char* what)
{
    for (const PeSection& s : pe.sections) {
        // The larger size is used so that an RVA in a section's zero-filled tail still matches its
        // section and is refused below for having no file data. With virtual_address 0x1000,
        // raw_offset 0x400, raw_size 0x200 and virtual_size 0x800, RVA 0x1010 gives offset 0x410
        // with room 0x1F0, while 0x1300 throws.
        const std::uint64_t span = std::max(s.virtual_size, s.raw_size);
        if (rva < s.virtual_address || rva >= std::uint64_t{s.virtual_address} + span) continue;
        const std::uint64_t within = rva - s.virtual_address;
        if (within + length > s.raw_size) {
            throw ImageError(std::string(what) + " at " + Rva(rva) + " (" + std::to_string(length) +
                             " bytes) runs past the file data of section " + s.name);
        }
        return Place{static_cast<std::size_t>(s.raw_offset + within), static_cast<std::size_t>(s.raw_size - within)};
    }
    // In the headers an RVA equals its file offset, since they are mapped from the start of the
    // file. ParsePe has already held SizeOfHeaders to the file size, so the offset lies inside the
    // file.
    if (rva + length <= pe.size_of_headers) {
        return Place{static_cast<std::size_t>(rva), static_cast<std::size_t>(pe.size_of_headers - rva)};
    }
    throw ImageError(std::string(what) + " at " + Rva(rva) + " lies in no section");
}

// A NUL-terminated name at an RVA, ended inside the stretch of the file it
// starts in and no longer than kPeMaxNameLength.
std::string Name(const PeImage& pe, std::uint64_t rva, const char* what)
{
    // Only the first byte is asked for, as the length is not known yet; p.room then bounds the
    // search for the terminator.
    const Place p = Locate(pe, rva, 1, what);
    // One byte more than the longest name leaves space for its NUL, so a name of exactly 255 bytes
    // is accepted.
    const std::size_t room = std::min(p.room, kPeMaxNameLength + 1);
    const std::uint8_t* at = pe.bytes.data() + p.offset;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(at, 0, room));
    if (!end) {
        // A full 256-byte window without a NUL means the name is too long; a smaller window means
        // the section data or the headers ended first.
        if (room > kPeMaxNameLength) {
            throw ImageError(std::string(what) + " at " + Rva(rva) + " runs on past " +
                             std::to_string(kPeMaxNameLength) + " bytes");
        }
        throw ImageError(std::string(what) + " at " + Rva(rva) + " has no end inside its section");
    }
    return std::string(reinterpret_cast<const char*>(at), static_cast<std::size_t>(end - at));
}

// Needs size_of_headers and size_of_image to be checked already, and a `count` whose table lies
// inside the file. Sections must come in ascending address order without overlap, which is what
// lets Locate stop at the first match.
void ParseSections(PeImage& pe, const Reader& r, std::uint64_t table, std::size_t count)
{
    std::uint64_t next_free = pe.size_of_headers;  // sections follow the headers and each other
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t s = table + i * kSectionHeader;
        PeSection sec;
        std::string raw_name;
        // The name field is 8 bytes and has no NUL when all 8 are used, so the loop stops at
        // either limit.
        for (int k = 0; k < 8; ++k) {
            const char c = static_cast<char>(r.At<std::uint8_t>(s + k));
            if (c == 0) break;
            raw_name.push_back(c);
        }
        // Escaped at once, because the name goes into the error messages below and is kept in the
        // form meant for printing.
        sec.name = PeEscape(raw_name);
        sec.virtual_size = r.At<std::uint32_t>(s + 8);
        sec.virtual_address = r.At<std::uint32_t>(s + 12);
        sec.raw_size = r.At<std::uint32_t>(s + 16);
        sec.raw_offset = r.At<std::uint32_t>(s + 20);
        sec.characteristics = r.At<std::uint32_t>(s + 36);
        if (sec.raw_size != 0 && std::uint64_t{sec.raw_offset} + sec.raw_size > pe.bytes.size()) {
            throw ImageError("section " + sec.name + " (file offset " + Hex(sec.raw_offset) + ", " +
                             std::to_string(sec.raw_size) + " bytes) runs past the end of the file (" +
                             std::to_string(pe.bytes.size()) + " bytes)");
        }
        // The larger size counts, since MapPe copies raw_size bytes even when virtual_size is
        // smaller. At 0x1000 with virtual_size 0x1234 and raw_size 0x1400 the section ends at
        // 0x2400. The 64-bit sum keeps a high address from wrapping past the check.
        const std::uint64_t end = std::uint64_t{sec.virtual_address} + std::max(sec.virtual_size, sec.raw_size);
        if (end > pe.size_of_image) {
            throw ImageError("section " + sec.name + " at " + Rva(sec.virtual_address) + " runs past SizeOfImage (" +
                             Hex(pe.size_of_image) + ")");
        }
        // The first section is compared with the end of the headers, later ones with the end of
        // the section before; gaps between them are allowed.
        if (sec.virtual_address < next_free) {
            throw ImageError("section " + sec.name + " at " + Rva(sec.virtual_address) +
                             " overlaps the headers or the section before it");
        }
        next_free = end;
        pe.sections.push_back(sec);
    }
}

// Walks the 20-byte descriptors, one per DLL, and for each walks its lookup table in step with its
// address table, adding one PeImport per entry. Neither table states its length: both end at a
// zero entry, so Locate and the count limits are what stop a table with no terminator.
void ParseImports(PeImage& pe, const Reader& r, std::uint32_t directory)
{
    for (std::uint64_t d = directory;; d += kImportDescriptor) {
        const Place at = Locate(pe, d, kImportDescriptor, "an import descriptor");
        const std::uint32_t lookup = r.At<std::uint32_t>(at.offset);
        const std::uint32_t name_rva = r.At<std::uint32_t>(at.offset + 12);
        const std::uint32_t iat = r.At<std::uint32_t>(at.offset + 16);
        // This comes before the count check, so an image with exactly kPeMaxImportDlls descriptors
        // and a terminator passes.
        if (name_rva == 0 && iat == 0) break;
        if ((d - directory) / kImportDescriptor >= kPeMaxImportDlls) {
            throw ImageError("the image imports from more than " + std::to_string(kPeMaxImportDlls) + " DLLs");
        }
        const std::string dll = Name(pe, name_rva, "an imported DLL's name");
        if (iat == 0) throw ImageError("the imports from " + PeEscape(dll) + " have no import address table");
        // The lookup table may be absent; the address table in the file then holds the same
        // entries and is read in its place.
        const std::uint32_t table = lookup != 0 ? lookup : iat;
        for (std::uint64_t k = 0;; ++k) {
            const std::uint32_t entry = r.At<std::uint32_t>(Locate(pe, table + 4 * k, 4, "an import lookup entry").offset);
            if (entry == 0) break;
            if (pe.imports.size() >= kPeMaxImports) {
                throw ImageError("the image imports more than " + std::to_string(kPeMaxImports) + " calls");
            }
            PeImport imp;
            imp.dll = dll;
            // Entry k of the lookup table belongs to slot k of the address table: with iat 0x2000
            // the third entry (k = 2) gets slot 0x2008. Only the slot's place in the image is
            // checked, and that check also makes the cast to 32 bits exact.
            const std::uint64_t slot = iat + 4 * k;
            if (slot + 4 > pe.size_of_image) {
                throw ImageError("the import address table slot at " + Rva(slot) + " lies outside SizeOfImage (" +
                                 Hex(pe.size_of_image) + ")");
            }
            imp.iat_rva = static_cast<std::uint32_t>(slot);
            // 0x80000010 is an import by ordinal 16 and leaves the name empty.
            if (entry & kImportByOrdinal) {
                imp.ordinal = static_cast<std::uint16_t>(entry);
            } else {
                // The entry is the RVA of a 2-byte hint with the name right after it. The hint
                // shares the ordinal field, so only an empty name tells a user of PeImport that
                // the number is a real ordinal.
                imp.ordinal = r.At<std::uint16_t>(Locate(pe, entry, 2, "an import's hint").offset);
                imp.name = Name(pe, std::uint64_t{entry} + 2, "an import's name");
            }
            pe.imports.push_back(std::move(imp));
        }
    }
}

// Flattens the table into a list of RVAs. The table is a run of blocks, each with an 8-byte header
// (page RVA, block size) and 16-bit entries. Locate requires the whole table to lie in one stretch
// of the file, so the walk can use plain file offsets.
void ParseRelocations(PeImage& pe, const Reader& r, std::uint32_t directory)
{
    const Place dir = Locate(pe, directory, pe.reloc_directory_size, "the base relocation table");
    const std::uint64_t end = dir.offset + std::uint64_t{pe.reloc_directory_size};
    for (std::uint64_t at = dir.offset; at + 8 <= end;) {
        const std::uint32_t page = r.At<std::uint32_t>(at);
        const std::uint32_t block = r.At<std::uint32_t>(at + 4);
        // A block must at least hold its own header: a size of 0 would leave `at` where it is and
        // loop forever. The upper bound keeps the entry loop inside the table.
        if (block < 8 || block > end - at) {
            throw ImageError("a base relocation block of " + std::to_string(block) + " bytes at " +
                             Rva(directory + (at - dir.offset)) + " does not fit its table");
        }
        for (std::uint64_t e = at + 8; e + 2 <= at + block; e += 2) {
            const std::uint16_t v = r.At<std::uint16_t>(e);
            // The top 4 bits are the type and the low 12 the offset in the page: 0x3124 in the
            // block for page 0x1000 is type 3 at RVA 0x1124.
            const std::uint16_t type = static_cast<std::uint16_t>(v >> 12);
            // Absolute entries patch nothing; they pad a block to a 4-byte boundary.
            if (type == kRelocAbsolute) continue;
            if (type != kRelocHighLow) throw ImageError("a base relocation of type " + std::to_string(type));
            const std::uint64_t rva = std::uint64_t{page} + (v & 0x0FFF);
            // All four patched bytes must lie in the image. The sum is 64-bit because a page near
            // 4 GiB plus the offset can pass 32 bits.
            if (rva + 4 > pe.size_of_image) {
                throw ImageError("a base relocation at " + Rva(rva) + " patches past SizeOfImage (" +
                                 Hex(pe.size_of_image) + ")");
            }
            if (pe.relocations.size() >= kPeMaxRelocations) {
                throw ImageError("the image has more than " + std::to_string(kPeMaxRelocations) + " base relocations");
            }
            pe.relocations.push_back(static_cast<std::uint32_t>(rva));
        }
        at += block;
    }
}

}  // namespace

std::string PeEscape(const std::string& name, std::size_t limit)
{
    std::string out;
    for (const char ch : name) {
        // Tested before each character, so an escape is never cut in half; the dots are added only
        // when characters remain.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped too, so a literal \x41 in a name cannot be taken for an escaped
        // byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char text[8];
            std::snprintf(text, sizeof text, "\\x%02X", c);
            out += text;
        }
    }
    return out;
}

PeImage ParsePe(std::vector<std::uint8_t> bytes)
{
    if (bytes.size() > kPeMaxFileBytes) {
        throw ImageError("the file is larger than the " + std::to_string(kPeMaxFileBytes >> 20) + " MiB an image may be");
    }
    PeImage pe;
    pe.bytes = std::move(bytes);
    const Reader r(pe.bytes);
    if (r.At<std::uint16_t>(0) != kMz) throw ImageError("not a PE image: no MZ header");
    // Kept in 64 bits, so the header offsets added to this file-supplied value cannot wrap.
    const std::uint64_t nt = r.At<std::uint32_t>(0x3C);
    if (r.At<std::uint32_t>(nt) != kPeSignature) throw ImageError("not a PE image: no PE signature");
    const std::uint64_t file_header = nt + 4;
    pe.machine = r.At<std::uint16_t>(file_header);
    if (pe.machine != kPeMachineI386) {
        throw ImageError("not a 32-bit x86 image (machine " + Hex(pe.machine) + ")");
    }
    const std::uint16_t section_count = r.At<std::uint16_t>(file_header + 2);
    pe.timestamp = r.At<std::uint32_t>(file_header + 4);
    const std::uint16_t optional_size = r.At<std::uint16_t>(file_header + 16);
    pe.characteristics = r.At<std::uint16_t>(file_header + 18);
    const std::uint64_t opt = file_header + 20;
    if (r.At<std::uint16_t>(opt) != kOptionalMagic32) throw ImageError("not a PE32 optional header");
    if (optional_size < kOptionalFixed32) {
        throw ImageError("the optional header is " + std::to_string(optional_size) + " bytes, too short for PE32");
    }
    pe.entry_rva = r.At<std::uint32_t>(opt + 16);
    pe.image_base = r.At<std::uint32_t>(opt + 28);
    pe.subsystem_major = r.At<std::uint16_t>(opt + 48);
    pe.subsystem_minor = r.At<std::uint16_t>(opt + 50);
    pe.size_of_image = r.At<std::uint32_t>(opt + 56);
    pe.size_of_headers = r.At<std::uint32_t>(opt + 60);
    pe.checksum_offset = static_cast<std::uint32_t>(opt + 64);
    pe.checksum = r.At<std::uint32_t>(opt + 64);
    pe.subsystem = r.At<std::uint16_t>(opt + 68);
    // The directories must fit the optional header as it declares its own size: 16 of them need 96
    // + 16 * 8 = 224 bytes.
    const std::uint32_t directory_count = std::min(r.At<std::uint32_t>(opt + 92), kMaxDirectories);
    if (kOptionalFixed32 + directory_count * 8u > optional_size) {
        throw ImageError("the data directories run past the optional header");
    }

    if (pe.size_of_image == 0 || pe.size_of_image > kPeMaxImageSize) {
        throw ImageError("SizeOfImage " + Hex(pe.size_of_image) + " is not between 1 byte and the " +
                         std::to_string(kPeMaxImageSize >> 20) + " MiB an image may take");
    }
    // Bounds the section loop before it starts, as the count comes straight from the file.
    if (section_count > kPeMaxSections) {
        throw ImageError(std::to_string(section_count) + " sections (at most " + std::to_string(kPeMaxSections) + ")");
    }
    // The section table starts after the declared optional header size, not after the directories
    // actually used.
    const std::uint64_t section_table = opt + optional_size;
    const std::uint64_t headers_end = section_table + std::uint64_t{section_count} * kSectionHeader;
    if (headers_end > pe.bytes.size()) throw ImageError("truncated: the section table runs past the end of the file");
    const std::string headers = "SizeOfHeaders " + Hex(pe.size_of_headers);
    // These three checks are relied on later: Locate reads header RVAs as file offsets,
    // ParseSections starts its overlap check at size_of_headers, and MapPe copies that many bytes.
    if (pe.size_of_headers < headers_end) {
        throw ImageError(headers + " does not cover the section table (up to " + Hex(headers_end) + ")");
    }
    if (pe.size_of_headers > pe.size_of_image) {
        throw ImageError(headers + " runs past SizeOfImage (" + Hex(pe.size_of_image) + ")");
    }
    if (pe.size_of_headers > pe.bytes.size()) {
        throw ImageError(headers + " runs past the end of the file (" + std::to_string(pe.bytes.size()) + " bytes)");
    }
    ParseSections(pe, r, section_table, section_count);

    // Compared with raw_size, so execution starts on bytes that come from the file and not in a
    // zero-filled tail. For a section at 0x1000 with raw_size 0x200, 0x11FF passes and 0x1200 does
    // not. An entry RVA of 0 is refused too, since sections start after the headers.
    const bool entry_in_section = std::any_of(pe.sections.begin(), pe.sections.end(), [&](const PeSection& s) {
        return pe.entry_rva >= s.virtual_address && pe.entry_rva - s.virtual_address < s.raw_size;
    });
    if (!entry_in_section) throw ImageError("the entry point " + Rva(pe.entry_rva) + " lies in no section's code");

    // Returns a directory's RVA and stores its size. An index past the declared count gives 0 for
    // both, so an absent directory needs no special case in the callers.
    auto directory = [&](std::size_t index, std::uint32_t* size, const char* what) -> std::uint32_t {
        *size = 0;
        if (index >= directory_count) return 0;
        const std::uint32_t rva = r.At<std::uint32_t>(opt + kOptionalFixed32 + index * 8);
        *size = r.At<std::uint32_t>(opt + kOptionalFixed32 + index * 8 + 4);
        if (rva != 0 && std::uint64_t{rva} + *size > pe.size_of_image) {
            throw ImageError(std::string("the ") + what + " directory at " + Rva(rva) + " (" + std::to_string(*size) +
                             " bytes) runs past SizeOfImage (" + Hex(pe.size_of_image) + ")");
        }
        return rva;
    };
    // For exports and TLS only the size is kept, so the returned RVA is dropped; the call still
    // checks the range against SizeOfImage.
    directory(kDirectoryExport, &pe.export_directory_size, "export");
    directory(kDirectoryTls, &pe.tls_directory_size, "TLS");
    std::uint32_t import_size = 0;
    if (const std::uint32_t imports = directory(kDirectoryImport, &import_size, "import")) ParseImports(pe, r, imports);
    const std::uint32_t relocs = directory(kDirectoryReloc, &pe.reloc_directory_size, "base relocation");
    if (relocs != 0 && pe.reloc_directory_size != 0) ParseRelocations(pe, r, relocs);
    return pe;
}

PeImage LoadPeFile(const std::string& path)
{
    // Non-blocking, so that a FIFO is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ImageError("cannot open " + path + ": " + std::strerror(errno));
    // Closes the descriptor on return and on each throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    // Asks about the open descriptor, not the path, so the checks apply to the same file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) throw ImageError("cannot open " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw ImageError("cannot use " + path + ": it is a directory");
    if (!S_ISREG(st.st_mode)) throw ImageError("cannot use " + path + ": it is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kPeMaxFileBytes) {
        throw ImageError(path + ": the file is larger than the " + std::to_string(kPeMaxFileBytes >> 20) +
                         " MiB an image may be");
    }
    // Read to the end, but never past the limit, should the file grow meanwhile.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
        // A full buffer must grow before the next read, because a read of 0 bytes returns 0 and
        // would look like the end of the file. The spare byte in the first buffer lets an
        // unchanged file finish without growing: 100 bytes fill 100 of 101, and the next read
        // returns 0.
        if (have == bytes.size()) {
            // The buffer never exceeds the limit by more than one byte, so filling it at that size
            // proves the file is too large.
            if (bytes.size() > kPeMaxFileBytes) {
                throw ImageError(path + ": the file is larger than the " + std::to_string(kPeMaxFileBytes >> 20) +
                                 " MiB an image may be");
            }
            bytes.resize(std::min(bytes.size() * 2, kPeMaxFileBytes + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ImageError("cannot read " + path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    try {
        return ParsePe(std::move(bytes));
    } catch (const ImageError& e) {
        // ParsePe knows no path, so its message is thrown again with the path in front.
        throw ImageError(path + ": " + e.what());
    }
}

std::uint32_t PeMappedSize(const PeImage& pe)
{
    // Adds a page less one and clears the low 12 bits: 0x4C80 becomes 0x5000, and 0x5000 stays. In
    // 32 bits a size such as 0xFFFFF001 would wrap to 0; here it becomes 0x100000000 and is
    // refused.
    const std::uint64_t rounded = (std::uint64_t{pe.size_of_image} + kPePage - 1) & ~std::uint64_t{kPePage - 1};
    if (rounded == 0 || rounded > kPeMaxImageSize) {
        throw ImageError("SizeOfImage " + Hex(pe.size_of_image) + " is not between 1 byte and the " +
                         std::to_string(kPeMaxImageSize >> 20) + " MiB an image may take");
    }
    return static_cast<std::uint32_t>(rounded);
}

void MapPe(const PeImage& pe, std::uint8_t* memory, std::size_t size, std::uint32_t load_address)
{
    // ParsePe has checked all of this; a PeImage put together by hand is
    // held to the same bounds before a byte is copied.
    if (size < PeMappedSize(pe)) throw ImageError("no room to lay the image out");
    // Compares by subtraction, so large offsets and lengths cannot wrap past the limit.
    auto fits = [&](std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
        return offset <= limit && length <= limit - offset;
    };
    if (!fits(0, pe.size_of_headers, std::min<std::uint64_t>(pe.bytes.size(), pe.size_of_image))) {
        throw ImageError("SizeOfHeaders " + Hex(pe.size_of_headers) + " runs past the file or SizeOfImage");
    }
    for (const PeSection& s : pe.sections) {
        if (!fits(s.raw_offset, s.raw_size, pe.bytes.size()) || !fits(s.virtual_address, s.raw_size, pe.size_of_image)) {
            throw ImageError("section " + s.name + " runs past the file or SizeOfImage");
        }
    }
    for (std::uint32_t rva : pe.relocations) {
        if (!fits(rva, 4, pe.size_of_image)) throw ImageError("a base relocation at " + Rva(rva) + " outside the image");
    }
    // Only headers and raw section data are written. Gaps and section tails keep what the memory
    // held, which is why the caller must pass it zeroed.
    std::memcpy(memory, pe.bytes.data(), pe.size_of_headers);
    for (const PeSection& s : pe.sections) {
        if (s.raw_size) std::memcpy(memory + s.virtual_address, pe.bytes.data() + s.raw_offset, s.raw_size);
    }
    // Unsigned wrap-around makes this work for a move down as well: from base 0x400000 to 0x10000
    // the delta is 0xFFC10000, and a stored 0x401234 becomes 0x11234.
    const std::uint32_t delta = load_address - pe.image_base;
    // Must follow the section copies, which would overwrite the patched values. An RVA listed
    // twice gets the delta twice.
    for (std::uint32_t rva : pe.relocations) {
        std::uint32_t v;
        std::memcpy(&v, memory + rva, 4);
        v += delta;
        std::memcpy(memory + rva, &v, 4);
    }
}

std::uint32_t PeChecksum(const std::vector<std::uint8_t>& bytes, std::uint32_t checksum_offset)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t word = bytes[i];
        // In a file of odd length the last byte counts as a word with a zero high byte.
        if (i + 1 < bytes.size()) word |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        // The stored checksum cannot be part of its own sum. With checksum_offset 0x118 the words
        // at 0x118 and 0x11A count as 0.
        if (i >= checksum_offset && i < std::uint64_t{checksum_offset} + 4) word = 0;
        sum += word;
        // Adds the carry back into the low 16 bits: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    // The length is added after the folding, so the result may need more than 16 bits.
    return static_cast<std::uint32_t>(sum + bytes.size());
}

}  // namespace emu
