// Register access through the port driver's accessors, relative to the
// adapter's two mapped register blocks.
#pragma once

#include "frame/adapter.h"
#include "frame/ata.h"

// Adds a register offset to the command or control block base and makes one byte-wide port access
// there. The status and data-path helpers build on these four accessors, while the data register
// helpers only form a typed pointer.
inline UCHAR ReadCommandRegister(AdapterRecord* adapter, unsigned offset)
{
    return ScsiPortReadPortUchar(adapter->CommandBlockBase + offset);
}

inline void WriteCommandRegister(AdapterRecord* adapter, unsigned offset, UCHAR value)
{
    ScsiPortWritePortUchar(adapter->CommandBlockBase + offset, value);
}

inline UCHAR ReadControlRegister(AdapterRecord* adapter, unsigned offset)
{
    return ScsiPortReadPortUchar(adapter->ControlBlockBase + offset);
}

inline void WriteControlRegister(AdapterRecord* adapter, unsigned offset, UCHAR value)
{
    ScsiPortWritePortUchar(adapter->ControlBlockBase + offset, value);
}

inline UCHAR ReadStatus(AdapterRecord* adapter) { return ReadCommandRegister(adapter, ATA_STATUS); }

// Reading the alternate status leaves a pending interrupt in place, whereas ReadStatus
// acknowledges it, so the two are not interchangeable in a wait.
inline UCHAR ReadAltStatus(AdapterRecord* adapter)
{
    return ReadControlRegister(adapter, ATA_ALT_STATUS);
}

// Nothing is read here; the 16-bit and 32-bit forms name the same address.
inline PUSHORT DataRegister16(AdapterRecord* adapter)
{
    return reinterpret_cast<PUSHORT>(adapter->CommandBlockBase + ATA_DATA);
}

inline PULONG DataRegister32(AdapterRecord* adapter)
{
    return reinterpret_cast<PULONG>(adapter->CommandBlockBase + ATA_DATA);
}

inline void WriteDataPath(AdapterRecord* adapter, UCHAR value)
{
    WriteControlRegister(adapter, CARD_DATA_PATH, value);
}

// Which status register a wait polls.
enum class StatusRegister { Status, Alternate };
