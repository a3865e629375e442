// Adapter discovery: claims the card, maps its register blocks, settles
// the transfer mode and the memory window, speeds up the socket controller
// on request, answers the port driver's configuration questions and gives
// the device half a second to answer.
#include "bringup/bringup.h"
#include "frame/driver.h"
#include "platform/w9x.h"

namespace {

constexpr ULONG COMMAND_BLOCK_LENGTH = 8;
constexpr ULONG CONTROL_BLOCK_LENGTH = 2;
constexpr ULONG ACCESS_RANGE_COMMAND_BLOCK = 0;
constexpr ULONG ACCESS_RANGE_CONTROL_BLOCK = 1;
constexpr ULONG ACCESS_RANGE_WINDOW = 3;

constexpr ULONG MAXIMUM_TRANSFER_LENGTH = 0x10000;
constexpr ULONG DEFAULT_MAX_MULTIPLE = 8;

// The far jump at the processor's reset vector: its segment 0xFD80 names
// the platform whose disks get a fixed translation.
constexpr ULONG BIOS_RESET_VECTOR = 0xFFFF0;
constexpr ULONG BIOS_RESET_VECTOR_LENGTH = 16;
constexpr UCHAR FIXED_GEOMETRY_SEGMENT_LOW = 0x80;
constexpr UCHAR FIXED_GEOMETRY_SEGMENT_HIGH = 0xFD;

// The code at ScsiPortReadRegisterBufferUchar + 36 of the port driver whose
// copy entries the memory-window transfers call.
constexpr UCHAR CopyEntryCode[6] = {0xC1, 0x64, 0x24, 0x0C, 0x02, 0xB8};

constexpr ULONG WINDOW_LENGTH = 4096;
constexpr ULONG WINDOW_SIGNATURE_OFFSET = 0x18;
constexpr UCHAR WINDOW_SIGNATURE = 0x69;
constexpr ULONG_PTR LINEAR_MAPPING_FAILED = 0xFFFFFFFF;

// The device answers the drive/head read-back with what was written, or a
// busy device with its status.
constexpr ULONG DEVICE_ANSWER_TRIES = 5;
constexpr ULONG DEVICE_ANSWER_STALL_US = 100000;
constexpr UCHAR DRIVE_HEAD_BUSY = 0x80;

SCSI_PHYSICAL_ADDRESS RangeAddress(PPORT_CONFIGURATION_INFORMATION config, ULONG index)
{
    return ScsiPortConvertUlongToPhysicalAddress(
        static_cast<ULONG>(ConfigAccessRange(config, index)->RangeStart));
}

bool CopyEntriesPresent()
{
    const UCHAR* code = PlatformReadBufferEntryCode();
    if (code == nullptr) return false;
    for (ULONG i = 0; i < sizeof(CopyEntryCode); ++i) {
        if (code[i] != CopyEntryCode[i]) return false;
    }
    return true;
}

void ProbeResetVector(AdapterRecord* adapter, PPORT_CONFIGURATION_INFORMATION config)
{
    PVOID mapped = ScsiPortGetDeviceBase(adapter, config->AdapterInterfaceType,
                                         config->SystemIoBusNumber,
                                         ScsiPortConvertUlongToPhysicalAddress(BIOS_RESET_VECTOR),
                                         BIOS_RESET_VECTOR_LENGTH, FALSE);
    if (mapped == nullptr) return;  // the previous answer stands
    const UCHAR* vector = static_cast<const UCHAR*>(mapped);
    FixedGeometryPlatform =
        (vector[3] == FIXED_GEOMETRY_SEGMENT_LOW && vector[4] == FIXED_GEOMETRY_SEGMENT_HIGH) ? 1 : 0;
    ScsiPortFreeDeviceBase(adapter, mapped);
}

// Maps the window the Configuration Manager gave and keeps its linear
// address when the card's signature is there; otherwise the window cannot
// carry data.
void MapMemoryWindow(AdapterRecord* adapter, PPORT_CONFIGURATION_INFORMATION config, ULONG base)
{
    if (base == 0) {
        adapter->TransferMode = TRANSFER_MODE_IO32;
        return;
    }
    ACCESS_RANGE* range = ConfigAccessRange(config, ACCESS_RANGE_WINDOW);
    range->RangeStart = ScsiPortConvertUlongToPhysicalAddress(base);
    range->RangeLength = WINDOW_LENGTH;
    range->RangeInMemory = TRUE;
    ScsiPortGetDeviceBase(adapter, config->AdapterInterfaceType, config->SystemIoBusNumber,
                          ScsiPortConvertUlongToPhysicalAddress(base), WINDOW_LENGTH, FALSE);

    const ULONG_PTR linear = W9xMapPhysToLinear(base, WINDOW_LENGTH, 0);
    if (linear != 0 && linear != LINEAR_MAPPING_FAILED &&
        reinterpret_cast<const UCHAR*>(linear)[WINDOW_SIGNATURE_OFFSET] == WINDOW_SIGNATURE) {
        adapter->WindowAddress = linear;
    } else {
        adapter->TransferMode = TRANSFER_MODE_IO32;
    }
}

}  // namespace

