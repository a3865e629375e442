// The ATA disk model: IDENTIFY DEVICE, INITIALIZE DEVICE PARAMETERS, SET
// MULTIPLE MODE, the PIO read/write/verify commands in CHS and LBA form, and
// the removable-media commands, over an image read and written in place.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "sim/devices/ata_core.h"

namespace sim {

class AtaDisk : public AtaCore, public DiskControl {
public:
    AtaDisk(std::unique_ptr<BlockStore> store, const DiskSetup& setup);

    const char* Kind() const override { return "ATA disk"; }

    // DiskControl
    void InsertMedium(std::unique_ptr<BlockStore> store) override;
    void RemoveMedium() override;
    void PressEject() override { media_change_request_ = true; }
    bool locked() const override { return locked_; }
    std::uint16_t current_heads() const override { return current_heads_; }
    std::uint16_t current_sectors() const override { return current_sectors_; }
    std::uint8_t multiple_count() const override { return multiple_; }
    std::vector<std::uint8_t> commands() const override { return command_log(); }

    // Sectors of the image (0 without a medium).
    std::uint32_t capacity() const { return capacity_; }
    bool medium_present() const { return present_; }

protected:
    void OnCommand(std::uint8_t command) override;
    void OnBlockDone() override;
    bool IsPacketDevice() const override { return false; }

private:
    enum class Op { None, Read, Write };

    void Recompute();
    void BuildIdentify(std::uint16_t* words) const override;
    // Decodes the address registers; 0 or the error register value.
    std::uint8_t Address(std::uint32_t* lba) const;
    void StoreAddress(std::uint32_t lba);
    // Checks medium, address and range of a sector command.
    std::uint8_t CheckTransfer(bool write);
    void InitializeParameters();
    void SetMultiple();
    void StartTransfer(std::uint8_t command);
    void FailSectorCommand(std::uint32_t lba, std::uint8_t error);
    void NextReadBlock();
    void WriteBlockArrived();
    void Verify();
    void MediaCommand(std::uint8_t command);
    bool WriteProtected() const;
    std::uint32_t ChsLimit() const;

    DiskSetup setup_;
    std::unique_ptr<BlockStore> store_;
    bool present_ = false;
    std::uint32_t capacity_ = 0;
    std::set<std::uint32_t> bad_;

    // Default (IDENTIFY words 1, 3, 6) and current logical geometry.
    std::uint16_t cylinders_ = 0, heads_ = 0, sectors_ = 0;
    std::uint16_t current_cylinders_ = 0, current_heads_ = 0, current_sectors_ = 0;
    std::uint8_t multiple_ = 0;

    bool locked_ = false;
    bool media_change_request_ = false;
    bool media_changed_ = false;

    // The sector command in progress.
    Op op_ = Op::None;
    bool multiple_op_ = false;
    std::uint32_t next_lba_ = 0;
    std::uint32_t sectors_left_ = 0;
    std::uint32_t block_sectors_ = 0;
    MediaModel media_{&timing_.media};
};

}  // namespace sim
