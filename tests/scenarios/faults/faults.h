// One fault injected into a request at a chosen register access, and the
// checks every request must pass whatever the device did.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/disk_stack.h"
#include "support/invariants.h"

namespace faults_test {

using intdisk_test::kAltStatusReg;
using intdisk_test::kSector;

constexpr std::uint8_t kBsy = 0x80;
constexpr std::uint8_t kDrdy = 0x40;
constexpr std::uint8_t kDsc = 0x10;
constexpr std::uint8_t kDrq = 0x08;
constexpr std::uint8_t kErr = 0x01;
constexpr std::uint8_t kSrst = 0x04;
constexpr std::uint8_t kReasonIo = 0x02;
constexpr std::uint8_t kReasonStatus = 0x03;
constexpr std::uint8_t kDeviceResetCommand = 0x08;

enum class FaultKind {
    CardPulled,     // the bus floats from the access on
    BusyStuck,      // status and alternate status show BSY until a reset
    DrqDropped,     // one status read misses DRQ
    DrqLost,        // DRQ never shows again until a new command or a reset
    Error,          // the device ends the command with ERR and `error`
    CountLarger,    // one data block's byte count reads larger than offered
    CountSmaller,   // ... smaller
    DirectionFlip,  // one interrupt reason reads with its IO bit inverted
    InterruptLost,  // the next rising edge of INTRQ never reaches the card
    Spurious,       // the line rises where the device has no interrupt, until a status read
};

struct Fault {
    FaultKind kind;
    std::uint8_t error = 0;
};

std::string FaultName(const Fault& f);

// The faults a device of each kind can meet. Byte counts and the
// interrupt reason exist only on packet devices.
std::vector<Fault> DiskFaults();
std::vector<Fault> PacketFaults();

// Wraps a device model; once armed, the fault starts at the first access
// (or the first access of the register it concerns) whose index, counted
// as the card counts them, is at least `at`. The card pull is the
// machine's own and is armed through it.
//
// It shows the model's registers, so that the card makes the usual
// accesses in place as it does for the bare model; from `at` on the
// machine makes every access a call and samples the line after each, so
// that the fault meets every access it can bend. Without the view
// (`show_view` false) every access is a call and every access samples.
class FaultDevice : public sim::AtaBusDevice {
public:
    explicit FaultDevice(std::unique_ptr<sim::AtaBusDevice> inner, bool show_view = true)
        : inner_(std::move(inner))
    {
        if (show_view) ShowThrough(*inner_);
    }

    void Arm(sim::Machine* machine, const Fault& fault, std::uint64_t at);
    void Disarm();
    // Counts the data bytes sent from now on, with no fault.
    void Watch() { Disarm(); fired_ = false; data_bytes_written_ = 0; }
    bool fired() const { return fired_; }
    // Bytes the device received through its data register since armed.
    std::uint64_t data_bytes_written() const { return data_bytes_written_; }
    // Register accesses that reached the wrapper through a call.
    std::uint64_t calls() const { return calls_; }
    sim::AtaBusDevice* inner() { return inner_.get(); }

    void AttachClock(const sim::Clock* clock) override { inner_->AttachClock(clock); }
    std::uint8_t ReadRegister(int reg) override;
    void WriteRegister(int reg, std::uint8_t value) override;
    std::uint8_t ReadAltStatus() override
    {
        ++calls_;
        return Status(inner_->ReadAltStatus());
    }
    void WriteDeviceControl(std::uint8_t value) override;
    std::uint16_t ReadData() override
    {
        ++calls_;
        return inner_->ReadData();
    }
    void WriteData(std::uint16_t word) override
    {
        ++calls_;
        data_bytes_written_ += 2;
        inner_->WriteData(word);
    }
    void ReadDataBlock(std::uint8_t* bytes, std::size_t n) override
    {
        ++calls_;
        inner_->ReadDataBlock(bytes, n);
    }
    void WriteDataBlock(const std::uint8_t* bytes, std::size_t n) override
    {
        ++calls_;
        data_bytes_written_ += 2 * n;
        inner_->WriteDataBlock(bytes, n);
    }
    bool InterruptLine() override;
    std::uint64_t NextEventTime() override { return inner_->NextEventTime(); }
    const char* Kind() const override { return inner_->Kind(); }

private:
    bool Due() const;
    bool Is(FaultKind kind) const { return armed_ && fault_.kind == kind; }
    // Every access a call from `at` on (kNever: the usual ones in place).
    void CallFrom(std::uint64_t at)
    {
        if (machine_) machine_->CallDeviceFrom(at);
    }
    std::uint8_t Status(std::uint8_t real);
    void Reset();

    std::unique_ptr<sim::AtaBusDevice> inner_;
    sim::Machine* machine_ = nullptr;
    bool armed_ = false;
    Fault fault_{FaultKind::BusyStuck};
    std::uint64_t at_ = 0;
    bool fired_ = false;
    bool active_ = false;        // a lasting fault in force
    bool count_bent_ = false;    // byte count reads bent until the next status read
    std::uint16_t bent_count_ = 0;
    bool reason_bent_ = false;   // interrupt reason reads bent until the next status read
    bool swallowing_ = false;
    bool spurious_high_ = false;  // the raised line of a spurious interrupt
    std::uint64_t data_bytes_written_ = 0;
    std::uint64_t calls_ = 0;
};

// --- Machines with a fault device ----------------------------------------------

struct Rig {
    std::unique_ptr<sim::Machine> machine;
    FaultDevice* device = nullptr;
    // What the medium holds (disk and optical images); null for the rest.
    std::function<std::vector<std::uint8_t>()> medium;
    sim::Machine& m() { return *machine; }
};

// --- The checks after every request ----------------------------------------------

struct Expectation {
    bool read = false;   // data from the device
    bool write = false;  // data to the device
    std::uint32_t length = 0;
    std::vector<std::uint8_t> answer;     // a read's undisturbed answer
    std::vector<std::uint8_t> data_out;   // a write's buffer
    // A write: true when the medium holds what the write sent (no
    // medium: always), and the data bytes an undisturbed run sends.
    std::function<bool()> written;
    std::uint64_t sent_bytes = 0;
    // Bytes a read may send to the device: the command packets of the
    // undisturbed run.
    std::uint64_t packet_bytes = 0;
};

// Checks the invariants on a finished run of `rq` (the rules every request
// keeps, and against the undisturbed run's answer); returns the failures,
// empty when the run kept them all. The machine's longest entry is read as
// it stands: clear it before the run.
std::vector<std::string> CheckRun(Rig& rig, const sim::Request& r, const sim::RequestSpec& rq, const Expectation& e);

}  // namespace faults_test
