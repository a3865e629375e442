// The SCSI port driver interface as this miniport sees it: request blocks,
// the configuration handed to HwFindAdapter, registration data and the
// ScsiPort... calls. Every platform (the simulator, bare metal, the real
// image) supplies the functions declared here.
#pragma once

#include <cstddef>
#include <cstdint>

// Calling convention of the port driver interface. The real 32-bit image
// imports these calls by name with stdcall, and the port driver calls the
// routines the miniport registers the same way; everywhere else it is empty.
#if defined(PCATA_STDCALL) && defined(__i386__)
#define PORTAPI __attribute__((stdcall))
#else
#define PORTAPI
#endif

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOLEAN = std::uint8_t;
using PVOID = void*;
using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using ULONG_PTR = std::uintptr_t;

// BOOLEAN is a one-byte integer, not bool, so a wider value is cut to its low byte when stored:
// 0x100 would become FALSE. Store a comparison result, not a masked ULONG.
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// A physical address as the port driver passes it (64 bits).
using SCSI_PHYSICAL_ADDRESS = std::uint64_t;

// --- SRB -------------------------------------------------------------------

struct SCSI_REQUEST_BLOCK {
    // On the 32-bit target the fields up to SenseInfoBufferLength fill bytes 0 to 11, so SrbFlags
    // falls at offset 12 without padding and Cdb at 48, ending at 64. Inserting, reordering or
    // widening a field breaks the layout shared with the port driver.
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    // The device's own status byte, separate from SrbStatus. The packet translation sets it itself
    // when it answers without the device: CHECK CONDITION on a refusal with sense data, GOOD for a
    // MODE SELECT(6) that just sets the block length.
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    // Not implied by the opcode alone: the MODE SENSE(10) translation compares it with 10 before
    // it counts on a block descriptor being inserted into the answer.
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    // In bytes, and not constant during a request: the mode sense translation lowers it to
    // MODE_BUFFER_SIZE. Translated CD-ROM reads need a multiple of the block length: with 2352, a
    // length of 4704 is two blocks, while 4096 leaves 1744 over and is refused.
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    // May be null, whatever DataTransferLength says; the mode select translation then takes the
    // list as empty and refuses it.
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG QueueSortKey;
    // The caller's command stays here unchanged while the translation rewrites adapter->Packet.
    // Operands that move are read from this copy, since their old places in the packet may already
    // be overwritten: READ(6) bytes 1 to 3 become packet bytes 3 to 5.
    UCHAR Cdb[16];
};
using PSCSI_REQUEST_BLOCK = SCSI_REQUEST_BLOCK*;

// SRB functions
constexpr UCHAR SRB_FUNCTION_EXECUTE_SCSI = 0x00;
constexpr UCHAR SRB_FUNCTION_ABORT_COMMAND = 0x10;
constexpr UCHAR SRB_FUNCTION_RESET_DEVICE = 0x11;
constexpr UCHAR SRB_FUNCTION_RESET_BUS = 0x12;
constexpr UCHAR SRB_FUNCTION_FLUSH = 0x08;
constexpr UCHAR SRB_FUNCTION_SHUTDOWN = 0x07;

// SRB status
constexpr UCHAR SRB_STATUS_PENDING = 0x00;
// Returned by the packet translation when the request is already answered and nothing goes to the
// device, unlike PENDING, which means the packet is ready to send.
constexpr UCHAR SRB_STATUS_SUCCESS = 0x01;
constexpr UCHAR SRB_STATUS_ABORTED = 0x02;
constexpr UCHAR SRB_STATUS_ABORT_FAILED = 0x03;
constexpr UCHAR SRB_STATUS_ERROR = 0x04;
constexpr UCHAR SRB_STATUS_BUSY = 0x05;
constexpr UCHAR SRB_STATUS_INVALID_REQUEST = 0x06;
constexpr UCHAR SRB_STATUS_NO_DEVICE = 0x08;
constexpr UCHAR SRB_STATUS_TIMEOUT = 0x09;
constexpr UCHAR SRB_STATUS_SELECTION_TIMEOUT = 0x0A;
constexpr UCHAR SRB_STATUS_BUS_RESET = 0x0E;
constexpr UCHAR SRB_STATUS_DATA_OVERRUN = 0x12;
constexpr UCHAR SRB_STATUS_PHASE_SEQUENCE_FAILURE = 0x14;
constexpr UCHAR SRB_STATUS_BAD_FUNCTION = 0x22;
// A flag added to a status code, not a code itself: ERROR with valid sense data is 0x04 | 0x80 =
// 0x84. Mask it off before comparing a status with the codes above.
constexpr UCHAR SRB_STATUS_AUTOSENSE_VALID = 0x80;

