// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

bool IssueIdentify(AdapterRecord*, ULONG, UCHAR) { return false; }
