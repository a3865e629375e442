// The PC Card adapter: it decodes the command block (8 registers) and the
// control block (alternate status / device control at +0, the data-path
// register at +1) and forwards them to the device; it polices the bursts on
// the data register, holds the 4096-byte memory window and drives the
// interrupt controller's input with the device's interrupt line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/bus_timing.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/interrupt.h"
#include "sim/monitor.h"
#include "sim/trace.h"

namespace sim {

struct CardSetup;

constexpr std::size_t kWindowSize = 4096;
constexpr std::size_t kWindowSignatureOffset = 0x18;
constexpr std::uint8_t kCardFloat8 = 0xFF;  // what a floating bus reads

// The card's registers as its decode sees them: the command block at
// offsets 0 to 7, then the control block (alternate status / device control,
// and the data-path register).
enum CardRegister : std::uint8_t {
    kCardCommandBlock = 0,  // + offset 0..7
    kCardData = 0,
    kCardDriveHead = 6,
    kCardStatus = 7,  // the command register on write
    kCardControl = 8,
    kCardDataPath = 9,
    kCardRegisters = 10,
};

class Card {
public:
    Card(const CardSetup& setup, AtaBusDevice* device, const Clock& clock, Trace& trace,
         Monitor& monitor, InterruptController& interrupts, BusTiming& bus);

    // The register a port decodes to, or false when it lies in neither block.
    bool Decode(std::uint32_t port, CardRegister* reg) const;
    bool Decodes(std::uint32_t port) const
    {
        CardRegister r;
        return Decode(port, &r);
    }

    // 8-bit register accesses.
    std::uint8_t ReadByte(CardRegister reg);
    void WriteByte(CardRegister reg, std::uint8_t value);
    // The usual byte accesses, made without a call when nothing but their
    // register can change (false: nothing done, ReadByte or WriteByte makes
    // the access): reads of the status, the alternate status and task file
    // registers 1 to 6 and writes of task file registers 1 to 5, through
    // the device's RegisterView for the registers it shows, and writes of
    // the data-path register, the card's own.
    bool ReadInPlace(CardRegister reg, std::uint8_t* value);
    bool WriteQuietly(CardRegister reg, std::uint8_t value);
    // Data register accesses; buffers are host bytes (no alignment assumed).
    std::uint16_t ReadWord(CardRegister reg);
    void ReadWords(CardRegister reg, std::uint8_t* buffer, std::size_t words);
    void WriteWords(CardRegister reg, const std::uint8_t* buffer, std::size_t words);
    void ReadDwords(CardRegister reg, std::uint8_t* buffer, std::size_t units);
    void WriteDwords(CardRegister reg, const std::uint8_t* buffer, std::size_t units);
    // The window aliases the data register inside a 0x5D burst. The caller
    // has checked the window address and the count.
    void WindowRead(std::uint8_t* buffer, std::size_t units);
    void WindowWrite(const std::uint8_t* buffer, std::size_t units);

    // Window memory as the host sees it; null when the card has no window.
    std::uint8_t* window();
    bool window_present() const;

    // Presence: a pulled card floats the bus and drops its interrupt line.
    void SetPresent(bool present);
    bool present() const { return present_; }
    void PullAfterAccesses(std::uint64_t n);
    std::uint64_t accesses() const { return accesses_; }
    // From the access with this index on (counted as accesses() counts),
    // the device is taken for one that shows nothing and keeps no timer:
    // every access reaches it through a call and the line is sampled after
    // each, so that a wrapper whose fault starts there sees all of them.
    // kNever lets the usual accesses be made in place again.
    void CallDeviceFrom(std::uint64_t access);

    // Hands the device's interrupt line to the interrupt controller. Called
    // whenever time moves, and after every access that can change the line.
    void Sample();
    // The same when one of the device's own timers is due (after a stall).
    void SampleIfDue()
    {
        if (DeviceDue() <= clock_.Now()) Sample();
    }

    std::uint8_t data_path() const { return data_path_value_; }
    // True between bursts (the register rests at 0x50 or was never written).
    bool data_path_idle() const { return state_ == PathState::Idle; }

private:
    enum class PathState { Idle, Opened, Open16, Burst32, BurstWindow, Closing };
    enum class Access { Byte, Word, WordBlock, Dword, Window };
    void ReadBlock(CardRegister reg, std::uint8_t* buffer, std::size_t words, Access access);
    void WriteBlock(CardRegister reg, const std::uint8_t* buffer, std::size_t words, Access access);

