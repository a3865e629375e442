// The simulated port driver: loads the miniport, hands it its
// configuration and requests, delivers the card's interrupt and the timer
// between entry points on the virtual clock, and checks the driver's
// manners.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "frame/driver.h"
#include "sim/machine_impl.h"

namespace sim {

namespace {

// NT status values the port driver's initialisation returns.
constexpr ULONG kStatusSuccess = 0;
constexpr ULONG kStatusInvalidParameter = 0xC000000D;
constexpr ULONG kStatusRevisionMismatch = 0xC0000059;
constexpr ULONG kStatusDeviceDoesNotExist = 0xC00000C0;

// The two arguments the system loader gives DriverEntry.
PVOID const kDriverObject = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(0xD0B10000));
PVOID const kRegistryPath = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(0xD0B20000));

// The port driver's record in front of the adapter record.
constexpr std::size_t kHeaderBytes = 128;
constexpr std::size_t kHeaderSignatureOffset = 122;  // counted back from the record
constexpr std::size_t kHeaderDevNodeOffset = 116;

constexpr std::uint64_t kBiosResetVector = 0xFFFF0;
constexpr std::uint64_t kTopOfFirstMegabyte = 0x100000;
constexpr std::size_t kAccessRanges = 4;
constexpr std::uint64_t kMicrosecondsPerSecond = 1'000'000;
// A driver whose interrupt or timer keeps firing without time passing is
// pushed on by one microsecond after this many calls.
constexpr std::uint64_t kActionsPerInstant = 1000;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[256];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > kNever - b ? kNever : a + b;
}

// Records a pool keeps for the next requests (more are simply freed).
constexpr std::size_t kKeptRecords = 128;

}  // namespace

std::uint8_t GuardByte(std::size_t i) { return GuardPattern(i); }

// --- Request ------------------------------------------------------------------

