// A small port driver of our own for the bare-metal platform: it loads the
// miniport, runs requests one at a time, delivers IRQ 15 between entry
// points and runs the RequestTimerCall routine on the PIT-calibrated clock.
#pragma once

#include "frame/adapter.h"
#include "platform/scsiport.h"

namespace metal {

struct PlatformSettings {
    bool emulate_window = false;  // offer a memory window whose copies go through the data register
    bool hide_lba = false;        // clear IDENTIFY DEVICE word 49 bit 9 as it is read: forces CHS
};

struct LoadOutcome {
    ULONG driver_entry = 0;
    ULONG find_adapter = 0;
    BOOLEAN initialized = 0;
    bool interrupt_connected = false;
};

LoadOutcome LoadDriver(char* arguments, const PlatformSettings& settings);
AdapterRecord* Adapter();
const PORT_CONFIGURATION_INFORMATION& Config();

struct Request {
    SCSI_REQUEST_BLOCK srb;
    UCHAR sense[18];
    bool completed;
    // The port driver's own record of the request: its time-out counts and
    // the byte count it was submitted with.
    USHORT timeouts[2];
    ULONG byte_count;
};

// Builds an SRB for the CDB and runs it to completion (or its time-out).
// Returns the SRB status.
UCHAR Execute(Request& request, const UCHAR* cdb, UCHAR cdb_length, void* data, ULONG length,
              ULONG flags, ULONG timeout_s = 20);
UCHAR ExecuteFunction(Request& request, UCHAR function, ULONG timeout_s = 20);

ULONG ResetsDetected();
ULONG ErrorLogEntries();
ULONG InterruptsDelivered();

}  // namespace metal
