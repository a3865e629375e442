#include "sim/devices/ata_core.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

namespace sim {

static_assert(std::endian::native == std::endian::little,
              "data words are copied as little-endian byte pairs");
static_assert(AtaBusDevice::RegisterView::kDevice1 == ata::kDriveHeadDevice1 &&
              AtaBusDevice::RegisterView::kBusy == ata::kStatusBsy);

const Clock AtaCore::kStoppedClock;

AtaCore::AtaCore(const DeviceTiming& timing, const DeviceFaults& faults) : timing_(timing), faults_(faults)
{
    ignore_data_commands_ = faults.answer_only_after_reset;
    SetNextOwnChange(kNever);  // no timer yet
    command_log_.reserve(kCommandLogKept);
    // The register file as the host reaches it, here and through the card:
    // the status shown, the task file registers 1 to 6 as read and as
    // written, and INTRQ.
    view_.shown_status = &shown_;
    view_.task_file[kRegError] = &tf_.error;
    view_.task_file[kRegSectorCount] = &tf_.sector_count;
    view_.task_file[kRegSectorNumber] = &tf_.sector_number;
    view_.task_file[kRegCylinderLow] = &tf_.cylinder_low;
    view_.task_file[kRegCylinderHigh] = &tf_.cylinder_high;
    view_.task_file[kRegDriveHead] = &tf_.drive_head;
    view_.task_file_writes[kRegError] = &tf_.features;
    view_.task_file_writes[kRegSectorCount] = &tf_.sector_count;
    view_.task_file_writes[kRegSectorNumber] = &tf_.sector_number;
    view_.task_file_writes[kRegCylinderLow] = &tf_.cylinder_low;
    view_.task_file_writes[kRegCylinderHigh] = &tf_.cylinder_high;
    view_.task_file_writes[kRegDriveHead] = &tf_.drive_head;
    view_.intrq = &intrq_;
}

// --- Time -------------------------------------------------------------------

void AtaCore::Background(std::uint64_t us, std::function<void()> action)
{
    const std::uint64_t due = Now() + us;
    background_.push_back(Timer{due, std::move(action)});
    background_due_ = std::min(background_due_, due);
    RefreshDue();
}

void AtaCore::CancelPhase()
{
    phase_pending_ = false;
    phase_step_ = nullptr;
    RefreshDue();
}

// Runs every timer that is due, earliest first (the phase step before a
// background timer due at the same time). Each action may schedule the next
// one (possibly due at once); the bound keeps a model that keeps
// rescheduling itself at zero delay from hanging the caller.
void AtaCore::RunDue()
{
    const std::uint64_t now = Now();
    // next_own_change_us_ is the earlier of the phase step and the first
    // background timer: while it is due, one of them is.
    for (int round = 0; round < 100000 && next_own_change_us_ <= now; ++round) {
        if (background_due_ <= now && !(phase_pending_ && phase_due_ <= background_due_)) {
            RunBackground();
            continue;
        }
        phase_pending_ = false;
        const PhaseStep step = phase_step_;
        phase_step_ = nullptr;
        RefreshDue();
        if (step) step(this, phase_arg_);
    }
}

// Runs the earliest background timer (the first scheduled of equals).
void AtaCore::RunBackground()
{
    std::size_t which = 0;
    for (std::size_t i = 1; i < background_.size(); ++i)
        if (background_[i].due < background_[which].due) which = i;
    std::function<void()> action = std::move(background_[which].action);
    background_.erase(background_.begin() + static_cast<std::ptrdiff_t>(which));
    background_due_ = kNever;
    for (const Timer& t : background_) background_due_ = std::min(background_due_, t.due);
    RefreshDue();
    if (action) action();
}

// Every change of a timer keeps next_own_change_us_ up to date.
std::uint64_t AtaCore::NextEventTime()
{
    Update();
    return next_own_change_us_;
}

// --- Registers ----------------------------------------------------------------

// Every access first runs the timers that are due, if any (AfterTimers),
// then makes the access.

std::uint8_t AtaCore::ReadRegister(int reg)
{
    if (TimersDue()) return AfterTimers<&AtaCore::RegisterNow>(reg);
    return RegisterNow(reg);
}

std::uint8_t AtaCore::ReadAltStatus()
{
    if (TimersDue()) return AfterTimers<&AtaCore::AltStatusNow>();
    return AltStatusNow();
}

void AtaCore::WriteRegisterNow(int reg, std::uint8_t value)
{
    if (reg == kRegStatus) {
        WriteCommand(value);
        return;
    }
    view_.Write(reg, value);
}

void AtaCore::WriteRegister(int reg, std::uint8_t value)
{
    if (TimersDue()) return AfterTimers<&AtaCore::WriteRegisterNow>(reg, value);
    WriteRegisterNow(reg, value);
}

void AtaCore::WriteCommand(std::uint8_t command)
{
    // The command goes to the selected device only.
    if (Device1Selected() || srst_) return;
    if (command_log_.size() < kCommandLogKept) command_log_.push_back(command);
    const bool busy = (status_ & ata::kStatusBsy) != 0;
    if (busy && !AcceptsWhileBusy(command)) return;
    intrq_ = false;
    CancelPhase();
    drq_ = Drq::None;
    identify_block_ = false;
    SetStatus(ata::kStatusBsy);
    if (faults_.stay_busy && !(IsPacketDevice() && command == ata::kCmdDeviceReset)) return;
    OnCommand(command);
}

void AtaCore::WriteDeviceControl(std::uint8_t value)
{
    Update();
    nien_ = (value & ata::kControlNien) != 0;
    const bool srst = (value & ata::kControlSrst) != 0;
    if (srst && !srst_) {
        srst_ = true;
        BeginReset();
    } else if (!srst && srst_) {
        srst_ = false;
        After<&AtaCore::FinishReset>(timing_.reset_busy_us);
    }
}

bool AtaCore::InterruptLine()
{
    if (TimersDue()) return AfterTimers<&AtaCore::LineNow>();
    return LineNow();
}

// --- Resets -------------------------------------------------------------------

void AtaCore::BeginReset()
{
    CancelPhase();
    drq_ = Drq::None;
    identify_block_ = false;
    SetStatus(ata::kStatusBsy);
    intrq_ = false;
}

void AtaCore::StartDeviceReset()
{
    BeginReset();
    After<&AtaCore::FinishReset>(timing_.reset_busy_us);
}

void AtaCore::FinishReset()
{
    LoadSignature();
    tf_.error = ata::kDiagnosticPassed;
    tf_.features = 0;
    // Note: a packet device leaves DRDY clear after a reset.
    SetStatus(IsPacketDevice() ? 0 : static_cast<std::uint8_t>(ata::kStatusDrdy | ata::kStatusDsc));
    ignore_data_commands_ = false;
    OnReset();
}

void AtaCore::LoadSignature()
{
    tf_.sector_count = 1;
    tf_.sector_number = 1;
    if (IsPacketDevice()) {
        tf_.cylinder_low = ata::kSignatureLow;
        tf_.cylinder_high = ata::kSignatureHigh;
    } else {
        tf_.cylinder_low = 0;
        tf_.cylinder_high = 0;
    }
    tf_.drive_head = 0;
}

// --- Phases -------------------------------------------------------------------

// The block buffer only grows: blocks of every size come and go at each
// command, and a buffer sized anew each time would be zeroed each time.
std::uint8_t* AtaCore::BlockBuffer(std::size_t bytes)
{
    const std::size_t padded = bytes + (bytes & 1);
    if (block_.size() < padded) block_.resize(padded);
    if (bytes & 1) block_[bytes] = 0;
    return block_.data();
}

std::uint8_t* AtaCore::BeginDataIn(std::size_t bytes, bool interrupt)
{
    std::uint8_t* block = BlockBuffer(bytes);
    BeginDataInFrom(block, bytes, interrupt);
    return block;
}

void AtaCore::BeginDataInFrom(const std::uint8_t* data, std::size_t bytes, bool interrupt)
{
    if ((bytes & 1) && data != block_.data()) {
        // An odd block ends in a pad byte the caller's buffer does not have.
        std::memcpy(BlockBuffer(bytes), data, bytes);
        data = block_.data();
    }
    ShowDataIn(data, bytes, interrupt);
}

void AtaCore::ShowDataIn(const std::uint8_t* data, std::size_t bytes, bool interrupt)
{
    block_in_ = data;
    block_later_ = false;
    block_bytes_ = bytes;
    block_pos_ = 0;
    drq_ = Drq::In;
    SetStatus(ata::kStatusDrdy | ata::kStatusDrq);
    if (interrupt) intrq_ = true;
}

void AtaCore::BeginDataInLater(std::size_t bytes, bool interrupt)
{
    if (bytes & 1) {
        // The pad byte needs the core's buffer: filled now.
        std::uint8_t* block = BeginDataIn(bytes, interrupt);
        FillDataIn(block, bytes);
        block[bytes] = 0;
        return;
    }
    ShowDataIn(nullptr, bytes, interrupt);  // an even block: filled as the host takes it
    block_later_ = true;
}

void AtaCore::KeepDataIn()
{
    if (drq_ == Drq::In && block_later_) {
        block_later_ = false;
        std::uint8_t* block = BlockBuffer(block_bytes_);
        FillDataIn(block, block_bytes_);
        block_in_ = block;
        return;
    }
    if (drq_ != Drq::In || block_in_ == block_.data()) return;
    std::memcpy(BlockBuffer(block_bytes_), block_in_, block_bytes_);
    block_in_ = block_.data();
}

void AtaCore::ShrinkDataIn(std::size_t bytes)
{
    if (drq_ != Drq::In || bytes >= block_bytes_) return;
    // The pad byte of an odd block needs a buffer of the core's own.
    if (bytes & 1) KeepDataIn();
    block_bytes_ = bytes;
    if (bytes & 1) block_[bytes] = 0;
}

void AtaCore::BeginDataOut(std::size_t bytes, bool interrupt)
{
    std::memset(BlockBuffer(bytes), 0, bytes + (bytes & 1));
    block_bytes_ = bytes;
    block_pos_ = 0;
    drq_ = Drq::Out;
    SetStatus(ata::kStatusDrdy | ata::kStatusDrq);
    if (interrupt) intrq_ = true;
}

void AtaCore::Complete(std::uint8_t error, bool interrupt)
{
    CancelPhase();
    drq_ = Drq::None;
    identify_block_ = false;
    tf_.error = error;
    SetStatus(error ? ata::kStatusDrdy | ata::kStatusErr : ata::kStatusDrdy);
    if (interrupt) intrq_ = true;
}

void AtaCore::Stall()
{
    CancelPhase();
    drq_ = Drq::None;
    SetStatus(ata::kStatusDrdy);
}

void AtaCore::AnswerIdentify() { After<&AtaCore::IdentifyReady>(timing_.command_busy_us); }

void AtaCore::IdentifyReady()
{
    if (faults_.never_drq) {
        Stall();
        return;
    }
    std::uint16_t words[ata::kIdentifyWords];
    BuildIdentify(words);
    SendIdentify(words);
}

void AtaCore::SendIdentify(const std::uint16_t* words)
{
    std::uint8_t* out = BeginDataIn(ata::kIdentifyWords * 2, true);
    std::memcpy(out, words, ata::kIdentifyWords * 2);
    identify_block_ = true;
}

void AtaCore::BlockFinished()
{
    if (identify_block_) {
        identify_block_ = false;
        if (faults_.extra_drq_words) {
            // The device goes on offering words (of zero) until a command
            // or a reset ends it.
            drq_ = Drq::Stuck;
            return;
        }
        // The single block of IDENTIFY: DRQ clears, no further interrupt.
        drq_ = Drq::None;
        SetStatus(ata::kStatusDrdy);
        return;
    }
    drq_ = Drq::None;
    SetStatus(static_cast<std::uint8_t>(status_ & ~ata::kStatusDrq));
    OnBlockDone();
}

// --- Data register ----------------------------------------------------------------

std::uint16_t AtaCore::ReadData()
{
    std::uint8_t b[2];
    ReadDataBlock(b, 1);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

void AtaCore::WriteData(std::uint16_t word)
{
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)};
    WriteDataBlock(b, 1);
}

