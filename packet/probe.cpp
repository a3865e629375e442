// One packet command run from start to end by polling, outside the request
// in progress: what Packet holds, with at most one data phase through
// ModeBuffer. Dispatch uses it with READ CAPACITY before a MODE SENSE.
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

}  // namespace

bool ProbeBlockLength(AdapterRecord* adapter, ULONG byteCount)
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

    WaitNotBusy(adapter, StatusRegister::Alternate);
    MoveProbeData(adapter);
    WaitNotBusy(adapter, StatusRegister::Alternate);
    WaitForStatusPhase(adapter);

    // Reading the status also takes back the device's interrupt request, so
    // it is not taken for the completion of another command.
    const UCHAR status = ReadStatus(adapter);
    WriteControlRegister(adapter, ATA_DEVICE_CONTROL, ATA_CONTROL_IDLE);
    return (status & ATA_STATUS_ERR) == 0;
}
