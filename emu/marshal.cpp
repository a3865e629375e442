// Between the host's port and the 32-bit image: the host entry points the
// port calls in place of the image's (each runs the image's routine), the
// registration, the configuration and argument string of HwFindAdapter, the
// SRBs with their buffers and the port's request records, and the host
// view of the image's adapter record.
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "emu/runner_impl.h"
#include "frame/adapter.h"

namespace emu {

namespace {

// Host entry points handed to the simulated port driver in place of the
// image's; each runs the image's routine in the emulator.
ULONG FindAdapterThunk(PVOID ext, PVOID context, PVOID bus, char* arguments,
                       PPORT_CONFIGURATION_INFORMATION config, BOOLEAN* again)
{
    // The host extension pointer goes along here, unlike in the other thunks, because
    // Runner::Impl::FindAdapter keeps it as the host view of the record.
    return CurrentRunner().FindAdapter(ext, context, bus, arguments, config, again);
}
// The port's extension pointer is ignored: the image is given kExtension, the guest address of its
// own 32-bit record. The cast to BOOLEAN keeps the low byte of the result, which is where 32-bit
// x86 code returns a BOOLEAN; the upper bits may hold leftovers.
BOOLEAN InitializeThunk(PVOID)
{
    Runner::Impl& r = CurrentRunner();
    return static_cast<BOOLEAN>(r.Call(r.registered.HwInitialize, {kExtension}, "HwInitialize"));
}
void DmaStartedThunk(PVOID)
{
    Runner::Impl& r = CurrentRunner();
    r.Call(r.registered.HwDmaStarted, {kExtension}, "HwDmaStarted");
}
// Goes through a method rather than straight to Call because the SRB has to be copied into guest
// memory first and synced back afterwards.
BOOLEAN StartIoThunk(PVOID ext, PSCSI_REQUEST_BLOCK srb) { return CurrentRunner().StartIo(ext, srb); }
BOOLEAN InterruptThunk(PVOID)
{
    Runner::Impl& r = CurrentRunner();
    return static_cast<BOOLEAN>(r.Call(r.registered.HwInterrupt, {kExtension}, "HwInterrupt"));
}
// The path number is a plain value, so it needs no translation.
BOOLEAN ResetBusThunk(PVOID, ULONG path)
{
    Runner::Impl& r = CurrentRunner();
    return static_cast<BOOLEAN>(r.Call(r.registered.HwResetBus, {kExtension, path}, "HwResetBus"));
}
BOOLEAN AdapterStateThunk(PVOID, PVOID context, BOOLEAN save)
{
    Runner::Impl& r = CurrentRunner();
    // The context is not copied into guest memory. Its pointer value is cut to 32 bits, so the
    // image can follow it only if it held a guest address to begin with.
    const std::uint32_t guest_context = context ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context)) : 0;
    return static_cast<BOOLEAN>(r.Call(r.registered.HwAdapterState, {kExtension, guest_context, save}, "HwAdapterState"));
}
// The port calls back with nothing but the extension, so the function itself has to tell which
// guest routine is meant. Each instantiation stands for one table slot and reads the guest address
// from that slot when it is called.
template <int N>
BOOLEAN DeferredThunk(PVOID)
{
    Runner::Impl& r = CurrentRunner();
    return r.RunRoutine(r.deferred_routines[N], "CallDisableInterrupts routine");
}
// Same scheme as DeferredThunk, over the separate timer table, and with no result to pass on.
template <int N>
void TimerThunk(PVOID)
{
    Runner::Impl& r = CurrentRunner();
    r.RunRoutine(r.timer_routines[N], "timer routine");
}
// Entry i must be the instantiation for slot i, since HostRoutine uses one index for both this
// array and the guest table. If kRoutineSlots grows, both arrays need more entries: the ones left
// out would be null pointers.
constexpr PHW_INITIALIZE kDeferredThunks[kRoutineSlots] = {DeferredThunk<0>, DeferredThunk<1>, DeferredThunk<2>,
                                                           DeferredThunk<3>};