ULONG PORTAPI HwFindAdapter(PVOID HwDeviceExtension, PVOID, PVOID, char* ArgumentString,
                    PPORT_CONFIGURATION_INFORMATION ConfigInfo, BOOLEAN* Again)
{
    if (HwDeviceExtension == nullptr) return SP_RETURN_ERROR;
    auto* adapter = static_cast<AdapterRecord*>(HwDeviceExtension);

    AdapterOptions options;
    ReadAdapterOptions(ArgumentString, &options);
    adapter->NoMultiple = options.Found[OPTION_NOMULT];
    adapter->MaxMultiple = options.Found[OPTION_MULT];
    adapter->PollDataBlocks = options.Found[OPTION_POLL0] ? 1 : 0;
    adapter->NoInterrupt = options.Found[OPTION_NOINT] ? 1 : 0;
    adapter->Fdisk95 = options.Found[OPTION_FDISK95] ? 1 : 0;
    // Multiple block counts come in even numbers.
    if (adapter->MaxMultiple == 0 || (adapter->MaxMultiple & 1)) adapter->MaxMultiple = DEFAULT_MAX_MULTIPLE;

    adapter->ModeSenseConverted = 0;
    adapter->TransferMode = TRANSFER_MODE_IO32;
    adapter->WindowReads = 1;
    adapter->WindowWrites = 1;
    if (options.Found[OPTION_MMIO]) adapter->TransferMode = TRANSFER_MODE_WINDOW;
    if (options.Found[OPTION_PIO]) adapter->TransferMode = TRANSFER_MODE_IO16;

    const ULONG interruptLevel = ConfigInfo->BusInterruptLevel;
    adapter->DevicePresent = 0;
    adapter->DeviceIsAtapi = 0;
    adapter->DeviceIsTape = 0;

    PVOID commandBlock = ScsiPortGetDeviceBase(adapter, ConfigInfo->AdapterInterfaceType,
                                               ConfigInfo->SystemIoBusNumber,
                                               RangeAddress(ConfigInfo, ACCESS_RANGE_COMMAND_BLOCK),
                                               COMMAND_BLOCK_LENGTH, TRUE);
    PVOID controlBlock = ScsiPortGetDeviceBase(adapter, ConfigInfo->AdapterInterfaceType,
                                               ConfigInfo->SystemIoBusNumber,
                                               RangeAddress(ConfigInfo, ACCESS_RANGE_CONTROL_BLOCK),
                                               CONTROL_BLOCK_LENGTH, TRUE);
    if (commandBlock == nullptr || controlBlock == nullptr) {
        // Without both register blocks there is no card to talk to: give
        // back what was mapped and refuse the adapter before any access.
        if (commandBlock != nullptr) ScsiPortFreeDeviceBase(adapter, commandBlock);
        if (controlBlock != nullptr) ScsiPortFreeDeviceBase(adapter, controlBlock);
        if (Again != nullptr) *Again = FALSE;
        return SP_RETURN_ERROR;
    }
    adapter->ControlBlockBase = static_cast<PUCHAR>(controlBlock);

    // Close any data burst the card may have been left in.
    WriteDataPath(adapter, DATA_PATH_SELECT);
    WriteDataPath(adapter, DATA_PATH_IDLE);

    adapter->CommandBlockBase = static_cast<PUCHAR>(commandBlock);
    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, ATA_SELECT_DEVICE0);
    if (Again != nullptr) *Again = FALSE;

    ACCESS_RANGE* commandRange = ConfigAccessRange(ConfigInfo, ACCESS_RANGE_COMMAND_BLOCK);
    commandRange->RangeStart = static_cast<ULONG>(commandRange->RangeStart);
    commandRange->RangeLength = COMMAND_BLOCK_LENGTH;
    commandRange->RangeInMemory = FALSE;

    if (adapter->NoInterrupt) {
        ConfigInfo->BusInterruptLevel = 0;
        ConfigInfo->BusInterruptVector = 0;
    } else {
        ConfigInfo->InterruptMode = Latched;
        ConfigInfo->BusInterruptLevel = interruptLevel;
    }

    ConfigInfo->NumberOfBuses = 1;
    ConfigInfo->MaximumNumberOfTargets = 1;
    ConfigInfo->MaximumTransferLength = MAXIMUM_TRANSFER_LENGTH;
    ConfigInfo->BufferAccessScsiPortControlled = TRUE;
    ConfigInfo->NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
    ConfigInfo->RealModeInitialized = FALSE;

    ProbeResetVector(adapter, ConfigInfo);

    if (adapter->TransferMode == TRANSFER_MODE_WINDOW && !CopyEntriesPresent()) {
        adapter->TransferMode = TRANSFER_MODE_IO32;
    }

    // Looked for in every mode, so that a requested speed is set even when
    // the window will not carry data.
    const ULONG windowBase = FindMemoryWindow(options.WindowSpeedIndex, adapter);
    if (options.Found[OPTION_WINDOW_WRITES_OFF]) adapter->WindowWrites = 0;
    if (options.Found[OPTION_WINDOW_READS_OFF]) adapter->WindowReads = 0;
    MapMemoryWindow(adapter, ConfigInfo, windowBase);

    if (options.Found[OPTION_FAST] || options.Found[OPTION_HS0]) {
        DetectSocketController(adapter);
        SaveControllerTimings(adapter);
        SetFastControllerTimings(adapter);
    } else {
        adapter->ControllerSocket = CONTROLLER_SOCKET_NONE;
    }

    adapter->ConfigManagerVersion = W9xConfigMgGetVersion();

    for (ULONG attempt = 0; attempt < DEVICE_ANSWER_TRIES; ++attempt) {
        WriteCommandRegister(adapter, ATA_DRIVE_HEAD, ATA_SELECT_DEVICE0);
        const UCHAR echo = ReadCommandRegister(adapter, ATA_DRIVE_HEAD);
        if (echo == ATA_SELECT_DEVICE0 || echo == DRIVE_HEAD_BUSY) return SP_RETURN_FOUND;
        ScsiPortStallExecution(DEVICE_ANSWER_STALL_US);
    }

    // A silent device: the adapter is still claimed, but runs by polling.
    if (Again != nullptr) *Again = FALSE;
    adapter->NoInterrupt = 1;
    ConfigInfo->BusInterruptLevel = 0;
    ConfigInfo->BusInterruptVector = 0;
    return SP_RETURN_FOUND;
}
