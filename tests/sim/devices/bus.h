// A host's view of one device model at register level, on a virtual clock:
// what a polling driver does, written plainly, for the device model tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/devices/devices.h"

namespace devtest {

constexpr std::uint8_t BSY = 0x80, DRDY = 0x40, DSC = 0x10, DRQ = 0x08, ERR = 0x01;

struct Phase {
    std::uint8_t reason;  // interrupt reason
    std::uint16_t bytes;  // byte count of the block
    bool intrq;           // the line was up when the host looked
};

struct PacketResult {
    bool packet_drq = false;    // the device asked for the packet
    bool packet_intrq = false;  // ... with an interrupt
    std::uint8_t packet_reason = 0;
    std::vector<Phase> phases;  // data blocks, then the status phase
    std::uint8_t status = 0;
    std::uint8_t error = 0;
    std::vector<std::uint8_t> data;  // data-in bytes, exactly as counted
    std::uint8_t sense_key() const { return error >> 4; }
};

class Bus {
public:
    explicit Bus(std::unique_ptr<sim::AtaBusDevice> device) : dev_(std::move(device)) { dev_->AttachClock(&clock_); }

    sim::AtaBusDevice& dev() { return *dev_; }
    sim::AtaBusDevice* get() { return dev_.get(); }
    sim::Clock& clock() { return clock_; }

    std::uint8_t Reg(int reg) { return dev_->ReadRegister(reg); }
    void Set(int reg, std::uint8_t value) { dev_->WriteRegister(reg, value); }
    std::uint8_t Alt() { return dev_->ReadAltStatus(); }
    bool Line() { return dev_->InterruptLine(); }

    // Lets virtual time pass to the device's next events until BSY clears
    // (or nothing more is scheduled). Returns the alternate status.
    std::uint8_t WaitNotBusy()
    {
        for (int i = 0; i < 10000; ++i) {
            const std::uint8_t s = Alt();
            if (!(s & BSY)) return s;
            const std::uint64_t next = dev_->NextEventTime();
            if (next == sim::kNever) return s;
            clock_.AdvanceTo(next);
        }
        return Alt();
    }
    // Runs every scheduled event.
    void Settle()
    {
        for (int i = 0; i < 10000; ++i) {
            const std::uint64_t next = dev_->NextEventTime();
            if (next == sim::kNever) return;
            clock_.AdvanceTo(next);
        }
    }

    void Select(std::uint8_t drive_head = 0xA0) { Set(sim::kRegDriveHead, drive_head); }
    void Command(std::uint8_t command) { Set(sim::kRegStatus, command); }
    void SoftReset()
    {
        dev_->WriteDeviceControl(0x0C);
        dev_->WriteDeviceControl(0x08);
    }

    std::vector<std::uint8_t> ReadBytes(std::size_t bytes)
    {
        std::vector<std::uint8_t> out(bytes + (bytes & 1));
        dev_->ReadDataBlock(out.data(), out.size() / 2);
        out.resize(bytes);
        return out;
    }
    void WriteBytes(const std::uint8_t* p, std::size_t bytes)
    {
        std::vector<std::uint8_t> padded(p, p + bytes);
        padded.resize(bytes + (bytes & 1), 0);
        dev_->WriteDataBlock(padded.data(), padded.size() / 2);
    }

    // One polled IDENTIFY (DEVICE or PACKET DEVICE); empty when refused.
    std::vector<std::uint16_t> Identify(std::uint8_t command)
    {
        Select();
        Command(command);
        const std::uint8_t s = WaitNotBusy();
        if (!(s & DRQ)) return {};
        Reg(sim::kRegStatus);
        const std::vector<std::uint8_t> bytes = ReadBytes(512);
        std::vector<std::uint16_t> words(256);
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        return words;
    }

