#include "emu/runner.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <type_traits>

#include "frame/adapter.h"
#include "platform/scsiport.h"
#include "platform/w9x.h"
#include "sim/machine_impl.h"
#include "win9x/layout32.h"

namespace emu {
namespace {

// Guest memory. The image is loaded away from its preferred base so that its
// relocations are really applied.
constexpr std::uint32_t kStubBase = 0x00100000;  // one 64-byte stub per import
constexpr std::uint32_t kStubSize = 0x2000;
constexpr std::uint32_t kStubSlot = 64;
constexpr std::uint32_t kMaxImports = 0x1E00 / kStubSlot;
constexpr std::uint32_t kSocketServicesStub = kStubBase + 0x1E00;
constexpr std::uint32_t kReturnStub = kStubBase + 0x1F00;  // entry points return here
// The emulator's own end address is never reached: a run ends when the code
// hook sees the return stub (an end address costs a translation-cache
// invalidation on every start).
constexpr std::uint32_t kNoEnd = 0xFFFFFFF0;
constexpr std::uint32_t kStackBase = 0x00200000;
constexpr std::uint32_t kStackSize = 0x40000;
constexpr std::uint32_t kStackTop = kStackBase + kStackSize - 0x100;
constexpr std::uint32_t kImageLoad = 0x00400000;
constexpr std::uint32_t kArenaBase = 0x01000000;  // the port driver's memory
constexpr std::uint32_t kArenaSize = 0x00800000;
constexpr std::uint32_t kPage = 0x1000;

// Inside the arena.
constexpr std::uint32_t kHeaderBytes = 0x80;
constexpr std::uint32_t kExtension = kArenaBase + kHeaderBytes;
constexpr std::uint32_t kExtensionCapacity = 0xF00 - 0x10;
constexpr std::uint32_t kConfig = kArenaBase + 0x1000;
constexpr std::uint32_t kRanges = kArenaBase + 0x1100;
constexpr std::uint32_t kAgain = kArenaBase + 0x1180;
constexpr std::uint32_t kArguments = kArenaBase + 0x1200;
constexpr std::uint32_t kArgumentsCapacity = 0xE00;
constexpr std::uint32_t kDevicePages = kArenaBase + 0x10000;
constexpr std::uint32_t kDevicePageCount = 16;
constexpr std::uint32_t kSrbSlots = kArenaBase + 0x20000;
constexpr std::uint32_t kSrbSlotSize = 0x400;
constexpr std::uint32_t kSlotCount = 16;
constexpr std::uint32_t kSlotRecord = 0x80;
constexpr std::uint32_t kSlotSense = 0x100;
constexpr std::uint32_t kDataSlots = kArenaBase + 0x100000;
constexpr std::uint32_t kDataCapacity = 0x40000;
constexpr std::uint32_t kDataSlotSize = kDataCapacity + 2 * kPage;
static_assert(kDataSlots + kSlotCount * kDataSlotSize <= kArenaBase + kArenaSize);

constexpr std::size_t kGuard = sim::kGuardBytes;
constexpr std::uint8_t kGuardFill = 0xE7;

constexpr std::uint32_t kServiceJumpForm = 0x8000;
constexpr std::uint32_t kMapPhysToLinear = 0x0001006C;
constexpr std::uint32_t kConfigMgGetVersion = 0x00330000;
constexpr std::uint32_t kConfigMgGetAllocLogConf = 0x0033003B;
constexpr std::uint32_t kConfigMgGetGlobalState = 0x00330057;
constexpr std::uint32_t kCardServices = 0x097C0001;
constexpr std::uint32_t kCarryFlag = 0x1;
constexpr std::uint16_t kControllerIndexPort = 0x3E0;
constexpr std::uint16_t kControllerDataPort = 0x3E1;

constexpr std::uint8_t kRet = 0xC3;
constexpr std::uint8_t kRetN = 0xC2;
constexpr std::uint8_t kInt3 = 0xCC;
constexpr std::uint8_t kHlt = 0xF4;
// What the port driver's byte-wide copy routines hold at their 32-bit copy
// entries: the count argument shifted left by two (units to bytes), then a
// load of EAX.
constexpr std::uint8_t kCopyEntryCode[10] = {0xC1, 0x64, 0x24, 0x0C, 0x02, 0xB8, 0, 0, 0, 0};

template <typename T>
PVOID HostToken(T v)
{
    return reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(v));
}

std::string Hex(std::uint64_t v, int digits = 8)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

enum class ImportId {
    Initialize,
    ConvertUlong,
    GetDeviceBase,
    FreeDeviceBase,
    ReadPortUchar,
    WritePortUchar,
    ReadPortUshort,
    ReadPortBufferUshort,
    WritePortBufferUshort,
    ReadPortBufferUlong,
    WritePortBufferUlong,
    ReadRegisterBufferUchar,
    WriteRegisterBufferUchar,
    MoveMemory,
    StallExecution,
    Notification,
    CompleteRequest,
    LogError,
    Unknown,
};

struct ServedImport {
    const char* name;
    ImportId id;
    std::uint16_t argument_bytes;  // what the stdcall routine pops; variadic: 0
};

constexpr ServedImport kServed[] = {
    {"ScsiPortInitialize", ImportId::Initialize, 16},
    {"ScsiPortConvertUlongToPhysicalAddress", ImportId::ConvertUlong, 4},
    {"ScsiPortGetDeviceBase", ImportId::GetDeviceBase, 28},
    {"ScsiPortFreeDeviceBase", ImportId::FreeDeviceBase, 8},
    {"ScsiPortReadPortUchar", ImportId::ReadPortUchar, 4},
    {"ScsiPortWritePortUchar", ImportId::WritePortUchar, 8},
    {"ScsiPortReadPortUshort", ImportId::ReadPortUshort, 4},
    {"ScsiPortReadPortBufferUshort", ImportId::ReadPortBufferUshort, 12},
    {"ScsiPortWritePortBufferUshort", ImportId::WritePortBufferUshort, 12},
    {"ScsiPortReadPortBufferUlong", ImportId::ReadPortBufferUlong, 12},
    {"ScsiPortWritePortBufferUlong", ImportId::WritePortBufferUlong, 12},
    {"ScsiPortReadRegisterBufferUchar", ImportId::ReadRegisterBufferUchar, 12},
    {"ScsiPortWriteRegisterBufferUchar", ImportId::WriteRegisterBufferUchar, 12},
    {"ScsiPortMoveMemory", ImportId::MoveMemory, 12},
    {"ScsiPortStallExecution", ImportId::StallExecution, 4},
    {"ScsiPortNotification", ImportId::Notification, 0},
    {"ScsiPortCompleteRequest", ImportId::CompleteRequest, 20},
    {"ScsiPortLogError", ImportId::LogError, 28},
};

constexpr const char* kServedDll = "SCSIPORT.SYS";

bool SameDll(const std::string& a, const char* b)
{
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

struct StubImport {
    ImportId id = ImportId::Unknown;
    std::string name;
};

// A request the port handed the image: the host SRB and its copy in guest memory.
struct SrbSlot {
    SCSI_REQUEST_BLOCK* host = nullptr;
    std::uint32_t guest_srb = 0;
    std::uint32_t guest_data = 0;  // 0: no buffer
    std::uint32_t data_length = 0;
    std::uint32_t guest_sense = 0;
    std::uint32_t sense_length = 0;
    bool has_record = false;
};

// Memory the port mapped for the image (BIOS bytes, the card's window,
// floating memory): a copy in guest pages, keyed by the host address.
struct DeviceMemory {
    std::uint8_t* host = nullptr;
    std::uint32_t length = 0;
    std::uint32_t guest = 0;
};

constexpr int kRoutineSlots = 4;

}  // namespace

struct Runner::Impl {
    Impl(sim::Machine& m, const std::string& path, RunnerOptions o);
    ~Impl();

