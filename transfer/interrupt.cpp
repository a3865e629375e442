// The interrupt service: carries the request in progress through its
// phases (packet, data out, data in, status) and completes it.
#include "frame/driver.h"

namespace {

// A device still busy when its interrupt is serviced: status reads 5 ms
// apart, then a few alternate status reads, then the bus is reset.
constexpr ULONG kBusyStatusReads = 10000;
constexpr ULONG kBusyAltReads = 10;
constexpr ULONG kBusyStallUs = 5000;

// The waits of the completion, on the alternate status register.
constexpr ULONG kFinalBusyReads = 10000;
constexpr ULONG kFinalBusyStallUs = 50;
constexpr ULONG kFinalDrqReads = 5000;
constexpr ULONG kFinalDrqStallUs = 100;

// Polling for the next data block inside one call: the status register is
// read again after these stalls.
constexpr ULONG kWritePollStallUs = 20;
constexpr ULONG kReadPollStallUs = 100;
// A device that stops offering data inside one call gets this long (the
// stalls of the polls that moved nothing, counted since the last block)
// before the request is ended with SRB_STATUS_TIMEOUT.
constexpr ULONG kNextBlockWaitUs = 1000000;

constexpr ULONG kSectorWords = 256;
constexpr ULONG kPollBlocksMinimum = 512;  // bytes: shorter requests take one block per interrupt
constexpr UCHAR kReasonPhaseMask = 0x03;
constexpr UCHAR kSenseKeyShift = 4;
constexpr UCHAR kRecoveredError = 0x1;

// INQUIRY data bytes a CD-ROM's answer has rewritten.
constexpr ULONG kInquiryVersion = 2;
constexpr ULONG kInquiryResponseFormat = 3;
constexpr UCHAR kInquiryRewrite = 2;

bool Busy(UCHAR status) { return (status & ATA_STATUS_BSY) != 0; }
bool DataRequest(UCHAR status) { return (status & ATA_STATUS_DRQ) != 0; }
bool Ready(UCHAR status) { return DataRequest(status) && !Busy(status); }
// Neither busy nor asking for data: the device has left the data phase.
bool Settled(UCHAR status) { return (status & (ATA_STATUS_BSY | ATA_STATUS_DRQ)) == 0; }
// Nothing drives the bus: the card has gone.
bool Floating(UCHAR status) { return status == ATA_BUS_FLOATING; }

ULONG DiskBlockWords(const AdapterRecord* adapter)
{
    return adapter->MultipleBlockCount != 0 ? kSectorWords * adapter->MultipleBlockCount : kSectorWords;
}

ULONG ByteCount(AdapterRecord* adapter)
{
    return (ULONG{ReadCommandRegister(adapter, ATA_BYTE_COUNT_HIGH)} << 8) |
           ReadCommandRegister(adapter, ATA_BYTE_COUNT_LOW);
}

// Bytes the buffer behind DataPointer still takes: 2 x WordsLeft, plus the
// odd last byte of a packet command while it has not come, and never past
// the end of ModeBuffer when the data goes there. No buffer takes nothing.
ULONG RoomBytes(const AdapterRecord* adapter)
{
    if (adapter->DataPointer == nullptr) return 0;
    ULONG room = adapter->WordsLeft > 0 ? 2 * static_cast<ULONG>(adapter->WordsLeft) : 0;
    if (adapter->DeviceIsAtapi && adapter->TrailingByteLeft) room += 1;
    if (room == 0) return 0;
    const ULONG_PTR p = reinterpret_cast<ULONG_PTR>(adapter->DataPointer);
    const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(ModeBuffer);
    const ULONG_PTR end = start + MODE_BUFFER_SIZE;
    if (p >= start && p <= end && end - p < room) room = static_cast<ULONG>(end - p);
    return room;
}

void Advance(AdapterRecord* adapter, ULONG words)
{
    adapter->DataPointer += 2 * words;
    adapter->WordsLeft -= static_cast<LONG>(words);
}

bool PollMoreBlocks(const AdapterRecord* adapter, const SCSI_REQUEST_BLOCK* srb)
{
    return adapter->PollDataBlocks && srb->DataTransferLength >= kPollBlocksMinimum;
}

// Counts a poll that moved nothing; true when the wait has run out.
bool IdlePoll(ULONG* idleUs, ULONG stallUs)
{
    ScsiPortStallExecution(stallUs);
    *idleUs += stallUs;
    return *idleUs >= kNextBlockWaitUs;
}

BOOLEAN HandleStatus(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb, UCHAR status, bool claimed);
BOOLEAN StatusPhase(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb);

// Bytes the request moves when it is served in full: DataTransferLength on
// a packet device, whose answers may end short; on a disk the blocks its
// CDB names, which a larger buffer does not change.
ULONG AskedBytes(const AdapterRecord* adapter, const SCSI_REQUEST_BLOCK* srb)
{
    return adapter->DeviceIsAtapi ? srb->DataTransferLength : DiskRequestBytes(srb);
}

// Bytes of the request's data the caller has received: all of them, or
// the whole words asked for less the ones still missing (an odd last byte
// that never came is not counted).
ULONG BytesDelivered(const AdapterRecord* adapter, const SCSI_REQUEST_BLOCK* srb)
{
    const ULONG asked = AskedBytes(adapter, srb);
    if (adapter->WordsLeft <= 0) {
        const bool lastByteMissing = adapter->DeviceIsAtapi && adapter->TrailingByteLeft;
        return lastByteMissing ? asked & ~ULONG{1} : asked;
    }
    const ULONG askedWords = asked / 2;
    const ULONG missing = static_cast<ULONG>(adapter->WordsLeft);
    if (missing >= askedWords) return 0;
    // A device's data that ended in an odd byte: that byte arrived too.
    const ULONG odd = adapter->DeviceIsAtapi && adapter->OddByteStored ? 1 : 0;
    return 2 * (askedWords - missing) + odd;
}

// A disk request that has ended well: served in full, or an underrun when
// fewer bytes moved than its buffer holds.
UCHAR DiskOutcome(const AdapterRecord* adapter, const SCSI_REQUEST_BLOCK* srb)
{
    return BytesDelivered(adapter, srb) < srb->DataTransferLength ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
}

// The card was pulled: every register reads 0xFF. The request ends at once
// with SRB_STATUS_NO_DEVICE; nothing read from the floating bus counts as
// data, and there is no device to wait for or to reset.
BOOLEAN EndCardGone(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb)
{
    srb->ScsiStatus = SCSISTAT_GOOD;
    CompleteRequest(adapter, srb, SRB_STATUS_NO_DEVICE);
    return TRUE;
}

// The device asks to move data the other way than the request allows. No
// data moves: a read's buffer is never sent, a write's never overwritten.
// The request ends, and the device, left in its data phase, is reset.
BOOLEAN EndPhaseError(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb)
{
    const ULONG pathId = srb->PathId;
    srb->ScsiStatus = SCSISTAT_GOOD;
    CompleteRequest(adapter, srb, SRB_STATUS_PHASE_SEQUENCE_FAILURE);
    HwResetBus(adapter, pathId);
    ScsiPortNotification(ResetDetected, adapter);
    return TRUE;
}

// Step 11: the final waits, then the request is completed with `status`
// (SRB_STATUS_ERROR is first turned into the device's error and sense).
BOOLEAN Complete(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb, UCHAR status)
{
    srb->ScsiStatus = SCSISTAT_GOOD;
    if (status == SRB_STATUS_ERROR) status = MapDeviceError(adapter, srb);

    UCHAR alt = 0;
    bool busy = true;
    for (ULONG read = 0; read < kFinalBusyReads; ++read) {
        alt = ReadAltStatus(adapter);
        if (Floating(alt)) return EndCardGone(adapter, srb);
        if (!Busy(alt)) {
            busy = false;
            break;
        }
        ScsiPortStallExecution(kFinalBusyStallUs);
    }
    if (busy) return TRUE;  // still in progress: a later interrupt or the time-out ends it

    if (DataRequest(alt)) {
        bool drq = true;
        for (ULONG read = 0; read < kFinalDrqReads; ++read) {
            alt = ReadAltStatus(adapter);
            if (Floating(alt)) return EndCardGone(adapter, srb);
            if (!DataRequest(alt)) {
                drq = false;
                break;
            }
            ScsiPortStallExecution(kFinalDrqStallUs);
        }
        if (drq) return TRUE;
    }

    if (status == SRB_STATUS_DATA_OVERRUN) srb->DataTransferLength = BytesDelivered(adapter, srb);
    CompleteRequest(adapter, srb, status);
    return TRUE;
}

// The device ended the command with ERR. A packet device whose sense key
// says RECOVERED ERROR has completed it: its data is handed over and
// counted as in the status phase, so that the request succeeds only when
// the data arrived. Everything else is the error completion.
BOOLEAN DeviceError(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb)
{
    if (adapter->DeviceIsAtapi &&
        (ReadCommandRegister(adapter, ATA_ERROR) >> kSenseKeyShift) == kRecoveredError) {
        return StatusPhase(adapter, srb);
    }
    return Complete(adapter, srb, SRB_STATUS_ERROR);
}

// Reads one data-in block the device offers into the buffer at DataPointer
// and gives the words stored (the caller advances) and the words read from
// the data register. A packet device's block is what its byte count
// registers say; what does not fit the buffer is read and dropped so that
// the device can go on to its next phase.
// False: the card had gone before the block; nothing was read.
bool ReadOfferedBlock(AdapterRecord* adapter, ULONG* stored, ULONG* read)
{
    if (!adapter->DeviceIsAtapi) {
        ULONG words = DiskBlockWords(adapter);
        if (static_cast<ULONG>(adapter->WordsLeft) < words) words = adapter->WordsLeft;
        if (Floating(WaitNotBusy(adapter, StatusRegister::Alternate))) return false;
        ReadDataBlock(adapter, words);
        *stored = words;
        *read = words;
        return true;
    }

    const ULONG bytes = ByteCount(adapter);
    // Data after a block that ended in an odd byte cannot follow it in the
    // device's order (its first word would straddle that byte): it is read
    // and dropped, and the request ends short, at the odd byte.
    const bool afterOddByte = adapter->OddByteStored != 0;
    const ULONG room = afterOddByte ? 0 : RoomBytes(adapter);
    ULONG words = bytes / 2;
    if (words > room / 2) words = room / 2;
    if (Floating(WaitNotBusy(adapter, StatusRegister::Alternate))) return false;
    if (words != 0) ReadDataBlock(adapter, words);

    ULONG consumed = words;
    const ULONG offered = (bytes + 1) / 2;
    if (!afterOddByte) adapter->OddByteStored = 0;
    if (consumed < offered && 2 * words < room) {
        // One more byte fits: the block's odd last byte, or the last byte of
        // a buffer of odd length. It travels in the low half of one more word.
        const USHORT word = ScsiPortReadPortUshort(DataRegister16(adapter));
        ++consumed;
        UCHAR low = static_cast<UCHAR>(word);
        ScsiPortReadRegisterBufferUchar(&low, adapter->DataPointer + 2 * words, 1);
        if (words == static_cast<ULONG>(adapter->WordsLeft)) {
            adapter->TrailingByteLeft = 0;
        } else if (bytes & 1) {
            adapter->OddByteStored = 1;
        }
    }
    for (; consumed < offered; ++consumed) ScsiPortReadPortUshort(DataRegister16(adapter));
    *stored = words;
    *read = consumed;
    return true;
}

// Step 9: data from the device.
BOOLEAN DataIn(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb)
{
    // A packet device offering data the request has no room left for gets
    // its block drained all the same.
    if (adapter->WordsLeft > 0 || adapter->DeviceIsAtapi) {
        ULONG idleUs = 0;
        ULONG droppedWords = 0;
        bool settledOnce = false;
        for (;;) {
            const UCHAR status = ReadStatus(adapter);
            if (Floating(status)) return EndCardGone(adapter, srb);
            bool moved = false;
            if (Ready(status)) {
                settledOnce = false;
                ULONG stored = 0;
                ULONG read = 0;
                if (!ReadOfferedBlock(adapter, &stored, &read)) return EndCardGone(adapter, srb);
                const UCHAR alt = ReadAltStatus(adapter);
                Advance(adapter, stored);
                moved = stored != 0;
                droppedWords += read - stored;
                if (alt & ATA_STATUS_ERR) break;
                if (!PollMoreBlocks(adapter, srb)) break;
                // Data nobody asked for costs bus time like any other: past
                // the limit the rest waits for the next interrupt.
                if (droppedWords >= DRAIN_WORD_LIMIT) break;
            } else if (Settled(status)) {
                // Seen twice: the device has ended its data phase, and this
                // read took its interrupt; carry on with that status now.
                if (settledOnce) return HandleStatus(adapter, srb, status, true);
                settledOnce = true;
            }
            if (adapter->WordsLeft <= 0) break;
            if (moved) {
                idleUs = 0;
            } else if (IdlePoll(&idleUs, kReadPollStallUs)) {
                return Complete(adapter, srb, SRB_STATUS_TIMEOUT);
            }
        }
    }

    const UCHAR alt = ReadAltStatus(adapter);
    if (Floating(alt)) return EndCardGone(adapter, srb);
    if (alt & ATA_STATUS_ERR) return DeviceError(adapter, srb);
    if (adapter->WordsLeft > 0) return TRUE;  // the next block comes with the next interrupt
    if (adapter->DeviceIsAtapi) return TRUE;  // its status phase follows
    return Complete(adapter, srb, DiskOutcome(adapter, srb));  // a disk sends no status interrupt
}

// Step 8: data to the device.
BOOLEAN DataOut(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb)
{
    ULONG idleUs = 0;
    bool settledOnce = false;
    while (adapter->WordsLeft > 0 || (adapter->DeviceIsAtapi && adapter->TrailingByteLeft)) {
        const UCHAR status = ReadStatus(adapter);
        if (Floating(status)) return EndCardGone(adapter, srb);
        bool moved = false;
        if (Ready(status)) {
            settledOnce = false;
            ULONG words;
            bool lastByte = false;
            if (adapter->DeviceIsAtapi) {
                const ULONG bytes = ByteCount(adapter);
                words = bytes / 2;
                if (words > RoomBytes(adapter) / 2) words = RoomBytes(adapter) / 2;
                // The odd last byte of the caller's data goes when the device
                // asks for it, in the low half of one more word.
                lastByte = adapter->TrailingByteLeft && words == static_cast<ULONG>(adapter->WordsLeft) &&
                           bytes > 2 * words;
            } else {
                words = DiskBlockWords(adapter);
                if (static_cast<ULONG>(adapter->WordsLeft) < words) words = adapter->WordsLeft;
            }
            const UCHAR alt = WaitNotBusy(adapter, StatusRegister::Alternate);
            if (Floating(alt)) return EndCardGone(adapter, srb);
            if (words != 0) WriteDataBlock(adapter, words);
            if (lastByte) {
                USHORT last = adapter->DataPointer[2 * words];
                WriteBurst16(adapter, &last, 1);
                adapter->TrailingByteLeft = 0;
            }
            // A block written to a card that has gone reached nothing.
            if (Floating(ReadAltStatus(adapter))) return EndCardGone(adapter, srb);
            Advance(adapter, words);
            moved = words != 0 || lastByte;
            if (alt & ATA_STATUS_ERR) return TRUE;
            if (!PollMoreBlocks(adapter, srb)) return TRUE;
        } else if (Settled(status)) {
            if (settledOnce) return HandleStatus(adapter, srb, status, true);
            settledOnce = true;
        }
        if (moved) {
            idleUs = 0;
        } else if (IdlePoll(&idleUs, kWritePollStallUs)) {
            return Complete(adapter, srb, SRB_STATUS_TIMEOUT);
        }
    }
    // A disk's last block is followed by its status interrupt, a packet
    // device's by its status phase.
    return TRUE;
}

// Step 10: the command has ended.
BOOLEAN StatusPhase(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb)
{
    const UCHAR opcode = srb->Cdb[0];
    const bool atapi = adapter->DeviceIsAtapi != 0;
    const bool modeSense10 = atapi && opcode == SCSIOP_MODE_SENSE10;
    const bool modeSense6 = atapi && adapter->ModeSenseConverted && opcode == SCSIOP_MODE_SENSE6;

    if (modeSense10 || modeSense6) {
        // The mode data went to ModeBuffer; the words moved there are the
        // ones asked of the device less the ones still missing. WordsLeft
        // then counts against DataTransferLength.
        LONG moved = static_cast<LONG>(adapter->TransferLength / 2) - adapter->WordsLeft;
        if (moved < 0) moved = 0;
        // An answer the allocation cut short is asked for whole, so that
        // its header describes all of it.
        const LONG whole = CompleteModeAnswer(adapter, srb, 2 * static_cast<ULONG>(moved));
        if (whole < 0) {
            if (Floating(ReadAltStatus(adapter))) return EndCardGone(adapter, srb);
            return Complete(adapter, srb, SRB_STATUS_ERROR);
        }
        moved = whole / 2;
        adapter->WordsLeft = static_cast<LONG>(srb->DataTransferLength / 2) - moved;
        const ULONG length = 2 * static_cast<ULONG>(moved);
        PUCHAR buffer = static_cast<PUCHAR>(srb->DataBuffer);
        // What reaches the caller is what the reshaping copies; an odd
        // DataTransferLength's last byte only when it fills the buffer.
        adapter->TrailingByteLeft = static_cast<UCHAR>(srb->DataTransferLength & 1);
        adapter->OddByteStored = 0;
        const LONG growth = modeSense10 ? ReshapeModeSense10(adapter, srb, buffer, length)
                                        : ReshapeModeSense6(adapter, srb, buffer, length);
        adapter->WordsLeft -= growth;
        adapter->DataPointer += 2 * growth;
    }
    adapter->ModeSenseConverted = 0;

    if (InquiryRewritten(adapter, srb) && srb->DataBuffer != nullptr) {
        // Only bytes the device delivered are looked at; a reply without
        // byte 3 leaves InquiryVersionByte as the last full reply set it.
        PUCHAR data = static_cast<PUCHAR>(srb->DataBuffer);
        const ULONG delivered = BytesDelivered(adapter, srb);
        if (delivered > kInquiryResponseFormat) adapter->InquiryVersionByte = data[kInquiryResponseFormat];
        if (delivered > kInquiryVersion) data[kInquiryVersion] = kInquiryRewrite;
        if (delivered > kInquiryResponseFormat) data[kInquiryResponseFormat] = kInquiryRewrite;
    }

    if (!atapi) return Complete(adapter, srb, DiskOutcome(adapter, srb));
    const bool cutShort = adapter->WordsLeft > 0 || adapter->TrailingByteLeft;
    return Complete(adapter, srb, cutShort ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS);
}

// Steps 5 and 6: what the status read says the device wants. `claimed`:
// this call has already served the device, so a phase that fits nothing
// is still this adapter's interrupt.
BOOLEAN HandleStatus(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK srb, UCHAR status, bool claimed)
{
    const bool drq = DataRequest(status);
    if ((status & ATA_STATUS_ERR) && !drq) {
        // REQUEST SENSE reports its own data, whatever the status says.
        // (A converted MODE SENSE keeps its flag: should the completion wait
        // for the device, the data still reaches the caller reshaped.)
        if (srb->Cdb[0] != SCSIOP_REQUEST_SENSE) return DeviceError(adapter, srb);
    }

    unsigned phase;
    if (adapter->DeviceIsAtapi) {
        phase = ReadCommandRegister(adapter, ATA_INTERRUPT_REASON) & kReasonPhaseMask;
    } else if (!drq) {
        phase = PHASE_STATUS;
    } else if (srb->SrbFlags & SRB_FLAGS_DATA_IN) {
        phase = PHASE_DATA_IN;
    } else if (srb->SrbFlags & SRB_FLAGS_DATA_OUT) {
        phase = PHASE_DATA_OUT;
    } else {
        return Complete(adapter, srb, SRB_STATUS_ERROR);  // data asked for a request without any
    }

    if (phase == PHASE_PACKET && drq) {
        // The device asks for the packet.
        SendPacket(adapter);
        return TRUE;
    }
    // Data moves only in a direction the request allows.
    if (phase == PHASE_DATA_OUT && drq) {
        if (!(srb->SrbFlags & SRB_FLAGS_DATA_OUT)) return EndPhaseError(adapter, srb);
        return DataOut(adapter, srb);
    }
    if (phase == PHASE_DATA_IN && drq) {
        if (!(srb->SrbFlags & SRB_FLAGS_DATA_IN)) return EndPhaseError(adapter, srb);
        return DataIn(adapter, srb);
    }
    if (phase == PHASE_STATUS && !drq) return StatusPhase(adapter, srb);
    return claimed ? TRUE : FALSE;
}

}  // namespace

