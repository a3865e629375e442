// A simulated machine: the port driver, the card, the socket controller,
// the Windows 9x services and the device, on one virtual clock. Tests and
// pcata build one of these, load the driver into it and send requests.
//
// Only one Machine is active per thread at a time: the platform functions
// the driver calls (ScsiPort..., W9x..., Platform...) reach the active one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/scsiport.h"
#include "platform/w9x.h"
#include "sim/bus_timing.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/miniport.h"
#include "sim/trace.h"

namespace sim {

// --- Machine description ---------------------------------------------------

struct SocketWindowSetup {
    bool io0_enabled = false;
    std::uint16_t io0_start = 0;
    bool io1_enabled = false;
    std::uint16_t io1_start = 0;
    std::array<std::uint8_t, 6> timings = {1, 6, 3, 1, 6, 3};
};

enum class SocketControllerKind {
    Absent,        // port 0x3E0 reads 0xFF
    Cirrus,        // 82365SL set with Cirrus chip information and timing registers
    IntelOnly,     // identification 0x82 but no alternating chip information
    OtherVendor,   // identification other than 0x82
};

struct SocketSetup {
    SocketControllerKind kind = SocketControllerKind::Cirrus;
    // What successive reads of the chip information register (0x1F) give,
    // round again after the last; a write to it starts over. Empty: what
    // the kind's chip gives (Cirrus: 0xE2, 0x22, 0xE2, ...; the others the
    // register's fixed value). For chips that answer otherwise: the same
    // value every time, or only bit 7 toggling.
    std::vector<std::uint8_t> chip_information;
    SocketWindowSetup socket_a;  // default: matches nothing
    SocketWindowSetup socket_b;
};

// One memory window as Socket Services reports it.
struct SsWindow {
    std::uint8_t socket = 0;       // BL as returned; bit 0x10 = base in EDI is 32-bit
    std::uint16_t size = 4096;     // CX
    std::uint8_t state = 0x02;     // DH; bit 0x02 = enabled memory window
    std::uint8_t speed = 0x0A;     // DL
    std::uint16_t base_units = 0;  // DI, base in 4096-byte units
    std::uint32_t base32 = 0;      // EDI when socket bit 0x10 is set
    bool fail_get = false;         // GetWindow sets carry
};

struct SsAdapter {
    bool fail_info = false;     // GetSSInfo sets carry
    bool fail_inquire = false;  // InquireAdapter sets carry
    std::uint8_t reported_windows = 0;  // BH from InquireAdapter; 0 = use windows.size()
    bool report_zero_windows = false;   // report BH 0 literally
    std::vector<SsWindow> windows;
};

struct ServicesSetup {
    std::uint16_t config_manager_version = 0x040A;
    std::uint16_t header_signature = 0x4442;  // PlatformAdapterHeader signature
    std::uint32_t device_node = 0x1234;
    bool alloc_conf_fails = false;
    std::uint32_t mem_base = 0xD0000;  // dMemBase[0]
    bool card_services_present = true;  // ReturnSSEntry succeeds
    bool ss_entry_zero = false;         // ...but returns an entry of 0
    std::vector<SsAdapter> adapters;    // Socket Services adapters; GetSSInfo fails past the end
    bool map_phys_fails = false;        // _MapPhysToLinear returns 0
    bool map_phys_all_ones = false;     // _MapPhysToLinear returns 0xFFFFFFFF
    std::uint32_t global_state = 0;     // CONFIGMG 0x57 word
};

struct CardSetup {
    std::uint32_t command_base = 0x170;
    std::uint32_t control_base = 0x376;
    std::uint32_t interrupt_level = 15;
    std::uint32_t interrupt_vector = 15;
    bool window_present = true;         // the card decodes a 4096-byte window
    std::uint8_t window_signature = 0x69;  // byte at offset 0x18
    bool empty = false;  // no device: the bus floats (reads 0xFF)
    // Fault: an interrupt request at every command write, while the device
    // is still busy (what a stale or glitching interrupt line gives), so
    // that the interrupt service meets a busy device.
    bool early_interrupt = false;
};

struct PortSetup {
    bool null_arguments = false;  // ArgumentString is null
    std::string arguments;        // the argument string
    bool copy_entry_code_matches = true;  // the six bytes at ScsiPortReadRegisterBufferUchar+36
    bool copy_entry_code_present = true;  // false: no such code at all (null)
    std::array<std::uint8_t, 16> bios_reset_vector = {0xEA, 0x5B, 0xE0, 0x00, 0xF0};
    bool bios_mappable = true;
    bool map_command_block_fails = false;  // ScsiPortGetDeviceBase returns null for range 0
    bool map_control_block_fails = false;  // ... for range 1
    bool request_records = true;  // SRBs carry a PlatformRequestRecord
    std::uint32_t initialize_result = 0;  // what ScsiPortInitialize's caller sees, 0 = driver's
    std::uint32_t request_timeout_s = 10;  // default TimeOutValue of requests
    // Requests over the miniport's MaximumTransferLength are refused (a
    // test of the driver's own limit lifts this).
    bool enforce_transfer_limit = true;
};

struct MachineConfig {
    PortSetup port;
    CardSetup card;
    SocketSetup socket;
    ServicesSetup services;
    BusSetup bus;  // how long each access to the card takes (sim/bus_timing.h)
    bool trace = false;
};

// --- Requests ---------------------------------------------------------------

// Guard bytes on each side of every buffer the port hands the driver: a
// write to them is a write outside the buffer.
constexpr std::size_t kGuardBytes = 16;

struct RequestSpec {
    std::uint8_t function = SRB_FUNCTION_EXECUTE_SCSI;
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    std::vector<std::uint8_t> cdb;   // CdbLength = size (1..16)
    std::uint32_t flags = 0;         // SRB_FLAGS_DATA_IN / OUT
    std::uint32_t transfer_length = 0;  // DataTransferLength and the DataBuffer size
    std::vector<std::uint8_t> data_out;  // initial DataBuffer contents (padded with 0)
    // false: the bytes past data_out are not cleared but keep what an earlier
    // request left in the reused buffer, as a class driver's own buffer would
    // (bulk reads, whose data fills the buffer anyway).
    bool clear_data = true;
    bool null_data_buffer = false;
    std::uint32_t sense_length = 18;     // 0: SenseInfoBuffer null
    std::vector<std::uint8_t> sense_initial;  // initial sense buffer bytes (default zero)
    std::uint32_t timeout_s = 0;         // 0: the port's default
    // Port driver's request record behind the SRB.
    bool has_record = true;
    std::uint16_t record_timeout[2] = {10, 10};
    std::uint32_t record_byte_count = 0;
};

class Request {
public:
    SCSI_REQUEST_BLOCK& srb();
    bool completed() const;
    std::uint8_t srb_status() const;
    std::uint8_t scsi_status() const;
    std::uint32_t data_transfer_length() const;
    const std::uint8_t* data() const;     // DataBuffer contents
    std::vector<std::uint8_t> Data() const;  // copy of DataBuffer (transfer_length bytes as allocated)
    std::vector<std::uint8_t> Sense() const;
    std::uint16_t record_timeout(int index) const;
    // What a runner of a foreign miniport (emu/) copies to and from its own
    // view of the request: the sizes of the buffers as the port allocated
    // them (guard bytes on both sides, sim/README.md), and the port
    // driver's request record behind the SRB.
    std::size_t data_length() const;
    std::size_t sense_length() const;
    bool has_record() const;
    void set_record_timeout(int index, std::uint16_t value);
    std::uint32_t record_byte_count() const;
    bool start_io_result() const;
    std::uint64_t completed_at_us() const;
    int completions() const;  // how many times it was completed (should be 1)

