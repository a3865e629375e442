// Shared helpers of the disk and interrupt-service tests: machines with the
// simulator's disk and CD-ROM, SCSI requests, images, a device wrapper that
// lets a test bend what the registers show, and trace readers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frame/driver.h"
#include "sim/devices/devices.h"
#include "sim/machine.h"
#include "support/adapter_of.h"

namespace intdisk_test {

// Builds simulated machines around a disk or CD-ROM, makes the requests tests send them, and reads
// back what the trace recorded. Image bytes go into a block store, the store into a device model,
// the model optionally into a BentDevice, and the result into a sim::Machine that the constructor
// loads at once. Ownership moves along that chain, so raw pointers to the model's controls and to
// the wrapper are taken before each move and borrow from what the machine then owns. The trace
// readers take a start index, so a test can note the event count before an action and look only at
// what followed.
constexpr std::uint32_t kSector = 512;

// --- Images ----------------------------------------------------------------

inline std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed)
{
    // The standard fixes the output sequence of mt19937, so the same size and seed give the same
    // bytes on every run and a failing test can be repeated.
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> bytes(n);
    // Each 32-bit draw fills four bytes, low byte first, and the inner bound cuts the last draw
    // short: for n = 6 the second draw fills only bytes 4 and 5.
    for (std::size_t i = 0; i < n; i += 4) {
        const std::uint32_t v = gen();
        for (std::size_t k = 0; k < 4 && i + k < n; ++k) bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return bytes;
}

// Every sector holds its own number in its first four bytes, the rest a
// pattern: a read of the wrong sector shows.
inline std::vector<std::uint8_t> NumberedImage(std::uint32_t sectors)
{
    // Widened before multiplying, because a 32-bit product would wrap from 8388608 sectors (4 GiB)
    // on.
    std::vector<std::uint8_t> bytes(std::size_t{sectors} * kSector);
    for (std::uint32_t s = 0; s < sectors; ++s) {
        std::uint8_t* p = bytes.data() + std::size_t{s} * kSector;
        p[0] = static_cast<std::uint8_t>(s);
        p[1] = static_cast<std::uint8_t>(s >> 8);
        p[2] = static_cast<std::uint8_t>(s >> 16);
        p[3] = static_cast<std::uint8_t>(s >> 24);
        // The pattern is cut to a byte: byte 10 of sector 3 is 10 * 7 + 3 = 73. Sectors 256 apart
        // therefore share the same pattern and differ only in the number in front, so a test that
        // must tell them apart has to look at the first four bytes.
        for (std::uint32_t i = 4; i < kSector; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + s);
    }
    return bytes;
}

// A store that keeps its bytes where the test can see them after the
// machine took ownership of the store.
class SharedStore : public sim::BlockStore {
public:
    explicit SharedStore(std::shared_ptr<std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t Size() const override { return bytes_->size(); }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        // A range ending exactly at the end of the image passes; one byte more fails before
        // anything is copied, so there is no partial transfer.
        if (offset + length > bytes_->size()) return false;
        std::copy_n(bytes_->data() + offset, length, static_cast<std::uint8_t*>(buffer));
        return true;
    }
    bool Write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        if (offset + length > bytes_->size()) return false;
        std::copy_n(static_cast<const std::uint8_t*>(buffer), length, bytes_->data() + offset);
        return true;
    }

private:
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;
};

// A large image that reads as zeros and keeps nothing.
class EmptyStore : public sim::BlockStore {
public:
    // Only the size is held, so a test can present a disk far larger than the memory it could
    // spend on an image.
    explicit EmptyStore(std::uint64_t sectors) : size_(sectors * kSector) {}
    std::uint64_t Size() const override { return size_; }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        if (offset + length > size_) return false;
        std::fill_n(static_cast<std::uint8_t*>(buffer), length, std::uint8_t{0});
        return true;
    }
    // Reports success for a range within the image although the data is dropped, so a read after a
    // write still gives zeros.
    bool Write(std::uint64_t offset, const void*, std::size_t length) override { return offset + length <= size_; }

private:
    std::uint64_t size_;
};

// A large image whose every sector reads as NumberedImage would hold it;
// writes are kept nowhere.
class NumberedStore : public sim::BlockStore {
public:
    explicit NumberedStore(std::uint64_t sectors) : size_(sectors * kSector) {}
    std::uint64_t Size() const override { return size_; }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        if (offset + length > size_) return false;
        auto* out = static_cast<std::uint8_t*>(buffer);
        // Each byte is worked out from its own absolute offset, so a read may start or end in the
        // middle of a sector. Offset 1546 is sector 3, byte 10, which gives 73 as in
        // NumberedImage; offset 1536 is byte 0 of that sector and gives 3.
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint64_t at = offset + i;
            const auto sector = static_cast<std::uint32_t>(at / kSector);
            const auto within = static_cast<std::uint32_t>(at % kSector);
            out[i] = within < 4 ? static_cast<std::uint8_t>(sector >> (8 * within))
                                : static_cast<std::uint8_t>(within * 7 + sector);
        }
        return true;
    }
    bool Write(std::uint64_t offset, const void*, std::size_t length) override { return offset + length <= size_; }

