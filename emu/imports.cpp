// The port driver calls the image may import, each with its handler (a
// table from import name to handler), and the other ways the image reaches
// its platform: the int 20h services of Windows 9x, Socket Services through
// the entry Card Services gave, and the 32-bit window copy entries. Each
// call is answered by the platform functions the host build links against
// (sim/platform.cpp), with the image's addresses turned into the host's.
#include <cstring>
#include <string>

#include "emu/runner_impl.h"

namespace emu {

namespace {

using Args = const std::uint32_t*;
using CopyEntry = ServedImport::CopyEntry;

// The image holds an I/O base only as the 32-bit number GetDeviceBase gave it; HostToken turns
// that number back into the pointer the platform's port routines take.
PUCHAR Port8(std::uint32_t token) { return static_cast<PUCHAR>(HostToken(token)); }

// Seven dwords arrive, as the 64-bit physical address takes two of them. The result depends on the
// address space: an I/O range goes back as a token for the port routines, a memory range as an
// address the image can read and write itself.
std::uint64_t GetDeviceBase(Runner::Impl& r, Args a)
{
    // The low dword is pushed nearer the top of the stack: a[3] = 0xD0000 with a[4] = 0 gives the
    // physical address 0xD0000.
    const std::uint64_t physical = a[3] | (static_cast<std::uint64_t>(a[4]) << 32);
    PVOID base = ScsiPortGetDeviceBase(r.HostExtension(a[0]), static_cast<INTERFACE_TYPE>(a[1]), a[2], physical,
                                       a[5], static_cast<BOOLEAN>(a[6]));
    if (!base) return 0;
    if (a[6]) return GuestToken(base);  // an I/O token
    return r.DeviceGuest(base, a[5]);
}

// Undoes either result of GetDeviceBase. An address that DeviceHost does not find among the mapped
// device memory is taken for an I/O token.
std::uint64_t FreeDeviceBase(Runner::Impl& r, Args a)
{
    std::uint8_t* device = r.DeviceHost(a[1], 1);
    ScsiPortFreeDeviceBase(r.HostExtension(a[0]), device ? static_cast<PVOID>(device) : HostToken(a[1]));
    return 0;
}

std::uint64_t MoveMemory(Runner::Impl& r, Args a)
{
    // Tested before the addresses are looked at, so a copy of no bytes cannot fault over a pointer
    // that leads nowhere.
    if (a[2] == 0) return 0;
    auto* to = r.HostOrFault(a[0], a[2], "a copy destination at");
    auto* from = r.HostOrFault(a[1], a[2], "a copy source at");
    if (to && from) ScsiPortMoveMemory(to, from, a[2]);
    return 0;
}

// The SRB is optional here. One that has a slot is passed as the host's own SRB; any other nonzero
// value goes through as a token, and zero stays null.
std::uint64_t LogError(Runner::Impl& r, Args a)
{
    SrbSlot* s = a[1] ? r.SlotByGuest(a[1]) : nullptr;
    PSCSI_REQUEST_BLOCK srb = a[1] ? (s ? s->host : static_cast<PSCSI_REQUEST_BLOCK>(HostToken(a[1]))) : nullptr;
    ScsiPortLogError(r.HostExtension(a[0]), srb, static_cast<UCHAR>(a[2]), static_cast<UCHAR>(a[3]),
                     static_cast<UCHAR>(a[4]), a[5], a[6]);
    return 0;
}

std::uint64_t CompleteRequest(Runner::Impl& r, Args a)
{
    // The image has worked on its own copies of the SRBs. They are carried back to the host's
    // before the call, because the platform completes the host's SRBs and would otherwise see
    // stale fields.
    r.SyncAllBack(true);
    ScsiPortCompleteRequest(r.HostExtension(a[0]), static_cast<UCHAR>(a[1]), static_cast<UCHAR>(a[2]),
                            static_cast<UCHAR>(a[3]), static_cast<UCHAR>(a[4]));
    return 0;
}

// Each row holds the name, the bytes of arguments (28 for the seven dwords of
// ScsiPortGetDeviceBase), the handler, and, where needed, the 32-bit copy entry its stub also
// offers and whether the result is 64 bits wide. OnImport hands a handler eight dwords at most, so
// a row that takes more needs that limit raised too.
constexpr ServedImport kServed[] = {
    {"ScsiPortInitialize", 16, [](Runner::Impl& r, Args a) { return r.RegisterImage(a); }},
    {"ScsiPortConvertUlongToPhysicalAddress", 4,
     [](Runner::Impl&, Args a) -> std::uint64_t { return ScsiPortConvertUlongToPhysicalAddress(a[0]); },
     CopyEntry::None, true},
    {"ScsiPortGetDeviceBase", 28, GetDeviceBase},
    {"ScsiPortFreeDeviceBase", 8, FreeDeviceBase},
    {"ScsiPortReadPortUchar", 4, [](Runner::Impl&, Args a) -> std::uint64_t { return ScsiPortReadPortUchar(Port8(a[0])); }},
    {"ScsiPortWritePortUchar", 8,
     [](Runner::Impl&, Args a) -> std::uint64_t {
         ScsiPortWritePortUchar(Port8(a[0]), static_cast<UCHAR>(a[1]));
         return 0;
     }},
    {"ScsiPortReadPortUshort", 4,
     [](Runner::Impl&, Args a) -> std::uint64_t {
         return ScsiPortReadPortUshort(static_cast<PUSHORT>(HostToken(a[0])));
     }},
    {"ScsiPortReadPortBufferUshort", 12, [](Runner::Impl& r, Args a) { return r.PortBufferCall(a, 16, true); }},
    {"ScsiPortWritePortBufferUshort", 12, [](Runner::Impl& r, Args a) { return r.PortBufferCall(a, 16, false); }},
    {"ScsiPortReadPortBufferUlong", 12, [](Runner::Impl& r, Args a) { return r.PortBufferCall(a, 32, true); }},
    {"ScsiPortWritePortBufferUlong", 12, [](Runner::Impl& r, Args a) { return r.PortBufferCall(a, 32, false); }},
    {"ScsiPortReadRegisterBufferUchar", 12, [](Runner::Impl& r, Args a) { return r.RegisterBufferCall(a, true); },
     CopyEntry::Read},
    {"ScsiPortWriteRegisterBufferUchar", 12, [](Runner::Impl& r, Args a) { return r.RegisterBufferCall(a, false); },
     CopyEntry::Write},
    {"ScsiPortMoveMemory", 12, MoveMemory},
    {"ScsiPortStallExecution", 4,
     [](Runner::Impl&, Args a) -> std::uint64_t {
         ScsiPortStallExecution(a[0]);
         return 0;
     }},
    {"ScsiPortNotification", 0,
     [](Runner::Impl& r, Args a) -> std::uint64_t {
         // The routine takes a variable list that its caller removes from the stack, hence the 0
         // bytes of arguments in this row; how many words count depends on the type in a[0].
         r.Notification(a);
         return 0;
     }},
    {"ScsiPortCompleteRequest", 20, CompleteRequest},
    {"ScsiPortLogError", 28, LogError},
};

}  // namespace

// An exact, case-sensitive match. The pointer leads into the constant table, so a caller may keep
// it; nullptr means the runner has no handler for the name.
const ServedImport* FindServedImport(const std::string& name)
{
    for (const ServedImport& s : kServed) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// The list is built once, at the first call, in the order of the table; later calls return the
// same vector.
const std::vector<std::string>& ServedImports()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const ServedImport& s : kServed) n.push_back(s.name);
        return n;
    }();
    return names;
}

