// Memory window discovery: the window's physical base from the
// Configuration Manager, the socket controller window that Socket Services
// programmed with it, and its access speed.
#include "bringup/bringup.h"
#include "frame/driver.h"
#include "platform/w9x.h"

namespace {

// The port driver's record in front of ours carries this mark when it holds
// the adapter's device node.
constexpr USHORT ADAPTER_HEADER_SIGNATURE = 0x4442;

// ReturnSSEntry's argument: two bytes holding 3.
constexpr USHORT RETURN_SS_ENTRY_ARGUMENT = 3;
constexpr USHORT RETURN_SS_ENTRY_ARGUMENT_LENGTH = 2;

// InquireAdapter's buffer: its first word holds the buffer's length.
constexpr USHORT INQUIRE_ADAPTER_BUFFER_LENGTH = 14;

constexpr UCHAR WINDOW_STATE_ENABLED = 0x02;      // DH from GetWindow
constexpr UCHAR WINDOW_SOCKET_BASE_32BIT = 0x10;  // BL: EDI holds the whole base
constexpr ULONG WINDOW_BASE_UNIT = 4096;          // DI counts in these

// PC Card device speed codes, by WindowSpeedIndex: 100, 400, 500, 800 ns.
constexpr UCHAR WindowSpeedCodes[WINDOW_SPEED_UNCHANGED] = {0x0A, 0x4A, 0x5A, 0x7A};

bool CallSocketServices(ULONG_PTR entry, SOCKET_SERVICES_REGS* regs)
{
    return W9xCallSocketServices(entry, regs) == FALSE;  // carry set means failure
}

SOCKET_SERVICES_REGS SocketServicesRequest(UCHAR function, UCHAR adapterNumber, UCHAR window)
{
    SOCKET_SERVICES_REGS regs = {};
    regs.AH = function;
    regs.AL = adapterNumber;
    regs.BH = window;
    return regs;
}

}  // namespace

ULONG FindMemoryWindow(ULONG WindowSpeedIndex, AdapterRecord* adapter)
{
    // Nothing is read in front of the record unless the platform vouches
    // for the port driver's header there.
    if (PlatformAdapterHeaderSignature(adapter) != ADAPTER_HEADER_SIGNATURE) return 0;

    CMCONFIG config = {};
    if (W9xConfigMgGetAllocLogConf(&config, PlatformAdapterDeviceNode(adapter), 0) != CR_SUCCESS) {
        return 0;
    }
    // From here on every way out returns this base: the rest only finds the
    // socket window to set its speed.
    const ULONG base = config.dMemBase[0];

    USHORT argument = RETURN_SS_ENTRY_ARGUMENT;
    ULONG_PTR entry = 0;
    if (W9xCardServices(CS_RETURN_SS_ENTRY, 0, nullptr, RETURN_SS_ENTRY_ARGUMENT_LENGTH, &argument,
                        &entry) ||
        entry == 0) {
        return base;
    }

    // Adapter and window numbers are 8-bit: each search ends where its
    // counter comes round again.
    UCHAR adapterNumber = 0;
    do {
        SOCKET_SERVICES_REGS regs = SocketServicesRequest(SS_GET_SS_INFO, adapterNumber, 0);
        if (!CallSocketServices(entry, &regs)) return base;

        USHORT inquiry[INQUIRE_ADAPTER_BUFFER_LENGTH / sizeof(USHORT)] = {};
        inquiry[0] = INQUIRE_ADAPTER_BUFFER_LENGTH;
        regs = SocketServicesRequest(SS_INQUIRE_ADAPTER, adapterNumber, 0);
        regs.Buffer = inquiry;
        regs.EDI = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(inquiry));
        if (!CallSocketServices(entry, &regs)) return base;
        const UCHAR windowCount = regs.BH;

        // A reported count of 0 runs the window number through all 256.
        UCHAR window = 0;
        do {
            SOCKET_SERVICES_REGS found = SocketServicesRequest(SS_GET_WINDOW, adapterNumber, window);
            if (!CallSocketServices(entry, &found)) return base;
            if (found.DH & WINDOW_STATE_ENABLED) {
                const ULONG windowBase = (found.BL & WINDOW_SOCKET_BASE_32BIT)
                                             ? found.EDI
                                             : static_cast<ULONG>(found.DI) * WINDOW_BASE_UNIT;
                if (windowBase == base) {
                    if (WindowSpeedIndex < WINDOW_SPEED_UNCHANGED) {
                        // Everything as GetWindow returned it (the base
                        // uncomputed) but the speed; the outcome is not ours
                        // to judge.
                        found.AH = SS_SET_WINDOW;
                        found.AL = adapterNumber;
                        found.BH = window;
                        found.DL = WindowSpeedCodes[WindowSpeedIndex];
                        W9xCallSocketServices(entry, &found);
                    }
                    return base;
                }
            }
            ++window;
        } while (window != windowCount);
        ++adapterNumber;
    } while (adapterNumber != 0);

    return base;
}
