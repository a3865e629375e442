/*
 * Keeps one terminal line up to date while bytes move. Update decides whether a redraw is due,
 * Render turns the numbers into text, and Finish wipes the line. Rates are averages since
 * construction, because the start time is taken there. After Finish the bar stays silent, so the
 * destructor can call it a second time without effect.
 */
#include "tools/pcata/progress.h"

#include <cstdio>

#include "host/output.h"

namespace pcata {

ProgressBar::ProgressBar(std::ostream& out, std::uint64_t total_bytes, bool enabled, std::string label)
    : out_(out), total_(total_bytes), enabled_(enabled), label_(std::move(label)),
      start_(std::chrono::steady_clock::now()), last_draw_(start_)
{
}

ProgressBar::~ProgressBar() { Finish(); }

std::string ProgressBar::Render(std::uint64_t done, std::uint64_t total, double seconds, int width,
                                const std::string& label, double virtual_seconds)
{
    // A total of 0 counts as complete, which also avoids dividing by zero.
    const double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    // Rounds to the nearest cell: 0.55 of width 30 is 16.5, plus 0.5 gives 17 cells.
    const int filled = static_cast<int>(fraction * width + 0.5);
    std::string bar = "[";
    for (int i = 0; i < width; ++i) bar += i < filled ? '#' : '.';
    bar += "]";
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    char eta[32] = "--:--";
    if (rate > 0 && done < total) {
        // Rounded to whole seconds; 90 seconds left prints as 1:30.
        auto left = static_cast<unsigned long long>(static_cast<double>(total - done) / rate + 0.5);
        std::snprintf(eta, sizeof eta, "%llu:%02llu", left / 60, left % 60);
    } else if (done >= total) {
        std::snprintf(eta, sizeof eta, "0:00");
    }
    std::string virtual_rate;
    // A negative time leaves the virtual rate out; zero prints a dash, since no rate can be worked
    // out yet.
    if (virtual_seconds > 0)
        virtual_rate = ", " + HumanBytes(static_cast<std::uint64_t>(static_cast<double>(done) / virtual_seconds)) + "/s virtual";
    else if (virtual_seconds == 0)
        virtual_rate = ", - virtual";
    char line[320];
    std::snprintf(line, sizeof line, "%s%s %3d%%  %s of %s  %s/s host%s  ETA %s", label.empty() ? "" : (label + " ").c_str(),
                  bar.c_str(), static_cast<int>(fraction * 100.0), HumanBytes(done).c_str(), HumanBytes(total).c_str(),
                  HumanBytes(static_cast<std::uint64_t>(rate)).c_str(), virtual_rate.c_str(), eta);
    return line;
}

void ProgressBar::Update(std::uint64_t done, double virtual_seconds)
{
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // The first draw and the one at completion bypass the 200 ms limit, so the bar appears at once
    // and ends on its final state.
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(200) && done < total_) return;
    last_draw_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    out_ << '\r' << Render(done, total_, seconds, 30, label_, virtual_seconds) << "\x1b[K" << std::flush;
    drawn_ = true;
}

void ProgressBar::Finish()
{
    if (enabled_ && drawn_) out_ << "\r\x1b[K" << std::flush;
    drawn_ = false;
    enabled_ = false;
}

}  // namespace pcata
