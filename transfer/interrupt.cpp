// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

BOOLEAN HwInterrupt(PVOID) { return FALSE; }
