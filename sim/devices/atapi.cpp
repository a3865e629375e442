#include "sim/devices/atapi.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Bytes a device puts where its data runs past what it really has (the
// data_bytes_delta fault): recognisable, and not zero.
constexpr std::uint8_t kPadByte = 0xA5;

// The largest byte count a device offers in one block: the limit must be
// even, and 0xFFFF means 0xFFFE.
constexpr std::uint32_t kMaxByteCount = 0xFFFE;

}  // namespace

PacketDevice::PacketDevice(const PacketSetup& setup, std::uint8_t device_type)
    : AtaCore(setup.timing, setup.faults), setup_(setup), device_type_(device_type)
{
    // Power-on state: the signature, status 0x00.
    LoadSignature();
    tf_.error = ata::kDiagnosticPassed;
    SetStatus(0);
}

// --- ATA commands ---------------------------------------------------------------------

void PacketDevice::OnCommand(std::uint8_t command)
{
    in_packet_phase_ = false;
    stream_ = Stream::None;
    switch (command) {
    case ata::kCmdPacket:
        StartPacket();
        return;
    case ata::kCmdIdentifyPacket:
        if (ignore_data_commands_) {
            Stall();
            return;
        }
        AnswerIdentify();
        return;
    case ata::kCmdDeviceReset:
        when_dsc_ = nullptr;
        StartDeviceReset();
        return;
    case ata::kCmdSetFeatures:
        After<&PacketDevice::CompleteWith>(timing_.command_busy_us, 0);
        return;
    default:
        After<&PacketDevice::AbortAtaCommand>(timing_.command_busy_us);
        return;
    }
}

// IDENTIFY DEVICE and every other ATA command: aborted, with the signature
// in the cylinder registers so that the host can tell a packet device.
void PacketDevice::AbortAtaCommand()
{
    tf_.cylinder_low = ata::kSignatureLow;
    tf_.cylinder_high = ata::kSignatureHigh;
    Complete(ata::kErrorAbrt);
}

void PacketDevice::BuildIdentify(std::uint16_t* words) const
{
    std::fill(words, words + ata::kIdentifyWords, std::uint16_t{0});
    words[0] = static_cast<std::uint16_t>(0x8000 | (device_type_ & 0x1F) << 8 | (setup_.removable ? 0x80 : 0) |
                                          (setup_.interrupt_drq ? 0x20 : 0));
    PutAtaString(words, 10, 10, setup_.identity.serial);
    PutAtaString(words, 23, 4, setup_.identity.firmware);
    PutAtaString(words, 27, 20, setup_.identity.model);
    words[49] = 0x0200;  // LBA (required of a packet device)
    words[53] = 0x0002;  // words 64-70 valid
    words[64] = 0x0003;  // PIO modes 3 and 4
    words[80] = 0x001E;  // ATA/ATAPI-1 to -4
}

void PacketDevice::OnReset()
{
    in_packet_phase_ = false;
    stream_ = Stream::None;
    when_dsc_ = nullptr;
    OnPacketReset();
}

// --- The packet phase -------------------------------------------------------------------

void PacketDevice::StartPacket()
{
    if (ignore_data_commands_) {
        Stall();
        return;
    }
    std::uint32_t limit = static_cast<std::uint32_t>(tf_.cylinder_high) << 8 | tf_.cylinder_low;
    const bool dma = (tf_.features & 0x03) != 0;  // DMA or overlap: neither is offered
    const bool refuse_zero = limit == 0 && setup_.zero_limit_aborts;
    if (dma || refuse_zero) {
        After<&PacketDevice::CompleteWith>(timing_.command_busy_us, ata::kErrorAbrt);
        return;
    }
    if (limit == 0 || limit > kMaxByteCount) limit = kMaxByteCount;
    byte_count_limit_ = static_cast<std::uint16_t>(limit);
    After<&PacketDevice::AskForPacket>(timing_.packet_drq_us);
}

void PacketDevice::AskForPacket()
{
    if (faults_.no_packet_phase) {
        Stall();
        return;
    }
    tf_.sector_count = ata::kReasonCoD;
    in_packet_phase_ = true;
    BeginDataOut(kPacketBytes, setup_.interrupt_drq);
}