Request::Request(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The record, and its data buffer, go back to the machine's pool.
Request::~Request()
{
    if (!impl_ || !impl_->pool) return;
    const std::shared_ptr<RequestPool> pool = impl_->pool;
    impl_->ReleaseData();
    impl_->pool = nullptr;
    if (pool->records.size() < kKeptRecords) pool->records.push_back(std::move(impl_));
}

void Request::Impl::ReleaseData()
{
    if (pool && data.capacity() != 0) pool->buffers.GiveBack(std::move(data));
    data = {};
    data_length = 0;
    FillGuard(empty_guards);
    FillGuard(empty_guards + kGuardBytes);
    region = empty_guards + kGuardBytes;
}

void Request::Impl::Reset()
{
    id = 0;
    srb = SCSI_REQUEST_BLOCK{};
    data_length = 0;
    sense_length = 0;
    has_record = true;
    record_timeout[0] = record_timeout[1] = 10;
    record_byte_count = 0;
    submitted_at = 0;
    completed = false;
    completions = 0;
    completed_at = 0;
    start_io_result = false;
    active = false;
    region = nullptr;
}

RequestPool::~RequestPool()
{
    for (void* block : blocks) ::operator delete(block);
}
SCSI_REQUEST_BLOCK& Request::srb() { return impl_->srb; }
bool Request::completed() const { return impl_->completed; }
std::uint8_t Request::srb_status() const { return impl_->srb.SrbStatus; }
std::uint8_t Request::scsi_status() const { return impl_->srb.ScsiStatus; }
std::uint32_t Request::data_transfer_length() const { return impl_->srb.DataTransferLength; }
const std::uint8_t* Request::data() const { return impl_->DataRegion(); }
std::vector<std::uint8_t> Request::Data() const
{
    const std::uint8_t* p = data();
    return std::vector<std::uint8_t>(p, p + impl_->data_length);
}
std::vector<std::uint8_t> Request::Sense() const
{
    const std::uint8_t* p = impl_->sense.data() + kGuardBytes;
    return std::vector<std::uint8_t>(p, p + impl_->sense_length);
}
std::uint16_t Request::record_timeout(int index) const
{
    return (index == 0 || index == 1) ? impl_->record_timeout[index] : 0;
}
bool Request::start_io_result() const { return impl_->start_io_result; }
std::uint64_t Request::completed_at_us() const { return impl_->completed_at; }
int Request::completions() const { return impl_->completions; }

// --- Machine::Impl: construction and load -------------------------------------

Machine::Impl::Impl(MachineConfig cfg, std::unique_ptr<AtaBusDevice> dev)
    : config(std::move(cfg)),
      device(std::move(dev)),
      socket(config.socket, clock, trace, monitor),
      bus(config.bus, config.socket, socket, config.services, config.card.command_base, clock),
      card(config.card, device.get(), clock, trace, monitor, interrupts, bus),
      services(config.services, card, monitor),
      driver_entry(DriverEntry)
{
    trace.Enable(config.trace);
    if (device) device->AttachClock(&clock);
    // Room for what a stream of requests keeps, so that it allocates nothing.
    pool->records.reserve(kKeptRecords);
    pool->blocks.reserve(PoolAllocator<Request>::kKeptBlocks);
    outstanding.reserve(16);
    idle.reserve(kIdleKept);
}

Machine::Impl::~Impl() = default;

void Machine::Impl::Note(std::string text) { TraceSimple(EventKind::Note, 0, text.c_str()); }

void Machine::Impl::RecordSimple(EventKind kind, std::uint32_t value, const char* text)
{
    Event e;
    e.time_us = clock.Now();
    e.kind = kind;
    e.value = value;
    if (text) e.text = text;
    trace.Record(std::move(e));
}

void Machine::Impl::LoadDriver(bool full)
{
    if (loading || registered) throw std::logic_error("the driver is already loaded in this machine");
    if (default_driver_entry) {
        // A fresh image: the driver-globals start as the loader leaves them.
        std::memset(ModeBuffer, 0, sizeof ModeBuffer);
        FixedGeometryPlatform = 0;
    }
    load = LoadResult{};
    load_full = full;
    loading = true;
    load.driver_entry_status = driver_entry(kDriverObject, kRegistryPath);
    loading = false;
    if (initialize_calls == 0) monitor.Violation("DriverEntry never called ScsiPortInitialize");
}

bool Machine::Impl::CheckRegistration(const HW_INITIALIZATION_DATA& d, PVOID argument1,
                                      PVOID argument2, PVOID context)
{
    std::vector<std::string> problems;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems.push_back(what);
    };
    expect(d.HwInitializationDataSize == HW_INITIALIZATION_DATA_SIZE,
           Format("HwInitializationDataSize is %u, not %u", d.HwInitializationDataSize,
                  HW_INITIALIZATION_DATA_SIZE));
    expect(d.AdapterInterfaceType == PCMCIABus,
           Format("AdapterInterfaceType is %d, not PCMCIABus", static_cast<int>(d.AdapterInterfaceType)));
    expect(d.HwInitialize != nullptr, "HwInitialize is null");
    expect(d.HwStartIo != nullptr, "HwStartIo is null");
    expect(d.HwInterrupt != nullptr, "HwInterrupt is null");
    expect(d.HwFindAdapter != nullptr, "HwFindAdapter is null");
    expect(d.HwResetBus != nullptr, "HwResetBus is null");
    expect(d.HwDmaStarted == nullptr, "HwDmaStarted is set although the adapter does no DMA");
    expect(d.HwAdapterState != nullptr, "HwAdapterState is null");
    expect(d.DeviceExtensionSize == sizeof(AdapterRecord),
           Format("DeviceExtensionSize is %u, not the adapter record's %zu", d.DeviceExtensionSize,
                  sizeof(AdapterRecord)));
    expect(d.SpecificLuExtensionSize == 4,
           Format("SpecificLuExtensionSize is %u, not 4", d.SpecificLuExtensionSize));
    expect(d.SrbExtensionSize == 0, Format("SrbExtensionSize is %u, not 0", d.SrbExtensionSize));
    expect(d.NumberOfAccessRanges == kAccessRanges,
           Format("NumberOfAccessRanges is %u, not 4", d.NumberOfAccessRanges));
    expect(d.MapBuffers == TRUE, "MapBuffers is not TRUE");
    expect(d.NeedPhysicalAddresses == FALSE, "NeedPhysicalAddresses is set");
    expect(d.TaggedQueuing == FALSE, "TaggedQueuing is set");
    expect(d.AutoRequestSense == FALSE, "AutoRequestSense is set");
    expect(d.MultipleRequestPerLu == FALSE, "MultipleRequestPerLu is set");
    expect(d.ReceiveEvent == FALSE, "ReceiveEvent is set");
    expect(d.VendorIdLength == 0 && d.VendorId == nullptr, "a vendor id is given");
    expect(d.DeviceIdLength == 0 && d.DeviceId == nullptr, "a device id is given");
    expect(context == nullptr, "HwContext is not null");
    expect(argument1 == kDriverObject && argument2 == kRegistryPath,
           "DriverEntry's two arguments were not passed on unchanged");
    for (const std::string& p : problems) monitor.Violation("registration: " + p);
    return problems.empty();
}

void Machine::Impl::AllocateExtension(ULONG size)
{
    extension_size = size;
    const std::size_t total = kHeaderBytes + size + kGuardBytes;
    extension_block = std::make_unique<std::uint8_t[]>(total);  // zeroed
    extension = extension_block.get() + kHeaderBytes;
    const USHORT signature = config.services.header_signature;
    const ULONG devnode = config.services.device_node;
    std::memcpy(extension - kHeaderSignatureOffset, &signature, sizeof signature);
    std::memcpy(extension - kHeaderDevNodeOffset, &devnode, sizeof devnode);
    FillGuard(extension + size);
}

void Machine::Impl::BuildConfiguration()
{
    ranges.assign(kAccessRanges * sizeof(ACCESS_RANGE) + kGuardBytes, 0);
    FillGuard(ranges.data() + kAccessRanges * sizeof(ACCESS_RANGE));
    ACCESS_RANGE command{};
    command.RangeStart = config.card.command_base;
    command.RangeLength = 8;
    command.RangeInMemory = FALSE;
    ACCESS_RANGE control{};
    control.RangeStart = config.card.control_base;
    control.RangeLength = 2;
    control.RangeInMemory = FALSE;
    std::memcpy(ranges.data(), &command, sizeof command);
    std::memcpy(ranges.data() + sizeof(ACCESS_RANGE), &control, sizeof control);

    std::memset(&config_info, 0, sizeof config_info);
    config_info.Length = sizeof config_info;
    config_info.SystemIoBusNumber = 0;
    config_info.AdapterInterfaceType = PCMCIABus;
    config_info.BusInterruptLevel = config.card.interrupt_level;
    config_info.BusInterruptVector = config.card.interrupt_vector;
    config_info.InterruptMode = LevelSensitive;
    config_info.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
    config_info.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
    config_info.DmaChannel = SP_UNINITIALIZED_VALUE;
    config_info.DmaPort = SP_UNINITIALIZED_VALUE;
    config_info.NumberOfAccessRanges = kAccessRanges;
    config_info.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[1]>(ranges.data());
    config_info.NumberOfBuses = 0;
    config_info.InitiatorBusId[0] = 7;
    config_info.MapBuffers = registration.MapBuffers;
    config_info.MaximumNumberOfTargets = 8;
    config_info.RealModeInitialized = FALSE;

    const std::string& text = config.port.arguments;
    arguments.assign(text.begin(), text.end());
    arguments.push_back('\0');
}