// SRB flags
constexpr ULONG SRB_FLAGS_DATA_IN = 0x00000040;
// With DATA_IN also set (0xC0) the buffer serves both ways, so testing this bit alone does not
// prove a pure data-out request.
constexpr ULONG SRB_FLAGS_DATA_OUT = 0x00000080;
// Zero has no bit to test: an AND with it gives 0 for every request. No transfer means that both
// direction bits are clear.
constexpr ULONG SRB_FLAGS_NO_DATA_TRANSFER = 0x00000000;

// SCSI status
constexpr UCHAR SCSISTAT_GOOD = 0x00;
constexpr UCHAR SCSISTAT_CHECK_CONDITION = 0x02;

// --- Registration and configuration --------------------------------------

enum INTERFACE_TYPE : LONG {
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
    // The value is explicit because 6 and 7 are skipped; counting on from PCIBus would give 6.
    PCMCIABus = 8,
};

enum KINTERRUPT_MODE : LONG { LevelSensitive = 0, Latched = 1 };

// One access range as this port driver lays them out: 13 bytes, no padding.
#pragma pack(push, 1)
struct ACCESS_RANGE {
    // Packed offsets are 0, 8 and 12. With natural alignment the entry would be padded past 13
    // bytes, and each entry after the first would be read from the wrong place.
    SCSI_PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    BOOLEAN RangeInMemory;
};
#pragma pack(pop)
static_assert(sizeof(ACCESS_RANGE) == 13, "access ranges are packed 13-byte entries");

struct PORT_CONFIGURATION_INFORMATION {
    ULONG Length;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    KINTERRUPT_MODE InterruptMode;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG DmaChannel;
    ULONG DmaPort;
    ULONG NumberOfAccessRanges;
    // The array type has one element whatever the real count, so indexing past 0 goes through
    // ConfigAccessRange below.
    ACCESS_RANGE (*AccessRanges)[1];  // NumberOfAccessRanges packed entries
    PVOID Reserved;
    UCHAR NumberOfBuses;
    UCHAR InitiatorBusId[8];
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    BOOLEAN AdapterScansDown;
    BOOLEAN AtdiskPrimaryClaimed;
    BOOLEAN AtdiskSecondaryClaimed;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN DemandMode;
    BOOLEAN MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    BOOLEAN RealModeInitialized;
    BOOLEAN BufferAccessScsiPortControlled;
    UCHAR MaximumNumberOfTargets;
};
using PPORT_CONFIGURATION_INFORMATION = PORT_CONFIGURATION_INFORMATION*;

// The i-th packed access range of a configuration.
inline ACCESS_RANGE* ConfigAccessRange(PORT_CONFIGURATION_INFORMATION* config, ULONG index)
{
    // Steps in bytes from the first entry: index 2 lies 26 bytes in. The index is not checked
    // here; the caller keeps it below NumberOfAccessRanges and AccessRanges must not be null.
    return reinterpret_cast<ACCESS_RANGE*>(reinterpret_cast<UCHAR*>(*config->AccessRanges) +
                                           index * sizeof(ACCESS_RANGE));
}

constexpr ULONG SP_RETURN_NOT_FOUND = 0;
constexpr ULONG SP_RETURN_FOUND = 1;
constexpr ULONG SP_RETURN_ERROR = 2;
constexpr ULONG SP_RETURN_BAD_CONFIG = 3;
// All bits set, so a field left unset can be told from one holding 0. Compare it as ULONG; as a
// LONG it reads -1.
constexpr ULONG SP_UNINITIALIZED_VALUE = 0xFFFFFFFFu;
constexpr ULONG SP_INTERNAL_ADAPTER_ERROR = 6;

using PHW_INITIALIZE = BOOLEAN(PORTAPI*)(PVOID HwDeviceExtension);
using PHW_STARTIO = BOOLEAN(PORTAPI*)(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb);
using PHW_INTERRUPT = BOOLEAN(PORTAPI*)(PVOID HwDeviceExtension);
using PHW_TIMER = void(PORTAPI*)(PVOID HwDeviceExtension);
using PHW_DMA_STARTED = void(PORTAPI*)(PVOID HwDeviceExtension);
using PHW_FIND_ADAPTER = ULONG(PORTAPI*)(PVOID HwDeviceExtension, PVOID HwContext, PVOID BusInformation,
                                   char* ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                   BOOLEAN* Again);
using PHW_RESET_BUS = BOOLEAN(PORTAPI*)(PVOID HwDeviceExtension, ULONG PathId);
using PHW_ADAPTER_STATE = BOOLEAN(PORTAPI*)(PVOID HwDeviceExtension, PVOID Context, BOOLEAN SaveState);

