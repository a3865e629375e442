// The platform the driver links against: every port driver call, Windows 9x
// service and private port driver record, answered by the machine active on
// the calling thread.
#include <cstdarg>
#include <cstring>

#include "platform/scsiport.h"
#include "platform/w9x.h"
#include "sim/machine_impl.h"

using sim::ActiveMachine;

namespace {

// The code 36 bytes into the port driver's ScsiPortReadRegisterBufferUchar:
// the count is multiplied by four before a 32-bit copy.
constexpr UCHAR kCopyEntryCode[6] = {0xC1, 0x64, 0x24, 0x0C, 0x02, 0xB8};
// What another build of the port driver has there.
constexpr UCHAR kOtherEntryCode[6] = {0x8B, 0x4C, 0x24, 0x0C, 0x85, 0xC9};

}  // namespace

extern "C" {

// Every forward in this file passes __func__, so a call on a thread with no live machine ends in
// NoActiveMachine under the name of that port call. NoActiveMachine does not return, which is why
// the forwards use the result without testing it.
ULONG PORTAPI ScsiPortInitialize(PVOID Argument1, PVOID Argument2,
                                 HW_INITIALIZATION_DATA* HwInitializationData, PVOID HwContext)
{
    return ActiveMachine(__func__).PortInitialize(Argument1, Argument2, HwInitializationData, HwContext);
}

// A plain conversion that reaches no machine, so it also works on a thread where none is active,
// and it leaves no trace event.
SCSI_PHYSICAL_ADDRESS PORTAPI ScsiPortConvertUlongToPhysicalAddress(ULONG Address)
{
    return static_cast<SCSI_PHYSICAL_ADDRESS>(Address);
}

PVOID PORTAPI ScsiPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                    ULONG SystemIoBusNumber, SCSI_PHYSICAL_ADDRESS IoAddress,
                                    ULONG NumberOfBytes, BOOLEAN InIoSpace)
{
    // An I/O-space address handed out here is kIoTokenBase plus the port: port 0x300 is
    // 0xC0DE0300. The byte accessors below subtract the base again to index port_table, so the
    // driver must pass the token back and not a bare port number.
    return ActiveMachine(__func__).GetDeviceBase(HwDeviceExtension, BusType, SystemIoBusNumber, IoAddress,
                                                 NumberOfBytes, InIoSpace);
}

void PORTAPI ScsiPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress)
{
    ActiveMachine(__func__).FreeDeviceBase(HwDeviceExtension, MappedAddress);
}

// Most byte accesses read the status or the task file, or write the task
// file or the data-path register: those are tried first, without a call.
UCHAR PORTAPI ScsiPortReadPortUchar(PUCHAR Port)
{
    // Left unset on purpose: it is read only after the quiet read has returned true.
    UCHAR value;
    // The null test is needed because this path bypasses ActiveMachine; with no machine the next
    // line reports it. A quiet read that returns false has done nothing, so the full read may
    // follow without the card seeing two accesses. For a table entry of 0x18, a byte access tests
    // bit 0x10, finds it set, and gets register (0x18 & 0x0F) - 1 = 7.
    if (sim::active_machine != nullptr && sim::active_machine->ReadPortUcharQuietly(Port, &value)) return value;
    return ActiveMachine(__func__).ReadPortUchar(Port);
}

void PORTAPI ScsiPortWritePortUchar(PUCHAR Port, UCHAR Value)
{
    // Returning at once matters: falling through after a successful quiet write would write the
    // register a second time.
    if (sim::active_machine != nullptr && sim::active_machine->WritePortUcharQuietly(Port, Value)) return;
    ActiveMachine(__func__).WritePortUchar(Port, Value);
}

USHORT PORTAPI ScsiPortReadPortUshort(PUSHORT Port) { return ActiveMachine(__func__).ReadPortUshort(Port); }

void PORTAPI ScsiPortReadPortBufferUshort(PUSHORT Port, PUSHORT Buffer, ULONG Count)
{
    // The width is given in bits, whereas TableRegister and DecodePort take bytes. Count stays in
    // units of that width: 256 here moves 512 bytes, as 128 does in the Ulong variants.
    ActiveMachine(__func__).PortBuffer(Port, Buffer, Count, 16, true);
}

