// The register-level core shared by every device model: the task file,
// status timing on the virtual clock, INTRQ and nIEN, software reset with
// its signature, device selection, the PIO data block engine and the
// IDENTIFY word helpers. A model derives from AtaCore, answers the command
// byte in OnCommand and moves from phase to phase with the helpers below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/devices/devices.h"

namespace sim {

namespace ata {

// Status register.
constexpr std::uint8_t kStatusBsy = 0x80;
constexpr std::uint8_t kStatusDrdy = 0x40;
constexpr std::uint8_t kStatusDf = 0x20;
constexpr std::uint8_t kStatusDsc = 0x10;
constexpr std::uint8_t kStatusDrq = 0x08;
constexpr std::uint8_t kStatusErr = 0x01;

// Error register of a disk.
constexpr std::uint8_t kErrorBbk = 0x80;
constexpr std::uint8_t kErrorUnc = 0x40;
constexpr std::uint8_t kErrorWp = 0x40;  // GET MEDIA STATUS
constexpr std::uint8_t kErrorMc = 0x20;
constexpr std::uint8_t kErrorIdnf = 0x10;
constexpr std::uint8_t kErrorMcr = 0x08;
constexpr std::uint8_t kErrorAbrt = 0x04;
constexpr std::uint8_t kErrorNm = 0x02;
constexpr std::uint8_t kErrorAmnf = 0x01;
// Error register of a packet device: sense key in bits 7:4.
constexpr std::uint8_t kErrorEom = 0x02;
constexpr std::uint8_t kErrorIli = 0x01;
// Diagnostic code left in the error register by a reset: device 0 passed.
constexpr std::uint8_t kDiagnosticPassed = 0x01;

// Device control.
constexpr std::uint8_t kControlSrst = 0x04;
constexpr std::uint8_t kControlNien = 0x02;

// Drive/head.
constexpr std::uint8_t kDriveHeadDevice1 = 0x10;
constexpr std::uint8_t kDriveHeadLba = 0x40;

// Interrupt reason of a packet device (sector count register).
constexpr std::uint8_t kReasonCoD = 0x01;
constexpr std::uint8_t kReasonIo = 0x02;

// Packet-device signature.
constexpr std::uint8_t kSignatureLow = 0x14;
constexpr std::uint8_t kSignatureHigh = 0xEB;

// ATA commands.
constexpr std::uint8_t kCmdNop = 0x00;
constexpr std::uint8_t kCmdDeviceReset = 0x08;
constexpr std::uint8_t kCmdReadSectors = 0x20;
constexpr std::uint8_t kCmdReadSectorsNoRetry = 0x21;
constexpr std::uint8_t kCmdWriteSectors = 0x30;
constexpr std::uint8_t kCmdWriteSectorsNoRetry = 0x31;
constexpr std::uint8_t kCmdReadVerify = 0x40;
constexpr std::uint8_t kCmdReadVerifyNoRetry = 0x41;
constexpr std::uint8_t kCmdInitParameters = 0x91;
constexpr std::uint8_t kCmdPacket = 0xA0;
constexpr std::uint8_t kCmdIdentifyPacket = 0xA1;
constexpr std::uint8_t kCmdReadMultiple = 0xC4;
constexpr std::uint8_t kCmdWriteMultiple = 0xC5;
constexpr std::uint8_t kCmdSetMultiple = 0xC6;
constexpr std::uint8_t kCmdGetMediaStatus = 0xDA;
constexpr std::uint8_t kCmdMediaLock = 0xDE;
constexpr std::uint8_t kCmdMediaUnlock = 0xDF;
constexpr std::uint8_t kCmdIdentify = 0xEC;
constexpr std::uint8_t kCmdMediaEject = 0xED;
constexpr std::uint8_t kCmdSetFeatures = 0xEF;

constexpr std::size_t kSectorBytes = 512;
constexpr std::size_t kIdentifyWords = 256;

}  // namespace ata

class AtaCore : public AtaBusDevice {
public:
    AtaCore(const DeviceTiming& timing, const DeviceFaults& faults);

