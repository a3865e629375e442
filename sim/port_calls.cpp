// The port driver's calls as the simulated port answers them: device bases
// and the port table that decodes every register access, the port and
// register buffer accessors, stalls, notifications, completions, the error
// log, window copies and the port's record in front of the extension.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/machine_impl.h"

namespace sim {

namespace {

// Answers the miniport's calls from simulated state, reporting misuse to the monitor as a
// violation and then either refusing the call or carrying on. GetDeviceBase records a mapping and
// FreeDeviceBase drops one; both rebuild the port table from what is left. I/O mappings hand out
// token addresses, which the register accessors turn back into a port number and then a card
// register, so a port has to be mapped before it is used. Notifications change the request state:
// a completion ends in MarkCompleted, a next-request notice sets ready_for_next, and interrupt
// routines queue in deferred.
constexpr std::uint64_t kBiosResetVector = 0xFFFF0;
constexpr std::uint64_t kTopOfFirstMegabyte = 0x100000;

}  // namespace

// --- Port driver calls ----------------------------------------------------------------

void Machine::Impl::ReportForeignExtension(const char* call)
{
    monitor.Violation(std::string(call) + " with an adapter record the port never gave");
}

PVOID Machine::Impl::GetDeviceBase(PVOID ext, INTERFACE_TYPE bus, ULONG bus_number,
                                   SCSI_PHYSICAL_ADDRESS address, ULONG length, BOOLEAN in_io_space)
{
    CheckExtension(ext, "ScsiPortGetDeviceBase");
    // A wrong bus is reported but not refused: the mapping is still made below.
    if (bus != config_info.AdapterInterfaceType || bus_number != config_info.SystemIoBusNumber) {
        monitor.Violation("ScsiPortGetDeviceBase for another bus than the adapter's");
    }
    Mapping m;
    m.io = in_io_space != FALSE;
    m.physical = address;
    m.length = length;
    // The card's memory window is memory the system assigned to it: asking
    // for it in I/O space is the miniport's mistake, not a port to decode.
    const std::uint64_t window = config.services.mem_base;
    // Half-open overlap test: with a window at 0xD0000, one byte at 0xD0FFF overlaps it and one at
    // 0xD1000 does not.
    if (m.io && window != 0 && address < window + kWindowSize && address + length > window) {
        monitor.Violation(Format("ScsiPortGetDeviceBase of the memory window range 0x%llX (%u bytes) in I/O space",
                                 static_cast<unsigned long long>(address), static_cast<unsigned>(length)));
    }
    if (m.io) {
        // These refusals return before the mapping is recorded, so the ports stay unmapped in the
        // table.
        if (address == config.card.command_base && config.port.map_command_block_fails) return nullptr;
        if (address == config.card.control_base && config.port.map_control_block_fails) return nullptr;
        if (length == 0 || address + length > kIoSpaceSize) return nullptr;
        // A token rather than real memory: base plus port number, so port 0x1F0 becomes
        // kIoTokenBase + 0x1F0 and decoding subtracts the base again. It must not be dereferenced.
        m.address = kIoTokenBase + static_cast<std::uintptr_t>(address);
    } else if (address == kBiosResetVector) {
        // From 0xFFFF0 up to 0x100000 there are 16 bytes, so a length of 16 is accepted and 17 is
        // refused.
        if (!config.port.bios_mappable || length == 0 || address + length > kTopOfFirstMegabyte) {
            return nullptr;
        }
        bios_copy = config.port.bios_reset_vector;
        m.address = reinterpret_cast<std::uintptr_t>(bios_copy.data());
    } else if (card.window() != nullptr && address == config.services.mem_base && length != 0 &&
               length <= kWindowSize) {
        m.address = reinterpret_cast<std::uintptr_t>(card.window());
    } else {
        // Memory nothing decodes reads as floating bytes.
        constexpr ULONG kLargestMapping = 1u << 20;
        if (length == 0 || length > kLargestMapping) return nullptr;
        m.memory = std::make_unique<std::uint8_t[]>(length);
        std::memset(m.memory.get(), 0xFF, length);
        m.address = reinterpret_cast<std::uintptr_t>(m.memory.get());
    }
    // Read before m is moved into the list. The address stays good when the vector grows, since
    // the mapping owns its memory through a pointer and that block does not move.
    const std::uintptr_t handed = m.address;
    mappings.push_back(std::move(m));
    BuildPortTable();
    return reinterpret_cast<PVOID>(handed);
}

void Machine::Impl::FreeDeviceBase(PVOID ext, PVOID base)
{
    CheckExtension(ext, "ScsiPortFreeDeviceBase");
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    // Matches the address handed out, not the physical one. If the same base was mapped twice,
    // each call drops one mapping, the earliest first.
    auto it = std::find_if(mappings.begin(), mappings.end(),
                           [&](const Mapping& m) { return m.address == address; });
    if (it == mappings.end()) {
        monitor.Violation("ScsiPortFreeDeviceBase of an address the port never mapped");
        return;
    }
    // Erasing also frees any floating memory the mapping owns, so pointers into it die here.
    mappings.erase(it);
    BuildPortTable();
}

// Fills one byte per port: 0 where no access is possible, otherwise the register number plus one
// together with a bit for each access width that fits. It has to run again whenever the mappings
// change, or the table would go on admitting freed ports.
void Machine::Impl::BuildPortTable()
{
    std::memset(port_table.get(), 0, kIoSpaceSize);
    port_table_command_base = config.card.command_base;
    port_table_control_base = config.card.control_base;
    // The whole access must lie inside one I/O mapping. With 8 ports mapped at 0x1F0, port 0x1F7
    // takes one byte (0x1F8 <= 0x1F8) but not two (0x1F9 > 0x1F8).
    const auto mapped = [&](std::uint32_t port, unsigned bytes) {
        return std::any_of(mappings.begin(), mappings.end(), [&](const Mapping& m) {
            return m.io && port >= m.physical && port + bytes <= m.physical + m.length;
        });
    };
    const auto enter = [&](std::uint32_t port, CardRegister reg) {
        // Keeps a card base near the top of I/O space from writing past the end of the table.
        if (port >= kIoSpaceSize) return;
        std::uint8_t entry = 0;
        for (unsigned bytes : {1u, 2u, 4u}) {
            // Widths 1, 2 and 4 shift the first width bit by 0, 1 and 2, giving each its own bit.
            if (mapped(port, bytes)) entry |= static_cast<std::uint8_t>(kPortWidth1 << (bytes >> 1));
        }
        if (entry != 0) port_table[port] = static_cast<std::uint8_t>(entry | (reg + 1));
    };
    for (std::uint32_t i = 0; i < 8; ++i)
        enter(config.card.command_base + i, static_cast<CardRegister>(kCardCommandBlock + i));
    // Entered after the command block, so a mapped control register wins if the two ranges share a
    // port.
    for (std::uint32_t i = 0; i < 2; ++i)
        enter(config.card.control_base + i, static_cast<CardRegister>(kCardControl + i));
}

// Decodes by walking the mappings instead of the table, so that it can say what is wrong with an
// access. A false result means no register answers, and the callers then read floating bits or
// drop the write.
bool Machine::Impl::DecodePortSlowly(const void* address, unsigned bytes, CardRegister* reg)
{
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    if (a < kIoTokenBase || a >= kIoTokenBase + kIoSpaceSize) {
        monitor.Violation("a register access through an address the port never mapped");
        return false;
    }
    const auto port = static_cast<std::uint32_t>(a - kIoTokenBase);
    const bool mapped = std::any_of(mappings.begin(), mappings.end(), [&](const Mapping& m) {
        return m.io && port >= m.physical && port + bytes <= m.physical + m.length;
    });
    // No return here: an unmapped port is reported, yet the access still reaches the card if it
    // has a register there.
    if (!mapped) monitor.Violation(Format("a register access to port 0x%X, which is not mapped", port));
    if (!card.Decode(port, reg)) {
        monitor.Violation(Format("a register access to port 0x%X, where the card has no register", port));
        return false;
    }
    return true;
}

UCHAR Machine::Impl::ReadPortUcharSlowly(PUCHAR port)
{
    CardRegister r;
    return DecodePortSlowly(port, 1, &r) ? card.ReadByte(r) : 0xFF;
}

void Machine::Impl::WritePortUcharSlowly(PUCHAR port, UCHAR value)
{
    CardRegister r;
    if (DecodePortSlowly(port, 1, &r)) card.WriteByte(r, value);
}

// Goes through DecodePort with a width of 2, so both bytes must be mapped; a failed decode reads
// as 0xFFFF.
USHORT Machine::Impl::ReadPortUshort(PUSHORT port)
{
    CardRegister r;
    return DecodePort(port, 2, &r) ? card.ReadWord(r) : 0xFFFF;
}

void Machine::Impl::PortBuffer(const void* port, void* buffer, ULONG count, unsigned width, bool read)
{
    // Count is in units of width bits: 256 units of 16 bits are 512 bytes. It is widened first so
    // that a large count does not wrap in 32 bits.
    const std::size_t bytes = static_cast<std::size_t>(count) * width / 8;
    if (buffer == nullptr && count != 0) {
        monitor.Violation("a port buffer call without a buffer");
        return;
    }
    auto* b = static_cast<std::uint8_t*>(buffer);
    CardRegister p;
    // Decoded once, for a single unit: the whole transfer goes through the same register.
    if (!DecodePort(port, width / 8, &p)) {
        // A failed read still fills the buffer, so the driver sees a floating bus and not its own
        // old data. A failed write is dropped.
        if (read && bytes != 0) std::memset(b, 0xFF, bytes);
        return;
    }
    // Any width other than 16 is handled as 32.
    if (width == 16) {
        read ? card.ReadWords(p, b, count) : card.WriteWords(p, b, count);
    } else {
        read ? card.ReadDwords(p, b, count) : card.WriteDwords(p, b, count);
    }
}

void Machine::Impl::RegisterBufferCopy(PUCHAR reg, PUCHAR buffer, ULONG count, bool read)
{
    const auto a = reinterpret_cast<std::uintptr_t>(reg);
    // I/O tokens are not memory, so the copy below must not touch them. This comes before the
    // count test, so even an empty copy through a token is reported.
    if (a >= kIoTokenBase && a < kIoTokenBase + kIoSpaceSize) {
        monitor.Violation("a register buffer copy through an I/O-space address");
        return;
    }
    if (count == 0) return;
    if (reg == nullptr || buffer == nullptr) {
        monitor.Violation("a register buffer copy with a null address");
        return;
    }
    read ? std::memmove(buffer, reg, count) : std::memmove(reg, buffer, count);
}

void Machine::Impl::Stall(ULONG us)
{
    TraceSimple(EventKind::Stall, us);
    // Time moves first, so the card samples at the moment the stall ends.
    clock.Advance(us);
    card.SampleIfDue();
}

void Machine::Impl::Notify(SCSI_NOTIFICATION_TYPE type, PVOID ext, std::va_list args)
{
    const auto index = static_cast<std::size_t>(type);
    // Counted before any check, so misused notifications count too. The bound keeps an unknown
    // type from writing outside the array; it is still reported by NotifyOther.
    if (index < notification_counts.size()) ++notification_counts[index];
    // The notification's name is looked up only for the violation.
    if (ForeignExtension(ext)) ReportForeignExtension(NotificationName(type));
    // Every request brings one RequestComplete and one NextRequest: those
    // are taken first, the others out of line.
    if (type == RequestComplete) {
        NotifyComplete(va_arg(args, PSCSI_REQUEST_BLOCK));
    } else if (type == NextRequest || type == NextLuRequest) {
        TraceSimple(EventKind::Notify, type);
        if (in_disable_routine && outstanding.empty()) {
            monitor.Violation("NextRequest from the CallDisableInterrupts routine with no request");
        }
        // Lets the next submitted request become the port's active one; Submit clears the flag
        // when it does.
        ready_for_next = true;
    } else {
        NotifyOther(type, args);
    }
}

void Machine::Impl::NotifyComplete(PSCSI_REQUEST_BLOCK srb)
{
    // The SRB's status is left as the driver set it. MarkCompleted tells a first completion from a
    // repeated one.
    Request* request = FindRequest(srb);
    if (trace.enabled()) {
        TraceSimple(EventKind::Notify, RequestComplete,
                    request ? Format("#%llu", static_cast<unsigned long long>(request->impl().id)).c_str()
                            : "(unknown SRB)");
    }
    if (in_disable_routine && outstanding.empty()) {
        monitor.Violation("RequestComplete from the CallDisableInterrupts routine with no request");
    }
    if (request == nullptr) {
        monitor.Violation("RequestComplete for an SRB the port does not hold");
        return;
    }
    MarkCompleted(*request);
}

void Machine::Impl::NotifyOther(SCSI_NOTIFICATION_TYPE type, std::va_list args)
{
    switch (type) {
    case ResetDetected:
        TraceSimple(EventKind::Notify, type);
        ++resets_detected;
        break;
    case CallDisableInterrupts:
    case CallEnableInterrupts: {
        auto routine = va_arg(args, PHW_INITIALIZE);
        TraceSimple(EventKind::Notify, type);
        if (routine == nullptr) {
            monitor.Violation(std::string(NotificationName(type)) + " without a routine");
            return;
        }
        // Queued rather than called, with a flag telling a disable routine from an enable one.
        deferred.push_back({routine, type == CallDisableInterrupts});
        // Outside any entry point (a test calling the driver directly) the
        // routine runs at once.
        if (entry_depth == 0) AfterEntry(NotificationName(type));
        break;
    }
    case RequestTimerCall: {
        // The arguments are taken in separate statements because va_arg must read the routine
        // before the time.
        auto routine = va_arg(args, PHW_TIMER);
        const ULONG us = va_arg(args, ULONG);
        if (trace.enabled()) TraceSimple(EventKind::Notify, type, Format("%u us", us).c_str());
        // Returning here leaves an earlier timer as it was, so even a cancelling call needs a
        // routine.
        if (routine == nullptr) {
            monitor.Violation("RequestTimerCall without a routine");
            return;
        }
        // One timer per adapter: a new request replaces the old one, and a
        // time of 0 cancels it.
        timer_routine = routine;
        // This flag alone decides a cancel: with a time of 0, timer_due is still set, to the
        // current time.
        timer_armed = us != 0;
        timer_due = clock.Now() + us;
        break;
    }
    default:
        monitor.Violation(Format("ScsiPortNotification of unknown type %d", static_cast<int>(type)));
        break;
    }
}

void Machine::Impl::CompleteRequest(PVOID ext, UCHAR path, UCHAR target, UCHAR lun, UCHAR status)
{
    CheckExtension(ext, "ScsiPortCompleteRequest");
    constexpr UCHAR kAll = 0xFF;
    if (trace.enabled()) {
        Note(Format("ScsiPortCompleteRequest %u/%u/%u with %s", path, target, lun,
                    SrbStatusName(status).c_str()));
    }
    // A copy, because MarkCompleted erases from outstanding while this loop runs; it also keeps
    // each request alive until the loop ends.
    const std::vector<std::shared_ptr<Request>> matching = outstanding;
    for (const auto& o : matching) {
        SCSI_REQUEST_BLOCK& srb = o->srb();
        if (&srb == starting) continue;  // the driver completes the one it is being handed
        // 0xFF in a field matches every value: 0/0xFF/0xFF completes all requests on path 0 except
        // the one being started.
        if ((path != kAll && srb.PathId != path) || (target != kAll && srb.TargetId != target) ||
            (lun != kAll && srb.Lun != lun)) {
            continue;
        }
        // Set before MarkCompleted, which puts this status in the trace.
        srb.SrbStatus = status;
        MarkCompleted(*o);
    }
}

void Machine::Impl::LogError(PVOID ext, PSCSI_REQUEST_BLOCK srb, UCHAR path, UCHAR target, UCHAR lun,
                             ULONG code, ULONG unique_id)
{
    CheckExtension(ext, "ScsiPortLogError");
    // Keeps only whether an SRB was given, not the pointer, so an entry can outlive its request.
    error_log.push_back(ErrorLogEntry{srb != nullptr, path, target, lun, code, unique_id});
    if (trace.enabled()) Note(Format("error log: code 0x%X, unique id 0x%X", code, unique_id));
}

void Machine::Impl::WindowCopy(bool read, PVOID window, PVOID buffer, ULONG count)
{
    std::uint8_t* w = card.window();
    if (w == nullptr) {
        monitor.Violation("a window copy on a card without a memory window");
        return;
    }
    // Only the start of the window is accepted, even for an empty copy.
    if (window != w) {
        monitor.Violation("a window copy at an address other than the window's linear address");
        return;
    }
    // Count is in units of 4 bytes: 1024 units just fit in 4096 bytes and 1025 do not. In 32 bits,
    // 0x40000000 units would wrap to 0 and pass.
    if (static_cast<std::uint64_t>(count) * 4 > kWindowSize) {
        monitor.Violation(Format("a window copy of %u units overruns the 4096-byte window", count));
        return;
    }
    if (buffer == nullptr && count != 0) {
        monitor.Violation("a window copy without a buffer");
        return;
    }
    auto* b = static_cast<std::uint8_t*>(buffer);
    read ? card.WindowRead(b, count) : card.WindowWrite(b, count);
}

USHORT Machine::Impl::HeaderSignature(PVOID ext)
{
    // Only the record this port allocated has its header in front of it.
    if (ext == nullptr || ext != extension) return 0;
    USHORT signature = 0;
    // Copied bytewise, so the header field needs no particular alignment.
    std::memcpy(&signature, extension - kHeaderSignatureOffset, sizeof signature);
    return signature;
}

ULONG Machine::Impl::HeaderDeviceNode(PVOID ext)
{
    // The same rule as for the signature: any other pointer gets 0, and the memory in front of it
    // is not read.
    if (ext == nullptr || ext != extension) return 0;
    ULONG devnode = 0;
    std::memcpy(&devnode, extension - kHeaderDevNodeOffset, sizeof devnode);
    return devnode;
}

}  // namespace sim
