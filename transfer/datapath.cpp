// The card's data paths. Every burst on the data register is framed by the
// data-path register (0x51, 0x58, then 0x5C for 32-bit I/O or 0x5D for the
// memory window, the data, 0x58 again after a 32-bit or window burst, and
// 0x50 at the end), so the register always rests at 0x50 between bursts.
// Nothing here advances DataPointer: the caller does after the block.
#include "frame/driver.h"
#include "platform/w9x.h"

namespace {

// The window is 4096 bytes: one chunk of at most 2048 words, each chunk
// copied again from the window's start.
constexpr ULONG kWindowChunkWords = 2048;
// Reads go through the window only in whole 256-byte units.
constexpr ULONG kWindowReadUnitWords = 128;

void OpenBurst(AdapterRecord* adapter)
{
    WriteDataPath(adapter, DATA_PATH_OPEN);
    WriteDataPath(adapter, DATA_PATH_SELECT);
}

void CloseWideBurst(AdapterRecord* adapter)
{
    WriteDataPath(adapter, DATA_PATH_SELECT);
    WriteDataPath(adapter, DATA_PATH_IDLE);
}

// 32-bit bursts: words is even, moved as words / 2 double words.
void ReadBurst32(AdapterRecord* adapter, PUCHAR buffer, ULONG words)
{
    OpenBurst(adapter);
    WriteDataPath(adapter, DATA_PATH_IO32);
    if (words != 0) {
        ScsiPortReadPortBufferUlong(DataRegister32(adapter), reinterpret_cast<PULONG>(buffer),
                                    words / 2);
    }
    CloseWideBurst(adapter);
}

void WriteBurst32(AdapterRecord* adapter, PUCHAR buffer, ULONG words)
{
    OpenBurst(adapter);
    WriteDataPath(adapter, DATA_PATH_IO32);
    if (words != 0) {
        ScsiPortWritePortBufferUlong(DataRegister32(adapter), reinterpret_cast<PULONG>(buffer),
                                     words / 2);
    }
    CloseWideBurst(adapter);
}

// Window bursts: words is even; each chunk moves chunk / 2 double words
// between the buffer and the window, window side from WindowAddress.
void WindowBurst(AdapterRecord* adapter, ULONG words, bool toDevice)
{
    OpenBurst(adapter);
    WriteDataPath(adapter, DATA_PATH_WINDOW);
    PUCHAR buffer = adapter->DataPointer;
    PVOID window = reinterpret_cast<PVOID>(adapter->WindowAddress);
    for (ULONG left = words; left > 0;) {
        const ULONG chunk = left < kWindowChunkWords ? left : kWindowChunkWords;
        if (toDevice) {
            PlatformWindowCopyOut(window, buffer, chunk / 2);
        } else {
            PlatformWindowCopyIn(window, buffer, chunk / 2);
        }
        buffer += 2 * chunk;
        left -= chunk;
    }
    CloseWideBurst(adapter);
}

PUSHORT DataWords(AdapterRecord* adapter)
{
    return reinterpret_cast<PUSHORT>(adapter->DataPointer);
}

}  // namespace

void ReadBurst16(AdapterRecord* adapter, PUSHORT buffer, ULONG words)
{
    OpenBurst(adapter);
    if (words != 0) ScsiPortReadPortBufferUshort(DataRegister16(adapter), buffer, words);
    WriteDataPath(adapter, DATA_PATH_IDLE);
}

void WriteBurst16(AdapterRecord* adapter, PUSHORT buffer, ULONG words)
{
    OpenBurst(adapter);
    if (words != 0) ScsiPortWritePortBufferUshort(DataRegister16(adapter), buffer, words);
    WriteDataPath(adapter, DATA_PATH_IDLE);
}

void ReadDataBlock(AdapterRecord* adapter, ULONG words)
{
    if (adapter->TransferMode == TRANSFER_MODE_WINDOW && adapter->WindowReads) {
        ReadWindowBlock(adapter, words);
    } else if (adapter->TransferMode == TRANSFER_MODE_IO32 && words % 2 == 0) {
        ReadBurst32(adapter, adapter->DataPointer, words);
    } else {
        ReadBurst16(adapter, DataWords(adapter), words);
    }
}

void WriteDataBlock(AdapterRecord* adapter, ULONG words)
{
    if (adapter->TransferMode == TRANSFER_MODE_WINDOW && adapter->WindowWrites) {
        WriteWindowBlock(adapter, words);
    } else if (adapter->TransferMode == TRANSFER_MODE_IO32 && words % 2 == 0) {
        WriteBurst32(adapter, adapter->DataPointer, words);
    } else {
        WriteBurst16(adapter, DataWords(adapter), words);
    }
}

void ReadWindowBlock(AdapterRecord* adapter, ULONG words)
{
    if (words % kWindowReadUnitWords != 0) {
        if (words % 2 != 0) {
            ReadBurst16(adapter, DataWords(adapter), words);
        } else {
            ReadBurst32(adapter, adapter->DataPointer, words);
        }
        return;
    }
    WindowBurst(adapter, words, false);
}

void WriteWindowBlock(AdapterRecord* adapter, ULONG words)
{
    if (words % 2 != 0) {
        WriteBurst16(adapter, DataWords(adapter), words);
        return;
    }
    WindowBurst(adapter, words, true);
}
