// Rewriting the packet of commands a packet device does not take as they
// are: 6-byte forms to 10-byte forms, mode data routed through ModeBuffer,
// reads of other block lengths through READ CD, and the vendor CD-DA reads.
#include "frame/driver.h"
#include "packet/common.h"

namespace {

constexpr ULONG kCookedBlockSize = 2048;
constexpr ULONG kMinimumBlockSize = 2048;
constexpr UCHAR kPageFormat = 0x10;      // PF in byte 1 of MODE SELECT
constexpr UCHAR kSectorTypeCdda = 0x04;  // READ CD expected sector type
constexpr UCHAR kFieldsUserData = 0x10;  // READ CD byte 9: user data only
constexpr UCHAR kRefusalSenseLength = 0x0A;
constexpr UCHAR kDescriptorLength = 8;
constexpr UCHAR kRecoveryPage = 0x01;
// A MODE SELECT(6) list this long or shorter holds no page to send.
constexpr ULONG kHeaderAndDescriptorLength = MODE_HEADER6_LENGTH + kDescriptorLength;
// What the drive takes for FORMAT UNIT.
constexpr UCHAR kFormatUnitPacket = 0x24;

// READ CD byte 9 for a block length other than 2048: which sector fields
// make up a block of that length.
struct ReadCdFields {
    ULONG blockSize;
    UCHAR fields;
};
constexpr ReadCdFields kReadCdFields[] = {
    {2052, 0x30},  // header, user data
    {2056, 0x50},  // sub-header, user data
    {2060, 0x70},  // all headers, user data
    {2328, 0x18},  // user data, EDC and ECC
    {2336, 0x58},  // sub-header, user data, EDC and ECC
    {2340, 0x78},  // all headers, user data, EDC and ECC
    {2352, 0xF8},  // the whole raw sector
};
constexpr UCHAR kRawSectorFields = 0xF8;

UCHAR ReadCdFieldByte(ULONG blockSize)
{
    for (const ReadCdFields& row : kReadCdFields) {
        if (row.blockSize == blockSize) return row.fields;
    }
    return kRawSectorFields;
}

UCHAR Refuse(PSCSI_REQUEST_BLOCK Srb, UCHAR key, UCHAR asc, UCHAR ascq)
{
    Srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    // Autosense is claimed only when the sense buffer holds the code.
    const bool written = WriteSenseData(Srb, 0x70, key, kRefusalSenseLength, asc, ascq);
    return written ? SRB_STATUS_ERROR_WITH_SENSE : SRB_STATUS_ERROR;
}

UCHAR RefuseParameterList(PSCSI_REQUEST_BLOCK Srb)
{
    return Refuse(Srb, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_LIST, 0x00);
}

UCHAR RefuseBlockMultiple(PSCSI_REQUEST_BLOCK Srb)
{
    return Refuse(Srb, SENSE_MEDIUM_ERROR, ASC_INCOMPATIBLE_FORMAT, 0x02);
}

bool IsBlockMultiple(const AdapterRecord* adapter, const PSCSI_REQUEST_BLOCK Srb)
{
    const ULONG blockSize = adapter->BlockSize;
    return blockSize != 0 && Srb->DataTransferLength % blockSize == 0;
}

// A read of blocks longer than 2048 bytes from a CD-ROM goes out as READ CD
// with the fields that make up such a block.
void ApplyReadCdRule(AdapterRecord* adapter, bool rewrittenRead6)
{
    if (adapter->BlockSize == kCookedBlockSize) return;
    if (rewrittenRead6 && PacketDeviceType(adapter) != DEVICE_TYPE_CDROM) return;
    adapter->Packet[0] = SCSIOP_READ_CD;
    adapter->Packet[9] = ReadCdFieldByte(adapter->BlockSize);
}

UCHAR TranslateRead6(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    if (!IsBlockMultiple(adapter, Srb)) return RefuseBlockMultiple(Srb);
    UCHAR* packet = adapter->Packet;
    const UCHAR blocks = Srb->Cdb[4];
    packet[0] = SCSIOP_READ10;
    packet[1] &= 0xE0;
    packet[2] = 0;
    packet[3] = Srb->Cdb[1];
    packet[4] = Srb->Cdb[2];
    packet[5] = Srb->Cdb[3];
    packet[6] = 0;
    // A READ(6) count of 0 means 256 blocks.
    packet[7] = blocks == 0 ? 1 : 0;
    packet[8] = blocks;
    packet[9] = 0;
    ApplyReadCdRule(adapter, true);
    return SRB_STATUS_PENDING;
}

UCHAR TranslateRead10(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    if (PacketDeviceType(adapter) != DEVICE_TYPE_CDROM) return SRB_STATUS_PENDING;
    if (!IsBlockMultiple(adapter, Srb)) return RefuseBlockMultiple(Srb);
    ApplyReadCdRule(adapter, false);
    return SRB_STATUS_PENDING;
}

void TranslateSeek6(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    UCHAR* packet = adapter->Packet;
    packet[0] = SCSIOP_SEEK10;
    packet[1] &= 0xE0;
    packet[2] = 0;
    packet[3] = Srb->Cdb[1];
    packet[4] = Srb->Cdb[2];
    packet[5] = Srb->Cdb[3];
}

// Mode data comes in through ModeBuffer. The data phase may store no more
// than ModeBuffer holds, and the reshaped data (with the block descriptor
// added) must fit it too; the SRB's length moves with the cut. `extra`
// bytes beyond the caller's length are asked of the device where the answer
// shrinks in the reshaping, so that the caller's buffer still fills.
void RouteModeSenseThroughBuffer(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, ULONG extra, ULONG limit)
{
    if (Srb->DataTransferLength > MODE_BUFFER_SIZE) Srb->DataTransferLength = MODE_BUFFER_SIZE;
    ULONG length = Srb->DataTransferLength + extra;
    if (length > limit) length = limit;
    adapter->TransferLength = length > Srb->DataTransferLength ? length : Srb->DataTransferLength;
    adapter->DataPointer = ModeBuffer;
}

void SetAllocationLength10(AdapterRecord* adapter, ULONG allocation)
{
    adapter->Packet[7] = static_cast<UCHAR>(allocation >> 8);
    adapter->Packet[8] = static_cast<UCHAR>(allocation);
}

// Bytes the reshaped answer may lose against the device's: its 8-byte header
// becomes 4 in the 6-byte form, and a CD-ROM's error-recovery page loses 4.
// None when a block descriptor is inserted: that more than makes up for it.
ULONG ModeAnswerShrink(const AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, bool sixByteForm)
{
    const bool descriptor = (Srb->Cdb[1] & MODE_SENSE_DBD) == 0 && (sixByteForm || Srb->CdbLength == 10);
    if (descriptor) return 0;
    const ULONG header = sixByteForm ? MODE_HEADER10_LENGTH - MODE_HEADER6_LENGTH : 0;
    return header + (PacketDeviceType(adapter) == DEVICE_TYPE_CDROM ? RECOVERY_PAGE_CUT : 0);
}

void TranslateModeSense6(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    UCHAR* packet = adapter->Packet;
    const ULONG extra = ModeAnswerShrink(adapter, Srb, true);
    packet[0] = SCSIOP_MODE_SENSE10;
    packet[4] = 0;
    SetAllocationLength10(adapter, Srb->Cdb[4] + extra);
    adapter->ModeSenseConverted = 1;
    RouteModeSenseThroughBuffer(adapter, Srb, extra, MODE_SENSE6_DATA_LIMIT);
}

void TranslateModeSense10(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    UCHAR* packet = adapter->Packet;
    const ULONG extra = ModeAnswerShrink(adapter, Srb, false);
    ULONG allocation = ((static_cast<ULONG>(packet[7]) << 8) | packet[8]) + extra;
    if (allocation > MODE_SENSE10_DATA_LIMIT) allocation = MODE_SENSE10_DATA_LIMIT;
    SetAllocationLength10(adapter, allocation);
    RouteModeSenseThroughBuffer(adapter, Srb, extra, MODE_SENSE10_DATA_LIMIT);
}

// A parameter list is data out: a buffer the caller gave for data in (or
// for both ways) is neither read as a list nor sent, as the interrupt
// service would refuse its data phase.
bool ListGivenForDataOut(const SCSI_REQUEST_BLOCK* Srb)
{
    return (Srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0 && (Srb->SrbFlags & SRB_FLAGS_DATA_IN) == 0;
}

// The caller's parameter list: DataTransferLength bytes, nothing beyond.
struct ParameterList {
    const UCHAR* bytes;
    ULONG length;
    bool Holds(ULONG count) const { return bytes != nullptr && count <= length; }
};

ParameterList CallerList(PSCSI_REQUEST_BLOCK Srb)
{
    const UCHAR* bytes = static_cast<const UCHAR*>(Srb->DataBuffer);
    return {bytes, bytes != nullptr ? Srb->DataTransferLength : 0};
}

ULONG BlockLengthAt(const ParameterList& list, ULONG offset)
{
    return (static_cast<ULONG>(list.bytes[offset]) << 8) | list.bytes[offset + 1];
}

void CopyPages(const ParameterList& list, ULONG firstPage, ULONG listLength)
{
    const ULONG pageBytes = listLength - MODE_HEADER10_LENGTH;
    for (ULONG i = 0; i < pageBytes; ++i) ModeBuffer[MODE_HEADER10_LENGTH + i] = list.bytes[firstPage + i];
}

void SendListFromBuffer(AdapterRecord* adapter, ULONG listLength)
{
    adapter->TransferLength = listLength;
    adapter->DataPointer = ModeBuffer;
}

// Some CD-ROM drives want their error-recovery page 10 parameter bytes long
// on MODE SELECT while MODE SENSE gave the caller 6 (see reshape.cpp): four
// bytes FF 00 00 00 go back in after page 1's six, the pages after it move up.
void LengthenRecoveryPage(AdapterRecord* adapter, ULONG listLength)
{
    constexpr ULONG kPageEnd = MODE_HEADER10_LENGTH + 2 + 6;
    if (!adapter->ExtendRecoveryPage || PacketDeviceType(adapter) != DEVICE_TYPE_CDROM) return;
    if (ModeBuffer[8] != kRecoveryPage || ModeBuffer[9] != 0x06) return;
    // Only a page that the list carries whole is lengthened.
    if (listLength < kPageEnd) return;

    for (ULONG i = listLength; i-- > kPageEnd;) ModeBuffer[i + 4] = ModeBuffer[i];
    ModeBuffer[9] = 0x0A;
    ModeBuffer[kPageEnd + 0] = 0xFF;
    ModeBuffer[kPageEnd + 1] = 0x00;
    ModeBuffer[kPageEnd + 2] = 0x00;
    ModeBuffer[kPageEnd + 3] = 0x00;

    const ULONG lengthened = listLength + 4;
    adapter->TransferLength = lengthened;
    adapter->Packet[7] = static_cast<UCHAR>(lengthened >> 8);
    adapter->Packet[8] = static_cast<UCHAR>(lengthened);
}

// MODE SELECT(6) goes out as MODE SELECT(10) with an 8-byte header and no
// block descriptor; a block descriptor only sets BlockSize.
UCHAR TranslateModeSelect6(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    const ParameterList list = CallerList(Srb);
    if (!list.Holds(MODE_HEADER6_LENGTH)) return RefuseParameterList(Srb);

    const ULONG statedLength = Srb->Cdb[4];
    const ULONG descriptorLength = list.bytes[3];
    const bool hasDescriptor = descriptorLength == kDescriptorLength;
    ULONG blockLength = 0;
    if (hasDescriptor) {
        if (!list.Holds(MODE_HEADER6_LENGTH + kDescriptorLength)) return RefuseParameterList(Srb);
        blockLength = BlockLengthAt(list, 10);
        if (blockLength < kMinimumBlockSize) return RefuseParameterList(Srb);
    }
    const ULONG firstPage = hasDescriptor ? MODE_HEADER6_LENGTH + kDescriptorLength : MODE_HEADER6_LENGTH;

    bool pagesFollow = statedLength > kHeaderAndDescriptorLength;
    if (pagesFollow) {
        if (!list.Holds(firstPage + 1)) return RefuseParameterList(Srb);
        pagesFollow = list.bytes[firstPage] != 0;
    }
    if (!pagesFollow) {
        // A list that only sets the block length is answered here.
        if (!hasDescriptor) return RefuseParameterList(Srb);
        adapter->BlockSize = blockLength;
        Srb->ScsiStatus = SCSISTAT_GOOD;
        return SRB_STATUS_SUCCESS;
    }

    // The new list length: the stated one, with an 8-byte header for the
    // 4-byte one and without the descriptor. It must be a whole header, fit
    // the one length byte MODE SELECT(10) is given here, and its pages must
    // lie inside the caller's list.
    const LONG newLength = static_cast<LONG>(statedLength) + 4 - static_cast<LONG>(descriptorLength);
    if (newLength < static_cast<LONG>(MODE_HEADER10_LENGTH) || newLength > 0xFF) {
        return RefuseParameterList(Srb);
    }
    const ULONG length = static_cast<ULONG>(newLength);
    if (!list.Holds(firstPage + length - MODE_HEADER10_LENGTH)) return RefuseParameterList(Srb);

    if (hasDescriptor) adapter->BlockSize = blockLength;

    UCHAR* packet = adapter->Packet;
    packet[0] = SCSIOP_MODE_SELECT10;
    packet[1] |= kPageFormat;
    packet[2] = adapter->ModelQuirk ? list.bytes[firstPage] : 0;
    packet[4] = 0;
    packet[7] = 0;
    packet[8] = static_cast<UCHAR>(length);

    for (ULONG i = 0; i < MODE_HEADER10_LENGTH; ++i) ModeBuffer[i] = 0;
    CopyPages(list, firstPage, length);
    SendListFromBuffer(adapter, length);
    LengthenRecoveryPage(adapter, length);
    return SRB_STATUS_PENDING;
}

// MODE SELECT(10) keeps its form; the block descriptor is taken out of the
// list and only sets BlockSize.
UCHAR TranslateModeSelect10(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    const ParameterList list = CallerList(Srb);
    if (!list.Holds(MODE_HEADER10_LENGTH)) return RefuseParameterList(Srb);
    // Only the low length byte is carried over; a longer list would reach
    // the device cut short.
    if (Srb->Cdb[7] != 0) return RefuseParameterList(Srb);

    const ULONG statedLength = Srb->Cdb[8];
    const ULONG descriptorLength = list.bytes[7];
    const bool hasDescriptor = descriptorLength == kDescriptorLength;
    ULONG blockLength = 0;
    if (hasDescriptor) {
        if (!list.Holds(MODE_HEADER10_LENGTH + kDescriptorLength)) return RefuseParameterList(Srb);
        blockLength = BlockLengthAt(list, 14);
        if (blockLength < kMinimumBlockSize) return RefuseParameterList(Srb);
    }
    const ULONG firstPage = hasDescriptor ? MODE_HEADER10_LENGTH + kDescriptorLength : MODE_HEADER10_LENGTH;

    const LONG newLength = static_cast<LONG>(statedLength) - static_cast<LONG>(descriptorLength);
    if (newLength < static_cast<LONG>(MODE_HEADER10_LENGTH)) return RefuseParameterList(Srb);
    const ULONG length = static_cast<ULONG>(newLength);
    if (!list.Holds(firstPage + length - MODE_HEADER10_LENGTH)) return RefuseParameterList(Srb);

    if (hasDescriptor) adapter->BlockSize = blockLength;

    UCHAR* packet = adapter->Packet;
    packet[1] |= kPageFormat;
    if (adapter->ModelQuirk && list.Holds(firstPage + 1)) packet[2] = list.bytes[firstPage];
    packet[7] = 0;
    packet[8] = static_cast<UCHAR>(length);

    for (ULONG i = 0; i < MODE_HEADER10_LENGTH; ++i) ModeBuffer[i] = list.bytes[i];
    ModeBuffer[7] = 0;
    CopyPages(list, firstPage, length);
    SendListFromBuffer(adapter, length);
    return SRB_STATUS_PENDING;
}

// The vendor CD-DA reads carry their block count in CDB bytes 7 to 9.
void TranslateCddaRead(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, UCHAR opcode)
{
    UCHAR* packet = adapter->Packet;
    packet[0] = opcode;
    packet[1] = kSectorTypeCdda;
    packet[6] = Srb->Cdb[7];
    packet[7] = Srb->Cdb[8];
    packet[8] = Srb->Cdb[9];
    packet[9] = kFieldsUserData;
}

}  // namespace

UCHAR TranslatePacketCommand(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    switch (Srb->Cdb[0]) {
    case SCSIOP_FORMAT_UNIT:
        adapter->Packet[0] = kFormatUnitPacket;
        return SRB_STATUS_PENDING;
    case SCSIOP_READ6:
        // A sequential-access device reads with READ(6) itself: its byte 1
        // holds the FIXED bit and bytes 2 to 4 a count in its own block
        // length, which a 10-byte rewrite would garble.
        if (adapter->DeviceIsTape) return SRB_STATUS_PENDING;
        return TranslateRead6(adapter, Srb);
    case SCSIOP_SEEK6:
        TranslateSeek6(adapter, Srb);
        return SRB_STATUS_PENDING;
    case SCSIOP_MODE_SELECT6:
        if (!ListGivenForDataOut(Srb)) return SRB_STATUS_INVALID_REQUEST;
        return TranslateModeSelect6(adapter, Srb);
    case SCSIOP_MODE_SENSE6:
        TranslateModeSense6(adapter, Srb);
        return SRB_STATUS_PENDING;
    case SCSIOP_READ10:
        return TranslateRead10(adapter, Srb);
    case SCSIOP_MODE_SELECT10:
        if (!ListGivenForDataOut(Srb)) return SRB_STATUS_INVALID_REQUEST;
        return TranslateModeSelect10(adapter, Srb);
    case SCSIOP_MODE_SENSE10:
        TranslateModeSense10(adapter, Srb);
        return SRB_STATUS_PENDING;
    case SCSIOP_VENDOR_SCAN:
        adapter->Packet[0] = SCSIOP_SCAN_CD;
        return SRB_STATUS_PENDING;
    case SCSIOP_VENDOR_READ_CDDA:
    case SCSIOP_VENDOR_READ_CDDA2:
        TranslateCddaRead(adapter, Srb, SCSIOP_READ_CD);
        return SRB_STATUS_PENDING;
    case SCSIOP_VENDOR_READ_CDDA_MSF:
        TranslateCddaRead(adapter, Srb, SCSIOP_READ_CD_MSF);
        adapter->Packet[2] = 0;
        return SRB_STATUS_PENDING;
    default:
        return SRB_STATUS_PENDING;
    }
}
