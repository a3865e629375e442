// Serving the device through the driver: the export on the simulator, and
// nbdkit with the plugin driven by standard block clients. Every nbdkit run
// uses --run, so the server lives exactly as long as the client command.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tool_runner.h"
#include "support/sg_door.h"

namespace nbd_test {

using pcata_test::Quote;
using pcata_test::TempDir;
using sgdoor_test::Has;

constexpr sgdoor_test::Tool kNbdkit{"nbdkit", "nbdkit"};
constexpr sgdoor_test::Tool kNbdcopy{"nbdcopy", "libnbd-bin"};
constexpr sgdoor_test::Tool kNbdinfo{"nbdinfo", "libnbd-bin"};
constexpr sgdoor_test::Tool kQemuImg{"qemu-img", "qemu-utils"};
constexpr sgdoor_test::Tool kQemuIo{"qemu-io", "qemu-utils"};

inline std::string Plugin() { return std::string(PCATA_BINARY_DIR) + "/pcata-nbdkit.so"; }

// nbdkit as a command line: with the sanitizers' runtimes preloaded when
// the plugin was built with them (and only for nbdkit, not its clients).
inline std::string Nbdkit()
{
#ifdef PCATA_NBDKIT_PRELOAD
    return "env LD_PRELOAD=" + Quote(PCATA_NBDKIT_PRELOAD) + " ASAN_OPTIONS=detect_leaks=0 nbdkit";
#else
    return "nbdkit";
#endif
}

// Skips unless nbdkit, the plugin and the named clients are all there.
#define SKIP_WITHOUT_NBD(...)                                                                               \
    do {                                                                                                    \
        SKIP_WITHOUT(nbd_test::kNbdkit, ##__VA_ARGS__);                                                     \
        if (!std::filesystem::exists(nbd_test::Plugin()))                                                   \
            GTEST_SKIP() << "the nbdkit plugin was not built (package nbdkit-plugin-dev); "                 \
                            "scripts/install-deps.sh installs it";                                          \
    } while (0)

struct Outcome {
    int code = -1;
    std::string out;  // stdout and stderr together
};

// Runs a shell command in dir; what it printed and its exit status.
inline Outcome Shell(const std::string& command, const std::string& dir)
{
    TempDir io;
    const std::string line = "cd " + Quote(dir) + " && ( " + command + " ) >" + Quote(io / "out") + " 2>&1";
    const int status = std::system(line.c_str());
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = pcata_test::ReadFile(io / "out");
    return r;
}

// nbdkit with the plugin on a private socket, running client (which sees
// the server as $uri); nbdkit's own log is part of the output.
inline Outcome Served(const std::vector<std::string>& parameters, const std::string& client, const std::string& dir)
{
    std::string command = Nbdkit() + " -U - " + Quote(Plugin());
    for (const auto& p : parameters) command += " " + Quote(p);
    return Shell(command + " --run " + Quote("unset LD_PRELOAD ASAN_OPTIONS; " + client), dir);
}

}  // namespace nbd_test
