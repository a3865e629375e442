// Shared helpers of the packet path tests: a bare adapter record for the
// routines that touch no register, request blocks with their buffers, and
// loaded machines with a CD-ROM behind the card.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/driver.h"
#include "sim/devices/devices.h"
#include "sim/machine.h"

namespace packet_test {

using Bytes = std::vector<std::uint8_t>;

// An adapter record as discovery leaves it for a packet device of a type.
inline AdapterRecord PacketAdapter(unsigned deviceType = DEVICE_TYPE_CDROM, ULONG blockSize = 2048)
{
    AdapterRecord adapter{};
    SetIdentifyWord(&adapter, 0, static_cast<USHORT>(0x8000 | (deviceType << 8)));
    adapter.DevicePresent = 1;
    adapter.DeviceIsAtapi = 1;
    adapter.BlockSize = blockSize;
    return adapter;
}

// A request block with its own data and sense buffers, for direct calls.
struct TestSrb {
    SCSI_REQUEST_BLOCK srb{};
    Bytes data;
    Bytes sense;

    TestSrb(Bytes cdb, ULONG transferLength, Bytes initialData = {}, ULONG senseLength = 18)
        : data(transferLength, 0), sense(senseLength, 0)
    {
        std::copy(initialData.begin(), initialData.begin() + std::min(initialData.size(), data.size()),
                  data.begin());
        srb.Length = sizeof(SCSI_REQUEST_BLOCK);
        srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), srb.Cdb);
        srb.DataTransferLength = transferLength;
        srb.DataBuffer = data.empty() ? nullptr : data.data();
        srb.SenseInfoBuffer = sense.empty() ? nullptr : sense.data();
        srb.SenseInfoBufferLength = static_cast<UCHAR>(senseLength);
    }
    PSCSI_REQUEST_BLOCK get() { return &srb; }
};

// What the packet path's translation sees: Packet holding the CDB padded
// with zeros, DataPointer and TransferLength from the SRB.
inline void PreparePacket(AdapterRecord& adapter, TestSrb& request)
{
    std::memset(adapter.Packet, 0, sizeof(adapter.Packet));
    std::copy(request.srb.Cdb, request.srb.Cdb + std::min<size_t>(request.srb.CdbLength, 12), adapter.Packet);
    adapter.DataPointer = static_cast<PUCHAR>(request.srb.DataBuffer);
    adapter.TransferLength = request.srb.DataTransferLength;
}

inline Bytes PacketOf(const AdapterRecord& adapter)
{
    return Bytes(adapter.Packet, adapter.Packet + sizeof(adapter.Packet));
}

inline Bytes ModeBufferBytes(std::size_t from, std::size_t count)
{
    return Bytes(ModeBuffer + from, ModeBuffer + from + count);
}

// Sense bytes 0, 2, 7, 12, 13: what a synthesised refusal writes.
inline Bytes SenseSummary(const Bytes& sense)
{
    if (sense.size() < 14) return {};
    return {sense[0], sense[2], sense[7], sense[12], sense[13]};
}

// --- Whole-stack machines ----------------------------------------------------

constexpr std::uint32_t kCdBlocks = 64;

// A cooked image whose every byte says where it is.
inline Bytes PatternImage(std::uint32_t blocks, std::uint32_t blockSize = 2048)
{
    Bytes image(static_cast<std::size_t>(blocks) * blockSize);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>((i / blockSize) * 31 + (i % blockSize) * 7 + (i >> 11));
    }
    return image;
}

inline Bytes ImageSlice(const Bytes& image, std::uint32_t lba, std::uint32_t blocks, std::uint32_t blockSize = 2048)
{
    return Bytes(image.begin() + static_cast<std::size_t>(lba) * blockSize,
                 image.begin() + static_cast<std::size_t>(lba + blocks) * blockSize);
}

struct CdOptions {
    sim::PacketSetup setup{};
    std::string arguments = "pio";
    bool trace = true;
    std::uint32_t blocks = kCdBlocks;
    sim::CdImageFormat format = sim::CdImageFormat::Cooked2048;
    Bytes image;  // empty: PatternImage(blocks)
};

inline std::unique_ptr<sim::Machine> LoadCdRom(CdOptions options = {})
{
    sim::MachineConfig config;
    config.port.arguments = options.arguments;
    config.trace = options.trace;
    Bytes image = options.image.empty() ? PatternImage(options.blocks) : options.image;
    auto machine = std::make_unique<sim::Machine>(
        config, sim::MakeCdRom(sim::MakeMemoryStore(std::move(image)), options.setup, options.format));
    machine->Load();
    return machine;
}

