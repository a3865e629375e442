// Drive/head select value shared by the discovery routines.
#pragma once

#include "frame/ata.h"

// (device | 0xFA) << 4, cut to 8 bits: 0xA0 for device 0, 0xB0 for device 1.
// The driver only ever serves device 0, so in practice this is always 0xA0.
inline UCHAR DeviceSelectValue(ULONG device)
{
    return static_cast<UCHAR>((device | 0xFAu) << 4);
}
