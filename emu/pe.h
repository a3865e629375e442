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
    std::string name;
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

// Parses the file; throws ImageError naming what is wrong.
PeImage ParsePe(std::vector<std::uint8_t> bytes);
PeImage LoadPeFile(const std::string& path);

// The checksum a loader computes: 16-bit one's-complement-style sum of the
// file with the checksum field taken as 0, plus the file length.
std::uint32_t PeChecksum(const std::vector<std::uint8_t>& bytes, std::uint32_t checksum_offset);

}  // namespace emu
