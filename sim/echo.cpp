// The echo device: a passive device that only holds what is written to the
// drive/head register. Everything else reads 0, it is never busy and never
// interrupts: enough for bring-up before the real device models exist.
#include <array>
#include <cstring>

#include "sim/machine.h"

namespace sim {

namespace {

class EchoDevice final : public AtaBusDevice {
public:
    void AttachClock(const Clock*) override {}
    std::uint8_t ReadRegister(int reg) override { return reg == kRegDriveHead ? drive_head_ : 0x00; }
    void WriteRegister(int reg, std::uint8_t value) override
    {
        if (reg == kRegDriveHead) drive_head_ = value;
    }
    std::uint8_t ReadAltStatus() override { return 0x00; }
    void WriteDeviceControl(std::uint8_t) override {}
    std::uint16_t ReadData() override { return 0x0000; }
    void WriteData(std::uint16_t) override {}
    void ReadDataBlock(std::uint8_t* bytes, std::size_t n) override { std::memset(bytes, 0, 2 * n); }
    void WriteDataBlock(const std::uint8_t*, std::size_t) override {}
    bool InterruptLine() override { return false; }
    std::uint64_t NextEventTime() override { return kNever; }
    const char* Kind() const override { return "echo"; }

private:
    std::uint8_t drive_head_ = 0x00;
};

}  // namespace

std::unique_ptr<AtaBusDevice> MakeEchoDevice() { return std::make_unique<EchoDevice>(); }

}  // namespace sim