    sim::Machine& machine;
    sim::Machine::Impl& port;
    RunnerOptions options;
    PeImage pe;
    RunnerStats stats;
    uc_engine* uc = nullptr;
    std::vector<uc_hook> hooks;

    // Host memory behind the guest regions.
    struct Region {
        std::uint32_t base = 0;
        std::uint32_t size = 0;
        std::uint8_t* host = nullptr;
    };
    std::vector<std::pair<std::uint8_t*, std::size_t>> allocations;
    Region image_region, stack_region, arena_region;
    std::vector<StubImport> stubs;
    int read_copy_stub = -1, write_copy_stub = -1;

    // Registration and the adapter.
    win9x::HwInitializationData32 registered{};
    HW_INITIALIZATION_DATA host_registration{};
    PVOID host_extension = nullptr;
    bool extension_ready = false;
    bool extension_guard_reported = false;
    std::array<std::uint32_t, kRoutineSlots> deferred_routines{};
    std::array<std::uint32_t, kRoutineSlots> timer_routines{};
    std::array<SrbSlot, kSlotCount> slots{};
    std::vector<DeviceMemory> device_memory;
    std::uint32_t device_pages_used = 0;
    ULONG_PTR socket_services_entry = 0;

    // Calls into the image.
    int depth = 0;
    bool returned = false;  // the innermost call reached the return stub
    std::vector<uc_context*> contexts;
    std::string last_import = "(none)";
    bool faulted = false;
    std::string fault_line;

    // The watchdog.
    std::thread watchdog;
    std::mutex watchdog_mutex;
    std::condition_variable watchdog_wake;
    bool watchdog_quit = false;
    std::atomic<std::int64_t> deadline_ns{0};
    std::atomic<bool> watchdog_fired{false};
    const char* current_call = "";

    // --- Memory --------------------------------------------------------------
    void MapRegion(Region& r, std::uint32_t base, std::uint32_t size);
    void Release();
    std::uint8_t* Host(std::uint32_t guest, std::uint32_t length);
    std::uint8_t* HostOrFault(std::uint32_t guest, std::uint32_t length, const char* what);
    std::uint32_t Read32(std::uint32_t guest);
    void Write32(std::uint32_t guest, std::uint32_t value);
    std::uint32_t Reg(int reg);
    void SetReg(int reg, std::uint32_t value);
    void SetCarry(bool carry);
    std::uint32_t DeviceGuest(PVOID host, std::uint32_t length);
    std::uint8_t* DeviceHost(std::uint32_t guest, std::uint32_t length);

    // --- Loading -------------------------------------------------------------
    void Load();
    void BuildStubs();
    void InstallHooks();

    // --- Faults --------------------------------------------------------------
    void Fault(const std::string& what, std::uint32_t guest_address);
    std::string Where(std::uint32_t guest_address) const;

    // --- Calling the image ---------------------------------------------------
    std::uint32_t Call(std::uint32_t function, std::initializer_list<std::uint32_t> args, const char* what);
    void WatchdogLoop();

    // --- The entry points as the port driver sees them -----------------------
    ULONG DriverEntry(PVOID argument1, PVOID argument2);
    ULONG FindAdapter(PVOID ext, PVOID context, PVOID bus, char* arguments,
                      PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again);
    BOOLEAN StartIo(PVOID ext, PSCSI_REQUEST_BLOCK srb);
    BOOLEAN RunRoutine(std::uint32_t routine, const char* what);
    PVOID HostRoutine(std::uint32_t guest, bool timer);

    // --- Requests ------------------------------------------------------------
    SrbSlot* SlotByGuest(std::uint32_t guest_srb);
    SrbSlot* SlotByHost(const SCSI_REQUEST_BLOCK* srb);
    SrbSlot& TakeSlot(SCSI_REQUEST_BLOCK* srb);
    void SyncSrbBack(SrbSlot& slot, bool with_data);
    void SyncAllBack(bool with_data);
    void RefreshRecordView();
    PVOID HostExtension(std::uint32_t guest);