void PacketDevice::OnBlockDone()
{
    if (in_packet_phase_) {
        in_packet_phase_ = false;
        PacketArrived();
        return;
    }
    if (stream_ == Stream::In) {
        stream_offset_ += BlockBytes();
        if (media_stream_ && unit_bytes_ != 0) media_.Consumed(media_lba_ + stream_offset_ / unit_bytes_);
        SetBusy();
        const bool end = stream_failed_ || stream_offset_ >= stream_total_;
        After<&PacketDevice::AfterInBlock>(timing_.block_busy_us, end);
        return;
    }
    if (stream_ == Stream::Out) {
        OutBlockArrived();
        return;
    }
}

// The steps after a data block: the next block, or the end of the data phase.
void PacketDevice::AfterInBlock(bool end)
{
    if (end)
        EndStream(!stream_failed_);
    else
        NextInBlock();
}

void PacketDevice::AfterOutBlock(bool end)
{
    if (end)
        EndStream(!stream_failed_);
    else
        NextOutBlock();
}

void PacketDevice::PacketArrived()
{
    std::memcpy(packet_, BlockData(), kPacketBytes);
    SetBusy();
    After<&PacketDevice::Dispatch>(timing_.command_busy_us);
}

void PacketDevice::Dispatch()
{
    ++commands_seen_;
    media_stream_ = false;
    ahead_bytes_ = 0;
    std::memcpy(last_packet_, packet_, kPacketBytes);
    const std::uint8_t op = packet_[0];
    stream_ = Stream::None;
    stream_error_set_ = false;
    stream_failed_ = false;

    if (faults_.fail_opcode && *faults_.fail_opcode == op) {
        Fail(faults_.fail_sense_key, faults_.fail_asc, faults_.fail_ascq);
        return;
    }
    if (op == scsi::kRequestSense) {
        // The sense of the previous command; a pending UNIT ATTENTION is
        // reported (and cleared) when there is nothing else to report.
        if (sense_.key == scsi::kNoSense && unit_attention_) {
            unit_attention_ = false;
            sense_ = Sense{scsi::kUnitAttention, scsi::kAscMediumChanged, 0, 0, 0, false};
        }
        const std::vector<std::uint8_t> data = sense();
        sense_ = Sense{};
        SendData(data, packet_[4]);
        return;
    }
    // Every other command starts with fresh sense data.
    sense_ = Sense{};
    if (op == scsi::kInquiry) {
        if (packet_[1] & kEvpd) {
            std::vector<std::uint8_t> page;
            if (!VpdPage(packet_[2], &page)) {
                Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
                return;
            }
            SendData(page, packet_[4]);
            return;
        }
        // A page code without EVPD (or the obsolete CmdDt) asks for nothing
        // the device has.
        if ((packet_[1] & kCmdDt) || packet_[2] != 0) {
            Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
            return;
        }
        SendData(InquiryData(), packet_[4]);
        return;
    }
    if (unit_attention_) {
        unit_attention_ = false;
        Fail(scsi::kUnitAttention, scsi::kAscMediumChanged, 0);
        return;
    }
    Execute(packet_);
}

std::vector<std::uint8_t> PacketDevice::sense() const
{
    std::vector<std::uint8_t> s(scsi::kSenseBytes, 0);
    s[0] = static_cast<std::uint8_t>(0x70 | (sense_.information_valid ? 0x80 : 0));
    s[2] = static_cast<std::uint8_t>((sense_.flags & 0xE0) | (sense_.key & 0x0F));
    PutBe32(&s[3], sense_.information);
    s[7] = static_cast<std::uint8_t>(scsi::kSenseBytes - 8);
    s[12] = sense_.asc;
    s[13] = sense_.ascq;
    return s;
}

