// One driver session: a simulated machine built from a description, the
// driver loaded into it, and SCSI requests sent through the port driver the
// way a class driver sends them (sense fetched after CHECK CONDITION, busy
// and unit attention retried unless asked not to).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/runner.h"
#include "sim/machine.h"
#include "host/machine_desc.h"
#include "host/scsi.h"

namespace pcata {

enum class Direction { None, In, Out };

struct ScsiCommand {
    std::vector<std::uint8_t> cdb;
    Direction direction = Direction::None;
    std::uint32_t length = 0;              // DataTransferLength
    std::vector<std::uint8_t> data_out;    // for Direction::Out
    std::uint8_t function = SRB_FUNCTION_EXECUTE_SCSI;
    std::uint8_t target = 0, lun = 0;
    std::uint32_t timeout_s = 0;           // 0: the port driver's default
    std::uint32_t sense_length = 18;
    // Leave the received data in the request's own buffer (ScsiResult::InPlace)
    // instead of copying it into ScsiResult::data: bulk reads look at it once,
    // and only when all of it came, so the buffer is not cleared first.
    bool data_in_place = false;
};

// The ten bytes of a READ(10) or WRITE(10).
constexpr std::array<std::uint8_t, 10> ReadWriteCdbBytes(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks)
{
    return {op, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
            static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
            static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0};
}

struct RetryPolicy {
    bool busy = true;            // SRB_STATUS_BUSY: wait and send again
    bool unit_attention = true;  // UNIT ATTENTION: send again (up to 3 times)
    bool becoming_ready = true;  // NOT READY, becoming ready: wait and send again
    bool fetch_sense = true;     // CHECK CONDITION without sense: REQUEST SENSE
};

// What a request that moved fewer bytes than asked amounts to.
enum class ShortTransfer {
    None,    // every byte asked for moved (or the request failed)
    Normal,  // an answer shorter than its allocation length (INQUIRY, MODE SENSE, ...)
    Lost,    // data that was to move did not
};

struct ScsiResult {
    bool completed = false;
    std::uint8_t opcode = 0;
    std::vector<std::uint8_t> cdb;      // as sent (empty for a reset or abort)
    Direction direction = Direction::None;
    std::uint8_t srb_status = 0;
    std::uint8_t scsi_status = 0;
    std::uint32_t requested_length = 0;
    std::uint32_t transfer_length = 0;  // DataTransferLength after completion
    std::vector<std::uint8_t> data;     // the whole data buffer (requested_length bytes)
    std::shared_ptr<const sim::Request> request;  // kept for data_in_place
    std::vector<std::uint8_t> sense;    // sense data, when there is any
    enum class SenseSource { None, Autosense, RequestSense } sense_source = SenseSource::None;
    std::uint64_t start_us = 0, end_us = 0;
    int attempts = 1;
    std::vector<std::string> notes;     // retries and what caused them

    std::uint8_t status() const { return srb_status & 0x3F; }
    // Success as a class driver counts it: SUCCESS, or DATA_OVERRUN (a short
    // transfer, the count in transfer_length), with SCSI status GOOD.
    bool Good() const
    {
        return completed && (status() == SRB_STATUS_SUCCESS || status() == SRB_STATUS_DATA_OVERRUN) &&
               scsi_status == SCSISTAT_GOOD;
    }
    SenseSummary Sense() const { return SummariseSense(sense.data(), sense.size()); }
    // For a good request that moved fewer bytes than asked: normal for the
    // commands whose CDB holds an allocation length, lost data otherwise.
    ShortTransfer Short() const;
    // Good, and nothing lost to a short transfer.
    bool Complete() const { return Good() && Short() != ShortTransfer::Lost; }
    // The bytes the request delivered: data[0 .. transfer_length) of a good
    // request, none of a failed one.
    std::vector<std::uint8_t> Received() const;
    // The data buffer of a data_in_place command (requested_length bytes).
    const std::uint8_t* InPlace() const { return request ? request->data() : nullptr; }
};

class Session {
public:
    explicit Session(MachineDesc desc);
    ~Session();

