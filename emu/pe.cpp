#include "emu/pe.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace emu {
namespace {

constexpr std::uint16_t kMz = 0x5A4D;
constexpr std::uint32_t kPeSignature = 0x00004550;
constexpr std::uint16_t kOptionalMagic32 = 0x010B;
constexpr std::size_t kDirectoryExport = 0;
constexpr std::size_t kDirectoryImport = 1;
constexpr std::size_t kDirectoryReloc = 5;
constexpr std::size_t kDirectoryTls = 9;
constexpr std::uint16_t kRelocHighLow = 3;
constexpr std::uint16_t kRelocAbsolute = 0;
constexpr std::uint32_t kImportByOrdinal = 0x80000000u;

class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t>& b) : b_(b) {}
    template <typename T>
    T At(std::size_t offset) const
    {
        if (offset > b_.size() || b_.size() - offset < sizeof(T)) {
            throw ImageError("truncated: a read at file offset " + std::to_string(offset) + " runs past the end");
        }
        T v;
        std::memcpy(&v, b_.data() + offset, sizeof v);
        return v;
    }
    std::string String(std::size_t offset) const
    {
        std::string s;
        for (std::size_t i = offset; i < b_.size() && b_[i] != 0; ++i) {
            s.push_back(static_cast<char>(b_[i]));
            if (s.size() > 256) throw ImageError("a name in the image runs on past 256 characters");
        }
        return s;
    }

private:
    const std::vector<std::uint8_t>& b_;
};

}  // namespace

static std::size_t RvaToOffset(const PeImage& pe, std::uint32_t rva)
{
    for (const PeSection& s : pe.sections) {
        const std::uint32_t span = std::max(s.virtual_size, s.raw_size);
        if (rva >= s.virtual_address && rva < s.virtual_address + span) {
            if (rva - s.virtual_address >= s.raw_size) {
                throw ImageError("an RVA points into the uninitialised part of section " + s.name);
            }
            return s.raw_offset + (rva - s.virtual_address);
        }
    }
    if (rva < pe.size_of_headers) return rva;
    throw ImageError("RVA " + std::to_string(rva) + " lies in no section");
}

