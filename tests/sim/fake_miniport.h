// A small miniport of the tests' own, loaded into sim::Machine in place of
// the driver, and a scripted device. Each entry point does the plain right
// thing by default; a test replaces one hook to make it misbehave on purpose
// and proves that the port driver model notices.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/scsiport.h"
#include "platform/w9x.h"
#include "frame/adapter.h"
#include "sim/machine.h"

namespace fake {

// What the fake keeps in the device extension (the registered size is the
// adapter record's, so the block is large enough).
struct Extension {
    PUCHAR command;
    PUCHAR control;
    PSCSI_REQUEST_BLOCK current;
    int interrupts;
    int timers;
    int resets;
    int disabled_routine_runs;
};

struct Hooks {
    std::function<void(HW_INITIALIZATION_DATA&)> registration;
    std::function<ULONG(Extension*, char* args, PORT_CONFIGURATION_INFORMATION*, BOOLEAN* again)> find_adapter;
    std::function<BOOLEAN(Extension*)> initialize;
    std::function<void(Extension*)> disabled_routine;
    std::function<BOOLEAN(Extension*, PSCSI_REQUEST_BLOCK)> start_io;
    std::function<BOOLEAN(Extension*)> interrupt;
    std::function<BOOLEAN(Extension*, ULONG)> reset_bus;
    std::function<void(Extension*)> timer;
    std::vector<std::string> calls;  // entry points in the order they ran
};

inline Hooks& hooks()
{
    static Hooks h;
    return h;
}

inline Extension* Ext(PVOID p) { return static_cast<Extension*>(p); }

// The plain right behaviour of each entry point.
inline ULONG DefaultFindAdapter(Extension* e, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again)
{
    ACCESS_RANGE* command = ConfigAccessRange(config, 0);
    ACCESS_RANGE* control = ConfigAccessRange(config, 1);
    e->command = static_cast<PUCHAR>(ScsiPortGetDeviceBase(
        e, config->AdapterInterfaceType, config->SystemIoBusNumber,
        ScsiPortConvertUlongToPhysicalAddress(static_cast<ULONG>(command->RangeStart)), 8, TRUE));
    e->control = static_cast<PUCHAR>(ScsiPortGetDeviceBase(
        e, config->AdapterInterfaceType, config->SystemIoBusNumber,
        ScsiPortConvertUlongToPhysicalAddress(static_cast<ULONG>(control->RangeStart)), 2, TRUE));
    if (e->control) {
        ScsiPortWritePortUchar(e->control + 1, 0x58);
        ScsiPortWritePortUchar(e->control + 1, 0x50);
    }
    config->InterruptMode = Latched;
    *again = FALSE;
    return SP_RETURN_FOUND;
}

inline void CompleteCurrent(Extension* e, UCHAR status)
{
    PSCSI_REQUEST_BLOCK srb = e->current;
    e->current = nullptr;
    srb->SrbStatus = status;
    ScsiPortNotification(RequestComplete, e, srb);
    ScsiPortNotification(NextRequest, e);
}

inline BOOLEAN DefaultInterrupt(Extension* e)
{
    ++e->interrupts;
    if (e->command) ScsiPortReadPortUchar(e->command + 7);  // acknowledge
    if (e->current == nullptr) return FALSE;
    CompleteCurrent(e, SRB_STATUS_SUCCESS);
    return TRUE;
}

inline BOOLEAN DefaultResetBus(Extension* e, ULONG)
{
    ++e->resets;
    if (e->current) {
        ScsiPortCompleteRequest(e, e->current->PathId, e->current->TargetId, e->current->Lun,
                                SRB_STATUS_BUS_RESET);
        e->current = nullptr;
        ScsiPortNotification(NextRequest, e);
    }
    return TRUE;
}

// Trampolines: plain function pointers for the registration.
inline BOOLEAN DisabledRoutine(PVOID p)
{
    hooks().calls.push_back("disabled");
    ++Ext(p)->disabled_routine_runs;
    if (hooks().disabled_routine) hooks().disabled_routine(Ext(p));
    return TRUE;
}
inline BOOLEAN Initialize(PVOID p)
{
    hooks().calls.push_back("initialize");
    if (hooks().initialize) return hooks().initialize(Ext(p));
    ScsiPortNotification(CallDisableInterrupts, p, DisabledRoutine);
    return TRUE;
}
inline ULONG FindAdapter(PVOID p, PVOID, PVOID, char* args, PPORT_CONFIGURATION_INFORMATION config,
                         BOOLEAN* again)
{
    hooks().calls.push_back("find");
    if (hooks().find_adapter) return hooks().find_adapter(Ext(p), args, config, again);
    return DefaultFindAdapter(Ext(p), args, config, again);
}
inline BOOLEAN StartIo(PVOID p, PSCSI_REQUEST_BLOCK srb)
{
    hooks().calls.push_back("startio");
    if (hooks().start_io) return hooks().start_io(Ext(p), srb);
    Extension* e = Ext(p);
    if (e->current) {  // one at a time: the newcomer is refused as busy
        srb->SrbStatus = SRB_STATUS_BUSY;
        ScsiPortNotification(RequestComplete, p, srb);
        return FALSE;
    }
    e->current = srb;  // completed by the interrupt
    return TRUE;
}
inline BOOLEAN Interrupt(PVOID p)
{
    hooks().calls.push_back("interrupt");
    if (hooks().interrupt) return hooks().interrupt(Ext(p));
    return DefaultInterrupt(Ext(p));
}
inline BOOLEAN ResetBus(PVOID p, ULONG path)
{
    hooks().calls.push_back("reset");
    if (hooks().reset_bus) return hooks().reset_bus(Ext(p), path);
    return DefaultResetBus(Ext(p), path);
}
inline BOOLEAN AdapterState(PVOID, PVOID, BOOLEAN)
{
    hooks().calls.push_back("state");
    return TRUE;
}
inline void Timer(PVOID p)
{
    hooks().calls.push_back("timer");
    ++Ext(p)->timers;
    if (hooks().timer) hooks().timer(Ext(p));
}

inline HW_INITIALIZATION_DATA Registration()
{
    HW_INITIALIZATION_DATA d;
    std::memset(&d, 0, sizeof d);
    d.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE;
    d.AdapterInterfaceType = PCMCIABus;
    d.HwInitialize = Initialize;
    d.HwStartIo = StartIo;
    d.HwInterrupt = Interrupt;
    d.HwFindAdapter = FindAdapter;
    d.HwResetBus = ResetBus;
    d.HwAdapterState = AdapterState;
    d.DeviceExtensionSize = sizeof(AdapterRecord);
    d.SpecificLuExtensionSize = 4;
    d.NumberOfAccessRanges = 4;
    d.MapBuffers = TRUE;
    return d;
}

inline ULONG DriverEntry(PVOID argument1, PVOID argument2)
{
    HW_INITIALIZATION_DATA d = Registration();
    if (hooks().registration) hooks().registration(d);
    return ScsiPortInitialize(argument1, argument2, &d, nullptr);
}

// A device whose registers, data and interrupt line the test drives.
class TestDevice final : public sim::AtaBusDevice {
public:
    void AttachClock(const sim::Clock* clock) override { clock_ = clock; }
    std::uint8_t ReadRegister(int reg) override
    {
        if (reg == sim::kRegStatus) line_ = false;  // a status read acknowledges
        return reg == sim::kRegStatus ? status : regs[reg];
    }
    void WriteRegister(int reg, std::uint8_t value) override { regs[reg] = value; }
    std::uint8_t ReadAltStatus() override { return status; }
    void WriteDeviceControl(std::uint8_t value) override { device_control = value; }
    std::uint16_t ReadData() override
    {
        ++single_reads;
        return next_word++;
    }
    void WriteData(std::uint16_t word) override { written.push_back(word); }
    void ReadDataBlock(std::uint8_t* bytes, std::size_t n) override
    {
        ++block_reads;
        for (std::size_t i = 0; i < n; ++i, ++next_word) {
            bytes[2 * i] = static_cast<std::uint8_t>(next_word);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(next_word >> 8);
        }
    }
    void WriteDataBlock(const std::uint8_t* bytes, std::size_t n) override
    {
        ++block_writes;
        for (std::size_t i = 0; i < n; ++i) written.push_back(static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
    }
    bool InterruptLine() override
    {
        if (clock_ && clock_->Now() >= raise_at) {
            line_ = true;
            raise_at = sim::kNever;
        }
        return line_;
    }
    std::uint64_t NextEventTime() override { return raise_at; }
    const char* Kind() const override { return "test"; }

    void RaiseLine() { line_ = true; }
    void DropLine() { line_ = false; }

    std::array<std::uint8_t, 8> regs{};
    std::uint8_t status = 0x50;
    std::uint8_t device_control = 0;
    std::uint64_t raise_at = sim::kNever;  // the line rises at this virtual time
    std::uint16_t next_word = 0x0100;
    std::vector<std::uint16_t> written;
    int single_reads = 0;
    int block_reads = 0;
    int block_writes = 0;

private:
    const sim::Clock* clock_ = nullptr;
    bool line_ = false;
};

// A machine with the fake miniport in place of the driver and a test
// device behind the card.
class Port : public ::testing::Test {
protected:
    void SetUp() override { hooks() = Hooks{}; }

