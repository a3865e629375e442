/*
 * Turns the socket controller's registers and the Socket Services window table into cycle lengths
 * in nanoseconds. The inline charging code in the header calls RefreshIoCycle when the
 * controller's generation has moved; that finds the card's socket, sums its timing registers and
 * caches the result in mutable members. The window cycle is not cached but looked up on each call,
 * so a new window speed counts from the next charge.
 */
#include "sim/bus_timing.h"

#include <algorithm>

#include "sim/machine.h"
#include "sim/socket.h"

namespace sim {

namespace {

// Controller registers (socket A; socket B 0x40 above).
constexpr std::uint8_t kWindowEnable = 0x06;
constexpr std::uint8_t kIo0Enable = 0x40;
constexpr std::uint8_t kIo1Enable = 0x80;
constexpr std::uint8_t kIo0Start = 0x08;
constexpr std::uint8_t kIo1Start = 0x0C;
constexpr std::uint8_t kTimingSet0 = 0x3A;  // setup, command, recovery
constexpr std::uint8_t kSocketStride = 0x40;

// A timing register: bits 5:0 a count, bits 7:6 its prescaler (1, 16, 256,
// 4096 clocks); each phase lasts count x prescaler + 1 clocks.
std::uint64_t PhaseClocks(std::uint8_t reg)
{
    // Register value 0x43 holds count 3 with prescaler 16: 3 x 16 + 1 = 49 clocks. A zero count
    // still lasts one clock.
    static constexpr std::uint64_t kPrescaler[4] = {1, 16, 256, 4096};
    return (reg & 0x3Fu) * kPrescaler[reg >> 6] + 1;
}

}  // namespace

std::uint32_t DeviceSpeedNs(std::uint8_t code)
{
    // Mantissa in tenths, exponent in powers of ten of a nanosecond.
    static constexpr std::uint32_t kMantissa[16] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
    static constexpr std::uint32_t kExponent[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    const std::uint32_t mantissa = kMantissa[(code >> 3) & 0x0F];
    // Code 0x2A has mantissa index 5 (20 tenths) and exponent index 2 (100): 20 x 100 / 10 = 200
    // ns. Results below a whole nanosecond are cut off.
    return mantissa * kExponent[code & 0x07] / 10;
}

std::optional<int> BusTiming::CardSocket() const
{
    if (socket_setup_.kind != SocketControllerKind::Cirrus) return std::nullopt;
    const unsigned card = command_base_ & 0xFFFF;
    for (int s = 0; s < 2; ++s) {
        const unsigned base = static_cast<unsigned>(s) * kSocketStride;
        const std::uint8_t enable = socket_.reg(static_cast<std::uint8_t>(base + kWindowEnable));
        const auto start = [&](std::uint8_t first) {
            return static_cast<unsigned>(socket_.reg(static_cast<std::uint8_t>(base + first + 1))) << 8 |
                   socket_.reg(static_cast<std::uint8_t>(base + first));
        };
        // A disabled window is skipped even if its start matches, and socket A wins when both
        // sockets match.
        if (((enable & kIo0Enable) && start(kIo0Start) == card) || ((enable & kIo1Enable) && start(kIo1Start) == card)) {
            return s;
        }
    }
    return std::nullopt;
}

// Returning the address, not the value, lets IoCycleCurrent notice a controller kind that changes
// after construction.
const SocketControllerKind* BusTiming::KindOf(const SocketSetup& setup) { return &setup.kind; }

std::uint32_t BusTiming::RefreshIoCycle() const
{
    io_cycle_ns_ = IoCycleFromRegisters();
    io_cycle_generation_ = socket_.generation();
    io_cycle_kind_ = *kind_;
    // Kept apart from io_cycle_ns_ so that a disabled bus charges nothing while IoCycleNs still
    // reports the real length.
    io_charge_ns_ = setup_.enabled ? io_cycle_ns_ : 0;
    return io_cycle_ns_;
}

std::uint32_t BusTiming::IoCycleFromRegisters() const
{
    const std::optional<int> socket = CardSocket();
    if (!socket) return setup_.isa_io_cycle_ns;
    const auto first = static_cast<std::uint8_t>(*socket * kSocketStride + kTimingSet0);
    std::uint64_t clocks = 0;
    for (std::uint8_t i = 0; i < 3; ++i) clocks += PhaseClocks(socket_.reg(static_cast<std::uint8_t>(first + i)));
    const std::uint64_t ns = clocks * setup_.controller_clock_ns;
    // Counts 1, 5 and 0 at prescaler 1 give 2 + 6 + 1 = 9 clocks, or 270 ns at 30 ns a clock; a
    // shorter sum than the card's best cycle is raised to it.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(ns, setup_.best_io_cycle_ns));
}

std::optional<std::uint8_t> BusTiming::WindowSpeedCode() const
{
    constexpr std::uint8_t kEnabledMemoryWindow = 0x02;
    constexpr std::uint8_t kBase32 = 0x10;
    constexpr std::uint32_t kUnit = 4096;
    for (const SsAdapter& a : services_.adapters) {
        for (const SsWindow& w : a.windows) {
            // base32 is compared as it stands, base_units in 4096-byte steps: 0xD0 units mean
            // 0xD0000.
            const std::uint32_t base = (w.socket & kBase32) ? w.base32 : std::uint32_t{w.base_units} * kUnit;
            if ((w.state & kEnabledMemoryWindow) && base == services_.mem_base) return w.speed;
        }
    }
    return std::nullopt;
}

std::uint32_t BusTiming::WindowCycleNs() const
{
    const std::optional<std::uint8_t> code = WindowSpeedCode();
    const std::uint32_t ns = code ? DeviceSpeedNs(*code) : 0;
    // A window whose code decodes to 0 falls back to the configured cycle, just as a missing
    // window does.
    return ns != 0 ? ns : setup_.window_cycle_ns;
}

}  // namespace sim
