// The shipped image held to the host build: each input's sequence (the
// request fuzzer's: a device, an argument string, requests, time, resets,
// medium changes) runs once on the driver linked into the simulator and
// once on the real 32-bit image under emulation, behind the same simulated
// port driver, card and device. Every step must end the same on both: the
// request's SRB status, SCSI status, DataTransferLength, data and sense
// buffers, the port's notifications, error log and violations, and the
// register trace with its virtual times, event by event. A difference, or
// a fault of the image, aborts (libFuzzer keeps the input).
//
// The image is loaded once per process; each input gets it back as it
// stood after the load (emu::Runner::Reattach), on a fresh machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "emu/runner.h"
#include "fuzz/harness.h"

namespace {

constexpr SCSI_NOTIFICATION_TYPE kNotifications[] = {RequestComplete,       NextRequest,          NextLuRequest,
                                                     ResetDetected,         CallDisableInterrupts, CallEnableInterrupts,
                                                     RequestTimerCall};

// What a step left behind, as far as anyone outside the driver can see.
struct Outcome {
    std::string what;
    std::string load;  // the load's results (the load's outcome only)
    int entry_result = -1;
    bool request = false;
    bool completed = false;
    int completions = 0;
    int srb_status = -1;
    int scsi_status = -1;
    std::uint32_t data_transfer_length = 0;
    std::size_t data_size = 0, sense_size = 0;
    std::uint64_t data_hash = 0, sense_hash = 0;
    std::vector<std::uint8_t> data;  // kept to show a difference
    std::vector<std::uint8_t> sense;
    std::uint16_t record_timeouts[2] = {};
    std::uint64_t completed_at_us = 0;
    std::uint64_t now_us = 0;
    std::uint32_t notifications[std::size(kNotifications)] = {};
    std::uint32_t timeouts = 0;
    std::vector<std::string> error_log;
    std::vector<std::string> violations;
    // The register trace since the step before: its length and a hash of
    // every event; the events themselves only when a difference is shown.
    std::size_t event_count = 0;
    std::uint64_t event_hash = 0;
    std::vector<sim::Event> events;
};

// Set to play an input again with every event kept, to show where the
// traces part (keeping them all the time would cost most of a run).
bool g_keep_events = false;

std::uint64_t Mix(std::uint64_t h, std::uint64_t v)
{
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}

// Eight bytes a step: a 64 KiB buffer in microseconds.
std::uint64_t Hash(const std::uint8_t* bytes, std::size_t n)
{
    std::uint64_t h = 0xCBF29CE484222325ull ^ n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        h = (h ^ word) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}

// The register trace of the step under way, folded as it is recorded.
struct TraceHash {
    std::size_t count = 0;
    std::uint64_t hash = 0;
};
TraceHash g_trace;

void Fold(void*, const sim::Event& e)
{
    std::uint64_t h = g_trace.hash;
    h = Mix(h, e.time_us);
    h = Mix(h, static_cast<std::uint64_t>(e.kind) | static_cast<std::uint64_t>(e.reg) << 8 |
                   static_cast<std::uint64_t>(e.width) << 16 | static_cast<std::uint64_t>(e.value) << 24);
    h = Mix(h, e.count);
    for (char c : e.text) h = Mix(h, static_cast<unsigned char>(c));
    g_trace.hash = h;
    ++g_trace.count;
}

// Events go to the hash, or (to show where two runs part) to the trace as well.
void WatchTrace(sim::Machine& machine)
{
    g_trace = TraceHash{};
    if (!g_keep_events) machine.trace().SetSink(Fold, nullptr);
}

std::string LogLine(const sim::ErrorLogEntry& e)
{
    std::ostringstream out;
    out << (e.with_srb ? "srb " : "no srb ") << int(e.path_id) << ":" << int(e.target_id) << ":" << int(e.lun)
        << " code 0x" << std::hex << e.error_code << " id 0x" << e.unique_id;
    return out.str();
}

Outcome Observe(fuzz::Rig& rig, const std::string& what, const sim::Request* r, int entry_result)
{
    sim::Machine& m = rig.m();
    Outcome o;
    o.what = what;
    o.entry_result = entry_result;
    if (r) {
        o.request = true;
        o.completed = r->completed();
        o.completions = r->completions();
        o.srb_status = r->srb_status();
        o.scsi_status = r->scsi_status();
        o.data_transfer_length = r->data_transfer_length();
        // Hashed as well: keeping every buffer of every step costs more
        // allocations than the run.
        const std::size_t length = r->data_length();
        o.data_size = length;
        o.data_hash = length ? Hash(r->data(), length) : 0;
        if (g_keep_events) {
            o.data = r->Data();
            o.sense = r->Sense();
        } else {
            const std::vector<std::uint8_t> sense = r->Sense();
            o.sense_size = sense.size();
            o.sense_hash = Hash(sense.data(), sense.size());
        }
        o.record_timeouts[0] = r->record_timeout(0);
        o.record_timeouts[1] = r->record_timeout(1);
        o.completed_at_us = r->completed_at_us();
    }
    o.now_us = m.clock().Now();
    for (std::size_t i = 0; i < std::size(kNotifications); ++i) o.notifications[i] = m.notifications(kNotifications[i]);
    o.timeouts = m.timeouts();
    for (const sim::ErrorLogEntry& e : m.error_log()) o.error_log.push_back(LogLine(e));
    o.violations = m.violations();
    o.event_count = g_trace.count;
    o.event_hash = g_trace.hash;
    g_trace = TraceHash{};
    if (g_keep_events) o.events = m.trace().events();
    m.trace().Clear();
    return o;
}

bool SameEvent(const sim::Event& a, const sim::Event& b)
{
    return a.time_us == b.time_us && a.kind == b.kind && a.reg == b.reg && a.width == b.width && a.value == b.value &&
           a.count == b.count && a.text == b.text;
}

std::string Bytes(const std::vector<std::uint8_t>& v, std::size_t from)
{
    std::string out;
    char hex[4];
    for (std::size_t i = from; i < v.size() && i < from + 16; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", v[i]);
        out += hex;
    }
    return out;
}

// Thrown when a difference is found without the events kept.
struct TracesPart {};

template <class T>
void Field(std::vector<std::string>& out, const char* name, const T& host, const T& image)
{
    if (host == image) return;
    std::ostringstream line;
    line << name << ": host build " << host << ", image " << image;
    out.push_back(line.str());
}

void Buffer(std::vector<std::string>& out, const char* name, const std::vector<std::uint8_t>& host,
            const std::vector<std::uint8_t>& image)
{
    if (host == image) return;
    std::size_t at = 0;
    while (at < host.size() && at < image.size() && host[at] == image[at]) ++at;
    out.push_back(std::string(name) + " differ at byte " + std::to_string(at) + " (host build " +
                  std::to_string(host.size()) + " bytes," + Bytes(host, at) + "; image " + std::to_string(image.size()) +
                  " bytes," + Bytes(image, at) + ")");
}

void Lines(std::vector<std::string>& out, const char* name, const std::vector<std::string>& host,
           const std::vector<std::string>& image)
{
    if (host == image) return;
    out.push_back(std::string(name) + " differ:");
    for (const std::string& l : host) out.push_back("  host build: " + l);
    for (const std::string& l : image) out.push_back("  image:      " + l);
}

void Compare(const Outcome& host, const Outcome& image)
{
    std::vector<std::string> out;
    Field(out, "load", host.load, image.load);
    Field(out, "entry point result", host.entry_result, image.entry_result);
    Field(out, "request completed", host.completed, image.completed);
    Field(out, "completions", host.completions, image.completions);
    Field(out, "SRB status", host.srb_status, image.srb_status);
    Field(out, "SCSI status", host.scsi_status, image.scsi_status);
    Field(out, "DataTransferLength", host.data_transfer_length, image.data_transfer_length);
    Field(out, "data buffer size", host.data_size, image.data_size);
    Field(out, "data buffer hash", host.data_hash, image.data_hash);
    Field(out, "sense buffer size", host.sense_size, image.sense_size);
    Field(out, "sense buffer hash", host.sense_hash, image.sense_hash);
    Buffer(out, "data buffers", host.data, image.data);
    Buffer(out, "sense buffers", host.sense, image.sense);
    Field(out, "request record time-out 0", host.record_timeouts[0], image.record_timeouts[0]);
    Field(out, "request record time-out 1", host.record_timeouts[1], image.record_timeouts[1]);
    Field(out, "completed at (us)", host.completed_at_us, image.completed_at_us);
    Field(out, "virtual time (us)", host.now_us, image.now_us);
    for (std::size_t i = 0; i < std::size(kNotifications); ++i) {
        Field(out, sim::NotificationName(kNotifications[i]), host.notifications[i], image.notifications[i]);
    }
    Field(out, "requests timed out", host.timeouts, image.timeouts);
    Lines(out, "error logs", host.error_log, image.error_log);
    Lines(out, "violations", host.violations, image.violations);
    if (host.event_count != image.event_count || host.event_hash != image.event_hash) {
        if (!g_keep_events) throw TracesPart{};
    }
    const std::size_t n = std::min(host.events.size(), image.events.size());
    std::size_t at = 0;
    while (at < n && SameEvent(host.events[at], image.events[at])) ++at;
    if (at < host.events.size() || at < image.events.size()) {
        out.push_back("register traces differ at event " + std::to_string(at) + " of the step (host build " +
                      std::to_string(host.events.size()) + " events, image " + std::to_string(image.events.size()) +
                      "):");
        for (std::size_t i = at > 4 ? at - 4 : 0; i < at; ++i) out.push_back("  both:       " + sim::FormatEvent(host.events[i]));
        for (std::size_t i = at; i < host.events.size() && i < at + 4; ++i) {
            out.push_back("  host build: " + sim::FormatEvent(host.events[i]));
        }
        for (std::size_t i = at; i < image.events.size() && i < at + 4; ++i) {
            out.push_back("  image:      " + sim::FormatEvent(image.events[i]));
        }
    }
    if (!out.empty()) {
        if (!g_keep_events) throw TracesPart{};  // shown with the events
        out.insert(out.begin(), "the image and the host build part:");
        fuzz::Report(image.what, out);
    }
}

std::string ImageFile()
{
    if (const char* file = std::getenv("PCATA_FUZZ_IMAGE")) return file;
    return PCATA_IMAGE_FILE;
}

// The one image of the process, put back into each new machine.
emu::Runner* g_runner = nullptr;

void AttachImage(sim::Machine& machine)
{
    if (g_runner) {
        g_runner->Reattach(machine);
        return;
    }
    const std::string file = ImageFile();
    try {
        // libFuzzer's -timeout bounds a run; the runner's wall-clock watchdog,
        // on a busy machine, would stop a slow but sound entry point as a fault.
        emu::RunnerOptions options;
        options.watchdog_ms = 600'000;
        g_runner = new emu::Runner(machine, file, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_imagediff: the image %s cannot be loaded: %s\n", file.c_str(), e.what());
        std::exit(2);
    }
}

// A run of the input on one build: the load's outcome, then each step's.
std::vector<Outcome> Play(const std::uint8_t* data, std::size_t size, bool image,
                          const std::vector<Outcome>* expected)
{
    fuzz::Input in(data, size);
    const fuzz::MachineChoice choice = fuzz::ChooseMachine(in);
    sim::MachineConfig config = fuzz::Config(choice.options);
    config.trace = true;
    std::vector<Outcome> outcomes;
    const auto record = [&](Outcome o) {
        if (expected) {
            if (outcomes.size() >= expected->size()) {
                fuzz::Report(o.what, {"the image ran a step the host build never reached"});
            }
            Compare((*expected)[outcomes.size()], o);
        }
        outcomes.push_back(std::move(o));
    };
    try {
        fuzz::Rig rig(config, fuzz::MakeModel(choice.kind), [image](sim::Machine& machine) {
            WatchTrace(machine);
            if (image) AttachImage(machine);
        });
        const std::string load = "the load of a " + choice.name;
        Outcome loaded = Observe(rig, load, nullptr, -1);
        std::ostringstream result;
        result << "DriverEntry " << rig.load.driver_entry_status << ", registration "
               << (rig.load.hw_init_data_valid ? "valid" : "refused") << ", HwFindAdapter "
               << rig.load.find_adapter_status << " again " << rig.load.again << ", HwInitialize "
               << rig.load.initialize_result << ", routine ran " << rig.load.disabled_interrupts_routine_ran;
        loaded.load = result.str();
        record(std::move(loaded));
        fuzz::CheckQuiet(rig, load);
        fuzz::PlaySequence(in, rig, choice, [&](const fuzz::Step& step) {
            record(Observe(rig, step.what, step.request, step.entry_result));
        });
    } catch (const emu::ImageFault& fault) {
        fuzz::Report(choice.name, {fault.what()});
    }
    if (expected && outcomes.size() != expected->size()) {
        fuzz::Report(choice.name, {"the image ended after " + std::to_string(outcomes.size()) +
                                   " steps, the host build after " + std::to_string(expected->size())});
    }
    return outcomes;
}

}  // namespace

// Every input builds two machines, each a few hundred kilobytes of fresh
// allocations: with AddressSanitizer's default quarantine (256 MB) each of
// them lands on pages never touched before, and the page faults cost more
// than the rest of the run. A smaller quarantine still catches a use of
// memory freed within the same input.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const std::vector<Outcome> host = Play(data, size, false, nullptr);
        Play(data, size, true, &host);
    } catch (const TracesPart&) {
        g_keep_events = true;
        const std::vector<Outcome> host = Play(data, size, false, nullptr);
        Play(data, size, true, &host);
        fuzz::Report("the input played again", {"the image and the host build parted once and not when played again"});
    }
    return 0;
}