ULONG Machine::Impl::PortInitialize(PVOID argument1, PVOID argument2, HW_INITIALIZATION_DATA* data,
                                    PVOID context)
{
    ++initialize_calls;
    if (initialize_calls > 1 || registered) {
        monitor.Violation("ScsiPortInitialize called more than once");
        return kStatusInvalidParameter;
    }
    if (!loading) monitor.Violation("ScsiPortInitialize called outside DriverEntry");
    if (data == nullptr) {
        monitor.Violation("registration: ScsiPortInitialize without HW_INITIALIZATION_DATA");
        return kStatusInvalidParameter;
    }
    registration = *data;
    registered = true;
    load.hw_init_data_valid = CheckRegistration(registration, argument1, argument2, context);
    // A structure of a size this port driver does not know is refused, as
    // are the entry points it cannot do without.
    if (registration.HwInitializationDataSize != HW_INITIALIZATION_DATA_SIZE) return kStatusRevisionMismatch;
    if (!registration.HwFindAdapter || !registration.HwInitialize || !registration.HwStartIo ||
        !registration.HwResetBus) {
        return kStatusInvalidParameter;
    }

    AllocateExtension(registration.DeviceExtensionSize);
    BuildConfiguration();

    BOOLEAN again = TRUE;
    ULONG status = SP_RETURN_NOT_FOUND;
    char* argument_string = config.port.null_arguments ? nullptr : arguments.data();
    RunEntry("HwFindAdapter", [&] {
        status = registration.HwFindAdapter(extension, context, nullptr, argument_string, &config_info,
                                            &again);
    });
    load.find_adapter_status = status;
    load.again = again != FALSE;
    if (!GuardIntact(ranges.data() + kAccessRanges * sizeof(ACCESS_RANGE))) {
        monitor.Violation("HwFindAdapter wrote past the last access range");
    }
    if (config_info.AccessRanges != reinterpret_cast<ACCESS_RANGE(*)[1]>(ranges.data())) {
        monitor.Violation("HwFindAdapter replaced the AccessRanges pointer");
        config_info.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[1]>(ranges.data());
    }
    found = status == SP_RETURN_FOUND;
    // The port connects the interrupt the configuration names; level and
    // vector 0 mean the adapter runs without one.
    interrupt_connected = registration.HwInterrupt != nullptr &&
                          (config_info.BusInterruptLevel != 0 || config_info.BusInterruptVector != 0);

    if (found && load_full) InitializeAdapter();

    if (config.port.initialize_result != 0) return config.port.initialize_result;
    return found ? kStatusSuccess : kStatusDeviceDoesNotExist;
}

bool Machine::Impl::InitializeAdapter()
{
    if (!found) return false;
    if (initialized) return load.initialize_result;
    initialized = true;
    BOOLEAN result = FALSE;
    RunEntry("HwInitialize", [&] { result = registration.HwInitialize(extension); });
    load.initialize_result = result != FALSE;
    return load.initialize_result;
}

// --- Entry points ---------------------------------------------------------------

void Machine::Impl::RefuseEntry(const char* name)
{
    monitor.Violation(std::string("entry point ") + name + " entered while " + current_entry + " is running");
}

void Machine::Impl::ReportNoNextRequest(const char* name)
{
    monitor.Violation(Format("%s completed request #%llu without NextRequest", name,
                             static_cast<unsigned long long>(active_completed_id)));
}

void Machine::Impl::ReportOpenDataPath(const char* name)
{
    monitor.Violation(Format("%s returned with the data path open (0x%02X)", name, card.data_path()));
}

void Machine::Impl::ReportExtensionOverrun(const char* name)
{
    extension_guard_reported = true;
    monitor.Violation(std::string(name) + " wrote past the end of the device extension");
}

void Machine::Impl::RunDeferred()
{
    while (!deferred.empty()) {
        const Deferred d = deferred.front();
        deferred.pop_front();
        if (d.disable) {
            interrupts.SetMasked(true);
            in_disable_routine = true;
            RunEntry("CallDisableInterrupts routine", [&] { d.routine(extension); });
            in_disable_routine = false;
            interrupts.SetMasked(false);
            load.disabled_interrupts_routine_ran = true;
        } else {
            RunEntry("CallEnableInterrupts routine", [&] { d.routine(extension); });
        }
    }
}