PeImage ParsePe(std::vector<std::uint8_t> bytes)
{
    PeImage pe;
    pe.bytes = std::move(bytes);
    const Reader r(pe.bytes);
    if (r.At<std::uint16_t>(0) != kMz) throw ImageError("not a PE image: no MZ header");
    const std::uint32_t nt = r.At<std::uint32_t>(0x3C);
    if (r.At<std::uint32_t>(nt) != kPeSignature) throw ImageError("not a PE image: no PE signature");
    const std::size_t file_header = nt + 4;
    pe.machine = r.At<std::uint16_t>(file_header);
    if (pe.machine != kPeMachineI386) throw ImageError("not a 32-bit x86 image");
    const std::uint16_t section_count = r.At<std::uint16_t>(file_header + 2);
    pe.timestamp = r.At<std::uint32_t>(file_header + 4);
    const std::uint16_t optional_size = r.At<std::uint16_t>(file_header + 16);
    pe.characteristics = r.At<std::uint16_t>(file_header + 18);
    const std::size_t opt = file_header + 20;
    if (r.At<std::uint16_t>(opt) != kOptionalMagic32) throw ImageError("not a PE32 optional header");
    pe.entry_rva = r.At<std::uint32_t>(opt + 16);
    pe.image_base = r.At<std::uint32_t>(opt + 28);
    pe.subsystem_major = r.At<std::uint16_t>(opt + 48);
    pe.subsystem_minor = r.At<std::uint16_t>(opt + 50);
    pe.size_of_image = r.At<std::uint32_t>(opt + 56);
    pe.size_of_headers = r.At<std::uint32_t>(opt + 60);
    pe.checksum_offset = static_cast<std::uint32_t>(opt + 64);
    pe.checksum = r.At<std::uint32_t>(opt + 64);
    pe.subsystem = r.At<std::uint16_t>(opt + 68);
    const std::uint32_t directory_count = r.At<std::uint32_t>(opt + 92);
    auto directory = [&](std::size_t index, std::uint32_t* size) -> std::uint32_t {
        if (index >= directory_count) {
            *size = 0;
            return 0;
        }
        *size = r.At<std::uint32_t>(opt + 96 + index * 8 + 4);
        return r.At<std::uint32_t>(opt + 96 + index * 8);
    };
    const std::size_t section_table = opt + optional_size;
    for (std::uint16_t i = 0; i < section_count; ++i) {
        const std::size_t s = section_table + i * 40u;
        PeSection sec;
        char name[9] = {};
        for (int k = 0; k < 8; ++k) name[k] = static_cast<char>(r.At<std::uint8_t>(s + k));
        sec.name = name;
        sec.virtual_size = r.At<std::uint32_t>(s + 8);
        sec.virtual_address = r.At<std::uint32_t>(s + 12);
        sec.raw_size = r.At<std::uint32_t>(s + 16);
        sec.raw_offset = r.At<std::uint32_t>(s + 20);
        sec.characteristics = r.At<std::uint32_t>(s + 36);
        if (sec.raw_size != 0 && (sec.raw_offset > pe.bytes.size() || pe.bytes.size() - sec.raw_offset < sec.raw_size)) {
            throw ImageError("section " + sec.name + " runs past the end of the file");
        }
        if (sec.virtual_address + std::max(sec.virtual_size, sec.raw_size) > pe.size_of_image) {
            throw ImageError("section " + sec.name + " runs past SizeOfImage");
        }
        pe.sections.push_back(sec);
    }

    std::uint32_t size = 0;
    directory(kDirectoryExport, &pe.export_directory_size);
    directory(kDirectoryTls, &pe.tls_directory_size);
    const std::uint32_t imports = directory(kDirectoryImport, &size);
    if (imports != 0) {
        for (std::size_t d = RvaToOffset(pe, imports);; d += 20) {
            const std::uint32_t lookup = r.At<std::uint32_t>(d);
            const std::uint32_t name_rva = r.At<std::uint32_t>(d + 12);
            const std::uint32_t iat = r.At<std::uint32_t>(d + 16);
            if (name_rva == 0 && iat == 0) break;
            const std::string dll = r.String(RvaToOffset(pe, name_rva));
            const std::uint32_t table = lookup != 0 ? lookup : iat;
            for (std::uint32_t k = 0;; ++k) {
                const std::uint32_t entry = r.At<std::uint32_t>(RvaToOffset(pe, table + 4 * k));
                if (entry == 0) break;
                PeImport imp;
                imp.dll = dll;
                imp.iat_rva = iat + 4 * k;
                if (entry & kImportByOrdinal) {
                    imp.ordinal = static_cast<std::uint16_t>(entry);
                } else {
                    imp.ordinal = r.At<std::uint16_t>(RvaToOffset(pe, entry));
                    imp.name = r.String(RvaToOffset(pe, entry) + 2);
                }
                pe.imports.push_back(imp);
            }
        }
    }
    const std::uint32_t relocs = directory(kDirectoryReloc, &pe.reloc_directory_size);
    if (relocs != 0) {
        std::size_t at = RvaToOffset(pe, relocs);
        const std::size_t end = at + pe.reloc_directory_size;
        while (at + 8 <= end) {
            const std::uint32_t page = r.At<std::uint32_t>(at);
            const std::uint32_t block = r.At<std::uint32_t>(at + 4);
            if (block < 8 || at + block > end) throw ImageError("a malformed base relocation block");
            for (std::size_t e = at + 8; e + 2 <= at + block; e += 2) {
                const std::uint16_t v = r.At<std::uint16_t>(e);
                const std::uint16_t type = static_cast<std::uint16_t>(v >> 12);
                if (type == kRelocAbsolute) continue;
                if (type != kRelocHighLow) throw ImageError("a base relocation of type " + std::to_string(type));
                pe.relocations.push_back(page + (v & 0x0FFF));
            }
            at += block;
        }
    }
    return pe;
}

PeImage LoadPeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageError("cannot open " + path);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        return ParsePe(std::move(bytes));
    } catch (const ImageError& e) {
        throw ImageError(path + ": " + e.what());
    }
}

std::uint32_t PeChecksum(const std::vector<std::uint8_t>& bytes, std::uint32_t checksum_offset)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t word = bytes[i];
        if (i + 1 < bytes.size()) word |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (i >= checksum_offset && i < checksum_offset + 4) word = 0;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + bytes.size());
}

}  // namespace emu
