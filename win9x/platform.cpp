// The platform of the real 32-bit image under Windows 9x: the port driver's
// calls are imports from SCSIPORT.SYS (declared in platform/scsiport.h), the
// virtual-device services are int 20h dynamic links, the socket controller
// is reached by in/out, and the port driver's private records are read where
// that port driver keeps them.
#include "platform/scsiport.h"
#include "platform/w9x.h"

namespace {

// Dynamic links: VxD id in the high word, service number in the low word.
#define VMM_MAP_PHYS_TO_LINEAR "0x0001006C"
#define CONFIGMG_GET_VERSION "0x00330000"
#define CONFIGMG_GET_ALLOC_LOG_CONF "0x0033003B"
#define CONFIGMG_GET_GLOBAL_STATE "0x00330057"
#define PCCARD_CARD_SERVICES "0x097C0001"

// The port driver keeps its own record in front of the adapter record.
constexpr ULONG kHeaderSignatureBack = 122;
constexpr ULONG kHeaderDevNodeBack = 116;
// The address of the port driver's request record follows the 64-byte SRB.
constexpr ULONG kRequestRecordLink = 64;
constexpr ULONG kRecordTimeout0 = 12;
constexpr ULONG kRecordTimeout1 = 14;
constexpr ULONG kRecordByteCount = 124;
// The 32-bit copies inside the port driver's byte-wide register routines.
constexpr ULONG kReadCopyEntry = 36;
constexpr ULONG kWriteCopyEntry = 41;

using CopyEntry = void(PORTAPI*)(PUCHAR Register, PUCHAR Buffer, ULONG Count);

UCHAR* RequestRecord(PSCSI_REQUEST_BLOCK Srb)
{
    UCHAR* link = reinterpret_cast<UCHAR*>(Srb) + kRequestRecordLink;
    return *reinterpret_cast<UCHAR**>(link);
}

}  // namespace

// The import address table slots of the two copy routines: the addresses the
// loader resolved them to, inside the port driver.
extern "C" UCHAR* ImportReadRegisterBufferUchar asm("__imp__ScsiPortReadRegisterBufferUchar@12");
extern "C" UCHAR* ImportWriteRegisterBufferUchar asm("__imp__ScsiPortWriteRegisterBufferUchar@12");

extern "C" {

ULONG_PTR W9xMapPhysToLinear(ULONG PhysAddress, ULONG Length, ULONG Flags)
{
    ULONG linear;
    ULONG ecx, edx;
    asm volatile("pushl %[flags]\n\t"
                 "pushl %[length]\n\t"
                 "pushl %[phys]\n\t"
                 "int $0x20\n\t"
                 ".long " VMM_MAP_PHYS_TO_LINEAR "\n\t"
                 "addl $12, %%esp"
                 : "=a"(linear), "=c"(ecx), "=d"(edx)
                 : [phys] "r"(PhysAddress), [length] "r"(Length), [flags] "r"(Flags)
                 : "memory", "cc");
    return linear;
}

USHORT W9xConfigMgGetVersion()
{
    ULONG eax;
    ULONG ecx, edx;
    asm volatile("int $0x20\n\t"
                 ".long " CONFIGMG_GET_VERSION
                 : "=a"(eax), "=c"(ecx), "=d"(edx)
                 :
                 : "memory", "cc");
    return static_cast<USHORT>(eax);
}

ULONG W9xConfigMgGetAllocLogConf(CMCONFIG* Config, ULONG DevNode, ULONG Flags)
{
    ULONG result;
    ULONG ecx, edx;
    asm volatile("pushl %[flags]\n\t"
                 "pushl %[node]\n\t"
                 "pushl %[config]\n\t"
                 "int $0x20\n\t"
                 ".long " CONFIGMG_GET_ALLOC_LOG_CONF "\n\t"
                 "addl $12, %%esp"
                 : "=a"(result), "=c"(ecx), "=d"(edx)
                 : [config] "r"(Config), [node] "r"(DevNode), [flags] "r"(Flags)
                 : "memory", "cc");
    return result;
}

ULONG W9xConfigMgGetGlobalState(ULONG* Word, ULONG Flags)
{
    ULONG result;
    ULONG ecx, edx;
    asm volatile("pushl %[flags]\n\t"
                 "pushl %[word]\n\t"
                 "int $0x20\n\t"
                 ".long " CONFIGMG_GET_GLOBAL_STATE "\n\t"
                 "addl $8, %%esp"
                 : "=a"(result), "=c"(ecx), "=d"(edx)
                 : [word] "r"(Word), [flags] "r"(Flags)
                 : "memory", "cc");
    return result;
}

BOOLEAN W9xCardServices(UCHAR Function, USHORT Handle, PVOID Pointer, USHORT ArgLength,
                        PVOID Arguments, ULONG_PTR* EsiOut)
{
    ULONG eax = Function;
    ULONG edx = Handle;
    ULONG ecx = ArgLength;
    ULONG ebx = reinterpret_cast<ULONG>(Arguments);
    ULONG esi = reinterpret_cast<ULONG>(Pointer);
    bool carry;
    asm volatile("int $0x20\n\t"
                 ".long " PCCARD_CARD_SERVICES
                 : "=@ccc"(carry), "+a"(eax), "+d"(edx), "+c"(ecx), "+b"(ebx), "+S"(esi)
                 :
                 : "edi", "memory");
    if (EsiOut) *EsiOut = esi;
    return carry ? TRUE : FALSE;
}

BOOLEAN W9xCallSocketServices(ULONG_PTR Entry, SOCKET_SERVICES_REGS* Regs)
{
    ULONG eax = (static_cast<ULONG>(Regs->AH) << 8) | Regs->AL;
    ULONG ebx = (static_cast<ULONG>(Regs->BH) << 8) | Regs->BL;
    ULONG ecx = Regs->CX;
    ULONG edx = (static_cast<ULONG>(Regs->DH) << 8) | Regs->DL;
    // InquireAdapter's buffer, otherwise the base GetWindow gave (DI its low half).
    ULONG edi = Regs->Buffer ? reinterpret_cast<ULONG>(Regs->Buffer) : (Regs->EDI & 0xFFFF0000u) | Regs->DI;
    ULONG esi = Entry;
    bool carry;
    asm volatile("call *%%esi"
                 : "=@ccc"(carry), "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+D"(edi), "+S"(esi)
                 :
                 : "memory");
    Regs->BH = static_cast<UCHAR>(ebx >> 8);
    Regs->BL = static_cast<UCHAR>(ebx);
    Regs->CX = static_cast<USHORT>(ecx);
    Regs->DH = static_cast<UCHAR>(edx >> 8);
    Regs->DL = static_cast<UCHAR>(edx);
    Regs->DI = static_cast<USHORT>(edi);
    Regs->EDI = edi;
    return carry ? TRUE : FALSE;
}

UCHAR PlatformReadControllerPort(USHORT Port)
{
    UCHAR value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(Port));
    return value;
}

