/*
 * Carries out the card accesses that cannot be made in place, and the card's insertion and
 * removal. Word, block and window accesses share one order: count the access, which may pull the
 * card first, check it against the burst state, move data if a device answers, charge the bus,
 * then sample the interrupt line. A violation is reported to the monitor but does not stop the
 * transfer. With no device answering, reads yield floating bytes and writes are dropped, yet both
 * still cost bus time.
 */
#include "sim/card.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/machine.h"

namespace sim {

namespace {

constexpr std::uint8_t kFloat8 = kCardFloat8;
constexpr std::uint16_t kFloat16 = 0xFFFF;

std::string Hex8(std::uint8_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

}  // namespace

Card::Card(const CardSetup& setup, AtaBusDevice* device, const Clock& clock, Trace& trace,
           Monitor& monitor, InterruptController& interrupts, BusTiming& bus)
    : setup_(setup),
      empty_(&setup.empty),
      early_interrupt_(&setup.early_interrupt),
      device_(device),
      clock_(clock),
      trace_(trace),
      monitor_(monitor),
      interrupts_(interrupts),
      bus_(bus)
{
    window_.fill(0x00);
    window_[kWindowSignatureOffset] = setup_.window_signature;
    answers_ = device_ != nullptr;
    if (device_) {
        device_due_ = device_->own_change_us();
        view_ = device_->register_view();
    }
    // Every read through the view looks at the selection first.
    if (view_.shown_status != nullptr && view_.intrq != nullptr && view_.task_file[kCardDriveHead] != nullptr) {
        // Bit r stands for card register r. The loops start at 1 because a data register access
        // must go through PoliceData and can move the interrupt line. Without the status, INTRQ
        // and drive/head pointers both masks stay 0 and these registers are reached by calls to
        // the device.
        reads_in_place_ = 1u << kCardStatus | 1u << kCardControl;
        for (int r = 1; r <= kCardDriveHead; ++r) {
            if (view_.task_file[r] != nullptr) reads_in_place_ |= static_cast<std::uint16_t>(1u << r);
        }
        for (int r = 1; r < kCardDriveHead; ++r) {
            if (view_.task_file_writes[r] != nullptr) writes_in_place_ |= static_cast<std::uint16_t>(1u << r);
        }
    }
}

// With a command base of 0x170, port 0x177 decodes to offset 7, kCardStatus. The command block is
// tried first, and *reg is left untouched when neither block matches.
bool Card::Decode(std::uint32_t port, CardRegister* reg) const
{
    if (port >= setup_.command_base && port < setup_.command_base + 8) {
        *reg = static_cast<CardRegister>(kCardCommandBlock + (port - setup_.command_base));
        return true;
    }
    if (port >= setup_.control_base && port < setup_.control_base + 2) {
        *reg = static_cast<CardRegister>(kCardControl + (port - setup_.control_base));
        return true;
    }
    return false;
}

// CountAccess calls this before it increments accesses_, so accesses_ is here the index of the
// access about to be made. A pull therefore takes effect before that access reaches the device.
// Each point is reset to kNever once reached, so it acts once.
void Card::Attention()
{
    if (accesses_ >= call_from_) {
        call_from_ = kNever;
        // A due time of 0 is never later than the clock, which makes TakeQuietCycle refuse and
        // SampleAfter sample after each byte access.
        device_due_ = &kAlwaysDue;
    }
    if (accesses_ >= pull_at_) {
        pull_at_ = kNever;
        SetPresent(false);
    }
    // Without this, attention_at_ would stay at the point just passed, and each later access would
    // come back here and be refused the quick path.
    RefreshAttention();
}

void Card::CallDeviceFrom(std::uint64_t access)
{
    // Undoes an earlier switch to kAlwaysDue, so that the device's own timer counts again until
    // the new point is reached. An index already passed takes effect at the next access.
    device_due_ = device_ ? device_->own_change_us() : &kNeverDue;
    call_from_ = access;
    RefreshAttention();
}

void Card::RecordEvent(EventKind kind, Reg reg, std::uint8_t width, std::uint32_t value, std::uint32_t count)
{
    Event e;
    // Callers record before they charge the bus, so the time stamp does not include the access's
    // own cycle.
    e.time_us = clock_.Now();
    e.kind = kind;
    e.reg = reg;
    e.width = width;
    e.value = value;
    e.count = count;
    trace_.Record(std::move(e));
}

const char* Card::StateName(PathState state)
{
    switch (state) {
    case PathState::Idle: return "between bursts";
    case PathState::Opened: return "after 0x51 alone";
    case PathState::Open16: return "in a 16-bit burst";
    case PathState::Burst32: return "in a 32-bit (0x5C) burst";
    case PathState::BurstWindow: return "in a window (0x5D) burst";
    case PathState::Closing: return "after the closing 0x58";
    }
    return "?";
}

// Compares an access with the burst state that the data-path writes have reached. A 32-bit access,
// for example, is legal only after 0x51, 0x58 and 0x5C have been written in that order.
void Card::PoliceData(Access access, bool write)
{
    if (!present_) return;  // nothing answers; nothing to police
    bool legal = false;
    const char* what = "";
    switch (access) {
    case Access::Byte:
        // legal stays false here: no burst state admits a byte access to the data register.
        what = write ? "an 8-bit write of the data register" : "an 8-bit read of the data register";
        break;
    case Access::Word:
        // Single reads drain a device or fetch a trailing byte between bursts.
        legal = state_ == PathState::Idle || state_ == PathState::Open16;
        what = "a single 16-bit data access";
        break;
    case Access::WordBlock:
        legal = state_ == PathState::Open16;
        what = write ? "a 16-bit block write of the data register" : "a 16-bit block read of the data register";
        break;
    case Access::Dword:
        legal = state_ == PathState::Burst32;
        what = write ? "a 32-bit write of the data register" : "a 32-bit read of the data register";
        break;
    case Access::Window:
        legal = state_ == PathState::BurstWindow;
        what = write ? "a window write" : "a window read";
        break;
    }
    if (!legal) DataAccessViolation(what);
}

void Card::WideAccessViolation(bool wide)
{
    monitor_.Violation(wide ? "a 32-bit access to a register other than the data register"
                            : "a 16-bit block access to a register other than the data register");
}

void Card::DataAccessViolation(const char* what)
{
    monitor_.Violation(std::string("data path: ") + what + " " + StateName(state_));
}

// Out of line: a burst write is on every transfer's path, its violation
// on none.
void Card::DataPathViolation(std::uint8_t value, PathState was)
{
    // WriteDataPath has already moved state_ on, so the message must use the state from before the
    // write.
    monitor_.Violation("data path: " + Hex8(value) + " written " + StateName(was));
}

std::uint8_t Card::ReadOtherByte(CardRegister reg)
{
    if (reg == kCardDataPath) {
        // The card reads back the last value (nothing reads it in practice).
        return present_ ? data_path_value_ : kCardFloat8;
    }
    if (reg == kCardData) {
        PoliceData(Access::Byte, false);
        // The device is asked for a whole word, of which only the low byte is returned.
        if (DeviceAttached()) return static_cast<std::uint8_t>(device_->ReadData());
    }
    return kCardFloat8;
}

void Card::WriteOtherByte(CardRegister reg, std::uint8_t value)
{
    if (reg != kCardData) return;  // nothing behind the card takes it
    PoliceData(Access::Byte, true);
    if (DeviceAttached()) device_->WriteData(value);
}

// An access to the wrong register reports a violation and returns 0xFFFF without touching the
// device, but is still counted, traced and charged.
std::uint16_t Card::ReadWord(CardRegister reg)
{
    CountAccess();
    std::uint16_t value = kFloat16;
    if (reg != kCardData) {
        monitor_.Violation("a 16-bit access to a register other than the data register");
    } else {
        PoliceData(Access::Word, false);
        if (DeviceAttached()) value = device_->ReadData();
    }
    Record(EventKind::Read, NameOf(reg, false), 16, value);
    bus_.ChargeIo(1);
    Sample();
    return value;
}

void Card::ReadWords(CardRegister reg, std::uint8_t* buffer, std::size_t words)
{
    ReadBlock(reg, buffer, words, Access::WordBlock);
}

void Card::WriteWords(CardRegister reg, const std::uint8_t* buffer, std::size_t words)
{
    WriteBlock(reg, buffer, words, Access::WordBlock);
}

// A 32-bit access moves two device words, the low word first: the buffer
// bytes are the same as for 16-bit words.
void Card::ReadDwords(CardRegister reg, std::uint8_t* buffer, std::size_t units)
{
    ReadBlock(reg, buffer, 2 * units, Access::Dword);
}

void Card::WriteDwords(CardRegister reg, const std::uint8_t* buffer, std::size_t units)
{
    WriteBlock(reg, buffer, 2 * units, Access::Dword);
}

// A block of device words through the data register, 16 or 32 bits wide.
void Card::ReadBlock(CardRegister reg, std::uint8_t* buffer, std::size_t words, Access access)
{
    const bool wide = access == Access::Dword;
    CountAccess();
    // The trace counts accesses of the stated width, while words always counts 16-bit units: 128
    // dwords arrive as 256 words, are recorded as 128 and cost 256 I/O cycles.
    Record(EventKind::BlockRead, NameOf(reg, false), wide ? 32 : 16, 0,
           static_cast<std::uint32_t>(wide ? words / 2 : words));
    if (reg != kCardData) {
        WideAccessViolation(wide);
        std::memset(buffer, kFloat8, 2 * words);
    } else {
        PoliceData(access, false);
        if (DeviceAttached()) {
            device_->ReadDataBlock(buffer, words);
        } else {
            // The whole buffer is filled, two bytes a word, so the caller never sees stale
            // contents after the card is pulled.
            std::memset(buffer, kFloat8, 2 * words);
        }
    }
    bus_.ChargeIo(words);  // a 32-bit access is two 16-bit cycles
    Sample();
}

void Card::WriteBlock(CardRegister reg, const std::uint8_t* buffer, std::size_t words, Access access)
{
    const bool wide = access == Access::Dword;
    CountAccess();
    Record(EventKind::BlockWrite, NameOf(reg, true), wide ? 32 : 16, 0,
           static_cast<std::uint32_t>(wide ? words / 2 : words));
    if (reg != kCardData) {
        WideAccessViolation(wide);
    } else {
        PoliceData(access, true);
        if (DeviceAttached()) {
            device_->WriteDataBlock(buffer, words);
        }
    }
    bus_.ChargeIo(words);
    Sample();
}

void Card::WindowRead(std::uint8_t* buffer, std::size_t units)
{
    CountAccess();
    // Unlike the block accesses, the window events record a byte count: four for each 32-bit unit.
    Record(EventKind::WindowRead, Reg::Data, 32, 0, static_cast<std::uint32_t>(4 * units));
    PoliceData(Access::Window, false);
    if (DeviceAttached()) {
        device_->ReadDataBlock(buffer, 2 * units);
    } else {
        std::memset(buffer, kFloat8, 4 * units);
    }
    // Each 32-bit unit costs two window cycles, so 1024 units (4096 bytes) cost 2048.
    bus_.ChargeWindow(2 * units);
    Sample();
}

void Card::WindowWrite(const std::uint8_t* buffer, std::size_t units)
{
    CountAccess();
    Record(EventKind::WindowWrite, Reg::Data, 32, 0, static_cast<std::uint32_t>(4 * units));
    PoliceData(Access::Window, true);
    if (DeviceAttached()) {
        device_->WriteDataBlock(buffer, 2 * units);
    }
    bus_.ChargeWindow(2 * units);
    Sample();
}

// Null depends on the setup alone, not on presence: after a pull the pointer stays valid and the
// host reads 0xFF through it.
std::uint8_t* Card::window() { return setup_.window_present ? window_.data() : nullptr; }

bool Card::window_present() const { return setup_.window_present; }

void Card::SetPresent(bool present)
{
    // Inserting a card that is already present must not reset its burst state or wipe the window
    // contents.
    if (present == present_) return;
    present_ = present;
    // Has to be set before the Sample below, which reads it through DeviceAttached; that is how a
    // pull drops the interrupt line at once.
    answers_ = present && device_ != nullptr;
    if (present) {
        // A freshly inserted card starts between bursts.
        state_ = PathState::Idle;
        window_.fill(0x00);
        window_[kWindowSignatureOffset] = setup_.window_signature;
    } else {
        // Nothing decodes the window any more: the host reads floating bytes.
        window_.fill(kFloat8);
    }
    Sample();
}

// The next n accesses still find the card. With 10 made and n = 3, accesses 10, 11 and 12 go
// through and 13 finds it gone; n = 0 pulls it before the very next one.
void Card::PullAfterAccesses(std::uint64_t n)
{
    pull_at_ = accesses_ + n;
    RefreshAttention();
}

// With no device attached the line is reported low and the device is not asked.
void Card::Sample() { interrupts_.Sample(DeviceAttached() && device_->InterruptLine()); }

}  // namespace sim
