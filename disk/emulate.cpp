// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

UCHAR EmulateDiskCommand(AdapterRecord*, PSCSI_REQUEST_BLOCK) { return SRB_STATUS_ERROR; }
