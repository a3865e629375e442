// A miniport image that goes wrong on purpose right after its first port
// driver call, one way per build: the runner must stop it with one clear line.
#include "platform/scsiport.h"

#if defined(FAULT_unknown_import)
// A real export of the port driver that this runner does not serve.
extern "C" void PORTAPI ScsiPortFlushDma(PVOID HwDeviceExtension);
#endif

extern "C" ULONG PORTAPI DriverEntry(PVOID, PVOID)
{
    ScsiPortStallExecution(1);
#if defined(FAULT_wild_access)
    *reinterpret_cast<volatile ULONG*>(0x7FFF0000) = 1;
#elif defined(FAULT_unknown_import)
    ScsiPortFlushDma(nullptr);
#elif defined(FAULT_unknown_service)
    asm volatile("int $0x20\n\t.long 0x00280042" ::: "eax", "ecx", "edx", "memory");
#elif defined(FAULT_endless_loop)
    for (;;) asm volatile("");
#endif
    return 0;
}
