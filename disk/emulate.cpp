// Disk command emulation: a SCSI request carried out on an ATA disk. The
// identification data answers INQUIRY, MODE SENSE and READ CAPACITY;
// removable-medium commands become ATA media commands (and succeed at once
// on a fixed disk); reads, writes and verifies become sector commands.
#include "disk/sectors.h"

namespace {

// What a command does on one kind of disk.
enum class DiskAction : UCHAR {
    Succeed,        // nothing to do on this disk
    MediaStatus,    // GET MEDIA STATUS, on the select of the preamble
    Format,         // the format command (removable) or nothing (fixed), no data
    FormatNothing,  // fixed disk: no data and nothing to do
    StartStop,      // START clear: MEDIA EJECT; set: nothing
    MediumRemoval,  // MEDIA LOCK or MEDIA UNLOCK by the prevent bit
    Inquiry,
    ModeSense,
    ReadCapacity,
    Transfer,
    Verify,
};

struct DiskCommand {
    UCHAR Opcode;
    DiskAction Removable;
    DiskAction Fixed;
};

constexpr DiskCommand kDiskCommands[] = {
    {SCSIOP_TEST_UNIT_READY, DiskAction::MediaStatus, DiskAction::Succeed},
    {SCSIOP_FORMAT_UNIT, DiskAction::Format, DiskAction::FormatNothing},
    {SCSIOP_INQUIRY, DiskAction::Inquiry, DiskAction::Inquiry},
    {SCSIOP_MODE_SENSE6, DiskAction::ModeSense, DiskAction::ModeSense},
    {SCSIOP_MODE_SENSE10, DiskAction::ModeSense, DiskAction::ModeSense},
    {SCSIOP_START_STOP_UNIT, DiskAction::StartStop, DiskAction::Succeed},
    {SCSIOP_MEDIUM_REMOVAL, DiskAction::MediumRemoval, DiskAction::Succeed},
    {SCSIOP_READ_CAPACITY, DiskAction::ReadCapacity, DiskAction::ReadCapacity},
    {SCSIOP_READ6, DiskAction::Transfer, DiskAction::Transfer},
    {SCSIOP_WRITE6, DiskAction::Transfer, DiskAction::Transfer},
    {SCSIOP_READ10, DiskAction::Transfer, DiskAction::Transfer},
    {SCSIOP_WRITE10, DiskAction::Transfer, DiskAction::Transfer},
    {SCSIOP_WRITE_VERIFY10, DiskAction::Transfer, DiskAction::Transfer},
    {SCSIOP_VERIFY10, DiskAction::Verify, DiskAction::Verify},
    {SCSIOP_READ12, DiskAction::Transfer, DiskAction::Transfer},
    {SCSIOP_WRITE12, DiskAction::Transfer, DiskAction::Transfer},
    {SCSIOP_WRITE_VERIFY12, DiskAction::Transfer, DiskAction::Transfer},
    {SCSIOP_VERIFY12, DiskAction::Verify, DiskAction::Verify},
};

const DiskCommand* FindDiskCommand(UCHAR opcode)
{
    for (const DiskCommand& command : kDiskCommands) {
        if (command.Opcode == opcode) return &command;
    }
    return nullptr;
}

// IDENTIFY words used here (the geometry words come with disk/sectors.h).
constexpr unsigned kWordFirmware = 23;
constexpr unsigned kWordModel = 27;
constexpr ULONG kIdentifyWords = 256;
constexpr ULONG kIdentifyDataBytes = sizeof(AdapterRecord::IdentifyData);

constexpr UCHAR kStartBit = 0x01;    // START STOP UNIT byte 4
constexpr UCHAR kPreventBit = 0x01;  // PREVENT ALLOW MEDIUM REMOVAL byte 4
constexpr ULONG kPollTimerUs = 1000;
constexpr ULONG kFdisk95Limit = 0xFFFFFF;

// INQUIRY data: direct-access device, no version, vendor and product from
// the model text, revision from the firmware text. The additional length
// counts the bytes after byte 4, so that a caller finds the vendor, product
// and revision fields inside the data.
constexpr ULONG kInquiryBytes = 36;
constexpr ULONG kInquiryRemovable = 1;
constexpr ULONG kInquiryAdditionalLength = 4;
constexpr ULONG kInquiryModel = 8;      // 20 model characters
constexpr ULONG kInquiryModelChars = 20;
constexpr ULONG kInquiryPadding = 28;   // four spaces end the product field
constexpr ULONG kInquiryRevision = 32;  // 4 firmware characters
constexpr ULONG kInquiryRevisionChars = 4;

// MODE SENSE(6) data: header, one block descriptor and the pages 0x01,
// 0x03 and 0x04. The template holds the fixed values; the geometry is
// filled in at the offsets below. MODE SENSE(10) gets the same behind the
// 8-byte header of its form.
constexpr ULONG kModeSenseBytes = 64;
constexpr UCHAR kModeSenseTemplate[kModeSenseBytes] = {
    // 0: header: mode data length, the bytes after byte 0 (63, whatever the
    // allocation length); block descriptor length 8
    kModeSenseBytes - 1, 0x00, 0x00, 0x08,
    // 4: block descriptor: density 0, number of blocks (filled in), block length 512
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
    // 12: page 0x01 read-write error recovery, 6 bytes: read retry count 3
    0x81, 0x06, 0x00, 0x03, 0x00, 0x00, 0x00, 0xFF,
    // 20: page 0x03 format device, 22 bytes: tracks per zone (23), sectors per track (31)
    0x83, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 44: page 0x04 rigid disk geometry, 18 bytes: cylinders (46..48), heads (49)
    0x04, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
constexpr ULONG kModeBlockCount = 5;      // 3 bytes, big-endian
constexpr ULONG kModeTracksPerZone = 23;
constexpr ULONG kModeSectorsPerTrack = 31;
constexpr ULONG kModeCylinders = 47;      // 2 bytes, big-endian
constexpr ULONG kModeHeads = 49;
constexpr ULONG kModeBlockCountLimit = 0xFFFFFF;

constexpr ULONG kModeHeader6Bytes = 4;
constexpr ULONG kModeHeader10Bytes = 8;
constexpr ULONG kModeSense10Bytes = kModeSenseBytes - kModeHeader6Bytes + kModeHeader10Bytes;

constexpr ULONG kCapacityBytes = 8;

// Room for a reply: the request's buffer, cut at DataTransferLength.
ULONG ReplyRoom(const SCSI_REQUEST_BLOCK* srb)
{
    return srb->DataBuffer != nullptr ? srb->DataTransferLength : 0;
}

// The reply of `length` bytes is in the buffer, or as much of it as the
// room holds: a longer buffer is an underrun, reported as the packet path
// reports a short answer (DataTransferLength lowered to the bytes answered).
UCHAR Answered(PSCSI_REQUEST_BLOCK srb, ULONG length)
{
    const ULONG room = ReplyRoom(srb);
    const ULONG stored = length < room ? length : room;
    if (stored >= srb->DataTransferLength) return SRB_STATUS_SUCCESS;
    srb->DataTransferLength = stored;
    return SRB_STATUS_DATA_OVERRUN;
}

// Stores a reply of `length` bytes, cut to the room; with `clearFirst` the
// whole room is cleared before. Nothing beyond DataTransferLength is written.
UCHAR StoreReply(PSCSI_REQUEST_BLOCK srb, const UCHAR* reply, ULONG length, bool clearFirst)
{
    PUCHAR buffer = static_cast<PUCHAR>(srb->DataBuffer);
    const ULONG room = ReplyRoom(srb);
    if (clearFirst) {
        for (ULONG i = 0; i < room; ++i) buffer[i] = 0;
    }
    for (ULONG i = 0; i < length && i < room; ++i) buffer[i] = reply[i];
    return Answered(srb, length);
}

// Character i of an ATA text field starting at word `first`: the high byte
// of each word comes first.
UCHAR IdentifyTextChar(const AdapterRecord* adapter, unsigned first, unsigned i)
{
    const USHORT word = IdentifyWord(adapter, first + i / 2);
    return static_cast<UCHAR>((i % 2 == 0) ? (word >> 8) : word);
}

ULONG Geometry(const AdapterRecord* adapter, unsigned word) { return IdentifyWord(adapter, word); }

UCHAR AnswerInquiry(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb)
{
    if (srb->Lun != 0 || !adapter->DevicePresent) return SRB_STATUS_SELECTION_TIMEOUT;
    UCHAR data[kInquiryBytes] = {};
    data[kInquiryRemovable] = DiskIsRemovable(adapter) ? 0x80 : 0x00;
    data[kInquiryAdditionalLength] = kInquiryBytes - (kInquiryAdditionalLength + 1);
    for (unsigned i = 0; i < kInquiryModelChars; ++i) {
        data[kInquiryModel + i] = IdentifyTextChar(adapter, kWordModel, i);
    }
    for (ULONG i = kInquiryPadding; i < kInquiryRevision; ++i) data[i] = ' ';
    for (unsigned i = 0; i < kInquiryRevisionChars; ++i) {
        data[kInquiryRevision + i] = IdentifyTextChar(adapter, kWordFirmware, i);
    }
    return StoreReply(srb, data, kInquiryBytes, true);
}

UCHAR AnswerModeSense(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb)
{
    UCHAR data[kModeSenseBytes];
    for (ULONG i = 0; i < kModeSenseBytes; ++i) data[i] = kModeSenseTemplate[i];

    ULONG blocks = ChsCapacity(adapter) - 1;
    if (blocks >= kModeBlockCountLimit) blocks = kModeBlockCountLimit;
    const ULONG cylinders = Geometry(adapter, IDENTIFY_WORD_CYLINDERS);
    const UCHAR heads = static_cast<UCHAR>(Geometry(adapter, IDENTIFY_WORD_HEADS));
    const UCHAR sectors = static_cast<UCHAR>(Geometry(adapter, IDENTIFY_WORD_SECTORS));

    data[kModeBlockCount] = static_cast<UCHAR>(blocks >> 16);
    data[kModeBlockCount + 1] = static_cast<UCHAR>(blocks >> 8);
    data[kModeBlockCount + 2] = static_cast<UCHAR>(blocks);
    data[kModeTracksPerZone] = heads;
    data[kModeSectorsPerTrack] = sectors;
    data[kModeCylinders] = static_cast<UCHAR>(cylinders >> 8);
    data[kModeCylinders + 1] = static_cast<UCHAR>(cylinders);
    data[kModeHeads] = heads;

    if (srb->Cdb[0] == SCSIOP_MODE_SENSE6) return StoreReply(srb, data, kModeSenseBytes, true);

    // The 10-byte form: a 16-bit mode data length and the descriptor
    // length in byte 7, then the same descriptor and pages.
    UCHAR data10[kModeSense10Bytes] = {};
    data10[1] = kModeSense10Bytes - 2;
    data10[7] = data[3];
    for (ULONG i = kModeHeader6Bytes; i < kModeSenseBytes; ++i) {
        data10[i - kModeHeader6Bytes + kModeHeader10Bytes] = data[i];
    }
    return StoreReply(srb, data10, kModeSense10Bytes, true);
}

// Starts a media command; its interrupt completes the request.
UCHAR StartMediaCommand(AdapterRecord* adapter, UCHAR command, bool select)
{
    adapter->ExpectingInterrupt = 1;
    if (select) WriteCommandRegister(adapter, ATA_DRIVE_HEAD, ATA_SELECT_DEVICE0);
    WriteCommandRegister(adapter, ATA_COMMAND, command);
    return SRB_STATUS_PENDING;
}

// GET MEDIA STATUS before a command that needs the medium. True: go on.
// False: the status ended with ERR; the request stays pending and the
// command's interrupt ends it with the error the disk reports. A medium
// that is only write-protected is no error for a command that reads it.
bool MediumReady(AdapterRecord* adapter, bool forWrite)
{
    WaitNotBusy(adapter, StatusRegister::Alternate);
    WriteCommandRegister(adapter, ATA_COMMAND, ATA_CMD_GET_MEDIA_STATUS);
    if (WaitNotBusy(adapter, StatusRegister::Alternate) & ATA_STATUS_ERR) {
        if (forWrite || ReadCommandRegister(adapter, ATA_ERROR) != ATA_ERROR_WP) {
            adapter->ExpectingInterrupt = 1;
            return false;
        }
    }
    ReadStatus(adapter);  // acknowledges the command's interrupt
    return true;
}

UCHAR AnswerReadCapacity(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb)
{
    // The capacity data has no allocation length to cut it to: a buffer
    // too small for all 8 bytes is refused untouched.
    if (ReplyRoom(srb) < kCapacityBytes) return SRB_STATUS_INVALID_REQUEST;
    PUCHAR data = static_cast<PUCHAR>(srb->DataBuffer);
    data[4] = 0x00;
    data[5] = 0x00;
    data[6] = 0x02;
    data[7] = 0x00;

    ULONG last = (DiskUsesLba(adapter) ? LbaCapacity(adapter) : ChsCapacity(adapter)) - 1;
    if (adapter->Fdisk95 && last > kFdisk95Limit) last = kFdisk95Limit;

    if (DiskIsRemovable(adapter)) {
        if (!MediumReady(adapter, false)) return SRB_STATUS_PENDING;
        // The medium may have changed: identify it again for its capacity.
        WriteCommandRegister(adapter, ATA_COMMAND, ATA_CMD_IDENTIFY);
        WaitNotBusy(adapter, StatusRegister::Status);
        UCHAR lastStatus = 0;
        const bool drq = WaitForDataRequest(adapter, &lastStatus);
        // A floating bus shows DRQ too; its words are no identification.
        if (lastStatus == ATA_BUS_FLOATING) return SRB_STATUS_NO_DEVICE;
        if (drq) {
            ReadBurst16(adapter, reinterpret_cast<PUSHORT>(adapter->IdentifyBuffer), kIdentifyWords);
            if (ReadAltStatus(adapter) == ATA_BUS_FLOATING) return SRB_STATUS_NO_DEVICE;
            for (ULONG i = 0; i < kIdentifyDataBytes; ++i) {
                adapter->IdentifyData[i] = adapter->IdentifyBuffer[i];
            }
            last = CurrentCapacity(adapter) - 1;
        }
    }

    data[0] = static_cast<UCHAR>(last >> 24);
    data[1] = static_cast<UCHAR>(last >> 16);
    data[2] = static_cast<UCHAR>(last >> 8);
    data[3] = static_cast<UCHAR>(last);
    return Answered(srb, kCapacityBytes);
}

UCHAR CarryOut(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb, DiskAction action)
{
    switch (action) {
    case DiskAction::Succeed:
        return SRB_STATUS_SUCCESS;
    case DiskAction::MediaStatus:
        return StartMediaCommand(adapter, ATA_CMD_GET_MEDIA_STATUS, false);
    case DiskAction::Format:
        adapter->DataPointer = nullptr;
        adapter->WordsLeft = 0;
        return StartMediaCommand(adapter, ATA_CMD_FORMAT_TRACK, true);
    case DiskAction::FormatNothing:
        adapter->DataPointer = nullptr;
        adapter->WordsLeft = 0;
        return SRB_STATUS_SUCCESS;
    case DiskAction::StartStop:
        if (srb->Cdb[4] & kStartBit) return SRB_STATUS_SUCCESS;
        return StartMediaCommand(adapter, ATA_CMD_MEDIA_EJECT, true);
    case DiskAction::MediumRemoval:
        return StartMediaCommand(adapter,
                                 (srb->Cdb[4] & kPreventBit) ? ATA_CMD_MEDIA_LOCK : ATA_CMD_MEDIA_UNLOCK,
                                 true);
    case DiskAction::Inquiry:
        return AnswerInquiry(adapter, srb);
    case DiskAction::ModeSense:
        return AnswerModeSense(adapter, srb);
    case DiskAction::ReadCapacity:
        return AnswerReadCapacity(adapter, srb);
    case DiskAction::Transfer:
        if (DiskIsRemovable(adapter) && !MediumReady(adapter, !IsDiskRead(srb->Cdb[0]))) {
            return SRB_STATUS_PENDING;
        }
        return StartDiskTransfer(adapter, srb);
    case DiskAction::Verify:
        return StartDiskVerify(adapter, srb);
    }
    return SRB_STATUS_BAD_FUNCTION;
}

// The disk answers and device 0 is selected. False: nothing drives the bus.
// A disk still busy is waited for before its echo is asked (see
// SelectionEchoes); one busy past the wait is refused as busy by the
// command's own wait.
bool SelectDisk(AdapterRecord* adapter)
{
    UCHAR status = ReadAltStatus(adapter);
    if (status == ATA_BUS_FLOATING || status == 0x00) return false;
    if (!SelectionEchoes(adapter, status)) return false;
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, ATA_SELECT_DEVICE0);
    status = ReadAltStatus(adapter);
    return status != ATA_BUS_FLOATING && status != 0x00;
}

}  // namespace