    // AtaBusDevice
    // No clock (a device tested on its own) is a clock stopped at 0.
    void AttachClock(const Clock* clock) override { clock_ = clock ? clock : &kStoppedClock; }
    // Final: the card may read what these return in place (register_view).
    std::uint8_t ReadRegister(int reg) final;
    void WriteRegister(int reg, std::uint8_t value) final;
    std::uint8_t ReadAltStatus() final;
    void WriteDeviceControl(std::uint8_t value) override;
    std::uint16_t ReadData() override;
    void WriteData(std::uint16_t word) override;
    void ReadDataBlock(std::uint8_t* bytes, std::size_t n) override;
    void WriteDataBlock(const std::uint8_t* bytes, std::size_t n) override;
    bool InterruptLine() override;
    std::uint64_t NextEventTime() override;

    // Timing and faults may be changed while the device runs (a test turns
    // a fault on after discovery).
    DeviceTiming& timing() { return timing_; }
    DeviceFaults& faults() { return faults_; }

    // The task file as the device holds it (for tests and subclasses).
    struct TaskFile {
        std::uint8_t features = 0;
        std::uint8_t sector_count = 0;  // interrupt reason on a packet device
        std::uint8_t sector_number = 0;
        std::uint8_t cylinder_low = 0;  // byte count low on a packet device
        std::uint8_t cylinder_high = 0;
        std::uint8_t drive_head = 0;
        std::uint8_t error = 0;
    };
    const TaskFile& task_file() const { return tf_; }
    std::uint8_t status() const { return status_; }
    bool intrq() const { return intrq_; }

protected:
    // The command register was written with device 0 selected and the
    // device not busy. BSY is already set; the model schedules what follows
    // (After) or finishes at once (Complete / BeginDataIn ...).
    virtual void OnCommand(std::uint8_t command) = 0;
    // The host moved the whole current DRQ block. For data-out the block's
    // bytes are in BlockData(). DRQ is already clear.
    virtual void OnBlockDone() = 0;
    // A packet device shows 0x14/0xEB and status 0x00 after a reset, a disk
    // 1/1/0/0 and status 0x50.
    virtual bool IsPacketDevice() const = 0;
    // After a software reset or DEVICE RESET has ended (signature in place).
    virtual void OnReset() {}
    // Whether a command byte may be written while BSY (DEVICE RESET of a
    // packet device).
    virtual bool AcceptsWhileBusy(std::uint8_t /*command*/) const { return false; }
    // The DSC bit the device shows when it is ready (packet devices may
    // clear it while positioning).
    void SetDscBit(bool on)
    {
        dsc_ = on;
        shown_ = ShownStatus(status_, dsc_);
    }
    bool dsc_bit() const { return dsc_; }

    std::uint64_t Now() const { return clock_->Now(); }

