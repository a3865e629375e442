// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

void ReadDataBlock(AdapterRecord*, ULONG) {}
void WriteDataBlock(AdapterRecord*, ULONG) {}
void ReadWindowBlock(AdapterRecord*, ULONG) {}
void WriteWindowBlock(AdapterRecord*, ULONG) {}
void ReadBurst16(AdapterRecord*, PUSHORT, ULONG) {}
void WriteBurst16(AdapterRecord*, PUSHORT, ULONG) {}
