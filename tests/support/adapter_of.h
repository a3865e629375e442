// The driver's adapter record inside a simulated machine, for the tests
// (and fuzz targets) that look into it. The simulator knows the device
// extension only as a block of the size the driver registered; this checks
// the size and gives the block as the record.
#pragma once

#include <stdexcept>

#include "frame/adapter.h"
#include "sim/machine.h"

inline AdapterRecord& AdapterOf(sim::Machine& machine)
{
    if (machine.device_extension() == nullptr || machine.device_extension_size() < sizeof(AdapterRecord)) {
        throw std::logic_error("no adapter record: the driver is not loaded");
    }
    return *static_cast<AdapterRecord*>(machine.device_extension());
}
