// What the disk command emulation and the sector commands share: the checks
// a sector request passes before anything reaches the disk.
#pragma once

#include "frame/driver.h"

// Checks a READ(10), WRITE(10), WRITE AND VERIFY(10) or VERIFY(10) request
// before a register is touched. SRB_STATUS_PENDING: the request may go to
// the disk. SRB_STATUS_SUCCESS: it asks for no sector at all and is done.
// Anything else is the final status of a refusal (sense data written where
// the request has a sense buffer).
UCHAR CheckDiskRequest(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb);