    // --- Phase helpers -----------------------------------------------------
    // BSY on, DRQ off.
    void SetBusy()
    {
        drq_ = Drq::None;
        SetStatus(ata::kStatusBsy);
    }
    // Run a step us microseconds from now (the one phase step pending; a new
    // call replaces it). us = 0 runs it at the next access. The step is a
    // member function of the model, with or without one integer argument:
    //   After<&Model::NextBlock>(us);  After<&Model::Start>(us, command);
    using PhaseStep = void (*)(AtaCore* self, std::uint64_t arg);
    void After(std::uint64_t us, PhaseStep step, std::uint64_t arg = 0)
    {
        phase_pending_ = true;
        phase_due_ = Now() + us;
        phase_step_ = step;
        phase_arg_ = arg;
        RefreshDue();
    }
    template <auto Method>
    void After(std::uint64_t us, std::uint64_t arg = 0)
    {
        After(us, &CallStep<Method>, arg);
    }
    // Ends the command with this error register (0: success), with INTRQ.
    void CompleteWith(std::uint64_t error) { Complete(static_cast<std::uint8_t>(error)); }
    // A timer that commands and resets do not cancel (a tape's DSC).
    void Background(std::uint64_t us, std::function<void()> action);
    void CancelPhase();
    // Offer `bytes` bytes to the host: returns the block buffer to fill (its
    // size rounded up to a whole word, the pad byte zero). DRQ, DRDY, INTRQ
    // when interrupt is true.
    std::uint8_t* BeginDataIn(std::size_t bytes, bool interrupt);
    // The same for bytes the device keeps, unchanged, in its own buffer
    // until the block has been read: no copy on the way (but for an odd
    // block, which needs the pad byte).
    void BeginDataInFrom(const std::uint8_t* data, std::size_t bytes, bool interrupt);
    // The same for a block the model produces only when the host reads it
    // (FillDataIn): a host that takes the whole block in one burst gets it
    // straight into its own buffer, with no copy in between.
    void BeginDataInLater(std::size_t bytes, bool interrupt);
    // Fills the block offered with BeginDataInLater (its even size in
    // bytes) at out: the host's buffer, or the core's for a host that reads
    // the block in pieces.
    virtual void FillDataIn(std::uint8_t* out, std::size_t bytes)
    {
        (void)out;
        (void)bytes;
    }
    // A data-in block shown from the device's own buffer (or still to be
    // produced) moves into the core's, for a buffer about to change.
    void KeepDataIn();
    // Cut the data-in block just begun to its first `bytes` bytes.
    void ShrinkDataIn(std::size_t bytes);
    // Ask the host for `bytes` bytes; OnBlockDone sees them in BlockData().
    void BeginDataOut(std::size_t bytes, bool interrupt);
    const std::uint8_t* BlockData() const { return block_.data(); }
    std::size_t BlockBytes() const { return block_bytes_; }
    // End the command: BSY and DRQ off, DRDY and DSC on, ERR with the
    // error register when error is not 0, INTRQ when interrupt is true.
    void Complete(std::uint8_t error, bool interrupt = true);
    // The command is stuck: BSY off, DRDY on, no DRQ, no interrupt.
    void Stall();
    void RaiseInterrupt() { intrq_ = true; }
    // The status register. Every change goes through here, so that what the
    // host reads is worked out once per change, not once per read.
    void SetStatus(std::uint8_t status)
    {
        status_ = status;
        shown_ = ShownStatus(status_, dsc_);
    }
    // Puts the reset signature in the task file.
    void LoadSignature();
    // DEVICE RESET: BSY for reset_busy_us, then the signature as after a
    // software reset (no interrupt).
    void StartDeviceReset();
    // Every byte written to the command register with device 0 selected
    // (the first kCommandLogKept: a long session does not grow it further).
    const std::vector<std::uint8_t>& command_log() const { return command_log_; }
    static constexpr std::size_t kCommandLogKept = 65536;
    // Whether the drive/head register selects device 1.
    bool Device1Selected() const { return (tf_.drive_head & ata::kDriveHeadDevice1) != 0; }

    // --- IDENTIFY helpers --------------------------------------------------
    // An ATA string: two characters per word, the first in the high byte,
    // padded with spaces.
    static void PutAtaString(std::uint16_t* words, std::size_t first_word, std::size_t word_count,
                             const std::string& text);
    // Offers the 256 words as a data-in block (with the extra_drq_words fault).
    void SendIdentify(const std::uint16_t* words);
    // The device's IDENTIFY (PACKET) DEVICE words, and the answer to the
    // command: BSY, then the data (or nothing with the never-DRQ fault).
    virtual void BuildIdentify(std::uint16_t* words) const = 0;
    void AnswerIdentify();

