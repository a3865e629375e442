// The simulator's device models: an ATA disk and ATAPI packet devices (a
// CD-ROM, an optical memory device, a tape drive) over one shared core for
// the task file, status timing, INTRQ, resets and IDENTIFY data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/devices/media.h"

namespace sim {

// Backing store of a disk or optical image: read and written in place, never
// loaded whole (a file) or held in memory (tests).
class BlockStore {
public:
    virtual ~BlockStore() = default;
    virtual std::uint64_t Size() const = 0;
    virtual bool Read(std::uint64_t offset, void* buffer, std::size_t length) = 0;
    virtual bool Write(std::uint64_t offset, const void* buffer, std::size_t length) = 0;
    virtual bool ReadOnly() const { return false; }
    // Bytes [offset, offset + length) in place, valid until the next call of
    // View or Write; null when the store cannot show them (Read then copies).
    virtual const std::uint8_t* View(std::uint64_t offset, std::size_t length)
    {
        (void)offset;
        (void)length;
        return nullptr;
    }
    // Reads [offset, offset + first_length) into `first` and the bytes
    // right after them into `second`: one read of the medium where the
    // store can. False when either part fails (their contents are then
    // undefined).
    virtual bool ReadTwo(std::uint64_t offset, void* first, std::size_t first_length, void* second,
                         std::size_t second_length)
    {
        return Read(offset, first, first_length) && Read(offset + first_length, second, second_length);
    }
    // Whether a Read of [offset, offset + length) can be counted on before
    // it is made: a device may then offer the bytes to the host and read
    // them only as the host takes them. False unless the store knows (a
    // store that fails reads on purpose says no).
    virtual bool Promises(std::uint64_t offset, std::size_t length) const
    {
        (void)offset;
        (void)length;
        return false;
    }
};
std::unique_ptr<BlockStore> MakeMemoryStore(std::vector<std::uint8_t> bytes);
// Opens an existing file; null (and *error set) when it cannot be opened.
// A growing store (a tape image) extends the file when written past its end.
std::unique_ptr<BlockStore> OpenFileStore(const std::string& path, bool read_only, std::string* error,
                                          bool grows = false);

// Timing of the shared core, virtual microseconds.
struct DeviceTiming {
    std::uint32_t command_busy_us = 20;  // BSY after a command is written
    std::uint32_t block_busy_us = 10;    // BSY between data blocks
    std::uint32_t reset_busy_us = 2000;  // BSY after SRST or DEVICE RESET
    std::uint32_t packet_drq_us = 50;    // PACKET to DRQ for the packet
    // The medium's own time (seek, rotation, media rate, read-ahead buffer);
    // none by default here. pcata's machine description starts from a
    // typical drive of the period (host/machine_desc.cpp).
    MediaTiming media;
};

// Faults, shared by every model.
struct DeviceFaults {
    bool stay_busy = false;         // a command never leaves BSY (SRST, or DEVICE RESET of a packet device, ends it)
    bool never_drq = false;         // data commands (and packet data phases) never raise DRQ: ready, no interrupt
    bool extra_drq_words = false;   // keeps DRQ after the 256 IDENTIFY words
    // Data commands (IDENTIFY, PACKET, sector commands) ignored until the device sees its first
    // reset: SRST, or a DEVICE RESET command (which a disk still aborts).
    bool answer_only_after_reset = false;
    bool no_packet_phase = false;   // PACKET never asks for the packet
    // Packet devices: fail the command with this opcode with sense key/asc/ascq.
    std::optional<std::uint8_t> fail_opcode;
    std::uint8_t fail_sense_key = 0x03, fail_asc = 0x11, fail_ascq = 0x00;
    int data_bytes_delta = 0;  // packet devices: offer this many bytes more (+) or fewer (-)
};

struct IdentitySetup {
    std::string model = "PCATA SIM DEVICE";
    std::string firmware = "1.0";
    std::string serial = "SIM0001";
};

struct DiskSetup {
    IdentitySetup identity{"PCATA SIM DISK", "1.0", "SIMDISK01"};
    std::uint16_t cylinders = 0;  // 0: derived from the image size with heads and sectors
    std::uint16_t heads = 16;
    std::uint16_t sectors = 63;
    bool lba = true;
    bool removable = false;
    std::uint8_t max_multiple = 16;  // IDENTIFY word 47 low byte; SET MULTIPLE limit
    std::vector<std::uint32_t> bad_sectors;  // UNC on read
    bool write_protected = false;
    bool medium_present = true;  // removable only
    DeviceTiming timing;
    DeviceFaults faults;
};

struct PacketSetup {
    IdentitySetup identity{"PCATA SIM CD-ROM", "1.0", "SIMCD01"};
    bool interrupt_drq = false;  // IDENTIFY word 0 bit 5: INTRQ before the packet
    bool removable = true;
    std::uint8_t inquiry_version = 0x00;  // INQUIRY byte 2 (ANSI version)
    std::uint8_t inquiry_format = 0x21;   // INQUIRY byte 3 (ATAPI version in the high nibble)
    std::uint32_t tape_position_us = 50000;  // tape: DSC clear this long while positioning
    // A byte count limit of 0 in PACKET: false treats it as 0xFFFE, true aborts the command.
    bool zero_limit_aborts = false;
    // Largest DRQ block the device offers on its own (0: only the host's limit counts).
    std::uint32_t max_block_bytes = 0;
    // CD-ROM and optical: NOT READY 2/04/01 this long after a medium is loaded.
    std::uint32_t ready_delay_us = 0;
    // CD-ROM: the capabilities page (0x2A) in its 26-byte form instead of 20 bytes.
    bool long_capabilities_page = false;
    // CD-ROM: the image holds CD-DA sectors (READ CD with sector type CD-DA answers).
    bool audio = false;
    DeviceTiming timing;
    DeviceFaults faults;
};

// Raw CD images hold 2352-byte sectors; cooked ones 2048-byte user data.
enum class CdImageFormat { Auto, Cooked2048, Raw2352 };

// Factories. A null store means no medium.
std::unique_ptr<AtaBusDevice> MakeAtaDisk(std::unique_ptr<BlockStore> store, const DiskSetup& setup);
std::unique_ptr<AtaBusDevice> MakeCdRom(std::unique_ptr<BlockStore> store, const PacketSetup& setup,
                                        CdImageFormat format = CdImageFormat::Auto);
std::unique_ptr<AtaBusDevice> MakeOpticalDrive(std::unique_ptr<BlockStore> store, const PacketSetup& setup,
                                               std::uint32_t block_size = 2048);
std::unique_ptr<AtaBusDevice> MakeTapeDrive(std::unique_ptr<BlockStore> store, const PacketSetup& setup);

// Controls a test or pcata needs on a packet device: medium change (UNIT
// ATTENTION follows), removal. Returns null for other devices.
class PacketDeviceControl {
public:
    virtual ~PacketDeviceControl() = default;
    virtual void ChangeMedium(std::unique_ptr<BlockStore> store) = 0;  // null: eject
    virtual std::uint32_t BlockLength() const = 0;
    virtual std::uint32_t commands_seen() const = 0;
    virtual std::uint8_t last_opcode() const = 0;
    virtual std::vector<std::uint8_t> last_packet() const = 0;
};
PacketDeviceControl* AsPacketDevice(AtaBusDevice* device);

// The live timing and faults of a model, to change while it runs (a fault
// turned on after discovery). Null for devices that are not these models.
DeviceTiming* MutableTiming(AtaBusDevice* device);
DeviceFaults* MutableFaults(AtaBusDevice* device);

class DiskControl {
public:
    virtual ~DiskControl() = default;
    virtual void InsertMedium(std::unique_ptr<BlockStore> store) = 0;
    virtual void RemoveMedium() = 0;
    virtual void PressEject() = 0;  // media change request
    virtual bool locked() const = 0;
    virtual std::uint16_t current_heads() const = 0;    // from INITIALIZE DEVICE PARAMETERS
    virtual std::uint16_t current_sectors() const = 0;
    virtual std::uint8_t multiple_count() const = 0;
    virtual std::vector<std::uint8_t> commands() const = 0;  // every command byte written, in order (the first 64 Ki)
};
DiskControl* AsDisk(AtaBusDevice* device);

// ECMA-130 Mode 1 sector helpers, used by the CD model and by tests.
void BuildMode1Sector(std::uint32_t lba, const std::uint8_t* user_data, std::uint8_t* sector2352);
std::uint32_t CdEdc(const std::uint8_t* data, std::size_t length);

// SIMH .tap image helpers for tests and pcata.
std::vector<std::uint8_t> MakeTapImage(const std::vector<std::vector<std::uint8_t>>& records_and_marks);

}  // namespace sim
