// The poll timer: watches the request in progress between interrupts,
// drives it on an adapter without an interrupt, and ends it when the card
// has gone or the system asks the driver to leave the device alone.
#include "frame/driver.h"

namespace {

constexpr ULONG POLL_PERIOD_US = 1000;

bool MovesData(const SCSI_REQUEST_BLOCK* Srb)
{
    return (Srb->SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)) != 0;
}

// Data that reaches the caller only at the status phase: mode data waits
// in ModeBuffer to be reshaped, a CD-ROM's INQUIRY answer to be rewritten.
bool ShapedAtStatusPhase(const AdapterRecord* adapter, const SCSI_REQUEST_BLOCK* Srb)
{
    if (!adapter->DeviceIsAtapi) return false;
    const UCHAR opcode = Srb->Cdb[0];
    return opcode == SCSIOP_MODE_SENSE6 || opcode == SCSIOP_MODE_SENSE10 || InquiryRewritten(adapter, Srb);
}

// Ends the request in progress without the device. A transfer cut short
// must not look like success: it gets the status of what ended it. So does
// a write whose last block went out but whose ending status never came: the
// device has not confirmed it. TEST UNIT READY, REQUEST SENSE and commands
// without data are answered as if the device had nothing to say.
void EndWithoutDevice(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, bool cardGone)
{
    const UCHAR opcode = Srb->Cdb[0];
    const bool answerable = opcode == SCSIOP_TEST_UNIT_READY || opcode == SCSIOP_REQUEST_SENSE;
    const bool unconfirmedWrite = (Srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0;
    const bool dataMissing = adapter->WordsLeft > 0 || (adapter->DeviceIsAtapi && adapter->TrailingByteLeft) ||
                             ShapedAtStatusPhase(adapter, Srb);
    if (!answerable && MovesData(Srb) && (dataMissing || unconfirmedWrite)) {
        Srb->SrbStatus = cardGone ? SRB_STATUS_NO_DEVICE : SRB_STATUS_BUS_RESET;
    } else {
        AnswerWithoutDevice(Srb);
    }
    CompleteRequest(adapter, Srb, Srb->SrbStatus);
}

}  // namespace

void PORTAPI PollTimer(PVOID HwDeviceExtension)
{
    auto* adapter = static_cast<AdapterRecord*>(HwDeviceExtension);
    if (!adapter->DevicePresent || adapter->CurrentSrb == nullptr) return;

    const UCHAR alternate = ReadAltStatus(adapter);
    const bool leaveDevice = (QueryGlobalState() & GLOBAL_STATE_LEAVE_DEVICE) != 0;
    if (leaveDevice) WriteCommandRegister(adapter, ATA_COMMAND, ATA_CMD_DEVICE_RESET);

    const bool cardGone = alternate == ATA_BUS_FLOATING;
    if (cardGone || leaveDevice) {
        EndWithoutDevice(adapter, adapter->CurrentSrb, cardGone);
        return;
    }

    if (adapter->NoInterrupt) {
        // Without an interrupt the timer carries the request on whenever the
        // device is ready for it.
        if (!(ReadAltStatus(adapter) & ATA_STATUS_BSY)) {
            HwInterrupt(adapter);
            if (adapter->CurrentSrb == nullptr) return;
        }
    }

    ScsiPortNotification(RequestTimerCall, adapter, static_cast<PHW_TIMER>(PollTimer), POLL_PERIOD_US);
}