bool Machine::Impl::DeliverInterrupt(bool from_controller)
{
    if (!registration.HwInterrupt || !extension) return false;
    if (from_controller) {
        switch (interrupts.Acknowledge()) {
        case InterruptController::Delivery::None: return false;
        case InterruptController::Delivery::Spurious:
            // The line fell before the acknowledge: the controller answers
            // with its spurious vector, which the port does not pass on.
            TraceSimple(EventKind::Note, 0, "spurious interrupt (the line fell before it was acknowledged)");
            return false;
        case InterruptController::Delivery::Interrupt: break;
        }
    }
    BOOLEAN claimed = FALSE;
    interrupts.SetInService(true);
    const bool ran = RunEntry("HwInterrupt", [&] { claimed = registration.HwInterrupt(extension); });
    interrupts.SetInService(false);
    TraceSimple(EventKind::Interrupt, claimed);
    return ran && claimed != FALSE;
}

void Machine::Impl::RunTimer()
{
    PHW_TIMER routine = timer_routine;
    timer_armed = false;
    TraceSimple(EventKind::Timer, 0);
    RunEntry("timer routine", [&] { routine(extension); });
}

// --- Requests ---------------------------------------------------------------------

std::shared_ptr<Request> Machine::Impl::Submit(const RequestSpec& spec)
{
    if (!found || !extension) throw std::logic_error("Submit before the driver was loaded");
    if (spec.cdb.size() > sizeof(SCSI_REQUEST_BLOCK::Cdb)) {
        throw std::invalid_argument("a CDB is at most 16 bytes");
    }
    if (spec.sense_length > 0xFF) throw std::invalid_argument("SenseInfoBufferLength is one byte");
    if (spec.data_out.size() > spec.transfer_length) {
        throw std::invalid_argument("data_out is longer than the transfer length");
    }

    ReclaimBuffers();
    std::shared_ptr<Request> request = TakeRequest();
    Request::Impl& r = request->impl();
    r.id = next_request_id++;
    r.data_length = spec.transfer_length;
    BufferPool& buffers = pool->buffers;
    if (!buffers.spare.empty()) {
        r.data = std::move(buffers.spare.back());
        buffers.spare.pop_back();
    }
    // DataBuffer starts on a page, as a class driver's I/O buffers do; the
    // copies into it then run the same whatever the heap did before.
    r.data.resize(kPageBytes + kGuardBytes + r.data_length + kGuardBytes);
    const auto base = reinterpret_cast<std::uintptr_t>(r.data.data()) + kGuardBytes;
    const std::size_t data_start = (kPageBytes - base % kPageBytes) % kPageBytes;
    r.region = r.data.data() + data_start + kGuardBytes;
    FillGuard(r.DataRegion() - kGuardBytes);
    FillGuard(r.DataRegion() + r.data_length);
    std::copy(spec.data_out.begin(), spec.data_out.end(), r.DataRegion());
    if (spec.clear_data) std::fill(r.DataRegion() + spec.data_out.size(), r.DataRegion() + r.data_length, 0);
    r.sense_length = spec.sense_length;
    r.sense.assign(kGuardBytes + r.sense_length + kGuardBytes, 0);
    FillGuard(r.sense.data());
    FillGuard(r.sense.data() + kGuardBytes + r.sense_length);
    std::copy_n(spec.sense_initial.begin(), std::min(spec.sense_initial.size(), r.sense_length),
                r.SenseRegion());
    r.has_record = spec.has_record && config.port.request_records;
    r.record_timeout[0] = spec.record_timeout[0];
    r.record_timeout[1] = spec.record_timeout[1];
    r.record_byte_count = spec.record_byte_count;

    SCSI_REQUEST_BLOCK& srb = r.srb;
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = spec.function;
    srb.SrbStatus = SRB_STATUS_PENDING;
    srb.PathId = spec.path_id;
    srb.TargetId = spec.target_id;
    srb.Lun = spec.lun;
    srb.CdbLength = static_cast<UCHAR>(spec.cdb.size());
    std::copy(spec.cdb.begin(), spec.cdb.end(), srb.Cdb);
    srb.SenseInfoBufferLength = static_cast<UCHAR>(r.sense_length);
    srb.SrbFlags = spec.flags;
    srb.DataTransferLength = spec.transfer_length;
    srb.TimeOutValue = spec.timeout_s != 0 ? spec.timeout_s : config.port.request_timeout_s;
    srb.DataBuffer = spec.null_data_buffer ? nullptr : r.DataRegion();
    srb.SenseInfoBuffer = r.sense_length != 0 ? r.SenseRegion() : nullptr;
    r.submitted_at = clock.Now();
    if (OverTransferLimit(srb)) {
        // The class driver splits requests to the miniport's limit; the
        // port refuses one that was not split and never hands it over.
        monitor.Violation(Format("request #%llu of %u bytes is over the miniport's MaximumTransferLength of %u",
                                 static_cast<unsigned long long>(r.id), srb.DataTransferLength,
                                 config_info.MaximumTransferLength));
        srb.SrbStatus = SRB_STATUS_INVALID_REQUEST;
        r.completed = true;
        r.completions = 1;
        r.completed_at = r.submitted_at;
        return request;
    }
    // The port hands over one request at a time; a request submitted while
    // the driver has not asked for the next one is the forced extra of a
    // busy test, not the port's active request.
    r.active = ready_for_next;
    if (r.active) ready_for_next = false;

    outstanding.push_back(request);
    if (trace.enabled()) {
        Note(Format("submit #%llu: function 0x%02X, CDB opcode 0x%02X, %u bytes",
                    static_cast<unsigned long long>(r.id), srb.Function, srb.Cdb[0],
                    srb.DataTransferLength));
    }
    BOOLEAN result = FALSE;
    starting = &srb;
    RunEntry("HwStartIo", [&] { result = registration.HwStartIo(extension, &srb); });
    starting = nullptr;
    r.start_io_result = result != FALSE;
    return request;
}

