// Inside the simulated machine: the port driver model, and the pieces it
// owns (card, socket controller, services). The platform functions in
// platform.cpp reach the active machine through ActiveMachine().
#pragma once

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/w9x.h"
#include "sim/card.h"
#include "sim/interrupt.h"
#include "sim/machine.h"
#include "sim/monitor.h"
#include "sim/request_pool.h"
#include "sim/services.h"
#include "sim/socket.h"

namespace sim {


// What the port's files share. The port driver's record in front of the
// device extension: its size and two fields, counted back from the extension.
constexpr std::size_t kHeaderBytes = 128;
constexpr std::size_t kHeaderSignatureOffset = 122;
constexpr std::size_t kHeaderDevNodeOffset = 116;
// The access ranges of the configuration (packed, guard bytes after them).
constexpr std::size_t kAccessRanges = 4;
// Records a pool keeps for the next requests (more are simply freed).
constexpr std::size_t kKeptRecords = 128;
// printf into a string, for the violations and the trace's notes.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
    // it returns, checks the manners and runs deferred routines. A request
    // takes several entry points, so the call is made in place.
    template <class F>
    bool RunEntry(const char* name, F&& call)
    {
        if (entry_depth > 0) {
            RefuseEntry(name);
            return false;
        }
        ++entry_depth;
        current_entry = name;
        active_completed = false;
        TraceSimple(EventKind::Entry, 0, name);
        const std::uint64_t entered = clock.Now();
        call();
        --entry_depth;
        longest_entry_us = std::max(longest_entry_us, clock.Now() - entered);
        AfterEntry(name);
        return true;
    }
    // The manners checked whenever an entry point returns; what is found
    // wrong is put in words out of line.
    void AfterEntry(const char* name)
    {
        if (active_completed && !ready_for_next) ReportNoNextRequest(name);
        active_completed = false;
        if (card.present() && !card.data_path_idle()) ReportOpenDataPath(name);
        if (extension && !extension_guard_reported && !GuardIntact(extension + extension_size)) {
            ReportExtensionOverrun(name);
        }
        current_entry = "";
        if (!deferred.empty()) RunDeferred();
    }
    // Cold: kept out of the entry points' way, so that these stay small.
    [[gnu::cold]] void RefuseEntry(const char* name);
    [[gnu::cold]] void ReportNoNextRequest(const char* name);
    [[gnu::cold]] void ReportOpenDataPath(const char* name);
    [[gnu::cold]] void ReportExtensionOverrun(const char* name);
    void RunDeferred();
    bool DeliverInterrupt(bool from_controller);
    void RunTimer();

    // --- Requests ------------------------------------------------------------
    std::shared_ptr<Request> Submit(const RequestSpec& spec);
    bool Drive(const Request::Impl* request, std::uint64_t limit_us);
    // What Drive does besides delivering the interrupt: a due timer or
    // time-out (true when one ran), or else the clock moved on to the next
    // event (false at the end).
    bool RunDue();
    bool AdvanceClock(std::uint64_t end, std::uint64_t actions_this_instant);
    std::uint64_t Deadline(const Request::Impl& r) const;
    bool OverTransferLimit(const SCSI_REQUEST_BLOCK& srb) const;
    void TimeOut(Request& r);
    void MarkCompleted(Request& r);
    // Checked at every completion; the words for what is found come out of line.
    void CheckGuards(const Request::Impl& r)
    {
        const std::uint8_t* data = r.DataRegion();
        if (!GuardIntact(data - kGuardBytes) || !GuardIntact(data + r.data_length)) ReportDataOverrun(r);
        const std::uint8_t* sense = r.sense.data();
        if (!GuardIntact(sense) || !GuardIntact(sense + kGuardBytes + r.sense_length)) ReportSenseOverrun(r);
    }
    [[gnu::cold]] void ReportDataOverrun(const Request::Impl& r);
    [[gnu::cold]] void ReportSenseOverrun(const Request::Impl& r);
    // The requests the port holds: outstanding ones (the one in progress is
    // nearly always the only one), then the completed ones it keeps.
    Request* FindRequest(const SCSI_REQUEST_BLOCK* srb)
    {
        for (const auto& o : outstanding) {
            if (&o->impl().srb == srb) return o.get();
        }
        return FindCompleted(srb);
    }
    Request* FindCompleted(const SCSI_REQUEST_BLOCK* srb);

