// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

ULONG FindMemoryWindow(ULONG, AdapterRecord*) { return 0; }