    // --- Imports and services -------------------------------------------------
    void OnStub(std::uint32_t address);
    void OnImport(const StubImport& import);
    std::uint64_t ServeImport(ImportId id, const std::uint32_t* a);
    void Notification(const std::uint32_t* a);
    void OnInterrupt(std::uint32_t number);
    void OnSocketServices();
    void WindowCopy(bool read);
};

namespace {
thread_local std::vector<Runner::Impl*> g_runners;
Runner::Impl& Current()
{
    if (g_runners.empty()) {
        std::fprintf(stderr, "pcata image runner: an entry point called with no image loaded\n");
        std::abort();
    }
    return *g_runners.back();
}

// Host entry points handed to the simulated port driver in place of the
// image's; each runs the image's routine in the emulator.
ULONG FindAdapterThunk(PVOID ext, PVOID context, PVOID bus, char* arguments,
                       PPORT_CONFIGURATION_INFORMATION config, BOOLEAN* again)
{
    return Current().FindAdapter(ext, context, bus, arguments, config, again);
}
BOOLEAN InitializeThunk(PVOID)
{
    Runner::Impl& r = Current();
    return static_cast<BOOLEAN>(r.Call(r.registered.HwInitialize, {kExtension}, "HwInitialize"));
}
void DmaStartedThunk(PVOID)
{
    Runner::Impl& r = Current();
    r.Call(r.registered.HwDmaStarted, {kExtension}, "HwDmaStarted");
}
BOOLEAN StartIoThunk(PVOID ext, PSCSI_REQUEST_BLOCK srb) { return Current().StartIo(ext, srb); }
BOOLEAN InterruptThunk(PVOID)
{
    Runner::Impl& r = Current();
    return static_cast<BOOLEAN>(r.Call(r.registered.HwInterrupt, {kExtension}, "HwInterrupt"));
}
BOOLEAN ResetBusThunk(PVOID, ULONG path)
{
    Runner::Impl& r = Current();
    return static_cast<BOOLEAN>(r.Call(r.registered.HwResetBus, {kExtension, path}, "HwResetBus"));
}
BOOLEAN AdapterStateThunk(PVOID, PVOID context, BOOLEAN save)
{
    Runner::Impl& r = Current();
    const std::uint32_t guest_context = context ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context)) : 0;
    return static_cast<BOOLEAN>(r.Call(r.registered.HwAdapterState, {kExtension, guest_context, save}, "HwAdapterState"));
}
template <int N>
BOOLEAN DeferredThunk(PVOID)
{
    Runner::Impl& r = Current();
    return r.RunRoutine(r.deferred_routines[N], "CallDisableInterrupts routine");
}
template <int N>
void TimerThunk(PVOID)
{
    Runner::Impl& r = Current();
    r.RunRoutine(r.timer_routines[N], "timer routine");
}
constexpr PHW_INITIALIZE kDeferredThunks[kRoutineSlots] = {DeferredThunk<0>, DeferredThunk<1>, DeferredThunk<2>,
                                                           DeferredThunk<3>};
constexpr PHW_TIMER kTimerThunks[kRoutineSlots] = {TimerThunk<0>, TimerThunk<1>, TimerThunk<2>, TimerThunk<3>};

void CodeHook(uc_engine*, std::uint64_t address, std::uint32_t, void* user)
{
    static_cast<Runner::Impl*>(user)->OnStub(static_cast<std::uint32_t>(address));
}

void InterruptHook(uc_engine*, std::uint32_t number, void* user)
{
    static_cast<Runner::Impl*>(user)->OnInterrupt(number);
}

bool InvalidMemoryHook(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user)
{
    auto* r = static_cast<Runner::Impl*>(user);
    const char* kind = "an access";
    switch (type) {
    case UC_MEM_READ_UNMAPPED: kind = "a read"; break;
    case UC_MEM_WRITE_UNMAPPED: kind = "a write"; break;
    case UC_MEM_FETCH_UNMAPPED: kind = "an instruction fetch"; break;
    case UC_MEM_WRITE_PROT: kind = "a write to protected memory"; break;
    case UC_MEM_READ_PROT: kind = "a read of protected memory"; break;
    case UC_MEM_FETCH_PROT: kind = "a fetch from non-executable memory"; break;
    default: break;
    }
    std::uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    r->Fault(std::string(kind) + " of " + std::to_string(size) + " bytes outside the image's memory at " +
                 Hex(address) + ", by the instruction at " + r->Where(eip),
             static_cast<std::uint32_t>(address));
    return false;
}

std::uint32_t InHook(uc_engine* uc, std::uint32_t port, int size, void* user)
{
    auto* r = static_cast<Runner::Impl*>(user);
    ++r->stats.port_instructions;
    if (size == 1 && (port == kControllerIndexPort || port == kControllerDataPort)) {
        return PlatformReadControllerPort(static_cast<USHORT>(port));
    }
    std::uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    r->Fault("an in from port " + Hex(port, 4) + ", which nothing answers", eip);
    return 0xFFFFFFFFu;
}

void OutHook(uc_engine* uc, std::uint32_t port, int size, std::uint32_t value, void* user)
{
    auto* r = static_cast<Runner::Impl*>(user);
    ++r->stats.port_instructions;
    if (size == 1 && (port == kControllerIndexPort || port == kControllerDataPort)) {
        PlatformWriteControllerPort(static_cast<USHORT>(port), static_cast<UCHAR>(value));
        return;
    }
    std::uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    r->Fault("an out to port " + Hex(port, 4) + ", which nothing answers", eip);
}

}  // namespace

// --- Construction ------------------------------------------------------------------

Runner::Impl::Impl(sim::Machine& m, const std::string& path, RunnerOptions o)
    : machine(m), port(m.impl()), options(o), pe(LoadPeFile(path))
{
    try {
        Load();
    } catch (...) {
        Release();  // no destructor runs for a half-built runner
        throw;
    }
    g_runners.push_back(this);
    machine.SetDriverEntry([this](PVOID a1, PVOID a2) { return DriverEntry(a1, a2); });
    watchdog = std::thread([this] { WatchdogLoop(); });
}

Runner::Impl::~Impl()
{
    {
        std::lock_guard<std::mutex> lock(watchdog_mutex);
        watchdog_quit = true;
    }
    watchdog_wake.notify_all();
    if (watchdog.joinable()) watchdog.join();
    auto it = std::find(g_runners.begin(), g_runners.end(), this);
    if (it != g_runners.end()) g_runners.erase(it);
    Release();
}

void Runner::Impl::Release()
{
    for (uc_context* c : contexts) uc_context_free(c);
    contexts.clear();
    if (uc) uc_close(uc);
    uc = nullptr;
    for (const auto& [p, n] : allocations) ::munmap(p, n);
    allocations.clear();
}

void Runner::Impl::MapRegion(Region& r, std::uint32_t base, std::uint32_t size)
{
    size = (size + kPage - 1) & ~(kPage - 1);
    // Anonymous pages: zero, and only the pages the image touches cost anything.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* host = static_cast<std::uint8_t*>(p);
    allocations.emplace_back(host, size);
    if (uc_mem_map_ptr(uc, base, size, UC_PROT_ALL, host) != UC_ERR_OK) {
        throw ImageError("the emulator refused guest memory at " + Hex(base));
    }
    r = Region{base, size, host};
}

void Runner::Impl::Load()
{
    if (pe.subsystem != kPeSubsystemNative) throw ImageError("not a native (kernel-mode) image");
    if (pe.relocations.empty() && pe.reloc_directory_size == 0) {
        throw ImageError("the image has no base relocations: it cannot be loaded away from its base");
    }
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK) throw ImageError("the emulator could not start");

    MapRegion(image_region, kImageLoad, pe.size_of_image);
    MapRegion(stack_region, kStackBase, kStackSize);
    MapRegion(arena_region, kArenaBase, kArenaSize);
    std::memcpy(image_region.host, pe.bytes.data(), std::min<std::size_t>(pe.size_of_headers, pe.bytes.size()));
    for (const PeSection& s : pe.sections) {
        const std::uint32_t n = std::min(s.raw_size, std::max(s.virtual_size, s.raw_size));
        if (n) std::memcpy(image_region.host + s.virtual_address, pe.bytes.data() + s.raw_offset, n);
    }
    const std::uint32_t delta = kImageLoad - pe.image_base;
    for (std::uint32_t rva : pe.relocations) {
        if (rva + 4 > image_region.size) throw ImageError("a relocation outside the image");
        std::uint32_t v;
        std::memcpy(&v, image_region.host + rva, 4);
        v += delta;
        std::memcpy(image_region.host + rva, &v, 4);
    }
    BuildStubs();
    InstallHooks();
}

