// Shared helpers of the discovery and data-path tests: machines with the
// simulator's devices or a scripted one, a sparse disk image, and readers
// of the register trace.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_device.h"
#include "frame/driver.h"
#include "sim/devices/devices.h"
#include "sim/machine.h"
#include "support/adapter_of.h"

namespace discovery_test {

// A disk image of a given size that reads as zeros and stores nothing: lets
// a test give a disk billions of bytes without holding them.
class SparseStore : public sim::BlockStore {
public:
    explicit SparseStore(std::uint64_t size) : size_(size) {}
    std::uint64_t Size() const override { return size_; }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        if (offset + length > size_) return false;
        std::fill_n(static_cast<std::uint8_t*>(buffer), length, std::uint8_t{0});
        return true;
    }
    bool Write(std::uint64_t offset, const void*, std::size_t length) override
    {
        return offset + length <= size_;
    }

private:
    std::uint64_t size_;
};

inline std::unique_ptr<sim::BlockStore> Sparse(std::uint64_t sectors)
{
    return std::make_unique<SparseStore>(sectors * 512);
}

inline sim::MachineConfig Config(const std::string& arguments = "", bool trace = true)
{
    sim::MachineConfig cfg;
    cfg.port.arguments = arguments;
    cfg.trace = trace;
    // These tests count the waits' polls and stalls against exact virtual
    // times: register accesses take no bus time here (the bus model has
    // its own tests in tests/sim).
    cfg.bus.enabled = false;
    return cfg;
}

// The BIOS reset vector of the platform whose small disks get the fixed
// 17-sector, 8-head translation.
inline void UseFixedGeometryPlatform(sim::MachineConfig& cfg)
{
    cfg.port.bios_reset_vector = {0xEA, 0x5B, 0xE0, 0x80, 0xFD};
}

// A machine whose adapter was found (registers mapped, options read) but
// whose device was not yet discovered: the routines under test are then
// called directly.
struct FoundAdapter {
    explicit FoundAdapter(std::unique_ptr<ScriptedDevice> dev, sim::MachineConfig cfg = Config())
        : device(dev.get()), machine(std::move(cfg), std::move(dev))
    {
        auto load = machine.FindAdapterOnly();
        EXPECT_EQ(load.find_adapter_status, SP_RETURN_FOUND);
        machine.trace().Clear();
    }
    AdapterRecord* adapter() { return &AdapterOf(machine); }

    ScriptedDevice* device;
    sim::Machine machine;
};

inline std::unique_ptr<ScriptedDevice> Disk()
{
    return std::make_unique<ScriptedDevice>(ScriptedDevice::Persona::Disk);
}

inline std::unique_ptr<ScriptedDevice> PacketDevice()
{
    return std::make_unique<ScriptedDevice>(ScriptedDevice::Persona::Packet);
}

// IDENTIFY words of an LBA disk with the given geometry words and LBA count.
inline void FillDiskIdentity(ScriptedDevice& dev, std::uint16_t cylinders, std::uint16_t heads,
                             std::uint16_t sectors, std::uint32_t lba_sectors, std::uint8_t max_multiple)
{
    auto& w = dev.identify();
    w[0] = 0x0040;
    w[1] = cylinders;
    w[3] = heads;
    w[6] = sectors;
    w[47] = static_cast<std::uint16_t>(0x8000 | max_multiple);
    w[49] = lba_sectors ? 0x0200 : 0x0000;
    w[60] = static_cast<std::uint16_t>(lba_sectors);
    w[61] = static_cast<std::uint16_t>(lba_sectors >> 16);
}

// --- Trace readers -----------------------------------------------------------

