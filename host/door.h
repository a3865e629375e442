// The doors through which other programs reach the device. The tool starts
// a door through these calls; each door's own library defines them, so that
// the tool never includes a door and no door includes the tool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/session.h"

namespace pcata {

// One request the SCSI generic door carried through the driver.
struct SgServed {
    std::vector<std::uint8_t> cdb;
    int error = 0;       // the errno the door gave the caller, 0 if it ran
    ScsiResult result;   // what came back (without its data)
};

struct SgDoorRun {
    std::vector<std::string> command;  // the program and its arguments
    // A path the door answers for as the drive (/dev/sr5), or empty.
    std::string drive_name;
    // The requests served, in order; at most this many are kept (the count
    // goes on).
    static constexpr std::size_t kServedKept = 10000;
    std::vector<SgServed> served;
    std::uint64_t served_count = 0;
    int wait_status = 0;  // as waitpid gives it
};

// Runs run.command with the SCSI generic door preloaded and serves its
// requests through the session until it exits. Throws ToolError when the
// door cannot be set up (its library missing, no socket, no fork).
void RunSgDoor(Session& session, SgDoorRun& run);

// The device as a block export would serve it, in one line ("disk, 64 MiB,
// read-write"); throws ToolError when it cannot be served. The session is
// released before the call returns, so that the export's own process can
// open the image.
std::string DescribeBlockExport(std::unique_ptr<Session> session);

}  // namespace pcata