// Serves the four port buffer imports: a[0] is the port token, a[1] the image's buffer, a[2] the
// count in units of width bits. The table passes a width of 16 or 32, and anything but 16 is
// treated as 32.
std::uint64_t Runner::Impl::PortBufferCall(const std::uint32_t* a, unsigned width, bool read)
{
    // Computed in 64 bits because the count comes from the image: 0x40000000 dwords are
    // 0x100000000 bytes, which would wrap to 0 in 32 bits and pass the test below.
    const std::uint64_t bytes = static_cast<std::uint64_t>(a[2]) * (width / 8);
    if (bytes > kArenaSize) {
        Fault("a port buffer call of " + std::to_string(a[2]) + " units", a[1]);
        return 0;
    }
    // With a count of zero the buffer address is not looked at, and the platform still gets the
    // call, with a null buffer.
    void* buffer = a[2] ? HostOrFault(a[1], static_cast<std::uint32_t>(bytes), "a port buffer at") : nullptr;
    if (a[2] && !buffer) return 0;
    if (width == 16) {
        auto* port = static_cast<PUSHORT>(HostToken(a[0]));
        auto* words = static_cast<PUSHORT>(buffer);
        read ? ScsiPortReadPortBufferUshort(port, words, a[2]) : ScsiPortWritePortBufferUshort(port, words, a[2]);
    } else {
        auto* port = static_cast<PULONG>(HostToken(a[0]));
        auto* dwords = static_cast<PULONG>(buffer);
        read ? ScsiPortReadPortBufferUlong(port, dwords, a[2]) : ScsiPortWritePortBufferUlong(port, dwords, a[2]);
    }
    return 0;
}