void Runner::Impl::BuildStubs()
{
    if (uc_mem_map(uc, kStubBase, kStubSize, UC_PROT_ALL) != UC_ERR_OK) throw ImageError("no room for the stubs");
    std::vector<std::uint8_t> code(kStubSize, kInt3);
    for (const PeImport& imp : pe.imports) {
        if (!SameDll(imp.dll, kServedDll)) {
            throw ImageError("the image imports " + imp.dll + "!" + imp.name + ": only " + kServedDll +
                             " is a port driver");
        }
        if (imp.name.empty()) throw ImageError("the image imports ordinal " + std::to_string(imp.ordinal) + " by number");
        if (stubs.size() >= kMaxImports) throw ImageError("too many imports");
        const std::uint32_t index = static_cast<std::uint32_t>(stubs.size());
        const std::uint32_t stub = kStubBase + index * kStubSlot;
        StubImport si;
        si.name = imp.name;
        std::uint8_t* at = code.data() + index * kStubSlot;
        const ServedImport* served = nullptr;
        for (const ServedImport& s : kServed) {
            if (imp.name == s.name) served = &s;
        }
        if (served) {
            si.id = served->id;
            if (served->argument_bytes) {
                at[0] = kRetN;
                at[1] = static_cast<std::uint8_t>(served->argument_bytes);
                at[2] = static_cast<std::uint8_t>(served->argument_bytes >> 8);
            } else {
                at[0] = kRet;
            }
            // The 32-bit copy entries inside the byte-wide copy routines.
            if (si.id == ImportId::ReadRegisterBufferUchar || si.id == ImportId::WriteRegisterBufferUchar) {
                const std::uint32_t entry = si.id == ImportId::ReadRegisterBufferUchar ? win9x::kReadCopyEntry
                                                                                      : win9x::kWriteCopyEntry;
                std::memcpy(at + entry, kCopyEntryCode, sizeof kCopyEntryCode);
                at[entry + 10] = kRetN;
                at[entry + 11] = 12;
                at[entry + 12] = 0;
                (si.id == ImportId::ReadRegisterBufferUchar ? read_copy_stub : write_copy_stub) =
                    static_cast<int>(index);
            }
        }
        stubs.push_back(si);
        if (imp.iat_rva + 4 > image_region.size) throw ImageError("an import slot outside the image");
        std::memcpy(image_region.host + imp.iat_rva, &stub, 4);
    }
    code[kSocketServicesStub - kStubBase] = kRet;
    code[kReturnStub - kStubBase] = kHlt;
    uc_mem_write(uc, kStubBase, code.data(), code.size());
}

void Runner::Impl::InstallHooks()
{
    uc_hook h;
    auto add = [&](uc_err err) {
        if (err != UC_ERR_OK) throw ImageError(std::string("the emulator refused a hook: ") + uc_strerror(err));
        hooks.push_back(h);
    };
    add(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(CodeHook), this, kStubBase,
                    kStubBase + kStubSize - 1));
    add(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(InterruptHook), this, 1, 0));
    add(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(InvalidMemoryHook), this, 1, 0));
    add(uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(InHook), this, 1, 0, UC_X86_INS_IN));
    add(uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(OutHook), this, 1, 0, UC_X86_INS_OUT));
}

// --- Memory -------------------------------------------------------------------------

std::uint8_t* Runner::Impl::Host(std::uint32_t guest, std::uint32_t length)
{
    for (const Region* r : {&arena_region, &stack_region, &image_region}) {
        if (guest >= r->base && guest - r->base <= r->size && r->size - (guest - r->base) >= length) {
            return r->host + (guest - r->base);
        }
    }
    return nullptr;
}

std::uint8_t* Runner::Impl::HostOrFault(std::uint32_t guest, std::uint32_t length, const char* what)
{
    if (std::uint8_t* d = DeviceHost(guest, length)) return d;
    std::uint8_t* p = Host(guest, length);
    if (!p) {
        Fault(std::string(what) + " " + Hex(guest) + " (" + std::to_string(length) +
                  " bytes) lies outside the image's memory",
              guest);
    }
    return p;
}

std::uint32_t Runner::Impl::Read32(std::uint32_t guest)
{
    std::uint32_t v = 0;
    if (const std::uint8_t* p = Host(guest, 4)) std::memcpy(&v, p, 4);
    return v;
}

void Runner::Impl::Write32(std::uint32_t guest, std::uint32_t value)
{
    if (std::uint8_t* p = Host(guest, 4)) std::memcpy(p, &value, 4);
}

std::uint32_t Runner::Impl::Reg(int reg)
{
    std::uint32_t v = 0;
    uc_reg_read(uc, reg, &v);
    return v;
}

void Runner::Impl::SetReg(int reg, std::uint32_t value) { uc_reg_write(uc, reg, &value); }

void Runner::Impl::SetCarry(bool carry)
{
    std::uint32_t flags = Reg(UC_X86_REG_EFLAGS);
    flags = carry ? (flags | kCarryFlag) : (flags & ~kCarryFlag);
    SetReg(UC_X86_REG_EFLAGS, flags);
}

std::uint32_t Runner::Impl::DeviceGuest(PVOID host, std::uint32_t length)
{
    auto* h = static_cast<std::uint8_t*>(host);
    for (DeviceMemory& d : device_memory) {
        if (d.host == h && length <= ((d.length + kPage - 1) & ~(kPage - 1))) {
            std::memcpy(Host(d.guest, d.length), d.host, d.length);  // as the card holds it now
            return d.guest;
        }
    }
    const std::uint32_t pages = (length + kPage - 1) / kPage;
    if (length == 0 || device_pages_used + pages > kDevicePageCount) {
        Fault("the port mapped more device memory than the runner has room for", 0);
        return 0;
    }
    DeviceMemory d{h, length, kDevicePages + device_pages_used * kPage};
    device_pages_used += pages;
    std::memcpy(Host(d.guest, length), h, length);
    device_memory.push_back(d);
    return d.guest;
}

