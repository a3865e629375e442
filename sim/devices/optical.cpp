/*
 * Models an optical memory drive as a table of packet commands over a block image. Execute looks
 * up the opcode, and the 10- and 12-byte forms of read and write differ only in where their count
 * lies before sharing one path. Transfers are checked against blocks_, which is derived from the
 * image size and the block size and so must be recomputed when either changes. Replies about
 * capacity and mode pages are built from the same state.
 */
#include "sim/devices/optical.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kDeviceType = 7;
constexpr std::uint8_t kWrite12 = 0xAA;
constexpr std::uint8_t kPageErrorRecovery = 0x01;
constexpr std::uint8_t kMediumNone = 0x70;
constexpr std::uint8_t kWriteProtectBit = 0x80;

const std::vector<std::uint8_t> kErrorRecoveryPage = {0x01, 0x0A, 0x00, 0x05, 0, 0, 0, 0, 0x05, 0, 0, 0};

}  // namespace

// Any block size other than 512 becomes 2048, so the division in OnMediumChanged starts with a
// nonzero divisor. That call has to be made here: while the base constructor runs, this class's
// override cannot be reached and block_size_ is not yet set.
OpticalDrive::OpticalDrive(std::unique_ptr<BlockStore> store, const PacketSetup& setup, std::uint32_t block_size)
    : MediumDevice(std::move(store), setup, kDeviceType), block_size_(block_size == 512 ? 512 : 2048)
{
    OnMediumChanged();
}

// Rounds down, so a partial block at the end of the image is not addressable: 5000 bytes in
// 2048-byte blocks count as 2.
void OpticalDrive::OnMediumChanged() { blocks_ = store_ ? store_->Size() / block_size_ : 0; }

// Rows marked false skip the readiness check. START STOP UNIT depends on this, since a load
// request arrives while no medium is present.
void OpticalDrive::Execute(const std::uint8_t* packet)
{
    // READ(10) and WRITE(10) first: they are nearly all of a drive's traffic.
    static const CommandRow<OpticalDrive> kCommands[] = {
        {scsi::kRead10, &OpticalDrive::Read10, true},
        {scsi::kWrite10, &OpticalDrive::Write10, true},
        {scsi::kTestUnitReady, &OpticalDrive::TestUnitReady, true},
        {scsi::kStartStopUnit, &OpticalDrive::StartStopUnit, false},
        {scsi::kPreventAllow, &OpticalDrive::PreventAllow, false},
        {scsi::kReadCapacity, &OpticalDrive::ReadCapacity, true},
        {scsi::kSeek10, &OpticalDrive::Seek10, true},
        {scsi::kVerify10, &OpticalDrive::Verify10, true},
        {scsi::kModeSelect10, &OpticalDrive::ModeSelect10, false},
        {scsi::kModeSense10, &OpticalDrive::ModeSense10, false},
        {scsi::kRead12, &OpticalDrive::Read12, true},
        {kWrite12, &OpticalDrive::Write12, true},
    };
    // READ(6) and WRITE(6) are unknown to an ATAPI device.
    RunTable(this, kCommands, packet);
}

void OpticalDrive::ReadCapacity(const std::uint8_t*)
{
    std::uint8_t data[8];
    // The reply carries the last block address, not the count: 1000 blocks report 999. The test
    // keeps an empty medium from wrapping below zero.
    const std::uint64_t last = blocks_ ? blocks_ - 1 : 0;
    PutBe32(&data[0], static_cast<std::uint32_t>(std::min<std::uint64_t>(last, UINT32_MAX)));
    PutBe32(&data[4], block_size_);
    SendData(data, sizeof data);
}

void OpticalDrive::Read10(const std::uint8_t* packet) { ReadBlocks(GetBe32(&packet[2]), GetBe16(&packet[7])); }
void OpticalDrive::Read12(const std::uint8_t* packet) { ReadBlocks(GetBe32(&packet[2]), GetBe32(&packet[6])); }
void OpticalDrive::Write10(const std::uint8_t* packet) { WriteBlocks(GetBe32(&packet[2]), GetBe16(&packet[7])); }
void OpticalDrive::Write12(const std::uint8_t* packet) { WriteBlocks(GetBe32(&packet[2]), GetBe32(&packet[6])); }

