// The driver's load entry, the two small entry points that belong to no
// other folder, the driver-globals and the system state word.
#include "frame/driver.h"
#include "platform/w9x.h"

UCHAR ModeBuffer[MODE_BUFFER_SIZE];
UCHAR FixedGeometryPlatform;

namespace {

constexpr ULONG SPECIFIC_LU_EXTENSION_SIZE = 4;
// Entries 0 and 1 are the register blocks, entry 3 the memory window.
constexpr ULONG ACCESS_RANGE_COUNT = 4;

// Status register read once after discovery of the quirky drive model, to
// acknowledge the interrupt it leaves pending.
constexpr ULONG QUIRK_SETTLE_US = 100;

}  // namespace

extern "C" ULONG PORTAPI DriverEntry(PVOID DriverObject, PVOID Argument2)
{
    HW_INITIALIZATION_DATA init;
    // Cleared as a whole, padding included: every member not named below is
    // 0, FALSE or null.
    UCHAR* bytes = reinterpret_cast<UCHAR*>(&init);
    for (ULONG i = 0; i < sizeof(init); ++i) bytes[i] = 0;

    init.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE;
    init.AdapterInterfaceType = PCMCIABus;
    init.HwInitialize = HwInitialize;
    init.HwStartIo = HwStartIo;
    init.HwInterrupt = HwInterrupt;
    init.HwFindAdapter = HwFindAdapter;
    init.HwResetBus = HwResetBus;
    init.HwDmaStarted = nullptr;  // no DMA: every byte moves by programmed I/O
    init.HwAdapterState = HwAdapterState;
    init.DeviceExtensionSize = sizeof(AdapterRecord);
    init.SpecificLuExtensionSize = SPECIFIC_LU_EXTENSION_SIZE;
    init.SrbExtensionSize = 0;
    init.NumberOfAccessRanges = ACCESS_RANGE_COUNT;
    // Data moves through the virtual address in DataBuffer.
    init.MapBuffers = TRUE;

    return ScsiPortInitialize(DriverObject, Argument2, &init, nullptr);
}

BOOLEAN PORTAPI HwInitialize(PVOID HwDeviceExtension)
{
    // Discovery polls the device; it must not meet our own interrupt routine.
    ScsiPortNotification(CallDisableInterrupts, HwDeviceExtension,
                         static_cast<PHW_INITIALIZE>(InitializeWithInterruptsDisabled));
    return TRUE;
}

BOOLEAN PORTAPI InitializeWithInterruptsDisabled(PVOID HwDeviceExtension)
{
    auto* adapter = static_cast<AdapterRecord*>(HwDeviceExtension);
    DiscoverDevices(adapter, 0);
    if (adapter->ModelQuirk) {
        // Note: this drive model leaves an interrupt pending after
        // identification; a status read acknowledges it.
        ScsiPortStallExecution(QUIRK_SETTLE_US);
        ReadStatus(adapter);
    }
    return TRUE;
}

BOOLEAN PORTAPI HwAdapterState(PVOID HwDeviceExtension, PVOID, BOOLEAN SaveState)
{
    if (!SaveState) RestoreControllerTimings(static_cast<AdapterRecord*>(HwDeviceExtension));
    return TRUE;
}

ULONG QueryGlobalState()
{
    ULONG word = 0;
    W9xConfigMgGetGlobalState(&word, 0);
    return word;
}