void PlatformWriteControllerPort(USHORT Port, UCHAR Value)
{
    asm volatile("outb %0, %1" : : "a"(Value), "Nd"(Port));
}

USHORT PlatformAdapterHeaderSignature(PVOID HwDeviceExtension)
{
    const auto* record = static_cast<const UCHAR*>(HwDeviceExtension);
    return *reinterpret_cast<const USHORT*>(record - kHeaderSignatureBack);
}

ULONG PlatformAdapterDeviceNode(PVOID HwDeviceExtension)
{
    const auto* record = static_cast<const UCHAR*>(HwDeviceExtension);
    return *reinterpret_cast<const ULONG*>(record - kHeaderDevNodeBack);
}

BOOLEAN PlatformRequestRecordPresent(PSCSI_REQUEST_BLOCK Srb)
{
    return RequestRecord(Srb) != nullptr ? TRUE : FALSE;
}

USHORT PlatformRequestTimeout(PSCSI_REQUEST_BLOCK Srb, ULONG Index)
{
    const UCHAR* record = RequestRecord(Srb);
    return *reinterpret_cast<const USHORT*>(record + (Index == 0 ? kRecordTimeout0 : kRecordTimeout1));
}

void PlatformSetRequestTimeout(PSCSI_REQUEST_BLOCK Srb, ULONG Index, USHORT Value)
{
    UCHAR* record = RequestRecord(Srb);
    *reinterpret_cast<USHORT*>(record + (Index == 0 ? kRecordTimeout0 : kRecordTimeout1)) = Value;
}

ULONG PlatformRequestByteCount(PSCSI_REQUEST_BLOCK Srb)
{
    return *reinterpret_cast<const ULONG*>(RequestRecord(Srb) + kRecordByteCount);
}

const UCHAR* PlatformReadBufferEntryCode() { return ImportReadRegisterBufferUchar + kReadCopyEntry; }

void PlatformWindowCopyIn(PVOID Window, PVOID Buffer, ULONG Count)
{
    const auto copy = reinterpret_cast<CopyEntry>(ImportReadRegisterBufferUchar + kReadCopyEntry);
    copy(static_cast<PUCHAR>(Window), static_cast<PUCHAR>(Buffer), Count);
}

void PlatformWindowCopyOut(PVOID Window, PVOID Buffer, ULONG Count)
{
    const auto copy = reinterpret_cast<CopyEntry>(ImportWriteRegisterBufferUchar + kWriteCopyEntry);
    copy(static_cast<PUCHAR>(Window), static_cast<PUCHAR>(Buffer), Count);
}

}  // extern "C"
