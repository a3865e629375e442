// Inside the simulated machine: the port driver model, and the pieces it
// owns (card, socket controller, services). The platform functions in
// platform.cpp reach the active machine through ActiveMachine().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/w9x.h"
#include "sim/card.h"
#include "sim/interrupt.h"
#include "sim/machine.h"
#include "sim/monitor.h"
#include "sim/services.h"
#include "sim/socket.h"

namespace sim {

// Guard bytes on each side of every buffer the port hands the driver.
constexpr std::size_t kGuardBytes = 16;
constexpr std::size_t kPageBytes = 4096;
std::uint8_t GuardByte(std::size_t i);

// Data buffers of requests that are done with, for the next requests: the
// latest given back is the first taken (it is the one still in the cache).
struct BufferPool {
    static constexpr std::size_t kKept = 4;
    std::deque<std::vector<std::uint8_t>> spare;
    void GiveBack(std::vector<std::uint8_t>&& buffer)
    {
        spare.push_back(std::move(buffer));
        if (spare.size() > kKept) spare.pop_front();
    }
};

struct Request::Impl {
    ~Impl()
    {
        // (A buffer already given back left only its guards behind.)
        if (pool && data_length != 0) pool->GiveBack(std::move(data));
    }

    std::uint64_t id = 0;
    SCSI_REQUEST_BLOCK srb{};
    std::vector<std::uint8_t> data;  // (slack), guard, data_length bytes, guard
    std::size_t data_length = 0;
    std::vector<std::uint8_t> sense;  // guard, sense_length bytes, guard
    std::size_t sense_length = 0;
    bool has_record = true;
    std::uint16_t record_timeout[2] = {10, 10};
    std::uint32_t record_byte_count = 0;

    std::uint64_t submitted_at = 0;
    bool completed = false;
    int completions = 0;
    std::uint64_t completed_at = 0;
    bool start_io_result = false;
    bool active = false;  // the port handed it over as its one request
    std::shared_ptr<BufferPool> pool;

    std::size_t data_start = 0;  // where the leading guard begins in `data`
    std::uint8_t* DataRegion() { return data.data() + data_start + kGuardBytes; }
    const std::uint8_t* DataRegion() const { return data.data() + data_start + kGuardBytes; }
    std::uint8_t* SenseRegion() { return sense.data() + kGuardBytes; }
};

struct Machine::Impl {
    Impl(MachineConfig config, std::unique_ptr<AtaBusDevice> device);
    ~Impl();

    // --- Load ----------------------------------------------------------------
    void LoadDriver(bool full);
    bool InitializeAdapter();
    ULONG PortInitialize(PVOID argument1, PVOID argument2, HW_INITIALIZATION_DATA* data,
                         PVOID context);
    bool CheckRegistration(const HW_INITIALIZATION_DATA& data, PVOID argument1, PVOID argument2,
                           PVOID context);
    void AllocateExtension(ULONG size);
    void BuildConfiguration();

    // --- Entry points --------------------------------------------------------
    // Calls one entry point of the driver, never while another runs; after
    // it returns, checks the manners and runs deferred routines.
    bool RunEntry(const char* name, const std::function<void()>& call);
    void AfterEntry(const char* name);
    bool DeliverInterrupt(bool from_controller);
    void RunTimer();

    // --- Requests ------------------------------------------------------------
    std::shared_ptr<Request> Submit(const RequestSpec& spec);
    bool Drive(const Request::Impl* request, std::uint64_t limit_us);
    bool Step(std::uint64_t end, std::uint64_t* actions_this_instant);
    std::uint64_t Deadline(const Request::Impl& r) const;
    bool OverTransferLimit(const SCSI_REQUEST_BLOCK& srb) const;
    void TimeOut(Request& r);
    void MarkCompleted(Request& r);
    void CheckGuards(Request::Impl& r);
    Request* FindRequest(const SCSI_REQUEST_BLOCK* srb);