private:
    std::uint64_t size_;
};

// Reads back the little-endian number that NumberedImage and NumberedStore put at the start of a
// sector: bytes 01 02 00 00 give 513. The offset is in bytes, so the k-th sector of a longer read
// is at k * kSector. At least four bytes must follow the offset, as the indexing is unchecked.
inline std::uint32_t SectorNumberIn(const std::vector<std::uint8_t>& data, std::size_t offset = 0)
{
    return static_cast<std::uint32_t>(data[offset]) | static_cast<std::uint32_t>(data[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16 | static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

// --- A device whose registers a test can bend -------------------------------

// Forwards everything to a real model; a hook may replace the value of a
// register read. Register numbers: sim::AtaReg for the command block,
// kAltStatusReg for the alternate status.
constexpr int kAltStatusReg = 8;

// Only register and alternate status reads pass through the hook. Data words, the interrupt line
// and event times come from the model unchanged, so a bent status alters what the reader sees and
// not the state the model is in. The counters run from construction on and are public, so a test
// can reset them between requests.
class BentDevice : public sim::AtaBusDevice {
public:
    explicit BentDevice(std::unique_ptr<sim::AtaBusDevice> inner) : inner_(std::move(inner)) {}

    // Given the register and the value the model shows, what the card reads.
    std::function<std::optional<std::uint8_t>(int reg, std::uint8_t real)> bend;
    // Told of every device control write (a software reset, say).
    std::function<void(std::uint8_t)> on_device_control;
    std::uint64_t data_words_read = 0;
    std::uint64_t data_words_written = 0;
    sim::AtaBusDevice* inner() { return inner_.get(); }

    void AttachClock(const sim::Clock* clock) override { inner_->AttachClock(clock); }
    // The model is read before the hook is asked, so any side effect it ties to the read still
    // happens when the hook replaces the value.
    std::uint8_t ReadRegister(int reg) override { return Bend(reg, inner_->ReadRegister(reg)); }
    void WriteRegister(int reg, std::uint8_t value) override { inner_->WriteRegister(reg, value); }
    // The alternate status has a register number of its own, so a hook can bend it and leave the
    // status register alone, or the reverse.
    std::uint8_t ReadAltStatus() override { return Bend(kAltStatusReg, inner_->ReadAltStatus()); }
    void WriteDeviceControl(std::uint8_t value) override
    {
        // The hook runs before the model gets the value, so whatever it inspects in the model is
        // still the state before the write.
        if (on_device_control) on_device_control(value);
        inner_->WriteDeviceControl(value);
    }
    std::uint16_t ReadData() override
    {
        ++data_words_read;
        return inner_->ReadData();
    }
    void WriteData(std::uint16_t word) override
    {
        ++data_words_written;
        inner_->WriteData(word);
    }
    void ReadDataBlock(std::uint8_t* bytes, std::size_t n) override
    {
        // Here n counts 16-bit words, not bytes, so it adds to the same total as the single-word
        // reads and the buffer holds 2 * n bytes.
        data_words_read += n;
        inner_->ReadDataBlock(bytes, n);
    }
    void WriteDataBlock(const std::uint8_t* bytes, std::size_t n) override
    {
        data_words_written += n;
        inner_->WriteDataBlock(bytes, n);
    }
    bool InterruptLine() override { return inner_->InterruptLine(); }
    std::uint64_t NextEventTime() override { return inner_->NextEventTime(); }
    const char* Kind() const override { return inner_->Kind(); }

private:
    std::uint8_t Bend(int reg, std::uint8_t real)
    {
        // An unset hook must be skipped, as calling an empty std::function throws. A hook that
        // returns nullopt leaves the model's value in place, so it can bend one register and
        // ignore the rest.
        if (bend) {
            if (auto v = bend(reg, real)) return *v;
        }
        return real;
    }

    std::unique_ptr<sim::AtaBusDevice> inner_;
};

// --- Machines -----------------------------------------------------------------

inline sim::MachineConfig Config(const std::string& arguments = "", bool trace = false)
{
    sim::MachineConfig cfg;
    cfg.port.arguments = arguments;
    cfg.trace = trace;
    return cfg;
}

inline sim::DiskSetup FastDisk()
{
    // Only these two delays are set; every other field keeps the default of sim::DiskSetup, and a
    // test can change the returned copy further.
    sim::DiskSetup setup;
    setup.timing.command_busy_us = 20;
    setup.timing.block_busy_us = 10;
    return setup;
}

// A loaded machine with a disk over `image` (shared, so the test sees what
// the disk wrote), optionally behind a BentDevice.
struct DiskMachine {
    DiskMachine(sim::MachineConfig cfg, const sim::DiskSetup& setup, std::vector<std::uint8_t> bytes,
                bool bent = false)
        : image(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes)))
    {
        // The store shares the vector with `image`, so bytes the disk writes show up there without
        // asking the machine.
        auto disk = sim::MakeAtaDisk(std::make_unique<SharedStore>(image), setup);
        // Taken from the model itself, before a wrapper may hide it and before `disk` is emptied
        // by the move below.
        disk_control = sim::AsDisk(disk.get());
        std::unique_ptr<sim::AtaBusDevice> device = std::move(disk);
        if (bent) {
            auto wrapper = std::make_unique<BentDevice>(std::move(device));
            bent_device = wrapper.get();
            device = std::move(wrapper);
        }
        machine = std::make_unique<sim::Machine>(std::move(cfg), std::move(device));
        // The result is kept and not asserted, so a test can also examine a load that fails.
        load = machine->Load();
    }
    // For stores that have no vector behind them, such as EmptyStore or NumberedStore. Here
    // `image` and `bent_device` stay null, so a test using this constructor must not dereference
    // them.
    DiskMachine(sim::MachineConfig cfg, const sim::DiskSetup& setup, std::unique_ptr<sim::BlockStore> store)
    {
        auto disk = sim::MakeAtaDisk(std::move(store), setup);
        disk_control = sim::AsDisk(disk.get());
        machine = std::make_unique<sim::Machine>(std::move(cfg), std::move(disk));
        load = machine->Load();
    }

    sim::Machine& m() { return *machine; }
    AdapterRecord& adapter() { return AdapterOf(*machine); }

    std::shared_ptr<std::vector<std::uint8_t>> image;
    sim::DiskControl* disk_control = nullptr;
    BentDevice* bent_device = nullptr;
    std::unique_ptr<sim::Machine> machine;
    sim::LoadResult load;
};

// A loaded machine with a CD-ROM over a 2048-byte sector image (or an
// optical drive of `optical_block`-byte blocks), optionally behind a
// BentDevice.
struct CdMachine {
    CdMachine(sim::MachineConfig cfg, const sim::PacketSetup& setup, std::vector<std::uint8_t> iso,
              bool bent = false, bool optical = false, std::uint32_t optical_block = 2048)
        : image(std::move(iso))
    {
        auto store = sim::MakeMemoryStore(image);
        // `optical_block` matters only when `optical` is set; the CD-ROM takes the image as
        // 2048-byte cooked sectors.
        std::unique_ptr<sim::AtaBusDevice> device =
            optical ? sim::MakeOpticalDrive(std::move(store), setup, optical_block)
                    : sim::MakeCdRom(std::move(store), setup, sim::CdImageFormat::Cooked2048);
        // As in DiskMachine, the control pointer is taken while `device` still points at the model
        // and not at a BentDevice.
        packet_control = sim::AsPacketDevice(device.get());
        if (bent) {
            auto wrapper = std::make_unique<BentDevice>(std::move(device));
            bent_device = wrapper.get();
            device = std::move(wrapper);
        }
        machine = std::make_unique<sim::Machine>(std::move(cfg), std::move(device));
        load = machine->Load();
    }

    sim::Machine& m() { return *machine; }
    AdapterRecord& adapter() { return AdapterOf(*machine); }

    std::vector<std::uint8_t> image;
    sim::PacketDeviceControl* packet_control = nullptr;
    BentDevice* bent_device = nullptr;
    std::unique_ptr<sim::Machine> machine;
    sim::LoadResult load;
};

inline sim::PacketSetup FastCd()
{
    sim::PacketSetup setup;
    setup.timing.command_busy_us = 20;
    setup.timing.block_busy_us = 10;
    return setup;
}

// --- Requests -----------------------------------------------------------------

inline std::vector<std::uint8_t> Cdb10(std::uint8_t opcode, std::uint32_t lba, std::uint16_t count,
                                       std::uint8_t byte1 = 0)
{
    // SCSI puts the high byte first, unlike the sector numbers in the images: lba 0x00012345 with
    // count 8 gives bytes 2 to 5 as 00 01 23 45 and bytes 7 and 8 as 00 08.
    return {opcode,
            byte1,
            static_cast<std::uint8_t>(lba >> 24),
            static_cast<std::uint8_t>(lba >> 16),
            static_cast<std::uint8_t>(lba >> 8),
            static_cast<std::uint8_t>(lba),
            0,
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count),
            0};
}

