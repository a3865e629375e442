// What the fuzz targets share: a reader of the fuzzer's bytes, the device
// models over small images, a device whose every register read comes from
// the fuzzer, requests built from bytes, and the run of one request with
// the rules every request keeps checked after it (a broken rule aborts, so
// that libFuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/invariants.h"
#include "sim/devices/devices.h"
#include "sim/machine.h"
#include "support/adapter_of.h"

namespace fuzz {

// The fuzzer's bytes, taken from the front; an exhausted input reads as
// the fallback given.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::size_t left() const { return size_ - at_; }
    std::uint8_t Byte(std::uint8_t fallback = 0) { return empty() ? fallback : data_[at_++]; }
    std::uint16_t Word(std::uint16_t fallback = 0)
    {
        if (left() < 2) return fallback;
        const std::uint16_t w = static_cast<std::uint16_t>(data_[at_] | data_[at_ + 1] << 8);
        at_ += 2;
        return w;
    }
    std::uint32_t Dword() { return Word() | std::uint32_t{Word()} << 16; }
    // One of n choices (n at most 256).
    std::size_t Pick(std::size_t n) { return n == 0 ? 0 : Byte() % n; }
    bool Bit() { return (Byte() & 1) != 0; }
    // Up to n bytes (fewer when the input ends).
    std::vector<std::uint8_t> Bytes(std::size_t n)
    {
        n = std::min(n, left());
        std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }
    template <class T, std::size_t N>
    const T& From(const T (&table)[N])
    {
        return table[Pick(N)];
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

enum class Kind { Disk, CdRom, Optical, Tape };
constexpr Kind kKinds[] = {Kind::Disk, Kind::CdRom, Kind::Optical, Kind::Tape};
const char* KindName(Kind kind);

// The argument strings worth trying: each transfer mode, with and without
// the interrupt, and the multiple-sector settings.
extern const char* const kOptionStrings[];
extern const std::size_t kOptionStringCount;

// A device model of the kind over a small image (built once per process).
std::unique_ptr<sim::AtaBusDevice> MakeModel(Kind kind);
// A fresh medium for a model of the kind (for a medium change).
std::unique_ptr<sim::BlockStore> MakeMedium(Kind kind);

// A device whose every register read (status, alternate status, error,
// interrupt reason, byte count, data) is the fuzzer's next byte, and whose
// interrupt line rises when the fuzzer says so after a command or a status
// read. Once the input is used up it reads as a plain idle device.
class HostileDevice : public sim::AtaBusDevice {
public:
    // With a stand-in, the stand-in answers until Turn(): the driver
    // discovers a well-behaved device that turns hostile afterwards.
    explicit HostileDevice(Input& in, std::unique_ptr<sim::AtaBusDevice> stand_in = nullptr)
        : in_(in), stand_in_(std::move(stand_in))
    {
    }
    void Turn() { stand_in_.reset(); }

    void AttachClock(const sim::Clock* clock) override
    {
        clock_ = clock;
        if (stand_in_) stand_in_->AttachClock(clock);
    }
    std::uint8_t ReadRegister(int reg) override;
    void WriteRegister(int reg, std::uint8_t value) override;
    std::uint8_t ReadAltStatus() override { return stand_in_ ? stand_in_->ReadAltStatus() : in_.Byte(IdleStatus()); }
    void WriteDeviceControl(std::uint8_t value) override
    {
        if (stand_in_) return stand_in_->WriteDeviceControl(value);
        if (value & kSoftReset) idle_words_ = 0;  // a reset ends the idle block
    }
    std::uint16_t ReadData() override;
    void WriteData(std::uint16_t word) override;
    void ReadDataBlock(std::uint8_t* bytes, std::size_t n) override;
    void WriteDataBlock(const std::uint8_t* bytes, std::size_t n) override;
    bool InterruptLine() override;
    std::uint64_t NextEventTime() override
    {
        if (stand_in_) return stand_in_->NextEventTime();
        return line_ ? sim::kNever : raise_at_;
    }
    const char* Kind() const override { return "hostile device"; }

private:
    // Once the input is spent, a command offers one 512-byte block (DRQ)
    // and then shows DRDY and DSC, with one interrupt: the driver's waits
    // end at once instead of running to their bounds on every run.
    static constexpr std::uint64_t kIdleCommandUs = 20;
    static constexpr std::uint8_t kSoftReset = 0x04;
    static constexpr std::uint32_t kIdleBlockWords = 256;
    std::uint8_t IdleStatus() const { return idle_words_ != 0 ? 0x58 : 0x50; }
    void Words(std::size_t n) { idle_words_ -= static_cast<std::uint32_t>(std::min<std::size_t>(n, idle_words_)); }
    void MaybeInterrupt();

    Input& in_;
    std::unique_ptr<sim::AtaBusDevice> stand_in_;
    const sim::Clock* clock_ = nullptr;
    bool line_ = false;
    std::uint64_t raise_at_ = sim::kNever;
    std::uint8_t drive_head_ = 0xA0;
    std::uint32_t idle_words_ = 0;
};

// A machine with a device behind a meter, loaded. `before_load` sees the
// machine before its Load() (to put another miniport in it).
struct Rig {
    Rig(sim::MachineConfig config, std::unique_ptr<sim::AtaBusDevice> device,
        const std::function<void(sim::Machine&)>& before_load = {});
    sim::Machine& m() { return *machine; }
    bool packet() { return AdapterOf(*machine).DevicePresent && AdapterOf(*machine).DeviceIsAtapi; }

    invariants::Meter* meter = nullptr;
    std::unique_ptr<sim::Machine> machine;
    sim::LoadResult load;
};

sim::MachineConfig Config(const std::string& options);

// A request from the fuzzer's bytes: any function, address, CDB of any
// length (most often a known opcode with its own length), flags, length,
// data and sense buffers.
sim::RequestSpec ArbitraryRequest(Input& in);
// The CDB length of an opcode's group.
std::size_t CdbLengthOf(std::uint8_t opcode);

// Runs a request to its end and checks the rules; aborts with a report on
// stderr when one is broken. `what` names the step for the report.
std::shared_ptr<sim::Request> RunChecked(Rig& rig, const sim::RequestSpec& rq, const std::string& what);
// After anything else the driver was called for: manners and time.
void CheckQuiet(Rig& rig, const std::string& what);

// The request sequences: a device kind and an argument string from the
// input's first bytes, then steps (requests, time passing, medium changes,
// bus resets, the system state word, a pulled card, adapter state calls)
// until the input or the step limit ends.
struct MachineChoice {
    Kind kind = Kind::Disk;
    std::string options;
    std::string name;  // for reports
};
MachineChoice ChooseMachine(Input& in);

// What one step did, for a target that watches the steps.
struct Step {
    std::string what;
    const sim::Request* request = nullptr;  // the request it ran, if one
    int entry_result = -1;  // what an entry point called directly returned, if one was
};
// Plays the rest of the input on the rig, each step checked (RunChecked,
// CheckQuiet); `after` sees each step once it is done.
void PlaySequence(Input& in, Rig& rig, const MachineChoice& choice,
                  const std::function<void(const Step&)>& after = {});

std::string Describe(const sim::RequestSpec& rq);
[[noreturn]] void Report(const std::string& what, const std::vector<std::string>& failures);

}  // namespace fuzz