BOOLEAN PORTAPI HwInterrupt(PVOID HwDeviceExtension)
{
    AdapterRecord* adapter = static_cast<AdapterRecord*>(HwDeviceExtension);
    PSCSI_REQUEST_BLOCK srb = adapter->CurrentSrb;
    if (!adapter->DevicePresent || srb == nullptr) return FALSE;

    UCHAR status = ReadStatus(adapter);  // also clears the device's interrupt request
    if (!adapter->ExpectingInterrupt) return FALSE;
    if (Floating(status)) return EndCardGone(adapter, srb);

    if (Busy(status)) {
        bool stillBusy = true;
        for (ULONG read = 0; read < kBusyStatusReads && stillBusy; ++read) {
            status = ReadStatus(adapter);
            if (Floating(status)) return EndCardGone(adapter, srb);
            if (Busy(status)) {
                ScsiPortStallExecution(kBusyStallUs);
            } else {
                stillBusy = false;
            }
        }
        for (ULONG read = 0; read < kBusyAltReads && stillBusy; ++read) {
            status = ReadAltStatus(adapter);
            if (Floating(status)) return EndCardGone(adapter, srb);
            if (Busy(status)) {
                ScsiPortStallExecution(kBusyStallUs);
            } else {
                stillBusy = false;
            }
        }
        if (stillBusy) {
            HwResetBus(adapter, srb->PathId);
            return TRUE;
        }
    }
    return HandleStatus(adapter, srb, status, false);
}
