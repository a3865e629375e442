// The PC Card socket controller (82365SL register set with Cirrus Logic
// timing registers): finding the socket that holds this card and switching
// its access timing to fast values and back.
#include "bringup/bringup.h"
#include "frame/driver.h"
#include "platform/w9x.h"

namespace {

constexpr USHORT CONTROLLER_INDEX_PORT = 0x3E0;
constexpr USHORT CONTROLLER_DATA_PORT = 0x3E1;

constexpr UCHAR CONTROLLER_ABSENT = 0xFF;  // the index port floats

constexpr UCHAR REG_IDENTIFICATION = 0x00;
constexpr UCHAR IDENTIFICATION_82365SL = 0x82;
// Two successive reads of the chip information register alternate these.
constexpr UCHAR REG_CHIP_INFORMATION = 0x1F;
constexpr UCHAR CHIP_INFORMATION_A = 0xE2;
constexpr UCHAR CHIP_INFORMATION_B = 0x22;

// Per-socket registers, socket A; socket B lies SOCKET_B_OFFSET above.
constexpr UCHAR SOCKET_B_OFFSET = 0x40;
constexpr UCHAR REG_WINDOW_ENABLE = 0x06;
constexpr UCHAR WINDOW_ENABLE_IO0 = 0x40;
constexpr UCHAR WINDOW_ENABLE_IO1 = 0x80;
constexpr UCHAR REG_IO0_START_LOW = 0x08;  // high byte follows
constexpr UCHAR REG_IO1_START_LOW = 0x0C;
constexpr UCHAR REG_FIRST_TIMING = 0x3A;

constexpr UCHAR SOCKET_A = 0;
constexpr UCHAR SOCKET_B = 1;

constexpr ULONG TIMING_REGISTER_COUNT = 6;
// Setup, command and recovery timing of set 0, then of set 1.
constexpr UCHAR FastTimings[TIMING_REGISTER_COUNT] = {0, 2, 0, 0, 2, 0};

// True when the socket whose registers start at `offset` decodes its
// enabled I/O window at the card's command-block address. Window 1 is
// looked at only when window 0 is not enabled.
bool SocketDecodesCommandBlock(UCHAR offset, USHORT commandBlock)
{
    const UCHAR enabled = ReadControllerRegister(offset + REG_WINDOW_ENABLE) &
                          (WINDOW_ENABLE_IO0 | WINDOW_ENABLE_IO1);
    UCHAR startLow;
    if (enabled & WINDOW_ENABLE_IO0) {
        startLow = REG_IO0_START_LOW;
    } else if (enabled & WINDOW_ENABLE_IO1) {
        startLow = REG_IO1_START_LOW;
    } else {
        return false;
    }
    const UCHAR low = ReadControllerRegister(offset + startLow);
    const UCHAR high = ReadControllerRegister(offset + startLow + 1);
    return static_cast<USHORT>(low | (high << 8)) == commandBlock;
}

UCHAR FirstTimingRegister(const AdapterRecord* adapter)
{
    return adapter->ControllerSocket == SOCKET_A ? REG_FIRST_TIMING
                                                 : REG_FIRST_TIMING + SOCKET_B_OFFSET;
}

}  // namespace

UCHAR ReadControllerRegister(UCHAR index)
{
    PlatformWriteControllerPort(CONTROLLER_INDEX_PORT, index);
    return PlatformReadControllerPort(CONTROLLER_DATA_PORT);
}

void WriteControllerRegister(UCHAR index, UCHAR value)
{
    PlatformWriteControllerPort(CONTROLLER_INDEX_PORT, index);
    PlatformWriteControllerPort(CONTROLLER_DATA_PORT, value);
}

void DetectSocketController(AdapterRecord* adapter)
{
    adapter->ControllerSocket = CONTROLLER_SOCKET_NONE;
    if (PlatformReadControllerPort(CONTROLLER_INDEX_PORT) == CONTROLLER_ABSENT) return;
    if (ReadControllerRegister(REG_IDENTIFICATION) != IDENTIFICATION_82365SL) return;

    const UCHAR first = ReadControllerRegister(REG_CHIP_INFORMATION);
    const UCHAR second = ReadControllerRegister(REG_CHIP_INFORMATION);
    const bool alternates = (first == CHIP_INFORMATION_A && second == CHIP_INFORMATION_B) ||
                            (first == CHIP_INFORMATION_B && second == CHIP_INFORMATION_A);
    if (!alternates) return;

    // The command block's I/O address, as the port driver mapped it.
    const USHORT commandBlock =
        static_cast<USHORT>(reinterpret_cast<ULONG_PTR>(adapter->CommandBlockBase));
    if (SocketDecodesCommandBlock(0, commandBlock)) {
        adapter->ControllerSocket = SOCKET_A;
    } else if (SocketDecodesCommandBlock(SOCKET_B_OFFSET, commandBlock)) {
        adapter->ControllerSocket = SOCKET_B;
    }
}

void SaveControllerTimings(AdapterRecord* adapter)
{
    if (adapter->ControllerSocket == CONTROLLER_SOCKET_NONE) return;
    const UCHAR first = FirstTimingRegister(adapter);
    for (ULONG i = 0; i < TIMING_REGISTER_COUNT; ++i) {
        adapter->SavedTimings[i] = ReadControllerRegister(static_cast<UCHAR>(first + i));
    }
}

void SetFastControllerTimings(AdapterRecord* adapter)
{
    if (adapter->ControllerSocket == CONTROLLER_SOCKET_NONE) return;
    const UCHAR first = FirstTimingRegister(adapter);
    for (ULONG i = 0; i < TIMING_REGISTER_COUNT; ++i) {
        WriteControllerRegister(static_cast<UCHAR>(first + i), FastTimings[i]);
    }
}

void RestoreControllerTimings(AdapterRecord* adapter)
{
    if (adapter->ControllerSocket == CONTROLLER_SOCKET_NONE) return;
    const UCHAR first = FirstTimingRegister(adapter);
    for (ULONG i = 0; i < TIMING_REGISTER_COUNT; ++i) {
        WriteControllerRegister(static_cast<UCHAR>(first + i), adapter->SavedTimings[i]);
    }
}