// Unlike a port, the register side is an address in the image's memory map, so both ends are
// looked up for the whole length. The count is in bytes, and zero returns before either lookup.
std::uint64_t Runner::Impl::RegisterBufferCall(const std::uint32_t* a, bool read)
{
    if (a[2] == 0) return 0;
    auto* reg = HostOrFault(a[0], a[2], "a register buffer at");
    auto* buffer = HostOrFault(a[1], a[2], "a buffer at");
    if (!reg || !buffer) return 0;
    if (read) {
        ScsiPortReadRegisterBufferUchar(reg, buffer, a[2]);
    } else {
        ScsiPortWriteRegisterBufferUchar(reg, buffer, a[2]);
    }
    return 0;
}

// --- Imports ---------------------------------------------------------------------------------

void Runner::Impl::OnStub(std::uint32_t address)
{
    // Stubs lie kStubSlot bytes apart from kStubBase on: the quotient picks the import, the
    // remainder tells how far into its slot execution has come.
    const std::uint32_t offset = address - kStubBase;
    const std::uint32_t index = offset / kStubSlot;
    const std::uint32_t within = offset % kStubSlot;
    // The image's routine has returned to the address it was called with; the flag lets the code
    // that started the emulation tell this stop from others.
    if (address == kReturnStub) {
        returned = true;
        uc_emu_stop(uc);
        return;
    }
    if (address == kSocketServicesStub) {
        OnSocketServices();
        return;
    }
    if (index >= stubs.size()) return;
    // The start of a slot is an ordinary call. A copy entry lies deeper in the slot and counts
    // only in the stub recorded for that direction; execution at other offsets goes on untouched.
    if (within == 0) {
        OnImport(stubs[index]);
    } else if (static_cast<int>(index) == read_copy_stub && within == win9x::kReadCopyEntry + 10) {
        WindowCopy(true);
    } else if (static_cast<int>(index) == write_copy_stub && within == win9x::kWriteCopyEntry + 10) {
        WindowCopy(false);
    }
}

// Runs with the return address at ESP and the arguments above it. The handler's result goes to
// EAX, and to EDX as well for a wide result.
void Runner::Impl::OnImport(const StubImport& import)
{
    const std::uint32_t esp = Reg(UC_X86_REG_ESP);
    last_import = import.name;
    ++stats.import_calls;
    // Eight dwords are asked for whatever the import takes, so all 32 bytes must lie in the
    // image's memory even for a call with one argument.
    const auto* args = reinterpret_cast<const std::uint32_t*>(Host(esp + 4, 32));
    if (!args) {
        Fault("the stack of a call to " + import.name + " lies outside the image's memory", esp);
        return;
    }
    std::uint32_t a[8];
    // Handlers work on a copy: a call such as ScsiPortMoveMemory may overwrite the image's stack
    // while they still need the arguments.
    std::memcpy(a, args, sizeof a);
    const std::uint64_t result = import.served->serve(*this, a);
    // After a fault the registers stay as they were at the call.
    if (faulted) return;
    SetReg(UC_X86_REG_EAX, static_cast<std::uint32_t>(result));
    if (import.served->wide_result) SetReg(UC_X86_REG_EDX, static_cast<std::uint32_t>(result >> 32));
}


// The meaning of a[2] follows the type: an SRB for RequestComplete, a routine of the image for the
// interrupt and timer calls. The other types pass on only the device extension.
void Runner::Impl::Notification(const std::uint32_t* a)
{
    const auto type = static_cast<SCSI_NOTIFICATION_TYPE>(a[0]);
    PVOID ext = HostExtension(a[1]);
    switch (type) {
    case RequestComplete: {
        SrbSlot* s = SlotByGuest(a[2]);
        // The status and data the image left in its copy must reach the host's SRB before the
        // platform hears that the request is done.
        if (s) SyncSrbBack(*s, true);
        ScsiPortNotification(type, ext, s ? s->host : static_cast<PSCSI_REQUEST_BLOCK>(HostToken(a[2])));
        break;
    }
    case CallDisableInterrupts:
    case CallEnableInterrupts:
        // The platform cannot call an address of the image directly, so it gets a host routine
        // that stands for it.
        ScsiPortNotification(type, ext, reinterpret_cast<PHW_INITIALIZE>(HostRoutine(a[2], false)));
        break;
    case RequestTimerCall:
        ScsiPortNotification(type, ext, reinterpret_cast<PHW_TIMER>(HostRoutine(a[2], true)), static_cast<ULONG>(a[3]));
        break;
    default:
        ScsiPortNotification(type, ext);
        break;
    }
}

