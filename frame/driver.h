// Every routine of the driver, grouped by the folder that holds it. Routines
// take the adapter record first; those that handle a request return an SRB
// status byte (SRB_STATUS_PENDING keeps the request in progress).
#pragma once

#include "frame/adapter.h"
#include "frame/registers.h"

// --- frame/ ---------------------------------------------------------------
extern "C" ULONG PORTAPI DriverEntry(PVOID DriverObject, PVOID Argument2);
BOOLEAN PORTAPI HwInitialize(PVOID HwDeviceExtension);
BOOLEAN PORTAPI InitializeWithInterruptsDisabled(PVOID HwDeviceExtension);
BOOLEAN PORTAPI HwAdapterState(PVOID HwDeviceExtension, PVOID Context, BOOLEAN SaveState);
// The system state word (CONFIGMG service 0x57); bit 0x40 asks the driver
// to leave the device alone.
ULONG QueryGlobalState();
constexpr ULONG GLOBAL_STATE_LEAVE_DEVICE = 0x40;
// Words of data nobody asked for that one call reads and drops from a device
// before it stops: a device hung in its data phase cannot hold the bus longer.
constexpr ULONG DRAIN_WORD_LIMIT = 65536;

// --- bringup/ -------------------------------------------------------------
ULONG ParseOption(char* String, const char* Keyword, ULONG Length, BOOLEAN WantValue);
ULONG PORTAPI HwFindAdapter(PVOID HwDeviceExtension, PVOID HwContext, PVOID BusInformation,
                            char* ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                            BOOLEAN* Again);
ULONG FindMemoryWindow(ULONG WindowSpeedIndex, AdapterRecord* adapter);
UCHAR ReadControllerRegister(UCHAR index);
void WriteControllerRegister(UCHAR index, UCHAR value);
void DetectSocketController(AdapterRecord* adapter);
void SaveControllerTimings(AdapterRecord* adapter);
void SetFastControllerTimings(AdapterRecord* adapter);
void RestoreControllerTimings(AdapterRecord* adapter);

// --- discovery/ -----------------------------------------------------------
UCHAR WaitNotBusy(AdapterRecord* adapter, StatusRegister reg);
// True when DRQ was seen; *lastStatus receives the last value read.
bool WaitForDataRequest(AdapterRecord* adapter, UCHAR* lastStatus);
void PacketDeviceReset(AdapterRecord* adapter, ULONG device);
bool SoftResetWaitReady(AdapterRecord* adapter);
// The drive/head read-back of the checks made before each command, given
// the alternate status just read (not 0xFF): the value read, ORed with
// device 0's select bits, written back must read back the same. A device
// shows its task file only when not busy, so a busy one is waited for
// first. Ends not busy (or after the BSY wait). False: nothing echoed, or
// the bus floats.
bool SelectionEchoes(AdapterRecord* adapter, UCHAR altStatus);
void SoftResetWaitNotBusy(AdapterRecord* adapter);
bool IssueIdentify(AdapterRecord* adapter, ULONG device, UCHAR command);
bool DiscoverDevices(AdapterRecord* adapter, ULONG device);
bool InitDeviceParameters(AdapterRecord* adapter, ULONG device);
void ChooseMultipleCount(AdapterRecord* adapter, ULONG device);
BOOLEAN PORTAPI HwResetBus(PVOID HwDeviceExtension, ULONG PathId);

// --- packet/ --------------------------------------------------------------
BOOLEAN PORTAPI HwStartIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// How the port driver hears that a request is complete.
enum class Completion : UCHAR {
    // RequestComplete for the request, then NextRequest.
    Done,
    // RequestComplete alone: a request refused beside the one in progress
    // never started, and no other is invited while that one runs.
    RefusedWhileBusy,
    // ScsiPortCompleteRequest for every request of the request's LUN, then
    // NextRequest: a bus reset ends whatever the port driver holds there.
    BusReset,
};
// Every request leaves through here. The request in progress stops being
// so, with the flags that belong to it (its interrupt, converted mode
// data); the transfer's position stays as it was left, and is set afresh
// by the next request. SRB_STATUS_PENDING completes nothing.
void CompleteRequest(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, UCHAR status,
                     Completion how = Completion::Done);