constexpr PHW_TIMER kTimerThunks[kRoutineSlots] = {TimerThunk<0>, TimerThunk<1>, TimerThunk<2>, TimerThunk<3>};

}  // namespace

// ScsiPortInitialize from the image: its 32-bit registration turned into
// the host's, each entry point the image names replaced by a host entry
// point that runs it.
std::uint64_t Runner::Impl::RegisterImage(const std::uint32_t* a)
{
    // The array holds the image's four ScsiPortInitialize arguments. The third is a guest address
    // and must cover a whole 32-bit registration before it can be read; otherwise 0 is returned
    // and the port is never called.
    const std::uint8_t* hid = HostOrFault(a[2], sizeof registered, "HW_INITIALIZATION_DATA at");
    if (!hid) return 0;
    // Kept in the runner, not just converted: the thunks take the guest routine addresses from
    // this copy for as long as the port calls them.
    std::memcpy(&registered, hid, sizeof registered);
    HW_INITIALIZATION_DATA& h = host_registration;
    // Cleared first so that a field not set below does not carry over from an earlier
    // registration.
    h = HW_INITIALIZATION_DATA{};
    h.HwInitializationDataSize = registered.HwInitializationDataSize;
    h.AdapterInterfaceType = static_cast<INTERFACE_TYPE>(registered.AdapterInterfaceType);
    // An entry the image left null stays null, so the port sees the same set of missing routines
    // as it would from the image itself.
    h.HwInitialize = registered.HwInitialize ? InitializeThunk : nullptr;
    h.HwStartIo = registered.HwStartIo ? StartIoThunk : nullptr;
    h.HwInterrupt = registered.HwInterrupt ? InterruptThunk : nullptr;
    h.HwFindAdapter = registered.HwFindAdapter ? FindAdapterThunk : nullptr;
    h.HwResetBus = registered.HwResetBus ? ResetBusThunk : nullptr;
    h.HwDmaStarted = registered.HwDmaStarted ? DmaStartedThunk : nullptr;
    h.HwAdapterState = registered.HwAdapterState ? AdapterStateThunk : nullptr;
    // The port allocates the host view of the record; the image's own
    // record, of the 32-bit size, lives in guest memory.
    h.DeviceExtensionSize = registered.DeviceExtensionSize == sizeof(win9x::AdapterRecord32)
                                ? static_cast<ULONG>(sizeof(AdapterRecord))
                                : registered.DeviceExtensionSize;
    // This has to be settled before the port is called, because FindAdapter later writes guard
    // bytes at kExtension plus this size.
    if (registered.DeviceExtensionSize > kExtensionCapacity) {
        Fault("a device extension of " + std::to_string(registered.DeviceExtensionSize) +
                  " bytes, more than the runner has room for",
              a[2]);
        return 0;
    }
    h.SpecificLuExtensionSize = registered.SpecificLuExtensionSize;
    h.SrbExtensionSize = registered.SrbExtensionSize;
    h.NumberOfAccessRanges = registered.NumberOfAccessRanges;
    // Pointer fields have the host's width while the guest's are 32 bits, so their values pass
    // through HostToken instead of being copied as bytes.
    h.Reserved = HostToken(registered.Reserved);
    h.MapBuffers = registered.MapBuffers;
    h.NeedPhysicalAddresses = registered.NeedPhysicalAddresses;
    h.TaggedQueuing = registered.TaggedQueuing;
    h.AutoRequestSense = registered.AutoRequestSense;
    h.MultipleRequestPerLu = registered.MultipleRequestPerLu;
    h.ReceiveEvent = registered.ReceiveEvent;
    h.VendorIdLength = registered.VendorIdLength;
    h.VendorId = HostToken(registered.VendorId);
    h.DeviceIdLength = registered.DeviceIdLength;
    h.DeviceId = HostToken(registered.DeviceId);
    // Comes last because from here on the port holds the thunks, and they rely on the registration
    // saved above.
    return ScsiPortInitialize(HostToken(a[0]), HostToken(a[1]), &h, HostToken(a[3]));
}

