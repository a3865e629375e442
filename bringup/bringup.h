// What the bring-up routines share: the argument-string keywords, what
// HwFindAdapter learns from them, and the socket controller's answer.
#pragma once

#include "frame/driver.h"

// The keywords, in the order HwFindAdapter looks them up.
enum OptionKeyword : ULONG {
    OPTION_MMIO,         // memory-window transfers
    OPTION_WINDOW_WRITES_OFF,  // "mmw-": writes stay off the window
    OPTION_WINDOW_READS_OFF,   // "mmr-": reads stay off the window
    OPTION_PIO,          // 16-bit I/O; wins over "mmio"
    OPTION_NOMULT,       // never set multiple mode
    OPTION_MULT,         // largest multiple block count, with a value
    OPTION_POLL0,        // keep moving data blocks inside one interrupt
    OPTION_POLL1,        // accepted, no effect
    OPTION_NOINT,        // run without an interrupt
    OPTION_FAST,         // fast socket controller timing
    OPTION_HS0,          // the same as "fast"
    OPTION_FDISK95,      // cap a disk's reported capacity
    OPTION_COUNT
};

struct OptionEntry {
    const char* Keyword;
    ULONG Length;  // characters compared; "95fdisk" compares only six
    BOOLEAN WantValue;
};

extern const OptionEntry OptionTable[OPTION_COUNT];

// The window speed keyword is looked up separately: first for presence,
// then for its value.
constexpr ULONG WINDOW_SPEED_UNCHANGED = 4;
constexpr ULONG WINDOW_SPEED_SLOWEST = 3;

// What the argument string says, as HwFindAdapter uses it.
struct AdapterOptions {
    ULONG Found[OPTION_COUNT];  // ParseOption's answer for each keyword
    ULONG WindowSpeedIndex;     // 0..3, or WINDOW_SPEED_UNCHANGED
};

// ControllerSocket when no controller was recognised or fast timing was not
// asked for.
constexpr UCHAR CONTROLLER_SOCKET_NONE = 0xFF;

// Looks every keyword up in ArgumentString (which is lowered in place).
void ReadAdapterOptions(char* ArgumentString, AdapterOptions* options);