bool PacketDevice::VpdPage(std::uint8_t code, std::vector<std::uint8_t>* page) const
{
    const std::uint8_t type = device_type_ & 0x1F;
    switch (code) {
    case kVpdSupportedPages: *page = {type, kVpdSupportedPages, 0, 2, kVpdSupportedPages, kVpdSerialNumber}; return true;
    case kVpdSerialNumber: {
        const std::string& serial = setup_.identity.serial;
        *page = {type, kVpdSerialNumber, 0, static_cast<std::uint8_t>(std::min<std::size_t>(serial.size(), 251))};
        page->insert(page->end(), serial.begin(), serial.begin() + page->at(3));
        return true;
    }
    default: return false;
    }
}

std::vector<std::uint8_t> PacketDevice::InquiryData() const
{
    std::vector<std::uint8_t> d(36, ' ');
    d[0] = device_type_ & 0x1F;
    d[1] = setup_.removable ? 0x80 : 0x00;
    d[2] = setup_.inquiry_version;
    d[3] = setup_.inquiry_format;
    d[4] = static_cast<std::uint8_t>(d.size() - 5);
    d[5] = d[6] = d[7] = 0;
    // The model text gives the vendor (its first word) and the product.
    const std::string& model = setup_.identity.model;
    const std::size_t space = model.find(' ');
    const std::string vendor = model.substr(0, std::min<std::size_t>(space, 8));
    std::string product = space == std::string::npos ? std::string() : model.substr(space + 1);
    if (product.empty()) product = model;
    for (std::size_t i = 0; i < 8 && i < vendor.size(); ++i) d[8 + i] = static_cast<std::uint8_t>(vendor[i]);
    for (std::size_t i = 0; i < 16 && i < product.size(); ++i) d[16 + i] = static_cast<std::uint8_t>(product[i]);
    const std::string& rev = setup_.identity.firmware;
    for (std::size_t i = 0; i < 4 && i < rev.size(); ++i) d[32 + i] = static_cast<std::uint8_t>(rev[i]);
    return d;
}

// --- Answers ------------------------------------------------------------------------------

static std::uint64_t WithDelta(std::uint64_t length, int delta)
{
    if (delta < 0) {
        const std::uint64_t less = static_cast<std::uint64_t>(-static_cast<std::int64_t>(delta));
        return length > less ? length - less : 0;
    }
    return length + static_cast<std::uint64_t>(delta);
}

void PacketDevice::SendData(const std::vector<std::uint8_t>& data, std::size_t allocation_length)
{
    SendData(data.data(), std::min(data.size(), allocation_length));
}

void PacketDevice::SendData(const std::uint8_t* data, std::size_t length)
{
    small_.assign(data, data + length);
    // The whole answer is one unit: blocks are cut only by the limits.
    run_source_ = false;
    BeginStream(Stream::In, true, 0, 0, length);
}

// Starts a data phase of `bytes` (adjusted by the data-bytes fault); an
// empty one goes straight to the status phase.
void PacketDevice::BeginStream(Stream direction, bool whole, std::uint32_t unit_bytes, std::uint64_t units,
                               std::uint64_t bytes)
{
    stream_ = direction;
    whole_ = whole;
    unit_bytes_ = unit_bytes;
    stream_units_ = units;
    if (!whole) {
        // A unit is read or assembled whole before anything looks at it:
        // the buffer is cleared only when its size changes, not per command.
        if (unit_.size() != unit_bytes) unit_.assign(unit_bytes, 0);
        unit_index_ = UINT64_MAX;
    }
    real_bytes_ = units * unit_bytes;
    // The block limits hold for the whole data phase: worked out once.
    block_limit_ = std::max<std::uint32_t>(byte_count_limit_, 2);
    if (setup_.max_block_bytes) block_limit_ = std::min<std::uint64_t>(block_limit_, std::max<std::uint32_t>(setup_.max_block_bytes, 2));
    unit_block_limit_ = unit_bytes != 0 ? block_limit_ / unit_bytes * unit_bytes : 0;
    stream_total_ = WithDelta(bytes, faults_.data_bytes_delta);
    stream_offset_ = 0;
    stream_failed_ = false;
    if (stream_total_ == 0) {
        EndStream(true);
        return;
    }
    if (direction == Stream::In) NextInBlock();
    else NextOutBlock();
}

