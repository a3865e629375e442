// The rules every request must keep, whatever the caller asked and whatever
// the device did: the fault walks and the fuzz targets check them after
// every request. Plain C++ without a test framework, so that the fuzz
// targets can use it as the tests do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/ata.h"
#include "platform/scsiport.h"
#include "sim/devices/devices.h"
#include "sim/machine.h"
#include "sim/trace.h"

namespace invariants {

// The longest a single entry-point call may take: the interrupt service's
// wait for a device still busy (10000 status reads 5 ms apart and 10
// alternate status reads) followed by the bus reset it ends with (the
// reset pulses and the ready and not-busy polls, under 10 s together).
constexpr std::uint64_t kBusyWaitUs = 10000ull * 5000 + 10 * 5000;
constexpr std::uint64_t kResetWaitsUs = 10'000'000;
constexpr std::uint64_t kLongestEntryUs = kBusyWaitUs + kResetWaitsUs;

// Past every bounded wait and the port's time-out of a request: a run this
// long ends every request, one way or another.
constexpr std::uint64_t kRunLimitUs = 400'000'000;

constexpr std::uint8_t kPacketCommand = 0xA0;
constexpr std::uint64_t kPacketBytes = 12;
constexpr std::uint8_t kReasonMask = 0x03;        // IO and CoD of the interrupt reason
constexpr std::uint8_t kReasonCommandOut = 0x01;

// What crossed the data register during one request.
struct Traffic {
    std::uint64_t bytes_in = 0;       // device to host, since the last command
    std::uint64_t bytes_out = 0;      // host to device
    std::uint64_t packet_bytes = 0;   // of bytes_out, what command packets may take
    std::vector<std::uint8_t> in;     // those bytes, in order (the first kKeptBytes)
    static constexpr std::size_t kKeptBytes = 1 << 17;
};

// Wraps a device and records the data traffic: what the driver read from
// the device since the last command written and what it sent in all, and
// room for the command packets of the PACKET commands written (and for
// each time the device asked for its packet again). It shows the model's
// registers but the interrupt reason, whose reads it must see: the card
// makes the other usual accesses in place, as for the bare model.
class Meter : public sim::AtaBusDevice {
public:
    explicit Meter(std::unique_ptr<sim::AtaBusDevice> inner) : inner_(std::move(inner))
    {
        ShowThrough(*inner_);
        view_.task_file[sim::kRegSectorCount] = nullptr;
    }
    // (The kept bytes' room stays allocated from request to request.)
    void Start()
    {
        traffic_.bytes_in = traffic_.bytes_out = traffic_.packet_bytes = 0;
        traffic_.in.clear();
    }
    const Traffic& traffic() const { return traffic_; }
    sim::AtaBusDevice* inner() { return inner_.get(); }

    void AttachClock(const sim::Clock* clock) override { inner_->AttachClock(clock); }
    std::uint8_t ReadRegister(int reg) override
    {
        const std::uint8_t value = inner_->ReadRegister(reg);
        // A packet device may ask for the packet again (interrupt reason:
        // command, out): it is sent again, and it is no data.
        if (reg == sim::kRegSectorCount && traffic_.packet_bytes != 0 && (value & kReasonMask) == kReasonCommandOut) {
            traffic_.packet_bytes += kPacketBytes;
        }
        return value;
    }
    void WriteRegister(int reg, std::uint8_t value) override
    {
        if (reg == sim::kRegStatus) {
            // A command starts its own data phase: what was read before it
            // (a stale block drained first) is no data of the request.
            traffic_.bytes_in = 0;
            traffic_.in.clear();
            if (value == kPacketCommand) traffic_.packet_bytes += kPacketBytes;
        }
        inner_->WriteRegister(reg, value);
    }
    std::uint8_t ReadAltStatus() override { return inner_->ReadAltStatus(); }
    void WriteDeviceControl(std::uint8_t value) override { inner_->WriteDeviceControl(value); }
    std::uint16_t ReadData() override
    {
        const std::uint16_t w = inner_->ReadData();
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8)};
        Keep(bytes, 2);
        return w;
    }
    void WriteData(std::uint16_t word) override
    {
        traffic_.bytes_out += 2;
        inner_->WriteData(word);
    }
    void ReadDataBlock(std::uint8_t* bytes, std::size_t n) override
    {
        inner_->ReadDataBlock(bytes, n);
        Keep(bytes, 2 * n);
    }
    void WriteDataBlock(const std::uint8_t* bytes, std::size_t n) override
    {
        traffic_.bytes_out += 2 * n;
        inner_->WriteDataBlock(bytes, n);
    }
    bool InterruptLine() override { return inner_->InterruptLine(); }
    std::uint64_t NextEventTime() override { return inner_->NextEventTime(); }
    const char* Kind() const override { return inner_->Kind(); }

