// Starting the request in progress on the packet device: the packet built
// from the CDB, the device checked, a positioning tape held back, a stuck
// data phase emptied, the command translated, PACKET issued and, unless the
// device asks for the packet by an interrupt, the packet sent here.
#include "frame/driver.h"
#include "packet/common.h"
#include "platform/w9x.h"

namespace {

constexpr ULONG kPacketLength = sizeof(AdapterRecord::Packet);
constexpr ULONG kCdbCapacity = sizeof(SCSI_REQUEST_BLOCK::Cdb);
constexpr UCHAR kLunBits = 0xE0;
constexpr ULONG kTapeBusyStallUs = 1000;
constexpr ULONG kPollPeriodUs = 1000;
// Request records with a second time-out of 1..15 are raised to this.
constexpr USHORT kShortTimeoutMax = 15;
constexpr USHORT kExtendedTimeout = 60;
constexpr ULONG kByteCountLimit = 0x10000;

// Commands after which a tape positions itself with DSC clear.
constexpr UCHAR kPositioningOpcodes[] = {
    SCSIOP_REWIND, SCSIOP_WRITE_FILEMARKS, SCSIOP_SPACE,
    SCSIOP_ERASE,  SCSIOP_LOAD_UNLOAD,     SCSIOP_LOCATE,
};

// Opcodes the device does not take as they are (see translate.cpp).
constexpr UCHAR kTranslatedOpcodes[] = {
    SCSIOP_FORMAT_UNIT,       SCSIOP_READ6,           SCSIOP_SEEK6,
    SCSIOP_MODE_SELECT6,      SCSIOP_MODE_SENSE6,     SCSIOP_READ10,
    SCSIOP_MODE_SELECT10,     SCSIOP_MODE_SENSE10,    SCSIOP_VENDOR_SCAN,
    SCSIOP_VENDOR_READ_CDDA,  SCSIOP_VENDOR_READ_CDDA2, SCSIOP_VENDOR_READ_CDDA_MSF,
};

template <ULONG N>
bool OneOf(UCHAR opcode, const UCHAR (&set)[N])
{
    for (ULONG i = 0; i < N; ++i) {
        if (set[i] == opcode) return true;
    }
    return false;
}

UCHAR RefuseWithSense(PSCSI_REQUEST_BLOCK Srb, UCHAR key, UCHAR additionalLength, UCHAR asc)
{
    Srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    // Autosense is claimed only when the sense buffer holds the code.
    const bool written = WriteSenseData(Srb, 0x70, key, additionalLength, asc, 0x00);
    return written ? SRB_STATUS_ERROR_WITH_SENSE : SRB_STATUS_ERROR;
}

// The packet holds 12 bytes. A longer CDB is taken when its extra bytes are
// only padding; a real 16-byte command is refused as one the device lacks,
// rather than sent cut short as some other command.
bool CopyCdbToPacket(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    const ULONG length = Srb->CdbLength < kCdbCapacity ? Srb->CdbLength : kCdbCapacity;
    for (ULONG i = kPacketLength; i < length; ++i) {
        if (Srb->Cdb[i] != 0) return false;
    }
    for (ULONG i = 0; i < kPacketLength; ++i) {
        adapter->Packet[i] = i < length ? Srb->Cdb[i] : 0;
    }
    return true;
}

// Empties a device that still offers data from an earlier command. True
// when it let go; false when it was still offering after the limit.
bool DrainStuckDataPhase(AdapterRecord* adapter)
{
    for (ULONG words = 0; words < DRAIN_WORD_LIMIT; ++words) {
        if ((ReadAltStatus(adapter) & ATA_STATUS_DRQ) == 0) return true;
        ScsiPortReadPortUshort(DataRegister16(adapter));
    }
    return false;
}

void ProgramByteCount(AdapterRecord* adapter)
{
    const ULONG count = adapter->TransferLength;
    const UCHAR low = count < kByteCountLimit ? static_cast<UCHAR>(count) : 0xFF;
    const UCHAR high = count < kByteCountLimit ? static_cast<UCHAR>(count >> 8) : 0xFF;
    WriteCommandRegister(adapter, ATA_BYTE_COUNT_LOW, low);
    WriteCommandRegister(adapter, ATA_BYTE_COUNT_HIGH, high);
    // Programmed I/O: no DMA, no overlap.
    WriteCommandRegister(adapter, ATA_FEATURES, 0);
}

// TEST UNIT READY and REQUEST SENSE are watched by the poll timer even with
// an interrupt; without one every request is.
void RequestPollTimerIfNeeded(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    const UCHAR opcode = Srb->Cdb[0];
    if (opcode == SCSIOP_TEST_UNIT_READY || opcode == SCSIOP_REQUEST_SENSE || adapter->NoInterrupt) {
        ScsiPortNotification(RequestTimerCall, adapter, static_cast<PHW_TIMER>(PollTimer),
                             kPollPeriodUs);
    }
}

}  // namespace

// Packet byte 2i goes out in the low half of word i. Built as words here so
// that the burst never reads the record's byte array through a misaligned
// word pointer.
void SendPacket(AdapterRecord* adapter)
{
    constexpr ULONG kPacketWords = kPacketLength / 2;
    USHORT words[kPacketWords];
    for (ULONG i = 0; i < kPacketWords; ++i) {
        words[i] = static_cast<USHORT>(adapter->Packet[2 * i] | (adapter->Packet[2 * i + 1] << 8));
    }
    WriteBurst16(adapter, words, kPacketWords);
}