void Runner::Impl::WindowCopy(bool read)
{
    // Called like the byte routine: (register, buffer, count); the entry's
    // first instruction has turned the count of 32-bit units into bytes.
    const std::uint32_t esp = Reg(UC_X86_REG_ESP);
    const std::uint32_t window = Read32(esp + 4);
    const std::uint32_t buffer = Read32(esp + 8);
    const std::uint32_t bytes = Read32(esp + 12);
    last_import = read ? "ScsiPortReadRegisterBufferUchar (32-bit copy entry)"
                       : "ScsiPortWriteRegisterBufferUchar (32-bit copy entry)";
    ++stats.import_calls;
    std::uint8_t* host_window = DeviceHost(window, 1);
    std::uint8_t* host_buffer = bytes ? HostOrFault(buffer, bytes, "a window copy buffer at") : nullptr;
    if (bytes && !host_buffer) return;
    // A window the runner has mapped is passed as host memory, any other value as a token.
    PVOID w = host_window ? static_cast<PVOID>(host_window) : HostToken(window);
    if (read) {
        // The platform counts in 32-bit units again: a call for 128 units arrives here as 512
        // bytes and goes on as 128.
        PlatformWindowCopyIn(w, host_buffer, bytes / 4);
    } else {
        PlatformWindowCopyOut(w, host_buffer, bytes / 4);
    }
}

// Reached through the stub address that the Card Services case of OnInterrupt put in ESI;
// socket_services_entry, set there too, names the platform's side of the call. Registers are
// unpacked into the structure, and the results packed back.
void Runner::Impl::OnSocketServices()
{
    last_import = "Socket Services";
    ++stats.service_calls;
    SOCKET_SERVICES_REGS regs{};
    const std::uint32_t eax = Reg(UC_X86_REG_EAX), ebx = Reg(UC_X86_REG_EBX), ecx = Reg(UC_X86_REG_ECX);
    const std::uint32_t edx = Reg(UC_X86_REG_EDX), edi = Reg(UC_X86_REG_EDI);
    regs.AH = static_cast<UCHAR>(eax >> 8);
    regs.AL = static_cast<UCHAR>(eax);
    regs.BH = static_cast<UCHAR>(ebx >> 8);
    regs.BL = static_cast<UCHAR>(ebx);
    regs.CX = static_cast<USHORT>(ecx);
    regs.DH = static_cast<UCHAR>(edx >> 8);
    regs.DL = static_cast<UCHAR>(edx);
    regs.DI = static_cast<USHORT>(edi);
    regs.EDI = edi;
    // For this one function EDI points to a buffer of the image, so the platform gets it as a host
    // pointer.
    if (regs.AH == SS_INQUIRE_ADAPTER) regs.Buffer = Host(edi, 2);
    const BOOLEAN carry = W9xCallSocketServices(socket_services_entry, &regs);
    // Only the low 16 bits are results; the upper half keeps the image's value. EBX 0x12340000
    // with BH 1 and BL 2 becomes 0x12340102.
    SetReg(UC_X86_REG_EBX, (ebx & 0xFFFF0000u) | (static_cast<std::uint32_t>(regs.BH) << 8) | regs.BL);
    SetReg(UC_X86_REG_ECX, (ecx & 0xFFFF0000u) | regs.CX);
    SetReg(UC_X86_REG_EDX, (edx & 0xFFFF0000u) | (static_cast<std::uint32_t>(regs.DH) << 8) | regs.DL);
    // Read from the BL that came back, not the one passed in: bit 4 says that the returned base
    // fills all of EDI rather than DI alone.
    const bool base32 = (regs.BL & 0x10) != 0;
    SetReg(UC_X86_REG_EDI, base32 ? regs.EDI : ((edi & 0xFFFF0000u) | regs.DI));
    SetCarry(carry != FALSE);
}