inline sim::RequestSpec ReadRequest(std::uint32_t lba, std::uint32_t bytes, std::uint32_t block = kSector)
{
    sim::RequestSpec rq;
    // The division drops a remainder while the transfer length keeps it: 4096 bytes name 8 blocks
    // of 512, and 1000 bytes name 1 block with a buffer of 1000. The count field has 16 bits, so
    // 65535 blocks is the most one request can name.
    rq.cdb = Cdb10(SCSIOP_READ10, lba, static_cast<std::uint16_t>(bytes / block));
    rq.flags = SRB_FLAGS_DATA_IN;
    rq.transfer_length = bytes;
    return rq;
}

inline sim::RequestSpec WriteRequest(std::uint32_t lba, std::vector<std::uint8_t> data)
{
    sim::RequestSpec rq;
    rq.cdb = Cdb10(SCSIOP_WRITE10, lba, static_cast<std::uint16_t>(data.size() / kSector));
    rq.flags = SRB_FLAGS_DATA_OUT;
    // Both the count and the length are read from `data` before the move below empties it; the
    // order must stay.
    rq.transfer_length = static_cast<std::uint32_t>(data.size());
    rq.data_out = std::move(data);
    return rq;
}

inline sim::RequestSpec Command6(std::uint8_t opcode, std::uint8_t byte4 = 0, std::uint32_t length = 0,
                                 std::uint32_t flags = 0)
{
    sim::RequestSpec rq;
    // Byte 4 is where commands such as INQUIRY carry their allocation length. It is separate from
    // `length`, so a test can make the CDB and the buffer disagree; the defaults give a command
    // without data.
    rq.cdb = {opcode, 0, 0, 0, byte4, 0};
    rq.transfer_length = length;
    rq.flags = flags;
    return rq;
}