void PORTAPI ScsiPortWritePortBufferUshort(PUSHORT Port, PUSHORT Buffer, ULONG Count)
{
    ActiveMachine(__func__).PortBuffer(Port, Buffer, Count, 16, false);
}

void PORTAPI ScsiPortReadPortBufferUlong(PULONG Port, PULONG Buffer, ULONG Count)
{
    ActiveMachine(__func__).PortBuffer(Port, Buffer, Count, 32, true);
}

void PORTAPI ScsiPortWritePortBufferUlong(PULONG Port, PULONG Buffer, ULONG Count)
{
    ActiveMachine(__func__).PortBuffer(Port, Buffer, Count, 32, false);
}

void PORTAPI ScsiPortReadRegisterBufferUchar(PUCHAR Register, PUCHAR Buffer, ULONG Count)
{
    ActiveMachine(__func__).RegisterBufferCopy(Register, Buffer, Count, true);
}

void PORTAPI ScsiPortWriteRegisterBufferUchar(PUCHAR Register, PUCHAR Buffer, ULONG Count)
{
    ActiveMachine(__func__).RegisterBufferCopy(Register, Buffer, Count, false);
}

void PORTAPI ScsiPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length)
{
    // memmove wants valid pointers even for zero bytes, so an empty move returns before the
    // pointers matter. Overlapping buffers are allowed.
    if (Length == 0) return;
    std::memmove(WriteBuffer, ReadBuffer, Length);
}

void PORTAPI ScsiPortStallExecution(ULONG Delay) { ActiveMachine(__func__).Stall(Delay); }

void ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...)
{
    sim::Machine::Impl& machine = ActiveMachine(__func__);
    std::va_list args;
    va_start(args, HwDeviceExtension);
    // Which arguments follow depends on NotificationType, so they are passed on unread. Once
    // Notify has taken from the list, va_end is the only thing that may still be done with it
    // here.
    machine.Notify(NotificationType, HwDeviceExtension, args);
    va_end(args);
}

void PORTAPI ScsiPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                     UCHAR SrbStatus)
{
    ActiveMachine(__func__).CompleteRequest(HwDeviceExtension, PathId, TargetId, Lun, SrbStatus);
}

void PORTAPI ScsiPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId,
                              UCHAR TargetId, UCHAR Lun, ULONG ErrorCode, ULONG UniqueId)
{
    ActiveMachine(__func__).LogError(HwDeviceExtension, Srb, PathId, TargetId, Lun, ErrorCode, UniqueId);
}

// --- Windows 9x services ---------------------------------------------------------

ULONG_PTR W9xMapPhysToLinear(ULONG PhysAddress, ULONG Length, ULONG Flags)
{
    return ActiveMachine(__func__).services.MapPhysToLinear(PhysAddress, Length, Flags);
}

USHORT W9xConfigMgGetVersion() { return ActiveMachine(__func__).services.GetVersion(); }

ULONG W9xConfigMgGetAllocLogConf(CMCONFIG* Config, ULONG DevNode, ULONG Flags)
{
    sim::Machine::Impl& m = ActiveMachine(__func__);
    // The bases and interrupt level are read from config.card at each call, so a changed
    // configuration shows in the next answer. TableRegister checks the same two bases and stops
    // answering once they differ from those its table was built for.
    return m.services.GetAllocLogConf(Config, DevNode, Flags, m.config.card.command_base,
                                      m.config.card.control_base, m.config.card.interrupt_level);
}

ULONG W9xConfigMgGetGlobalState(ULONG* Word, ULONG Flags)
{
    return ActiveMachine(__func__).services.GetGlobalState(Word, Flags);
}

BOOLEAN W9xCardServices(UCHAR Function, USHORT Handle, PVOID Pointer, USHORT ArgLength, PVOID Arguments,
                        ULONG_PTR* EsiOut)
{
    return ActiveMachine(__func__).services.CardServices(Function, Handle, Pointer, ArgLength, Arguments,
                                                         EsiOut);
}

