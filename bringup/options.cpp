// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

ULONG ParseOption(char*, const char*, ULONG, BOOLEAN) { return 0; }
