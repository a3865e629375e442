// IDENTIFY DEVICE and IDENTIFY PACKET DEVICE, run by polling with the
// interrupt acknowledged by status reads but never serviced.
#include "discovery/select.h"
#include "frame/driver.h"

namespace {

constexpr ULONG kIdentifyWords = 256;
constexpr ULONG kIdentifyDataBytes = sizeof(AdapterRecord::IdentifyData);  // words 0 to 61
constexpr ULONG kDrqAttempts = 4;
constexpr ULONG kDrainWordsMax = 65536;

// Byte count limit for IDENTIFY PACKET DEVICE (512 bytes); IDENTIFY DEVICE
// gets the same values, which a disk ignores.
constexpr UCHAR kByteCountHigh = 0x02;
constexpr UCHAR kByteCountLow = 0x00;

// A disk that is ready shows 0x50 to 0x53 (DRDY, DSC, with or without the
// index and error bits); only then is IDENTIFY DEVICE sent without the
// pre-check.
constexpr UCHAR kReadyMask = 0xFC;
constexpr UCHAR kReadyValue = 0x50;
// After the pre-check's software reset a disk must show 0x50 or 0x52.
constexpr UCHAR kSettledMask = 0xFD;

constexpr USHORT kWord0InterruptDrq = 0x0020;
constexpr USHORT kWord0CommandSetMask = 0x0F00;
constexpr USHORT kWord0SequentialAccess = 0x0100;

bool SignaturePresent(AdapterRecord* adapter)
{
    const UCHAR low = ReadCommandRegister(adapter, ATA_CYLINDER_LOW);
    const UCHAR high = ReadCommandRegister(adapter, ATA_CYLINDER_HIGH);
    return low == ATAPI_SIGNATURE_LOW && high == ATAPI_SIGNATURE_HIGH;
}

// The device did not look like a ready disk: reset it, and refuse when it
// turns out to be a packet device, does not hold the select value, or does
// not settle as a disk.
bool DiskPreCheck(AdapterRecord* adapter, ULONG device)
{
    const UCHAR select = DeviceSelectValue(device);
    PacketDeviceReset(adapter, device);
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, select);
    WaitNotBusy(adapter, StatusRegister::Alternate);
    if (SignaturePresent(adapter)) return false;

    SoftResetWaitNotBusy(adapter);
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, select);
    if (ReadCommandRegister(adapter, ATA_DRIVE_HEAD) != select) return false;
    if (SignaturePresent(adapter)) return false;
    return (ReadAltStatus(adapter) & kSettledMask) == kReadyValue;
}

}  // namespace

bool IssueIdentify(AdapterRecord* adapter, ULONG device, UCHAR command)
{
    const bool diskCommand = command == ATA_CMD_IDENTIFY;
    const UCHAR select = DeviceSelectValue(device);

    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, select);
    UCHAR status = ReadStatus(adapter);
    if (diskCommand && (status & kReadyMask) != kReadyValue) {
        if (!DiskPreCheck(adapter, device)) return false;
    }

    WriteCommandRegister(adapter, ATA_CYLINDER_HIGH, kByteCountHigh);
    WriteCommandRegister(adapter, ATA_CYLINDER_LOW, kByteCountLow);

    // Two rounds of DRQ waits around one reset: some devices answer the
    // first command only after a DEVICE RESET.
    bool drqSeen = false;
    for (int round = 0; round < 2 && !drqSeen; ++round) {
        if (round == 1) PacketDeviceReset(adapter, device);
        WaitNotBusy(adapter, StatusRegister::Alternate);
        WriteCommandRegister(adapter, ATA_COMMAND, command);
        for (ULONG attempt = 0; attempt < kDrqAttempts; ++attempt) {
            UCHAR last = 0;
            if (WaitForDataRequest(adapter, &last)) {
                drqSeen = true;
                break;
            }
            // A packet device refuses IDENTIFY DEVICE and leaves its signature.
            if (diskCommand && SignaturePresent(adapter)) return false;
            status = WaitNotBusy(adapter, StatusRegister::Alternate);
        }
    }

    if (drqSeen) {
        status = ReadStatus(adapter);  // acknowledges the interrupt
        if (SignaturePresent(adapter)) return false;
    }
    if ((status & ATA_STATUS_DRQ) == 0) return false;
    // Only IDENTIFY DEVICE judges ERR: a packet device may end IDENTIFY
    // PACKET DEVICE with ERR and DRQ together and still offer good data.
    if (diskCommand && (status & ATA_STATUS_ERR)) return false;

    WaitNotBusy(adapter, StatusRegister::Alternate);
    // IDENTIFY data always crosses by 16-bit I/O, whatever the transfer mode.
    ReadBurst16(adapter, reinterpret_cast<PUSHORT>(adapter->IdentifyBuffer), kIdentifyWords);
    ScsiPortMoveMemory(adapter->IdentifyData, adapter->IdentifyBuffer, kIdentifyDataBytes);

    if (command == ATA_CMD_IDENTIFY_PACKET) {
        // These flags are only ever raised here; a device without the
        // property leaves them as they were.
        const USHORT word0 = IdentifyWord(adapter, 0);
        if (word0 & kWord0InterruptDrq) adapter->InterruptDrq = 1;
        if ((word0 & kWord0CommandSetMask) == kWord0SequentialAccess) adapter->DeviceIsTape = 1;
    }

    // Throw away whatever the device still offers past the 256 words.
    for (ULONG drained = 0; drained < kDrainWordsMax; ++drained) {
        if ((ReadStatus(adapter) & ATA_STATUS_DRQ) == 0) break;
        ScsiPortReadPortUshort(DataRegister16(adapter));
    }

    WaitNotBusy(adapter, StatusRegister::Alternate);
    return true;
}
