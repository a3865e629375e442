// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

ULONG ReshapeModeSense6(AdapterRecord*, PSCSI_REQUEST_BLOCK, PUCHAR, ULONG) { return 0; }
ULONG ReshapeModeSense10(AdapterRecord*, PSCSI_REQUEST_BLOCK, PUCHAR, ULONG) { return 0; }
