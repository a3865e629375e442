// Disk sector commands: READ, WRITE and WRITE AND VERIFY in their 6-, 10-
// and 12-byte forms become READ/WRITE SECTORS or READ/WRITE MULTIPLE,
// VERIFY(10) and VERIFY(12) become READ VERIFY SECTORS. The CDB names the
// blocks; the block address goes into the command block in LBA form when
// the disk offers it, in cylinder/head/sector form otherwise.
#include "disk/sectors.h"

namespace {

constexpr ULONG kSectorBytes = 512;
constexpr ULONG kSectorWords = kSectorBytes / 2;
// One ATA command moves at most 256 sectors; the sector count register
// takes 256 as 0.
constexpr ULONG kMaxSectorsPerCommand = 256;
// The command block carries 28 bits of block address.
constexpr ULONG kLbaLimit = 1ul << 28;
constexpr ULONG kMaxCylinder = 0xFFFF;
constexpr ULONG kMaxHead = 15;          // four bits of the drive/head register
constexpr ULONG kMaxSectorNumber = 255;  // the sector number register

// Waiting for a disk to ask for the data of a write: status reads, 200 us apart.
constexpr ULONG kWriteDrqReads = 1000;
constexpr ULONG kWriteDrqStallUs = 200;

constexpr UCHAR kVerifyByteCheck = 0x02;  // VERIFY(10) byte 1: BYTCHK

constexpr UCHAR kSenseCurrentError = 0x70;
constexpr UCHAR kSenseAdditionalLength = 0x0A;  // the standard 18-byte form

struct DiskAddress {
    bool Lba;
    UCHAR SectorNumber;
    UCHAR CylinderLow;
    UCHAR CylinderHigh;
    UCHAR DriveHead;
};

// The CDB's form by its operation code group: 6-byte commands (group 0)
// carry a 21-bit address and an 8-bit count (0 is 256), 10-byte ones a
// 32-bit address and a 16-bit count, 12-byte ones a 32-bit count.
constexpr UCHAR kGroupShift = 5;
constexpr UCHAR kGroup6 = 0;
constexpr UCHAR kGroup12 = 5;
constexpr UCHAR kAddress6HighBits = 0x1F;
constexpr ULONG kCount6Zero = 256;

UCHAR CdbGroup(const SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR>(srb->Cdb[0] >> kGroupShift); }

ULONG BigEndian(const UCHAR* bytes, ULONG count)
{
    ULONG value = 0;
    for (ULONG i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

ULONG CdbBlockAddress(const SCSI_REQUEST_BLOCK* srb)
{
    if (CdbGroup(srb) == kGroup6) {
        return ((ULONG{srb->Cdb[1]} & kAddress6HighBits) << 16) | (ULONG{srb->Cdb[2]} << 8) | srb->Cdb[3];
    }
    return BigEndian(&srb->Cdb[2], 4);
}

ULONG CdbBlockCount(const SCSI_REQUEST_BLOCK* srb)
{
    switch (CdbGroup(srb)) {
    case kGroup6: return srb->Cdb[4] == 0 ? kCount6Zero : srb->Cdb[4];
    case kGroup12: return BigEndian(&srb->Cdb[6], 4);
    default: return BigEndian(&srb->Cdb[7], 2);
    }
}

// IDENTIFY words of the capacities.
constexpr unsigned kWordCurrentCapacity = 57;
constexpr unsigned kWordTotalLbaSectors = 60;

ULONG IdentifyDword(const AdapterRecord* adapter, unsigned low)
{
    return ULONG{IdentifyWord(adapter, low)} | (ULONG{IdentifyWord(adapter, low + 1)} << 16);
}

// The command block values that address the request's first block. False
// when the address cannot be expressed: 28 bits of LBA exceeded, or a
// cylinder, head or sector number that does not fit its register (or a
// geometry without heads or sectors to divide by).
bool LocateBlock(const AdapterRecord* adapter, const SCSI_REQUEST_BLOCK* srb, DiskAddress* out)
{
    const ULONG block = CdbBlockAddress(srb);
    if (DiskUsesLba(adapter)) {
        if (block >= kLbaLimit) return false;
        out->Lba = true;
        out->SectorNumber = static_cast<UCHAR>(block);
        out->CylinderLow = static_cast<UCHAR>(block >> 8);
        out->CylinderHigh = static_cast<UCHAR>(block >> 16);
        out->DriveHead = static_cast<UCHAR>(ATA_SELECT_LBA | (block >> 24));
        return true;
    }
    const ULONG heads = IdentifyWord(adapter, IDENTIFY_WORD_HEADS);
    const ULONG sectors = IdentifyWord(adapter, IDENTIFY_WORD_SECTORS);
    if (heads == 0 || sectors == 0) return false;
    const ULONG sectorNumber = block % sectors + 1;
    const ULONG cylinder = block / (heads * sectors);
    const ULONG head = (block / sectors) % heads;
    if (sectorNumber > kMaxSectorNumber || cylinder > kMaxCylinder || head > kMaxHead) return false;
    out->Lba = false;
    out->SectorNumber = static_cast<UCHAR>(sectorNumber);
    out->CylinderLow = static_cast<UCHAR>(cylinder);
    out->CylinderHigh = static_cast<UCHAR>(cylinder >> 8);
    out->DriveHead = static_cast<UCHAR>(ATA_SELECT_DEVICE0 | head);
    return true;
}

// CHECK CONDITION, ILLEGAL REQUEST with the given additional sense code.
// Autosense is claimed only when the sense buffer holds the code. The
// INFORMATION field is not claimed valid (0x70), whatever byte 0 held before.
UCHAR RefuseIllegalRequest(PSCSI_REQUEST_BLOCK srb, UCHAR asc)
{
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    const bool senseWritten =
        WriteSenseData(srb, kSenseCurrentError, SENSE_ILLEGAL_REQUEST, kSenseAdditionalLength, asc, 0);
    return senseWritten ? SRB_STATUS_ERROR_WITH_SENSE : SRB_STATUS_ERROR;
}

bool IsVerify(const SCSI_REQUEST_BLOCK* srb)
{
    return srb->Cdb[0] == SCSIOP_VERIFY10 || srb->Cdb[0] == SCSIOP_VERIFY12;
}

// A read must ask for data in; a write for data out and not in, as the
// interrupt service chooses its phase by the same flags.
bool DirectionFits(const SCSI_REQUEST_BLOCK* srb)
{
    const bool in = (srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0;
    const bool out = (srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0;
    if (IsDiskRead(srb->Cdb[0])) return in;
    return out && !in;
}

void WriteSectorCount(AdapterRecord* adapter, ULONG sectors)
{
    // 256 sectors go as 0.
    WriteCommandRegister(adapter, ATA_SECTOR_COUNT, static_cast<UCHAR>(sectors));
}

void WriteAddressLbaOrder(AdapterRecord* adapter, const DiskAddress& address)
{
    WriteCommandRegister(adapter, ATA_SECTOR_NUMBER, address.SectorNumber);
    WriteCommandRegister(adapter, ATA_CYLINDER_LOW, address.CylinderLow);
    WriteCommandRegister(adapter, ATA_CYLINDER_HIGH, address.CylinderHigh);
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, address.DriveHead);
}

void WriteAddressChsOrder(AdapterRecord* adapter, const DiskAddress& address)
{
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, address.DriveHead);
    WriteCommandRegister(adapter, ATA_SECTOR_NUMBER, address.SectorNumber);
    WriteCommandRegister(adapter, ATA_CYLINDER_LOW, address.CylinderLow);
    WriteCommandRegister(adapter, ATA_CYLINDER_HIGH, address.CylinderHigh);
}

// A write that cannot go on ends with `status`: no data is left to move,
// and the completion takes the request out of progress.
UCHAR AbandonWrite(AdapterRecord* adapter, UCHAR status)
{
    adapter->WordsLeft = 0;
    return status;
}

}  // namespace

bool DiskUsesLba(const AdapterRecord* adapter)
{
    return (IdentifyWord(adapter, IDENTIFY_WORD_CAPABILITIES) & IDENTIFY_LBA_SUPPORTED) != 0;
}

bool IsDiskRead(UCHAR opcode)
{
    return opcode == SCSIOP_READ6 || opcode == SCSIOP_READ10 || opcode == SCSIOP_READ12;
}

ULONG DiskRequestBytes(const SCSI_REQUEST_BLOCK* Srb)
{
    switch (Srb->Cdb[0]) {
    case SCSIOP_READ6:
    case SCSIOP_WRITE6:
    case SCSIOP_READ10:
    case SCSIOP_WRITE10:
    case SCSIOP_WRITE_VERIFY10:
    case SCSIOP_READ12:
    case SCSIOP_WRITE12:
    case SCSIOP_WRITE_VERIFY12: {
        const ULONG count = CdbBlockCount(Srb);
        // More than one command's worth is never started (CheckDiskRequest).
        return count <= kMaxSectorsPerCommand ? count * kSectorBytes : Srb->DataTransferLength;
    }
    default:
        return Srb->DataTransferLength;
    }
}

UCHAR CheckDiskRequest(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    // The CDB names the blocks, at most one command's worth.
    const ULONG count = CdbBlockCount(Srb);
    if (count > kMaxSectorsPerCommand) return RefuseIllegalRequest(Srb, ASC_INVALID_FIELD_IN_CDB);
    if (IsVerify(Srb)) {
        // A verify moves no data: DataTransferLength plays no part.
        if ((Srb->Cdb[1] & kVerifyByteCheck) != 0) {
            return RefuseIllegalRequest(Srb, ASC_INVALID_FIELD_IN_CDB);
        }
        if (count == 0) return SRB_STATUS_SUCCESS;
    } else {
        // A buffer too small for the blocks would be read past or written
        // from beyond its end; a larger one is served in part, as an underrun.
        const ULONG bytes = count * kSectorBytes;
        if (Srb->DataTransferLength < bytes) return RefuseIllegalRequest(Srb, ASC_INVALID_FIELD_IN_CDB);
        if (count == 0) {
            if (Srb->DataTransferLength == 0) return SRB_STATUS_SUCCESS;
            Srb->DataTransferLength = 0;
            return SRB_STATUS_DATA_OVERRUN;
        }
        if (!DirectionFits(Srb) || Srb->DataBuffer == nullptr) return SRB_STATUS_INVALID_REQUEST;
    }
    DiskAddress address;
    if (!LocateBlock(adapter, Srb, &address)) return RefuseIllegalRequest(Srb, ASC_LBA_OUT_OF_RANGE);
    return SRB_STATUS_PENDING;
}

ULONG LbaCapacity(const AdapterRecord* adapter) { return IdentifyDword(adapter, kWordTotalLbaSectors); }

ULONG ChsCapacity(const AdapterRecord* adapter)
{
    return ULONG{IdentifyWord(adapter, IDENTIFY_WORD_CYLINDERS)} * IdentifyWord(adapter, IDENTIFY_WORD_HEADS) *
           IdentifyWord(adapter, IDENTIFY_WORD_SECTORS);
}

ULONG CurrentCapacity(const AdapterRecord* adapter) { return IdentifyDword(adapter, kWordCurrentCapacity); }

ULONG DiskBlocks(const AdapterRecord* adapter)
{
    if (DiskUsesLba(adapter)) return LbaCapacity(adapter);
    return DiskIsRemovable(adapter) ? CurrentCapacity(adapter) : ChsCapacity(adapter);
}

UCHAR CheckDiskRange(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    const ULONG capacity = DiskBlocks(adapter);
    if (capacity == 0) return SRB_STATUS_PENDING;
    // The first block and the count, compared without a sum that could wrap.
    const ULONG first = CdbBlockAddress(Srb);
    const ULONG count = CdbBlockCount(Srb);
    if (first >= capacity || count > capacity - first) {
        return RefuseIllegalRequest(Srb, ASC_LBA_OUT_OF_RANGE);
    }
    return SRB_STATUS_PENDING;
}

bool FailedBlockAddress(AdapterRecord* adapter, const SCSI_REQUEST_BLOCK* Srb, ULONG* block)
{
    const ULONG sectorNumber = ReadCommandRegister(adapter, ATA_SECTOR_NUMBER);
    const ULONG cylinderLow = ReadCommandRegister(adapter, ATA_CYLINDER_LOW);
    const ULONG cylinderHigh = ReadCommandRegister(adapter, ATA_CYLINDER_HIGH);
    const ULONG low = ReadCommandRegister(adapter, ATA_DRIVE_HEAD) & 0x0F;

    ULONG address = 0;
    if (DiskUsesLba(adapter)) {
        address = (low << 24) | (cylinderHigh << 16) | (cylinderLow << 8) | sectorNumber;
    } else {
        // Back from cylinder, head and sector with the geometry LocateBlock
        // divided by; a sector, head or product outside it is no address.
        const ULONG heads = IdentifyWord(adapter, IDENTIFY_WORD_HEADS);
        const ULONG sectors = IdentifyWord(adapter, IDENTIFY_WORD_SECTORS);
        if (sectorNumber == 0 || sectorNumber > sectors || low >= heads) return false;
        const ULONG cylinder = (cylinderHigh << 8) | cylinderLow;
        const ULONG withinCylinder = low * sectors + sectorNumber - 1;
        const ULONG perCylinder = heads * sectors;
        if (cylinder > (ULONG{0xFFFFFFFF} - withinCylinder) / perCylinder) return false;
        address = cylinder * perCylinder + withinCylinder;
    }
    // Only a block of the request itself is an answer the caller can use.
    const ULONG first = CdbBlockAddress(Srb);
    if (address < first || address - first >= CdbBlockCount(Srb)) return false;
    *block = address;
    return true;
}

UCHAR StartDiskTransfer(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    UCHAR check = CheckDiskRequest(adapter, Srb);
    if (check != SRB_STATUS_PENDING) return check;
    check = CheckDiskRange(adapter, Srb);
    if (check != SRB_STATUS_PENDING) return check;
    DiskAddress address;
    LocateBlock(adapter, Srb, &address);

    if (WaitNotBusy(adapter, StatusRegister::Alternate) & ATA_STATUS_BSY) return SRB_STATUS_BUSY;

    adapter->DataPointer = static_cast<PUCHAR>(Srb->DataBuffer);
    // The blocks the CDB names move; the rest of a larger buffer stays as it was.
    const ULONG sectors = CdbBlockCount(Srb);
    adapter->WordsLeft = static_cast<LONG>(sectors * kSectorWords);
    adapter->ExpectingInterrupt = 1;

    WriteSectorCount(adapter, sectors);
    if (address.Lba) {
        WriteAddressLbaOrder(adapter, address);
    } else {
        WriteAddressChsOrder(adapter, address);
    }

    const bool multiple = adapter->MultipleBlockCount != 0;
    adapter->SectorCommandStarted = 1;
    if (IsDiskRead(Srb->Cdb[0])) {
        WriteCommandRegister(adapter, ATA_COMMAND,
                             multiple ? ATA_CMD_READ_MULTIPLE : ATA_CMD_READ_SECTORS);
        return SRB_STATUS_PENDING;
    }

    // A PIO write raises no interrupt before its first block: that block
    // (and with PollDataBlocks every further one) goes out from here.
    const ULONG blockWords =
        multiple ? kSectorWords * adapter->MultipleBlockCount : kSectorWords;
    WriteCommandRegister(adapter, ATA_COMMAND,
                         multiple ? ATA_CMD_WRITE_MULTIPLE : ATA_CMD_WRITE_SECTORS);

    if (WaitNotBusy(adapter, StatusRegister::Status) & ATA_STATUS_BSY) {
        return AbandonWrite(adapter, SRB_STATUS_BUSY);
    }

    bool drq = false;
    for (ULONG read = 0; read < kWriteDrqReads; ++read) {
        if (ReadStatus(adapter) & ATA_STATUS_DRQ) {
            drq = true;
            break;
        }
        ScsiPortStallExecution(kWriteDrqStallUs);
    }
    if (!drq) return AbandonWrite(adapter, SRB_STATUS_TIMEOUT);

    // The disk may pause between blocks without asking for data or
    // reporting an error; such a pause gets the same bound as the first
    // DRQ above before the write is given up.
    ULONG idlePolls = 0;
    while (adapter->WordsLeft > 0) {
        ULONG words = blockWords;
        if (static_cast<ULONG>(adapter->WordsLeft) < words) words = adapter->WordsLeft;
        const UCHAR status = WaitNotBusy(adapter, StatusRegister::Status);
        // Still busy after the whole wait: given up as after the command.
        if (status & ATA_STATUS_BSY) return AbandonWrite(adapter, SRB_STATUS_BUSY);
        if (status & ATA_STATUS_ERR) return SRB_STATUS_PENDING;
        if (status & ATA_STATUS_DRQ) {
            WriteDataBlock(adapter, words);
            // A block written to a card that has gone reached nothing.
            if (ReadAltStatus(adapter) == ATA_BUS_FLOATING) {
                return AbandonWrite(adapter, SRB_STATUS_NO_DEVICE);
            }
            adapter->DataPointer += 2 * words;
            adapter->WordsLeft -= static_cast<LONG>(words);
            if (!adapter->PollDataBlocks) return SRB_STATUS_PENDING;
            idlePolls = 0;
            continue;
        }
        if (++idlePolls >= kWriteDrqReads) return AbandonWrite(adapter, SRB_STATUS_TIMEOUT);
        ScsiPortStallExecution(kWriteDrqStallUs);
    }
    return SRB_STATUS_PENDING;
}

UCHAR StartDiskVerify(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    UCHAR check = CheckDiskRequest(adapter, Srb);
    if (check != SRB_STATUS_PENDING) return check;
    check = CheckDiskRange(adapter, Srb);
    if (check != SRB_STATUS_PENDING) return check;
    DiskAddress address;
    LocateBlock(adapter, Srb, &address);

    adapter->DataPointer = static_cast<PUCHAR>(Srb->DataBuffer);
    adapter->WordsLeft = 0;  // nothing moves: the status alone ends the request
    adapter->ExpectingInterrupt = 1;

    WriteSectorCount(adapter, CdbBlockCount(Srb));
    WriteAddressLbaOrder(adapter, address);
    adapter->SectorCommandStarted = 1;
    WriteCommandRegister(adapter, ATA_COMMAND, ATA_CMD_READ_VERIFY);
    return SRB_STATUS_PENDING;
}
