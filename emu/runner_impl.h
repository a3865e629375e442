// Inside the image runner, shared by its files: the guest memory's layout,
// the runner's state (Runner::Impl) and the import table's shape. The
// runner's work is cut by what it does:
//   runner.cpp   the emulator's lifecycle: start and stop, hooks, guest
//                memory, faults, the watchdog and calls into the image;
//   load.cpp     the PE image put into guest memory, relocated, its
//                imports bound to stubs;
//   imports.cpp  the table of the port driver calls the image may import
//                and the int 20h services it may call, each with its handler;
//   marshal.cpp  the entry points, SRBs, request records, configuration and
//                adapter record between the host's port and the 32-bit image.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emu/runner.h"
#include "platform/scsiport.h"
#include "platform/w9x.h"
#include "sim/machine.h"
#include "win9x/layout32.h"

namespace emu {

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
static_assert(kImageLoad + kPeMaxImageSize <= kArenaBase);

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
inline std::uint32_t GuestToken(PVOID p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

std::string Hex(std::uint64_t v, int digits = 8);

// A port driver call the runner serves: its name, what its stdcall return
// pops (variadic: 0), and its handler, given the call's first eight stack
// arguments. The byte-wide copy routines' stubs also hold the 32-bit copy
// entries the driver calls inside them.
struct ServedImport {
    enum class CopyEntry : std::uint8_t { None, Read, Write };
    const char* name;
    std::uint16_t argument_bytes;
    std::uint64_t (*serve)(Runner::Impl& runner, const std::uint32_t* a);
    CopyEntry copy_entry = CopyEntry::None;
    bool wide_result = false;  // returned in EDX:EAX
};
inline constexpr const char* kServedDll = "SCSIPORT.SYS";
// The served import of that name, or null.
const ServedImport* FindServedImport(const std::string& name);

struct StubImport {
    const ServedImport* served = nullptr;  // never null: an unserved import refuses the image at load
    std::string name;
};
// Each import of the image resolved to what serves it, in the image's
// order (load.cpp); throws ImageError for an image the runner refuses.
std::vector<StubImport> BindImports(const PeImage& pe);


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

struct Runner::Impl {
    Impl(sim::Machine& m, const std::string& path, RunnerOptions o);
    ~Impl();

    sim::Machine* machine;  // the machine the image serves now (Reattach moves it)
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

    // --- Loading (load.cpp) ----------------------------------------------------
    void Load();
    // --- The state just after the load, and the way back to it (snapshot.cpp) ---
    // A record added above that a machine's run changes is put back there too.
    struct Snapshot;
    struct SnapshotDeleter {
        void operator()(Snapshot* s) const;
    };
    std::unique_ptr<Snapshot, SnapshotDeleter> snapshot;
    void TakeSnapshot();
    void RestoreSnapshot();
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

    // --- Requests and records (marshal.cpp) ----------------------------------
    SrbSlot* SlotByGuest(std::uint32_t guest_srb);
    SrbSlot* SlotByHost(const SCSI_REQUEST_BLOCK* srb);
    SrbSlot& TakeSlot(SCSI_REQUEST_BLOCK* srb);
    void SyncSrbBack(SrbSlot& slot, bool with_data);
    void SyncAllBack(bool with_data);
    void RefreshRecordView();
    PVOID HostExtension(std::uint32_t guest);

    // --- Imports and services (imports.cpp) ------------------------------------
    void OnStub(std::uint32_t address);
    void OnImport(const StubImport& import);
    std::uint64_t RegisterImage(const std::uint32_t* a);
    std::uint64_t PortBufferCall(const std::uint32_t* a, unsigned width, bool read);
    std::uint64_t RegisterBufferCall(const std::uint32_t* a, bool read);
    void Notification(const std::uint32_t* a);
    void OnInterrupt(std::uint32_t number);
    void OnSocketServices();
    void WindowCopy(bool read);
};

// The runner whose image is running on this thread (the latest made).
Runner::Impl& CurrentRunner();

}  // namespace emu
