// How long the PC Card bus takes for each access the card sees.
//
// An I/O access (an 8- or 16-bit register access, or one word of a block)
// is one cycle of the socket controller's I/O timing: setup, command and
// recovery counts of timing set 0 of the socket that holds the card, each
// phase one clock longer than its count, times the controller's clock. The
// card cannot go faster than its own best cycle. A 32-bit access is two
// 16-bit cycles. An access through the memory window takes the window's
// access time as Socket Services holds it ("mmspd" changes it). With no
// socket controller recognised behind the card the bus is plain ISA.
//
// The clock counts whole microseconds; the bus keeps the nanoseconds left
// over and hands them on when they make up one.
//
// The I/O cycle is worked out from the controller's registers whenever
// they change, and from the description's bus and controller settings as
// they stand then (they are not looked at on every access).
#pragma once

#include <cstdint>
#include <optional>

#include "sim/clock.h"
#include "sim/socket.h"

namespace sim {

struct SocketSetup;
struct ServicesSetup;
enum class SocketControllerKind;
class SocketController;

struct BusSetup {
    bool enabled = true;                     // false: register accesses take no time
    std::uint32_t controller_clock_ns = 30;  // the socket controller's clock (33 MHz PCI)
    std::uint32_t best_io_cycle_ns = 255;    // the card's fastest 16-bit I/O cycle
    std::uint32_t isa_io_cycle_ns = 720;     // no socket controller: 6 clocks of the 8.33 MHz ISA bus
    std::uint32_t window_cycle_ns = 250;     // window access time when Socket Services has none
};

// PC Card device speed code (as Socket Services holds a window's speed) in
// nanoseconds: bits 6:3 the mantissa, bits 2:0 the exponent; 0 when the
// code says nothing.
std::uint32_t DeviceSpeedNs(std::uint8_t code);

class BusTiming {
public:
    BusTiming(const BusSetup& setup, const SocketSetup& socket_setup, const SocketController& socket,
              const ServicesSetup& services, std::uint32_t command_base, Clock& clock)
        : setup_(setup),
          socket_setup_(socket_setup),
          socket_(socket),
          services_(services),
          command_base_(command_base),
          clock_(clock),
          kind_(KindOf(socket_setup))
    {
    }

    // Cycle lengths in force, nanoseconds. The I/O cycle is worked out again
    // only when the controller's registers or kind changed.
    std::uint32_t IoCycleNs() const
    {
        if (IoCycleCurrent()) return io_cycle_ns_;
        return RefreshIoCycle();
    }
    std::uint32_t WindowCycleNs() const;
    // The speed code of the card's memory window as Socket Services holds
    // it (the first enabled window at the card's memory base), or none.
    std::optional<std::uint8_t> WindowSpeedCode() const;
    // The socket (0 = A, 1 = B) whose I/O window starts at the card's
    // command block, or none (then the bus is plain ISA).
    std::optional<int> CardSocket() const;

    // Charge n I/O cycles (16-bit units) or n window cycles.
    void ChargeIo(std::uint64_t cycles)
    {
        if (socket_.generation() != io_cycle_generation_) RefreshIoCycle();
        Charge(cycles * io_charge_ns_);
    }
    void ChargeWindow(std::uint64_t cycles)
    {
        if (setup_.enabled) Charge(cycles * WindowCycleNs());
    }
    std::uint64_t charged_ns() const { return handed_us_ * 1000 + carry_ns_; }
    // The microseconds (0 or 1) one I/O cycle would hand to the clock, when
    // the cycle length is still current and under a microsecond; -1 when
    // ChargeIo must work it out. The card's quick accesses ask first, then
    // charge the cycle with the answer.
    int QuickIoStep() const
    {
        if (socket_.generation() != io_cycle_generation_ || io_charge_ns_ >= 1000) return -1;
        return carry_ns_ + io_charge_ns_ >= 1000 ? 1 : 0;
    }
    void ChargeQuickIo(int step)
    {
        carry_ns_ += io_charge_ns_;
        if (step == 0) return;
        carry_ns_ -= 1000;
        clock_.Advance(1);
        ++handed_us_;
    }

private:
    static const SocketControllerKind* KindOf(const SocketSetup& setup);
    void Charge(std::uint64_t ns)
    {
        carry_ns_ += ns;
        if (carry_ns_ < 1000) return;
        // One access makes up at most one microsecond at any usual cycle
        // length; a block or a slow bus may make up more.
        const std::uint64_t us = carry_ns_ < 2000 ? 1 : carry_ns_ / 1000;
        clock_.Advance(us);
        handed_us_ += us;
        carry_ns_ -= us * 1000;
    }

    const BusSetup& setup_;
    const SocketSetup& socket_setup_;
    const SocketController& socket_;
    const ServicesSetup& services_;
    std::uint32_t command_base_;
    Clock& clock_;
    std::uint64_t carry_ns_ = 0;   // below a microsecond
    std::uint64_t handed_us_ = 0;  // what the bus has added to the clock
    // The I/O cycle as last worked out, and the controller registers and
    // controller kind it was worked out from (every access asks for it).
    std::uint32_t IoCycleFromRegisters() const;
    bool IoCycleCurrent() const
    {
        return socket_.generation() == io_cycle_generation_ && *kind_ == io_cycle_kind_;
    }
    std::uint32_t RefreshIoCycle() const;
    const SocketControllerKind* kind_;  // the controller kind as the description holds it
    mutable std::uint64_t io_cycle_generation_ = UINT64_MAX;
    mutable SocketControllerKind io_cycle_kind_{};
    mutable std::uint32_t io_cycle_ns_ = 0;
    mutable std::uint32_t io_charge_ns_ = 0;  // what one I/O cycle charges: 0 with the bus off
};

}  // namespace sim
