// The block export over a small disk and over the sample CD-ROM: reads,
// writes, zeroes, trims and flushes at fuzzed offsets and lengths (inside,
// across and past the end, across the driver's largest transfer), each
// checked against a plain copy of what the device must hold, and the disk
// image checked against that copy at the end.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "doors/nbd/export.h"
#include "fuzz/harness.h"
#include "host/iso9660.h"

namespace {

constexpr std::size_t kDiskBytes = 160 * 1024;  // two and a half of the driver's largest transfers
constexpr std::size_t kMaxSteps = 12;
constexpr std::uint32_t kLongest = 3 * 65536;  // bytes in one request, at most

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "nbd export: %s\n", what.c_str());
    std::abort();
}

// The disk image: a file in memory, so that nothing is left behind.
int DiskFile()
{
    static const int fd = [] {
        const int f = ::memfd_create("pcata-fuzz-disk", MFD_CLOEXEC);
        if (f < 0) Fail(std::string("memfd_create: ") + std::strerror(errno));
        return f;
    }();
    return fd;
}

std::vector<std::uint8_t> Pattern()
{
    std::vector<std::uint8_t> bytes(kDiskBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    return bytes;
}

std::vector<std::uint8_t> ImageNow()
{
    std::vector<std::uint8_t> bytes(kDiskBytes);
    if (::pread(DiskFile(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) Fail("cannot read the image back");
    return bytes;
}

// An offset or a length: mostly near the block and transfer edges. (Each
// byte taken in its own statement: the order is the same for every
// compiler, so that a kept input replays alike.)
std::uint64_t Position(fuzz::Input& in, std::uint64_t size)
{
    const std::uint8_t kind = in.Byte() % 4;
    if (kind == 0) return in.Dword() % (size + 4096);
    if (kind == 2) {
        const std::uint64_t high = in.Dword();
        return high << 32 | in.Dword();  // anything
    }
    // A block edge (1) or a transfer edge (3), or a byte either side.
    const std::uint64_t edge = kind == 1 ? std::uint64_t{in.Word()} % (size / 512 + 4) * 512 : std::uint64_t{in.Byte()} % 8 * 65536;
    return edge + in.Byte() % 3 - 1;
}

std::string Op(const char* name, std::uint64_t count, std::uint64_t offset)
{
    return std::string(name) + " of " + std::to_string(count) + " bytes at " + std::to_string(offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const bool disk = in.Bit();
    pcata::MachineDesc desc = pcata::DefaultMachine();
    std::vector<std::uint8_t> model;
    if (disk) {
        model = Pattern();
        if (::ftruncate(DiskFile(), 0) != 0 || ::pwrite(DiskFile(), model.data(), model.size(), 0) != static_cast<ssize_t>(model.size()))
            Fail("cannot write the image");
        desc.device.kind = pcata::DeviceKind::Disk;
        desc.device.image = "/proc/self/fd/" + std::to_string(DiskFile());
    }
    auto device = pcata::nbd::DeviceExport::Open(desc);
    if (!disk) {
        model = pcata::SampleIso();
        if (device->size() > model.size()) Fail("the export is larger than the disc");
        model.resize(device->size());
    }
    if (device->size() != model.size()) Fail("the export's size is not the image's");
    if (device->read_only() == disk) Fail(disk ? "the disk is read-only" : "the CD-ROM takes writes");

    std::vector<std::uint8_t> buffer;
    for (std::size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
        const std::uint8_t op = in.Byte() % 5;
        const std::uint64_t offset = Position(in, model.size());
        const std::uint32_t count = static_cast<std::uint32_t>(Position(in, model.size()) % (kLongest + 1));
        const bool inside = offset <= model.size() && count <= model.size() - offset;
        std::string log;
        int error = 0, expected = inside ? 0 : ENOSPC;
        const bool writes = op != 0 && op != 4;
        if (writes && !disk) expected = EPERM;
        switch (op) {
        case 0: {
            buffer.assign(count, 0xCC);
            error = device->Read(buffer.data(), count, offset, &log);
            if (!error && count && std::memcmp(buffer.data(), model.data() + offset, count) != 0)
                Fail(Op("read", count, offset) + ": other bytes than the image holds");
            break;
        }
        case 1: {
            buffer.resize(count);
            for (std::uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>(step * 31 + i * 13 + (i >> 8));
            error = device->Write(buffer.data(), count, offset, &log);
            if (!error && count) std::memcpy(model.data() + offset, buffer.data(), count);
            break;
        }
        case 2:
            error = device->Zero(count, offset, &log);
            if (!error) std::memset(model.data() + offset, 0, count);
            break;
        case 3: error = device->Trim(count, offset, &log); break;
        case 4: error = device->Flush(&log); expected = 0; break;
        }
        if (error != expected) {
            static const char* const names[] = {"read", "write", "zero", "trim", "flush"};
            Fail(Op(names[op], count, offset) + ": errno " + std::to_string(error) + ", expected " + std::to_string(expected) +
                 " (" + log + ")");
        }
        if (error && log.empty()) Fail("a refusal without a line for the log");
    }
    // Everything through the driver again, and the image itself.
    buffer.assign(model.size(), 0);
    std::string log;
    if (device->Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0, &log) != 0) Fail("the whole read failed: " + log);
    if (buffer != model) Fail("the export reads other bytes than the sequence left");
    device.reset();
    if (disk && ImageNow() != model) Fail("the image holds other bytes than the sequence left");
    return 0;
}
