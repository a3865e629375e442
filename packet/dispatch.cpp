// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

BOOLEAN HwStartIo(PVOID, PSCSI_REQUEST_BLOCK) { return FALSE; }