// A completed request that only the port still holds (kept to catch a
// second completion) has nobody left to read its data: the buffer goes back
// to the pool at once, so the next request gets the one just used, still in
// the cache. Only the latest few are looked at: the rest go back when they
// leave `recent`.
void Machine::Impl::ReclaimBuffers()
{
    constexpr std::size_t kLooked = 4;
    const std::size_t looked = std::min(recent_count, kLooked);
    for (std::size_t back = 1; back <= looked; ++back) {  // the latest first
        const std::shared_ptr<Request>& old = Recent(recent_count - back);
        Request::Impl& o = old->impl();
        if (o.data_length == 0) continue;
        if (old.use_count() > 1) continue;  // somebody besides the port holds it
        o.ReleaseData();
    }
}

// A request for a new submission when none is idle: made from the pool's
// records and blocks.
std::shared_ptr<Request> Machine::Impl::MakeRequest()
{
    return std::allocate_shared<Request>(PoolAllocator<Request>(pool), NewRecord());
}

// A record for a new request: one the pool kept, or a new one.
std::unique_ptr<Request::Impl> Machine::Impl::NewRecord()
{
    std::unique_ptr<Request::Impl> r;
    if (!pool->records.empty()) {
        r = std::move(pool->records.back());
        pool->records.pop_back();
        r->Reset();
    } else {
        r = std::make_unique<Request::Impl>();
    }
    r->pool = pool;
    return r;
}

void Machine::Impl::KeepRecent(std::shared_ptr<Request>&& request)
{
    if (recent_count == kRecentKept) {
        // The oldest leaves. Held by nobody else, it waits for the next
        // submission, its data buffer (if ReclaimBuffers left it one) back
        // in the pool as if it had died.
        std::shared_ptr<Request>& oldest = Recent(0);
        if (oldest.use_count() == 1 && idle.size() < kIdleKept) {
            Request::Impl& o = oldest->impl();
            if (o.data.capacity() != 0) o.ReleaseData();
            idle.push_back(std::move(oldest));
        } else {
            oldest = nullptr;
        }
        recent_first = (recent_first + 1) % kRecentKept;
        --recent_count;
    }
    Recent(recent_count++) = std::move(request);
}

bool Machine::Impl::OverTransferLimit(const SCSI_REQUEST_BLOCK& srb) const
{
    const ULONG limit = config_info.MaximumTransferLength;
    return config.port.enforce_transfer_limit && srb.Function == SRB_FUNCTION_EXECUTE_SCSI &&
           limit != SP_UNINITIALIZED_VALUE &&
           srb.DataTransferLength > limit;
}

std::uint64_t Machine::Impl::Deadline(const Request::Impl& r) const
{
    const std::uint64_t seconds = r.has_record ? r.record_timeout[0] : r.srb.TimeOutValue;
    if (seconds == 0) return kNever;  // no time-out asked for
    return SaturatingAdd(r.submitted_at, seconds * kMicrosecondsPerSecond);
}

bool Machine::Impl::Drive(const Request::Impl* request, std::uint64_t limit_us)
{
    const std::uint64_t end = SaturatingAdd(clock.Now(), limit_us);
    std::uint64_t actions = 0;  // entry points run at this instant
    while (!(request && request->completed)) {
        // The line was sampled after every access that could move it; only a
        // device timer due by now can have moved it since.
        card.SampleIfDue();
        if (actions < kActionsPerInstant && registered) {
            // The interrupt is what a request mostly waits for.
            if (interrupt_connected && interrupts.Signalled()) {
                ++actions;
                DeliverInterrupt(true);
                continue;
            }
            if (RunDue()) {
                ++actions;
                continue;
            }
        }
        if (!AdvanceClock(end, actions)) break;
        actions = 0;
    }
    return request == nullptr || request->completed;
}

bool Machine::Impl::RunDue()
{
    const std::uint64_t now = clock.Now();
    if (timer_armed && timer_due <= now) {
        RunTimer();
        return true;
    }
    for (const auto& r : outstanding) {
        if (Deadline(r->impl()) <= now) {
            const std::shared_ptr<Request> victim = r;  // outstanding changes under the reset
            TimeOut(*victim);
            return true;
        }
    }
    return false;
}

bool Machine::Impl::AdvanceClock(std::uint64_t end, std::uint64_t actions)
{
    const std::uint64_t now = clock.Now();
    if (now >= end) return false;
    std::uint64_t next = end;
    if (device && card.present()) {
        // An event the device has already passed does not hold time back.
        const std::uint64_t event = device->NextEventTime();
        if (event > now) next = std::min(next, event);
    }
    if (timer_armed) next = std::min(next, timer_due);
    for (const auto& r : outstanding) next = std::min(next, Deadline(r->impl()));
    // Held back at this instant: give the driver its next chance a
    // microsecond later.
    if (actions >= kActionsPerInstant) next = std::min(next, now + 1);
    if (next <= now) next = now + 1;
    clock.AdvanceTo(next);
    card.Sample();
    return true;
}