// Gives a guest routine a host function pointer that the port can call. Slots fill from the front
// and are not released here, so a routine keeps its thunk: with A in slot 0, B takes slot 1, and
// asking for A again yields thunk 0. Timer and deferred routines have separate tables, so one
// address may sit in both.
PVOID Runner::Impl::HostRoutine(std::uint32_t guest, bool timer)
{
    // Zero also marks a free slot, so without this test a null routine would match an empty entry
    // and come back as a callable thunk.
    if (guest == 0) return nullptr;
    auto& table = timer ? timer_routines : deferred_routines;
    for (int i = 0; i < kRoutineSlots; ++i) {
        if (table[i] == guest || table[i] == 0) {
            table[i] = guest;
            return timer ? reinterpret_cast<PVOID>(kTimerThunks[i]) : reinterpret_cast<PVOID>(kDeferredThunks[i]);
        }
    }
    // Reached when the slots are all taken by other routines. The caller gets null, after the
    // fault has been raised.
    Fault("more deferred routines than the runner can tell apart", guest);
    return nullptr;
}

// Turns the extension address the image passes into the pointer the port knows. Until FindAdapter
// has set host_extension, and for other addresses, the guest value goes on as a token.
PVOID Runner::Impl::HostExtension(std::uint32_t guest)
{
    if (guest == kExtension && host_extension) return host_extension;
    return HostToken(guest);
}