    bool DeviceAttached() const { return answers_ && !*empty_; }
    // Counts the access; at the pull point the card is pulled, and from the
    // point a call is asked for every access is one.
    void CountAccess()
    {
        if (accesses_ >= attention_at_) Attention();
        ++accesses_;
    }
    void Attention();
    void RefreshAttention()
    {
        attention_at_ = pull_at_ < call_from_ ? pull_at_ : call_from_;
    }
    // When the device's own timers may next act (read before an access).
    std::uint64_t DeviceDue() const { return *device_due_; }
    // An access that changes nothing but the register it reaches: no pull
    // point or call asked for from it on, no trace, and no timer of the device due now or once the bus
    // cycle has passed. Such an access needs neither the device's timers
    // run nor the line sampled. False: the access goes the long way; true:
    // it is counted and its bus cycle charged.
    bool TakeQuietCycle()
    {
        if (accesses_ >= attention_at_ || trace_.enabled()) return false;
        const int step = bus_.QuickIoStep();
        if (step < 0 || DeviceDue() <= clock_.Now() + static_cast<unsigned>(step)) return false;
        ++accesses_;
        bus_.ChargeQuickIo(step);
        return true;
    }
    // After an access: the line is sampled when the access may have changed
    // it, or when one of the device's timers was or is now due (its action
    // runs inside the device at the next look, and may raise INTRQ). Reads
    // of the alternate status and the task file leave the line alone.
    void SampleAfter(bool may_change, std::uint64_t due_before)
    {
        if (may_change || due_before <= clock_.Now() || DeviceDue() <= clock_.Now()) Sample();
    }
    void PoliceData(Access access, bool write);
    [[gnu::noinline]] std::uint8_t ReadOtherByte(CardRegister reg);
    [[gnu::noinline]] void WriteOtherByte(CardRegister reg, std::uint8_t value);
    // Data-path register values (the card's burst protocol).
    static constexpr std::uint8_t kPathOpen = 0x51;
    static constexpr std::uint8_t kPathSelect = 0x58;
    static constexpr std::uint8_t kPathIo32 = 0x5C;
    static constexpr std::uint8_t kPathWindow = 0x5D;
    static constexpr std::uint8_t kPathIdle = 0x50;
    void WriteDataPath(std::uint8_t value);
    [[gnu::cold, gnu::noinline]] void DataPathViolation(std::uint8_t value, PathState was);
    [[gnu::cold, gnu::noinline]] void DataAccessViolation(const char* what);
    [[gnu::cold, gnu::noinline]] void WideAccessViolation(bool wide);
    static const char* StateName(PathState state);
    void Record(EventKind kind, Reg reg, std::uint8_t width, std::uint32_t value, std::uint32_t count = 0)
    {
        if (trace_.enabled()) RecordEvent(kind, reg, width, value, count);
    }
    void RecordEvent(EventKind kind, Reg reg, std::uint8_t width, std::uint32_t value, std::uint32_t count);
    // Register names for the trace.
    static Reg NameOf(CardRegister reg, bool write)
    {
        static constexpr Reg kRead[kCardRegisters] = {
            Reg::Data,         Reg::Error,     Reg::SectorCount, Reg::SectorNumber, Reg::CylinderLow,
            Reg::CylinderHigh, Reg::DriveHead, Reg::Status,      Reg::AltStatus,    Reg::DataPath,
        };
        static constexpr Reg kWrite[kCardRegisters] = {
            Reg::Data,         Reg::Features,  Reg::SectorCount, Reg::SectorNumber,  Reg::CylinderLow,
            Reg::CylinderHigh, Reg::DriveHead, Reg::Command,     Reg::DeviceControl, Reg::DataPath,
        };
        return write ? kWrite[reg] : kRead[reg];
    }

    const CardSetup& setup_;
    const bool* empty_;  // the description's "no device", read live
    const bool* early_interrupt_;  // the description's fault, read live
    AtaBusDevice* device_;
    const Clock& clock_;
    Trace& trace_;
    Monitor& monitor_;
    InterruptController& interrupts_;
    BusTiming& bus_;

    bool present_ = true;
    bool answers_ = false;  // present, with a device behind it
    // The device's next own change (kNever with no device; always due from
    // the access a call is asked for), read before and after every access.
    const std::uint64_t* device_due_ = &kNeverDue;
    AtaBusDevice::RegisterView view_;  // the device's registers in place, if it shows them
    // The card registers the view answers (a bit each): reads, and writes.
    std::uint16_t reads_in_place_ = 0;
    std::uint16_t writes_in_place_ = 0;
    static constexpr std::uint64_t kNeverDue = kNever;
    static constexpr std::uint64_t kAlwaysDue = 0;
    std::uint64_t pull_at_ = kNever;  // the access at which the card is pulled
    std::uint64_t call_from_ = kNever;  // the access from which the device is always called
    std::uint64_t attention_at_ = kNever;  // the earlier of the two
    std::uint64_t accesses_ = 0;

