// The ATAPI CD-ROM model (device type 5) over an ISO 9660 image of
// 2048-byte sectors, a raw image of 2352-byte sectors, or a CD-DA image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/medium.h"

namespace sim {

class CdRom : public MediumDevice {
public:
    CdRom(std::unique_ptr<BlockStore> store, const PacketSetup& setup, CdImageFormat format);

    const char* Kind() const override { return "CD-ROM"; }
    // The block length READ(10) and READ(12) deliver (MODE SELECT sets it).
    std::uint32_t BlockLength() const override { return block_length_; }

    std::uint32_t sectors() const { return sectors_; }
    bool raw_image() const { return raw_; }
    bool audio() const { return audio_; }

protected:
    void Execute(const std::uint8_t* packet) override;
    void OnMediumChanged() override;
    bool AppendModePage(std::uint8_t code, std::uint8_t control, std::vector<std::uint8_t>* out) const override;
    std::vector<std::uint8_t> ModePageCodes() const override;
    std::uint8_t MediumType() const override;
    bool AcceptsModePage(std::uint8_t code, std::uint8_t length) const override;
    bool AcceptsBlockLength(std::uint32_t length) const override;
    void SetBlockLength(std::uint32_t length) override { block_length_ = length; }

private:
    void ReadCapacity(const std::uint8_t* packet);
    void Read10(const std::uint8_t* packet);
    void Read12(const std::uint8_t* packet);
    void ReadCd(const std::uint8_t* packet);
    void ReadCdMsf(const std::uint8_t* packet);
    void ReadToc(const std::uint8_t* packet);
    void Seek10(const std::uint8_t* packet);

    void ReadBlocks(std::uint32_t lba, std::uint32_t count);
    void ReadCdSectors(std::uint32_t lba, std::uint32_t count, std::uint8_t sector_type, std::uint8_t fields);
    // The sector as recorded (2352 bytes); a cooked image's sector is built
    // from its user data.
    bool RawSector(std::uint32_t lba, std::uint8_t* out);

    CdImageFormat format_;
    bool raw_ = false;
    bool audio_ = false;
    std::uint32_t sectors_ = 0;
    std::uint32_t block_length_ = 2048;
    std::vector<std::uint8_t> raw_sector_;  // scratch for one recorded sector
};

}  // namespace sim
