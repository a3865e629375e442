// Shared helpers of the bring-up and dispatch tests: machine descriptions,
// a register-file device whose answers a test sets, and trace readers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/driver.h"
#include "sim/devices/devices.h"
#include "sim/machine.h"

namespace bringup_test {

// A device that is nothing but a register file: reads give what the test
// put there, the drive/head register echoes what was written (or a fixed
// value), and it never interrupts. Enough for bring-up, error mapping and
// the watch of the poll timer.
struct DeviceAnswers {
    bool echo_drive_head = true;
    std::uint8_t drive_head = 0x00;  // when not echoing
    std::uint8_t status = 0x50;      // status and alternate status
    std::uint8_t error = 0x00;
};

class RegisterFileDevice : public sim::AtaBusDevice {
public:
    using Answers = DeviceAnswers;

    explicit RegisterFileDevice(DeviceAnswers answers = DeviceAnswers()) : answers_(answers) {}

    Answers& answers() { return answers_; }
    const std::vector<std::pair<int, std::uint8_t>>& writes() const { return writes_; }

    void AttachClock(const sim::Clock*) override {}
    std::uint8_t ReadRegister(int reg) override
    {
        switch (reg) {
        case sim::kRegError:
            return answers_.error;
        case sim::kRegDriveHead:
            return answers_.echo_drive_head ? written_drive_head_ : answers_.drive_head;
        case sim::kRegStatus:
            return answers_.status;
        default:
            return 0;
        }
    }
    void WriteRegister(int reg, std::uint8_t value) override
    {
        writes_.push_back({reg, value});
        if (reg == sim::kRegDriveHead) written_drive_head_ = value;
    }
    std::uint8_t ReadAltStatus() override { return answers_.status; }
    void WriteDeviceControl(std::uint8_t) override {}
    std::uint16_t ReadData() override { return 0; }
    void WriteData(std::uint16_t) override {}
    bool InterruptLine() override { return false; }
    std::uint64_t NextEventTime() override { return sim::kNever; }
    const char* Kind() const override { return "register file"; }

private:
    Answers answers_;
    std::uint8_t written_drive_head_ = 0;
    std::vector<std::pair<int, std::uint8_t>> writes_;
};

inline std::unique_ptr<RegisterFileDevice> RegisterFile(DeviceAnswers answers = DeviceAnswers())
{
    return std::make_unique<RegisterFileDevice>(answers);
}

inline sim::MachineConfig Config(const std::string& arguments = "")
{
    sim::MachineConfig cfg;
    cfg.port.arguments = arguments;
    cfg.trace = true;
    return cfg;
}

// One Socket Services adapter holding one enabled memory window at the
// card's window base (0xD0000), reported in 4096-byte units.
inline sim::SsAdapter AdapterWithWindowAt(std::uint32_t base)
{
    sim::SsAdapter adapter;
    sim::SsWindow window;
    window.base_units = static_cast<std::uint16_t>(base / 4096);
    adapter.windows.push_back(window);
    return adapter;
}

// Register accesses of the card (command and control blocks) in the trace.
inline std::size_t CardAccesses(const sim::Trace& trace)
{
    std::size_t n = 0;
    for (const auto& e : trace.events()) {
        const bool access = e.kind == sim::EventKind::Read || e.kind == sim::EventKind::Write ||
                            e.kind == sim::EventKind::BlockRead || e.kind == sim::EventKind::BlockWrite;
        if (access && e.reg != sim::Reg::ControllerIndex && e.reg != sim::Reg::ControllerData) ++n;
    }
    return n;
}

inline std::size_t Stalls(const sim::Trace& trace, std::uint32_t us)
{
    std::size_t n = 0;
    for (const auto& e : trace.events()) {
        if (e.kind == sim::EventKind::Stall && e.value == us) ++n;
    }
    return n;
}

// A cooked CD image of `blocks` 2048-byte blocks; byte i of block b is
// (b * 7 + i) mod 251, so every block differs.
inline std::vector<std::uint8_t> CdImage(std::uint32_t blocks)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(blocks) * 2048);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(((i / 2048) * 7 + i % 2048) % 251);
    }
    return bytes;
}

inline sim::RequestSpec Read10(std::uint32_t lba, std::uint16_t blocks, std::uint32_t blockSize = 2048)
{
    sim::RequestSpec rq;
    rq.cdb = {SCSIOP_READ10, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
              static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
              static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0};
    rq.flags = SRB_FLAGS_DATA_IN;
    rq.transfer_length = blocks * blockSize;
    return rq;
}

inline sim::RequestSpec Cdb6(std::uint8_t opcode, std::uint8_t length = 0, std::uint32_t flags = 0)
{
    sim::RequestSpec rq;
    rq.cdb = {opcode, 0, 0, 0, length, 0};
    rq.flags = flags;
    rq.transfer_length = length;
    return rq;
}

inline sim::RequestSpec TestUnitReady() { return Cdb6(SCSIOP_TEST_UNIT_READY); }
inline sim::RequestSpec RequestSense(std::uint8_t length = 18)
{
    return Cdb6(SCSIOP_REQUEST_SENSE, length, SRB_FLAGS_DATA_IN);
}

}  // namespace bringup_test