    // --- Port driver calls ---------------------------------------------------
    PVOID GetDeviceBase(PVOID ext, INTERFACE_TYPE bus, ULONG bus_number, SCSI_PHYSICAL_ADDRESS address,
                        ULONG length, BOOLEAN in_io_space);
    void FreeDeviceBase(PVOID ext, PVOID base);
    // The card register an access of `bytes` through `address` reaches;
    // false (the violation recorded) when it reaches none.
    bool DecodePort(const void* address, unsigned bytes, CardRegister* reg)
    {
        const int r = TableRegister(address, bytes);
        if (r < 0) return DecodePortSlowly(address, bytes, reg);
        *reg = static_cast<CardRegister>(r);
        return true;
    }
    // The register the port table gives, or -1 when it does not answer.
    int TableRegister(const void* address, unsigned bytes) const
    {
        const std::uintptr_t port = reinterpret_cast<std::uintptr_t>(address) - kIoTokenBase;
        if (port < kIoSpaceSize && config.card.command_base == port_table_command_base &&
            config.card.control_base == port_table_control_base) {
            const std::uint8_t entry = port_table[port];
            if (entry & (kPortWidth1 << (bytes >> 1))) return (entry & kPortRegister) - 1;
        }
        return -1;
    }
    bool DecodePortSlowly(const void* address, unsigned bytes, CardRegister* reg);
    void BuildPortTable();
    // The byte accesses that change nothing but their register, with no
    // call on the way (false: not one of those, nothing done).
    bool ReadPortUcharQuietly(PUCHAR port, UCHAR* value)
    {
        const int r = TableRegister(port, 1);
        return r >= 0 && card.ReadInPlace(static_cast<CardRegister>(r), value);
    }
    bool WritePortUcharQuietly(PUCHAR port, UCHAR value)
    {
        const int r = TableRegister(port, 1);
        return r >= 0 && card.WriteQuietly(static_cast<CardRegister>(r), value);
    }
    // Every other byte access.
    [[gnu::noinline]] UCHAR ReadPortUchar(PUCHAR port)
    {
        const int r = TableRegister(port, 1);
        return r >= 0 ? card.ReadByte(static_cast<CardRegister>(r)) : ReadPortUcharSlowly(port);
    }
    [[gnu::noinline]] void WritePortUchar(PUCHAR port, UCHAR value)
    {
        const int r = TableRegister(port, 1);
        if (r >= 0) {
            card.WriteByte(static_cast<CardRegister>(r), value);
        } else {
            WritePortUcharSlowly(port, value);
        }
    }
    // Accesses the table does not answer: the long way, out of line.
    [[gnu::noinline]] UCHAR ReadPortUcharSlowly(PUCHAR port);
    [[gnu::noinline]] void WritePortUcharSlowly(PUCHAR port, UCHAR value);
    USHORT ReadPortUshort(PUSHORT port);
    void PortBuffer(const void* port, void* buffer, ULONG count, unsigned width, bool read);
    void RegisterBufferCopy(PUCHAR reg, PUCHAR buffer, ULONG count, bool read);
    void Stall(ULONG us);
    void Notify(SCSI_NOTIFICATION_TYPE type, PVOID ext, std::va_list args);
    void NotifyComplete(PSCSI_REQUEST_BLOCK srb);
    void NotifyOther(SCSI_NOTIFICATION_TYPE type, std::va_list args);
    void CompleteRequest(PVOID ext, UCHAR path, UCHAR target, UCHAR lun, UCHAR status);
    void LogError(PVOID ext, PSCSI_REQUEST_BLOCK srb, UCHAR path, UCHAR target, UCHAR lun,
                  ULONG code, ULONG unique_id);
    void WindowCopy(bool read, PVOID window, PVOID buffer, ULONG count);
    void CheckExtension(PVOID ext, const char* call)
    {
        if (ForeignExtension(ext)) ReportForeignExtension(call);
    }
    bool ForeignExtension(PVOID ext) const { return ext != extension || ext == nullptr; }
    [[gnu::cold]] void ReportForeignExtension(const char* call);