    // Loads the driver: DriverEntry, HwFindAdapter, HwInitialize, discovery.
    // Throws ToolError when the adapter is not claimed.
    void Load();
    const sim::LoadResult& load_result() const { return load_result_; }

    sim::Machine& machine() { return *machine_; }
    // The emulated image behind the port driver; null for the host build.
    const emu::Runner* image_runner() const { return runner_.get(); }
    AdapterRecord& adapter() { return machine_->adapter(); }
    const MachineDesc& desc() const { return desc_; }
    const std::string& device_summary() const { return device_summary_; }
    std::uint64_t now_us() { return machine_->clock().Now(); }

    bool device_present() { return adapter().DevicePresent != 0; }
    bool is_packet() { return device_present() && adapter().DeviceIsAtapi != 0; }
    bool is_disk() { return device_present() && adapter().DeviceIsAtapi == 0; }
    unsigned packet_type() { return PacketDeviceType(&adapter()); }
    bool is_cdrom() { return is_packet() && packet_type() == DEVICE_TYPE_CDROM; }
    bool is_tape() { return is_packet() && adapter().DeviceIsTape != 0; }

    ScsiResult Execute(const ScsiCommand& command, const RetryPolicy& policy = {});
    // A READ(10) (write false) or WRITE(10) of `blocks` blocks at `lba`,
    // `length` bytes, retried as Execute retries; a read leaves its data in
    // place (ScsiResult::InPlace), a write sends data_out[0 .. length). The
    // request and the result are the session's own, reused from one call to
    // the next, so that a stream of them allocates nothing once warm: the
    // result holds until the next call.
    const ScsiResult& ExecuteBlocks(bool write, std::uint32_t lba, std::uint16_t blocks, std::uint32_t length,
                                    const std::uint8_t* data_out = nullptr);
    // Sends REQUEST SENSE; the sense bytes (empty when it failed).
    std::vector<std::uint8_t> RequestSense();

    // Block length for reads and writes: the driver's block size for a
    // CD-ROM (the one its READ translation judges by), otherwise the device's
    // READ CAPACITY answer (512 for a disk). 0 when unknown.
    std::uint32_t BlockLength();
    // Blocks on the medium from READ CAPACITY; 0 when unknown.
    std::uint64_t Capacity(std::uint32_t* block_length = nullptr);

    // Port driver violations recorded since the last call.
    std::vector<std::string> NewViolations();

    // Replace the medium (packet device or removable disk); null ejects.
    // Throws ToolError when the device has no removable medium.
    void ChangeMedium(std::unique_ptr<sim::BlockStore> store);

    // Whether a tape command has placed the head in this session. A tape is
    // loaded at its beginning; until a command places the head, writes go to
    // the end of the recorded data, so that one run never overwrites what an
    // earlier run wrote.
    bool tape_placed = false;

    // A register trace stops growing at this many events (a long copy would
    // otherwise hold gigabytes); trace_cut_at is where it stopped, 0 if not.
    static constexpr std::size_t kTraceBound = 1'000'000;
    std::size_t trace_cut_at = 0;

private:
    // The attempts of one request: `spec` sent, and sent again as the policy
    // says, until it ends; `result` holds what the caller set (cdb, opcode,
    // direction, requested_length) and gets the rest.
    void Attempt(const sim::RequestSpec& spec, bool data_in_place, const RetryPolicy& policy, ScsiResult& result);
    // The rare ends of an attempt, out of the way of the requests that go
    // through.
    [[gnu::cold, gnu::noinline]] void NoteNoCompletion(ScsiResult& result);
    [[gnu::cold, gnu::noinline]] bool SendAgain(const sim::RequestSpec& spec, const sim::Request& done,
                                                const RetryPolicy& policy, std::uint64_t deadline, int& unit_attentions,
                                                ScsiResult& result);

    MachineDesc desc_;
    std::string device_summary_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<emu::Runner> runner_;  // goes before the machine it serves
    sim::LoadResult load_result_;
    std::size_t violations_seen_ = 0;
    // ExecuteBlocks' own request and result (after the machine, so that the
    // request they hold goes back to it before it goes).
    sim::RequestSpec blocks_spec_;
    ScsiResult blocks_result_;
};

}  // namespace pcata
