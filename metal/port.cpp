/*
 * Plays the SCSI port driver for a single adapter on bare metal, with its command ports at 0x170,
 * control ports at 0x376 and IRQ 15. LoadDriver has to run first: it calls the driver's entry
 * points in order and keeps what the driver registers. Execute and ExecuteFunction then fill an
 * SRB and pass it to Run, which starts it and polls for the latched interrupt, the driver's timer
 * and the deadline. The driver calls back through the extern "C" functions, which share the file's
 * static state; the active pointer links its SRB to the request in progress.
 */
#include "metal/port.h"

#include <cstdarg>

#include "frame/driver.h"
#include "metal/hw.h"
#include "platform/w9x.h"

namespace metal {
namespace {

constexpr ULONG kExtensionCapacity = 4096;
constexpr ULONG kFakeWindowBase = 0xD0000;
constexpr USHORT kCommandBase = 0x170;
constexpr USHORT kControlBase = 0x376;

// The driver's device extension, handed to each of its entry points. The size is fixed, so
// LoadDriver refuses a driver that asks for more.
alignas(16) UCHAR extension_storage[kExtensionCapacity];
alignas(16) UCHAR fake_window[4096];
HW_INITIALIZATION_DATA registration;
PORT_CONFIGURATION_INFORMATION config;
ACCESS_RANGE ranges[4];
PlatformSettings platform;

PHW_INTERRUPT deferred_routine = nullptr;
// One-shot timer: null means none is pending. timer_due is on the NowUs clock, in microseconds.
PHW_TIMER timer_routine = nullptr;
std::uint64_t timer_due = 0;
bool interrupt_connected = false;
// True while the last byte written to the command register is 0xEC (IDENTIFY DEVICE); tells
// identify data apart from ordinary sector reads.
bool last_command_identify = false;
// The request being run, null outside Run. Only one can be in progress, so the completion calls
// and the record lookups compare against this pointer alone.
Request* active = nullptr;
ULONG resets_detected = 0;
ULONG error_log_entries = 0;
ULONG interrupts_delivered = 0;

PVOID Ext() { return extension_storage; }

// A completion for an SRB other than the active one is ignored, so a late report cannot finish the
// wrong request.
void Complete(PSCSI_REQUEST_BLOCK srb)
{
    if (active && &active->srb == srb) active->completed = true;
}

// The driver's interrupt and timer routines are called from here, in Run's loop, and not from the
// interrupt handler, which only sets the latch. They therefore never interrupt other driver code.
void DeliverPending()
{
    if (interrupt_connected && TakeIrq15()) {
        ++interrupts_delivered;
        registration.HwInterrupt(Ext());
    }
    if (timer_routine && NowUs() >= timer_due) {
        PHW_TIMER routine = timer_routine;
        // Cleared before the call, because the routine may ask for a new timer and clearing
        // afterwards would drop it.
        timer_routine = nullptr;
        routine(Ext());
    }
}

}  // namespace

LoadOutcome LoadDriver(char* arguments, const PlatformSettings& settings)
{
    // Copied before any driver code runs, since the services the driver calls while loading
    // already consult these settings.
    platform = settings;
    for (ULONG i = 0; i < sizeof(fake_window); ++i) fake_window[i] = 0;
    fake_window[0x18] = 0x69;
    LoadOutcome outcome;
    config = PORT_CONFIGURATION_INFORMATION{};
    for (auto& r : ranges) r = ACCESS_RANGE{};
    ranges[0].RangeStart = kCommandBase;
    ranges[0].RangeLength = 8;
    ranges[1].RangeStart = kControlBase;
    ranges[1].RangeLength = 2;
    config.Length = sizeof(config);
    config.AdapterInterfaceType = PCMCIABus;
    config.BusInterruptLevel = 15;
    config.BusInterruptVector = 15;
    config.InterruptMode = LevelSensitive;
    config.NumberOfAccessRanges = 4;
    // The field is typed as a pointer to a one-element array, hence the cast; all four ranges lie
    // behind it. The last two are left zero.
    config.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[1]>(ranges);

    // Emptied first, so that a null HwFindAdapter after DriverEntry shows that the driver never
    // registered through ScsiPortInitialize.
    registration = HW_INITIALIZATION_DATA{};
    outcome.driver_entry = DriverEntry(nullptr, nullptr);
    if (!registration.HwFindAdapter || registration.DeviceExtensionSize > kExtensionCapacity) {
        Print("LOAD registration refused\n");
        return outcome;
    }
    BOOLEAN again = 0;
    outcome.find_adapter =
        registration.HwFindAdapter(Ext(), nullptr, nullptr, arguments, &config, &again);
    // The level was preset to 15; a driver that sets it to zero in HwFindAdapter runs without
    // interrupts, and DeliverPending then serves only its timer.
    interrupt_connected = config.BusInterruptLevel != 0;
    outcome.interrupt_connected = interrupt_connected;
    // Initialization runs with IRQ 15 masked, and a latch left from finding the adapter is
    // dropped, so that it is not taken for the answer to a later command.
    MaskIrq15(true);
    TakeIrq15();
    outcome.initialized = registration.HwInitialize(Ext());
    // A routine handed over through CallDisableInterrupts runs here, after HwInitialize has
    // returned and before the line is opened.
    if (deferred_routine) {
        deferred_routine(Ext());  // IRQ 15 stays masked meanwhile
        deferred_routine = nullptr;
    }
    // Drops the latch once more before unmasking, so the first request starts with none pending.
    TakeIrq15();
    MaskIrq15(!interrupt_connected);
    return outcome;
}

AdapterRecord* Adapter() { return reinterpret_cast<AdapterRecord*>(extension_storage); }
const PORT_CONFIGURATION_INFORMATION& Config() { return config; }

static UCHAR Run(Request& request, ULONG timeout_s)
{
    // Must be set before HwStartIo: the driver may look up its record, change its time-out or even
    // complete the request inside that call.
    active = &request;
    request.completed = false;
    registration.HwStartIo(Ext(), &request.srb);
    // The driver may have raised the record's time-out while starting the request.
    const ULONG seconds = request.timeouts[0] > timeout_s ? request.timeouts[0] : timeout_s;
    const std::uint64_t deadline = NowUs() + static_cast<std::uint64_t>(seconds) * 1000000;
    while (!request.completed && NowUs() < deadline) {
        DeliverPending();
        // Tested again because DeliverPending may just have completed the request. The 1 kHz tick
        // ends the halt, so the timer and the deadline are looked at about every millisecond even
        // without an IRQ 15.
        if (!request.completed) WaitForEvent();
    }
    if (!request.completed) {
        Print("NOTE port time-out, bus reset\n");
        registration.HwResetBus(Ext(), request.srb.PathId);
        // The reset handler may complete the request itself, and its status is then kept; only a
        // request still open is marked as timed out.
        if (!request.completed) {
            request.srb.SrbStatus = SRB_STATUS_TIMEOUT;
            request.completed = true;
        }
    }
    active = nullptr;
    return request.srb.SrbStatus;
}

UCHAR Execute(Request& request, const UCHAR* cdb, UCHAR cdb_length, void* data, ULONG length,
              ULONG flags, ULONG timeout_s)
{
    // Every field not set below stays zero, and old sense bytes are wiped so that a reused request
    // cannot show those of an earlier command.
    request.srb = SCSI_REQUEST_BLOCK{};
    for (auto& b : request.sense) b = 0;
    request.srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    request.srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    request.srb.CdbLength = cdb_length;
    for (UCHAR i = 0; i < cdb_length && i < 16; ++i) request.srb.Cdb[i] = cdb[i];
    request.srb.SrbFlags = flags;
    request.srb.DataBuffer = data;
    request.srb.DataTransferLength = length;
    request.srb.SenseInfoBuffer = request.sense;
    request.srb.SenseInfoBufferLength = sizeof(request.sense);
    request.srb.TimeOutValue = timeout_s;
    // Both entries start at the caller's time-out. The driver can read and change them through the
    // request time-out calls, but Run looks only at the first.
    request.timeouts[0] = request.timeouts[1] = static_cast<USHORT>(timeout_s);
    request.byte_count = length;
    return Run(request, timeout_s);
}

// For functions other than a SCSI command: the zeroed SRB leaves the CDB length, data buffer and
// sense buffer empty. Waiting and time-out work as in Execute.
UCHAR ExecuteFunction(Request& request, UCHAR function, ULONG timeout_s)
{
    request.srb = SCSI_REQUEST_BLOCK{};
    request.srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    request.srb.Function = function;
    request.timeouts[0] = request.timeouts[1] = static_cast<USHORT>(timeout_s);
    request.byte_count = 0;
    return Run(request, timeout_s);
}

ULONG ResetsDetected() { return resets_detected; }
ULONG ErrorLogEntries() { return error_log_entries; }
ULONG InterruptsDelivered() { return interrupts_delivered; }

}  // namespace metal

