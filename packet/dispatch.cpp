// Request dispatch: every SRB enters here. Requests are sorted by Function,
// refused or answered without the device where they must be, and otherwise
// made the request in progress and routed to the packet or the disk path.
// Every request, on whatever path it ends, leaves through CompleteRequest.
#include "frame/driver.h"

namespace {

constexpr ULONG RESET_FAILED_UNIQUE_ID = 0x500;
constexpr ULONG READ_CAPACITY_DATA_LENGTH = 8;
// Where the block length sits in READ CAPACITY data.
constexpr ULONG READ_CAPACITY_BLOCK_LENGTH_OFFSET = 4;

constexpr UCHAR CdRomDefaultBlockDescriptor[4] = {0x00, 0x00, 0x08, 0x00};  // 2048
constexpr UCHAR OtherDefaultBlockDescriptor[4] = {0x00, 0x00, 0x02, 0x00};  // 512

UCHAR ResetForRequest(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    if (HwResetBus(adapter, Srb->PathId)) return SRB_STATUS_SUCCESS;
    ScsiPortLogError(adapter, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, RESET_FAILED_UNIQUE_ID);
    return SRB_STATUS_ERROR;
}

UCHAR AbortRequest(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    // Nothing to abort: nothing is reset either.
    if (adapter->CurrentSrb == nullptr) return SRB_STATUS_ABORT_FAILED;
    return ResetForRequest(adapter, Srb);
}

struct FunctionEntry {
    UCHAR Function;
    UCHAR (*Handle)(AdapterRecord*, PSCSI_REQUEST_BLOCK);
};

// Functions other than SRB_FUNCTION_EXECUTE_SCSI; any not listed is refused.
constexpr FunctionEntry ControlFunctions[] = {
    {SRB_FUNCTION_ABORT_COMMAND, AbortRequest},
    {SRB_FUNCTION_RESET_BUS, ResetForRequest},
};

bool BlockDescriptorIs(const AdapterRecord* adapter, const UCHAR (&value)[4])
{
    for (ULONG i = 0; i < 4; ++i) {
        if (adapter->BlockDescriptorLength[i] != value[i]) return false;
    }
    return true;
}

void SetBlockDescriptor(AdapterRecord* adapter, const UCHAR* value)
{
    for (ULONG i = 0; i < 4; ++i) adapter->BlockDescriptorLength[i] = value[i];
}

// Learns the packet device's current block length before a MODE SENSE, so
// that the block descriptor handed back carries it.
void PrepareBlockDescriptor(AdapterRecord* adapter)
{
    for (ULONG i = 0; i < sizeof(adapter->Packet); ++i) adapter->Packet[i] = 0;
    adapter->Packet[0] = SCSIOP_READ_CAPACITY;

    const unsigned type = PacketDeviceType(adapter);
    const UCHAR(&fallback)[4] = type == DEVICE_TYPE_CDROM ? CdRomDefaultBlockDescriptor : OtherDefaultBlockDescriptor;
    // The probe may end well without a data phase (a slow device): the block
    // length it leaves is then the type's default, never what an earlier
    // command left in ModeBuffer.
    for (ULONG i = 0; i < 4; ++i) ModeBuffer[READ_CAPACITY_BLOCK_LENGTH_OFFSET + i] = fallback[i];
    if (ProbeBlockLength(adapter, READ_CAPACITY_DATA_LENGTH)) {
        SetBlockDescriptor(adapter, ModeBuffer + READ_CAPACITY_BLOCK_LENGTH_OFFSET);
    } else {
        SetBlockDescriptor(adapter, fallback);
    }

    // A device that reports its type's default length is told the length
    // chosen by MODE SELECT instead.
    if ((type == DEVICE_TYPE_CDROM && BlockDescriptorIs(adapter, CdRomDefaultBlockDescriptor)) ||
        (type == DEVICE_TYPE_OPTICAL && BlockDescriptorIs(adapter, OtherDefaultBlockDescriptor))) {
        const UCHAR fromBlockSize[4] = {0, 0, static_cast<UCHAR>(adapter->BlockSize >> 8),
                                        static_cast<UCHAR>(adapter->BlockSize)};
        SetBlockDescriptor(adapter, fromBlockSize);
    }
}

BOOLEAN ExecuteScsi(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    // One device, target 0.
    if (Srb->TargetId >= 1 || !adapter->DevicePresent) {
        CompleteRequest(adapter, Srb, SRB_STATUS_SELECTION_TIMEOUT);
        return TRUE;
    }

    if (adapter->CurrentSrb != nullptr) {
        // Only one request at a time: this one goes back at once.
        CompleteRequest(adapter, Srb, SRB_STATUS_BUSY, Completion::RefusedWhileBusy);
        return FALSE;
    }

    const UCHAR opcode = Srb->Cdb[0];
    if ((opcode == SCSIOP_TEST_UNIT_READY || opcode == SCSIOP_REQUEST_SENSE) &&
        (QueryGlobalState() & GLOBAL_STATE_LEAVE_DEVICE)) {
        // The system wants the device left alone: answer without it. No
        // data has moved, and a success says so.
        AnswerWithoutDevice(Srb);
        if (Srb->SrbStatus == SRB_STATUS_SUCCESS) Srb->DataTransferLength = 0;
        CompleteRequest(adapter, Srb, Srb->SrbStatus);
        return TRUE;
    }

    adapter->CurrentSrb = Srb;
    if (!adapter->DeviceIsAtapi) {
        CompleteRequest(adapter, Srb, EmulateDiskCommand(adapter, Srb));
        return TRUE;
    }

    if (opcode == SCSIOP_MODE_SENSE6 || opcode == SCSIOP_MODE_SENSE10) PrepareBlockDescriptor(adapter);
    CompleteRequest(adapter, Srb, StartPacketCommand(adapter, Srb));
    return TRUE;
}

}  // namespace

void CompleteRequest(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, UCHAR status, Completion how)
{
    if (status == SRB_STATUS_PENDING) return;
    // Only this request leaves the in-progress state: a refusal that
    // arrives beside a request in progress must not orphan that one.
    if (adapter->CurrentSrb == Srb) {
        adapter->CurrentSrb = nullptr;
        adapter->ExpectingInterrupt = 0;
        // Mode data of an ended request must not be reshaped into the next
        // request's buffer.
        adapter->ModeSenseConverted = 0;
    }
    if (how == Completion::BusReset) {
        ScsiPortCompleteRequest(adapter, Srb->PathId, Srb->TargetId, Srb->Lun, status);
    } else {
        Srb->SrbStatus = status;
        ScsiPortNotification(RequestComplete, adapter, Srb);
    }
    if (how != Completion::RefusedWhileBusy) ScsiPortNotification(NextRequest, adapter);
}

BOOLEAN PORTAPI HwStartIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb)
{
    auto* adapter = static_cast<AdapterRecord*>(HwDeviceExtension);
    if (Srb->Function == SRB_FUNCTION_EXECUTE_SCSI) return ExecuteScsi(adapter, Srb);

    UCHAR status = SRB_STATUS_INVALID_REQUEST;
    for (const FunctionEntry& entry : ControlFunctions) {
        if (entry.Function == Srb->Function) {
            status = entry.Handle(adapter, Srb);
            break;
        }
    }
    CompleteRequest(adapter, Srb, status);
    return TRUE;
}
