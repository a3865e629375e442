// What machine pcata builds: the argument string, the card's I/O bases and
// interrupt, the memory window, the socket controller, the Windows 9x
// services, the device with its image, timings and faults. It comes from
// defaults, then a JSON machine file (--machine), then the flags.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/devices.h"
#include "sim/machine.h"
#include "host/args.h"

namespace pcata {

enum class DeviceKind { SampleCdrom, Cdrom, Optical, Tape, Disk, None };
const char* DeviceKindName(DeviceKind kind);

struct DeviceDesc {
    DeviceKind kind = DeviceKind::SampleCdrom;
    std::string image;      // path of the backing file
    bool read_only = false;
    bool force_share = false;     // read an image in use by another process (read-only, unlocked)
    bool create = false;          // create the image file when it does not exist
    std::uint64_t create_size = 0;  // its size (disk and optical images)
    std::string model, firmware, serial;  // empty: the model's default

    // ATA disk
    std::uint16_t cylinders = 0, heads = 16, sectors = 63;  // cylinders 0: from the image size
    bool lba = true;
    bool removable = false;
    std::uint8_t max_multiple = 16;
    std::vector<std::uint32_t> bad_sectors;
    bool write_protected = false;
    bool medium_present = true;

    // Packet devices
    bool interrupt_drq = false;
    std::optional<bool> packet_removable;
    std::optional<std::uint8_t> inquiry_version, inquiry_format;
    std::uint32_t optical_block_size = 2048;
    sim::CdImageFormat cd_format = sim::CdImageFormat::Auto;
    std::optional<std::uint32_t> tape_position_us;

    std::optional<sim::DeviceTiming> timing;  // unset: the model's defaults
    // "timing": {"media": {...}}: the medium's own time. Keys left out take
    // a typical drive of the period (an 8x CD-ROM, a 4200 rpm 2.5" disk);
    // without "media" the medium takes no time.
    struct Media {
        std::optional<std::uint32_t> speed, sector_ns, seek_min_us, seek_full_us, rotation_us, buffer_kib;
    };
    std::optional<Media> media;
    sim::DeviceFaults faults;
};

// The media timing the device gets from its "media" description (keys left
// out, or no description, take the typical drive): a disk's, or a disc's at
// its speed in blocks of the medium's length (an optical disc's 512-byte
// blocks come four to a 2048-byte block's time).
sim::MediaTiming MediaTimingFor(const DeviceDesc& device);

enum class SocketSlot { A, B, None };

struct MachineDesc {
    sim::MachineConfig config;
    DeviceDesc device;
    SocketSlot slot = SocketSlot::A;  // which socket's I/O window holds the card
    std::optional<std::uint64_t> pull_card_after_accesses;
    // The driver to run: empty for the host build linked into pcata, or the
    // path of the real 32-bit image, run under emulation.
    std::string image;
    std::string machine_file;  // the machine file it came from, if any
};

// The machine of a fresh `pcata info`: default options, card at 0x170/0x376
// on IRQ 15, a memory window at 0xD0000, a Cirrus socket controller with the
// card in socket A, and the built-in sample CD-ROM.
MachineDesc DefaultMachine();

// The flags every command accepts to describe the machine.
const std::vector<FlagSpec>& MachineFlags();
bool IsMachineFlag(const std::string& name);

// Apply a machine file; relative image paths are taken from the file's folder.
void ApplyMachineFile(MachineDesc& machine, const std::string& path);
// Apply a JSON description (what: the name used in error messages).
void ApplyMachineJson(MachineDesc& machine, const std::string& json_text, const std::string& base_dir,
                      const std::string& what);
// Apply the machine flags of a command line (--machine first, then the
// rest). Two flags that each name a device are refused (UsageError).
void ApplyMachineFlags(MachineDesc& machine, const ParsedArgs& args);

// What a person should know about the machine asked for before it runs:
// argument-string words the driver ignores, an interrupt no card can use,
// flags the device does not use, a geometry larger than the image, a new
// image larger than the driver can address, bytes of an image past its last
// whole block. One line each.
std::vector<std::string> MachineWarnings(const MachineDesc& machine, const ParsedArgs& args);

// The device the description asks for; throws ToolError for a missing or
// unreadable image. *summary says what was attached ("CD-ROM, sample.iso").
std::unique_ptr<sim::AtaBusDevice> MakeDevice(const DeviceDesc& device, std::string* summary);
// Why a file given to be read cannot be ("cannot open X: No such file or
// directory", "cannot use X: it is a directory"); "" when it can.
std::string UnreadableFile(const std::string& path);
// The socket setup with the card's I/O window in the chosen slot.
void PlaceCardInSocket(MachineDesc& machine);

}  // namespace pcata
