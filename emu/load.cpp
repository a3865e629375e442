// Loading the image: its headers and sections put into guest memory away
// from its preferred base, the base relocations applied, and every import
// bound to a stub of its own (imports.cpp's table says which are served;
// any other import of SCSIPORT.SYS faults when called, an import of any
// other module refuses the load).
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "emu/runner_impl.h"

namespace emu {

namespace {

bool SameDll(const std::string& a, const char* b)
{
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

}  // namespace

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
        const ServedImport* served = FindServedImport(imp.name);
        if (served) {
            si.served = served;
            if (served->argument_bytes) {
                at[0] = kRetN;
                at[1] = static_cast<std::uint8_t>(served->argument_bytes);
                at[2] = static_cast<std::uint8_t>(served->argument_bytes >> 8);
            } else {
                at[0] = kRet;
            }
            // The 32-bit copy entries inside the byte-wide copy routines.
            if (served->copy_entry != ServedImport::CopyEntry::None) {
                const bool read = served->copy_entry == ServedImport::CopyEntry::Read;
                const std::uint32_t entry = read ? win9x::kReadCopyEntry : win9x::kWriteCopyEntry;
                std::memcpy(at + entry, kCopyEntryCode, sizeof kCopyEntryCode);
                at[entry + 10] = kRetN;
                at[entry + 11] = 12;
                at[entry + 12] = 0;
                (read ? read_copy_stub : write_copy_stub) = static_cast<int>(index);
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

}  // namespace emu