// Copies the configuration, access ranges, again flag and argument string to fixed guest
// addresses, runs the image's routine on them, then copies them back to the port's originals.
ULONG Runner::Impl::FindAdapter(PVOID ext, PVOID context, PVOID bus, char* arguments,
                                PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again)
{
    host_extension = ext;
    // Done once: a later call must not reset the header or the guard bytes, or it would hide what
    // the image has written there since.
    if (!extension_ready && ext) {
        // The port's record in front of the adapter record, as the port built it.
        std::memcpy(Host(kArenaBase, kHeaderBytes), static_cast<std::uint8_t*>(ext) - kHeaderBytes, kHeaderBytes);
        // A known pattern directly behind the image's record. RefreshRecordView looks for a
        // changed byte in it to detect writes past the end.
        std::memset(Host(kExtension + registered.DeviceExtensionSize, kGuard), kGuardFill, kGuard);
        extension_ready = true;
    }
    win9x::PortConfiguration32 c{};
    c.Length = sizeof c;
    c.SystemIoBusNumber = config->SystemIoBusNumber;
    c.AdapterInterfaceType = config->AdapterInterfaceType;
    c.BusInterruptLevel = config->BusInterruptLevel;
    c.BusInterruptVector = config->BusInterruptVector;
    c.InterruptMode = config->InterruptMode;
    c.MaximumTransferLength = config->MaximumTransferLength;
    c.NumberOfPhysicalBreaks = config->NumberOfPhysicalBreaks;
    c.DmaChannel = config->DmaChannel;
    c.DmaPort = config->DmaPort;
    c.NumberOfAccessRanges = config->NumberOfAccessRanges;
    c.AccessRanges = kRanges;
    // Copies one run of fields, from NumberOfBuses through MaximumNumberOfTargets. The added 1
    // takes in the last field, a single byte: offsets 40 and 60 would give 21 bytes. Both
    // structures must lay out this run identically.
    std::memcpy(&c.NumberOfBuses, &config->NumberOfBuses,
                offsetof(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets) + 1 -
                    offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfBuses));
    std::memcpy(Host(kConfig, sizeof c), &c, sizeof c);
    // Includes the guard bytes behind the array, so an overrun by the image shows up in the port's
    // copy too. The size is fixed before the call, because the image may change
    // NumberOfAccessRanges while the copy back must still match what was copied in.
    const std::uint32_t range_bytes = config->NumberOfAccessRanges * sizeof(ACCESS_RANGE) + kGuard;
    auto* host_ranges = reinterpret_cast<std::uint8_t*>(config->AccessRanges);
    std::memcpy(Host(kRanges, range_bytes), host_ranges, range_bytes);
    *Host(kAgain, 1) = again ? *again : 0;
    // Stays 0 when the port passes no string, so the image sees a null pointer too.
    std::uint32_t guest_arguments = 0;
    std::size_t argument_length = 0;
    if (arguments) {
        argument_length = std::strlen(arguments);
        // The terminator counts: a string of kArgumentsCapacity - 1 characters is the longest that
        // fits.
        if (argument_length + 1 > kArgumentsCapacity) throw std::length_error("the argument string is too long");
        std::memcpy(Host(kArguments, static_cast<std::uint32_t>(argument_length + 1)), arguments, argument_length + 1);
        guest_arguments = kArguments;
    }
    const auto token = [](PVOID p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); };
    const ULONG status = Call(registered.HwFindAdapter,
                              {ext ? kExtension : 0, token(context), token(bus), guest_arguments, kConfig, kAgain},
                              "HwFindAdapter");
    // Everything the routine may have written goes back to the port's copies.
    std::memcpy(&c, Host(kConfig, sizeof c), sizeof c);
    config->SystemIoBusNumber = c.SystemIoBusNumber;
    config->AdapterInterfaceType = static_cast<INTERFACE_TYPE>(c.AdapterInterfaceType);
    config->BusInterruptLevel = c.BusInterruptLevel;
    config->BusInterruptVector = c.BusInterruptVector;
    config->InterruptMode = static_cast<KINTERRUPT_MODE>(c.InterruptMode);
    config->MaximumTransferLength = c.MaximumTransferLength;
    config->NumberOfPhysicalBreaks = c.NumberOfPhysicalBreaks;
    config->DmaChannel = c.DmaChannel;
    config->DmaPort = c.DmaPort;
    config->NumberOfAccessRanges = c.NumberOfAccessRanges;
    // The image normally leaves kRanges in place, and then the port must keep its own pointer;
    // copying the field back regardless would replace it with a guest address.
    if (c.AccessRanges != kRanges) config->AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[1]>(HostToken(c.AccessRanges));
    std::memcpy(&config->NumberOfBuses, &c.NumberOfBuses,
                offsetof(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets) + 1 -
                    offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfBuses));
    // The guard bytes travel back along with the ranges.
    std::memcpy(host_ranges, Host(kRanges, range_bytes), range_bytes);
    if (again) *again = *Host(kAgain, 1);
    // Uses the length measured before the call, so edits in place come back but the copy cannot
    // run beyond the port's original string.
    if (arguments) std::memcpy(arguments, Host(kArguments, static_cast<std::uint32_t>(argument_length + 1)), argument_length + 1);
    return status;
}

// Gives the SRB a guest copy, runs the image's routine on that copy, and brings the changes back.
// A null SRB is passed on as guest address 0.
BOOLEAN Runner::Impl::StartIo(PVOID, PSCSI_REQUEST_BLOCK srb)
{
    std::uint32_t guest_srb = 0;
    if (srb) {
        SrbSlot& slot = TakeSlot(srb);
        guest_srb = slot.guest_srb;
    }
    const auto result = static_cast<BOOLEAN>(Call(registered.HwStartIo, {kExtension, guest_srb}, "HwStartIo"));
    // The routine may touch other outstanding requests besides the one just started, so every
    // occupied slot is synced. Data buffers are left out of this pass.
    SyncAllBack(false);
    return result;
}

// --- Requests ------------------------------------------------------------------------------

SrbSlot* Runner::Impl::SlotByGuest(std::uint32_t guest_srb)
{
    // Slots without a host SRB are skipped, so a stale or blank guest address in one cannot match.
    for (SrbSlot& s : slots) {
        if (s.host && s.guest_srb == guest_srb) return &s;
    }
    return nullptr;
}

