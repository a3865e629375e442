// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

ULONG HwFindAdapter(PVOID, PVOID, PVOID, char*, PPORT_CONFIGURATION_INFORMATION, BOOLEAN*) { return SP_RETURN_ERROR; }