    PathState state_ = PathState::Idle;
    std::uint8_t data_path_value_ = 0x00;

    std::array<std::uint8_t, kWindowSize> window_{};
};

// The byte accesses are the bulk of a request's accesses.
inline std::uint8_t Card::ReadByte(CardRegister reg)
{
    CountAccess();
    const std::uint64_t due = DeviceDue();
    // The task file and the alternate status are what the driver reads
    // all the time; the data-path register, a byte of the data register and
    // an empty card go out of line.
    std::uint8_t value;
    if (reg != kCardData && reg != kCardDataPath && DeviceAttached()) {
        value = reg == kCardControl ? device_->ReadAltStatus() : device_->ReadRegister(reg - kCardCommandBlock);
    } else {
        value = ReadOtherByte(reg);
    }
    Record(EventKind::Read, NameOf(reg, false), 8, value);
    bus_.ChargeIo(1);
    // A status read clears INTRQ; a data read may end a block.
    SampleAfter(reg == kCardStatus || reg == kCardData, due);
    return value;
}

// Every burst writes the data-path register five or six times.
inline void Card::WriteDataPath(std::uint8_t value)
{
    data_path_value_ = value;
    const PathState was = state_;
    bool ok = true;
    switch (value) {
    case kPathOpen:
        ok = state_ == PathState::Idle;
        state_ = PathState::Opened;
        break;
    case kPathSelect:
        switch (state_) {
        case PathState::Opened: state_ = PathState::Open16; break;
        case PathState::Burst32:
        case PathState::BurstWindow:
        case PathState::Idle:  // the closing pair written when the adapter is found
            state_ = PathState::Closing;
            break;
        default: ok = false; break;
        }
        break;
    case kPathIo32:
    case kPathWindow:
        ok = state_ == PathState::Open16;
        state_ = value == kPathIo32 ? PathState::Burst32 : PathState::BurstWindow;
        break;
    case kPathIdle:
        // 0x50 ends a 16-bit burst or follows the closing 0x58 of a wide one.
        ok = state_ == PathState::Idle || state_ == PathState::Open16 || state_ == PathState::Closing;
        state_ = PathState::Idle;
        break;
    default:
        ok = false;
        break;
    }
    if (!ok) DataPathViolation(value, was);
}

inline bool Card::ReadInPlace(CardRegister reg, std::uint8_t* value)
{
    if (!(reads_in_place_ >> reg & 1u) || !DeviceAttached() || !TakeQuietCycle()) return false;
    *value = reg == kCardControl ? view_.ReadAltStatus() : view_.Read(reg - kCardCommandBlock);
    // A status read leaves INTRQ clear (with device 1 selected the line was
    // down already): the line has fallen, if it was up.
    if (reg == kCardStatus) interrupts_.Sample(false);
    return true;
}

// Drive/head (the selection) and the command can move the line: those go
// the long way.
inline bool Card::WriteQuietly(CardRegister reg, std::uint8_t value)
{
    if (reg == kCardDataPath) {
        if (!present_ || !TakeQuietCycle()) return false;
        WriteDataPath(value);
        return true;
    }
    if (!(writes_in_place_ >> reg & 1u) || !DeviceAttached() || !TakeQuietCycle()) return false;
    view_.Write(reg - kCardCommandBlock, value);
    return true;
}

inline void Card::WriteByte(CardRegister reg, std::uint8_t value)
{
    CountAccess();
    const std::uint64_t due = DeviceDue();
    Record(EventKind::Write, NameOf(reg, true), 8, value);
    if (reg == kCardDataPath) {
        if (present_) WriteDataPath(value);
    } else if (reg != kCardData && DeviceAttached()) {
        if (reg == kCardControl) {
            device_->WriteDeviceControl(value);
        } else {
            device_->WriteRegister(reg - kCardCommandBlock, value);
            // Fault: the card pulses its interrupt as the command is taken,
            // before the device has anything to say.
            if (reg == kCardStatus && *early_interrupt_) interrupts_.Force();
        }
    } else {
        WriteOtherByte(reg, value);
    }
    bus_.ChargeIo(1);
    // Selecting a device, nIEN, a command or the end of a block may move the
    // line; the other task file registers and the data path cannot.
    SampleAfter(reg == kCardStatus || reg == kCardData || reg == kCardControl ||
                    reg == kCardDriveHead,
                due);
}

}  // namespace sim