void Runner::Impl::OnInterrupt(std::uint32_t number)
{
    // EIP already stands past the two-byte int instruction, which is why the fault for an unknown
    // service reports eip - 2.
    const std::uint32_t eip = Reg(UC_X86_REG_EIP);
    if (number != 0x20) {
        Fault("interrupt " + Hex(number, 2) + " raised at " + Where(eip), eip);
        return;
    }
    // A dynamic link: the service's id follows the instruction.
    const std::uint32_t id = Read32(eip);
    // The id is data, so the image must resume after its four bytes rather than execute them.
    SetReg(UC_X86_REG_EIP, eip + 4);
    ++stats.service_calls;
    const std::uint32_t esp = Reg(UC_X86_REG_ESP);
    switch (id & ~kServiceJumpForm) {
    case kMapPhysToLinear: {
        last_import = "VMM _MapPhysToLinear";
        const ULONG_PTR linear = W9xMapPhysToLinear(Read32(esp), Read32(esp + 4), Read32(esp + 8));
        std::uint32_t result = static_cast<std::uint32_t>(linear);
        // 0 and 0xFFFFFFFF go back unchanged, as failures the image can test for. Any other result
        // is a host address, and the image gets the address at which it sees that memory.
        if (linear != 0 && linear != 0xFFFFFFFFu) result = DeviceGuest(reinterpret_cast<PVOID>(linear), Read32(esp + 4));
        SetReg(UC_X86_REG_EAX, result);
        return;
    }
    case kConfigMgGetVersion:
        last_import = "CONFIGMG _CONFIGMG_Get_Version";
        SetReg(UC_X86_REG_EAX, W9xConfigMgGetVersion());
        return;
    case kConfigMgGetAllocLogConf: {
        last_import = "CONFIGMG _CONFIGMG_Get_Alloc_Log_Conf";
        // The platform fills the structure in place, so the whole of it must lie in the image's
        // memory.
        auto* config = reinterpret_cast<CMCONFIG*>(HostOrFault(Read32(esp), sizeof(CMCONFIG), "a CMCONFIG at"));
        if (!config) return;
        SetReg(UC_X86_REG_EAX, W9xConfigMgGetAllocLogConf(config, Read32(esp + 4), Read32(esp + 8)));
        return;
    }
    case kConfigMgGetGlobalState: {
        last_import = "CONFIGMG service 0x57";
        auto* word = reinterpret_cast<ULONG*>(HostOrFault(Read32(esp), 4, "the state word at"));
        if (!word) return;
        SetReg(UC_X86_REG_EAX, W9xConfigMgGetGlobalState(word, Read32(esp + 4)));
        return;
    }
    case kCardServices: {
        last_import = "PCCARD Card Services";
        const std::uint32_t eax = Reg(UC_X86_REG_EAX), edx = Reg(UC_X86_REG_EDX), ecx = Reg(UC_X86_REG_ECX);
        const std::uint32_t ebx = Reg(UC_X86_REG_EBX), esi = Reg(UC_X86_REG_ESI);
        const auto length = static_cast<USHORT>(ecx);
        // EBX 0 means a call without arguments; otherwise CX bytes must be within the image's
        // memory.
        void* arguments = ebx ? HostOrFault(ebx, length, "Card Services arguments at") : nullptr;
        if (ebx && !arguments) return;
        ULONG_PTR entry = 0;
        const BOOLEAN carry = W9xCardServices(static_cast<UCHAR>(eax), static_cast<USHORT>(edx), HostToken(esi), length,
                                              arguments, &entry);
        if (!carry) {
            // The image cannot call the host's entry, so that is kept here and ESI gets a stub
            // address which OnStub recognises. An entry of 0 stays 0, and on carry neither ESI nor
            // the kept entry changes.
            socket_services_entry = entry;
            SetReg(UC_X86_REG_ESI, entry ? kSocketServicesStub : 0);
        }
        SetCarry(carry != FALSE);
        return;
    }
    default:
        // An unknown service ends in a fault instead of an invented answer. The id is split for
        // the message: 0x00010048 reads as VxD 0001, service 0048.
        Fault("int 20h service " + Hex(id) + " (VxD " + Hex(id >> 16, 4) + ", service " + Hex(id & 0xFFFF, 4) +
                  "), which the runner does not know, at " + Where(eip - 2),
              eip - 2);
        return;
    }
}

}  // namespace emu