void Machine::Impl::TimeOut(Request& request)
{
    Request::Impl& r = request.impl();
    ++timeouts;
    const std::uint64_t seconds = r.has_record ? r.record_timeout[0] : r.srb.TimeOutValue;
    Note(Format("time-out: request #%llu after %llu s, HwResetBus", static_cast<unsigned long long>(r.id),
                static_cast<unsigned long long>(seconds)));
    BOOLEAN result = FALSE;
    auto reset_bus = [&] { result = registration.HwResetBus(extension, r.srb.PathId); };
    RunEntry("HwResetBus", reset_bus);
    (void)result;
    const std::vector<std::shared_ptr<Request>> left = outstanding;
    for (const auto& o : left) {
        if (o->impl().completed) continue;
        o->impl().srb.SrbStatus = SRB_STATUS_TIMEOUT;
        MarkCompleted(*o);
    }
    ready_for_next = true;
}

void Machine::Impl::ReportDataOverrun(const Request::Impl& r)
{
    monitor.Violation(Format("request #%llu: a write outside DataBuffer (%zu bytes)",
                             static_cast<unsigned long long>(r.id), r.data_length));
}

void Machine::Impl::ReportSenseOverrun(const Request::Impl& r)
{
    monitor.Violation(Format("request #%llu: a write outside SenseInfoBuffer (%zu bytes)",
                             static_cast<unsigned long long>(r.id), r.sense_length));
}

void Machine::Impl::MarkCompleted(Request& request)
{
    Request::Impl& r = request.impl();
    if (r.completed) {
        ++r.completions;
        monitor.Violation(Format("request #%llu completed twice", static_cast<unsigned long long>(r.id)));
        return;
    }
    r.completed = true;
    r.completions = 1;
    r.completed_at = clock.Now();
    CheckGuards(r);
    if (trace.enabled()) {
        TraceSimple(EventKind::Complete, r.srb.SrbStatus,
                    Format("#%llu", static_cast<unsigned long long>(r.id)).c_str());
    }
    if (r.active) {
        r.active = false;
        if (entry_depth > 0) {
            active_completed = true;
            active_completed_id = r.id;
        }
    }
    auto it = std::find_if(outstanding.begin(), outstanding.end(),
                           [&](const std::shared_ptr<Request>& o) { return o.get() == &request; });
    if (it != outstanding.end()) {
        KeepRecent(std::move(*it));
        outstanding.erase(it);
    }
}

// The completed requests the port keeps to catch a second completion (the
// latest first).
Request* Machine::Impl::FindCompleted(const SCSI_REQUEST_BLOCK* srb)
{
    for (std::size_t i = recent_count; i-- > 0;) {
        Request* r = Recent(i).get();
        if (&r->impl().srb == srb) return r;
    }
    return nullptr;
}

// --- Port driver calls ----------------------------------------------------------------

void Machine::Impl::ReportForeignExtension(const char* call)
{
    monitor.Violation(std::string(call) + " with an adapter record the port never gave");
}

PVOID Machine::Impl::GetDeviceBase(PVOID ext, INTERFACE_TYPE bus, ULONG bus_number,
                                   SCSI_PHYSICAL_ADDRESS address, ULONG length, BOOLEAN in_io_space)
{
    CheckExtension(ext, "ScsiPortGetDeviceBase");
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
    if (m.io && window != 0 && address < window + kWindowSize && address + length > window) {
        monitor.Violation(Format("ScsiPortGetDeviceBase of the memory window range 0x%llX (%u bytes) in I/O space",
                                 static_cast<unsigned long long>(address), static_cast<unsigned>(length)));
    }
    if (m.io) {
        if (address == config.card.command_base && config.port.map_command_block_fails) return nullptr;
        if (address == config.card.control_base && config.port.map_control_block_fails) return nullptr;
        if (length == 0 || address + length > kIoSpaceSize) return nullptr;
        m.address = kIoTokenBase + static_cast<std::uintptr_t>(address);
    } else if (address == kBiosResetVector) {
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
    const std::uintptr_t handed = m.address;
    mappings.push_back(std::move(m));
    BuildPortTable();
    return reinterpret_cast<PVOID>(handed);
}

void Machine::Impl::FreeDeviceBase(PVOID ext, PVOID base)
{
    CheckExtension(ext, "ScsiPortFreeDeviceBase");
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    auto it = std::find_if(mappings.begin(), mappings.end(),
                           [&](const Mapping& m) { return m.address == address; });
    if (it == mappings.end()) {
        monitor.Violation("ScsiPortFreeDeviceBase of an address the port never mapped");
        return;
    }
    mappings.erase(it);
    BuildPortTable();
}

void Machine::Impl::BuildPortTable()
{
    std::memset(port_table.get(), 0, kIoSpaceSize);
    port_table_command_base = config.card.command_base;
    port_table_control_base = config.card.control_base;
    const auto mapped = [&](std::uint32_t port, unsigned bytes) {
        return std::any_of(mappings.begin(), mappings.end(), [&](const Mapping& m) {
            return m.io && port >= m.physical && port + bytes <= m.physical + m.length;
        });
    };
    const auto enter = [&](std::uint32_t port, CardRegister reg) {
        if (port >= kIoSpaceSize) return;
        std::uint8_t entry = 0;
        for (unsigned bytes : {1u, 2u, 4u}) {
            if (mapped(port, bytes)) entry |= static_cast<std::uint8_t>(kPortWidth1 << (bytes >> 1));
        }
        if (entry != 0) port_table[port] = static_cast<std::uint8_t>(entry | (reg + 1));
    };
    for (std::uint32_t i = 0; i < 8; ++i)
        enter(config.card.command_base + i, static_cast<CardRegister>(kCardCommandBlock + i));
    for (std::uint32_t i = 0; i < 2; ++i)
        enter(config.card.control_base + i, static_cast<CardRegister>(kCardControl + i));
}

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

USHORT Machine::Impl::ReadPortUshort(PUSHORT port)
{
    CardRegister r;
    return DecodePort(port, 2, &r) ? card.ReadWord(r) : 0xFFFF;
}

void Machine::Impl::PortBuffer(const void* port, void* buffer, ULONG count, unsigned width, bool read)
{
    const std::size_t bytes = static_cast<std::size_t>(count) * width / 8;
    if (buffer == nullptr && count != 0) {
        monitor.Violation("a port buffer call without a buffer");
        return;
    }
    auto* b = static_cast<std::uint8_t*>(buffer);
    CardRegister p;
    if (!DecodePort(port, width / 8, &p)) {
        if (read && bytes != 0) std::memset(b, 0xFF, bytes);
        return;
    }
    if (width == 16) {
        read ? card.ReadWords(p, b, count) : card.WriteWords(p, b, count);
    } else {
        read ? card.ReadDwords(p, b, count) : card.WriteDwords(p, b, count);
    }
}

void Machine::Impl::RegisterBufferCopy(PUCHAR reg, PUCHAR buffer, ULONG count, bool read)
{
    const auto a = reinterpret_cast<std::uintptr_t>(reg);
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
    clock.Advance(us);
    card.SampleIfDue();
}

void Machine::Impl::Notify(SCSI_NOTIFICATION_TYPE type, PVOID ext, std::va_list args)
{
    const auto index = static_cast<std::size_t>(type);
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
        ready_for_next = true;
    } else {
        NotifyOther(type, args);
    }
}

