// A progress bar on a terminal: done and total, rate and time left. It
// draws only when enabled (stderr is a terminal), at most a few times a
// second, and clears its line when finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace pcata {

class ProgressBar {
public:
    ProgressBar(std::ostream& out, std::uint64_t total_bytes, bool enabled, std::string label = {});
    ~ProgressBar();
    // virtual_seconds: the simulated time the transfer has taken (< 0: not shown).
    void Update(std::uint64_t done_bytes, double virtual_seconds = -1.0);
    void Finish();

    // The line as drawn, for a given state (also used by tests).
    // The host rate (this machine's) and the virtual rate (the simulated
    // card's) side by side, each labelled.
    static std::string Render(std::uint64_t done, std::uint64_t total, double seconds, int width, const std::string& label,
                              double virtual_seconds = -1.0);

private:
    std::ostream& out_;
    std::uint64_t total_;
    bool enabled_;
    std::string label_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_draw_;
};

}  // namespace pcata