// The argument must not be null: an unused slot has a null host and would be returned as a match.
SrbSlot* Runner::Impl::SlotByHost(const SCSI_REQUEST_BLOCK* srb)
{
    for (SrbSlot& s : slots) {
        if (s.host == srb) return &s;
    }
    return nullptr;
}

// Picks a slot and builds the guest copy of the SRB in it. A slot already tied to this SRB is
// reused; otherwise the first one that is free, or whose request is completed or unknown to the
// machine, is taken. Nothing is released on completion, so an old slot stays readable until
// reused. With slot 0 live, slot 1 completed and slot 2 free, slot 1 is chosen.
SrbSlot& Runner::Impl::TakeSlot(SCSI_REQUEST_BLOCK* srb)
{
    SrbSlot* slot = SlotByHost(srb);
    for (std::size_t i = 0; !slot && i < slots.size(); ++i) {
        sim::Request* r = slots[i].host ? machine->FindRequest(slots[i].host) : nullptr;
        if (!slots[i].host || !r || r->completed()) slot = &slots[i];
    }
    if (!slot) throw std::runtime_error("the image runner has no room for another outstanding request");
    const auto index = static_cast<std::uint32_t>(slot - slots.data());
    // May be null when the machine does not know the SRB. The buffer lengths then come from the
    // SRB itself, and no request record is linked.
    sim::Request* request = machine->FindRequest(srb);
    *slot = SrbSlot{};
    slot->host = srb;
    // The guest address depends on the slot index alone, so slot 2 is at kSrbSlots + 2 *
    // kSrbSlotSize each time it is used.
    slot->guest_srb = kSrbSlots + index * kSrbSlotSize;
    // Zeroed so that fields not filled in below reach the image as zero.
    win9x::Srb32 g{};
    g.Length = srb->Length;
    g.Function = srb->Function;
    g.SrbStatus = srb->SrbStatus;
    g.ScsiStatus = srb->ScsiStatus;
    g.PathId = srb->PathId;
    g.TargetId = srb->TargetId;
    g.Lun = srb->Lun;
    g.QueueTag = srb->QueueTag;
    g.QueueAction = srb->QueueAction;
    g.CdbLength = srb->CdbLength;
    g.SenseInfoBufferLength = srb->SenseInfoBufferLength;
    g.SrbFlags = srb->SrbFlags;
    g.DataTransferLength = srb->DataTransferLength;
    g.TimeOutValue = srb->TimeOutValue;
    g.QueueSortKey = srb->QueueSortKey;
    std::memcpy(g.Cdb, srb->Cdb, sizeof g.Cdb);
    if (srb->DataBuffer) {
        // The port's buffer with its guard bytes on both sides.
        const std::uint32_t length = request ? static_cast<std::uint32_t>(request->data_length())
                                             : srb->DataTransferLength;
        if (length > kDataCapacity) throw std::runtime_error("a request buffer larger than the image runner holds");
        // Starting one page into the data slot leaves room below the buffer for its front guard
        // bytes.
        slot->guest_data = kDataSlots + index * kDataSlotSize + kPage;
        slot->data_length = length;
        // The copy starts kGuard bytes before the buffer and ends kGuard bytes after it, so a
        // 512-byte buffer moves 512 + 2 * kGuard bytes. The port's memory must therefore be
        // readable on both sides.
        std::memcpy(Host(slot->guest_data - kGuard, length + 2 * kGuard),
                    static_cast<std::uint8_t*>(srb->DataBuffer) - kGuard, length + 2 * kGuard);
        g.DataBuffer = slot->guest_data;
    }
    if (srb->SenseInfoBuffer) {
        // The sense buffer shares the SRB's slot, set in by kGuard so that its front guard bytes
        // start exactly at kSlotSense.
        slot->guest_sense = slot->guest_srb + kSlotSense + kGuard;
        slot->sense_length = request ? static_cast<std::uint32_t>(request->sense_length())
                                     : srb->SenseInfoBufferLength;
        std::memcpy(Host(slot->guest_sense - kGuard, slot->sense_length + 2 * kGuard),
                    static_cast<std::uint8_t*>(srb->SenseInfoBuffer) - kGuard, slot->sense_length + 2 * kGuard);
        g.SenseInfoBuffer = slot->guest_sense;
    }
    // Only the fact that another SRB follows is passed on: all ones is not null, but it is not a
    // translated address either.
    if (srb->NextSrb) g.NextSrb = 0xFFFFFFFFu;
    std::memcpy(Host(slot->guest_srb, sizeof g), &g, sizeof g);
    // The port driver's own record of the request, linked behind the SRB.
    slot->has_record = request && request->has_record();
    // Cleared even when the request has no record, since a reused slot would otherwise show the
    // values of its previous request.
    std::uint8_t* record = Host(slot->guest_srb + kSlotRecord, win9x::kRequestRecordSize);
    std::memset(record, 0, win9x::kRequestRecordSize);
    Write32(slot->guest_srb + win9x::kRequestRecordLink, slot->has_record ? slot->guest_srb + kSlotRecord : 0);
    if (slot->has_record) {
        const std::uint16_t timeouts[2] = {request->record_timeout(0), request->record_timeout(1)};
        const std::uint32_t byte_count = request->record_byte_count();
        std::memcpy(record + win9x::kRecordTimeout0, &timeouts[0], 2);
        std::memcpy(record + win9x::kRecordTimeout1, &timeouts[1], 2);
        std::memcpy(record + win9x::kRecordByteCount, &byte_count, 4);
    }
    return *slot;
}

