// The register trace as a person reads it (register names, decoded status
// bits, interrupt reasons, phases, virtual time; polling loops folded into
// one line), and as a VCD file that GTKWave opens.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sim/trace.h"

namespace pcata {

struct TraceStyle {
    bool packet_device = false;  // name the task-file registers as a packet device uses them
    bool fold_loops = true;      // fold repeated poll-and-stall sequences
};

std::string DescribeEvent(const sim::Event& e, const TraceStyle& style);
void PrintTrace(std::ostream& out, const std::vector<sim::Event>& events, const TraceStyle& style);

// Signals: the command-block and control-block registers' last values, the
// data-path register, the status bits of the last status read, INTRQ as
// delivered (raised when the port driver calls the interrupt routine,
// dropped by the status read that acknowledges it), stalls, the last
// burst's size and the last completion's SRB status. Time unit 1 ns: events
// that share a microsecond are spread over its nanoseconds in order.
void WriteVcd(std::ostream& out, const std::vector<sim::Event>& events, const TraceStyle& style);

std::string AtaCommandName(std::uint8_t command, bool packet_device);

}  // namespace pcata