private:
    void Keep(const std::uint8_t* bytes, std::size_t n)
    {
        traffic_.bytes_in += n;
        const std::size_t room = Traffic::kKeptBytes - std::min(traffic_.in.size(), Traffic::kKeptBytes);
        traffic_.in.insert(traffic_.in.end(), bytes, bytes + std::min(n, room));
    }

    std::unique_ptr<sim::AtaBusDevice> inner_;
    Traffic traffic_;
};

// Where a successful data-in request's bytes come from.
enum class Source {
    Device,    // straight from the device, in the order read
    Inquiry,   // from the device, bytes 2 and 3 rewritten by the driver
    Reshaped,  // mode data rebuilt by the driver (a block descriptor inserted)
    Driver,    // answered by the driver itself (a disk's emulated commands)
};

// A disk's sector commands, read from the CDB alone: the blocks it names
// (a 6-byte count of 0 is 256), whether it reads, writes or only verifies.
struct DiskSectorCommand {
    bool read = false;
    bool write = false;
    bool verify = false;
    std::uint64_t blocks = 0;
};

inline std::optional<DiskSectorCommand> DiskSectorCommandOf(const std::vector<std::uint8_t>& cdb)
{
    if (cdb.empty()) return std::nullopt;
    DiskSectorCommand c;
    switch (cdb[0]) {
    case 0x08: case 0x28: case 0xA8: c.read = true; break;
    case 0x0A: case 0x2A: case 0x2E: case 0xAA: case 0xAE: c.write = true; break;
    case 0x2F: case 0xAF: c.verify = true; break;
    default: return std::nullopt;
    }
    auto at = [&](std::size_t i) -> std::uint64_t { return i < cdb.size() ? cdb[i] : 0; };
    switch (cdb[0] >> 5) {
    case 0: c.blocks = at(4) == 0 ? 256 : at(4); break;
    case 5: c.blocks = at(6) << 24 | at(7) << 16 | at(8) << 8 | at(9); break;
    default: c.blocks = at(7) << 8 | at(8); break;
    }
    return c;
}

// The most a disk's emulated answer holds: INQUIRY 36 bytes, MODE SENSE 64
// (6-byte form) or 68 (10-byte form), READ CAPACITY 8.
inline std::optional<std::uint32_t> DiskAnswerBytes(std::uint8_t opcode)
{
    switch (opcode) {
    case SCSIOP_INQUIRY: return 36;
    case SCSIOP_MODE_SENSE6: return 64;
    case SCSIOP_MODE_SENSE10: return 68;
    case SCSIOP_READ_CAPACITY: return 8;
    default: return std::nullopt;
    }
}

inline Source SourceOf(bool packet_device, std::uint8_t opcode)
{
    if (!packet_device) {
        const auto sector = DiskSectorCommandOf({opcode});
        return sector && sector->read ? Source::Device : Source::Driver;
    }
    switch (opcode) {
    case SCSIOP_INQUIRY: return Source::Inquiry;
    case SCSIOP_MODE_SENSE6:
    case SCSIOP_MODE_SENSE10: return Source::Reshaped;
    default: return Source::Device;
    }
}

// The most a reshape adds to the mode data the device delivered: the
// block descriptor and a capabilities page lengthened to 26 bytes behind
// the 8-byte header (42 bytes from as few as 8).
constexpr std::uint32_t kReshapeGrowthBytes = 34;

