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

// The peripheral device types of an INQUIRY answer the host tells apart.
constexpr std::uint8_t kPeripheralDisk = 0x00;
constexpr std::uint8_t kPeripheralTape = 0x01;
constexpr std::uint8_t kPeripheralCdrom = 0x05;
constexpr std::uint8_t kPeripheralOptical = 0x07;
constexpr std::uint8_t kPeripheralNone = 0x1F;

// What the host knows of the device: what it answered to INQUIRY at load.
struct DeviceFacts {
    bool present = false;   // something answered at target 0
    std::uint8_t peripheral_type = kPeripheralNone;
    bool removable = false;
    std::string vendor, product, revision;
    std::vector<std::uint8_t> inquiry;  // the answer as it arrived
};

class Session {
public:
    explicit Session(MachineDesc desc);
    ~Session();

    // Loads the driver (DriverEntry, HwFindAdapter, HwInitialize, discovery)
    // and asks the device what it is. Throws ToolError when the adapter is
    // not claimed.
    void Load();
    const sim::LoadResult& load_result() const { return load_result_; }
    // Virtual time when the driver's start ended (before the device was asked).
    std::uint64_t loaded_at_us() const { return loaded_at_us_; }

    sim::Machine& machine() { return *machine_; }
    // The emulated image behind the port driver; null for the host build.
    const emu::Runner* image_runner() const { return runner_.get(); }
    const MachineDesc& desc() const { return desc_; }
    const std::string& device_summary() const { return device_summary_; }
    std::uint64_t now_us() { return machine_->clock().Now(); }

    // What the device said of itself when asked at load (INQUIRY).
    const DeviceFacts& facts() const { return facts_; }
    bool device_present() const { return facts_.present; }
    bool is_packet() const { return facts_.present && facts_.peripheral_type != kPeripheralDisk; }
    bool is_disk() const { return facts_.present && facts_.peripheral_type == kPeripheralDisk; }
    unsigned packet_type() const { return facts_.peripheral_type; }
    bool is_cdrom() const { return is_packet() && facts_.peripheral_type == kPeripheralCdrom; }
    bool is_tape() const { return is_packet() && facts_.peripheral_type == kPeripheralTape; }

    // The one request path: `command` sent, and sent again as the policy
    // says, until it ends; `result` gets what came back. Both are the
    // caller's to reuse, so that a stream of requests allocates nothing once
    // warm. A write's data_out is handed to the machine for the request and
    // given back to `command` when the call returns.
    void Execute(ScsiCommand& command, ScsiResult& result, const RetryPolicy& policy = {});
    // The same for a one-off request.
    ScsiResult Execute(ScsiCommand command, const RetryPolicy& policy = {})
    {
        ScsiResult result;
        Execute(command, result, policy);
        return result;
    }
    // Sends REQUEST SENSE; the sense bytes (empty when it failed).
    std::vector<std::uint8_t> RequestSense();

    // Block length for reads and writes: for a CD-ROM the length the
    // driver's READ translation judges by (its MODE SENSE block descriptor,
    // asked once and again after a MODE SELECT or a reset), otherwise the
    // device's READ CAPACITY answer (512 for a disk). 0 when unknown.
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
    // What the session learns from a request that went through (a new block
    // length, a reset).
    void Learn(const ScsiCommand& command, const ScsiResult& result);
    // The rare ends of an attempt, out of the way of the requests that go
    // through.
    [[gnu::cold, gnu::noinline]] void NoteNoCompletion(ScsiResult& result);
    [[gnu::cold, gnu::noinline]] bool SendAgain(const sim::RequestSpec& spec, const sim::Request& done,
                                                const RetryPolicy& policy, std::uint64_t deadline, int& unit_attentions,
                                                ScsiResult& result);

    // INQUIRY at load; the facts a front end goes by.
    void AskDevice();

    MachineDesc desc_;
    std::string device_summary_;
    DeviceFacts facts_;
    std::uint32_t cd_block_length_ = 0;  // 0: to be asked
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<emu::Runner> runner_;  // goes before the machine it serves
    sim::LoadResult load_result_;
    std::uint64_t loaded_at_us_ = 0;
    std::size_t violations_seen_ = 0;
    // The machine's side of the request being sent, reused from one request
    // to the next.
    sim::RequestSpec spec_;
};

}  // namespace pcata