// The data-path register writes and data movements from event `from` on, as
// one line: "51 58 5C r32x128 58 50". Data register transfers are r/w (read
// or write), width and count; window copies are "win<" (from the window) or
// "win>" (to the window) with their byte counts.
inline std::string BurstLog(const sim::Trace& trace, std::size_t from = 0)
{
    std::string out;
    auto add = [&](const std::string& token) {
        if (!out.empty()) out += ' ';
        out += token;
    };
    const auto& ev = trace.events();
    for (std::size_t i = from; i < ev.size(); ++i) {
        const auto& e = ev[i];
        char buf[32];
        switch (e.kind) {
        case sim::EventKind::Write:
            if (e.reg == sim::Reg::DataPath) {
                std::snprintf(buf, sizeof buf, "%02X", e.value);
                add(buf);
            } else if (e.reg == sim::Reg::Data) {
                std::snprintf(buf, sizeof buf, "w%u", e.width);
                add(buf);
            }
            break;
        case sim::EventKind::Read:
            if (e.reg == sim::Reg::Data) {
                std::snprintf(buf, sizeof buf, "r%u", e.width);
                add(buf);
            }
            break;
        case sim::EventKind::BlockRead:
            std::snprintf(buf, sizeof buf, "r%ux%u", e.width, e.count);
            add(buf);
            break;
        case sim::EventKind::BlockWrite:
            std::snprintf(buf, sizeof buf, "w%ux%u", e.width, e.count);
            add(buf);
            break;
        case sim::EventKind::WindowRead:
            std::snprintf(buf, sizeof buf, "win<%u", e.count);
            add(buf);
            break;
        case sim::EventKind::WindowWrite:
            std::snprintf(buf, sizeof buf, "win>%u", e.count);
            add(buf);
            break;
        default:
            break;
        }
    }
    return out;
}

inline std::vector<std::uint32_t> Stalls(const sim::Trace& trace)
{
    std::vector<std::uint32_t> out;
    for (const auto& e : trace.events()) {
        if (e.kind == sim::EventKind::Stall) out.push_back(e.value);
    }
    return out;
}

// Sector count values sent with each SET MULTIPLE MODE, in order.
inline std::vector<std::uint32_t> MultipleTrials(const sim::Trace& trace)
{
    std::vector<std::uint32_t> out;
    std::uint32_t count = 0;
    for (const auto& e : trace.events()) {
        if (e.kind != sim::EventKind::Write) continue;
        if (e.reg == sim::Reg::SectorCount) count = e.value;
        if (e.reg == sim::Reg::Command && e.value == ATA_CMD_SET_MULTIPLE) out.push_back(count);
    }
    return out;
}

// The drive/head and sector count values sent with each INITIALIZE DEVICE
// PARAMETERS, in order, as (drive/head, sector count).
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> InitParameters(const sim::Trace& trace)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    std::uint32_t head = 0, count = 0;
    for (const auto& e : trace.events()) {
        if (e.kind != sim::EventKind::Write) continue;
        if (e.reg == sim::Reg::DriveHead) head = e.value;
        if (e.reg == sim::Reg::SectorCount) count = e.value;
        if (e.reg == sim::Reg::Command && e.value == ATA_CMD_INIT_PARAMETERS) {
            out.emplace_back(head, count);
        }
    }
    return out;
}

inline std::string ModelText(const AdapterRecord& a, unsigned first_word, unsigned words)
{
    std::string s;
    for (unsigned w = first_word; w < first_word + words; ++w) {
        const USHORT v = IdentifyWord(&a, w);
        s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 0xFF);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The writes to the named registers, in order, as text: "DH=A0 C=EC". With
// `untilCommand`, the text ends at the first command write of that value.
inline std::string WritesAsText(const sim::Trace& trace,
                                std::initializer_list<std::pair<sim::Reg, const char*>> names,
                                int untilCommand = -1)
{
    std::string out;
    for (const auto& e : trace.events()) {
        if (e.kind != sim::EventKind::Write) continue;
        const auto named = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == e.reg; });
        if (named == names.end()) continue;
        char text[16];
        std::snprintf(text, sizeof text, "%s%s=%02X", out.empty() ? "" : " ", named->second, unsigned(e.value));
        out += text;
        if (e.reg == sim::Reg::Command && static_cast<int>(e.value) == untilCommand) break;
    }
    return out;
}

}  // namespace discovery_test
