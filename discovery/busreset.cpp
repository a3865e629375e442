// HwResetBus: end the request in progress and bring the device back to a
// known state. What discovery found (present, packet or disk) stays.
#include "frame/driver.h"

namespace {

// A packet device that settled after DEVICE RESET reads 0x00; only then is
// it identified again.
constexpr UCHAR kPacketResetStatus = 0x00;

}  // namespace

BOOLEAN PORTAPI HwResetBus(PVOID HwDeviceExtension, ULONG /*PathId*/)
{
    auto* adapter = static_cast<AdapterRecord*>(HwDeviceExtension);

    if (PSCSI_REQUEST_BLOCK srb = adapter->CurrentSrb) {
        ScsiPortCompleteRequest(adapter, srb->PathId, srb->TargetId, srb->Lun,
                                SRB_STATUS_BUS_RESET);
        adapter->CurrentSrb = nullptr;
        adapter->WordsLeft = 0;
        adapter->DataPointer = nullptr;
        // Note: a converted MODE SENSE cut short here must not leave its
        // flag behind, or the next request's completion would reshape
        // stale mode data into that request's buffer.
        adapter->ModeSenseConverted = 0;
        ScsiPortNotification(NextRequest, adapter);
    }
    adapter->ExpectingInterrupt = 0;

    if (!adapter->DevicePresent) return TRUE;

    if (adapter->DeviceIsAtapi) {
        PacketDeviceReset(adapter, 0);
        if (ReadAltStatus(adapter) == kPacketResetStatus) {
            IssueIdentify(adapter, 0, ATA_CMD_IDENTIFY_PACKET);
        }
        return TRUE;
    }

    if (!SoftResetWaitReady(adapter)) return FALSE;
    InitDeviceParameters(adapter, 0);
    return TRUE;
}