    // --- Port driver calls ---------------------------------------------------
    PVOID GetDeviceBase(PVOID ext, INTERFACE_TYPE bus, ULONG bus_number, SCSI_PHYSICAL_ADDRESS address,
                        ULONG length, BOOLEAN in_io_space);
    void FreeDeviceBase(PVOID ext, PVOID base);
    bool DecodePort(const void* address, unsigned bytes, std::uint32_t* port);
    UCHAR ReadPortUchar(PUCHAR port);
    void WritePortUchar(PUCHAR port, UCHAR value);
    USHORT ReadPortUshort(PUSHORT port);
    void PortBuffer(const void* port, void* buffer, ULONG count, unsigned width, bool read);
    void RegisterBufferCopy(PUCHAR reg, PUCHAR buffer, ULONG count, bool read);
    void Stall(ULONG us);
    void Notify(SCSI_NOTIFICATION_TYPE type, PVOID ext, std::va_list args);
    void CompleteRequest(PVOID ext, UCHAR path, UCHAR target, UCHAR lun, UCHAR status);
    void LogError(PVOID ext, PSCSI_REQUEST_BLOCK srb, UCHAR path, UCHAR target, UCHAR lun,
                  ULONG code, ULONG unique_id);
    void WindowCopy(bool read, PVOID window, PVOID buffer, ULONG count);
    void CheckExtension(PVOID ext, const char* call);

    // --- Platform records ----------------------------------------------------
    USHORT HeaderSignature(PVOID ext);
    ULONG HeaderDeviceNode(PVOID ext);

    void Note(std::string text);
    // Records an event when the trace is on; text is built only then.
    void TraceSimple(EventKind kind, std::uint32_t value, const char* text = nullptr);

    MachineConfig config;
    Clock clock;
    Trace trace;
    Monitor monitor{clock, trace};
    std::unique_ptr<AtaBusDevice> device;
    InterruptController interrupts;
    SocketController socket;
    BusTiming bus;
    Card card;
    Services services;

    std::function<ULONG(PVOID, PVOID)> driver_entry;
    bool default_driver_entry = true;

    // Registration and the adapter.
    bool loading = false;
    bool load_full = true;
    int initialize_calls = 0;
    bool registered = false;
    HW_INITIALIZATION_DATA registration{};
    LoadResult load;
    bool found = false;
    bool initialized = false;
    std::unique_ptr<std::uint8_t[]> extension_block;
    std::uint8_t* extension = nullptr;
    ULONG extension_size = 0;
    bool extension_guard_reported = false;
    PORT_CONFIGURATION_INFORMATION config_info{};
    std::vector<std::uint8_t> ranges;  // packed access ranges, then guard bytes
    std::vector<char> arguments;
    bool interrupt_connected = false;
    std::array<std::uint8_t, 16> bios_copy{};

    struct Mapping {
        bool io = false;
        std::uint64_t physical = 0;
        ULONG length = 0;
        std::uintptr_t address = 0;
        std::unique_ptr<std::uint8_t[]> memory;  // floating memory handed out
    };
    std::vector<Mapping> mappings;
    std::size_t last_mapping = 0;  // where the last port access was found

    // Entry points and deferred calls.
    int entry_depth = 0;
    const char* current_entry = "";
    bool in_disable_routine = false;
    bool active_completed = false;
    std::uint64_t active_completed_id = 0;
    struct Deferred {
        PHW_INITIALIZE routine;
        bool disable;
    };
    std::deque<Deferred> deferred;
    PHW_TIMER timer_routine = nullptr;
    bool timer_armed = false;
    std::uint64_t timer_due = 0;

    // Requests.
    std::uint64_t next_request_id = 1;
    bool ready_for_next = true;
    // The SRB HwStartIo is being given right now: not yet one of the
    // miniport's outstanding requests for ScsiPortCompleteRequest.
    const SCSI_REQUEST_BLOCK* starting = nullptr;
    std::unordered_map<const SCSI_REQUEST_BLOCK*, std::shared_ptr<Request>> known;
    std::vector<std::shared_ptr<Request>> outstanding;
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>();
    std::deque<std::shared_ptr<Request>> recent;  // completed, kept to catch a second completion
    static constexpr std::size_t kRecentKept = 64;
    void ReclaimBuffers();

    // Bookkeeping.
    std::array<std::uint32_t, 8> notification_counts{};
    std::uint32_t resets_detected = 0;
    std::uint32_t timeouts = 0;
    std::vector<ErrorLogEntry> error_log;
    std::uint64_t longest_entry_us = 0;  // virtual time of the longest entry-point call
};

// The machine the platform functions of this thread reach.
Machine::Impl& ActiveMachine(const char* caller);

}  // namespace sim
