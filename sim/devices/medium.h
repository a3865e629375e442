// What the removable-medium packet devices (CD-ROM, optical memory device)
// share: the medium and its readiness, UNIT ATTENTION after a change,
// START STOP UNIT and PREVENT ALLOW MEDIUM REMOVAL, MODE SENSE(10) built
// from the model's pages, the MODE SELECT(10) parameter list, and the
// command table each model runs its packets through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/atapi.h"

namespace sim {

class MediumDevice : public PacketDevice {
public:
    MediumDevice(std::unique_ptr<BlockStore> store, const PacketSetup& setup, std::uint8_t device_type);

    // PacketDeviceControl: a new medium (UNIT ATTENTION, then becoming
    // ready), or none.
    void ChangeMedium(std::unique_ptr<BlockStore> store) override;

    bool medium_present() const { return present_; }
    bool prevented() const { return prevent_; }

protected:
    // One row of a model's command table: the operation code, what carries
    // it out, and whether it needs a ready medium first.
    template <class Device>
    struct CommandRow {
        std::uint8_t opcode;
        void (Device::*run)(const std::uint8_t* packet);
        bool needs_ready;
    };
    template <class Device, std::size_t N>
    void RunTable(Device* self, const CommandRow<Device> (&rows)[N], const std::uint8_t* packet)
    {
        for (const CommandRow<Device>& row : rows) {
            if (row.opcode != packet[0]) continue;
            if (row.needs_ready && !CheckReady()) return;
            (self->*row.run)(packet);
            return;
        }
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidOpcode, 0);
    }

    // Fails the command (NOT READY) unless a medium is present and ready.
    bool CheckReady();
    // The medium in place changed (recompute its size and format).
    virtual void OnMediumChanged() {}
    // MODE SENSE data: appends page `code` (current, changeable or default
    // values by `control`) and returns true, or false for a page the model
    // does not have.
    virtual bool AppendModePage(std::uint8_t code, std::uint8_t control, std::vector<std::uint8_t>* out) const = 0;
    // The pages of MODE SENSE page 0x3F, in order.
    virtual std::vector<std::uint8_t> ModePageCodes() const = 0;
    virtual std::uint8_t MediumType() const = 0;
    virtual std::uint8_t DeviceSpecificParameter() const { return 0; }
    // Whether MODE SELECT may carry page `code` with `length` parameter bytes.
    virtual bool AcceptsModePage(std::uint8_t code, std::uint8_t length) const = 0;
    // Whether MODE SELECT may set this block length.
    virtual bool AcceptsBlockLength(std::uint32_t length) const = 0;
    virtual void SetBlockLength(std::uint32_t length) = 0;

    // Shared commands.
    void TestUnitReady(const std::uint8_t* packet);
    void StartStopUnit(const std::uint8_t* packet);
    void PreventAllow(const std::uint8_t* packet);
    void ModeSense10(const std::uint8_t* packet);
    void ModeSelect10(const std::uint8_t* packet);
    // Checks lba + count against the medium's blocks (ILLEGAL REQUEST
    // 0x21/0x00 when beyond).
    bool CheckRange(std::uint64_t lba, std::uint64_t count, std::uint64_t blocks)
    {
        if (lba <= blocks && count <= blocks - lba) return true;
        Fail(scsi::kIllegalRequest, scsi::kAscLbaOutOfRange, 0);
        return false;
    }
    // Data-in of `count` units of the image as they stand, the first at byte
    // `offset`: shown in place where the store can, read in runs otherwise.
    void SendImageUnits(std::uint64_t offset, std::uint64_t count, std::uint32_t unit_bytes)
    {
        SendStoreUnits(&store_, offset, count, unit_bytes);
    }

    std::unique_ptr<BlockStore> store_;
    bool present_ = false;  // a medium is loaded (the tray may hold an ejected one)

private:
    void ApplyModeList(const std::uint8_t* list, std::size_t length);

    std::uint64_t loaded_at_us_ = 0;
    bool prevent_ = false;
};

}  // namespace sim
