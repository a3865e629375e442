// The miniport a simulated machine loads. The simulator is a platform: it
// knows nothing of the driver above it. As the driver names the platform's
// calls and the link picks the platform, the simulator names the miniport
// it loads (LinkedMiniport) and the link picks the miniport: the program
// that puts a driver on this platform defines it (bind/driver_on_sim.cpp
// for the driver of this repository).
#pragma once

#include <cstddef>

#include "platform/scsiport.h"

namespace sim {

using MiniportEntry = ULONG(PORTAPI*)(PVOID DriverObject, PVOID Argument2);

struct Miniport {
    // The image's DriverEntry: called with the system loader's two
    // arguments, it registers with ScsiPortInitialize.
    MiniportEntry driver_entry = nullptr;
    // Puts the image's own globals back as the system loader leaves them:
    // every load is of a fresh image, while in one process the globals
    // outlive a machine. Null: the image keeps none.
    void (*fresh_image)() = nullptr;
    // The DeviceExtensionSize the miniport's registration must name (its
    // adapter record); 0: any size but 0.
    std::size_t extension_size = 0;
};

// Defined by the program, not by sim/: the miniport every Machine loads
// unless SetDriverEntry names another.
Miniport LinkedMiniport();

}  // namespace sim