// Units assembled one by one are produced as the host reads them: a source
// that sets the stream error must not meet a unit the host never reaches.
void PacketDevice::SendUnits(std::uint64_t count, std::uint32_t unit_bytes, UnitSource source)
{
    StartUnitStream(count, unit_bytes,
                    [source = std::move(source), unit_bytes](std::uint64_t first, std::uint64_t n, std::uint8_t* out) {
                        for (std::uint64_t i = 0; i < n; ++i)
                            if (!source(first + i, out + i * unit_bytes)) return false;
                        return true;
                    },
                    nullptr, nullptr, false);
}

void PacketDevice::SendUnitRuns(std::uint64_t count, std::uint32_t unit_bytes, UnitRunSource source,
                                UnitRunView view, UnitRunPromise promised)
{
    StartUnitStream(count, unit_bytes, std::move(source), std::move(view), std::move(promised), true);
}

void PacketDevice::StartUnitStream(std::uint64_t count, std::uint32_t unit_bytes, UnitRunSource source,
                                   UnitRunView view, UnitRunPromise promised, bool runs)
{
    source_ = std::move(source);
    view_ = std::move(view);
    promised_ = std::move(promised);
    store_source_ = nullptr;
    run_source_ = runs;
    const std::uint64_t units = unit_bytes ? count : 0;
    BeginStream(Stream::In, false, unit_bytes, units, units * unit_bytes);
}

void PacketDevice::SendStoreUnits(const std::unique_ptr<BlockStore>* store, std::uint64_t offset, std::uint64_t count,
                                  std::uint32_t unit_bytes)
{
    source_ = nullptr;
    view_ = nullptr;
    promised_ = nullptr;
    store_source_ = store;
    store_offset_ = offset;
    store_views_ = true;
    run_source_ = true;
    const std::uint64_t units = unit_bytes ? count : 0;
    BeginStream(Stream::In, false, unit_bytes, units, units * unit_bytes);
}

bool PacketDevice::ReadUnits(std::uint64_t first, std::uint64_t count, std::uint8_t* out)
{
    if (!store_source_) return source_(first, count, out);
    BlockStore* store = store_source_->get();
    return store && store->Read(store_offset_ + first * unit_bytes_, out, static_cast<std::size_t>(count * unit_bytes_));
}

const std::uint8_t* PacketDevice::ViewUnits(std::uint64_t first, std::uint64_t count)
{
    if (!store_source_) return view_ ? view_(first, count) : nullptr;
    BlockStore* store = store_views_ ? store_source_->get() : nullptr;
    return store ? store->View(store_offset_ + first * unit_bytes_, static_cast<std::size_t>(count * unit_bytes_)) : nullptr;
}

bool PacketDevice::PromisedUnits(std::uint64_t first, std::uint64_t count) const
{
    if (!store_source_) return promised_ && promised_(first, count);
    const BlockStore* store = store_source_->get();
    return store && store->Promises(store_offset_ + first * unit_bytes_, static_cast<std::size_t>(count * unit_bytes_));
}

// Reading a block of whole units into the host's buffer, the device reads
// the next block as well, into its own buffer, when that block is small
// (the tail of a request the byte count limit cut): one read of the medium
// instead of two. The next block is then shown from that buffer.
bool PacketDevice::ReadWithNextBlock(std::uint8_t* out, std::size_t bytes)
{
    ahead_bytes_ = 0;
    BlockStore* store = store_source_ ? store_source_->get() : nullptr;
    const std::uint64_t next_offset = stream_offset_ + bytes;
    if (!store || next_offset >= stream_total_) return false;
    const std::size_t next_size = NextBlockBytes(next_offset);
    // Whole units of real data (next_offset is whole units: the block
    // before was), which the store promises.
    if (next_size > kReadAheadBytes || next_size % unit_bytes_ != 0 || next_offset + next_size > real_bytes_ ||
        !store->Promises(store_offset_ + next_offset, next_size)) {
        return false;
    }
    if (ahead_.size() < next_size) ahead_.resize(next_size);
    if (!store->ReadTwo(store_offset_ + stream_offset_, out, bytes, ahead_.data(), next_size)) return false;
    ahead_offset_ = next_offset;
    ahead_bytes_ = next_size;
    return true;
}

