// The PC Card socket controller at I/O ports 0x3E0 (index) and 0x3E1
// (data): the 82365SL register set with the Cirrus Logic chip information
// and timing registers, two sockets, the second 0x40 above the first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/monitor.h"
#include "sim/trace.h"

namespace sim {

struct SocketSetup;

constexpr std::uint16_t kControllerIndexPort = 0x3E0;
constexpr std::uint16_t kControllerDataPort = 0x3E1;

class SocketController {
public:
    SocketController(const SocketSetup& setup, const Clock& clock, Trace& trace, Monitor& monitor);

    std::uint8_t ReadPort(std::uint16_t port);
    void WritePort(std::uint16_t port, std::uint8_t value);

    std::uint8_t reg(std::uint8_t index) const { return regs_[index]; }
    void set_reg(std::uint8_t index, std::uint8_t value)
    {
        regs_[index] = value;
        ++generation_;
    }
    // Changes at every register change: what is derived from the registers
    // is worked out again only then.
    std::uint64_t generation() const { return generation_; }
    const std::vector<std::uint8_t>& writes() const { return writes_; }
    std::uint32_t port_accesses() const { return port_accesses_; }

private:
    void Record(EventKind kind, Reg reg, std::uint8_t value);

    const SocketSetup& setup_;
    const Clock& clock_;
    Trace& trace_;
    Monitor& monitor_;
    std::array<std::uint8_t, 256> regs_{};
    std::uint8_t index_ = 0;
    // The values chip information reads go through, and the next one's place.
    std::vector<std::uint8_t> chip_info_sequence_;
    std::size_t chip_info_next_ = 0;
    std::vector<std::uint8_t> writes_;
    std::uint32_t port_accesses_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace sim
