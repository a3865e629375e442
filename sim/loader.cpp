// The simulated port driver's loader: the machine's pieces put together,
// then the miniport loaded the way the real port driver loads it:
// DriverEntry, the registration checked, the device extension and the
// configuration built, HwFindAdapter, HwInitialize.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/machine_impl.h"

namespace sim {

namespace {

// NT status values the port driver's initialisation returns.
constexpr ULONG kStatusSuccess = 0;
// PortInitialize answers with this for a second call, for null registration data and for a
// registration without one of the entry points it insists on.
constexpr ULONG kStatusInvalidParameter = 0xC000000D;
constexpr ULONG kStatusRevisionMismatch = 0xC0000059;
// Stands for any HwFindAdapter status other than SP_RETURN_FOUND, so an adapter error and a plain
// "not found" look alike to DriverEntry; load.find_adapter_status keeps the difference.
constexpr ULONG kStatusDeviceDoesNotExist = 0xC00000C0;

// The two arguments the system loader gives DriverEntry.
PVOID const kDriverObject = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(0xD0B10000));
// CheckRegistration compares what ScsiPortInitialize receives with these two values. They differ
// from each other, so a miniport that swaps its arguments is noticed as well as one that drops
// them.
PVOID const kRegistryPath = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(0xD0B20000));

}  // namespace

// --- Machine::Impl: construction and load -------------------------------------

Machine::Impl::Impl(MachineConfig cfg, std::unique_ptr<AtaBusDevice> dev)
    : config(std::move(cfg)),
      device(std::move(dev)),
      socket(config.socket, clock, trace, monitor),
      bus(config.bus, config.socket, socket, config.services, config.card.command_base, clock),
      card(config.card, device.get(), clock, trace, monitor, interrupts, bus),
      services(config.services, card, monitor),
      miniport(LinkedMiniport()),
      driver_entry(miniport.driver_entry)
{
    trace.Enable(config.trace);
    // The device may be null (the Machine constructor's default), and then there is nothing to
    // attach.
    if (device) device->AttachClock(&clock);
    // Room for what a stream of requests keeps, so that it allocates nothing.
    pool->records.reserve(kKeptRecords);
    pool->blocks.reserve(PoolAllocator<Request>::kKeptBlocks);
    // A reservation and no limit: a seventeenth outstanding request only makes the container grow.
    outstanding.reserve(16);
    idle.reserve(kIdleKept);
}

Machine::Impl::~Impl() = default;

void Machine::Impl::Note(std::string text) { TraceSimple(EventKind::Note, 0, text.c_str()); }

// Stamps the event with the current virtual time. A null text leaves the event's text as
// constructed.
void Machine::Impl::RecordSimple(EventKind kind, std::uint32_t value, const char* text)
{
    Event e;
    e.time_us = clock.Now();
    e.kind = kind;
    e.value = value;
    if (text) e.text = text;
    trace.Record(std::move(e));
}

// DriverEntry is expected to call back into PortInitialize, which does the rest of the load before
// driver_entry returns. The other fields of load are therefore filled in from inside that call,
// and only the DriverEntry status is stored here.
void Machine::Impl::LoadDriver(bool full)
{
    if (loading || registered) throw std::logic_error("the driver is already loaded in this machine");
    if (!driver_entry) throw std::logic_error("no miniport to load: the program links none (sim/miniport.h)");
    // The hook belongs to the linked miniport, so it runs only while that miniport's own entry
    // point is in use; SetDriverEntry clears default_driver_entry. The hook itself may be null.
    if (default_driver_entry && miniport.fresh_image) miniport.fresh_image();
    load = LoadResult{};
    // Must be set before DriverEntry runs: PortInitialize reads it during that call to decide
    // whether HwInitialize follows HwFindAdapter.
    load_full = full;
    loading = true;
    load.driver_entry_status = driver_entry(kDriverObject, kRegistryPath);
    loading = false;
    // PortInitialize raises the count before it checks anything, so a call it refused counts too
    // and is not reported here a second time.
    if (initialize_calls == 0) monitor.Violation("DriverEntry never called ScsiPortInitialize");
}

// Gathers every mismatch instead of stopping at the first, reports each as a violation and returns
// true only when there is none. The result does not decide the load, since PortInitialize refuses
// on a shorter list of its own: an SrbExtensionSize of 8 gives a violation and a false
// hw_init_data_valid, yet HwFindAdapter still runs.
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
    // The port knows the record only by its size, which the miniport's
    // registration names.
    if (miniport.extension_size != 0) {
        expect(d.DeviceExtensionSize == miniport.extension_size,
               Format("DeviceExtensionSize is %u, not the adapter record's %zu", d.DeviceExtensionSize,
                      miniport.extension_size));
    } else {
        expect(d.DeviceExtensionSize != 0, "DeviceExtensionSize is 0");
    }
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
    // Only reported: PortInitialize still hands a non-null context on to HwFindAdapter.
    expect(context == nullptr, "HwContext is not null");
    expect(argument1 == kDriverObject && argument2 == kRegistryPath,
           "DriverEntry's two arguments were not passed on unchanged");
    for (const std::string& p : problems) monitor.Violation("registration: " + p);
    return problems.empty();
}