// --- Trace readers --------------------------------------------------------------

// The register writes (command block and control block) from `from` on,
// as (register, value) pairs, data-path writes left out.
inline std::vector<std::pair<sim::Reg, std::uint32_t>> RegisterWrites(const sim::Trace& trace,
                                                                      std::size_t from = 0)
{
    std::vector<std::pair<sim::Reg, std::uint32_t>> writes;
    const auto& events = trace.events();
    // A start index at or past the end gives an empty list.
    for (std::size_t i = from; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.kind == sim::EventKind::Write && e.reg != sim::Reg::DataPath) writes.emplace_back(e.reg, e.value);
    }
    return writes;
}

inline std::size_t CountEvents(const sim::Trace& trace, sim::EventKind kind, std::size_t from = 0)
{
    const auto& events = trace.events();
    // Unlike in RegisterWrites, `from` must not exceed the number of events, since the iterator is
    // advanced without a check; the same holds for the two counters below.
    return static_cast<std::size_t>(std::count_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(),
                                                  [&](const sim::Event& e) { return e.kind == kind; }));
}

inline std::size_t CountAccesses(const sim::Trace& trace, std::size_t from = 0)
{
    const auto& events = trace.events();
    return static_cast<std::size_t>(
        std::count_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), [](const sim::Event& e) {
            // Each event counts once, so a block transfer event adds one however many words it
            // covers. Entries, interrupts and other kinds of event that touch no register or
            // window are left out.
            return e.kind == sim::EventKind::Read || e.kind == sim::EventKind::Write ||
                   e.kind == sim::EventKind::BlockRead || e.kind == sim::EventKind::BlockWrite ||
                   e.kind == sim::EventKind::WindowRead || e.kind == sim::EventKind::WindowWrite;
        }));
}

// Interrupt calls of the port driver that the driver claimed.
inline std::size_t ClaimedInterrupts(const sim::Trace& trace, std::size_t from = 0)
{
    const auto& events = trace.events();
    // An interrupt event with any other value is skipped, so CountEvents for the same kind less
    // this count gives the calls that were not claimed.
    return static_cast<std::size_t>(
        std::count_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(),
                      [](const sim::Event& e) { return e.kind == sim::EventKind::Interrupt && e.value == 1; }));
}

// Returns a copy, so later writes to the image do not change it; Slice(image, 3 * kSector,
// kSector) is sector 3 as it stands now. The range must lie within the vector, as nothing here
// checks it.
inline std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t offset, std::size_t n)
{
    return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(offset),
                                     v.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

}  // namespace intdisk_test
