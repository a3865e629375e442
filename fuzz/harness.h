// What the fuzz targets share: a reader of the fuzzer's bytes, the device
// models over small images, a device whose every register read comes from
// the fuzzer, requests built from bytes, and the run of one request with
// the rules every request keeps checked after it (a broken rule aborts, so
// that libFuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "invariants/invariants.h"
#include "sim/devices/devices.h"
#include "sim/machine.h"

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
// read. Once the input is used up it reads as an idle device: DRDY and
// DSC, no DRQ, no interrupt, drive/head as last written.
class HostileDevice : public sim::AtaBusDevice {
public:
    explicit HostileDevice(Input& in) : in_(in) {}
    void AttachClock(const sim::Clock* clock) override { clock_ = clock; }
    std::uint8_t ReadRegister(int reg) override;
    void WriteRegister(int reg, std::uint8_t value) override;
    std::uint8_t ReadAltStatus() override { return in_.Byte(kIdleStatus); }
    void WriteDeviceControl(std::uint8_t) override {}
    std::uint16_t ReadData() override { return in_.Word(0); }
    void WriteData(std::uint16_t) override {}
    void ReadDataBlock(std::uint8_t* bytes, std::size_t n) override;
    void WriteDataBlock(const std::uint8_t*, std::size_t) override {}
    bool InterruptLine() override;
    std::uint64_t NextEventTime() override { return line_ ? sim::kNever : raise_at_; }
    const char* Kind() const override { return "hostile device"; }

private:
    static constexpr std::uint8_t kIdleStatus = 0x50;
    void MaybeInterrupt();

    Input& in_;
    const sim::Clock* clock_ = nullptr;
    bool line_ = false;
    std::uint64_t raise_at_ = sim::kNever;
    std::uint8_t drive_head_ = 0xA0;
};

// A machine with a device behind a meter, loaded.
struct Rig {
    Rig(sim::MachineConfig config, std::unique_ptr<sim::AtaBusDevice> device);
    sim::Machine& m() { return *machine; }
    bool packet() { return machine->adapter().DevicePresent && machine->adapter().DeviceIsAtapi; }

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

std::string Describe(const sim::RequestSpec& rq);
[[noreturn]] void Report(const std::string& what, const std::vector<std::string>& failures);

}  // namespace fuzz
