// CD-ROM sector layout (ECMA-130): Mode 1 sector construction with EDC and
// ECC, the MSF <-> LBA conversions, and the selection of READ CD fields (MMC
// field byte) from a raw 2352-byte sector.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

constexpr std::size_t kCdRawSectorBytes = 2352;
constexpr std::size_t kCdUserBytes = 2048;
// Frames before LBA 0: the pre-gap of the first track (2 seconds).
constexpr std::uint32_t kCdLeadFrames = 150;
constexpr std::uint32_t kCdFramesPerSecond = 75;
constexpr std::uint32_t kCdSecondsPerMinute = 60;

// READ CD field byte (packet byte 9).
enum CdField : std::uint8_t {
    kCdFieldSync = 0x80,
    kCdFieldHeaderMask = 0x60,  // header codes, bits 6:5
    kCdFieldHeader = 0x20,      // 01: the 4-byte header
    kCdFieldSubHeader = 0x40,   // 10: the Mode 2 sub-header
    kCdFieldAllHeaders = 0x60,  // 11: both
    kCdFieldUserData = 0x10,
    kCdFieldEdcEcc = 0x08,
};

// Absolute address of an LBA in binary minutes/seconds/frames (LBA + 150).
// LBAs from -150 (as unsigned) map to 00:00:00; minutes stop at 255 (the
// widest MSF field), seconds and frames then saturate at 59 and 74.
void LbaToMsf(std::uint32_t lba, std::uint8_t* m, std::uint8_t* s, std::uint8_t* f);
// (M*60 + S)*75 + F - 150, modulo 2^32 (so 00:00:00 gives -150 as unsigned).
std::uint32_t MsfToLba(std::uint8_t m, std::uint8_t s, std::uint8_t f);

// Writes the READ CD fields that field_byte selects from the recorded sector
// raw2352 into out (room for 2352 bytes), in disc order: sync, header,
// sub-header, user data, EDC/ECC. Returns the number of bytes written.
// The layout follows the recorded mode byte: Mode 1 (2048 user bytes, 288
// bytes of EDC, zero fill and ECC, no sub-header), Mode 2 form 1 or form 2
// by the sub-header's submode (2048 + 280 or 2324 + 4), Mode 0 (2336 user
// bytes). A sector without the sync pattern is CD-DA: its 2352 bytes are
// all user data and it has no other field. The recorded header is returned
// as it stands (a drive reports what is on the disc); lba is not consulted.
// The C2 error bits (2:1) are not supported and are ignored.
std::size_t AssembleCdSector(std::uint32_t lba, const std::uint8_t* raw2352, std::uint8_t field_byte,
                             std::uint8_t* out);

// Declared in devices.h as well:
//   BuildMode1Sector(lba, user2048, out2352) builds a full Mode 1 sector;
//   CdEdc(data, length) is the ECMA-130 EDC (initial value 0, no final
//   inversion, polynomial x^32+x^31+x^16+x^15+x^4+x^3+x+1, bit-reversed).
void BuildMode1Sector(std::uint32_t lba, const std::uint8_t* user_data, std::uint8_t* sector2352);
std::uint32_t CdEdc(const std::uint8_t* data, std::size_t length);

}  // namespace sim