using namespace metal;

// --- The port driver's calls --------------------------------------------------

extern "C" {

ULONG ScsiPortInitialize(PVOID, PVOID, HW_INITIALIZATION_DATA* data, PVOID)
{
    // Copied rather than pointed to, so the driver may build the structure on its stack; the entry
    // points are called long after this returns.
    registration = *data;
    return 0;
}

SCSI_PHYSICAL_ADDRESS ScsiPortConvertUlongToPhysicalAddress(ULONG address) { return address; }

// Addresses come back unchanged, since memory is identity-mapped. For I/O space the "pointer" is
// just the port number, which PortOf turns back; it must not be dereferenced.
PVOID ScsiPortGetDeviceBase(PVOID, INTERFACE_TYPE, ULONG, SCSI_PHYSICAL_ADDRESS address, ULONG,
                            BOOLEAN in_io_space)
{
    if (in_io_space) return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address));
    if (address == 0xFFFF0) return reinterpret_cast<PVOID>(0xFFFF0);  // identity-mapped memory
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address));
}

void ScsiPortFreeDeviceBase(PVOID, PVOID) {}

static USHORT PortOf(const void* p) { return static_cast<USHORT>(reinterpret_cast<ULONG_PTR>(p)); }

UCHAR ScsiPortReadPortUchar(PUCHAR port) { return inb(PortOf(port)); }

