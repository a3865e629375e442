// The whole stack on either build of the driver: the host build linked into
// the simulator, or the real 32-bit image run under emulation behind the
// same simulated port driver. Scenario tests take the build as a parameter
// and hold both to the same expectations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/runner.h"
#include "sim/devices/devices.h"
#include "sim/machine.h"

namespace image_test {

enum class Build { Host, Image };

inline std::string BuildName(const testing::TestParamInfo<Build>& info)
{
    return info.param == Build::Host ? "HostBuild" : "Image";
}

inline std::string ImagePath(const std::string& name = "pcata.mpd")
{
    return std::string(PCATA_IMAGE_DIR) + "/" + name;
}

// A machine with the driver of the chosen build loaded into it.
struct Stack {
    Stack(Build build, sim::MachineConfig config, std::unique_ptr<sim::AtaBusDevice> device,
          emu::RunnerOptions options = {})
        : machine(std::move(config), std::move(device))
    {
        if (build == Build::Image) runner = std::make_unique<emu::Runner>(machine, ImagePath(), options);
    }
    sim::Machine machine;
    std::unique_ptr<emu::Runner> runner;  // destroyed before the machine
};

inline sim::RequestSpec Cdb(std::vector<std::uint8_t> cdb, std::uint32_t flags = 0, std::uint32_t length = 0)
{
    sim::RequestSpec spec;
    spec.cdb = std::move(cdb);
    spec.flags = flags;
    spec.transfer_length = length;
    return spec;
}

inline sim::RequestSpec Read10(std::uint32_t lba, std::uint16_t blocks, std::uint32_t block_size)
{
    return Cdb({0x28, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
                static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
                static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0},
               0x40 /* SRB_FLAGS_DATA_IN */, blocks * block_size);
}

inline sim::RequestSpec Write10(std::uint32_t lba, const std::vector<std::uint8_t>& data, std::uint32_t block_size)
{
    const auto blocks = static_cast<std::uint16_t>(data.size() / block_size);
    sim::RequestSpec spec = Cdb({0x2A, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
                                 static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
                                 static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0},
                                0x80 /* SRB_FLAGS_DATA_OUT */, static_cast<std::uint32_t>(data.size()));
    spec.data_out = data;
    return spec;
}

// Bytes whose every 32-bit word holds its own offset (plus a seed).
inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t word = static_cast<std::uint32_t>(i / 4) * 4 + seed;
        bytes[i] = static_cast<std::uint8_t>(word >> (8 * (i % 4)));
    }
    return bytes;
}

}  // namespace image_test