BOOLEAN W9xCallSocketServices(ULONG_PTR Entry, SOCKET_SERVICES_REGS* Regs)
{
    return ActiveMachine(__func__).services.SocketServices(Entry, Regs);
}

// Port is a bare port number here, not a kIoTokenBase token, and it goes to the socket controller
// without consulting port_table.
UCHAR PlatformReadControllerPort(USHORT Port) { return ActiveMachine(__func__).socket.ReadPort(Port); }

void PlatformWriteControllerPort(USHORT Port, UCHAR Value)
{
    ActiveMachine(__func__).socket.WritePort(Port, Value);
}

// --- The port driver's private records -------------------------------------------

USHORT PlatformAdapterHeaderSignature(PVOID HwDeviceExtension)
{
    return ActiveMachine(__func__).HeaderSignature(HwDeviceExtension);
}

ULONG PlatformAdapterDeviceNode(PVOID HwDeviceExtension)
{
    return ActiveMachine(__func__).HeaderDeviceNode(HwDeviceExtension);
}

BOOLEAN PlatformRequestRecordPresent(PSCSI_REQUEST_BLOCK Srb)
{
    // The match is on the address of the SRB inside the request, so a copy of an SRB is not found.
    // Completed requests the port still keeps are searched too, so the answer can stay TRUE after
    // completion.
    sim::Request* r = ActiveMachine(__func__).FindRequest(Srb);
    return (r != nullptr && r->impl().has_record) ? TRUE : FALSE;
}

USHORT PlatformRequestTimeout(PSCSI_REQUEST_BLOCK Srb, ULONG Index)
{
    sim::Machine::Impl& m = ActiveMachine(__func__);
    sim::Request* r = m.FindRequest(Srb);
    // The null test must come first, as the others look into the request. Index is unsigned, so a
    // negative value wraps to a large one and is refused too; only 0 and 1 pass.
    if (r == nullptr || !r->impl().has_record || Index > 1) {
        m.monitor.Violation("a request record time-out read where there is no record");
        // The caller cannot tell this 0 from a stored time-out of 0; only the recorded violation
        // shows the difference.
        return 0;
    }
    return r->impl().record_timeout[Index];
}

void PlatformSetRequestTimeout(PSCSI_REQUEST_BLOCK Srb, ULONG Index, USHORT Value)
{
    sim::Machine::Impl& m = ActiveMachine(__func__);
    sim::Request* r = m.FindRequest(Srb);
    if (r == nullptr || !r->impl().has_record || Index > 1) {
        m.monitor.Violation("a request record time-out written where there is no record");
        // The value is dropped, and no request's record changes.
        return;
    }
    r->impl().record_timeout[Index] = Value;
}

ULONG PlatformRequestByteCount(PSCSI_REQUEST_BLOCK Srb)
{
    sim::Machine::Impl& m = ActiveMachine(__func__);
    sim::Request* r = m.FindRequest(Srb);
    if (r == nullptr || !r->impl().has_record) {
        m.monitor.Violation("a request record byte count read where there is no record");
        return 0;
    }
    return r->impl().record_byte_count;
}

const UCHAR* PlatformReadBufferEntryCode()
{
    const sim::PortSetup& port = ActiveMachine(__func__).config.port;
    // Presence is tested first, so copy_entry_code_matches has no effect when there is no code to
    // show. Otherwise the caller gets a pointer to six constant bytes, which it must neither free
    // nor read beyond.
    if (!port.copy_entry_code_present) return nullptr;
    return port.copy_entry_code_matches ? kCopyEntryCode : kOtherEntryCode;
}

void PlatformWindowCopyIn(PVOID Window, PVOID Buffer, ULONG Count)
{
    // The flag is the direction: true copies from the window into the buffer. Window comes first
    // in both directions, unlike ScsiPortMoveMemory, where the destination does.
    ActiveMachine(__func__).WindowCopy(true, Window, Buffer, Count);
}

void PlatformWindowCopyOut(PVOID Window, PVOID Buffer, ULONG Count)
{
    ActiveMachine(__func__).WindowCopy(false, Window, Buffer, Count);
}

}  // extern "C"
