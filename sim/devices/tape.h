// The ATAPI tape drive (sequential-access device, type 1) over a SIMH .tap
// image, QIC-157 / SSC style: fixed-block or variable-block READ(6) and
// WRITE(6), file marks, SPACE, REWIND, LOCATE, READ POSITION, LOAD UNLOAD,
// ERASE, MODE SENSE(10) / MODE SELECT(10) with the block length in the
// block descriptor.
//
// Positioning commands (REWIND, SPACE, LOCATE, WRITE FILEMARKS, LOAD
// UNLOAD, ERASE) complete at once and keep the head moving for
// PacketSetup::tape_position_us: DSC is clear meanwhile. A medium-access
// command that arrives before DSC rises stays BSY until it does.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/atapi.h"
#include "sim/devices/tapimage.h"

namespace sim {

namespace tape {

constexpr std::uint32_t kDefaultBlockLength = 512;
// READ BLOCK LIMITS: block lengths from 2 to 64 KiB, in whole words.
constexpr std::uint32_t kMaxBlockLength = 65536;
constexpr std::uint32_t kMinBlockLength = 2;
constexpr std::uint8_t kGranularity = 1;  // lengths are multiples of 2^1

constexpr std::uint8_t kDeviceType = 1;  // sequential access

}  // namespace tape

class TapeDrive : public PacketDevice {
public:
    // A null store: no cartridge.
    TapeDrive(std::unique_ptr<BlockStore> store, const PacketSetup& setup);

    // PacketDeviceControl: a new cartridge (at the beginning, loaded) or
    // none; UNIT ATTENTION follows either way.
    void ChangeMedium(std::unique_ptr<BlockStore> store) override;
    // 0: variable-block mode.
    std::uint32_t BlockLength() const override { return block_length_; }
    const char* Kind() const override { return "tape drive"; }

protected:
    void Execute(const std::uint8_t* packet) override;

private:
    struct Command;
    static const Command* Find(std::uint8_t opcode);
    void Run(const Command& command);

    void TestUnitReady();
    void Rewind();
    void ReadBlockLimits();
    void Read6();
    void Write6();
    void WriteFilemarks();
    void Space();
    void Erase();
    void LoadUnload();
    void Locate();
    void ReadPosition();
    void ModeSense10();
    void ModeSelect10();

    void ReadFixed(std::uint32_t count);
    void ReadVariable(std::uint32_t length, bool sili);
    // Sense for a read that met something other than a block of the
    // expected length; residue = blocks (fixed) or bytes (variable) not read.
    struct Exception {
        std::uint8_t key, asc, ascq, flags;
    };
    static Exception ReadException(TapeEvent event);
    void StartPositioning();
    bool WriteProtected() const;
    void ApplyModeList(const std::uint8_t* list, std::size_t length);

    std::unique_ptr<BlockStore> store_;
    std::unique_ptr<TapeMedium> medium_;
    bool loaded_ = false;
    std::uint32_t block_length_ = tape::kDefaultBlockLength;
    std::uint8_t cdb_[kPacketBytes] = {};
    std::vector<std::uint8_t> record_;  // a variable-block record being read
};

}  // namespace sim
