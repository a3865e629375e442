/*
 * Answers the driver's service calls from the shared machine setup and reports misuse to the
 * monitor. The configuration calls describe the card's memory window, ports and interrupt, and the
 * card services call hands out the entry value that the socket services call then insists on.
 * Window calls work directly on the adapters held in the setup, so a speed stored by one call is
 * what the next query returns. Call counters and logs grow as calls arrive, refused ones mostly
 * included.
 */
#include "sim/services.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/card.h"
#include "sim/machine.h"

namespace sim {

namespace {

constexpr ULONG kCrInvalidDevnode = 0x05;
constexpr ULONG kCrFailure = 0x13;
constexpr ULONG kCrInvalidPointer = 0x03;
constexpr USHORT kSsEntryArgument = 3;  // ReturnSSEntry's argument: the entry kind
constexpr USHORT kInquireAdapterLength = 14;

}  // namespace

Services::Services(ServicesSetup& setup, Card& card, Monitor& monitor)
    : setup_(setup), card_(card), monitor_(monitor)
{
}

ULONG_PTR Services::MapPhysToLinear(ULONG phys, ULONG length, ULONG flags)
{
    (void)flags;
    // The forced failures come before any look at the arguments, and zero wins over all ones when
    // both are set.
    if (setup_.map_phys_fails) return 0;
    if (setup_.map_phys_all_ones) return 0xFFFFFFFFu;
    // Only the card's window is behind this physical range; a request for
    // more than its 4096 bytes cannot be honoured.
    if (card_.window() != nullptr && phys == setup_.mem_base && length <= kWindowSize && length != 0) {
        // The base must match exactly: mem_base + 0x100 yields 0 although it lies inside the
        // window.
        return reinterpret_cast<ULONG_PTR>(card_.window());
    }
    return 0;
}

USHORT Services::GetVersion() const { return setup_.config_manager_version; }

ULONG Services::GetAllocLogConf(CMCONFIG* config, ULONG devnode, ULONG flags,
                                std::uint32_t command_base, std::uint32_t control_base,
                                std::uint32_t irq)
{
    (void)flags;
    // Counted before the checks, so refused calls count too.
    ++alloc_conf_calls_;
    if (config == nullptr) {
        monitor_.Violation("_CONFIGMG_Get_Alloc_Log_Conf without a CMCONFIG buffer");
        return kCrInvalidPointer;
    }
    if (setup_.alloc_conf_fails) return kCrFailure;
    if (devnode != setup_.device_node) return kCrInvalidDevnode;
    // Built in a zeroed local and copied whole, so unused entries reach the caller as zero and the
    // error returns above leave its buffer untouched.
    CMCONFIG c;
    std::memset(&c, 0, sizeof c);
    // A base of 0 stands for no memory window: count and length become 0 with it, while the ports
    // and the interrupt are still reported.
    c.wNumMemWindows = setup_.mem_base != 0 ? 1 : 0;
    c.dMemBase[0] = setup_.mem_base;
    c.dMemLength[0] = setup_.mem_base != 0 ? kWindowSize : 0;
    c.wNumIOPorts = 2;
    c.wIOPort_Base[0] = static_cast<USHORT>(command_base);
    c.wIOPort_Length[0] = 8;
    c.wIOPort_Base[1] = static_cast<USHORT>(control_base);
    c.wIOPort_Length[1] = 2;
    c.wNumIRQs = 1;
    c.bIRQRegisters[0] = static_cast<UCHAR>(irq);
    std::memcpy(config, &c, sizeof c);
    return CR_SUCCESS;
}

ULONG Services::GetGlobalState(ULONG* word, ULONG flags)
{
    (void)flags;
    ++global_state_queries_;
    if (word == nullptr) {
        monitor_.Violation("CONFIGMG service 0x57 without a word to fill");
        return kCrInvalidPointer;
    }
    *word = setup_.global_state;
    return CR_SUCCESS;
}

BOOLEAN Services::CardServices(UCHAR function, USHORT handle, PVOID pointer, USHORT arg_length,
                               PVOID args, ULONG_PTR* esi_out)
{
    (void)pointer;
    if (!setup_.card_services_present) return TRUE;
    if (function != CS_RETURN_SS_ENTRY) return TRUE;  // nothing else is offered
    USHORT kind = 0;
    // With fewer than two bytes nothing is read, kind stays 0 and the next test refuses the call.
    if (args != nullptr && arg_length >= 2) std::memcpy(&kind, args, 2);
    if (handle != 0 || arg_length != 2 || kind != kSsEntryArgument || esi_out == nullptr) {
        return TRUE;  // bad arguments: carry set
    }
    *esi_out = setup_.ss_entry_zero ? 0 : kSocketServicesEntry;
    // Still success when ss_entry_zero stored a zero entry; SocketServices then refuses calls
    // while that flag is set.
    return FALSE;
}

BOOLEAN Services::SocketServices(ULONG_PTR entry, SOCKET_SERVICES_REGS* regs)
{
    if (regs == nullptr) {
        monitor_.Violation("Socket Services called without registers");
        return TRUE;
    }
    if (entry != kSocketServicesEntry || setup_.ss_entry_zero || !setup_.card_services_present) {
        monitor_.Violation("Socket Services called through an entry Card Services never gave");
        return TRUE;
    }
    // Logged ahead of the adapter and function checks, so calls they refuse appear here, but calls
    // through a wrong entry do not.
    ss_calls_.push_back(regs->AH);
    const std::size_t adapter = regs->AL;
    SsAdapter* a = adapter < setup_.adapters.size() ? &setup_.adapters[adapter] : nullptr;
    switch (regs->AH) {
    case SS_GET_SS_INFO:
        return (a == nullptr || a->fail_info) ? TRUE : FALSE;
    case SS_INQUIRE_ADAPTER: {
        if (a == nullptr || a->fail_inquire || regs->Buffer == nullptr) return TRUE;
        USHORT length = 0;
        // The caller passes the buffer length in the buffer's own first word.
        std::memcpy(&length, regs->Buffer, 2);
        if (length != kInquireAdapterLength) return TRUE;
        // The reported count may differ from the real list: with 5 windows and reported_windows
        // 10, BH is 10, yet SS_GET_WINDOW still refuses index 5.
        if (a->report_zero_windows) {
            regs->BH = 0;
        } else if (a->reported_windows != 0) {
            regs->BH = a->reported_windows;
        } else {
            regs->BH = static_cast<UCHAR>(a->windows.size());
        }
        return FALSE;
    }
    case SS_GET_WINDOW: {
        if (a == nullptr || regs->BH >= a->windows.size()) return TRUE;
        const SsWindow& w = a->windows[regs->BH];
        if (w.fail_get) return TRUE;
        regs->BL = w.socket;
        regs->CX = w.size;
        regs->DH = w.state;
        regs->DL = w.speed;
        // Bit 0x10 of the socket byte selects which base is returned; DI carries only its low 16
        // bits.
        regs->EDI = (w.socket & 0x10) ? w.base32 : w.base_units;
        regs->DI = static_cast<USHORT>(regs->EDI);
        return FALSE;
    }
    case SS_SET_WINDOW: {
        if (a == nullptr || regs->BH >= a->windows.size()) return TRUE;
        SsWindow& w = a->windows[regs->BH];
        set_window_speeds_.push_back(regs->DL);
        set_window_regs_.push_back(*regs);
        // Only the speed takes effect; the other registers are kept in the log alone.
        w.speed = regs->DL;
        return FALSE;
    }
    default:
        return TRUE;
    }
}

}  // namespace sim
