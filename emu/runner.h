// Runs the real 32-bit driver image under CPU emulation (Unicorn, x86-32)
// behind the simulator's port driver: the image's registered entry points
// become the machine's miniport, and its imports, int 20h services and
// in/out instructions are answered by the same simulated port driver,
// card, socket controller and services the host build links against.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/pe.h"
#include "sim/machine.h"

namespace emu {

// The image did something the runner stops it for: an access outside its
// memory, a call to an import or an int 20h service nobody serves, or no
// return within the watchdog's time. The text is one line naming the guest
// address and the last import the image called.
class ImageFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RunnerOptions {
    // Wall-clock time one entry point (with everything it calls) may take.
    std::uint32_t watchdog_ms = 10000;
};

struct RunnerStats {
    std::uint64_t entry_calls = 0;   // entry points called in the image
    std::uint64_t import_calls = 0;  // imports the image called
    std::uint64_t service_calls = 0; // int 20h services
    std::uint64_t port_instructions = 0;  // in/out to the socket controller
};

class Runner {
public:
    // Loads the image and makes it the machine's miniport (before Load()).
    // Throws ImageError when the file cannot be loaded.
    Runner(sim::Machine& machine, const std::string& path, RunnerOptions options = {});
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Puts the image back as it stood just after the load (its memory, the
    // processor's registers, the runner's own records of the machine) and
    // makes it the miniport of another machine, not yet loaded: one image
    // serves machine after machine without being read and loaded again.
    // Not while an entry point of the image runs.
    void Reattach(sim::Machine& machine);

    const PeImage& image() const;
    std::uint32_t load_address() const;  // where the image sits in guest memory
    const RunnerStats& stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The names of the port driver calls the runner serves.
const std::vector<std::string>& ServedImports();

// The image as the runner lays it out in guest memory, without starting an
// emulator: sections placed, relocations applied, each import bound to its
// stub. Refuses (ImageError) every image the runner refuses at load.
std::vector<std::uint8_t> LayOutImage(const PeImage& pe);

}  // namespace emu