    // A packet command the way the protocol runs it, by polling.
    PacketResult Packet(std::vector<std::uint8_t> cdb, std::uint16_t limit = 0xFFFE,
                        const std::vector<std::uint8_t>& data_out = {})
    {
        cdb.resize(12, 0);
        PacketResult r;
        Select();
        Set(sim::kRegError, 0);
        Set(sim::kRegCylinderLow, static_cast<std::uint8_t>(limit));
        Set(sim::kRegCylinderHigh, static_cast<std::uint8_t>(limit >> 8));
        Command(0xA0);
        std::uint8_t s = WaitNotBusy();
        r.packet_intrq = Line();
        if (!(s & DRQ)) {
            r.status = s;
            r.error = Reg(sim::kRegError);
            return r;
        }
        r.packet_drq = true;
        r.packet_reason = Reg(sim::kRegSectorCount);
        Reg(sim::kRegStatus);
        WriteBytes(cdb.data(), 12);
        std::size_t out_at = 0;
        for (int block = 0; block < 100000; ++block) {
            WaitNotBusy();
            const bool line = Line();
            s = Reg(sim::kRegStatus);
            const std::uint8_t reason = Reg(sim::kRegSectorCount);
            if (!(s & DRQ)) {
                r.phases.push_back({reason, 0, line});
                r.status = s;
                r.error = Reg(sim::kRegError);
                return r;
            }
            const std::uint16_t bytes =
                static_cast<std::uint16_t>(Reg(sim::kRegCylinderHigh) << 8 | Reg(sim::kRegCylinderLow));
            r.phases.push_back({reason, bytes, line});
            if (reason & 0x02) {
                const std::vector<std::uint8_t> got = ReadBytes(bytes);
                r.data.insert(r.data.end(), got.begin(), got.end());
            } else {
                std::vector<std::uint8_t> chunk(bytes, 0);
                for (std::size_t i = 0; i < bytes && out_at + i < data_out.size(); ++i) chunk[i] = data_out[out_at + i];
                out_at += bytes;
                WriteBytes(chunk.data(), chunk.size());
            }
        }
        ADD_FAILURE() << "packet command never reached its status phase";
        return r;
    }

    // REQUEST SENSE: {key, asc, ascq}.
    std::vector<std::uint8_t> Sense()
    {
        const PacketResult r = Packet({0x03, 0, 0, 0, 18, 0});
        if (r.data.size() < 14) return {};
        return {static_cast<std::uint8_t>(r.data[2] & 0x0F), r.data[12], r.data[13]};
    }

private:
    sim::Clock clock_;
    std::unique_ptr<sim::AtaBusDevice> dev_;
};

// A store whose bytes the test keeps a handle on, to see what was written.
class SharedStore : public sim::BlockStore {
public:
    SharedStore(std::shared_ptr<std::vector<std::uint8_t>> bytes, bool read_only = false)
        : bytes_(std::move(bytes)), read_only_(read_only)
    {
    }
    std::uint64_t Size() const override { return bytes_->size(); }
    bool ReadOnly() const override { return read_only_; }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        if (offset + length > bytes_->size()) return false;
        std::copy_n(bytes_->data() + offset, length, static_cast<std::uint8_t*>(buffer));
        return true;
    }
    bool Write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        if (read_only_ || offset + length > bytes_->size()) return false;
        std::copy_n(static_cast<const std::uint8_t*>(buffer), length, bytes_->data() + offset);
        return true;
    }

private:
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;
    bool read_only_;
};

// An image whose every 512-byte sector starts with its own LBA
// (little-endian) and is filled with a byte derived from it.
inline std::vector<std::uint8_t> NumberedImage(std::size_t sectors, std::size_t sector_bytes = 512)
{
    std::vector<std::uint8_t> img(sectors * sector_bytes);
    for (std::size_t s = 0; s < sectors; ++s) {
        std::uint8_t* p = &img[s * sector_bytes];
        for (std::size_t i = 0; i < sector_bytes; ++i) p[i] = static_cast<std::uint8_t>(s * 7 + i);
        for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(s >> (8 * b));
    }
    return img;
}

inline std::uint32_t Le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace devtest
