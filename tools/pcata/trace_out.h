// The register trace as a person reads it (register names, decoded status
// bits, interrupt reasons, phases, virtual time; polling loops folded into
// one line), as a VCD file that GTKWave opens, and as trace-event JSON that
// the Perfetto UI and chrome://tracing open.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/trace.h"

namespace pcata {

class OutputFile;
class ParsedArgs;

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

// Chrome trace-event JSON: one process with a track (thread) each for the
// requests (each SRB a slice from its submission to its completion, named
// after its CDB opcode, with its SRB status), the interrupts (HwInterrupt
// from entry to return), the register accesses (instants with register,
// value and meaning), the stalls (slices as long as the stall) and the rest
// of the port driver (entry points, notifications, timers, notes,
// violations). Timestamps are microseconds of virtual time; events that
// share a microsecond are spread over its nanoseconds in order, so that
// their order shows. Every event of the trace becomes one trace event,
// except that a submission and its completion make one slice, as do an
// interrupt's entry and return: the file grows with the trace and no more.
void WritePerfetto(std::ostream& out, const std::vector<sim::Event>& events, const TraceStyle& style);

enum class TraceFormat { Text, Vcd, Perfetto };
const char* TraceFormatName(TraceFormat format);

// Where the trace command puts the trace: --format text|vcd|perfetto and
// --output FILE; --vcd FILE is --format vcd --output FILE. Without a file
// the text goes after the command's output; VCD and JSON need a file.
// Throws UsageError for a combination that does not fit.
struct TraceTarget {
    TraceFormat format = TraceFormat::Text;
    std::optional<std::string> file;
};
TraceTarget TraceTargetFrom(const ParsedArgs& args);

// The trace in `format` to `file`, in pieces, so that a long trace is never
// held twice; commits the file.
void WriteTraceFile(OutputFile& file, TraceFormat format, const std::vector<sim::Event>& events,
                    const TraceStyle& style);

std::string AtaCommandName(std::uint8_t command, bool packet_device);

}  // namespace pcata
