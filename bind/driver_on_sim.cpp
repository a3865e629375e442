// The driver on the simulated platform: the one place that knows both. The
// simulator loads the miniport the program links (sim/miniport.h); every
// executable that runs the driver on the simulator links this file (CMake:
// pcata_driver_on_sim), the driver library and the simulator's library.
#include <cstring>

#include "frame/driver.h"
#include "sim/miniport.h"

namespace {

// A fresh image: the driver-globals start as the loader leaves them.
void FreshImage()
{
    std::memset(ModeBuffer, 0, sizeof ModeBuffer);
    FixedGeometryPlatform = 0;
}

}  // namespace

sim::Miniport sim::LinkedMiniport() { return {DriverEntry, FreshImage, sizeof(AdapterRecord)}; }
