// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

UCHAR WaitNotBusy(AdapterRecord*, StatusRegister) { return 0xFF; }
bool WaitForDataRequest(AdapterRecord*, UCHAR*) { return false; }
void PacketDeviceReset(AdapterRecord*, ULONG) {}
bool SoftResetWaitReady(AdapterRecord*) { return false; }
void SoftResetWaitNotBusy(AdapterRecord*) {}