// Carries back the SRB fields the image may change, the sense buffer and the record's timeouts;
// Length, Function and the queue fields are not among them. The data buffer is copied only on
// demand.
void Runner::Impl::SyncSrbBack(SrbSlot& slot, bool with_data)
{
    sim::Request* request = machine->FindRequest(slot.host);
    // Once a request is completed its SRB is left alone, so the old guest copy cannot overwrite
    // what the port side has now.
    if (!request || request->completed()) return;
    win9x::Srb32 g;
    std::memcpy(&g, Host(slot.guest_srb, sizeof g), sizeof g);
    SCSI_REQUEST_BLOCK* srb = slot.host;
    srb->SrbStatus = g.SrbStatus;
    srb->ScsiStatus = g.ScsiStatus;
    srb->PathId = g.PathId;
    srb->TargetId = g.TargetId;
    srb->Lun = g.Lun;
    srb->CdbLength = g.CdbLength;
    srb->SrbFlags = g.SrbFlags;
    srb->DataTransferLength = g.DataTransferLength;
    std::memcpy(srb->Cdb, g.Cdb, sizeof g.Cdb);
    if (slot.guest_sense && srb->SenseInfoBuffer) {
        // The size comes from the slot, not from the guest SRB, so a length the image has altered
        // does not change how much is copied. The data copy below follows the same rule.
        std::memcpy(static_cast<std::uint8_t*>(srb->SenseInfoBuffer) - kGuard,
                    Host(slot.guest_sense - kGuard, slot.sense_length + 2 * kGuard), slot.sense_length + 2 * kGuard);
    }
    if (with_data && slot.guest_data && srb->DataBuffer) {
        std::memcpy(static_cast<std::uint8_t*>(srb->DataBuffer) - kGuard,
                    Host(slot.guest_data - kGuard, slot.data_length + 2 * kGuard), slot.data_length + 2 * kGuard);
    }
    if (slot.has_record) {
        const std::uint8_t* record = Host(slot.guest_srb + kSlotRecord, win9x::kRequestRecordSize);
        std::uint16_t timeouts[2];
        std::memcpy(&timeouts[0], record + win9x::kRecordTimeout0, 2);
        std::memcpy(&timeouts[1], record + win9x::kRecordTimeout1, 2);
        // Only the two timeouts go back to the request; the byte count was handed to the image for
        // reading.
        request->set_record_timeout(0, timeouts[0]);
        request->set_record_timeout(1, timeouts[1]);
    }
}

