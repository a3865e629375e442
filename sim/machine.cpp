// The simulated machine as its users see it (sim/machine.h): each call
// handed to the port driver model inside (sim/machine_impl.h), whose work
// lives in loader.cpp, requests.cpp, scheduler.cpp and port_calls.cpp; and
// the machine active on each thread, which the platform functions reach.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "sim/machine_impl.h"

namespace sim {

// Formats as printf does, into at most 255 characters; vsnprintf cuts off what is longer. The
// arguments pass through C varargs, so a std::string has to be given as its c_str().
std::string Format(const char* format, ...)
{
    char text[256];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// --- Machine ---------------------------------------------------------------------------

namespace {
// The live machines built on this thread, oldest first. active_machine mirrors the last entry, so
// code that changes this list must update that pointer too.
thread_local std::vector<Machine::Impl*> g_machines;
}  // namespace

// The last of g_machines: a plain pointer needs no check that the thread's
// vector was constructed.
constinit thread_local Machine::Impl* active_machine = nullptr;

// Does not return: a platform function without a machine has nothing to act on, so the process
// ends with the caller's name on stderr.
void NoActiveMachine(const char* caller)
{
    std::fprintf(stderr, "pcata simulator: %s called with no machine active on this thread\n", caller);
    std::abort();
}

Machine::Machine(MachineConfig config, std::unique_ptr<AtaBusDevice> device)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(device)))
{
    // A new machine becomes the active one at once and hides an older one on the same thread until
    // it is destroyed.
    g_machines.push_back(impl_.get());
    active_machine = impl_.get();
}

// Machines may go in any order, so the entry is looked up and not just popped. With A, B and C
// built in turn, destroying B leaves C active; destroying C then makes A active again. This
// happens before impl_ is released, so active_machine no longer points at the Impl when that is
// torn down.
Machine::~Machine()
{
    auto it = std::find(g_machines.begin(), g_machines.end(), impl_.get());
    if (it != g_machines.end()) g_machines.erase(it);
    active_machine = g_machines.empty() ? nullptr : g_machines.back();
}

// Returns a copy of the results, which a later Initialize does not update.
LoadResult Machine::Load()
{
    impl_->LoadDriver(true);
    return impl_->load;
}

LoadResult Machine::FindAdapterOnly()
{
    impl_->LoadDriver(false);
    return impl_->load;
}

// Meant to follow FindAdapterOnly. After a full Load that found an adapter it just repeats the
// stored result.
bool Machine::Initialize() { return impl_->InitializeAdapter(); }

// Has to come before the load, which calls whatever entry is set at that moment. An empty function
// makes the load throw std::logic_error.
void Machine::SetDriverEntry(std::function<ULONG(PVOID, PVOID)> entry)
{
    impl_->default_driver_entry = false;
    impl_->driver_entry = std::move(entry);
}

std::shared_ptr<Request> Machine::Submit(const RequestSpec& spec) { return impl_->Submit(spec); }

// Hands Drive the request to wait for; RunFor passes null instead, so that only the time limit
// ends it.
bool Machine::Wait(Request& request, std::uint64_t limit_us)
{
    return impl_->Drive(&request.impl(), limit_us);
}

// The request comes back even if the limit passed first, so the caller must look at completed()
// before trusting its results.
std::shared_ptr<Request> Machine::Run(const RequestSpec& spec, std::uint64_t limit_us)
{
    auto request = Submit(spec);
    Wait(*request, limit_us);
    return request;
}

void Machine::RunFor(std::uint64_t us) { impl_->Drive(nullptr, us); }

// False means either that the miniport's routine failed or that there was none to call, as before
// a load. The call goes through RunEntry like those the port makes during the load.
bool Machine::CallResetBus(std::uint32_t path_id)
{
    if (!impl_->registration.HwResetBus || !impl_->extension) return false;
    BOOLEAN result = FALSE;
    impl_->RunEntry("HwResetBus", [&] { result = impl_->registration.HwResetBus(impl_->extension, path_id); });
    return result != FALSE;
}

// Returns false both for a failed routine and for a missing one, as CallResetBus does. The
// miniport always gets a null context here.
bool Machine::CallAdapterState(bool save_state)
{
    if (!impl_->registration.HwAdapterState || !impl_->extension) return false;
    BOOLEAN result = FALSE;
    impl_->RunEntry("HwAdapterState", [&] {
        result = impl_->registration.HwAdapterState(impl_->extension, nullptr, save_state ? TRUE : FALSE);
    });
    return result != FALSE;
}

bool Machine::CallInterrupt() { return impl_->DeliverInterrupt(false); }

void* Machine::device_extension() { return impl_->extension; }
std::size_t Machine::device_extension_size() const { return impl_->extension ? impl_->extension_size : 0; }

PORT_CONFIGURATION_INFORMATION& Machine::config_info() { return impl_->config_info; }

// The reference leads to the same bytes that config_info.AccessRanges points to, so a change made
// through it is what the miniport reads. Before the configuration is built there are no ranges,
// and even index 0 throws.
ACCESS_RANGE& Machine::access_range(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= kAccessRanges || impl_->ranges.empty()) {
        throw std::out_of_range("access range index");
    }
    return *reinterpret_cast<ACCESS_RANGE*>(impl_->ranges.data() + index * sizeof(ACCESS_RANGE));
}

