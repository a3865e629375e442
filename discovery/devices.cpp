// Device discovery at initialisation: what stands at device 0, its flags,
// and the set-up of a disk (geometry, drive parameters, multiple count).
#include "discovery/select.h"
#include "frame/driver.h"

namespace {

constexpr ULONG kBlockSizeDefault = 2048;

constexpr unsigned kWordCylinders = 1;
constexpr unsigned kWordHeads = 3;
constexpr unsigned kWordSectors = 6;
constexpr unsigned kWordModel = 27;
constexpr unsigned kWordMaxMultiple = 47;
constexpr unsigned kWordCapabilities = 49;
constexpr unsigned kWordLbaLow = 60;
constexpr unsigned kWordLbaHigh = 61;
constexpr USHORT kCapabilityLba = 0x0200;

// Disks smaller than this get the fixed 17-sector, 8-head translation on
// the fixed-geometry platform.
constexpr ULONG kFixedGeometryLimit = 0x880000;
constexpr USHORT kFixedHeads = 8;
constexpr USHORT kFixedSectors = 17;
// Translation used when a disk reports no heads or no sectors per track
// (an LBA-only device): the usual 16 heads of 63 sectors.
constexpr USHORT kFallbackHeads = 16;
constexpr USHORT kFallbackSectors = 63;

constexpr ULONG kParameterReads = 65535;
constexpr ULONG kParameterStallUs = 20;
constexpr UCHAR kParameterReadyMask = 0xFD;
constexpr UCHAR kParameterReadyValue = 0x50;

// The largest count a one-byte sector count register can hold as a power
// of two; the doubling search stops there.
constexpr ULONG kMultipleCountCeiling = 128;

constexpr ULONG kResetPulseUs = 50000;

// Character i of the IDENTIFY model text (first character of each word in
// its high byte).
char ModelChar(const AdapterRecord* adapter, unsigned i)
{
    const USHORT word = IdentifyWord(adapter, kWordModel + i / 2);
    return static_cast<char>((i % 2) ? (word & 0xFF) : (word >> 8));
}

bool ModelMatches(const AdapterRecord* adapter, const char* pattern)
{
    // '?' matches any character.
    for (unsigned i = 0; pattern[i] != '\0'; ++i) {
        if (pattern[i] != '?' && ModelChar(adapter, i) != pattern[i]) return false;
    }
    return true;
}

void ApplyModelPatterns(AdapterRecord* adapter)
{
    if (ModelMatches(adapter, "UJD?110")) {
        adapter->ModelQuirk = 1;
        adapter->ExtendTimeouts = 1;
    }
    if (ModelMatches(adapter, "LF-")) adapter->ExtendRecoveryPage = 1;
}

ULONG DiskCapacity(const AdapterRecord* adapter)
{
    if (IdentifyWord(adapter, kWordCapabilities) & kCapabilityLba) {
        return static_cast<ULONG>(IdentifyWord(adapter, kWordLbaLow)) |
               (static_cast<ULONG>(IdentifyWord(adapter, kWordLbaHigh)) << 16);
    }
    return static_cast<ULONG>(IdentifyWord(adapter, kWordCylinders)) *
           IdentifyWord(adapter, kWordHeads) * IdentifyWord(adapter, kWordSectors);
}

// Rewrites words 1, 3 and 6 with the geometry the driver will use. Returns
// true when the geometry counts as replaced: the disk is then left with its
// own parameters and multiple mode untouched.
bool SettleDiskGeometry(AdapterRecord* adapter)
{
    const ULONG capacity = DiskCapacity(adapter);
    USHORT sectors = IdentifyWord(adapter, kWordSectors);
    USHORT heads = IdentifyWord(adapter, kWordHeads);
    bool replaced = false;

    if (sectors == 53 && heads == 7) {
        sectors = 52;
        heads = 14;
    }
    if (sectors == 53 && heads == 15) sectors = 52;
    if (sectors == 54 && heads == 7) {
        sectors = 63;
        heads = 16;
        replaced = true;
    }
    if (FixedGeometryPlatform != 0 && capacity < kFixedGeometryLimit) {
        sectors = kFixedSectors;
        heads = kFixedHeads;
    }
    if (heads == 0 || sectors == 0) {
        // Note: a device that reports only an LBA count gives no geometry to
        // divide by; it gets the usual translation, and INITIALIZE DEVICE
        // PARAMETERS then programs the disk with it.
        heads = kFallbackHeads;
        sectors = kFallbackSectors;
    }

    const ULONG perCylinder = static_cast<ULONG>(heads) * sectors;
    SetIdentifyWord(adapter, kWordCylinders, static_cast<USHORT>(capacity / perCylinder));
    SetIdentifyWord(adapter, kWordHeads, heads);
    SetIdentifyWord(adapter, kWordSectors, sectors);
    return replaced;
}

void SetUpDisk(AdapterRecord* adapter, ULONG device)
{
    if (SettleDiskGeometry(adapter)) return;

    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, DeviceSelectValue(device));
    if (ReadAltStatus(adapter) & ATA_STATUS_ERR) SoftResetWaitNotBusy(adapter);