std::uint8_t* Runner::Impl::DeviceHost(std::uint32_t guest, std::uint32_t length)
{
    for (const DeviceMemory& d : device_memory) {
        if (guest >= d.guest && guest - d.guest <= d.length && d.length - (guest - d.guest) >= length) {
            return d.host + (guest - d.guest);
        }
    }
    return nullptr;
}

// --- Faults ---------------------------------------------------------------------------

std::string Runner::Impl::Where(std::uint32_t guest) const
{
    std::string text = Hex(guest);
    if (guest >= kImageLoad && guest < kImageLoad + image_region.size) {
        text += " (image+" + Hex(guest - kImageLoad, 4) + ")";
    } else if (guest >= kStubBase && guest < kStubBase + kStubSize) {
        const std::uint32_t index = (guest - kStubBase) / kStubSlot;
        if (index < stubs.size()) text += " (in " + stubs[index].name + ")";
    }
    return text;
}

void Runner::Impl::Fault(const std::string& what, std::uint32_t)
{
    if (!faulted) {
        faulted = true;
        fault_line = "image fault: " + what + "; last import called: " + last_import;
    }
    uc_emu_stop(uc);
}

// --- Calling the image ------------------------------------------------------------------

void Runner::Impl::WatchdogLoop()
{
    std::unique_lock<std::mutex> lock(watchdog_mutex);
    while (!watchdog_quit) {
        watchdog_wake.wait_for(lock, std::chrono::milliseconds(5));
        const std::int64_t deadline = deadline_ns.load();
        if (deadline == 0 || watchdog_fired.load()) continue;
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        if (now > deadline) {
            watchdog_fired = true;
            uc_emu_stop(uc);
        }
    }
}

std::uint32_t Runner::Impl::Call(std::uint32_t function, std::initializer_list<std::uint32_t> args, const char* what)
{
    if (faulted) {
        if (depth == 0) throw ImageFault(fault_line);
        return 0;
    }
    ++stats.entry_calls;
    std::uint32_t esp = kStackTop;
    if (depth > 0) {
        if (contexts.size() < static_cast<std::size_t>(depth)) {
            uc_context* c = nullptr;
            uc_context_alloc(uc, &c);
            contexts.push_back(c);
        }
        uc_context_save(uc, contexts[depth - 1]);
        esp = (Reg(UC_X86_REG_ESP) - 0x200) & ~0xFu;
        if (esp < kStackBase + 0x1000) {
            Fault(std::string("the stack ran out calling ") + what, esp);
            uc_context_restore(uc, contexts[depth - 1]);
            return 0;
        }
    } else {
        current_call = what;
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        watchdog_fired = false;
        deadline_ns = now + static_cast<std::int64_t>(options.watchdog_ms) * 1'000'000;
    }
    for (auto it = std::rbegin(args); it != std::rend(args); ++it) {
        esp -= 4;
        Write32(esp, *it);
    }
    esp -= 4;
    Write32(esp, kReturnStub);
    SetReg(UC_X86_REG_ESP, esp);
    SetReg(UC_X86_REG_EBP, 0);
    ++depth;
    returned = false;
    const uc_err err = uc_emu_start(uc, function, kNoEnd, 0, 0);
    const bool came_back = returned;
    returned = false;
    --depth;
    const std::uint32_t eax = Reg(UC_X86_REG_EAX);
    const std::uint32_t eip = Reg(UC_X86_REG_EIP);
    if (!faulted) {
        if (watchdog_fired) {
            Fault(std::string("watchdog: ") + current_call + " did not return within " +
                      std::to_string(options.watchdog_ms) + " ms; stopped at " + Where(eip),
                  eip);
        } else if (err != UC_ERR_OK) {
            Fault(std::string(uc_strerror(err)) + " in " + what + " at " + Where(eip), eip);
        } else if (!came_back) {
            Fault(std::string(what) + " stopped at " + Where(eip) + " without returning", eip);
        }
    }
    if (depth > 0) {
        uc_context_restore(uc, contexts[depth - 1]);
    } else {
        deadline_ns = 0;
    }
    RefreshRecordView();
    if (faulted) {
        if (depth == 0) throw ImageFault(fault_line);
        uc_emu_stop(uc);
        return 0;
    }
    return eax;
}

BOOLEAN Runner::Impl::RunRoutine(std::uint32_t routine, const char* what)
{
    const BOOLEAN result = static_cast<BOOLEAN>(Call(routine, {kExtension}, what));
    SyncAllBack(false);
    return result;
}

PVOID Runner::Impl::HostRoutine(std::uint32_t guest, bool timer)
{
    if (guest == 0) return nullptr;
    auto& table = timer ? timer_routines : deferred_routines;
    for (int i = 0; i < kRoutineSlots; ++i) {
        if (table[i] == guest || table[i] == 0) {
            table[i] = guest;
            return timer ? reinterpret_cast<PVOID>(kTimerThunks[i]) : reinterpret_cast<PVOID>(kDeferredThunks[i]);
        }
    }
    Fault("more deferred routines than the runner can tell apart", guest);
    return nullptr;
}

// --- Entry points -------------------------------------------------------------------------

ULONG Runner::Impl::DriverEntry(PVOID argument1, PVOID argument2)
{
    const auto a1 = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument1));
    const auto a2 = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument2));
    return Call(kImageLoad + pe.entry_rva, {a1, a2}, "DriverEntry");
}

PVOID Runner::Impl::HostExtension(std::uint32_t guest)
{
    if (guest == kExtension && host_extension) return host_extension;
    return HostToken(guest);
}

ULONG Runner::Impl::FindAdapter(PVOID ext, PVOID context, PVOID bus, char* arguments,
                                PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again)
{
    host_extension = ext;
    if (!extension_ready && ext) {
        // The port's record in front of the adapter record, as the port built it.
        std::memcpy(Host(kArenaBase, kHeaderBytes), static_cast<std::uint8_t*>(ext) - kHeaderBytes, kHeaderBytes);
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
    std::memcpy(&c.NumberOfBuses, &config->NumberOfBuses,
                offsetof(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets) + 1 -
                    offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfBuses));
    std::memcpy(Host(kConfig, sizeof c), &c, sizeof c);
    const std::uint32_t range_bytes = config->NumberOfAccessRanges * sizeof(ACCESS_RANGE) + kGuard;
    auto* host_ranges = reinterpret_cast<std::uint8_t*>(config->AccessRanges);
    std::memcpy(Host(kRanges, range_bytes), host_ranges, range_bytes);
    *Host(kAgain, 1) = again ? *again : 0;
    std::uint32_t guest_arguments = 0;
    std::size_t argument_length = 0;
    if (arguments) {
        argument_length = std::strlen(arguments);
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
    if (c.AccessRanges != kRanges) config->AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[1]>(HostToken(c.AccessRanges));
    std::memcpy(&config->NumberOfBuses, &c.NumberOfBuses,
                offsetof(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets) + 1 -
                    offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfBuses));
    std::memcpy(host_ranges, Host(kRanges, range_bytes), range_bytes);
    if (again) *again = *Host(kAgain, 1);
    if (arguments) std::memcpy(arguments, Host(kArguments, static_cast<std::uint32_t>(argument_length + 1)), argument_length + 1);
    return status;
}