UCHAR EmulateDiskCommand(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    adapter->SectorCommandStarted = 0;
    const DiskCommand* command = FindDiskCommand(Srb->Cdb[0]);
    const DiskAction action = command == nullptr          ? DiskAction::Succeed
                              : DiskIsRemovable(adapter) ? command->Removable
                                                         : command->Fixed;

    // A sector request the disk cannot carry out exactly is refused before
    // any register is touched; so is one that reaches past the disk's last
    // block, but for a removable disk's read or write: its medium is checked
    // first (no medium, or a new one, is the answer then), and
    // StartDiskTransfer refuses it after that check.
    if (command != nullptr && (action == DiskAction::Transfer || action == DiskAction::Verify)) {
        UCHAR check = CheckDiskRequest(adapter, Srb);
        if (check != SRB_STATUS_PENDING) return check;
        if (action == DiskAction::Verify || !DiskIsRemovable(adapter)) {
            check = CheckDiskRange(adapter, Srb);
            if (check != SRB_STATUS_PENDING) return check;
        }
    }

    // The driver writes these answers itself: like a read, they need a
    // buffer the caller opened for data in.
    const bool answered = action == DiskAction::Inquiry || action == DiskAction::ModeSense ||
                          action == DiskAction::ReadCapacity;
    if (answered && ReplyRoom(Srb) != 0 && (Srb->SrbFlags & SRB_FLAGS_DATA_IN) == 0) {
        return SRB_STATUS_INVALID_REQUEST;
    }

    if (!SelectDisk(adapter)) return SRB_STATUS_NO_DEVICE;
    adapter->DataPointer = static_cast<PUCHAR>(Srb->DataBuffer);
    adapter->WordsLeft = static_cast<LONG>(Srb->DataTransferLength / 2);
    if (command == nullptr) return SRB_STATUS_BAD_FUNCTION;

    const UCHAR status = CarryOut(adapter, Srb, action);
    if (status == SRB_STATUS_PENDING && adapter->NoInterrupt) {
        ScsiPortNotification(RequestTimerCall, adapter, static_cast<PHW_TIMER>(PollTimer), kPollTimerUs);
    }
    return status;
}
