// Loading the image: its headers and sections put into guest memory away
// from its preferred base, the base relocations applied, and every import
// bound to a stub of its own. Every import is resolved before the emulator
// starts: one that imports.cpp's table does not serve, or one from another
// module than the port driver, refuses the load.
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
    const std::uint64_t rounded = (std::uint64_t{size} + kPage - 1) & ~std::uint64_t{kPage - 1};
    if (rounded == 0 || rounded > 0xFFFFFFFFu - base) throw ImageError("no room for " + Hex(size) + " bytes of guest memory");
    size = static_cast<std::uint32_t>(rounded);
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

std::vector<StubImport> BindImports(const PeImage& pe)
{
    if (pe.subsystem != kPeSubsystemNative) {
        throw ImageError("not a native (kernel-mode) image: subsystem " + std::to_string(pe.subsystem));
    }
    if (pe.relocations.empty() && pe.reloc_directory_size == 0) {
        throw ImageError("the image has no base relocations: it cannot be loaded away from its base");
    }
    if (pe.imports.size() > kMaxImports) {
        throw ImageError("the image imports " + std::to_string(pe.imports.size()) + " calls; the runner has room for " +
                         std::to_string(kMaxImports));
    }
    std::vector<StubImport> stubs;
    for (const PeImport& imp : pe.imports) {
        std::string what = PeEscape(imp.dll) + "!";
        if (imp.name.empty()) {
            what += '#';
            what += std::to_string(imp.ordinal);
        } else {
            what += PeEscape(imp.name);
        }
        if (!SameDll(imp.dll, kServedDll)) {
            throw ImageError("the image imports " + what + ": only " + kServedDll + " is a port driver");
        }
        if (imp.name.empty()) throw ImageError("the image imports " + what + " by ordinal, not by name");
        const ServedImport* served = FindServedImport(imp.name);
        if (!served) throw ImageError("the image imports " + what + ", which the runner does not serve");
        stubs.push_back(StubImport{served, imp.name});
    }
    return stubs;
}

namespace {

void BindSlots(const PeImage& pe, std::uint8_t* memory)
{
    for (std::size_t i = 0; i < pe.imports.size(); ++i) {
        const std::uint32_t stub = kStubBase + static_cast<std::uint32_t>(i) * kStubSlot;
        std::memcpy(memory + pe.imports[i].iat_rva, &stub, 4);
    }
}

}  // namespace

std::vector<std::uint8_t> LayOutImage(const PeImage& pe)
{
    BindImports(pe);
    std::vector<std::uint8_t> memory(PeMappedSize(pe));
    MapPe(pe, memory.data(), memory.size(), kImageLoad);
    BindSlots(pe, memory.data());
    return memory;
}

void Runner::Impl::Load()
{
    stubs = BindImports(pe);
    // HwFindAdapter is given the string in guest memory, from inside a port
    // driver call: a string with no room there is refused now, not then.
    const std::size_t arguments = std::strlen(machine->config().port.arguments.c_str());
    if (arguments + 1 > kArgumentsCapacity) {
        throw ImageError("the argument string is " + std::to_string(arguments) + " bytes; the image runner passes at most " +
                         std::to_string(kArgumentsCapacity - 1) + " to the driver");
    }
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK) throw ImageError("the emulator could not start");

    MapRegion(image_region, kImageLoad, PeMappedSize(pe));
    MapRegion(stack_region, kStackBase, kStackSize);
    MapRegion(arena_region, kArenaBase, kArenaSize);
    MapPe(pe, image_region.host, image_region.size, kImageLoad);
    BindSlots(pe, image_region.host);
    BuildStubs();
    InstallHooks();
}

void Runner::Impl::BuildStubs()
{
    if (uc_mem_map(uc, kStubBase, kStubSize, UC_PROT_ALL) != UC_ERR_OK) throw ImageError("no room for the stubs");
    std::vector<std::uint8_t> code(kStubSize, kInt3);
    for (std::size_t index = 0; index < stubs.size(); ++index) {
        const ServedImport* served = stubs[index].served;
        std::uint8_t* at = code.data() + index * kStubSlot;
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
    code[kSocketServicesStub - kStubBase] = kRet;
    code[kReturnStub - kStubBase] = kHlt;
    uc_mem_write(uc, kStubBase, code.data(), code.size());
}

}  // namespace emu
