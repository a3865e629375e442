// Placeholder until this routine is built; replaced by its owner.
#include "frame/driver.h"

UCHAR ReadControllerRegister(UCHAR) { return 0xFF; }
void WriteControllerRegister(UCHAR, UCHAR) {}
void DetectSocketController(AdapterRecord*) {}
void SaveControllerTimings(AdapterRecord*) {}
void SetFastControllerTimings(AdapterRecord*) {}
void RestoreControllerTimings(AdapterRecord*) {}