    TaskFile tf_;
    DeviceTiming timing_;
    DeviceFaults faults_;
    // Set until a reset when the answer_only_after_reset fault is on.
    bool ignore_data_commands_ = false;

private:
    template <class M>
    struct StepOf;
    template <class C>
    struct StepOf<void (C::*)()> {
        using Model = C;
        template <auto Method>
        static void Call(C* self, std::uint64_t) { (self->*Method)(); }
    };
    template <class C, class A>
    struct StepOf<void (C::*)(A)> {
        using Model = C;
        template <auto Method>
        static void Call(C* self, std::uint64_t arg) { (self->*Method)(static_cast<A>(arg)); }
    };
    template <auto Method>
    static void CallStep(AtaCore* self, std::uint64_t arg)
    {
        using Step = StepOf<decltype(Method)>;
        Step::template Call<Method>(static_cast<typename Step::Model*>(self), arg);
    }

    // What a status read shows: BSY hides every other bit; DSC follows the
    // model while the device is ready.
    static constexpr std::uint8_t ShownStatus(std::uint8_t status, bool dsc)
    {
        if (status & ata::kStatusBsy) return ata::kStatusBsy;
        if (!(status & ata::kStatusDrdy)) return status;
        return static_cast<std::uint8_t>((status & ~ata::kStatusDsc) | (dsc ? ata::kStatusDsc : 0));
    }

    // Runs the timers that are due (most accesses find none).
    bool TimersDue() const { return next_own_change_us_ <= Now(); }
    void Update()
    {
        if (TimersDue()) RunDue();
    }
    // Runs the due timers, then the access itself.
    template <auto Access, class... Args>
    [[gnu::noinline]] auto AfterTimers(Args... args)
    {
        RunDue();
        return (this->*Access)(args...);
    }
    // The register accesses once the timers have run.
    std::uint8_t RegisterNow(int reg) { return view_.Read(reg); }
    std::uint8_t AltStatusNow() const { return view_.ReadAltStatus(); }
    bool LineNow() const { return intrq_ && !nien_ && !Device1Selected(); }
    void WriteRegisterNow(int reg, std::uint8_t value);
    [[gnu::noinline]] void WriteCommand(std::uint8_t command);
    void RunDue();
    void RunBackground();
    // The earliest due time of the phase step and the background timers.
    void RefreshDue()
    {
        SetNextOwnChange(phase_pending_ && phase_due_ < background_due_ ? phase_due_ : background_due_);
    }
    void IdentifyReady();
    // DRQ for a data-in block of `bytes` shown from `data` (none yet for a
    // block filled later).
    void ShowDataIn(const std::uint8_t* data, std::size_t bytes, bool interrupt);
    void BeginReset();
    void FinishReset();
    void BlockFinished();

    struct Timer {
        std::uint64_t due;
        std::function<void()> action;
    };

    static const Clock kStoppedClock;
    const Clock* clock_ = &kStoppedClock;
    std::uint8_t status_ = 0;
    bool dsc_ = true;
    std::uint8_t shown_ = 0;  // ShownStatus(status_, dsc_)
    bool intrq_ = false;
    bool nien_ = false;
    bool srst_ = false;

    bool phase_pending_ = false;
    std::uint64_t phase_due_ = 0;
    PhaseStep phase_step_ = nullptr;
    std::uint64_t phase_arg_ = 0;
    std::vector<Timer> background_;
    std::uint64_t background_due_ = kNever;  // the earliest of background_

    // Current DRQ block.
    enum class Drq { None, In, Out, Stuck };
    Drq drq_ = Drq::None;
    bool identify_block_ = false;  // the current block is IDENTIFY data
    std::vector<std::uint8_t> command_log_;
    std::uint8_t* BlockBuffer(std::size_t bytes);
    std::vector<std::uint8_t> block_;
    const std::uint8_t* block_in_ = nullptr;  // the data-in block: block_ or the device's own buffer
    bool block_later_ = false;                // the data-in block is still to be filled (FillDataIn)
    std::size_t block_bytes_ = 0;
    std::size_t block_pos_ = 0;  // bytes moved so far (a multiple of 2)
};

// Little helpers for big-endian fields of SCSI data.
inline std::uint16_t GetBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t GetBe24(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}
inline std::uint32_t GetBe32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline void PutBe16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace sim
