// One packet command run from start to end by polling, outside the request
// in progress: what Packet holds, with at most one data phase through
// ModeBuffer. Dispatch uses it with READ CAPACITY before a MODE SENSE; the
// status phase of a MODE SENSE whose answer the allocation cut short uses
// it to ask for the whole answer.
#include "frame/driver.h"
#include "packet/common.h"

namespace {

constexpr ULONG kModeBufferWords = MODE_BUFFER_SIZE / 2;
constexpr ULONG kStatusPhasePolls = 5000;
constexpr ULONG kStatusPhaseStallUs = 100;

ULONG ReadByteCount(AdapterRecord* adapter)
{
    const ULONG low = ReadCommandRegister(adapter, ATA_BYTE_COUNT_LOW);
    const ULONG high = ReadCommandRegister(adapter, ATA_BYTE_COUNT_HIGH);
    return high * 256 + low;
}

// Only a command that sends a parameter list takes data from ModeBuffer.
bool SendsData(const AdapterRecord* adapter)
{
    return adapter->Packet[0] == SCSIOP_MODE_SELECT10 || adapter->Packet[0] == SCSIOP_MODE_SELECT6;
}

// The one data phase the device asks for. ModeBuffer gives and takes at
// most its 512 bytes; data the device offers beyond that is read and
// dropped so that the command can reach its status phase. A device asking
// to be sent data for a command that sends none (READ CAPACITY) gets
// nothing: ModeBuffer never goes out against the command's direction.
void MoveProbeData(AdapterRecord* adapter)
{
    const UCHAR status = ReadStatus(adapter);
    const unsigned phase = ReadCommandRegister(adapter, ATA_INTERRUPT_REASON) & 3;
    if ((status & ATA_STATUS_DRQ) == 0) return;

    if (phase == PHASE_DATA_OUT && SendsData(adapter)) {
        ULONG words = ReadByteCount(adapter) / 2;
        if (words > kModeBufferWords) words = kModeBufferWords;
        WriteBurst16(adapter, reinterpret_cast<PUSHORT>(ModeBuffer), words);
    } else if (phase == PHASE_DATA_IN) {
        // An odd count ends in a word whose high half is padding.
        const ULONG offered = (ReadByteCount(adapter) + 1) / 2;
        const ULONG kept = offered < kModeBufferWords ? offered : kModeBufferWords;
        ReadBurst16(adapter, reinterpret_cast<PUSHORT>(ModeBuffer), kept);
        for (ULONG i = kept; i < offered; ++i) ScsiPortReadPortUshort(DataRegister16(adapter));
    }
}

void WaitForStatusPhase(AdapterRecord* adapter)
{
    ScsiPortStallExecution(kStatusPhaseStallUs);
    UCHAR reason = ReadCommandRegister(adapter, ATA_INTERRUPT_REASON);
    for (ULONG i = 0; i < kStatusPhasePolls && (reason & 3) != PHASE_STATUS; ++i) {
        ScsiPortStallExecution(kStatusPhaseStallUs);
        reason = ReadCommandRegister(adapter, ATA_INTERRUPT_REASON);
    }
}

// PACKET with the byte count limit given, and the packet once the device
// asks for it. False: no device, or it never asked (the command is then
// given up and its interrupt taken back).
bool StartPolledPacket(AdapterRecord* adapter, ULONG byteCount)
{
    if (!PacketDeviceAnswers(adapter)) return false;

    WaitNotBusy(adapter, StatusRegister::Alternate);
    WriteCommandRegister(adapter, ATA_BYTE_COUNT_LOW, static_cast<UCHAR>(byteCount));
    WriteCommandRegister(adapter, ATA_BYTE_COUNT_HIGH, static_cast<UCHAR>(byteCount >> 8));
    WriteCommandRegister(adapter, ATA_FEATURES, 0);
    WriteCommandRegister(adapter, ATA_COMMAND, ATA_CMD_PACKET);

    WaitNotBusy(adapter, StatusRegister::Status);
    UCHAR last = 0;
    const bool drq = WaitForDataRequest(adapter, &last) || (last & ATA_STATUS_DRQ) != 0;
    // A floating bus shows every bit; it is a card that has gone, not DRQ.
    if (!drq || last == ATA_BUS_FLOATING) {
        ReadStatus(adapter);
        WriteControlRegister(adapter, ATA_DEVICE_CONTROL, ATA_CONTROL_IDLE);
        return false;
    }
    ReadStatus(adapter);
    SendPacket(adapter);
    return true;
}

// The end of a polled command: its status, read so that its interrupt
// request is not taken for the completion of another command.
UCHAR EndPolledPacket(AdapterRecord* adapter)
{
    WaitNotBusy(adapter, StatusRegister::Alternate);
    WaitForStatusPhase(adapter);
    const UCHAR status = ReadStatus(adapter);
    WriteControlRegister(adapter, ATA_DEVICE_CONTROL, ATA_CONTROL_IDLE);
    return status;
}

// Every data-in block of a polled command, one after another into
// ModeBuffer, until the device leaves its data phase. What ModeBuffer
// cannot take is read and dropped, up to the drain limit. A block after
// one of odd length cannot follow it word by word: it is dropped too.
// Returns the bytes kept.
ULONG ReadPolledData(AdapterRecord* adapter)
{
    ULONG kept = 0;
    ULONG dropped = 0;
    for (;;) {
        WaitNotBusy(adapter, StatusRegister::Alternate);
        const UCHAR status = ReadStatus(adapter);
        if (status == ATA_BUS_FLOATING || (status & ATA_STATUS_DRQ) == 0) return kept;
        if ((ReadCommandRegister(adapter, ATA_INTERRUPT_REASON) & 3) != PHASE_DATA_IN) return kept;
        const ULONG bytes = ReadByteCount(adapter);
        const ULONG offered = (bytes + 1) / 2;
        const ULONG room = (kept & 1) != 0 ? 0 : (MODE_BUFFER_SIZE - kept) / 2;
        const ULONG words = offered < room ? offered : room;
        if (words != 0) ReadBurst16(adapter, reinterpret_cast<PUSHORT>(ModeBuffer + kept), words);
        for (ULONG i = words; i < offered; ++i) ScsiPortReadPortUshort(DataRegister16(adapter));
        kept += 2 * words < bytes ? 2 * words : bytes;
        dropped += offered - words;
        if (offered == 0 || dropped >= DRAIN_WORD_LIMIT) return kept;
    }
}

ULONG BigEndian16(const UCHAR* bytes) { return (ULONG{bytes[0]} << 8) | bytes[1]; }

}  // namespace

