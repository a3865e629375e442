// Holds the runner's view of the 32-bit structures to the image's own: a
// field added to the adapter record, or a layout that moves, fails the build
// of the image here.
#include <cstddef>

#include "frame/adapter.h"
#include "platform/scsiport.h"
#include "win9x/layout32.h"

#define WIN9X_SAME_FIELD(type, mirror, name)                                                 \
    static_assert(offsetof(type, name) == offsetof(mirror, name), #type " " #name " moved"); \
    static_assert(sizeof(type::name) == sizeof(mirror::name), #type " " #name " resized");

#define WIN9X_SAME_RECORD_FIELD(name, kind) WIN9X_SAME_FIELD(AdapterRecord, win9x::AdapterRecord32, name)
WIN9X_RECORD_FIELDS(WIN9X_SAME_RECORD_FIELD)
static_assert(sizeof(AdapterRecord) == sizeof(win9x::AdapterRecord32), "the adapter record changed");

WIN9X_SAME_FIELD(SCSI_REQUEST_BLOCK, win9x::Srb32, DataBuffer)
WIN9X_SAME_FIELD(SCSI_REQUEST_BLOCK, win9x::Srb32, SenseInfoBuffer)
WIN9X_SAME_FIELD(SCSI_REQUEST_BLOCK, win9x::Srb32, Cdb)
static_assert(sizeof(SCSI_REQUEST_BLOCK) == sizeof(win9x::Srb32));

WIN9X_SAME_FIELD(HW_INITIALIZATION_DATA, win9x::HwInitializationData32, HwAdapterState)
WIN9X_SAME_FIELD(HW_INITIALIZATION_DATA, win9x::HwInitializationData32, DeviceId)

WIN9X_SAME_FIELD(PORT_CONFIGURATION_INFORMATION, win9x::PortConfiguration32, AccessRanges)
WIN9X_SAME_FIELD(PORT_CONFIGURATION_INFORMATION, win9x::PortConfiguration32, MaximumNumberOfTargets)
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == sizeof(win9x::PortConfiguration32));
