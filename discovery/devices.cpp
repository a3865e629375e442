// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

bool DiscoverDevices(AdapterRecord*, ULONG) { return false; }
bool InitDeviceParameters(AdapterRecord*, ULONG) { return false; }
void ChooseMultipleCount(AdapterRecord*, ULONG) {}
