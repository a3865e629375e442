// The shared bounded waits and resets. Time passes only through
// ScsiPortStallExecution; each loop has a fixed count of polls and a fixed
// stall per poll, and none of them fails by itself: callers judge the value
// a wait ends with.
#include "discovery/select.h"
#include "frame/driver.h"

namespace {

constexpr ULONG kNotBusyPolls = 20000;
constexpr ULONG kNotBusyStallUs = 150;

constexpr ULONG kDrqReads = 1000;
constexpr ULONG kDrqBusyStallUs = 100;
constexpr ULONG kDrqIdleStallUs = 200;

constexpr ULONG kDeviceResetSettleUs = 500;
constexpr ULONG kDeviceResetBusyUs = 1000000;

constexpr ULONG kResetPulseShortUs = 50000;
constexpr ULONG kReadyReads = 1000000;
constexpr ULONG kReadyStallUs = 5;

constexpr ULONG kResetPulseLongUs = 500000;
constexpr ULONG kNotBusyAfterResetPolls = 10001;
constexpr ULONG kNotBusyAfterResetStallUs = 100;

// The two settled states after a software reset: a disk shows DRDY with
// DSC, a packet device shows nothing at all.
constexpr UCHAR kDiskReadyStatus = 0x50;
constexpr UCHAR kPacketReadyStatus = 0x00;

}  // namespace

UCHAR WaitNotBusy(AdapterRecord* adapter, StatusRegister reg)
{
    UCHAR status = 0;
    for (ULONG poll = 0; poll < kNotBusyPolls; ++poll) {
        status = reg == StatusRegister::Status ? ReadStatus(adapter) : ReadAltStatus(adapter);
        if ((status & ATA_STATUS_BSY) == 0) return status;
        ScsiPortStallExecution(kNotBusyStallUs);
    }
    return status;
}

bool WaitForDataRequest(AdapterRecord* adapter, UCHAR* lastStatus)
{
    UCHAR status = 0;
    for (ULONG read = 0; read < kDrqReads; ++read) {
        status = ReadAltStatus(adapter);
        if (status & ATA_STATUS_BSY) {
            ScsiPortStallExecution(kDrqBusyStallUs);
        } else if (status & ATA_STATUS_DRQ) {
            break;
        } else {
            ScsiPortStallExecution(kDrqIdleStallUs);
        }
    }
    // Note: a busy status that also shows DRQ counts once the bound is spent;
    // a floating bus (0xFF) therefore reports DRQ seen, and callers that can
    // meet a pulled card test for 0xFF themselves.
    if (lastStatus) *lastStatus = status;
    return (status & ATA_STATUS_DRQ) != 0;
}

void PacketDeviceReset(AdapterRecord* adapter, ULONG device)
{
    const UCHAR select = DeviceSelectValue(device);
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, select);
    ScsiPortStallExecution(kDeviceResetSettleUs);
    WriteCommandRegister(adapter, ATA_COMMAND, ATA_CMD_DEVICE_RESET);
    ScsiPortStallExecution(kDeviceResetBusyUs);
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, select);
    WaitNotBusy(adapter, StatusRegister::Alternate);
    ScsiPortStallExecution(kDeviceResetSettleUs);
}

bool SelectionEchoes(AdapterRecord* adapter, UCHAR altStatus)
{
    bool waited = false;
    if (altStatus & ATA_STATUS_BSY) {
        // While busy every command-block register reads as the status: a
        // device still finishing a reset or a command would fail the
        // read-back and be taken for gone.
        altStatus = WaitNotBusy(adapter, StatusRegister::Alternate);
        if (altStatus == ATA_BUS_FLOATING) return false;
        // Still busy after the wait: no echo to be had; what follows the
        // checks finds the device busy and ends the request that way.
        if (altStatus & ATA_STATUS_BSY) return true;
        waited = true;
    }
    const UCHAR selected = static_cast<UCHAR>(ReadCommandRegister(adapter, ATA_DRIVE_HEAD) | ATA_SELECT_DEVICE0);
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, selected);
    if (ReadCommandRegister(adapter, ATA_DRIVE_HEAD) != selected) return false;
    if (!waited) WaitNotBusy(adapter, StatusRegister::Alternate);
    return true;
}

bool SoftResetWaitReady(AdapterRecord* adapter)
{
    WriteControlRegister(adapter, ATA_DEVICE_CONTROL, ATA_CONTROL_RESET);
    ScsiPortStallExecution(kResetPulseShortUs);
    WriteControlRegister(adapter, ATA_DEVICE_CONTROL, ATA_CONTROL_IDLE);
    // Only the two exact settled values end the poll early: a status such as
    // 0x51 or 0x41 is not a device that came back.
    for (ULONG read = 0; read < kReadyReads; ++read) {
        const UCHAR status = ReadAltStatus(adapter);
        if (status == kDiskReadyStatus || status == kPacketReadyStatus) return true;
        ScsiPortStallExecution(kReadyStallUs);
    }
    return false;
}

void SoftResetWaitNotBusy(AdapterRecord* adapter)
{
    WriteControlRegister(adapter, ATA_DEVICE_CONTROL, ATA_CONTROL_RESET);
    ScsiPortStallExecution(kResetPulseLongUs);
    WriteControlRegister(adapter, ATA_DEVICE_CONTROL, ATA_CONTROL_IDLE);
    for (ULONG poll = 0; poll < kNotBusyAfterResetPolls; ++poll) {
        ScsiPortStallExecution(kNotBusyAfterResetStallUs);
        if ((ReadAltStatus(adapter) & ATA_STATUS_BSY) == 0) return;
    }
}
