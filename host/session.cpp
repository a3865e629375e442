#include "host/session.h"

#include <cstring>

#include "host/args.h"

namespace pcata {

namespace {
constexpr std::uint64_t kRequestLimitUs = 120'000'000;  // the tool's own bound on one request
constexpr std::uint64_t kRetryWindowUs = 30'000'000;    // how long busy and not-ready are retried
constexpr std::uint64_t kBusyPauseUs = 5'000;
constexpr std::uint64_t kNotReadyPauseUs = 100'000;
constexpr int kUnitAttentionRetries = 3;
}  // namespace

ShortTransfer ScsiResult::Short() const
{
    if (!Good() || transfer_length >= requested_length) return ShortTransfer::None;
    // Commands whose answer may be shorter than the room given for it.
    static const std::uint8_t kAllocationLength[] = {0x03, 0x05, 0x12, 0x1A, 0x23, 0x34, 0x42, 0x43, 0x46,
                                                     0x4A, 0x4D, 0x51, 0x5A, 0x5C, 0xAD, 0xBD};
    if (direction == Direction::In)
        for (std::uint8_t op : kAllocationLength)
            if (op == opcode) return ShortTransfer::Normal;
    return ShortTransfer::Lost;
}

std::vector<std::uint8_t> ScsiResult::Received() const
{
    // A failed request's count says nothing of what moved: none of its
    // buffer is taken as data.
    if (!Good()) return {};
    std::size_t n = std::min<std::size_t>(transfer_length, data.size());
    return std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<long>(n));
}

Session::Session(MachineDesc desc) : desc_(std::move(desc))
{
    if (!desc_.image.empty())
        if (const std::string problem = UnreadableFile(desc_.image); !problem.empty()) throw InputError(problem);
    PlaceCardInSocket(desc_);
    auto device = MakeDevice(desc_.device, &device_summary_);
    machine_ = std::make_unique<sim::Machine>(desc_.config, std::move(device));
    if (!desc_.image.empty()) {
        try {
            runner_ = std::make_unique<emu::Runner>(*machine_, desc_.image);
        } catch (const emu::ImageError& e) {
            throw InputError(std::string("--image: ") + e.what());
        }
    }
}

Session::~Session() = default;

void Session::Load()
{
    if (desc_.pull_card_after_accesses) machine_->PullCardAfterAccesses(*desc_.pull_card_after_accesses);
    load_result_ = machine_->Load();
    loaded_at_us_ = now_us();
    if (load_result_.find_adapter_status != SP_RETURN_FOUND)
        throw ToolError("the driver did not claim the adapter (HwFindAdapter returned " +
                        std::to_string(load_result_.find_adapter_status) + ")");
    AskDevice();
}

void Session::AskDevice()
{
    // As a port driver's bus scan asks: INQUIRY, sent once, nothing retried
    // (a unit attention belongs to the first command a program sends).
    ScsiCommand c;
    c.cdb = {0x12, 0, 0, 0, 36, 0};
    c.direction = Direction::In;
    c.length = 36;
    RetryPolicy once;
    once.busy = true;
    once.unit_attention = once.becoming_ready = once.fetch_sense = false;
    const ScsiResult r = Execute(c, once);
    facts_ = DeviceFacts{};
    // The driver answers SELECTION_TIMEOUT when discovery found no device.
    if (!r.completed || r.status() == SRB_STATUS_SELECTION_TIMEOUT || r.status() == SRB_STATUS_NO_DEVICE) return;
    const std::size_t n = r.Good() ? std::min<std::size_t>(r.transfer_length, r.data.size()) : 0;
    facts_.inquiry.assign(r.data.begin(), r.data.begin() + static_cast<long>(n));
    const std::uint8_t* d = facts_.inquiry.data();
    // Qualifier 3: no device can be at this unit.
    if (n >= 1 && (d[0] >> 5) == 3) return;
    facts_.present = true;
    if (n < 1) {
        // A device that answers but delivers no INQUIRY data (a fault of the
        // machine) is taken to be what was attached to it.
        switch (desc_.device.kind) {
        case DeviceKind::Disk: facts_.peripheral_type = kPeripheralDisk; break;
        case DeviceKind::Tape: facts_.peripheral_type = kPeripheralTape; break;
        case DeviceKind::Optical: facts_.peripheral_type = kPeripheralOptical; break;
        case DeviceKind::Cdrom:
        case DeviceKind::SampleCdrom: facts_.peripheral_type = kPeripheralCdrom; break;
        case DeviceKind::None: facts_.present = false; break;
        }
        return;
    }
    facts_.peripheral_type = d[0] & 0x1F;
    if (n >= 2) facts_.removable = (d[1] & 0x80) != 0;
    auto text = [&](std::size_t at, std::size_t length) {
        std::string t;
        for (std::size_t i = at; i < at + length && i < n; ++i) t += static_cast<char>(d[i]);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
    };
    facts_.vendor = text(8, 8);
    facts_.product = text(16, 16);
    facts_.revision = text(32, 4);
}

