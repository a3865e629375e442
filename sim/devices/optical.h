// The ATAPI optical memory device model (device type 7): a rewritable
// medium of 512- or 2048-byte blocks, read and written in place.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/medium.h"

namespace sim {

// The block size is fixed at construction: AcceptsBlockLength admits just that value and
// SetBlockLength is empty, so a drive built with 2048-byte blocks refuses 512 and stays at 2048.
class OpticalDrive : public MediumDevice {
public:
    OpticalDrive(std::unique_ptr<BlockStore> store, const PacketSetup& setup, std::uint32_t block_size);

    const char* Kind() const override { return "optical drive"; }
    std::uint32_t BlockLength() const override { return block_size_; }
    std::uint64_t blocks() const { return blocks_; }

protected:
    void Execute(const std::uint8_t* packet) override;
    void OnMediumChanged() override;
    bool AppendModePage(std::uint8_t code, std::uint8_t control, std::vector<std::uint8_t>* out) const override;
    std::vector<std::uint8_t> ModePageCodes() const override;
    std::uint8_t MediumType() const override;
    std::uint8_t DeviceSpecificParameter() const override;
    bool AcceptsModePage(std::uint8_t code, std::uint8_t length) const override;
    bool AcceptsBlockLength(std::uint32_t length) const override { return length == block_size_; }
    // Nothing to store, since the one length that AcceptsBlockLength lets through is the one
    // already held.
    void SetBlockLength(std::uint32_t) override {}

private:
    void ReadCapacity(const std::uint8_t* packet);
    void Read10(const std::uint8_t* packet);
    void Read12(const std::uint8_t* packet);
    void Write10(const std::uint8_t* packet);
    void Write12(const std::uint8_t* packet);
    void Verify10(const std::uint8_t* packet);
    void Seek10(const std::uint8_t* packet);
    void ReadBlocks(std::uint32_t lba, std::uint32_t count);
    void WriteBlocks(std::uint32_t lba, std::uint32_t count);
    // An empty drive has a null store_, which must be tested before the store is asked; with no
    // medium the answer is false, so a caller has to test for the medium separately.
    bool WriteProtected() const { return store_ && store_->ReadOnly(); }

    std::uint32_t block_size_;
    // Zero until set, and wider than the 32-bit address and count that ReadBlocks and WriteBlocks
    // take.
    std::uint64_t blocks_ = 0;
};

}  // namespace sim
