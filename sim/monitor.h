// The simulator's record of what it saw go wrong: manners and protocol
// violations, each also written to the trace with its virtual time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/trace.h"

namespace sim {

class Monitor {
public:
    Monitor(const Clock& clock, Trace& trace) : clock_(clock), trace_(trace) {}

    void Violation(std::string text)
    {
        ++total_;
        if (trace_.enabled()) {
            Event e;
            e.time_us = clock_.Now();
            e.kind = EventKind::Violation;
            e.text = text;
            trace_.Record(std::move(e));
        }
        // A driver that misbehaves on every access must not grow memory
        // without bound: the first ones tell the story.
        if (violations_.size() < kKept) violations_.push_back(std::move(text));
    }

    const std::vector<std::string>& violations() const { return violations_; }
    std::size_t total() const { return total_; }
    static constexpr std::size_t kKept = 1000;

private:
    const Clock& clock_;
    Trace& trace_;
    std::vector<std::string> violations_;
    std::size_t total_ = 0;
};

}  // namespace sim