    struct Impl;
    explicit Request(std::unique_ptr<Impl> impl);
    ~Request();
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct ErrorLogEntry {
    bool with_srb;
    std::uint8_t path_id, target_id, lun;
    std::uint32_t error_code, unique_id;
};

struct LoadResult {
    std::uint32_t driver_entry_status = 0;
    bool hw_init_data_valid = false;  // registration values checked
    std::uint32_t find_adapter_status = 0;
    bool again = true;
    bool initialize_result = false;
    bool disabled_interrupts_routine_ran = false;
};

// A range ScsiPortGetDeviceBase mapped and nobody freed yet.
struct DeviceMapping {
    std::uint64_t physical = 0;
    std::uint32_t length = 0;
    bool io = false;  // asked for in I/O space
};

// --- The machine ------------------------------------------------------------

class Machine {
public:
    explicit Machine(MachineConfig config, std::unique_ptr<AtaBusDevice> device = nullptr);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The full load sequence: DriverEntry, HW_INITIALIZATION_DATA checked,
    // HwFindAdapter with a configuration from the description, HwInitialize,
    // then the CallDisableInterrupts routine with the interrupt masked.
    LoadResult Load();
    // Only DriverEntry and HwFindAdapter (for bring-up tests).
    LoadResult FindAdapterOnly();
    // Run HwInitialize and the deferred routine after FindAdapterOnly.
    bool Initialize();
    // Load another miniport than the one the program links
    // (sim/miniport.h): tests of the port driver itself load small fakes
    // that misbehave on purpose, and emu/ the entry points of a real image.
    // The registration is held to the linked miniport's extension size.
    void SetDriverEntry(std::function<ULONG(PVOID, PVOID)> entry);