BOOLEAN Runner::Impl::StartIo(PVOID, PSCSI_REQUEST_BLOCK srb)
{
    std::uint32_t guest_srb = 0;
    if (srb) {
        SrbSlot& slot = TakeSlot(srb);
        guest_srb = slot.guest_srb;
    }
    const auto result = static_cast<BOOLEAN>(Call(registered.HwStartIo, {kExtension, guest_srb}, "HwStartIo"));
    SyncAllBack(false);
    return result;
}

// --- Requests ------------------------------------------------------------------------------

SrbSlot* Runner::Impl::SlotByGuest(std::uint32_t guest_srb)
{
    for (SrbSlot& s : slots) {
        if (s.host && s.guest_srb == guest_srb) return &s;
    }
    return nullptr;
}

SrbSlot* Runner::Impl::SlotByHost(const SCSI_REQUEST_BLOCK* srb)
{
    for (SrbSlot& s : slots) {
        if (s.host == srb) return &s;
    }
    return nullptr;
}

SrbSlot& Runner::Impl::TakeSlot(SCSI_REQUEST_BLOCK* srb)
{
    SrbSlot* slot = SlotByHost(srb);
    for (std::size_t i = 0; !slot && i < slots.size(); ++i) {
        sim::Request* r = slots[i].host ? port.FindRequest(slots[i].host) : nullptr;
        if (!slots[i].host || !r || r->completed()) slot = &slots[i];
    }
    if (!slot) throw std::runtime_error("the image runner has no room for another outstanding request");
    const auto index = static_cast<std::uint32_t>(slot - slots.data());
    sim::Request* request = port.FindRequest(srb);
    *slot = SrbSlot{};
    slot->host = srb;
    slot->guest_srb = kSrbSlots + index * kSrbSlotSize;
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
        const std::uint32_t length = request ? static_cast<std::uint32_t>(request->impl().data_length)
                                             : srb->DataTransferLength;
        if (length > kDataCapacity) throw std::runtime_error("a request buffer larger than the image runner holds");
        slot->guest_data = kDataSlots + index * kDataSlotSize + kPage;
        slot->data_length = length;
        std::memcpy(Host(slot->guest_data - kGuard, length + 2 * kGuard),
                    static_cast<std::uint8_t*>(srb->DataBuffer) - kGuard, length + 2 * kGuard);
        g.DataBuffer = slot->guest_data;
    }
    if (srb->SenseInfoBuffer) {
        slot->guest_sense = slot->guest_srb + kSlotSense + kGuard;
        slot->sense_length = request ? static_cast<std::uint32_t>(request->impl().sense_length)
                                     : srb->SenseInfoBufferLength;
        std::memcpy(Host(slot->guest_sense - kGuard, slot->sense_length + 2 * kGuard),
                    static_cast<std::uint8_t*>(srb->SenseInfoBuffer) - kGuard, slot->sense_length + 2 * kGuard);
        g.SenseInfoBuffer = slot->guest_sense;
    }
    if (srb->NextSrb) g.NextSrb = 0xFFFFFFFFu;
    std::memcpy(Host(slot->guest_srb, sizeof g), &g, sizeof g);
    // The port driver's own record of the request, linked behind the SRB.
    slot->has_record = request && request->impl().has_record;
    std::uint8_t* record = Host(slot->guest_srb + kSlotRecord, win9x::kRequestRecordSize);
    std::memset(record, 0, win9x::kRequestRecordSize);
    Write32(slot->guest_srb + win9x::kRequestRecordLink, slot->has_record ? slot->guest_srb + kSlotRecord : 0);
    if (slot->has_record) {
        const sim::Request::Impl& r = request->impl();
        std::memcpy(record + win9x::kRecordTimeout0, &r.record_timeout[0], 2);
        std::memcpy(record + win9x::kRecordTimeout1, &r.record_timeout[1], 2);
        std::memcpy(record + win9x::kRecordByteCount, &r.record_byte_count, 4);
    }
    return *slot;
}

void Runner::Impl::SyncSrbBack(SrbSlot& slot, bool with_data)
{
    sim::Request* request = port.FindRequest(slot.host);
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
        std::memcpy(static_cast<std::uint8_t*>(srb->SenseInfoBuffer) - kGuard,
                    Host(slot.guest_sense - kGuard, slot.sense_length + 2 * kGuard), slot.sense_length + 2 * kGuard);
    }
    if (with_data && slot.guest_data && srb->DataBuffer) {
        std::memcpy(static_cast<std::uint8_t*>(srb->DataBuffer) - kGuard,
                    Host(slot.guest_data - kGuard, slot.data_length + 2 * kGuard), slot.data_length + 2 * kGuard);
    }
    if (slot.has_record) {
        const std::uint8_t* record = Host(slot.guest_srb + kSlotRecord, win9x::kRequestRecordSize);
        std::memcpy(&request->impl().record_timeout[0], record + win9x::kRecordTimeout0, 2);
        std::memcpy(&request->impl().record_timeout[1], record + win9x::kRecordTimeout1, 2);
    }
}

void Runner::Impl::SyncAllBack(bool with_data)
{
    for (SrbSlot& s : slots) {
        if (s.host) SyncSrbBack(s, with_data);
    }
}

void Runner::Impl::RefreshRecordView()
{
    if (!host_extension || !extension_ready) return;
    // Only a record of this driver's shape has a host view: the port gave
    // the host side room for one only then.
    if (registered.DeviceExtensionSize != sizeof(win9x::AdapterRecord32)) return;
    auto* host = static_cast<AdapterRecord*>(host_extension);
    const std::uint8_t* guest = Host(kExtension, sizeof(win9x::AdapterRecord32));
    const auto address = [&](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, guest + offset, 4);
        return v;
    };
#define PCATA_VIEW_Value(name)                                                                          \
    static_assert(sizeof(host->name) == sizeof(win9x::AdapterRecord32::name));                          \
    std::memcpy(&host->name, guest + offsetof(win9x::AdapterRecord32, name), sizeof(host->name));
