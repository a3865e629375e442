// The Windows 9x virtual-device services the driver calls: VMM
// _MapPhysToLinear, the Configuration Manager, Card Services and, through
// ReturnSSEntry, Socket Services. They answer from the machine description
// (read live, so a test may change it between calls) and record the calls.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/w9x.h"
#include "sim/monitor.h"

namespace sim {

struct ServicesSetup;
class Card;

class Services {
public:
    Services(ServicesSetup& setup, Card& card, Monitor& monitor);

    ULONG_PTR MapPhysToLinear(ULONG phys, ULONG length, ULONG flags);
    USHORT GetVersion() const;
    ULONG GetAllocLogConf(CMCONFIG* config, ULONG devnode, ULONG flags, std::uint32_t command_base,
                          std::uint32_t control_base, std::uint32_t irq);
    ULONG GetGlobalState(ULONG* word, ULONG flags);
    BOOLEAN CardServices(UCHAR function, USHORT handle, PVOID pointer, USHORT arg_length, PVOID args,
                         ULONG_PTR* esi_out);
    BOOLEAN SocketServices(ULONG_PTR entry, SOCKET_SERVICES_REGS* regs);

    const std::vector<std::uint8_t>& ss_calls() const { return ss_calls_; }
    const std::vector<std::uint8_t>& set_window_speeds() const { return set_window_speeds_; }
    const std::vector<SOCKET_SERVICES_REGS>& set_window_regs() const { return set_window_regs_; }
    std::uint32_t global_state_queries() const { return global_state_queries_; }
    std::uint32_t alloc_conf_calls() const { return alloc_conf_calls_; }

private:
    ServicesSetup& setup_;
    Card& card_;
    Monitor& monitor_;
    std::vector<std::uint8_t> ss_calls_;
    std::vector<std::uint8_t> set_window_speeds_;
    std::vector<SOCKET_SERVICES_REGS> set_window_regs_;
    std::uint32_t global_state_queries_ = 0;
    std::uint32_t alloc_conf_calls_ = 0;
};

// The Socket Services entry that ReturnSSEntry hands out.
constexpr ULONG_PTR kSocketServicesEntry = 0x5EE70000;

}  // namespace sim