    // Submit a request: the port driver calls HwStartIo at once (even while
    // another request is in progress, so busy handling can be tested).
    std::shared_ptr<Request> Submit(const RequestSpec& spec);
    // Drive the clock, delivering interrupts and timers, until the request
    // completes or limit_us of virtual time pass. Returns completed().
    bool Wait(Request& request, std::uint64_t limit_us = 120'000'000);
    // Submit and wait.
    std::shared_ptr<Request> Run(const RequestSpec& spec, std::uint64_t limit_us = 120'000'000);
    // Let virtual time pass, delivering interrupts and timers.
    void RunFor(std::uint64_t us);

    // Call entry points directly, as the port driver would.
    bool CallResetBus(std::uint32_t path_id = 0);
    bool CallAdapterState(bool save_state);
    bool CallInterrupt();  // HwInterrupt now, whatever the line says

    // The device extension: an opaque block of the size the registration
    // named, handed to every entry point (null before the load).
    void* device_extension();
    std::size_t device_extension_size() const;
    PORT_CONFIGURATION_INFORMATION& config_info();
    ACCESS_RANGE& access_range(int index);
    const HW_INITIALIZATION_DATA& registration() const;

    Clock& clock();
    Trace& trace();
    AtaBusDevice* device();
    void SetCardPresent(bool present);  // pull or insert the card: bus floats when pulled
    // Pull the card at the n-th register access from now (0 = next access).
    void PullCardAfterAccesses(std::uint64_t n);
    std::uint64_t register_accesses() const;
    // From the register access with this index on (as register_accesses()
    // counts), every access is a call into the device, none is made in
    // place, and the line is sampled after each; kNever ends that.
    void CallDeviceFrom(std::uint64_t access);
    void SetGlobalState(std::uint32_t word);
    MachineConfig& config();

    // Socket controller registers as they stand (index -> value).
    std::uint8_t socket_register(std::uint8_t index) const;
    void set_socket_register(std::uint8_t index, std::uint8_t value);
    std::vector<std::uint8_t> socket_writes() const;  // indices written, in order
    std::uint32_t socket_port_accesses() const;
    // Socket Services calls made (function codes, in order), SetWindow speeds.
    std::vector<std::uint8_t> ss_calls() const;
    std::vector<std::uint8_t> set_window_speeds() const;
    // The bus timing in force (cycle lengths from the socket controller's
    // registers and the window speed as they stand now).
    const BusTiming& bus() const;
    std::vector<SOCKET_SERVICES_REGS> set_window_calls() const;  // SetWindow registers, in order
    std::uint32_t alloc_conf_calls() const;
    std::uint32_t global_state_queries() const;

    // Window memory (the card's 4096 bytes) and the card's data-path state.
    std::uint8_t* window();
    std::uint8_t data_path_register() const;
    // The interrupt: connected when the configuration kept a level or
    // vector. The controller holds a request from a rising edge of the
    // card's line while the line stays high (see sim/interrupt.h).
    bool interrupt_connected() const;
    bool interrupt_latched() const;  // a request is held
    bool interrupt_line() const;     // the card's line as the controller last saw it
    // Acknowledges that found the line already fallen (not passed on).
    std::uint64_t spurious_interrupts() const;

    // Port driver bookkeeping.
    std::vector<DeviceMapping> device_mappings() const;  // in the order mapped
    const std::vector<ErrorLogEntry>& error_log() const;
    std::vector<std::string> violations() const;  // manners and protocol violations
    std::uint32_t notifications(SCSI_NOTIFICATION_TYPE type) const;
    std::uint32_t reset_detected() const;
    std::uint32_t timeouts() const;  // requests the port timed out (HwResetBus called)
    bool timer_armed() const;
    std::uint64_t timer_due_us() const;
    // The most virtual time one entry-point call has spent (nested calls
    // of the deferred routines each count on their own), since the load or
    // the last ClearLongestEntry(). Kept with the trace off as well.
    std::uint64_t longest_entry_us() const;
    void ClearLongestEntry();

    // --- For a runner of a foreign miniport (emu/) and tests of the port ---
    // The request the port holds behind an SRB (outstanding, or one of the
    // completed ones it keeps), or null.
    Request* FindRequest(const SCSI_REQUEST_BLOCK* srb);
    // Records a violation of the port driver's manners found outside it.
    void ReportViolation(std::string text);
    // The address ScsiPortGetDeviceBase hands out for an I/O port, through
    // which the port accessors reach it.
    static PUCHAR IoPortAddress(std::uint32_t port);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A device that only answers the drive/head read-back (what an empty
// adapter with a passive device shows); everything else reads 0.
std::unique_ptr<AtaBusDevice> MakeEchoDevice();

}  // namespace sim