void AtaCore::ReadDataBlock(std::uint8_t* bytes, std::size_t n)
{
    Update();
    std::size_t done = 0;
    while (done < n && !Device1Selected() && drq_ == Drq::In) {
        if (block_later_) {
            if (block_pos_ == 0 && 2 * (n - done) >= block_bytes_) {
                // The whole block in this burst: produced where the host wants it.
                block_later_ = false;
                FillDataIn(bytes + 2 * done, block_bytes_);
                block_pos_ = block_bytes_;
                done += block_bytes_ / 2;
                BlockFinished();
                continue;
            }
            KeepDataIn();
        }
        const std::size_t left_words = (block_bytes_ - block_pos_ + 1) / 2;
        const std::size_t k = std::min(n - done, left_words);
        std::memcpy(bytes + 2 * done, block_in_ + block_pos_, k * 2);
        block_pos_ += k * 2;
        done += k;
        if (block_pos_ >= block_bytes_) BlockFinished();
    }
    // Reads without a data block (or past its end) return zero.
    if (done < n) std::memset(bytes + 2 * done, 0, (n - done) * 2);
}

void AtaCore::WriteDataBlock(const std::uint8_t* bytes, std::size_t n)
{
    Update();
    std::size_t done = 0;
    while (done < n && !Device1Selected() && drq_ == Drq::Out) {
        const std::size_t left_words = (block_bytes_ - block_pos_ + 1) / 2;
        const std::size_t k = std::min(n - done, left_words);
        std::memcpy(block_.data() + block_pos_, bytes + 2 * done, k * 2);
        block_pos_ += k * 2;
        done += k;
        if (block_pos_ >= block_bytes_) BlockFinished();
    }
    // Writes without a data block are dropped.
}

// --- IDENTIFY -------------------------------------------------------------------------

void AtaCore::PutAtaString(std::uint16_t* words, std::size_t first_word, std::size_t word_count,
                           const std::string& text)
{
    for (std::size_t i = 0; i < word_count; ++i) {
        const std::size_t c = i * 2;
        const unsigned char hi = c < text.size() ? static_cast<unsigned char>(text[c]) : ' ';
        const unsigned char lo = c + 1 < text.size() ? static_cast<unsigned char>(text[c + 1]) : ' ';
        words[first_word + i] = static_cast<std::uint16_t>(hi << 8 | lo);
    }
}

}  // namespace sim