// Lays out one block as header, extension, guard. The miniport gets the pointer to the middle
// part, so the header fields lie at negative offsets from it. With a size of 100, the guard starts
// at extension + 100 and the block is kHeaderBytes + 100 + 16 bytes long. extension_block owns the
// memory; extension only points into it.
void Machine::Impl::AllocateExtension(ULONG size)
{
    extension_size = size;
    const std::size_t total = kHeaderBytes + size + kGuardBytes;
    extension_block = std::make_unique<std::uint8_t[]>(total);  // zeroed
    extension = extension_block.get() + kHeaderBytes;
    const USHORT signature = config.services.header_signature;
    const ULONG devnode = config.services.device_node;
    // Copied bytewise, because nothing here ensures that these addresses are aligned for a USHORT
    // or a ULONG.
    std::memcpy(extension - kHeaderSignatureOffset, &signature, sizeof signature);
    std::memcpy(extension - kHeaderDevNodeOffset, &devnode, sizeof devnode);
    // The guard follows the registered size without a gap, so a write one byte past the extension
    // already lands in it.
    FillGuard(extension + size);
}

// Needs the registration copied first, as MapBuffers is taken from it. HwFindAdapter then gets the
// result to read and edit.
void Machine::Impl::BuildConfiguration()
{
    // The ranges and their guard share one zeroed buffer. Only the first two ranges are filled in
    // below; the others reach the miniport as zeros.
    ranges.assign(kAccessRanges * sizeof(ACCESS_RANGE) + kGuardBytes, 0);
    FillGuard(ranges.data() + kAccessRanges * sizeof(ACCESS_RANGE));
    ACCESS_RANGE command{};
    // With the default bases the first range covers ports 0x170 to 0x177 and the second 0x376 and
    // 0x377.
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
    // These four start as "not set", which the miniport can tell from a real value such as 0.
    config_info.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
    config_info.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
    config_info.DmaChannel = SP_UNINITIALIZED_VALUE;
    config_info.DmaPort = SP_UNINITIALIZED_VALUE;
    config_info.NumberOfAccessRanges = kAccessRanges;
    // Points into the storage of ranges, so that vector must not be resized while the miniport can
    // still use the configuration.
    config_info.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[1]>(ranges.data());
    config_info.NumberOfBuses = 0;
    config_info.InitiatorBusId[0] = 7;
    config_info.MapBuffers = registration.MapBuffers;
    config_info.MaximumNumberOfTargets = 8;
    config_info.RealModeInitialized = FALSE;

    // HwFindAdapter takes a plain char*, so it gets a writable, terminated copy. Empty arguments
    // give a buffer holding just the terminator: a valid empty string, unlike the null pointer
    // that null_arguments asks for.
    const std::string& text = config.port.arguments;
    arguments.assign(text.begin(), text.end());
    arguments.push_back('\0');
}

// Runs inside the miniport's DriverEntry and returns its status there. The order matters: the
// extension's size and the configuration come from the registration, HwFindAdapter needs both, and
// HwInitialize may run only once an adapter is found.
ULONG Machine::Impl::PortInitialize(PVOID argument1, PVOID argument2, HW_INITIALIZATION_DATA* data,
                                    PVOID context)
{
    ++initialize_calls;
    if (initialize_calls > 1 || registered) {
        monitor.Violation("ScsiPortInitialize called more than once");
        return kStatusInvalidParameter;
    }
    // Reported only; the registration then goes on as usual.
    if (!loading) monitor.Violation("ScsiPortInitialize called outside DriverEntry");
    if (data == nullptr) {
        monitor.Violation("registration: ScsiPortInitialize without HW_INITIALIZATION_DATA");
        return kStatusInvalidParameter;
    }
    // A copy, so the miniport may keep its structure on DriverEntry's stack; later entry-point
    // calls go through this copy.
    registration = *data;
    // Set before the checks, so a registration refused below also bars another load.
    registered = true;
    load.hw_init_data_valid = CheckRegistration(registration, argument1, argument2, context);
    // A structure of a size this port driver does not know is refused, as
    // are the entry points it cannot do without.
    if (registration.HwInitializationDataSize != HW_INITIALIZATION_DATA_SIZE) return kStatusRevisionMismatch;
    // HwInterrupt is not in this list: without it the load continues and the interrupt is simply
    // left unconnected.
    if (!registration.HwFindAdapter || !registration.HwInitialize || !registration.HwStartIo ||
        !registration.HwResetBus) {
        return kStatusInvalidParameter;
    }

    AllocateExtension(registration.DeviceExtensionSize);
    BuildConfiguration();

    // The value HwFindAdapter leaves here is recorded for the caller, but the port makes one call
    // and does not search again.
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
        // Put back so that config_info and Machine::access_range keep referring to the same
        // ranges.
        config_info.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[1]>(ranges.data());
    }
    // Decided after HwFindAdapter, as is the interrupt below, because the miniport may have edited
    // the level and vector. Level 0 with vector 15 still connects; only 0 and 0 does not.
    found = status == SP_RETURN_FOUND;
    // The port connects the interrupt the configuration names; level and
    // vector 0 mean the adapter runs without one.
    interrupt_connected = registration.HwInterrupt != nullptr &&
                          (config_info.BusInterruptLevel != 0 || config_info.BusInterruptVector != 0);

    // After FindAdapterOnly this step is left to Machine::Initialize.
    if (found && load_full) InitializeAdapter();

    // The override comes last: the adapter has been searched for and perhaps initialised, and load
    // holds the true results. Only the status DriverEntry sees changes.
    if (config.port.initialize_result != 0) return config.port.initialize_result;
    return found ? kStatusSuccess : kStatusDeviceDoesNotExist;
}

// Calls HwInitialize at most once. A later call returns the stored result, and without a found
// adapter the answer is false and nothing runs.
bool Machine::Impl::InitializeAdapter()
{
    if (!found) return false;
    if (initialized) return load.initialize_result;
    // Set before the call, so that a nested request to initialise cannot enter HwInitialize again.
    initialized = true;
    BOOLEAN result = FALSE;
    RunEntry("HwInitialize", [&] { result = registration.HwInitialize(extension); });
    load.initialize_result = result != FALSE;
    return load.initialize_result;
}

}  // namespace sim
