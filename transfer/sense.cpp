// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

UCHAR MapDeviceError(AdapterRecord*, PSCSI_REQUEST_BLOCK) { return SRB_STATUS_ERROR; }
void AnswerWithoutDevice(PSCSI_REQUEST_BLOCK) {}
bool WriteSenseData(PSCSI_REQUEST_BLOCK, UCHAR, UCHAR, UCHAR, UCHAR, UCHAR) { return false; }