void ExtendRequestTimeouts(PSCSI_REQUEST_BLOCK Srb)
{
    if (!PlatformRequestRecordPresent(Srb)) return;
    const USHORT timeout = PlatformRequestTimeout(Srb, 1);
    if (timeout >= 1 && timeout <= kShortTimeoutMax) {
        PlatformSetRequestTimeout(Srb, 0, kExtendedTimeout);
        PlatformSetRequestTimeout(Srb, 1, kExtendedTimeout);
    }
}

ULONG RequestRecordLength(PSCSI_REQUEST_BLOCK Srb)
{
    return PlatformRequestRecordPresent(Srb) ? PlatformRequestByteCount(Srb) : 0;
}

UCHAR StartPacketCommand(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    if (Srb->Lun != 0) return SRB_STATUS_SELECTION_TIMEOUT;
    // Data to move needs a buffer to move it through, as on a disk.
    if (Srb->DataTransferLength != 0 && Srb->DataBuffer == nullptr) return SRB_STATUS_INVALID_REQUEST;

    // The LUN bits of byte 1 are cleared in the caller's CDB too; the
    // translation reads them from there.
    if ((Srb->Cdb[1] & kLunBits) != 0) Srb->Cdb[1] &= static_cast<UCHAR>(~kLunBits);

    if (!CopyCdbToPacket(adapter, Srb)) {
        return RefuseWithSense(Srb, SENSE_ILLEGAL_REQUEST, 0x0A, ASC_INVALID_OPCODE);
    }

    if (!PacketDeviceAnswers(adapter)) return SRB_STATUS_NO_DEVICE;

    const UCHAR status = WaitNotBusy(adapter, StatusRegister::Alternate);
    const UCHAR opcode = Srb->Cdb[0];

    // A tape still positioning after the last command would block the bus
    // for the whole move: send the request back to be retried.
    if ((status & ATA_STATUS_DSC) == 0 && adapter->DeviceIsTape && adapter->DscPending) {
        ScsiPortStallExecution(kTapeBusyStallUs);
        return SRB_STATUS_BUSY;
    }
    adapter->DscPending = OneOf(opcode, kPositioningOpcodes) ? 1 : 0;

    if ((status & ATA_STATUS_DRQ) != 0 && !DrainStuckDataPhase(adapter)) {
        PacketDeviceReset(adapter, 0);
        IssueIdentify(adapter, 0, ATA_CMD_IDENTIFY_PACKET);
        ScsiPortNotification(ResetDetected, adapter);
        adapter->ExpectingInterrupt = 0;
        return SRB_STATUS_BUS_RESET;
    }

    adapter->DataPointer = static_cast<PUCHAR>(Srb->DataBuffer);
    adapter->TransferLength = Srb->DataTransferLength;

    if (OneOf(opcode, kTranslatedOpcodes)) {
        const UCHAR result = TranslatePacketCommand(adapter, Srb);
        if (result != SRB_STATUS_PENDING) return result;
    } else if (opcode == SCSIOP_START_STOP_UNIT && adapter->ModelQuirk) {
        // This drive model mishandles START STOP UNIT; answer as a device
        // without the command.
        return RefuseWithSense(Srb, SENSE_ILLEGAL_REQUEST, 0x0B, ASC_INVALID_OPCODE);
    } else if (opcode == SCSIOP_START_STOP_UNIT || opcode == SCSIOP_READ_CD) {
        // The port driver's own record knows these requests' byte count; it
        // is never allowed to exceed the buffer the SRB describes.
        ULONG length = RequestRecordLength(Srb);
        if (length > Srb->DataTransferLength) length = Srb->DataTransferLength;
        Srb->DataTransferLength = length;
        adapter->TransferLength = length;
    }

    adapter->WordsLeft = static_cast<LONG>(adapter->TransferLength / 2);
    adapter->TrailingByteLeft = static_cast<UCHAR>(adapter->TransferLength & 1);
    adapter->OddByteStored = 0;

    WaitNotBusy(adapter, StatusRegister::Alternate);
    if (adapter->ExtendTimeouts) ExtendRequestTimeouts(Srb);
    ProgramByteCount(adapter);

    WriteCommandRegister(adapter, ATA_COMMAND, ATA_CMD_PACKET);
    if (!adapter->InterruptDrq) {
        WaitNotBusy(adapter, StatusRegister::Alternate);
        UCHAR last = 0;
        const bool drq = WaitForDataRequest(adapter, &last) || (last & ATA_STATUS_DRQ) != 0;
        // A card pulled during the wait floats the bus: that is no request
        // for the packet.
        if (last == ATA_BUS_FLOATING) return SRB_STATUS_NO_DEVICE;
        if (!drq) return SRB_STATUS_ERROR;
        ReadStatus(adapter);
        WaitNotBusy(adapter, StatusRegister::Alternate);
        SendPacket(adapter);
    }
    // Otherwise the device interrupts when it wants the packet and the
    // interrupt service sends it.

    adapter->ExpectingInterrupt = 1;
    RequestPollTimerIfNeeded(adapter, Srb);
    return SRB_STATUS_PENDING;
}