inline sim::PacketDeviceControl* Device(sim::Machine& m) { return sim::AsPacketDevice(m.device()); }

inline sim::RequestSpec DataIn(Bytes cdb, std::uint32_t length)
{
    sim::RequestSpec rq;
    rq.cdb = std::move(cdb);
    rq.flags = SRB_FLAGS_DATA_IN;
    rq.transfer_length = length;
    return rq;
}

inline sim::RequestSpec DataOut(Bytes cdb, Bytes data)
{
    sim::RequestSpec rq;
    rq.cdb = std::move(cdb);
    rq.flags = SRB_FLAGS_DATA_OUT;
    rq.transfer_length = static_cast<std::uint32_t>(data.size());
    rq.data_out = std::move(data);
    return rq;
}

inline sim::RequestSpec NoData(Bytes cdb)
{
    sim::RequestSpec rq;
    rq.cdb = std::move(cdb);
    return rq;
}

inline Bytes Read10Cdb(std::uint32_t lba, std::uint16_t blocks)
{
    return {SCSIOP_READ10, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
            static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
            static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0};
}

// The writes to one register that happened after trace event `from`.
inline std::vector<std::uint32_t> WritesFrom(const sim::Trace& trace, std::size_t from, sim::Reg reg)
{
    std::vector<std::uint32_t> values;
    const auto& events = trace.events();
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].kind == sim::EventKind::Write && events[i].reg == reg) values.push_back(events[i].value);
    }
    return values;
}

inline std::size_t CountFrom(const sim::Trace& trace, std::size_t from, sim::EventKind kind,
                             sim::Reg reg = sim::Reg::None)
{
    std::size_t n = 0;
    const auto& events = trace.events();
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].kind == kind && (reg == sim::Reg::None || events[i].reg == reg)) ++n;
    }
    return n;
}

// Index of the first entry into `name` at or after `from`; events().size()
// when there is none.
inline std::size_t EntryIndex(const sim::Trace& trace, const std::string& name, std::size_t from = 0)
{
    const auto& events = trace.events();
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].kind == sim::EventKind::Entry && events[i].text == name) return i;
    }
    return events.size();
}

// The end of the entry point whose Entry event is at `entry`: the next
// entry, completion or interrupt record.
inline std::size_t EntryEnd(const sim::Trace& trace, std::size_t entry)
{
    const auto& events = trace.events();
    for (std::size_t i = entry + 1; i < events.size(); ++i) {
        if (events[i].kind == sim::EventKind::Entry || events[i].kind == sim::EventKind::Interrupt ||
            events[i].kind == sim::EventKind::Timer)
            return i;
    }
    return events.size();
}

// The register protocol of events [from, to): every write with its value,
// every read by register (runs of alternate status polls as one), data
// blocks with their count; stalls and notes left out.
inline std::vector<std::string> Protocol(const sim::Trace& trace, std::size_t from, std::size_t to)
{
    std::vector<std::string> lines;
    const auto& events = trace.events();
    for (std::size_t i = from; i < to && i < events.size(); ++i) {
        const sim::Event& e = events[i];
        char text[64];
        switch (e.kind) {
        case sim::EventKind::Read:
            std::snprintf(text, sizeof text, "R %s", sim::RegName(e.reg));
            if (e.reg == sim::Reg::AltStatus && !lines.empty() && lines.back() == text) continue;
            break;
        case sim::EventKind::Write:
            std::snprintf(text, sizeof text, "W %s %02X", sim::RegName(e.reg), unsigned(e.value));
            break;
        case sim::EventKind::BlockRead:
            std::snprintf(text, sizeof text, "BR %s %ux%u", sim::RegName(e.reg), unsigned(e.count), unsigned(e.width));
            break;
        case sim::EventKind::BlockWrite:
            std::snprintf(text, sizeof text, "BW %s %ux%u", sim::RegName(e.reg), unsigned(e.count), unsigned(e.width));
            break;
        default:
            continue;
        }
        lines.push_back(text);
    }
    return lines;
}

inline std::size_t RegisterAccesses(const sim::Trace& trace, std::size_t from, std::size_t to)
{
    std::size_t n = 0;
    const auto& events = trace.events();
    for (std::size_t i = from; i < to && i < events.size(); ++i) {
        switch (events[i].kind) {
        case sim::EventKind::Read:
        case sim::EventKind::Write:
        case sim::EventKind::BlockRead:
        case sim::EventKind::BlockWrite: ++n; break;
        default: break;
        }
    }
    return n;
}

}  // namespace packet_test