void PacketDevice::ReceiveData(std::uint32_t length, ReceiveDone done)
{
    small_.assign(length, 0);
    receive_done_ = std::move(done);
    BeginStream(Stream::Out, true, 0, 0, length);
}

void PacketDevice::ReceiveUnits(std::uint64_t count, std::uint32_t unit_bytes, UnitSink sink)
{
    receive_done_ = nullptr;
    sink_ = std::move(sink);
    const std::uint64_t units = unit_bytes ? count : 0;
    BeginStream(Stream::Out, false, unit_bytes, units, units * unit_bytes);
}

void PacketDevice::Good()
{
    stream_ = Stream::None;
    StatusPhase(false);
}

void PacketDevice::Fail(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint8_t sense_byte2_flags,
                        std::uint32_t information, bool information_valid)
{
    stream_ = Stream::None;
    sense_ = Sense{key, asc, ascq, sense_byte2_flags, information, information_valid};
    StatusPhase(true);
}

void PacketDevice::SetStreamError(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint32_t information,
                                  bool information_valid, std::uint8_t sense_byte2_flags)
{
    stream_error_ = Sense{key, asc, ascq, sense_byte2_flags, information, information_valid};
    stream_error_set_ = true;
}

void PacketDevice::StatusPhase(bool check)
{
    tf_.sector_count = ata::kReasonIo | ata::kReasonCoD;
    if (!check) {
        Complete(0);
        return;
    }
    std::uint8_t error = static_cast<std::uint8_t>(sense_.key << 4);
    if (sense_.flags & scsi::kSenseIli) error |= ata::kErrorIli;
    if (sense_.flags & scsi::kSenseEom) error |= ata::kErrorEom;
    if (sense_.key == scsi::kIllegalRequest && sense_.asc == scsi::kAscInvalidOpcode) error |= ata::kErrorAbrt;
    Complete(error);
    // CHECK CONDITION shows ERR even when the error register reads 0 (NO
    // SENSE with a file mark, for instance).
    SetStatus(static_cast<std::uint8_t>(status() | ata::kStatusErr));
}

// Ends the data phase: GOOD, the answer of ReceiveData, or the stream error.
void PacketDevice::EndStream(bool ok)
{
    const Stream was = stream_;
    stream_ = Stream::None;
    if (ok && was == Stream::Out && whole_ && receive_done_) {
        ReceiveDone done = std::move(receive_done_);
        receive_done_ = nullptr;
        const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(stream_offset_, small_.size()));
        done(small_.data(), got);
        return;
    }
    if (ok) {
        StatusPhase(false);
        return;
    }
    Sense e = stream_error_;
    if (!stream_error_set_) {
        e = was == Stream::Out ? Sense{scsi::kMediumError, scsi::kAscWriteError, 0, 0, 0, false}
                               : Sense{scsi::kMediumError, scsi::kAscUnrecoveredRead, 0, 0, 0, false};
    }
    Fail(e.key, e.asc, e.ascq, e.flags, e.information, e.information_valid);
}

// --- Data blocks ------------------------------------------------------------------------------

// The size of the next DRQ block: within the host's byte count limit and
// the device's own block limit, even unless it is the last, and, when the
// limit is smaller than a unit, never across a unit (sector) boundary.
std::size_t PacketDevice::NextBlockBytes(std::uint64_t offset) const
{
    const std::uint64_t remaining = stream_total_ - offset;
    std::uint64_t size;
    if (whole_ || unit_bytes_ == 0 || offset >= real_bytes_) {
        size = std::min(remaining, block_limit_);
    } else if (block_limit_ >= unit_bytes_) {
        size = std::min(remaining, unit_block_limit_);
    } else {
        const std::uint64_t in_unit = unit_bytes_ - offset % unit_bytes_;
        size = std::min({remaining, block_limit_, in_unit});
    }
    if (size < remaining && (size & 1)) --size;
    if (size == 0) size = std::min<std::uint64_t>(remaining, 2);
    return static_cast<std::size_t>(size);
}

bool PacketDevice::FetchUnit(std::uint64_t index)
{
    if (unit_index_ == index) return true;
    unit_index_ = UINT64_MAX;
    if (!ReadUnits(index, 1, unit_.data())) return false;
    unit_index_ = index;
    return true;
}

