// The runner's state just after the load, and the way back to it: one image
// serves machine after machine (a fuzzer runs thousands a second) without
// being read, checked and mapped again, and keeps the emulator's translations
// of its code.
//
// Guest memory is the runner's own anonymous pages. At the snapshot the
// pages that hold anything (the kernel has them resident) are copied; a
// restore puts back those that changed and clears every other page the
// kernel holds (one touched since). A restore thus costs what the machines
// have touched, not the size of the arena.
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "emu/runner_impl.h"

namespace emu {

struct Runner::Impl::Snapshot {
    struct Page {
        std::uint32_t offset = 0;  // within the region
        std::vector<std::uint8_t> bytes;
    };
    struct KeptRegion {
        Region* region = nullptr;
        bool code = false;  // changed pages drop their translations
        std::vector<Page> pages;
        std::vector<bool> kept;  // by page: a copy exists (else: zero)
    };
    std::vector<KeptRegion> regions;
    std::vector<std::uint8_t> stubs;  // the stub pages (the emulator's own memory)
    uc_context* registers = nullptr;
};

void Runner::Impl::SnapshotDeleter::operator()(Snapshot* s) const
{
    if (s->registers) uc_context_free(s->registers);
    delete s;
}

namespace {

// The pages of [host, host + size) the kernel holds: the rest were never touched.
std::vector<unsigned char> Resident(std::uint8_t* host, std::uint32_t size)
{
    std::vector<unsigned char> resident((size + kPage - 1) / kPage, 1);
    if (::mincore(host, size, resident.data()) != 0) resident.assign(resident.size(), 1);  // keep them all
    return resident;
}

void DropTranslations(uc_engine* uc, std::uint32_t guest, std::uint32_t size)
{
    uc_ctl_remove_cache(uc, static_cast<std::uint64_t>(guest), static_cast<std::uint64_t>(guest) + size);
}

}  // namespace

void Runner::Impl::TakeSnapshot()
{
    static_assert(kPage % 4096 == 0, "pages of the host's size or a multiple");
    std::unique_ptr<Snapshot, SnapshotDeleter> s(new Snapshot);
    for (Region* r : {&image_region, &stack_region, &arena_region}) {
        Snapshot::KeptRegion kept;
        kept.region = r;
        kept.code = r == &image_region;
        const std::vector<unsigned char> resident = Resident(r->host, r->size);
        kept.kept.assign(resident.size(), false);
        for (std::size_t i = 0; i < resident.size(); ++i) {
            if (!(resident[i] & 1)) continue;
            const std::uint32_t offset = static_cast<std::uint32_t>(i) * kPage;
            kept.kept[i] = true;
            kept.pages.push_back({offset, std::vector<std::uint8_t>(r->host + offset, r->host + offset + kPage)});
        }
        s->regions.push_back(std::move(kept));
    }
    s->stubs.resize(kStubSize);
    if (uc_mem_read(uc, kStubBase, s->stubs.data(), kStubSize) != UC_ERR_OK ||
        uc_context_alloc(uc, &s->registers) != UC_ERR_OK || uc_context_save(uc, s->registers) != UC_ERR_OK) {
        throw ImageError("the emulator could not keep the loaded image's state");
    }
    snapshot = std::move(s);
}

void Runner::Impl::RestoreSnapshot()
{
    Snapshot& s = *snapshot;
    for (Snapshot::KeptRegion& kept : s.regions) {
        Region& r = *kept.region;
        for (const Snapshot::Page& page : kept.pages) {
            std::uint8_t* host = r.host + page.offset;
            if (std::memcmp(host, page.bytes.data(), kPage) == 0) continue;
            std::memcpy(host, page.bytes.data(), kPage);
            if (kept.code) DropTranslations(uc, r.base + page.offset, kPage);
        }
        // Pages that were zero and have been touched since are cleared in
        // place: handing them back to the kernel would cost a fault on each
        // at its next touch, and a machine touches the same few again.
        const std::vector<unsigned char> resident = Resident(r.host, r.size);
        for (std::size_t i = 0; i < resident.size(); ++i) {
            if ((resident[i] & 1) && !kept.kept[i]) std::memset(r.host + i * kPage, 0, kPage);
        }
    }
    std::uint8_t stubs[kStubSize];
    uc_mem_read(uc, kStubBase, stubs, kStubSize);
    if (std::memcmp(stubs, s.stubs.data(), kStubSize) != 0) {
        uc_mem_write(uc, kStubBase, s.stubs.data(), kStubSize);
        DropTranslations(uc, kStubBase, kStubSize);
    }
    uc_context_restore(uc, s.registers);

    // The runner's records of the machine it served, as a fresh runner has them.
    stats = RunnerStats{};
    registered = win9x::HwInitializationData32{};
    host_registration = HW_INITIALIZATION_DATA{};
    host_extension = nullptr;
    extension_ready = false;
    extension_guard_reported = false;
    deferred_routines = {};
    timer_routines = {};
    slots = {};
    device_memory.clear();
    device_pages_used = 0;
    socket_services_entry = 0;
    returned = false;
    last_import = "(none)";
    faulted = false;
    fault_line.clear();
    watchdog_fired = false;
    deadline_ns = 0;
    current_call = "";
}

void Runner::Reattach(sim::Machine& machine)
{
    Impl& r = *impl_;
    if (r.depth != 0) throw std::logic_error("the image runner was moved to another machine inside an entry point");
    r.RestoreSnapshot();
    r.machine = &machine;
    Impl* impl = &r;
    machine.SetDriverEntry([impl](PVOID a1, PVOID a2) { return impl->DriverEntry(a1, a2); });
}

}  // namespace emu