// Sends the 12 packet bytes to a device that has asked for them.
void SendPacket(AdapterRecord* adapter);
UCHAR StartPacketCommand(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb);
void ExtendRequestTimeouts(PSCSI_REQUEST_BLOCK Srb);
ULONG RequestRecordLength(PSCSI_REQUEST_BLOCK Srb);
UCHAR TranslatePacketCommand(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb);
bool ProbeBlockLength(AdapterRecord* adapter, ULONG byteCount);
// At the status phase of a MODE SENSE: `received` bytes of mode data are in
// ModeBuffer. When the device's header says its answer is longer and the
// device was asked for less than ModeBuffer takes, the command runs once
// more by polling, asking for the whole answer. Returns the bytes of mode
// data now in ModeBuffer; -1 when the command asked again failed (the
// device's error, no device, or less than the whole answer).
LONG CompleteModeAnswer(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, ULONG received);

// --- disk/ ----------------------------------------------------------------
UCHAR EmulateDiskCommand(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb);
UCHAR StartDiskTransfer(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb);
UCHAR StartDiskVerify(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb);
// After a sector command of the request ended with an error: the block
// address the disk left in its address registers (LBA form, or cylinder,
// head and sector turned back into a block with the geometry words).
// False when the registers hold no block of the request.
bool FailedBlockAddress(AdapterRecord* adapter, const SCSI_REQUEST_BLOCK* Srb, ULONG* block);
// The bytes a disk request moves: the blocks its CDB names for a read or a
// write, DataTransferLength for anything else. Less than DataTransferLength
// on success is an underrun.
ULONG DiskRequestBytes(const SCSI_REQUEST_BLOCK* Srb);

// --- transfer/ ------------------------------------------------------------
BOOLEAN PORTAPI HwInterrupt(PVOID HwDeviceExtension);
// A CD-ROM's standard INQUIRY answer, whose version bytes the driver
// rewrites at the status phase. Vital product data pages (EVPD) and command
// support data (CmdDt) have other fields there and pass unchanged.
inline bool InquiryRewritten(const AdapterRecord* adapter, const SCSI_REQUEST_BLOCK* Srb)
{
    constexpr UCHAR kEvpdOrCmdDt = 0x03;
    return adapter->DeviceIsAtapi && Srb->Cdb[0] == SCSIOP_INQUIRY && (Srb->Cdb[1] & kEvpdOrCmdDt) == 0 &&
           PacketDeviceType(adapter) == DEVICE_TYPE_CDROM;
}
void PORTAPI PollTimer(PVOID HwDeviceExtension);
void ReadDataBlock(AdapterRecord* adapter, ULONG words);
void WriteDataBlock(AdapterRecord* adapter, ULONG words);
void ReadWindowBlock(AdapterRecord* adapter, ULONG words);
void WriteWindowBlock(AdapterRecord* adapter, ULONG words);
// The 16-bit burst with its own buffer: packets, IDENTIFY data, the probe.
void ReadBurst16(AdapterRecord* adapter, PUSHORT buffer, ULONG words);
void WriteBurst16(AdapterRecord* adapter, PUSHORT buffer, ULONG words);
LONG ReshapeModeSense6(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR buffer, ULONG length);
LONG ReshapeModeSense10(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR buffer, ULONG length);
UCHAR MapDeviceError(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb);
void AnswerWithoutDevice(PSCSI_REQUEST_BLOCK Srb);
// Fixed-format sense data written into the SRB's sense buffer, cut at
// SenseInfoBufferLength: byte 0 becomes responseByte (0x70: INFORMATION not
// valid, 0xF0: valid), byte 2's low nibble the sense key (high nibble
// kept), byte 7 the additional length, bytes 12 and 13 ASC and ASCQ. Other
// bytes keep what the buffer held. Returns false when there is no buffer,
// or when it is too short to hold bytes 0 to 13 (what fits is still written).
bool WriteSenseData(PSCSI_REQUEST_BLOCK Srb, UCHAR responseByte, UCHAR senseKey,
                    UCHAR additionalLength, UCHAR asc, UCHAR ascq);
// The INFORMATION field of fixed-format sense data, cut at
// SenseInfoBufferLength: with `valid`, and room for bytes 3 to 6, byte 0
// becomes 0xF0 and bytes 3 to 6 `information`, big-endian; otherwise byte 0
// becomes 0x70 (valid bit clear) and bytes 3 to 6 keep what they held.
// Nothing is written without a sense buffer.
void WriteSenseInformation(PSCSI_REQUEST_BLOCK Srb, bool valid, ULONG information);