    // --- Platform records ----------------------------------------------------
    USHORT HeaderSignature(PVOID ext);
    ULONG HeaderDeviceNode(PVOID ext);

    void Note(std::string text);
    // Records an event when the trace is on; text is built only then.
    void TraceSimple(EventKind kind, std::uint32_t value, const char* text = nullptr)
    {
        if (trace.enabled()) RecordSimple(kind, value, text);
    }
    void RecordSimple(EventKind kind, std::uint32_t value, const char* text);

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

    // The miniport the program links (sim/miniport.h), and the entry
    // loaded: its DriverEntry unless SetDriverEntry named another.
    Miniport miniport;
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

    // I/O-space addresses handed out by ScsiPortGetDeviceBase: a token that
    // encodes the port, never dereferenced by the driver.
    static constexpr std::uintptr_t kIoTokenBase = 0xC0DE0000;
    static constexpr std::uintptr_t kIoSpaceSize = 0x10000;
    // Port to card register, built whenever the mappings change: for a port
    // the card decodes, the register + 1 (kPortRegister bits) and a bit for
    // each access width (1, 2, 4 bytes) a mapping covers there; 0 elsewhere.
    // An access the table does not answer goes the long way, which says
    // what is wrong with it.
    static constexpr std::uint8_t kPortRegister = 0x0F, kPortWidth1 = 0x10;
    std::unique_ptr<std::uint8_t[]> port_table = std::make_unique<std::uint8_t[]>(kIoSpaceSize);
    std::uint32_t port_table_command_base = 0, port_table_control_base = 0;  // the decode it holds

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
    std::vector<std::shared_ptr<Request>> outstanding;
    std::shared_ptr<RequestPool> pool = std::make_shared<RequestPool>();
    // Completed requests, kept to catch a second completion: a ring of the
    // latest kRecentKept, the oldest at recent_first.
    static constexpr std::size_t kRecentKept = 64;
    std::array<std::shared_ptr<Request>, kRecentKept> recent;
    std::size_t recent_first = 0, recent_count = 0;
    std::shared_ptr<Request>& Recent(std::size_t i) { return recent[(recent_first + i) % kRecentKept]; }
    void KeepRecent(std::shared_ptr<Request>&& request);
    void ReclaimBuffers();
    // Requests that left `recent` with nobody else holding them, ready to
    // be handed out again as they are: no allocation, no reference count
    // to build or tear down.
    static constexpr std::size_t kIdleKept = 16;
    std::vector<std::shared_ptr<Request>> idle;
    std::shared_ptr<Request> TakeRequest()
    {
        if (idle.empty()) return MakeRequest();
        std::shared_ptr<Request> request = std::move(idle.back());
        idle.pop_back();
        request->impl().Reset();
        return request;
    }
    std::shared_ptr<Request> MakeRequest();
    std::unique_ptr<Request::Impl> NewRecord();

    // Bookkeeping.
    std::array<std::uint32_t, 8> notification_counts{};
    std::uint32_t resets_detected = 0;
    std::uint32_t timeouts = 0;
    std::vector<ErrorLogEntry> error_log;
    std::uint64_t longest_entry_us = 0;  // virtual time of the longest entry-point call
};

// The machine the platform functions of this thread reach (the last of the
// live machines constructed on it), read at every port driver call.
extern constinit thread_local Machine::Impl* active_machine;
[[noreturn]] void NoActiveMachine(const char* caller);
inline Machine::Impl& ActiveMachine(const char* caller)
{
    if (active_machine == nullptr) NoActiveMachine(caller);
    return *active_machine;
}

}  // namespace sim