void OpticalDrive::ReadBlocks(std::uint32_t lba, std::uint32_t count)
{
    if (!CheckRange(lba, count, blocks_)) return;
    if (count == 0) {
        Good();
        return;
    }
    FromMedium(lba, blocks_);
    // Widened before multiplying, because block 2,097,152 at 2048 bytes already lies at 4 GiB,
    // beyond 32 bits.
    SendImageUnits(static_cast<std::uint64_t>(lba) * block_size_, count, block_size_);
}

void OpticalDrive::WriteBlocks(std::uint32_t lba, std::uint32_t count)
{
    // Tested before range and count, so even a write of zero blocks is refused on a protected
    // medium.
    if (WriteProtected()) {
        Fail(scsi::kDataProtect, scsi::kAscWriteProtected, 0);
        return;
    }
    if (!CheckRange(lba, count, blocks_)) return;
    if (count == 0) {
        Good();
        return;
    }
    const std::uint32_t size = block_size_;
    // The lambda holds its own copies of lba and size, so each unit lands at an offset computed
    // from the block size the command began with. The 64-bit index also makes the offset
    // arithmetic 64-bit.
    ReceiveUnits(count, size, [this, lba, size](std::uint64_t i, const std::uint8_t* unit) {
        return store_ && store_->Write((lba + i) * size, unit, size);
    });
}

void OpticalDrive::Verify10(const std::uint8_t* packet)
{
    // Only the address range decides the result; no data is read or compared.
    if (!CheckRange(GetBe32(&packet[2]), GetBe16(&packet[7]), blocks_)) return;
    Good();
}

void OpticalDrive::Seek10(const std::uint8_t* packet)
{
    // A seek names one block, so an address equal to blocks_ fails here, whereas CheckRange
    // accepts it with a count of zero.
    if (GetBe32(&packet[2]) >= blocks_) {
        Fail(scsi::kIllegalRequest, scsi::kAscLbaOutOfRange, 0);
        return;
    }
    Good();
}

std::vector<std::uint8_t> OpticalDrive::ModePageCodes() const { return {kPageErrorRecovery}; }

bool OpticalDrive::AppendModePage(std::uint8_t code, std::uint8_t control, std::vector<std::uint8_t>* out) const
{
    constexpr std::uint8_t kChangeable = 1;
    if (code != kPageErrorRecovery) return false;
    std::vector<std::uint8_t> page = kErrorRecoveryPage;
    // For changeable values the page becomes a mask: its code and length bytes stay, bytes 2 and 3
    // are all ones and the rest are zero. The other controls that reach here return the table as
    // it stands.
    if (control == kChangeable) {
        std::fill(page.begin() + 2, page.end(), std::uint8_t{0});
        page[2] = page[3] = 0xFF;
    }
    out->insert(out->end(), page.begin(), page.end());
    return true;
}

std::uint8_t OpticalDrive::MediumType() const { return present_ ? 0x00 : kMediumNone; }

std::uint8_t OpticalDrive::DeviceSpecificParameter() const { return WriteProtected() ? kWriteProtectBit : 0; }

bool OpticalDrive::AcceptsModePage(std::uint8_t code, std::uint8_t length) const
{
    // 0x0A matches the length byte of the page this drive reports; the shorter 0x06 form is taken
    // as well.
    return code == kPageErrorRecovery && (length == 0x06 || length == 0x0A);
}

std::unique_ptr<AtaBusDevice> MakeOpticalDrive(std::unique_ptr<BlockStore> store, const PacketSetup& setup,
                                               std::uint32_t block_size)
{
    return std::make_unique<OpticalDrive>(std::move(store), setup, block_size);
}

}  // namespace sim