void Session::Learn(const ScsiCommand& command, const ScsiResult& result)
{
    if (result.opcode == 0x15 || result.opcode == 0x55) {
        // A MODE SELECT may have set the block length a CD-ROM's READ is
        // judged by: asked again when next needed.
        if (result.completed) cd_block_length_ = 0;
    } else if (command.function != SRB_FUNCTION_EXECUTE_SCSI) {
        // A reset may take the driver back to its first block length.
        cd_block_length_ = 0;
    }
}

namespace {

// The machine's side of a command. Every field is set: a spec reused from
// one request to the next keeps the room of its vectors. A write's data is
// handed over (swapped), not copied.
void FillSpec(ScsiCommand& command, sim::RequestSpec& spec)
{
    spec.function = command.function;
    spec.path_id = 0;
    spec.target_id = command.target;
    spec.lun = command.lun;
    spec.cdb.assign(command.cdb.begin(), command.cdb.end());
    spec.transfer_length = command.length;
    spec.flags = command.direction == Direction::In ? SRB_FLAGS_DATA_IN
                 : command.direction == Direction::Out ? SRB_FLAGS_DATA_OUT
                                                       : 0;
    spec.data_out.clear();
    if (command.direction == Direction::Out) spec.data_out.swap(command.data_out);
    // Data looked at in place is only used when it all came.
    spec.clear_data = !command.data_in_place;
    spec.null_data_buffer = false;
    spec.sense_length = command.sense_length;
    spec.sense_initial.clear();
    spec.timeout_s = command.timeout_s;
    spec.has_record = true;
    const auto record_timeout = static_cast<std::uint16_t>(command.timeout_s ? command.timeout_s : 10);
    spec.record_timeout[0] = spec.record_timeout[1] = record_timeout;
    // READ CD takes its byte count from the port driver's request record.
    spec.record_byte_count = command.length;
}

void StartResult(const ScsiCommand& command, ScsiResult& result)
{
    result.requested_length = command.length;
    result.opcode = command.cdb.empty() ? 0 : command.cdb[0];
    result.cdb.assign(command.cdb.begin(), command.cdb.end());
    result.direction = command.direction;
    result.data.clear();
    result.notes.clear();
}

}  // namespace

void Session::Execute(ScsiCommand& command, ScsiResult& result, const RetryPolicy& policy)
{
    FillSpec(command, spec_);
    StartResult(command, result);
    Attempt(spec_, command.data_in_place, policy, result);
    if (command.direction == Direction::Out) command.data_out.swap(spec_.data_out);
    Learn(command, result);
}

void Session::Attempt(const sim::RequestSpec& spec, bool data_in_place, const RetryPolicy& policy, ScsiResult& result)
{
    result.srb_status = result.scsi_status = 0;
    result.transfer_length = 0;
    result.start_us = now_us();
    const std::uint64_t deadline = result.start_us + kRetryWindowUs;
    int unit_attentions = 0;
    for (int attempt = 1;; ++attempt) {
        result.attempts = attempt;
        result.sense.clear();
        result.sense_source = ScsiResult::SenseSource::None;
        // An earlier request still held here would keep its buffer from
        // going back to the machine for this one.
        result.request.reset();
        auto request = machine_->Run(spec, kRequestLimitUs);
        result.completed = request->completed();
        if (!result.completed) {
            NoteNoCompletion(result);
            break;
        }
        const SCSI_REQUEST_BLOCK& srb = request->srb();
        result.srb_status = srb.SrbStatus;
        result.scsi_status = srb.ScsiStatus;
        result.transfer_length = srb.DataTransferLength;
        if (data_in_place)
            result.request = std::move(request);
        else
            result.data = request->Data();
        // Without sense data and not busy there is nothing more to look at
        // (every good request).
        if (!(result.srb_status & SRB_STATUS_AUTOSENSE_VALID) && result.scsi_status != SCSISTAT_CHECK_CONDITION &&
            result.status() != SRB_STATUS_BUSY)
            break;
        const sim::Request& done = data_in_place ? *result.request : *request;
        if (!SendAgain(spec, done, policy, deadline, unit_attentions, result)) break;
    }
    result.end_us = now_us();
    sim::Trace& trace = machine_->trace();
    if (trace.enabled() && trace.events().size() >= kTraceBound) {
        trace.Enable(false);
        trace_cut_at = trace.events().size();
    }
}

void Session::NoteNoCompletion(ScsiResult& result)
{
    result.notes.push_back("no completion within " + HumanMicros(kRequestLimitUs) + " of virtual time");
}

