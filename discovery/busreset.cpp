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
        CompleteRequest(adapter, srb, SRB_STATUS_BUS_RESET, Completion::BusReset);
        // The transfer it was in is gone with the reset.
        adapter->WordsLeft = 0;
        adapter->DataPointer = nullptr;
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