void ScsiPortWritePortUchar(PUCHAR port, UCHAR value)
{
    if (PortOf(port) == kCommandBase + 7) last_command_identify = value == 0xEC;
    outb(PortOf(port), value);
}

USHORT ScsiPortReadPortUshort(PUSHORT port) { return inw(PortOf(port)); }

void ScsiPortReadPortBufferUshort(PUSHORT port, PUSHORT buffer, ULONG count)
{
    // Identify data is 256 words, and bit 9 of word 49 reports LBA support. The change needs both
    // that length and IDENTIFY as the last command, so sector data read after another command
    // stays untouched.
    insw(PortOf(port), buffer, count);
    // Forcing the CHS path: the disk's IDENTIFY data loses its LBA bit.
    if (platform.hide_lba && last_command_identify && count == 256) buffer[49] &= ~0x0200;
}

void ScsiPortWritePortBufferUshort(PUSHORT port, PUSHORT buffer, ULONG count)
{
    outsw(PortOf(port), buffer, count);
}

void ScsiPortReadPortBufferUlong(PULONG port, PULONG buffer, ULONG count)
{
    insl(PortOf(port), buffer, count);
}

void ScsiPortWritePortBufferUlong(PULONG port, PULONG buffer, ULONG count)
{
    outsl(PortOf(port), buffer, count);
}

void ScsiPortReadRegisterBufferUchar(PUCHAR reg, PUCHAR buffer, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) buffer[i] = reg[i];
}

void ScsiPortWriteRegisterBufferUchar(PUCHAR reg, PUCHAR buffer, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) reg[i] = buffer[i];
}

void ScsiPortMoveMemory(PVOID write_buffer, PVOID read_buffer, ULONG length)
{
    auto* d = static_cast<UCHAR*>(write_buffer);
    const auto* s = static_cast<const UCHAR*>(read_buffer);
    // The direction makes overlapping blocks work. With the destination one byte above the source
    // and length 3, bytes 2, 1 and 0 are copied in that order, so none is overwritten before it is
    // read.
    if (d < s) {
        for (ULONG i = 0; i < length; ++i) d[i] = s[i];
    } else {
        for (ULONG i = length; i > 0; --i) d[i - 1] = s[i - 1];
    }
}

void ScsiPortStallExecution(ULONG delay) { StallUs(delay); }

// The type decides which further arguments exist, so each case must read exactly those, in the
// order the driver passes them.
void ScsiPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID extension, ...)
{
    va_list args;
    va_start(args, extension);
    switch (type) {
    case RequestComplete:
        Complete(va_arg(args, PSCSI_REQUEST_BLOCK));
        break;
    case ResetDetected:
        ++resets_detected;
        break;
    case CallDisableInterrupts:
        deferred_routine = va_arg(args, PHW_INTERRUPT);
        break;
    case RequestTimerCall: {
        // There is one timer slot: a new call replaces a pending one, and a null routine cancels
        // it. The delay is in microseconds.
        timer_routine = va_arg(args, PHW_TIMER);
        const ULONG us = va_arg(args, ULONG);
        timer_due = NowUs() + us;
        break;
    }
    default:
        break;
    }
    va_end(args);
}

// The address arguments are ignored, as at most one request is open. One that has already
// completed keeps its own status.
void ScsiPortCompleteRequest(PVOID, UCHAR, UCHAR, UCHAR, UCHAR status)
{
    if (active && !active->completed) {
        active->srb.SrbStatus = status;
        active->completed = true;
    }
}

void ScsiPortLogError(PVOID, PSCSI_REQUEST_BLOCK, UCHAR, UCHAR, UCHAR, ULONG code, ULONG id)
{
    ++error_log_entries;
    Print("NOTE error log code=");
    PrintHex(code);
    Print(" id=");
    PrintHex(id);
    Print("\n");
}

