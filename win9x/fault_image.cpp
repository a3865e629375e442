// A miniport image that goes wrong on purpose right after its first port
// driver call, one way per build: the runner must stop it with one clear line
// (or, for the unserved import, refuse it at load).
#include "platform/scsiport.h"

#if defined(FAULT_unknown_import)
// A real export of the port driver that this runner does not serve.
extern "C" void PORTAPI ScsiPortFlushDma(PVOID HwDeviceExtension);
#endif

#if defined(FAULT_nested_loop)
// Called by the port driver from inside ScsiPortInitialize: never returns.
static ULONG PORTAPI LoopingFindAdapter(PVOID, PVOID, PVOID, char*, PPORT_CONFIGURATION_INFORMATION, BOOLEAN*)
{
    ScsiPortStallExecution(2);
    for (;;) asm volatile("");
}
static BOOLEAN PORTAPI Unused(PVOID) { return FALSE; }
static BOOLEAN PORTAPI UnusedStartIo(PVOID, PSCSI_REQUEST_BLOCK) { return FALSE; }
static BOOLEAN PORTAPI UnusedReset(PVOID, ULONG) { return FALSE; }
#endif

extern "C" ULONG PORTAPI DriverEntry([[maybe_unused]] PVOID DriverObject, [[maybe_unused]] PVOID Argument2)
{
    ScsiPortStallExecution(1);
#if defined(FAULT_nested_loop)
    HW_INITIALIZATION_DATA init = {};
    init.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE;
    init.AdapterInterfaceType = PCMCIABus;
    init.HwInitialize = Unused;
    init.HwStartIo = UnusedStartIo;
    init.HwInterrupt = Unused;
    init.HwFindAdapter = LoopingFindAdapter;
    init.HwResetBus = UnusedReset;
    init.DeviceExtensionSize = 64;
    return ScsiPortInitialize(DriverObject, Argument2, &init, nullptr);
#endif
#if defined(FAULT_wild_access)
    *reinterpret_cast<volatile ULONG*>(0x7FFF0000) = 1;
#elif defined(FAULT_unknown_import)
    ScsiPortFlushDma(nullptr);
#elif defined(FAULT_unknown_service)
    asm volatile("int $0x20\n\t.long 0x00280042" ::: "eax", "ecx", "edx", "memory");
#elif defined(FAULT_endless_loop)
    for (;;) asm volatile("");
#elif defined(FAULT_stack_code)
    // Instructions written to the stack and called there.
    volatile UCHAR code[4] = {0x31, 0xC0, 0xC3, 0x90};  // xor eax, eax; ret; nop
    return reinterpret_cast<ULONG (*)()>(const_cast<UCHAR*>(code))();
#endif
    return 0;
}
