// What the card sees of the device behind it: the ATA register file. Device
// models implement this; the card decodes addresses and forwards here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/clock.h"

namespace sim {

// Command-block register offsets (the card's decode).
enum AtaReg : int {
    kRegData = 0,
    kRegError = 1,  // features on write
    kRegSectorCount = 2,  // interrupt reason on a packet device
    kRegSectorNumber = 3,
    kRegCylinderLow = 4,
    kRegCylinderHigh = 5,
    kRegDriveHead = 6,
    kRegStatus = 7,  // command on write
};

class AtaBusDevice {
public:
    virtual ~AtaBusDevice() = default;

    // The clock the device runs on; set by the machine before any access.
    virtual void AttachClock(const Clock* clock) = 0;

    // Command-block registers 1..7, 8 bits wide. Reading status clears INTRQ.
    virtual std::uint8_t ReadRegister(int reg) = 0;
    virtual void WriteRegister(int reg, std::uint8_t value) = 0;
    // Control block: alternate status (does not clear INTRQ) and device control.
    virtual std::uint8_t ReadAltStatus() = 0;
    virtual void WriteDeviceControl(std::uint8_t value) = 0;

    // The 16-bit data register. Bulk forms move n words in one call, each
    // word as two bytes, low byte first: the order the words land in host
    // memory on the bus's little-endian side.
    virtual std::uint16_t ReadData() = 0;
    virtual void WriteData(std::uint16_t word) = 0;
    virtual void ReadDataBlock(std::uint8_t* bytes, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint16_t w = ReadData();
            bytes[2 * i] = static_cast<std::uint8_t>(w);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
        }
    }
    virtual void WriteDataBlock(const std::uint8_t* bytes, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) WriteData(static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
    }

    // INTRQ as driven on the card's interrupt line (nIEN taken into account).
    virtual bool InterruptLine() = 0;
    // Virtual time of the device's next own state change (BSY ending, DSC
    // rising, ...), or kNever. The port driver advances the clock to it when
    // it has nothing else to do.
    virtual std::uint64_t NextEventTime() = 0;

    // Short description for traces and `pcata info` ("ATA disk", "CD-ROM").
    virtual const char* Kind() const = 0;

    // The earliest virtual time at which the device's own timers act (and
    // may change its interrupt line) without a register access. A model
    // that keeps it lets the card leave the line alone after the accesses
    // that cannot change it; 0, the default, has the line sampled after
    // every access.
    std::uint64_t next_own_change_us() const { return next_own_change_us_; }
    // Where it is kept, for the card to look at directly.
    const std::uint64_t* own_change_us() const { return &next_own_change_us_; }

    // A model may show its registers in place: the status byte a read
    // shows, command-block registers 1 to 6 as a read finds them and as a
    // write sets them, and its INTRQ. Reads and writes through the view
    // follow the register file's rules (below), which the model's own
    // accesses use too. The card then makes the usual accesses without a
    // call, as long as none of the model's timers is due (its own accesses
    // would run them first); the command and device control registers are
    // always the model's to take. A model whose accesses do anything else
    // shows nothing (the default): every access is then a call.
    struct RegisterView {
        static constexpr std::uint8_t kDevice1 = 0x10;  // drive/head: device 1 selected
        static constexpr std::uint8_t kBusy = 0x80;     // status: BSY
        const std::uint8_t* shown_status = nullptr;     // BSY alone while busy
        const std::uint8_t* task_file[7] = {};           // read, [1..6]; [0], the data register, unused
        std::uint8_t* task_file_writes[7] = {};          // written, [1..6]
        bool* intrq = nullptr;

        // There is no device 1: with it selected nothing answers.
        bool Device1Selected() const { return (*task_file[6] & kDevice1) != 0; }
        std::uint8_t ReadAltStatus() const { return Device1Selected() ? 0 : *shown_status; }
        // Register 1 to 7: a status read clears INTRQ; while BSY the task
        // file is not valid and every register reads as status.
        std::uint8_t Read(int reg) const
        {
            if (Device1Selected()) return 0;
            const std::uint8_t shown = *shown_status;
            if (reg == 7) {
                *intrq = false;
                return shown;
            }
            if (shown & kBusy) return shown;
            return reg >= 1 && reg <= 6 ? *task_file[reg] : 0;
        }
        // Register 1 to 6: the host may not write the task file while the
        // device is busy, and a device ignores such writes.
        void Write(int reg, std::uint8_t value) const
        {
            if (*shown_status & kBusy) return;
            if (reg >= 1 && reg <= 6) *task_file_writes[reg] = value;
        }
    };
    const RegisterView& register_view() const { return view_; }

    AtaBusDevice() = default;
    // A copy keeps its own timer, not the one it was copied from.
    AtaBusDevice(const AtaBusDevice& other) : next_own_change_us_(other.next_own_change_us_) {}
    AtaBusDevice& operator=(const AtaBusDevice& other)
    {
        next_own_change_us_ = other.next_own_change_us_;
        return *this;
    }

protected:
    // A wrapper whose interrupt line is the wrapped model's own takes the
    // model's timer too, so that the line is not sampled after every
    // access just because a wrapper sits in between: the model hands every
    // change of it on to the wrapper. The wrapper must outlive the wrapped
    // model (the model is the wrapper's to own).
    void ShareOwnChange(AtaBusDevice& inner)
    {
        inner.timer_follower_ = this;
        SetNextOwnChange(inner.next_own_change_us_);
    }
    // A model keeps its timer here.
    void SetNextOwnChange(std::uint64_t us)
    {
        next_own_change_us_ = us;
        if (timer_follower_) timer_follower_->SetNextOwnChange(us);
    }

    std::uint64_t next_own_change_us_ = 0;  // written only through SetNextOwnChange
    RegisterView view_;

private:
    AtaBusDevice* timer_follower_ = nullptr;  // the wrapper that shares the timer
};

}  // namespace sim