// Laid out as the 32-bit port driver expects: 76 bytes there.
struct HW_INITIALIZATION_DATA {
    // Takes HW_INITIALIZATION_DATA_SIZE rather than sizeof, which on a 64-bit build is larger
    // because the pointers are.
    ULONG HwInitializationDataSize;
    INTERFACE_TYPE AdapterInterfaceType;
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_INTERRUPT HwInterrupt;
    PHW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PHW_DMA_STARTED HwDmaStarted;
    PHW_ADAPTER_STATE HwAdapterState;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    ULONG NumberOfAccessRanges;
    PVOID Reserved;
    BOOLEAN MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    // The six BOOLEANs before it end at offset 62 in the 32-bit layout, so this fills the gap up
    // to the VendorId pointer at 64.
    USHORT VendorIdLength;
    PVOID VendorId;
    USHORT ReservedUshort;
    USHORT DeviceIdLength;
    PVOID DeviceId;
};
// The size the registration announces: the 32-bit layout of the structure above.
constexpr ULONG HW_INITIALIZATION_DATA_SIZE = 76;

enum SCSI_NOTIFICATION_TYPE : LONG {
    RequestComplete = 0,
    NextRequest = 1,
    NextLuRequest = 2,
    ResetDetected = 3,
    CallDisableInterrupts = 4,
    CallEnableInterrupts = 5,
    RequestTimerCall = 6,
};

// --- Port driver calls -----------------------------------------------------

extern "C" {
ULONG PORTAPI ScsiPortInitialize(PVOID Argument1, PVOID Argument2,
                                 HW_INITIALIZATION_DATA* HwInitializationData, PVOID HwContext);
// The argument has 32 bits, so an address above 4 GB cannot be passed through this call.
SCSI_PHYSICAL_ADDRESS PORTAPI ScsiPortConvertUlongToPhysicalAddress(ULONG Address);
// The port and register calls below take addresses from this mapping, not the raw bus address. The
// result can be null and needs a check before use; ScsiPortFreeDeviceBase releases it.
PVOID PORTAPI ScsiPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                    ULONG SystemIoBusNumber, SCSI_PHYSICAL_ADDRESS IoAddress,
                                    ULONG NumberOfBytes, BOOLEAN InIoSpace);
void PORTAPI ScsiPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress);
UCHAR PORTAPI ScsiPortReadPortUchar(PUCHAR Port);
void PORTAPI ScsiPortWritePortUchar(PUCHAR Port, UCHAR Value);
USHORT PORTAPI ScsiPortReadPortUshort(PUSHORT Port);
// Count is in 16-bit words, not bytes: 2048 bytes take a count of 1024. The Ulong forms count
// 32-bit units, 512 for the same data, and the Uchar forms count bytes.
void PORTAPI ScsiPortReadPortBufferUshort(PUSHORT Port, PUSHORT Buffer, ULONG Count);
void PORTAPI ScsiPortWritePortBufferUshort(PUSHORT Port, PUSHORT Buffer, ULONG Count);
void PORTAPI ScsiPortReadPortBufferUlong(PULONG Port, PULONG Buffer, ULONG Count);
void PORTAPI ScsiPortWritePortBufferUlong(PULONG Port, PULONG Buffer, ULONG Count);
void PORTAPI ScsiPortReadRegisterBufferUchar(PUCHAR Register, PUCHAR Buffer, ULONG Count);
void PORTAPI ScsiPortWriteRegisterBufferUchar(PUCHAR Register, PUCHAR Buffer, ULONG Count);
// The destination comes first, as in memmove.
void PORTAPI ScsiPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length);
// The delay is in microseconds and busy-waits, holding the processor throughout, so keep it short.
void PORTAPI ScsiPortStallExecution(ULONG Delay);
// Has no PORTAPI because it is variadic: a stdcall callee removes a fixed number of argument
// bytes, so here the caller must clean the stack. The arguments after the extension depend on
// NotificationType and are not type-checked.
void ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);
void PORTAPI ScsiPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId,
                                     UCHAR Lun, UCHAR SrbStatus);
void PORTAPI ScsiPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId,
                              UCHAR TargetId, UCHAR Lun, ULONG ErrorCode, ULONG UniqueId);
}

#if defined(__i386__)
// Checked for i386 alone, since wider pointers make the structure larger on 64-bit builds. A
// failure means that a field change has moved the layout away from the port driver's.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 64, "the port driver's SRB is 64 bytes");
static_assert(sizeof(HW_INITIALIZATION_DATA) == HW_INITIALIZATION_DATA_SIZE,
              "registration data is 76 bytes on the 32-bit target");
#endif
