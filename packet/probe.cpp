// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

bool ProbeBlockLength(AdapterRecord*, ULONG) { return false; }