// Checks one finished request against what it asked for. `traffic` is the
// data traffic of the request (null when unknown), `packet_device` whether
// the driver took the device for a packet device. Returns the broken rules
// in words, empty when all were kept. The machine's longest entry is read
// as it stands: clear it before the request.
inline std::vector<std::string> CheckRequest(sim::Machine& m, const sim::Request& r, const sim::RequestSpec& rq,
                                             const Traffic* traffic, bool packet_device)
{
    std::vector<std::string> failures;
    auto fail = [&](std::string text) { failures.push_back(std::move(text)); };
    if (!r.completed()) fail("never completed");
    if (r.completions() > 1) fail("completed " + std::to_string(r.completions()) + " times");
    for (const std::string& v : m.violations()) fail("violation: " + v);
    if (m.longest_entry_us() > kLongestEntryUs) {
        fail("an entry point took " + std::to_string(m.longest_entry_us()) + " us, over the bound of " +
             std::to_string(kLongestEntryUs));
    }

    const std::uint8_t status = r.srb_status();
    const std::uint32_t length = r.data_transfer_length();
    const std::string said = " (" + sim::SrbStatusName(status) + ", " + std::to_string(length) + " of " +
                             std::to_string(rq.transfer_length) + " bytes)";
    if (length > rq.transfer_length) fail("DataTransferLength raised" + said);
    const bool reported = status == SRB_STATUS_SUCCESS || (status & 0x3F) == SRB_STATUS_DATA_OVERRUN;
    const bool scsi = !rq.cdb.empty() && rq.function == SRB_FUNCTION_EXECUTE_SCSI;

    // A disk's sector command moves the blocks its CDB names, whatever the
    // buffer: a buffer too small for them is refused before anything
    // moves, a larger one is an underrun; a verify moves nothing.
    const auto sector = scsi && !packet_device ? DiskSectorCommandOf(rq.cdb) : std::nullopt;
    if (sector) {
        const std::uint64_t bytes = sector->blocks * 512;
        const std::uint64_t moved = traffic == nullptr ? 0 : traffic->bytes_in + traffic->bytes_out;
        if (sector->verify) {
            if (moved != 0) fail("a verify moved " + std::to_string(moved) + " data bytes" + said);
        } else {
            if (bytes > rq.transfer_length) {
                if (reported) fail("a buffer smaller than the blocks named was served" + said);
                if (moved != 0) fail("a buffer smaller than the blocks named moved " + std::to_string(moved) + " bytes" + said);
            }
            if (moved > bytes) {
                fail(std::to_string(moved) + " bytes moved for " + std::to_string(sector->blocks) + " blocks named" + said);
            }
            if (status == SRB_STATUS_SUCCESS && (bytes != rq.transfer_length || length != bytes)) {
                fail("success for " + std::to_string(sector->blocks) + " blocks named" + said);
            }
            if (reported && length > bytes) fail("more reported than the blocks named" + said);
        }
    }
    // A disk's own answers report no more than they hold.
    const auto answer = scsi && !packet_device ? DiskAnswerBytes(rq.cdb[0]) : std::nullopt;
    if (answer && reported && length > *answer) {
        fail("an emulated answer of " + std::to_string(*answer) + " bytes reported as " + std::to_string(length) +
             said);
    }
    if (rq.null_data_buffer) return failures;

    const bool in = (rq.flags & SRB_FLAGS_DATA_IN) != 0;
    const bool out = (rq.flags & SRB_FLAGS_DATA_OUT) != 0;
    const auto data = r.Data();
    if (!in && (out || status == SRB_STATUS_SUCCESS)) {
        // A write's buffer is never overwritten; and no request succeeds
        // with data landed in a buffer the caller did not open for data in.
        std::vector<std::uint8_t> before = rq.data_out;
        before.resize(rq.transfer_length, 0);
        if (data != before) fail("the buffer of a request without data in was written" + said);
    }
    if (traffic == nullptr) return failures;
    if (!out && traffic->bytes_out > traffic->packet_bytes) {
        fail("a request without data out sent " + std::to_string(traffic->bytes_out - traffic->packet_bytes) +
             " data bytes to the device" + said);
    }
    // Only a SCSI command moves data; a reset or an abort has none to report.
    if (!in || out || rq.cdb.empty() || rq.function != SRB_FUNCTION_EXECUTE_SCSI) return failures;

    const Source source = SourceOf(packet_device, rq.cdb[0]);
    if (source == Source::Driver) return failures;
    const bool lowered = length < rq.transfer_length;
    if (source == Source::Reshaped) {
        // The caller's part of the mode data ends at its allocation length.
        const auto at = [&](std::size_t i) -> std::uint32_t { return i < rq.cdb.size() ? rq.cdb[i] : 0; };
        const std::uint32_t allocation = rq.cdb[0] == SCSIOP_MODE_SENSE6 ? at(4) : at(7) << 8 | at(8);
        if (reported && length > allocation) {
            fail("mode data of " + std::to_string(length) + " bytes for an allocation length of " +
                 std::to_string(allocation) + said);
        }
        if (status == SRB_STATUS_SUCCESS && length > traffic->bytes_in + kReshapeGrowthBytes) {
            fail("mode data reported done with only " + std::to_string(traffic->bytes_in) + " bytes arrived" + said);
        }
        return failures;
    }
    // Success means every byte arrived; a lowered length (with success or
    // an underrun) covers only bytes that arrived; and either way the bytes
    // reported are the device's, in its order (the last byte of an odd
    // length included). An error's length is the request's own (READ CD's
    // from the port's record, mode data's cut to the mode buffer), no
    // report of data.
    const bool reports =
        status == SRB_STATUS_SUCCESS || ((status & 0x3F) == SRB_STATUS_DATA_OVERRUN && lowered);
    if (!reports) return failures;
    if (traffic->bytes_in < length) {
        fail("reported " + std::to_string(length) + " bytes with only " + std::to_string(traffic->bytes_in) +
             " arrived" + said);
        return failures;
    }
    const std::size_t compared = std::min<std::size_t>(length, traffic->in.size());
    for (std::size_t i = 0; i < compared; ++i) {
        if (source == Source::Inquiry && (i == 2 || i == 3)) continue;
        if (data[i] != traffic->in[i]) {
            fail("byte " + std::to_string(i) + " reported is not the device's byte" + said);
            break;
        }
    }
    return failures;
}

}  // namespace invariants
