// The device a machine description asks for, built on its image: the image
// opened (and locked) as the description says, the model set up with its
// identity, timing and faults.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "host/files.h"
#include "host/iso9660.h"
#include "host/machine_desc.h"
#include "host/output.h"
#include "sim/devices/tapimage.h"

namespace pcata {

namespace {

// Why a file is not a SIMH tape image, or "" when it is one: every object
// (a mark, or a record whose count is repeated after its data) must fit the
// file, and the objects end exactly at the end of the file or at an
// end-of-medium count. An empty file is a blank tape.
std::string TapeImageProblem(const std::string& path)
{
    // Walks the image object by object, reading only the counts and never the record data, so even
    // a long tape is checked quickly.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("cannot read it: ") + std::strerror(errno);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    // Reads a little-endian 32-bit count at an offset. After a failed read the stream stays in its
    // failed state, so the walk ends at the first false.
    auto word_at = [&](std::uint64_t offset, std::uint32_t* w) {
        unsigned char b[4];
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
        *w = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        return true;
    };
    std::uint64_t at = 0;
    while (at < size) {
        std::uint32_t word = 0;
        // Fewer than four bytes cannot hold a count: in a 6-byte file that starts with a mark, the
        // walk reaches offset 4 and reports 2 stray bytes.
        if (at + 4 > size || !word_at(at, &word))
            return "it ends with " + std::to_string(size - at) + " stray bytes at offset " + std::to_string(at);
        // Whatever follows an end-of-medium count is not looked at.
        if (word == sim::kTapEndOfMedium) return "";
        if (word == sim::kTapMark) {
            at += 4;
            continue;
        }
        // The length is only the masked part of the count; the comparison with the twin below uses
        // the whole word, so the other bits must match too.
        const std::uint32_t length = word & sim::kTapLengthMask;
        const std::uint64_t object = sim::TapObjectBytes(length);
        std::uint32_t twin = 0;
        // Checked before the trailing count is read, so that a damaged length is reported as
        // running past the end. It also keeps at from passing size, so a well-formed walk ends
        // exactly on it.
        if (at + object > size)
            return "the record of " + std::to_string(length) + " bytes at offset " + std::to_string(at) +
                   " runs past the end of the file";
        if (!word_at(at + object - 4, &twin) || twin != word)
            return "the record at offset " + std::to_string(at) + " does not end with its own byte count";
        at += object;
    }
    return "";
}

// Removes a file this run created when the device cannot be built on it.
struct CreatedFile {
    // Empty means there is nothing to remove. MakeDevice clears it once the new image has passed
    // its size check, and the file then stays.
    std::string path;
    ~CreatedFile()
    {
        if (!path.empty()) std::remove(path.c_str());
    }
};

}  // namespace

// Returns "" when the file can be opened for reading. The type is checked before fopen, because
// opening a directory for reading can succeed and opening a FIFO can block.
std::string UnreadableFile(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "cannot open " + path + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "cannot use " + path + ": it is a directory";
    if (!S_ISREG(st.st_mode)) return "cannot use " + path + ": it is not a regular file";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "cannot open " + path + ": " + std::strerror(errno);
    std::fclose(f);
    return "";
}

namespace {

// Opens the image, or creates it when it is missing and the description allows that. Every refusal
// is an InputError naming the file. MakeDevice compares note with the exact word "created" to know
// that the file is new, so the two must change together.
std::unique_ptr<sim::BlockStore> OpenDeviceImage(const DeviceDesc& d, bool want_write, std::string* note)
{
    if (d.image.empty()) {
        const char* flag = d.kind == DeviceKind::Disk ? "--disk" : d.kind == DeviceKind::Tape ? "--tape"
                           : d.kind == DeviceKind::Optical ? "--optical" : "--cdrom";
        throw InputError(std::string("the ") + DeviceKindName(d.kind) + " has no image: give " + flag + " IMAGE");
    }
    // Writing needs both a caller that wants it and a description that is not read-only.
    const ImageUse use{want_write && !d.read_only, d.force_share, d.kind == DeviceKind::Tape};
    struct stat st;
    if (::stat(d.image.c_str(), &st) != 0) {
        // create matters only for a missing file; an image that exists is opened as it stands, and
        // its create_size is not consulted.
        if (errno == ENOENT && d.create) {
            if ((d.kind == DeviceKind::Disk || d.kind == DeviceKind::Optical) && d.create_size == 0)
                throw InputError("cannot create " + d.image + ": give its size with --size");
            // One whole block is the least a new image may hold: an optical drive with 2048-byte
            // blocks refuses --size 2000, while a disk accepts 512.
            const std::uint64_t unit = d.kind == DeviceKind::Disk ? 512 : d.optical_block_size;
            if ((d.kind == DeviceKind::Disk || d.kind == DeviceKind::Optical) && d.create_size < unit)
                throw InputError("cannot create " + d.image + ": --size " + std::to_string(d.create_size) +
                                 " is smaller than one " + std::to_string(unit) + "-byte block");
            // A blank tape is an empty image, which grows as it is written.
            *note = "created";
            return CreateImageStore(d.image, d.kind == DeviceKind::Tape ? 0 : d.create_size, use);
        } else if (errno == ENOENT) {
            throw InputError("cannot open " + d.image + ": " + std::strerror(errno) + " (--new creates an image)");
        } else {
            // Other errors, such as a directory that may not be searched, get no hint about --new,
            // since creating the image would not get round them.
            throw InputError("cannot open " + d.image + ": " + std::strerror(errno));
        }
    } else if (S_ISDIR(st.st_mode)) {
        throw InputError("cannot use " + d.image + ": it is a directory");
    } else if (!S_ISREG(st.st_mode)) {
        throw InputError("cannot use " + d.image + ": it is not a regular file");
    } else if (d.kind == DeviceKind::Tape) {
        // A tape write lands wherever the head stands: a file of another
        // kind (an ISO, a disk image) would be overwritten from its start.
        const std::string problem = TapeImageProblem(d.image);
        if (!problem.empty())
            throw InputError("cannot use " + d.image + " as a tape: it is not a SIMH .tap image (" + problem + ")");
    }
    return OpenImageStore(d.image, use, note);
}

// An empty field in the description leaves the identity already in id, so defaults have to be set
// before this is called.
void Identity(sim::IdentitySetup& id, const DeviceDesc& d)
{
    if (!d.model.empty()) id.model = d.model;
    if (!d.firmware.empty()) id.firmware = d.firmware;
    if (!d.serial.empty()) id.serial = d.serial;
}

// The setup shared by the CD-ROM, optical and tape models. model and serial are defaults that the
// description may override; the optional fields replace the setup's own defaults only when they
// are given.
sim::PacketSetup PacketFor(const DeviceDesc& d, const char* model, const char* serial)
{
    sim::PacketSetup p;
    p.identity.model = model;
    p.identity.serial = serial;
    Identity(p.identity, d);
    p.interrupt_drq = d.interrupt_drq;
    if (d.packet_removable) p.removable = *d.packet_removable;
    if (d.inquiry_version) p.inquiry_version = *d.inquiry_version;
    if (d.inquiry_format) p.inquiry_format = *d.inquiry_format;
    if (d.tape_position_us) p.tape_position_us = *d.tape_position_us;
    if (d.timing) p.timing = *d.timing;
    // Must follow the line above: assigning timing replaces the whole structure, its media part
    // included.
    if (d.media) p.timing.media = MediaTimingFor(d);
    p.faults = d.faults;
    return p;
}

}  // namespace

// Fields the description leaves out take the defaults below, so it may set a single value, or
// none.
sim::MediaTiming MediaTimingFor(const DeviceDesc& d)
{
    const DeviceDesc::Media m = d.media.value_or(DeviceDesc::Media{});
    if (d.kind == DeviceKind::Disk) {
        // A 2.5-inch 4200 rpm laptop disk: about 120 sectors a track.
        sim::MediaTiming t;
        // The defaults agree with each other: 120 sectors of 119,000 ns make 14.28 ms, one turn of
        // 14,286 us.
        t.block_ns = m.sector_ns.value_or(119'000);
        t.seek_min_us = m.seek_min_us.value_or(3'000);
        t.seek_full_us = m.seek_full_us.value_or(24'000);
        t.rotation_us = m.rotation_us.value_or(14'286);
        // The buffer is counted in 512-byte blocks: 128 KiB gives 256.
        t.buffer_blocks = m.buffer_kib.value_or(128) * 1024 / 512;
        return t;
    }
    // An 8x CD-ROM (1200 KiB/s of user data), about 120 ms average access;
    // an optical drive at the same rate in bytes whatever its block length.
    const std::uint32_t block = d.kind == DeviceKind::Optical ? d.optical_block_size : 2048;
    return sim::CdMediaTiming(m.speed.value_or(8), m.seek_min_us.value_or(2'000), m.seek_full_us.value_or(200'000),
                              m.rotation_us.value_or(20'000), m.buffer_kib.value_or(128), block);
}

// Each case opens its store, checks it, then fills in the setup and the summary line. The returned
// device takes over the store. For None the result is nullptr, with a summary that says so.
std::unique_ptr<sim::AtaBusDevice> MakeDevice(const DeviceDesc& d, std::string* summary)
{
    std::string note;
    // note is captured by reference, so this is called after the image is opened, when note has
    // its text: "tape drive, x.tap (created)".
    auto with_note = [&](std::string text) { return note.empty() ? text : text + " (" + note + ")"; };
    switch (d.kind) {
    case DeviceKind::None:
        *summary = "no device";
        return nullptr;
    case DeviceKind::SampleCdrom: {
        auto p = PacketFor(d, "PCATA SIM CD-ROM", "SIMCD01");
        *summary = "CD-ROM with the built-in sample ISO 9660 image";
        return sim::MakeCdRom(sim::MakeMemoryStore(SampleIso()), p, sim::CdImageFormat::Cooked2048);
    }
    case DeviceKind::Cdrom: {
        // A CD-ROM never asks to write, whatever the description's read_only says.
        auto store = OpenDeviceImage(d, false, &note);
        if (store->Size() == 0) throw InputError("the CD-ROM image " + d.image + " is empty");
        auto p = PacketFor(d, "PCATA SIM CD-ROM", "SIMCD01");
        *summary = with_note("CD-ROM, " + d.image);
        return sim::MakeCdRom(std::move(store), p, d.cd_format);
    }
    case DeviceKind::Optical: {
        auto store = OpenDeviceImage(d, true, &note);
        // Armed only for a file made just now, so an older image that is too small is refused but
        // left on disk.
        CreatedFile created{note == "created" ? d.image : std::string()};
        if (store->Size() < d.optical_block_size)
            throw InputError("the optical image " + d.image + " is smaller than one block");
        created.path.clear();
        auto p = PacketFor(d, "PCATA SIM OPTICAL", "SIMMO01");
        *summary = with_note("optical memory device, " + d.image);
        return sim::MakeOpticalDrive(std::move(store), p, d.optical_block_size);
    }
    // An empty image is a blank tape, so there is no least size to check here and no new file to
    // take back.
    case DeviceKind::Tape: {
        auto store = OpenDeviceImage(d, true, &note);
        auto p = PacketFor(d, "PCATA SIM TAPE", "SIMTP01");
        *summary = with_note("tape drive, " + d.image);
        return sim::MakeTapeDrive(std::move(store), p);
    }
    case DeviceKind::Disk: {
        auto store = OpenDeviceImage(d, true, &note);
        CreatedFile created{note == "created" ? d.image : std::string()};
        if (store->Size() < 512) throw InputError("the disk image " + d.image + " is smaller than one sector");
        created.path.clear();
        // The disk model has a setup of its own, so PacketFor is not used. Here no default
        // identity is passed: fields the description leaves empty keep those of DiskSetup.
        sim::DiskSetup s;
        Identity(s.identity, d);
        s.cylinders = d.cylinders;
        s.heads = d.heads;
        s.sectors = d.sectors;
        s.lba = d.lba;
        s.removable = d.removable;
        s.max_multiple = d.max_multiple;
        s.bad_sectors = d.bad_sectors;
        s.write_protected = d.write_protected;
        s.medium_present = d.medium_present;
        if (d.timing) s.timing = *d.timing;
        // After timing for the same reason as in PacketFor: the assignment above would overwrite
        // it.
        if (d.media) s.timing.media = MediaTimingFor(d);
        s.faults = d.faults;
        *summary = with_note("ATA disk, " + d.image);
        return sim::MakeAtaDisk(std::move(store), s);
    }
    }
    // A kind with no case above ends here, with *summary left as it was.
    return nullptr;
}

}  // namespace pcata
