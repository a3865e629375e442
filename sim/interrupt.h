// The system's interrupt controller as the card's line reaches it: an
// edge-triggered input of an 8259-style controller.
//
// A rising edge sets the request. The request lasts only while the line
// stays high: a line that falls before the port acknowledges the request
// leaves nothing to deliver. When the controller had already signalled the
// processor (unmasked, not in service), the acknowledge then finds no
// request and answers with a spurious interrupt, which the port recognises
// and does not pass to the miniport; while the input is masked, or while
// the miniport's interrupt routine is in service, the request is simply
// gone. Unmasking therefore never delivers an edge whose line has fallen.
#pragma once

#include <cstdint>

namespace sim {

class InterruptController {
public:
    enum class Delivery { None, Interrupt, Spurious };

    // The line as it stands now; called whenever it may have changed.
    void Sample(bool line)
    {
        if (line && !line_) {
            request_ = true;
            fell_ = false;
        } else if (!line && line_ && request_ && !stale_) {
            if (masked_ || in_service_) {
                request_ = false;
                ++dropped_;
            } else {
                fell_ = true;  // the processor was signalled: a spurious acknowledge follows
            }
        }
        line_ = line;
    }

    // Something for the processor to acknowledge (an unmasked input only).
    bool Signalled() const { return request_ && !masked_; }
    // A request is held, masked or not (what a test inspects).
    bool Requested() const { return request_; }

    // The port acknowledges: a real interrupt, a spurious one, or nothing.
    Delivery Acknowledge()
    {
        if (!request_ || masked_) return Delivery::None;
        const bool real = stale_ || !fell_;
        request_ = stale_ = fell_ = false;
        if (real) return Delivery::Interrupt;
        ++spurious_;
        return Delivery::Spurious;
    }

    // Fault: a request held whatever the line does next, as a card that
    // pulses its interrupt when a command is written (the device still busy).
    void Force()
    {
        request_ = stale_ = true;
        fell_ = false;
    }

    void SetMasked(bool masked) { masked_ = masked; }
    void SetInService(bool in_service) { in_service_ = in_service; }
    bool line() const { return line_; }

    std::uint64_t spurious() const { return spurious_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    bool line_ = false;
    bool request_ = false;
    bool fell_ = false;   // the line fell after the processor was signalled
    bool stale_ = false;  // forced: delivered whatever the line does
    bool masked_ = false;
    bool in_service_ = false;
    std::uint64_t spurious_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace sim
