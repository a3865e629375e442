// Reading a 32-bit PE image: headers, sections, imports, base relocations
// and the checksum, for the emulation runner, the file checks and pcata.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

// The file is not a PE image this runner can load.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PeSection {
    std::string name;  // as printed: bytes outside printable ASCII as \xNN
    std::uint32_t virtual_address = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_offset = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t characteristics = 0;
};

struct PeImport {
    std::string dll;
    std::string name;            // empty when imported by ordinal
    std::uint16_t ordinal = 0;
    std::uint32_t iat_rva = 0;   // the address table slot the loader fills
};

struct PeImage {
    std::vector<std::uint8_t> bytes;  // the file
    std::uint16_t machine = 0;
    std::uint16_t characteristics = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t image_base = 0;
    std::uint32_t entry_rva = 0;
    std::uint32_t size_of_image = 0;
    std::uint32_t size_of_headers = 0;
    std::uint16_t subsystem = 0;
    std::uint16_t subsystem_major = 0, subsystem_minor = 0;
    std::uint32_t checksum = 0;         // as stored in the optional header
    std::uint32_t checksum_offset = 0;  // where it is stored in the file
    std::vector<PeSection> sections;
    std::vector<PeImport> imports;
    std::vector<std::uint32_t> relocations;  // RVAs of 32-bit (HIGHLOW) fix-ups
    std::uint32_t reloc_directory_size = 0;
    std::uint32_t export_directory_size = 0;
    std::uint32_t tls_directory_size = 0;
};

constexpr std::uint16_t kPeMachineI386 = 0x014C;
constexpr std::uint16_t kPeSubsystemNative = 1;
constexpr std::uint32_t kPePage = 0x1000;

// What a file may ask for, checked while it is read, before anything is
// allocated by its word: a miniport is tens of KiB and imports a few dozen
// calls from one port driver.
constexpr std::size_t kPeMaxFileBytes = 16u << 20;
constexpr std::uint32_t kPeMaxImageSize = 8u << 20;
constexpr std::size_t kPeMaxSections = 96;
constexpr std::size_t kPeMaxImportDlls = 16;
constexpr std::size_t kPeMaxImports = 1024;
constexpr std::size_t kPeMaxNameLength = 255;
constexpr std::size_t kPeMaxRelocations = 1u << 20;

// Parses the file; throws ImageError naming what is wrong. Every offset,
// RVA and size it keeps has been checked against the file and SizeOfImage.
PeImage ParsePe(std::vector<std::uint8_t> bytes);
// Reads a regular file of at most kPeMaxFileBytes and parses it.
PeImage LoadPeFile(const std::string& path);

// SizeOfImage rounded up to whole pages: the memory the image is laid out in.
std::uint32_t PeMappedSize(const PeImage& pe);

// Lays the image out as a loader does, into zeroed memory of at least
// PeMappedSize bytes: headers and sections copied to their RVAs and the
// base relocations applied for load_address. Imports are left unbound.
void MapPe(const PeImage& pe, std::uint8_t* memory, std::size_t size, std::uint32_t load_address);

// A name from the file as it may be printed: bytes outside printable ASCII
// (and the backslash) as \xNN, cut to `limit` characters with "...".
std::string PeEscape(const std::string& name, std::size_t limit = 80);

// The checksum a loader computes: 16-bit one's-complement-style sum of the
// file with the checksum field taken as 0, plus the file length.
std::uint32_t PeChecksum(const std::vector<std::uint8_t>& bytes, std::uint32_t checksum_offset);

}  // namespace emu