void Runner::Impl::SyncAllBack(bool with_data)
{
    for (SrbSlot& s : slots) {
        if (s.host) SyncSrbBack(s, with_data);
    }
}

// Rebuilds the host's AdapterRecord from the image's 32-bit one, translating guest addresses into
// host pointers, and then checks the guard behind the guest record. It runs one way: nothing here
// writes to the guest record.
void Runner::Impl::RefreshRecordView()
{
    if (!host_extension || !extension_ready) return;
    // Only a record of this driver's shape has a host view: the port gave
    // the host side room for one only then.
    if (registered.DeviceExtensionSize != sizeof(win9x::AdapterRecord32)) return;
    auto* host = static_cast<AdapterRecord*>(host_extension);
    const std::uint8_t* guest = Host(kExtension, sizeof(win9x::AdapterRecord32));
    // Reads a 32-bit guest address from the record by byte offset; memcpy avoids any demand on
    // alignment.
    const auto address = [&](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, guest + offset, 4);
        return v;
    };
// Plain values are copied as bytes, so the assertion stops the build if a field's size differs
// between the two records.
#define PCATA_VIEW_Value(name)                                                                          \
    static_assert(sizeof(host->name) == sizeof(win9x::AdapterRecord32::name));                          \
    std::memcpy(&host->name, guest + offsetof(win9x::AdapterRecord32, name), sizeof(host->name));
#define PCATA_VIEW_Address(name) ViewAddress(host->name, address(offsetof(win9x::AdapterRecord32, name)));
// The kind given in the field list is pasted onto the macro name, choosing between a raw copy and
// an address translation.
#define PCATA_VIEW(name, kind) PCATA_VIEW_##kind(name)
    // Tries the meanings of a guest address in order: null, the start of a guest SRB, device
    // memory, then a position in a request's data buffer. A value matching none of them is stored
    // as the unchanged number.
    const auto ViewAddress = [&](auto& field, std::uint32_t v) {
        using T = std::remove_reference_t<decltype(field)>;
        std::uintptr_t h = v;
        if (v == 0) {
            h = 0;
        } else if (SrbSlot* s = SlotByGuest(v)) {
            h = reinterpret_cast<std::uintptr_t>(s->host);
        } else if (std::uint8_t* d = DeviceHost(v, 1)) {
            h = reinterpret_cast<std::uintptr_t>(d);
        } else {
            for (SrbSlot& s : slots) {
                // The upper bound is inclusive because a data pointer rests one past the last byte
                // after a full transfer. With a length of 0x200, guest_data + 0x200 still maps to
                // DataBuffer + 0x200.
                if (s.host && s.guest_data && v >= s.guest_data && v <= s.guest_data + s.data_length) {
                    h = reinterpret_cast<std::uintptr_t>(s.host->DataBuffer) + (v - s.guest_data);
                }
            }
        }
        // The host record may hold an address as a pointer or as an integer, and the two need
        // different casts.
        if constexpr (std::is_pointer_v<T>) {
            field = reinterpret_cast<T>(h);
        } else {
            field = static_cast<T>(h);
        }
    };
    // Expands to one copy or translation per field of the shared list, so a field added there is
    // carried into the host view without a change here.
    WIN9X_RECORD_FIELDS(PCATA_VIEW)
#undef PCATA_VIEW
#undef PCATA_VIEW_Address
#undef PCATA_VIEW_Value
    if (!extension_guard_reported) {
        const std::uint8_t* guard = Host(kExtension + registered.DeviceExtensionSize, kGuard);
        for (std::size_t i = 0; guard && i < kGuard; ++i) {
            if (guard[i] != kGuardFill) {
                // Set before reporting and not cleared here, so one overrun gives a single
                // violation rather than one at each refresh.
                extension_guard_reported = true;
                machine->ReportViolation("the image wrote past the end of its device extension");
                break;
            }
        }
    }
}

}  // namespace emu
