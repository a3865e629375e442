// The virtual clock: simulated microseconds. Nothing in the simulator
// sleeps; time moves only when the driver stalls or the port driver waits
// for the next event.
#pragma once

#include <cstdint>

namespace sim {

class Clock {
public:
    std::uint64_t Now() const { return now_us_; }
    void Advance(std::uint64_t us) { now_us_ += us; }
    void AdvanceTo(std::uint64_t t)
    {
        if (t > now_us_) now_us_ = t;
    }

private:
    std::uint64_t now_us_ = 0;
};

constexpr std::uint64_t kNever = UINT64_MAX;

}  // namespace sim