    sim::Machine& Make(sim::MachineConfig config = {})
    {
        // The port's own rules against exact virtual times: register
        // accesses take no bus time here (tests/sim/bus_test.cpp times them).
        config.bus.enabled = false;
        auto device = std::make_unique<TestDevice>();
        dev = device.get();
        machine = std::make_unique<sim::Machine>(std::move(config), std::move(device));
        machine->SetDriverEntry(DriverEntry);
        return *machine;
    }
    sim::Machine& Loaded(sim::MachineConfig config = {})
    {
        Make(std::move(config));
        machine->Load();
        return *machine;
    }
    Extension* ext() { return Ext(machine->device_extension()); }
    bool HasViolation(const std::string& part) const
    {
        for (const std::string& v : machine->violations()) {
            if (v.find(part) != std::string::npos) return true;
        }
        return false;
    }
    static sim::RequestSpec Tur()
    {
        sim::RequestSpec spec;
        spec.cdb = {0x00, 0, 0, 0, 0, 0};
        return spec;
    }

    TestDevice* dev = nullptr;
    std::unique_ptr<sim::Machine> machine;
};

// The violations as one string, for failure messages.
inline std::string Joined(const std::vector<std::string>& list)
{
    std::string out;
    for (const std::string& s : list) out += s + "\n";
    return out;
}

}  // namespace fake