const HW_INITIALIZATION_DATA& Machine::registration() const { return impl_->registration; }
Clock& Machine::clock() { return impl_->clock; }
Trace& Machine::trace() { return impl_->trace; }
// Null when the machine was built without a device; the machine keeps ownership.
AtaBusDevice* Machine::device() { return impl_->device.get(); }
void Machine::SetCardPresent(bool present) { impl_->card.SetPresent(present); }
void Machine::PullCardAfterAccesses(std::uint64_t n) { impl_->card.PullAfterAccesses(n); }
std::uint64_t Machine::register_accesses() const { return impl_->card.accesses(); }
void Machine::CallDeviceFrom(std::uint64_t access) { impl_->card.CallDeviceFrom(access); }
void Machine::SetGlobalState(std::uint32_t word) { impl_->config.services.global_state = word; }
MachineConfig& Machine::config() { return impl_->config; }

std::uint8_t Machine::socket_register(std::uint8_t index) const { return impl_->socket.reg(index); }
void Machine::set_socket_register(std::uint8_t index, std::uint8_t value) { impl_->socket.set_reg(index, value); }
std::vector<std::uint8_t> Machine::socket_writes() const { return impl_->socket.writes(); }
std::uint32_t Machine::socket_port_accesses() const { return impl_->socket.port_accesses(); }
std::vector<std::uint8_t> Machine::ss_calls() const { return impl_->services.ss_calls(); }
std::vector<std::uint8_t> Machine::set_window_speeds() const { return impl_->services.set_window_speeds(); }
const BusTiming& Machine::bus() const { return impl_->bus; }
std::vector<SOCKET_SERVICES_REGS> Machine::set_window_calls() const { return impl_->services.set_window_regs(); }
std::uint32_t Machine::global_state_queries() const { return impl_->services.global_state_queries(); }
std::uint32_t Machine::alloc_conf_calls() const { return impl_->services.alloc_conf_calls(); }

std::uint8_t* Machine::window() { return impl_->card.window(); }
std::uint8_t Machine::data_path_register() const { return impl_->card.data_path(); }
bool Machine::interrupt_connected() const { return impl_->interrupt_connected; }
// Takes Requested() and not Signalled(), so a request held at a masked input counts although
// Acknowledge() would not deliver it yet.
bool Machine::interrupt_latched() const { return impl_->interrupts.Requested(); }
bool Machine::interrupt_line() const { return impl_->interrupts.line(); }
std::uint64_t Machine::spurious_interrupts() const { return impl_->interrupts.spurious(); }

const std::vector<ErrorLogEntry>& Machine::error_log() const { return impl_->error_log; }

// A snapshot in the port's order: ranges mapped or freed later do not change it.
std::vector<DeviceMapping> Machine::device_mappings() const
{
    std::vector<DeviceMapping> list;
    for (const auto& m : impl_->mappings) list.push_back({m.physical, m.length, m.io});
    return list;
}

// The monitor can count more violations than it keeps as text, and a closing line then gives the
// difference: with 120 counted and 100 kept, the list has 101 entries and ends in "... and 20
// more". Its size is thus not the number of violations, but an empty list does mean there were
// none.
std::vector<std::string> Machine::violations() const
{
    std::vector<std::string> list = impl_->monitor.violations();
    const std::size_t total = impl_->monitor.total();
    if (total > list.size()) list.push_back(Format("... and %zu more", total - list.size()));
    return list;
}

// A type outside the table gives 0. A negative value becomes a huge index in the conversion and
// fails the same test.
std::uint32_t Machine::notifications(SCSI_NOTIFICATION_TYPE type) const
{
    const auto index = static_cast<std::size_t>(type);
    return index < impl_->notification_counts.size() ? impl_->notification_counts[index] : 0;
}

std::uint32_t Machine::reset_detected() const { return impl_->resets_detected; }
std::uint32_t Machine::timeouts() const { return impl_->timeouts; }
bool Machine::timer_armed() const { return impl_->timer_armed; }
std::uint64_t Machine::timer_due_us() const { return impl_->timer_due; }
std::uint64_t Machine::longest_entry_us() const { return impl_->longest_entry_us; }
void Machine::ClearLongestEntry() { impl_->longest_entry_us = 0; }

Request* Machine::FindRequest(const SCSI_REQUEST_BLOCK* srb) { return impl_->FindRequest(srb); }
void Machine::ReportViolation(std::string text) { impl_->monitor.Violation(text); }
// The result is a token, not memory to dereference: port 0x170 becomes kIoTokenBase + 0x170.
// Neighbouring ports get neighbouring addresses, so a miniport can add register offsets to a base
// as it would on real hardware.
PUCHAR Machine::IoPortAddress(std::uint32_t port)
{
    return reinterpret_cast<PUCHAR>(Impl::kIoTokenBase + static_cast<std::uintptr_t>(port));
}

}  // namespace sim