void Machine::Impl::NotifyComplete(PSCSI_REQUEST_BLOCK srb)
{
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
        deferred.push_back({routine, type == CallDisableInterrupts});
        // Outside any entry point (a test calling the driver directly) the
        // routine runs at once.
        if (entry_depth == 0) AfterEntry(NotificationName(type));
        break;
    }
    case RequestTimerCall: {
        auto routine = va_arg(args, PHW_TIMER);
        const ULONG us = va_arg(args, ULONG);
        if (trace.enabled()) TraceSimple(EventKind::Notify, type, Format("%u us", us).c_str());
        if (routine == nullptr) {
            monitor.Violation("RequestTimerCall without a routine");
            return;
        }
        // One timer per adapter: a new request replaces the old one, and a
        // time of 0 cancels it.
        timer_routine = routine;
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
    const std::vector<std::shared_ptr<Request>> matching = outstanding;
    for (const auto& o : matching) {
        SCSI_REQUEST_BLOCK& srb = o->srb();
        if (&srb == starting) continue;  // the driver completes the one it is being handed
        if ((path != kAll && srb.PathId != path) || (target != kAll && srb.TargetId != target) ||
            (lun != kAll && srb.Lun != lun)) {
            continue;
        }
        srb.SrbStatus = status;
        MarkCompleted(*o);
    }
}

void Machine::Impl::LogError(PVOID ext, PSCSI_REQUEST_BLOCK srb, UCHAR path, UCHAR target, UCHAR lun,
                             ULONG code, ULONG unique_id)
{
    CheckExtension(ext, "ScsiPortLogError");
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
    if (window != w) {
        monitor.Violation("a window copy at an address other than the window's linear address");
        return;
    }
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
    std::memcpy(&signature, extension - kHeaderSignatureOffset, sizeof signature);
    return signature;
}

ULONG Machine::Impl::HeaderDeviceNode(PVOID ext)
{
    if (ext == nullptr || ext != extension) return 0;
    ULONG devnode = 0;
    std::memcpy(&devnode, extension - kHeaderDevNodeOffset, sizeof devnode);
    return devnode;
}

// --- Machine ---------------------------------------------------------------------------

namespace {
thread_local std::vector<Machine::Impl*> g_machines;
}  // namespace

// The last of g_machines: a plain pointer needs no check that the thread's
// vector was constructed.
constinit thread_local Machine::Impl* active_machine = nullptr;

void NoActiveMachine(const char* caller)
{
    std::fprintf(stderr, "pcata simulator: %s called with no machine active on this thread\n", caller);
    std::abort();
}

Machine::Machine(MachineConfig config, std::unique_ptr<AtaBusDevice> device)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(device)))
{
    g_machines.push_back(impl_.get());
    active_machine = impl_.get();
}

Machine::~Machine()
{
    auto it = std::find(g_machines.begin(), g_machines.end(), impl_.get());
    if (it != g_machines.end()) g_machines.erase(it);
    active_machine = g_machines.empty() ? nullptr : g_machines.back();
}

LoadResult Machine::Load()
{
    impl_->LoadDriver(true);
    return impl_->load;
}

LoadResult Machine::FindAdapterOnly()
{
    impl_->LoadDriver(false);
    return impl_->load;
}

bool Machine::Initialize() { return impl_->InitializeAdapter(); }

void Machine::SetDriverEntry(std::function<ULONG(PVOID, PVOID)> entry)
{
    impl_->default_driver_entry = false;
    impl_->driver_entry = std::move(entry);
}

std::shared_ptr<Request> Machine::Submit(const RequestSpec& spec) { return impl_->Submit(spec); }