    if (!InitDeviceParameters(adapter, device)) {
        adapter->DevicePresent = 0;
        return;
    }
    if (adapter->NoMultiple != 0 || (IdentifyWord(adapter, kWordMaxMultiple) & 0xFF) == 0) {
        adapter->MultipleBlockCount = 0;
    } else {
        ChooseMultipleCount(adapter, device);
    }
}

bool SignaturePresent(AdapterRecord* adapter)
{
    const UCHAR low = ReadCommandRegister(adapter, ATA_CYLINDER_LOW);
    const UCHAR high = ReadCommandRegister(adapter, ATA_CYLINDER_HIGH);
    return low == ATAPI_SIGNATURE_LOW && high == ATAPI_SIGNATURE_HIGH;
}

void ResetAndSettle(AdapterRecord* adapter, ULONG device)
{
    PacketDeviceReset(adapter, device);
    WaitNotBusy(adapter, StatusRegister::Alternate);
}

// Probes the device: true when something answered IDENTIFY.
bool ProbeDevice(AdapterRecord* adapter, ULONG device)
{
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, DeviceSelectValue(device));
    if (ReadAltStatus(adapter) == ATA_BUS_FLOATING) return false;

    if (SignaturePresent(adapter)) {
        ResetAndSettle(adapter, device);
    } else if (IssueIdentify(adapter, device, ATA_CMD_IDENTIFY)) {
        adapter->DevicePresent = 1;
        adapter->DeviceIsAtapi = 0;
        return true;
    } else {
        ResetAndSettle(adapter, device);
        if (!SignaturePresent(adapter)) return false;
    }

    if (!IssueIdentify(adapter, device, ATA_CMD_IDENTIFY_PACKET)) {
        adapter->DevicePresent = 0;
        return false;
    }
    adapter->DeviceIsAtapi = 1;
    adapter->DevicePresent = 1;
    adapter->ModelQuirk = 0;
    adapter->ExtendTimeouts = 0;
    adapter->ExtendRecoveryPage = 0;
    adapter->BlockSize = kBlockSizeDefault;
    ApplyModelPatterns(adapter);
    return true;
}

}  // namespace

bool DiscoverDevices(AdapterRecord* adapter, ULONG device)
{
    adapter->ExpectingInterrupt = 0;
    adapter->CurrentSrb = nullptr;

    const bool found = ProbeDevice(adapter, device);
    if (found && adapter->DevicePresent == 1 && adapter->DeviceIsAtapi == 0) {
        SetUpDisk(adapter, device);
    }

    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, DeviceSelectValue(device));
    if (!found) {
        // Nothing answered: leave the bus with a reset pulse, without waiting.
        WriteControlRegister(adapter, ATA_DEVICE_CONTROL, ATA_CONTROL_RESET);
        ScsiPortStallExecution(kResetPulseUs);
        WriteControlRegister(adapter, ATA_DEVICE_CONTROL, ATA_CONTROL_IDLE);
    }
    return found;
}

bool InitDeviceParameters(AdapterRecord* adapter, ULONG device)
{
    // Heads minus one in the low nibble and the device in bit 4; no 0xA0
    // here, unlike every other select.
    const UCHAR heads = static_cast<UCHAR>(IdentifyWord(adapter, kWordHeads));
    const UCHAR driveHead =
        static_cast<UCHAR>(((heads - 1u) & 0x0F) | ((device & 1u) << 4));
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, driveHead);
    WriteCommandRegister(adapter, ATA_SECTOR_COUNT,
                         static_cast<UCHAR>(IdentifyWord(adapter, kWordSectors)));
    WriteCommandRegister(adapter, ATA_COMMAND, ATA_CMD_INIT_PARAMETERS);

    for (ULONG read = 0; read < kParameterReads; ++read) {
        const UCHAR status = ReadStatus(adapter);
        if (status & ATA_STATUS_ERR) return false;
        if ((status & kParameterReadyMask) == kParameterReadyValue) return true;
        ScsiPortStallExecution(kParameterStallUs);
    }
    return false;
}

namespace {

// One SET MULTIPLE MODE trial; true when the disk accepted the count.
bool TrySetMultiple(AdapterRecord* adapter, ULONG count)
{
    WriteCommandRegister(adapter, ATA_SECTOR_COUNT, static_cast<UCHAR>(count));
    WriteCommandRegister(adapter, ATA_COMMAND, ATA_CMD_SET_MULTIPLE);
    return (WaitNotBusy(adapter, StatusRegister::Status) & ATA_STATUS_ERR) == 0;
}

}  // namespace

void ChooseMultipleCount(AdapterRecord* adapter, ULONG device)
{
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, DeviceSelectValue(device));

    // Double while the disk accepts and the next count stays within the
    // limit; n ends one doubling past the largest accepted count. 128 is the
    // last count the sector count register can take, so a disk that accepts
    // 128 stops there and keeps it.
    ULONG n = 2;
    while (TrySetMultiple(adapter, n)) {
        n *= 2;
        if (n > adapter->MaxMultiple || n > kMultipleCountCeiling) break;
    }

    n /= 2;
    if (n != 0 && !TrySetMultiple(adapter, n)) n = 0;

    WriteControlRegister(adapter, ATA_DEVICE_CONTROL, ATA_CONTROL_IDLE);
    adapter->MultipleBlockCount = static_cast<UCHAR>(n);
}