void PacketDevice::NextInBlock()
{
    if (faults_.never_drq) {
        Stall();
        return;
    }
    const std::size_t size = NextBlockBytes(stream_offset_);
    if (media_stream_ && !whole_ && unit_bytes_ != 0 && stream_units_ != 0) {
        // BSY until the medium has delivered every unit of the block.
        const std::uint64_t end = stream_offset_ + size;
        const std::uint64_t last = std::min<std::uint64_t>((end - 1) / unit_bytes_, stream_units_ - 1);
        const std::uint64_t ready = media_.ReadyAt(media_lba_ + last);
        if (ready > Now()) {
            After<&PacketDevice::NextInBlock>(ready - Now());
            return;
        }
    }
    if (WholeUnitsBlock(size)) {
        const std::uint64_t first = stream_offset_ / unit_bytes_;
        const std::uint64_t units = size / unit_bytes_;
        if (const std::uint8_t* shown = ViewUnits(first, units)) {
            BeginDataInFrom(shown, size, false);
            OfferBlock(size);
            return;
        }
        if (ahead_bytes_ != 0 && stream_offset_ == ahead_offset_ && size == ahead_bytes_) {
            // Read with the block before: shown from the device's buffer.
            ahead_bytes_ = 0;
            BeginDataInFrom(ahead_.data(), size, false);
            OfferBlock(size);
            return;
        }
        if (PromisedUnits(first, units)) {
            // Read from the medium only as the host takes the block: into
            // the host's buffer when it takes it whole.
            BeginDataInLater(size, false);
            OfferBlock(size);
            return;
        }
    }
    std::uint8_t* out = BeginDataIn(size, false);
    std::size_t filled = 0;
    if (whole_) {
        const std::uint64_t real = small_.size();
        if (stream_offset_ < real) {
            filled = static_cast<std::size_t>(std::min<std::uint64_t>(size, real - stream_offset_));
            std::memcpy(out, small_.data() + stream_offset_, filled);
        }
    } else {
        const std::uint64_t real = real_bytes_;
        while (filled < size && stream_offset_ + filled < real) {
            const std::uint64_t pos = stream_offset_ + filled;
            const std::uint64_t index = pos / unit_bytes_;
            const std::size_t within = static_cast<std::size_t>(pos % unit_bytes_);
            const std::size_t n = std::min<std::size_t>(unit_bytes_ - within, size - filled);
            bool ok;
            if (within == 0 && n == unit_bytes_) {
                // Whole units straight into the block, as one run.
                const std::uint64_t whole =
                    std::min<std::uint64_t>((size - filled) / unit_bytes_, stream_units_ - index);
                if (ReadUnits(index, whole, out + filled)) {
                    filled += static_cast<std::size_t>(whole * unit_bytes_);
                    continue;
                }
                // Find the unit that fails; the ones before it still go.
                ok = true;
                for (std::uint64_t i = 0; i < whole && ok; ++i) {
                    ok = ReadUnits(index + i, 1, out + filled);
                    if (ok) filled += unit_bytes_;
                }
                if (!ok) {
                    stream_failed_ = true;
                    break;
                }
                continue;
            } else {
                ok = FetchUnit(index);
                if (ok) std::memcpy(out + filled, unit_.data() + within, n);
            }
            if (!ok) {
                stream_failed_ = true;
                break;
            }
            filled += n;
        }
        if (stream_failed_ && filled == 0) {
            EndStream(false);
            return;
        }
        if (stream_failed_) ShrinkDataIn(filled);
    }
    // Past the real data (a device offering more than asked): pad bytes.
    if (!stream_failed_ && filled < size) std::memset(out + filled, kPadByte, size - filled);
    OfferBlock(stream_failed_ ? filled : size);
}

void PacketDevice::DropViews()
{
    view_ = nullptr;
    store_views_ = false;
    KeepDataIn();
    ahead_bytes_ = 0;  // later blocks come from the store as it will be
}

