// Windows 9x virtual-device services the driver calls besides the port
// driver, and the port driver's private facts it needs. Each platform
// answers these its own way; on Windows 9x they are int 20h dynamic links
// and fixed offsets in the port driver's records.
#pragma once

#include "platform/scsiport.h"

// Configuration Manager's description of a device node's allocated
// resources. Only dMemBase[0] is read; the rest is kept at its real size.
#pragma pack(push, 1)
struct CMCONFIG {
    USHORT wNumMemWindows;
    ULONG dMemBase[9];
    ULONG dMemLength[9];
    USHORT wMemAttrib[9];
    USHORT wNumIOPorts;
    USHORT wIOPort_Base[20];
    USHORT wIOPort_Length[20];
    USHORT wNumIRQs;
    UCHAR bIRQRegisters[7];
    UCHAR bIRQAttrib[7];
    USHORT wNumDMAs;
    UCHAR bDMALst[7];
    USHORT wDMAAttrib[7];
    UCHAR bReserved1[3];
};
#pragma pack(pop)
static_assert(sizeof(CMCONFIG) == 216, "CMCONFIG is 216 bytes");
static_assert(offsetof(CMCONFIG, dMemBase) == 2, "dMemBase[0] sits at byte 2");

constexpr ULONG CR_SUCCESS = 0;

// Socket Services register image: AH function, AL adapter, BH window, and
// what the functions return in the other registers.
struct SOCKET_SERVICES_REGS {
    UCHAR AH;
    UCHAR AL;
    UCHAR BH;
    UCHAR BL;
    USHORT CX;
    UCHAR DH;
    UCHAR DL;
    USHORT DI;
    ULONG EDI;  // buffer address for InquireAdapter; a 32-bit base from GetWindow
    PVOID Buffer;  // InquireAdapter's buffer (EDI on the real system)
};

constexpr UCHAR SS_GET_SS_INFO = 0x83;
constexpr UCHAR SS_INQUIRE_ADAPTER = 0x84;
constexpr UCHAR SS_GET_WINDOW = 0x88;
constexpr UCHAR SS_SET_WINDOW = 0x89;

constexpr UCHAR CS_RETURN_SS_ENTRY = 0x23;

extern "C" {
// VMM _MapPhysToLinear: linear address of a physical range; 0 or 0xFFFFFFFF
// on failure. The host-sized result lets a platform hand out real pointers.
ULONG_PTR W9xMapPhysToLinear(ULONG PhysAddress, ULONG Length, ULONG Flags);
// CONFIGMG _CONFIGMG_Get_Version: the version word.
USHORT W9xConfigMgGetVersion();
// CONFIGMG _CONFIGMG_Get_Alloc_Log_Conf.
ULONG W9xConfigMgGetAllocLogConf(CMCONFIG* Config, ULONG DevNode, ULONG Flags);
// CONFIGMG service 0x57: stores the system state word; its result code is
// not looked at by the driver.
ULONG W9xConfigMgGetGlobalState(ULONG* Word, ULONG Flags);
// PCCARD Card Services: AL function, DX handle, ESI pointer, CX argument
// length, EBX argument address. Returns TRUE when carry is set (failure);
// ESI comes back in *EsiOut.
BOOLEAN W9xCardServices(UCHAR Function, USHORT Handle, PVOID Pointer, USHORT ArgLength,
                        PVOID Arguments, ULONG_PTR* EsiOut);
// A call into the Socket Services entry that ReturnSSEntry gave. Returns
// TRUE when carry is set (failure); outputs come back in Regs.
BOOLEAN W9xCallSocketServices(ULONG_PTR Entry, SOCKET_SERVICES_REGS* Regs);

// The socket controller's index (0x3E0) and data (0x3E1) ports.
UCHAR PlatformReadControllerPort(USHORT Port);
void PlatformWriteControllerPort(USHORT Port, UCHAR Value);

// The port driver's record in front of the adapter record: its signature
// (0x4442 when the record is there) and the adapter's device node.
// A platform without such a record answers 0 for the signature.
USHORT PlatformAdapterHeaderSignature(PVOID HwDeviceExtension);
ULONG PlatformAdapterDeviceNode(PVOID HwDeviceExtension);

// The port driver's record behind an SRB. Present reports whether there is
// one; the two time-out counts (index 0 at offset 12, 1 at offset 14) and
// the request's byte count (offset 124).
BOOLEAN PlatformRequestRecordPresent(PSCSI_REQUEST_BLOCK Srb);
USHORT PlatformRequestTimeout(PSCSI_REQUEST_BLOCK Srb, ULONG Index);
void PlatformSetRequestTimeout(PSCSI_REQUEST_BLOCK Srb, ULONG Index, USHORT Value);
ULONG PlatformRequestByteCount(PSCSI_REQUEST_BLOCK Srb);

// The code found 36 bytes into the port driver's
// ScsiPortReadRegisterBufferUchar: the driver compares six bytes of it to
// learn whether the 32-bit window copy entries exist. Null when the
// platform has no such code.
const UCHAR* PlatformReadBufferEntryCode();

// The window chunk copies: Count 32-bit units between Buffer and the
// window, window addresses rising from Window. In reads the window is the
// source, in writes the destination.
void PlatformWindowCopyIn(PVOID Window, PVOID Buffer, ULONG Count);
void PlatformWindowCopyOut(PVOID Window, PVOID Buffer, ULONG Count);
}