bool ProbeBlockLength(AdapterRecord* adapter, ULONG byteCount)
{
    if (!StartPolledPacket(adapter, byteCount)) return false;
    WaitNotBusy(adapter, StatusRegister::Alternate);
    MoveProbeData(adapter);
    return (EndPolledPacket(adapter) & ATA_STATUS_ERR) == 0;
}

LONG CompleteModeAnswer(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, ULONG received)
{
    // The answer was whole when the device's own mode data length (the
    // bytes after its first two) fits in what arrived.
    if (received < 2 || BigEndian16(ModeBuffer) + 2 <= received) return static_cast<LONG>(received);
    // The device may have cut it only where it was asked for less than the
    // mode buffer takes (and sent all it was asked for).
    const ULONG limit = Srb->Cdb[0] == SCSIOP_MODE_SENSE6 ? MODE_SENSE6_DATA_LIMIT : MODE_SENSE10_DATA_LIMIT;
    ULONG asked = BigEndian16(&adapter->Packet[7]);
    if (adapter->TransferLength < asked) asked = adapter->TransferLength;
    if (asked >= limit || received + 1 < asked) return static_cast<LONG>(received);

    // The same command once more, asking for the whole answer: the reshaped
    // header then describes it, and the caller gets its part of it.
    adapter->Packet[7] = static_cast<UCHAR>(limit >> 8);
    adapter->Packet[8] = static_cast<UCHAR>(limit);
    adapter->TransferLength = limit;
    if (!StartPolledPacket(adapter, limit)) return -1;
    const ULONG kept = ReadPolledData(adapter);
    const UCHAR status = EndPolledPacket(adapter);
    if (status == ATA_BUS_FLOATING || (status & ATA_STATUS_ERR) != 0) return -1;
    // The whole answer must have come this time, as far as ModeBuffer
    // takes it: anything less is no answer to reshape (the first one is gone).
    if (kept < 2) return -1;
    ULONG whole = BigEndian16(ModeBuffer) + 2;
    if (whole > limit) whole = limit;
    if (kept < whole) return -1;
    return static_cast<LONG>(kept);
}
