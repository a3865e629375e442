// Request dispatch: every SRB enters here. Requests are sorted by Function,
// refused or answered without the device where they must be, and otherwise
// made the request in progress and routed to the packet or the disk path.
#include "frame/driver.h"

namespace {

constexpr ULONG RESET_FAILED_UNIQUE_ID = 0x500;
constexpr ULONG READ_CAPACITY_DATA_LENGTH = 8;
// Where the block length sits in READ CAPACITY data.
constexpr ULONG READ_CAPACITY_BLOCK_LENGTH_OFFSET = 4;

constexpr UCHAR CdRomDefaultBlockDescriptor[4] = {0x00, 0x00, 0x08, 0x00};  // 2048
constexpr UCHAR OtherDefaultBlockDescriptor[4] = {0x00, 0x00, 0x02, 0x00};  // 512

// The one completion path for every result but SRB_STATUS_PENDING.
BOOLEAN CompleteRequest(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, UCHAR status)
{
    if (status == SRB_STATUS_PENDING) return TRUE;
    // Only this request leaves the in-progress state: a refusal that
    // arrives beside a request in progress must not orphan that one.
    if (adapter->CurrentSrb == Srb) {
        adapter->CurrentSrb = nullptr;
        // A MODE SENSE ended before its data phase leaves nothing to reshape.
        adapter->ModeSenseConverted = 0;
    }
    Srb->SrbStatus = status;
    ScsiPortNotification(RequestComplete, adapter, Srb);
    ScsiPortNotification(NextRequest, adapter);
    return TRUE;
}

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
        return CompleteRequest(adapter, Srb, SRB_STATUS_SELECTION_TIMEOUT);
    }

    if (adapter->CurrentSrb != nullptr) {
        // Only one request at a time: this one goes back at once, and the
        // port driver is not invited to send another.
        Srb->SrbStatus = SRB_STATUS_BUSY;
        ScsiPortNotification(RequestComplete, adapter, Srb);
        return FALSE;
    }

    const UCHAR opcode = Srb->Cdb[0];
    if ((opcode == SCSIOP_TEST_UNIT_READY || opcode == SCSIOP_REQUEST_SENSE) &&
        (QueryGlobalState() & GLOBAL_STATE_LEAVE_DEVICE)) {
        // The system wants the device left alone: answer without it. No
        // data has moved, and a success says so.
        AnswerWithoutDevice(Srb);
        if (Srb->SrbStatus == SRB_STATUS_SUCCESS) Srb->DataTransferLength = 0;
        return CompleteRequest(adapter, Srb, Srb->SrbStatus);
    }

    adapter->CurrentSrb = Srb;
    if (!adapter->DeviceIsAtapi) return CompleteRequest(adapter, Srb, EmulateDiskCommand(adapter, Srb));

    if (opcode == SCSIOP_MODE_SENSE6 || opcode == SCSIOP_MODE_SENSE10) PrepareBlockDescriptor(adapter);
    return CompleteRequest(adapter, Srb, StartPacketCommand(adapter, Srb));
}

}  // namespace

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
    return CompleteRequest(adapter, Srb, status);
}