void PacketDevice::OfferBlock(std::size_t bytes)
{
    tf_.sector_count = ata::kReasonIo;
    tf_.cylinder_low = static_cast<std::uint8_t>(bytes);
    tf_.cylinder_high = static_cast<std::uint8_t>(bytes >> 8);
    RaiseInterrupt();
}

// A block of whole units from a run source: shown in place by the view, or
// read from the source when the host takes it (when the source promises it).
bool PacketDevice::WholeUnitsBlock(std::size_t size) const
{
    if (!run_source_ || unit_bytes_ == 0 || stream_offset_ % unit_bytes_ != 0 || size % unit_bytes_ != 0) return false;
    const std::uint64_t first = stream_offset_ / unit_bytes_;
    const std::uint64_t units = size / unit_bytes_;
    return units != 0 && first + units <= stream_units_;
}

// A source that fails in spite of its promise (an I/O error of the host):
// the units before the failing one go to the host, the rest of the block
// reads as zero, and the command ends with the stream error after the
// block (its length was offered before the medium was read).
void PacketDevice::FillDataIn(std::uint8_t* out, std::size_t bytes)
{
    if (ReadWithNextBlock(out, bytes)) return;
    const std::uint64_t first = stream_offset_ / unit_bytes_;
    const std::uint64_t units = bytes / unit_bytes_;
    if (ReadUnits(first, units, out)) return;
    std::size_t filled = 0;
    for (std::uint64_t i = 0; i < units && ReadUnits(first + i, 1, out + filled); ++i) filled += unit_bytes_;
    std::memset(out + filled, 0, bytes - filled);
    stream_failed_ = true;
}

void PacketDevice::NextOutBlock()
{
    if (faults_.never_drq) {
        Stall();
        return;
    }
    const std::size_t size = NextBlockBytes(stream_offset_);
    tf_.sector_count = 0;  // IO 0, CoD 0: data from the host
    tf_.cylinder_low = static_cast<std::uint8_t>(size);
    tf_.cylinder_high = static_cast<std::uint8_t>(size >> 8);
    BeginDataOut(size, true);
}

void PacketDevice::OutBlockArrived()
{
    const std::uint8_t* in = BlockData();
    const std::size_t size = BlockBytes();
    if (whole_) {
        if (stream_offset_ < small_.size()) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, small_.size() - stream_offset_));
            std::memcpy(small_.data() + stream_offset_, in, n);
        }
    } else {
        const std::uint64_t real = real_bytes_;
        std::size_t used = 0;
        while (used < size && stream_offset_ + used < real && !stream_failed_) {
            const std::uint64_t pos = stream_offset_ + used;
            const std::uint64_t index = pos / unit_bytes_;
            const std::size_t within = static_cast<std::size_t>(pos % unit_bytes_);
            const std::size_t n = std::min<std::size_t>(unit_bytes_ - within, size - used);
            bool ok = true;
            if (within == 0 && n == unit_bytes_) {
                ok = sink_(index, in + used);
            } else {
                std::memcpy(unit_.data() + within, in + used, n);
                if (within + n == unit_bytes_) ok = sink_(index, unit_.data());
            }
            if (!ok) stream_failed_ = true;
            used += n;
        }
    }
    stream_offset_ += size;
    SetBusy();
    const bool end = stream_failed_ || stream_offset_ >= stream_total_;
    After<&PacketDevice::AfterOutBlock>(timing_.block_busy_us, end);
}

// --- DSC -----------------------------------------------------------------------------------------

void PacketDevice::SetDsc(bool on)
{
    SetDscBit(on);
    ++dsc_generation_;
    if (on && when_dsc_) {
        std::function<void()> fn = std::move(when_dsc_);
        when_dsc_ = nullptr;
        fn();
    }
}

void PacketDevice::ScheduleDscAfter(std::uint64_t us)
{
    SetDscBit(false);
    const std::uint64_t generation = ++dsc_generation_;
    Background(us, [this, generation] {
        if (generation == dsc_generation_) SetDsc(true);
    });
}

void PacketDevice::RunWhenDsc(std::function<void()> fn)
{
    if (dsc_bit()) {
        fn();
        return;
    }
    SetBusy();
    when_dsc_ = std::move(fn);
}

}  // namespace sim
