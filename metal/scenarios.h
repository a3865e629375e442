// Scenarios run inside QEMU against its own IDE disk and ATAPI CD-ROM.
#pragma once

#include <cstdint>

#include "metal/port.h"

namespace metal {

struct ScenarioContext {
    char* options;  // the driver's argument string
    PlatformSettings settings;
    std::uint32_t seed;  // disk write pattern
};

bool RunCdScenario(const ScenarioContext& context);
bool RunCdChangeScenario(const ScenarioContext& context);
bool RunDiskScenario(const ScenarioContext& context);

// The disk pattern the host checks the image against: 32-bit words of a
// xorshift sequence seeded by the seed and the block address.
std::uint32_t PatternWord(std::uint32_t seed, std::uint32_t lba, std::uint32_t index);

}  // namespace metal