// A request that ended busy or with sense data: its sense, and whether the
// policy sends it again (after the pause it asks for).
bool Session::SendAgain(const sim::RequestSpec& spec, const sim::Request& done, const RetryPolicy& policy,
                        std::uint64_t deadline, int& unit_attentions, ScsiResult& result)
{
    if (result.srb_status & SRB_STATUS_AUTOSENSE_VALID) {
        result.sense = done.Sense();
        result.sense_source = ScsiResult::SenseSource::Autosense;
    } else if (policy.fetch_sense && result.scsi_status == SCSISTAT_CHECK_CONDITION && is_packet() &&
               spec.function == SRB_FUNCTION_EXECUTE_SCSI) {
        result.sense = RequestSense();
        if (!result.sense.empty()) result.sense_source = ScsiResult::SenseSource::RequestSense;
    }
    if (result.status() == SRB_STATUS_BUSY && policy.busy && now_us() < deadline) {
        if (result.notes.empty() || result.notes.back() != "device busy: sent again")
            result.notes.push_back("device busy: sent again");
        machine_->RunFor(kBusyPauseUs);
        return true;
    }
    if (result.sense.empty()) return false;
    SenseSummary sense = result.Sense();
    if (sense.present && sense.key == 0x6 && policy.unit_attention && unit_attentions < kUnitAttentionRetries) {
        ++unit_attentions;
        result.notes.push_back("unit attention (" + AscText(sense.asc, sense.ascq) + "): sent again");
        return true;
    }
    if (sense.present && sense.key == 0x2 && sense.asc == 0x04 && sense.ascq == 0x01 && policy.becoming_ready &&
        now_us() < deadline) {
        if (result.notes.empty() || result.notes.back() != "device becoming ready: waited")
            result.notes.push_back("device becoming ready: waited");
        machine_->RunFor(kNotReadyPauseUs);
        return true;
    }
    return false;
}

std::vector<std::uint8_t> Session::RequestSense()
{
    // Sent while another request's attempts may still hold the session's
    // own spec: this one has a spec of its own, and the same attempts (a
    // tape still positioning holds it back as busy, as any other command).
    ScsiCommand c;
    c.cdb = {0x03, 0, 0, 0, 18, 0};
    c.direction = Direction::In;
    c.length = 18;
    sim::RequestSpec spec;
    FillSpec(c, spec);
    ScsiResult r;
    StartResult(c, r);
    RetryPolicy busy_only;
    busy_only.unit_attention = busy_only.becoming_ready = busy_only.fetch_sense = false;
    Attempt(spec, false, busy_only, r);
    if (!r.completed) return {};
    if (r.status() != SRB_STATUS_SUCCESS && r.status() != SRB_STATUS_DATA_OVERRUN) return {};
    r.data.resize(std::min<std::size_t>(r.data.size(), r.transfer_length));
    return r.data;
}

std::uint64_t Session::Capacity(std::uint32_t* block_length)
{
    ScsiCommand c;
    c.cdb = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    c.direction = Direction::In;
    c.length = 8;
    ScsiResult r = Execute(c);
    if (!r.Good() || r.transfer_length < 8) return 0;
    if (block_length) *block_length = Be32(&r.data[4]);
    return static_cast<std::uint64_t>(Be32(&r.data[0])) + 1;
}

std::uint32_t Session::BlockLength()
{
    if (is_cdrom()) {
        if (cd_block_length_ == 0) {
            // MODE SENSE(6) with its block descriptor: the length the
            // driver's READ translation goes by.
            ScsiCommand c;
            c.cdb = {0x1A, 0, 0x3F, 0, 12, 0};
            c.direction = Direction::In;
            c.length = 12;
            const ScsiResult r = Execute(c);
            if (r.Good() && r.transfer_length >= 12 && r.data[3] >= 8)
                cd_block_length_ = (std::uint32_t{r.data[9]} << 16) | (std::uint32_t{r.data[10]} << 8) | r.data[11];
        }
        // A drive that cannot say is read in the length a CD-ROM starts with.
        return cd_block_length_ ? cd_block_length_ : 2048;
    }
    if (is_tape()) return 512;
    std::uint32_t length = 0;
    if (Capacity(&length) == 0) return is_disk() ? 512 : 0;
    return length;
}

std::vector<std::string> Session::NewViolations()
{
    auto all = machine_->violations();
    std::vector<std::string> fresh;
    for (std::size_t i = violations_seen_; i < all.size(); ++i) fresh.push_back(all[i]);
    violations_seen_ = all.size();
    return fresh;
}

void Session::ChangeMedium(std::unique_ptr<sim::BlockStore> store)
{
    if (auto* packet = sim::AsPacketDevice(machine_->device())) {
        packet->ChangeMedium(std::move(store));
        tape_placed = false;
        cd_block_length_ = 0;
        return;
    }
    if (auto* disk = sim::AsDisk(machine_->device())) {
        if (!desc_.device.removable) throw ToolError("the disk has no removable medium");
        if (store)
            disk->InsertMedium(std::move(store));
        else
            disk->RemoveMedium();
        return;
    }
    throw ToolError("there is no device whose medium could change");
}

}  // namespace pcata