#define PCATA_VIEW_Address(name) ViewAddress(host->name, address(offsetof(win9x::AdapterRecord32, name)));
#define PCATA_VIEW(name, kind) PCATA_VIEW_##kind(name)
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
                if (s.host && s.guest_data && v >= s.guest_data && v <= s.guest_data + s.data_length) {
                    h = reinterpret_cast<std::uintptr_t>(s.host->DataBuffer) + (v - s.guest_data);
                }
            }
        }
        if constexpr (std::is_pointer_v<T>) {
            field = reinterpret_cast<T>(h);
        } else {
            field = static_cast<T>(h);
        }
    };
    WIN9X_RECORD_FIELDS(PCATA_VIEW)
#undef PCATA_VIEW
#undef PCATA_VIEW_Address
#undef PCATA_VIEW_Value
    if (!extension_guard_reported) {
        const std::uint8_t* guard = Host(kExtension + registered.DeviceExtensionSize, kGuard);
        for (std::size_t i = 0; guard && i < kGuard; ++i) {
            if (guard[i] != kGuardFill) {
                extension_guard_reported = true;
                port.monitor.Violation("the image wrote past the end of its device extension");
                break;
            }
        }
    }
}

// --- Imports ---------------------------------------------------------------------------------

void Runner::Impl::OnStub(std::uint32_t address)
{
    const std::uint32_t offset = address - kStubBase;
    const std::uint32_t index = offset / kStubSlot;
    const std::uint32_t within = offset % kStubSlot;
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
    if (within == 0) {
        OnImport(stubs[index]);
    } else if (static_cast<int>(index) == read_copy_stub && within == win9x::kReadCopyEntry + 10) {
        WindowCopy(true);
    } else if (static_cast<int>(index) == write_copy_stub && within == win9x::kWriteCopyEntry + 10) {
        WindowCopy(false);
    }
}

void Runner::Impl::OnImport(const StubImport& import)
{
    const std::uint32_t esp = Reg(UC_X86_REG_ESP);
    const std::uint32_t caller = Read32(esp);
    if (import.id == ImportId::Unknown) {
        Fault("a call to " + std::string(kServedDll) + "!" + import.name + ", an import the runner does not serve, from " +
                  Where(caller),
              caller);
        return;
    }
    last_import = import.name;
    ++stats.import_calls;
    const auto* args = reinterpret_cast<const std::uint32_t*>(Host(esp + 4, 32));
    if (!args) {
        Fault("the stack of a call to " + import.name + " lies outside the image's memory", esp);
        return;
    }
    std::uint32_t a[8];
    std::memcpy(a, args, sizeof a);
    const std::uint64_t result = ServeImport(import.id, a);
    if (faulted) return;
    SetReg(UC_X86_REG_EAX, static_cast<std::uint32_t>(result));
    if (import.id == ImportId::ConvertUlong) SetReg(UC_X86_REG_EDX, static_cast<std::uint32_t>(result >> 32));
}

std::uint64_t Runner::Impl::ServeImport(ImportId id, const std::uint32_t* a)
{
    switch (id) {
    case ImportId::Initialize: {
        const std::uint8_t* hid = HostOrFault(a[2], sizeof registered, "HW_INITIALIZATION_DATA at");
        if (!hid) return 0;
        std::memcpy(&registered, hid, sizeof registered);
        HW_INITIALIZATION_DATA& h = host_registration;
        h = HW_INITIALIZATION_DATA{};
        h.HwInitializationDataSize = registered.HwInitializationDataSize;
        h.AdapterInterfaceType = static_cast<INTERFACE_TYPE>(registered.AdapterInterfaceType);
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
        if (registered.DeviceExtensionSize > kExtensionCapacity) {
            Fault("a device extension of " + std::to_string(registered.DeviceExtensionSize) +
                      " bytes, more than the runner has room for",
                  a[2]);
            return 0;
        }
        h.SpecificLuExtensionSize = registered.SpecificLuExtensionSize;
        h.SrbExtensionSize = registered.SrbExtensionSize;
        h.NumberOfAccessRanges = registered.NumberOfAccessRanges;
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
        return ScsiPortInitialize(HostToken(a[0]), HostToken(a[1]), &h, HostToken(a[3]));
    }
    case ImportId::ConvertUlong:
        return ScsiPortConvertUlongToPhysicalAddress(a[0]);
    case ImportId::GetDeviceBase: {
        const std::uint64_t physical = a[3] | (static_cast<std::uint64_t>(a[4]) << 32);
        PVOID base = ScsiPortGetDeviceBase(HostExtension(a[0]), static_cast<INTERFACE_TYPE>(a[1]), a[2], physical,
                                           a[5], static_cast<BOOLEAN>(a[6]));
        if (!base) return 0;
        if (a[6]) return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base));  // an I/O token
        return DeviceGuest(base, a[5]);
    }
    case ImportId::FreeDeviceBase: {
        std::uint8_t* device = DeviceHost(a[1], 1);
        ScsiPortFreeDeviceBase(HostExtension(a[0]), device ? static_cast<PVOID>(device) : HostToken(a[1]));
        return 0;
    }
    case ImportId::ReadPortUchar:
        return ScsiPortReadPortUchar(static_cast<PUCHAR>(HostToken(a[0])));
    case ImportId::WritePortUchar:
        ScsiPortWritePortUchar(static_cast<PUCHAR>(HostToken(a[0])), static_cast<UCHAR>(a[1]));
        return 0;
    case ImportId::ReadPortUshort:
        return ScsiPortReadPortUshort(static_cast<PUSHORT>(HostToken(a[0])));
    case ImportId::ReadPortBufferUshort:
    case ImportId::WritePortBufferUshort:
    case ImportId::ReadPortBufferUlong:
    case ImportId::WritePortBufferUlong: {
        const bool wide = id == ImportId::ReadPortBufferUlong || id == ImportId::WritePortBufferUlong;
        const std::uint64_t bytes = static_cast<std::uint64_t>(a[2]) * (wide ? 4 : 2);
        if (bytes > kArenaSize) {
            Fault("a port buffer call of " + std::to_string(a[2]) + " units", a[1]);
            return 0;
        }
        void* buffer = a[2] ? HostOrFault(a[1], static_cast<std::uint32_t>(bytes), "a port buffer at") : nullptr;
        if (a[2] && !buffer) return 0;
        switch (id) {
        case ImportId::ReadPortBufferUshort:
            ScsiPortReadPortBufferUshort(static_cast<PUSHORT>(HostToken(a[0])), static_cast<PUSHORT>(buffer), a[2]);
            break;
        case ImportId::WritePortBufferUshort:
            ScsiPortWritePortBufferUshort(static_cast<PUSHORT>(HostToken(a[0])), static_cast<PUSHORT>(buffer), a[2]);
            break;
        case ImportId::ReadPortBufferUlong:
            ScsiPortReadPortBufferUlong(static_cast<PULONG>(HostToken(a[0])), static_cast<PULONG>(buffer), a[2]);
            break;
        default:
            ScsiPortWritePortBufferUlong(static_cast<PULONG>(HostToken(a[0])), static_cast<PULONG>(buffer), a[2]);
            break;
        }
        return 0;
    }
    case ImportId::ReadRegisterBufferUchar:
    case ImportId::WriteRegisterBufferUchar: {
        if (a[2] == 0) return 0;
        auto* reg = HostOrFault(a[0], a[2], "a register buffer at");
        auto* buffer = HostOrFault(a[1], a[2], "a buffer at");
        if (!reg || !buffer) return 0;
        if (id == ImportId::ReadRegisterBufferUchar) {
            ScsiPortReadRegisterBufferUchar(reg, buffer, a[2]);
        } else {
            ScsiPortWriteRegisterBufferUchar(reg, buffer, a[2]);
        }
        return 0;
    }
    case ImportId::MoveMemory: {
        if (a[2] == 0) return 0;
        auto* to = HostOrFault(a[0], a[2], "a copy destination at");
        auto* from = HostOrFault(a[1], a[2], "a copy source at");
        if (to && from) ScsiPortMoveMemory(to, from, a[2]);
        return 0;
    }
    case ImportId::StallExecution:
        ScsiPortStallExecution(a[0]);
        return 0;
    case ImportId::Notification:
        Notification(a);
        return 0;
    case ImportId::CompleteRequest:
        SyncAllBack(true);
        ScsiPortCompleteRequest(HostExtension(a[0]), static_cast<UCHAR>(a[1]), static_cast<UCHAR>(a[2]),
                                static_cast<UCHAR>(a[3]), static_cast<UCHAR>(a[4]));
        return 0;
    case ImportId::LogError: {
        SrbSlot* s = a[1] ? SlotByGuest(a[1]) : nullptr;
        PSCSI_REQUEST_BLOCK srb = a[1] ? (s ? s->host : static_cast<PSCSI_REQUEST_BLOCK>(HostToken(a[1]))) : nullptr;
        ScsiPortLogError(HostExtension(a[0]), srb, static_cast<UCHAR>(a[2]), static_cast<UCHAR>(a[3]),
                         static_cast<UCHAR>(a[4]), a[5], a[6]);
        return 0;
    }
    case ImportId::Unknown:
        break;
    }
    return 0;
}

