/*
 * Models a controller reached through an index port and a data port: a write to the first selects
 * one of 256 registers, and the second reads or writes the selected one. The constructor fills the
 * registers for both sockets from the setup. Each port access is counted, those to the two known
 * ports are offered to the trace, and other ports are reported to the monitor. An absent
 * controller still goes through the same counting and tracing but keeps no state.
 */
#include "sim/socket.h"

#include <cstdio>
#include <string>

#include "sim/machine.h"

namespace sim {

namespace {

constexpr std::uint8_t kIdentification = 0x00;
constexpr std::uint8_t kIdentification82365 = 0x82;
constexpr std::uint8_t kIdentificationOther = 0x83;
constexpr std::uint8_t kChipInformation = 0x1F;
constexpr std::uint8_t kChipInfoFirst = 0xE2;   // bits 7:6 toggle on every read
constexpr std::uint8_t kChipInfoSecond = 0x22;
constexpr std::uint8_t kIntelChipInfo = 0x00;   // no toggling register on a plain 82365SL
constexpr std::uint8_t kWindowEnable = 0x06;
constexpr std::uint8_t kIo0StartLow = 0x08;
constexpr std::uint8_t kIo1StartLow = 0x0C;
constexpr std::uint8_t kTimings = 0x3A;
constexpr std::uint8_t kSocketStride = 0x40;
constexpr std::uint8_t kIo0Enable = 0x40;
constexpr std::uint8_t kIo1Enable = 0x80;

}  // namespace

SocketController::SocketController(const SocketSetup& setup, const Clock& clock, Trace& trace,
                                   Monitor& monitor)
    : setup_(setup), clock_(clock), trace_(trace), monitor_(monitor)
{
    regs_[kIdentification] =
        setup.kind == SocketControllerKind::OtherVendor ? kIdentificationOther : kIdentification82365;
    regs_[kChipInformation] = kIntelChipInfo;
    // A sequence given in the setup wins over the Cirrus default. With neither, the sequence stays
    // empty and reads fall back to the plain register.
    if (!setup.chip_information.empty()) {
        chip_info_sequence_ = setup.chip_information;
    } else if (setup.kind == SocketControllerKind::Cirrus) {
        chip_info_sequence_ = {kChipInfoFirst, kChipInfoSecond};
    }
    const SocketWindowSetup* sockets[2] = {&setup.socket_a, &setup.socket_b};
    for (int s = 0; s < 2; ++s) {
        const SocketWindowSetup& w = *sockets[s];
        const int base = s * kSocketStride;
        // The second socket's base is 0x40, so its enable register is 0x46; both I/O windows
        // enabled gives 0xC0.
        regs_[base + kWindowEnable] =
            static_cast<std::uint8_t>((w.io0_enabled ? kIo0Enable : 0) | (w.io1_enabled ? kIo1Enable : 0));
        // Low byte first: a start of 0x0170 puts 0x70 in register 0x08 and 0x01 in 0x09.
        regs_[base + kIo0StartLow] = static_cast<std::uint8_t>(w.io0_start);
        regs_[base + kIo0StartLow + 1] = static_cast<std::uint8_t>(w.io0_start >> 8);
        regs_[base + kIo1StartLow] = static_cast<std::uint8_t>(w.io1_start);
        regs_[base + kIo1StartLow + 1] = static_cast<std::uint8_t>(w.io1_start >> 8);
        // Six consecutive registers: 0x3A to 0x3F, and 0x7A to 0x7F for the second socket.
        for (int i = 0; i < 6; ++i) regs_[base + kTimings + i] = w.timings[i];
    }
}

void SocketController::Record(EventKind kind, Reg reg, std::uint8_t value)
{
    // Tested first so that no event is built while tracing is off.
    if (!trace_.enabled()) return;
    Event e;
    e.time_us = clock_.Now();
    e.kind = kind;
    e.reg = reg;
    e.value = value;
    trace_.Record(std::move(e));
}

std::uint8_t SocketController::ReadPort(std::uint16_t port)
{
    ++port_accesses_;
    // All ones is the answer when nothing below supplies a value: an absent controller or an
    // unknown port.
    std::uint8_t value = 0xFF;
    const bool absent = setup_.kind == SocketControllerKind::Absent;
    if (port == kControllerIndexPort) {
        if (!absent) value = index_;
        Record(EventKind::Read, Reg::ControllerIndex, value);
    } else if (port == kControllerDataPort) {
        if (!absent) {
            if (index_ == kChipInformation && !chip_info_sequence_.empty()) {
                // Reading has a side effect: each read moves on and wraps, so the Cirrus default
                // gives 0xE2, 0x22, 0xE2.
                value = chip_info_sequence_[chip_info_next_];
                chip_info_next_ = (chip_info_next_ + 1) % chip_info_sequence_.size();
            } else {
                value = regs_[index_];
            }
        }
        Record(EventKind::Read, Reg::ControllerData, value);
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "socket controller read of port 0x%X", port);
        monitor_.Violation(text);
    }
    return value;
}

void SocketController::WritePort(std::uint16_t port, std::uint8_t value)
{
    ++port_accesses_;
    const bool absent = setup_.kind == SocketControllerKind::Absent;
    if (port == kControllerIndexPort) {
        // Recorded before the absent check, so probing for a missing controller still shows in the
        // trace.
        Record(EventKind::Write, Reg::ControllerIndex, value);
        if (!absent) index_ = value;
    } else if (port == kControllerDataPort) {
        Record(EventKind::Write, Reg::ControllerData, value);
        if (absent) return;
        // Logs the register index, not the value, and includes writes that the special cases below
        // do not store.
        writes_.push_back(index_);
        if (index_ == kIdentification) return;  // read-only
        if (index_ == kChipInformation) {
            chip_info_next_ = 0;  // a write restarts the toggle
            return;
        }
        regs_[index_] = value;
        // Moves on every stored write, even one that repeats the old value; the early returns
        // above leave it alone.
        ++generation_;
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "socket controller write of port 0x%X", port);
        monitor_.Violation(text);
    }
}

}  // namespace sim