bool Machine::Wait(Request& request, std::uint64_t limit_us)
{
    return impl_->Drive(&request.impl(), limit_us);
}

std::shared_ptr<Request> Machine::Run(const RequestSpec& spec, std::uint64_t limit_us)
{
    auto request = Submit(spec);
    Wait(*request, limit_us);
    return request;
}

void Machine::RunFor(std::uint64_t us) { impl_->Drive(nullptr, us); }

bool Machine::CallResetBus(std::uint32_t path_id)
{
    if (!impl_->registration.HwResetBus || !impl_->extension) return false;
    BOOLEAN result = FALSE;
    impl_->RunEntry("HwResetBus", [&] { result = impl_->registration.HwResetBus(impl_->extension, path_id); });
    return result != FALSE;
}

bool Machine::CallAdapterState(bool save_state)
{
    if (!impl_->registration.HwAdapterState || !impl_->extension) return false;
    BOOLEAN result = FALSE;
    impl_->RunEntry("HwAdapterState", [&] {
        result = impl_->registration.HwAdapterState(impl_->extension, nullptr, save_state ? TRUE : FALSE);
    });
    return result != FALSE;
}

bool Machine::CallInterrupt() { return impl_->DeliverInterrupt(false); }

AdapterRecord& Machine::adapter()
{
    if (!impl_->extension || impl_->extension_size < sizeof(AdapterRecord)) {
        throw std::logic_error("no adapter record: the driver is not loaded");
    }
    return *reinterpret_cast<AdapterRecord*>(impl_->extension);
}

void* Machine::device_extension() { return impl_->extension; }

PORT_CONFIGURATION_INFORMATION& Machine::config_info() { return impl_->config_info; }

ACCESS_RANGE& Machine::access_range(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= kAccessRanges || impl_->ranges.empty()) {
        throw std::out_of_range("access range index");
    }
    return *reinterpret_cast<ACCESS_RANGE*>(impl_->ranges.data() + index * sizeof(ACCESS_RANGE));
}

const HW_INITIALIZATION_DATA& Machine::registration() const { return impl_->registration; }
Clock& Machine::clock() { return impl_->clock; }
Trace& Machine::trace() { return impl_->trace; }
AtaBusDevice* Machine::device() { return impl_->device.get(); }
void Machine::SetCardPresent(bool present) { impl_->card.SetPresent(present); }
void Machine::PullCardAfterAccesses(std::uint64_t n) { impl_->card.PullAfterAccesses(n); }
std::uint64_t Machine::register_accesses() const { return impl_->card.accesses(); }
void Machine::SetGlobalState(std::uint32_t word) { impl_->config.services.global_state = word; }
MachineConfig& Machine::config() { return impl_->config; }

std::uint8_t Machine::socket_register(std::uint8_t index) const { return impl_->socket.reg(index); }
void Machine::set_socket_register(std::uint8_t index, std::uint8_t value) { impl_->socket.set_reg(index, value); }
std::vector<std::uint8_t> Machine::socket_writes() const { return impl_->socket.writes(); }
std::uint32_t Machine::socket_port_accesses() const { return impl_->socket.port_accesses(); }
std::vector<std::uint8_t> Machine::ss_calls() const { return impl_->services.ss_calls(); }
std::vector<std::uint8_t> Machine::set_window_speeds() const { return impl_->services.set_window_speeds(); }
const BusTiming& Machine::bus() const { return impl_->bus; }
std::vector<SOCKET_SERVICES_REGS> Machine::set_window_calls() const { return impl_->services.set_window_regs(); }
std::uint32_t Machine::global_state_queries() const { return impl_->services.global_state_queries(); }
std::uint32_t Machine::alloc_conf_calls() const { return impl_->services.alloc_conf_calls(); }

std::uint8_t* Machine::window() { return impl_->card.window(); }
std::uint8_t Machine::data_path_register() const { return impl_->card.data_path(); }
bool Machine::interrupt_connected() const { return impl_->interrupt_connected; }
bool Machine::interrupt_latched() const { return impl_->interrupts.Requested(); }
std::uint64_t Machine::spurious_interrupts() const { return impl_->interrupts.spurious(); }

const std::vector<ErrorLogEntry>& Machine::error_log() const { return impl_->error_log; }

std::vector<DeviceMapping> Machine::device_mappings() const
{
    std::vector<DeviceMapping> list;
    for (const auto& m : impl_->mappings) list.push_back({m.physical, m.length, m.io});
    return list;
}

std::vector<std::string> Machine::violations() const
{
    std::vector<std::string> list = impl_->monitor.violations();
    const std::size_t total = impl_->monitor.total();
    if (total > list.size()) list.push_back(Format("... and %zu more", total - list.size()));
    return list;
}

std::uint32_t Machine::notifications(SCSI_NOTIFICATION_TYPE type) const
{
    const auto index = static_cast<std::size_t>(type);
    return index < impl_->notification_counts.size() ? impl_->notification_counts[index] : 0;
}

std::uint32_t Machine::reset_detected() const { return impl_->resets_detected; }
std::uint32_t Machine::timeouts() const { return impl_->timeouts; }
bool Machine::timer_armed() const { return impl_->timer_armed; }
std::uint64_t Machine::timer_due_us() const { return impl_->timer_due; }
std::uint64_t Machine::longest_entry_us() const { return impl_->longest_entry_us; }
void Machine::ClearLongestEntry() { impl_->longest_entry_us = 0; }

}  // namespace sim