// --- No Windows 9x underneath: every service answers as absent, except the
// emulated window when asked for. ---

ULONG_PTR W9xMapPhysToLinear(ULONG phys, ULONG, ULONG)
{
    // Recognizes the very address that W9xConfigMgGetAllocLogConf reports, so the two must go on
    // using the same constant.
    if (platform.emulate_window && phys == kFakeWindowBase) return reinterpret_cast<ULONG_PTR>(fake_window);
    return 0;
}

USHORT W9xConfigMgGetVersion() { return 0; }

ULONG W9xConfigMgGetAllocLogConf(CMCONFIG* cm, ULONG, ULONG)
{
    // Nonzero means failure here, and the caller's structure is then left as it was. With the
    // window on, only the first memory base is filled in.
    if (!platform.emulate_window) return 1;
    cm->dMemBase[0] = kFakeWindowBase;
    return CR_SUCCESS;
}

ULONG W9xConfigMgGetGlobalState(ULONG* word, ULONG)
{
    *word = 0;
    return 0;
}

BOOLEAN W9xCardServices(UCHAR, USHORT, PVOID, USHORT, PVOID, ULONG_PTR*) { return TRUE; }
BOOLEAN W9xCallSocketServices(ULONG_PTR, SOCKET_SERVICES_REGS*) { return TRUE; }

UCHAR PlatformReadControllerPort(USHORT port) { return inb(port); }
void PlatformWriteControllerPort(USHORT port, UCHAR value) { outb(port, value); }

USHORT PlatformAdapterHeaderSignature(PVOID) { return platform.emulate_window ? 0x4442 : 0; }
ULONG PlatformAdapterDeviceNode(PVOID) { return 1; }

// The port driver's record behind the SRB in progress.
static Request* RecordOf(PSCSI_REQUEST_BLOCK srb) { return (active && &active->srb == srb) ? active : nullptr; }
BOOLEAN PlatformRequestRecordPresent(PSCSI_REQUEST_BLOCK srb) { return RecordOf(srb) ? TRUE : FALSE; }
USHORT PlatformRequestTimeout(PSCSI_REQUEST_BLOCK srb, ULONG index)
{
    Request* r = RecordOf(srb);
    // An SRB that is not the active one, or an index above 1, reads as 0.
    return (r && index < 2) ? r->timeouts[index] : 0;
}
void PlatformSetRequestTimeout(PSCSI_REQUEST_BLOCK srb, ULONG index, USHORT value)
{
    Request* r = RecordOf(srb);
    // The same check as for reading; a value that fits no record is dropped silently.
    if (r && index < 2) r->timeouts[index] = value;
}
ULONG PlatformRequestByteCount(PSCSI_REQUEST_BLOCK srb)
{
    Request* r = RecordOf(srb);
    return r ? r->byte_count : 0;
}

const UCHAR* PlatformReadBufferEntryCode()
{
    // Static, so the returned pointer stays valid after the call. The caller has to expect null
    // when the window is not emulated.
    static const UCHAR code[6] = {0xC1, 0x64, 0x24, 0x0C, 0x02, 0xB8};
    return platform.emulate_window ? code : nullptr;
}

// The emulated window is an alias of the data register, as on the card.
void PlatformWindowCopyIn(PVOID, PVOID buffer, ULONG count) { insl(kCommandBase, buffer, count); }
// The count is in 32-bit units, not bytes. The window pointer is ignored, since the data goes
// straight to the port.
void PlatformWindowCopyOut(PVOID, PVOID buffer, ULONG count) { outsl(kCommandBase, buffer, count); }

// The compiler's memory helpers.
void* memset(void* d, int c, __SIZE_TYPE__ n)
{
    auto* p = static_cast<unsigned char*>(d);
    for (__SIZE_TYPE__ i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(c);
    return d;
}
// Copies upwards from the first byte, so overlapping blocks belong to memmove.
void* memcpy(void* d, const void* s, __SIZE_TYPE__ n)
{
    auto* dp = static_cast<unsigned char*>(d);
    const auto* sp = static_cast<const unsigned char*>(s);
    for (__SIZE_TYPE__ i = 0; i < n; ++i) dp[i] = sp[i];
    return d;
}
void* memmove(void* d, const void* s, __SIZE_TYPE__ n)
{
    // ScsiPortMoveMemory already picks the direction that suits an overlap.
    ScsiPortMoveMemory(d, const_cast<void*>(s), static_cast<ULONG>(n));
    return d;
}
int memcmp(const void* a, const void* b, __SIZE_TYPE__ n)
{
    // Compared as unsigned bytes, so 0x80 ranks above 0x7F.
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (__SIZE_TYPE__ i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}
}
