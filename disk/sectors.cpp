// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

UCHAR StartDiskTransfer(AdapterRecord*, PSCSI_REQUEST_BLOCK) { return SRB_STATUS_ERROR; }
UCHAR StartDiskVerify(AdapterRecord*, PSCSI_REQUEST_BLOCK) { return SRB_STATUS_ERROR; }
