// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

extern "C" ULONG DriverEntry(PVOID, PVOID) { return 0; }
BOOLEAN HwInitialize(PVOID) { return TRUE; }
BOOLEAN InitializeWithInterruptsDisabled(PVOID) { return TRUE; }
BOOLEAN HwAdapterState(PVOID, PVOID, BOOLEAN) { return TRUE; }
ULONG QueryGlobalState() { return 0; }
UCHAR ModeBuffer[MODE_BUFFER_SIZE];
UCHAR FixedGeometryPlatform;
