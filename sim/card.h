// The PC Card adapter: it decodes the command block (8 registers) and the
// control block (alternate status / device control at +0, the data-path
// register at +1) and forwards them to the device; it polices the bursts on
// the data register, holds the 4096-byte memory window and drives the
// interrupt controller's input with the device's interrupt line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

class Card {
public:
    Card(const CardSetup& setup, AtaBusDevice* device, const Clock& clock, Trace& trace,
         Monitor& monitor, InterruptController& interrupts, BusTiming& bus);

    // True when the port lies in the command or the control block.
    bool Decodes(std::uint32_t port) const;

    // 8-bit register accesses.
    std::uint8_t ReadByte(std::uint32_t port);
    void WriteByte(std::uint32_t port, std::uint8_t value);
    // Data register accesses; buffers are host bytes (no alignment assumed).
    std::uint16_t ReadWord(std::uint32_t port);
    void ReadWords(std::uint32_t port, std::uint8_t* buffer, std::size_t words);
    void WriteWords(std::uint32_t port, const std::uint8_t* buffer, std::size_t words);
    void ReadDwords(std::uint32_t port, std::uint8_t* buffer, std::size_t units);
    void WriteDwords(std::uint32_t port, const std::uint8_t* buffer, std::size_t units);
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

    // Hands the device's interrupt line to the interrupt controller. Called
    // after every access and whenever time moves.
    void Sample();

    std::uint8_t data_path() const { return data_path_value_; }
    // True between bursts (the register rests at 0x50 or was never written).
    bool data_path_idle() const { return state_ == PathState::Idle; }

private:
    enum class PathState { Idle, Opened, Open16, Burst32, BurstWindow, Closing };
    enum class Access { Byte, Word, WordBlock, Dword, Window };
    void ReadBlock(std::uint32_t port, std::uint8_t* buffer, std::size_t words, Access access);
    void WriteBlock(std::uint32_t port, const std::uint8_t* buffer, std::size_t words, Access access);

    bool DeviceAttached() const;
    // Counts the access and pulls the card when the pull point is reached.
    void CountAccess();
    void PoliceData(Access access, bool write);
    void WriteDataPath(std::uint8_t value);
    const char* StateName() const;
    void Record(EventKind kind, Reg reg, std::uint8_t width, std::uint32_t value,
                std::uint32_t count = 0);
    // Command-block or control-block register names for the trace.
    Reg NameOf(std::uint32_t port, bool write) const;

    const CardSetup& setup_;
    AtaBusDevice* device_;
    const Clock& clock_;
    Trace& trace_;
    Monitor& monitor_;
    InterruptController& interrupts_;
    BusTiming& bus_;

    bool present_ = true;
    std::optional<std::uint64_t> pull_at_;
    std::uint64_t accesses_ = 0;

    PathState state_ = PathState::Idle;
    std::uint8_t data_path_value_ = 0x00;

    std::array<std::uint8_t, kWindowSize> window_{};
};

}  // namespace sim
