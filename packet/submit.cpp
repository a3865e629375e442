// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

UCHAR StartPacketCommand(AdapterRecord*, PSCSI_REQUEST_BLOCK) { return SRB_STATUS_ERROR; }
void ExtendRequestTimeouts(PSCSI_REQUEST_BLOCK) {}
ULONG RequestRecordLength(PSCSI_REQUEST_BLOCK) { return 0; }
