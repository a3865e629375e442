// The image runner's lifecycle: the emulator started with the image loaded
// and its hooks in place, the watchdog, guest memory seen from the host,
// faults, and the calls into the image (one emulator run per entry point,
// nested when the port calls back into the image). runner_impl.h says where
// the rest lives.
#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "emu/runner_impl.h"

namespace emu {

std::string Hex(std::uint64_t v, int digits)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

namespace {

thread_local std::vector<Runner::Impl*> g_runners;
// The runner whose image runs on this thread right now, if any.
thread_local Runner::Impl* g_emulating = nullptr;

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
    const char* where = " outside the image's memory";
    switch (type) {
    case UC_MEM_READ_UNMAPPED: kind = "a read"; break;
    case UC_MEM_WRITE_UNMAPPED: kind = "a write"; break;
    case UC_MEM_FETCH_UNMAPPED: kind = "an instruction fetch"; break;
    case UC_MEM_WRITE_PROT: kind = "a write to protected memory", where = ""; break;
    case UC_MEM_READ_PROT: kind = "a read of protected memory", where = ""; break;
    case UC_MEM_FETCH_PROT: kind = "an instruction fetch", where = " in memory that holds data only"; break;
    default: break;
    }
    std::uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    r->Fault(std::string(kind) + " of " + std::to_string(size) + " bytes" + where + " at " +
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

Runner::Impl& CurrentRunner()
{
    if (g_runners.empty()) {
        std::fprintf(stderr, "pcata image runner: an entry point called with no image loaded\n");
        std::abort();
    }
    return *g_runners.back();
}

// --- Construction ------------------------------------------------------------------

Runner::Impl::Impl(sim::Machine& m, const std::string& path, RunnerOptions o)
    : machine(&m), options(o), pe(LoadPeFile(path))
{
    try {
        Load();
        // Data only: a jump into the stack or the arena faults, and stores
        // there never need to look for code to invalidate (see the end of
        // this file).
        for (const Region* r : {&stack_region, &arena_region}) {
            if (uc_mem_protect(uc, r->base, r->size, UC_PROT_READ | UC_PROT_WRITE) != UC_ERR_OK) {
                throw ImageError("the emulator refused to protect guest memory at " + Hex(r->base));
            }
        }
        TakeSnapshot();
    } catch (const ImageError& e) {
        Release();  // no destructor runs for a half-built runner
        throw ImageError(path + ": " + e.what());
    } catch (...) {
        Release();
        throw;
    }
    g_runners.push_back(this);
    machine->SetDriverEntry([this](PVOID a1, PVOID a2) { return DriverEntry(a1, a2); });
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
    // Asleep until the running call's deadline, or a whole watchdog period
    // while no call runs: a call that starts meanwhile has a later deadline
    // than that wake-up, which then sleeps on to it. No wake-ups in between
    // (they would cost the image's processor time), and no notification
    // from each call.
    const std::int64_t period_ns = static_cast<std::int64_t>(options.watchdog_ms) * 1'000'000;
    std::unique_lock<std::mutex> lock(watchdog_mutex);
    while (!watchdog_quit) {
        const std::int64_t deadline = deadline_ns.load();
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        const bool armed = deadline != 0 && !watchdog_fired.load();
        if (armed && now > deadline) {
            watchdog_fired = true;
            uc_emu_stop(uc);
            continue;
        }
        const std::int64_t wait_ns = armed ? deadline - now + 1'000'000 : period_ns;
        watchdog_wake.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(wait_ns, 1'000'000)));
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
    uc_err err;
    {
        struct Emulating {
            Runner::Impl* outer = g_emulating;
            explicit Emulating(Runner::Impl* r) { g_emulating = r; }
            ~Emulating() { g_emulating = outer; }
        } emulating(this);
        err = uc_emu_start(uc, function, kNoEnd, 0, 0);
    }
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

// --- Entry points -------------------------------------------------------------------------

ULONG Runner::Impl::DriverEntry(PVOID argument1, PVOID argument2)
{
    const auto a1 = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument1));
    const auto a2 = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument2));
    return Call(kImageLoad + pe.entry_rva, {a1, a2}, "DriverEntry");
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

}  // namespace emu

// --- Stores to the stack and the arena ----------------------------------------------------
//
// The emulator (Unicorn 2.0) keeps no record of which guest pages are free
// of translated code: every page it maps for writing is marked "not dirty",
// so every store the image makes takes the slow path that looks for code to
// invalidate, with heap allocations on each store; most of a request's
// stores are pushes. The stack and the arena never hold code (they are
// mapped without execute permission, so a jump there faults), so when the
// emulator fills a translation entry for one of their pages on this
// runner's thread, the runner marks the page dirty at once, and stores to
// it take the fast path. Both functions are the emulator's own exported
// ones, reached through its dynamic symbol table; the emulator calls the
// first through its procedure linkage table, so this definition stands in
// for it.
#if UC_API_MAJOR == 2 && UC_API_MINOR == 0
namespace {

using SetPageFn = void (*)(void* cpu, std::uint64_t vaddr, std::uint64_t paddr, std::uint32_t attrs, int prot,
                           int mmu_idx, std::uint64_t size);
using SetDirtyFn = void (*)(void* cpu, std::uint64_t vaddr);

struct EmulatorEntries {
    SetPageFn set_page = reinterpret_cast<SetPageFn>(::dlsym(RTLD_NEXT, "tlb_set_page_with_attrs_x86_64"));
    SetDirtyFn set_dirty = reinterpret_cast<SetDirtyFn>(::dlsym(RTLD_DEFAULT, "tlb_set_dirty_x86_64"));
};

const EmulatorEntries& Entries()
{
    static const EmulatorEntries entries;
    return entries;
}

constexpr int kPageWrite = 2;  // the emulator's write permission bit

bool NeverCode(std::uint64_t vaddr)
{
    return (vaddr >= emu::kStackBase && vaddr - emu::kStackBase < emu::kStackSize) ||
           (vaddr >= emu::kArenaBase && vaddr - emu::kArenaBase < emu::kArenaSize);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void tlb_set_page_with_attrs_x86_64(
    void* cpu, std::uint64_t vaddr, std::uint64_t paddr, std::uint32_t attrs, int prot, int mmu_idx,
    std::uint64_t size)
{
    const EmulatorEntries& e = Entries();
    if (!e.set_page) std::abort();  // no emulator to hand the call to: nothing sane is left to do
    e.set_page(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    if (emu::g_emulating && e.set_dirty && (prot & kPageWrite) && NeverCode(vaddr)) e.set_dirty(cpu, vaddr);
}
#endif