void Runner::Impl::Notification(const std::uint32_t* a)
{
    const auto type = static_cast<SCSI_NOTIFICATION_TYPE>(a[0]);
    PVOID ext = HostExtension(a[1]);
    switch (type) {
    case RequestComplete: {
        SrbSlot* s = SlotByGuest(a[2]);
        if (s) SyncSrbBack(*s, true);
        ScsiPortNotification(type, ext, s ? s->host : static_cast<PSCSI_REQUEST_BLOCK>(HostToken(a[2])));
        break;
    }
    case CallDisableInterrupts:
    case CallEnableInterrupts:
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
    PVOID w = host_window ? static_cast<PVOID>(host_window) : HostToken(window);
    if (read) {
        PlatformWindowCopyIn(w, host_buffer, bytes / 4);
    } else {
        PlatformWindowCopyOut(w, host_buffer, bytes / 4);
    }
}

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
    if (regs.AH == SS_INQUIRE_ADAPTER) regs.Buffer = Host(edi, 2);
    const BOOLEAN carry = W9xCallSocketServices(socket_services_entry, &regs);
    SetReg(UC_X86_REG_EBX, (ebx & 0xFFFF0000u) | (static_cast<std::uint32_t>(regs.BH) << 8) | regs.BL);
    SetReg(UC_X86_REG_ECX, (ecx & 0xFFFF0000u) | regs.CX);
    SetReg(UC_X86_REG_EDX, (edx & 0xFFFF0000u) | (static_cast<std::uint32_t>(regs.DH) << 8) | regs.DL);
    const bool base32 = (regs.BL & 0x10) != 0;
    SetReg(UC_X86_REG_EDI, base32 ? regs.EDI : ((edi & 0xFFFF0000u) | regs.DI));
    SetCarry(carry != FALSE);
}

void Runner::Impl::OnInterrupt(std::uint32_t number)
{
    const std::uint32_t eip = Reg(UC_X86_REG_EIP);
    if (number != 0x20) {
        Fault("interrupt " + Hex(number, 2) + " raised at " + Where(eip), eip);
        return;
    }
    // A dynamic link: the service's id follows the instruction.
    const std::uint32_t id = Read32(eip);
    SetReg(UC_X86_REG_EIP, eip + 4);
    ++stats.service_calls;
    const std::uint32_t esp = Reg(UC_X86_REG_ESP);
    switch (id & ~kServiceJumpForm) {
    case kMapPhysToLinear: {
        last_import = "VMM _MapPhysToLinear";
        const ULONG_PTR linear = W9xMapPhysToLinear(Read32(esp), Read32(esp + 4), Read32(esp + 8));
        std::uint32_t result = static_cast<std::uint32_t>(linear);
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
        void* arguments = ebx ? HostOrFault(ebx, length, "Card Services arguments at") : nullptr;
        if (ebx && !arguments) return;
        ULONG_PTR entry = 0;
        const BOOLEAN carry = W9xCardServices(static_cast<UCHAR>(eax), static_cast<USHORT>(edx), HostToken(esi), length,
                                              arguments, &entry);
        if (!carry) {
            socket_services_entry = entry;
            SetReg(UC_X86_REG_ESI, entry ? kSocketServicesStub : 0);
        }
        SetCarry(carry != FALSE);
        return;
    }
    default:
        Fault("int 20h service " + Hex(id) + " (VxD " + Hex(id >> 16, 4) + ", service " + Hex(id & 0xFFFF, 4) +
                  "), which the runner does not know, at " + Where(eip - 2),
              eip - 2);
        return;
    }
}

// --- Runner --------------------------------------------------------------------------------

Runner::Runner(sim::Machine& machine, const std::string& path, RunnerOptions options)
    : impl_(std::make_unique<Impl>(machine, path, options))
{
}

Runner::~Runner() = default;
const PeImage& Runner::image() const { return impl_->pe; }
std::uint32_t Runner::load_address() const { return kImageLoad; }
const RunnerStats& Runner::stats() const { return impl_->stats; }

const std::vector<std::string>& ServedImports()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const ServedImport& s : kServed) n.push_back(s.name);
        return n;
    }();
    return names;
}

}  // namespace emu
