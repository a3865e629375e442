/*
 * Carries one SG request through a Session and translates the outcome into the host, driver and
 * SCSI status fields of an SG reply. ServeSgRequest checks the request, builds a ScsiCommand,
 * executes it and fills the reply; HostStatusFor separates failures on the way to the device from
 * those the device reports itself. SgDoorLibrary stands apart from that path and finds the shared
 * library on disk.
 */
#include "tools/pcata/sg_server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace pcata {

std::uint8_t HostStatusFor(std::uint8_t srb_status)
{
    // The mask drops the two flag bits above the status code (autosense valid, queue frozen), so
    // 0x84 is handled as 0x04.
    switch (srb_status & 0x3F) {
    case SRB_STATUS_SUCCESS:
    case SRB_STATUS_DATA_OVERRUN:
    case SRB_STATUS_ERROR: return kDidOk;
    case SRB_STATUS_SELECTION_TIMEOUT:
    case SRB_STATUS_NO_DEVICE: return kDidNoConnect;
    case SRB_STATUS_TIMEOUT: return kDidTimeOut;
    case SRB_STATUS_BUS_RESET: return kDidReset;
    case SRB_STATUS_ABORTED: return kDidAbort;
    case SRB_STATUS_BUSY: return kDidBusBusy;
    default: return kDidError;  // BAD_FUNCTION, INVALID_REQUEST, phase failures
    }
}

SgReply ServeSgRequest(Session& session, const pcata_sg_request& request, const std::vector<std::uint8_t>& data_out)
{
    SgReply reply;
    reply.header.magic = PCATA_SG_MAGIC;
    const std::uint32_t limit = session.machine().config_info().MaximumTransferLength;
    // Checked before the CDB is copied, as cdb_len sets how many bytes are read. The transfer
    // limit is ignored when no data moves. A refused request gets EINVAL and never reaches the
    // session.
    if (request.cdb_len < 1 || request.cdb_len > 16 || request.direction > PCATA_SG_OUT ||
        (request.direction != PCATA_SG_NONE && request.dxfer_len > limit)) {
        reply.header.error = EINVAL;
        return reply;
    }
    ScsiCommand c;
    c.cdb.assign(request.cdb, request.cdb + request.cdb_len);
    c.length = request.direction == PCATA_SG_NONE ? 0 : request.dxfer_len;
    c.direction = request.direction == PCATA_SG_IN ? Direction::In
                  : request.direction == PCATA_SG_OUT ? Direction::Out
                                                      : Direction::None;
    if (c.direction == Direction::Out) c.data_out = data_out;
    // Rounds up to whole seconds, so 1 ms becomes 1 s and not 0; 1500 ms becomes 2 s.
    c.timeout_s = (request.timeout_ms + 999) / 1000;
    RetryPolicy policy;
    policy.unit_attention = policy.becoming_ready = false;  // the tool sees them, as behind a real adapter
    const ScsiResult r = session.Execute(c, policy);

    auto& h = reply.header;
    h.duration_ms = static_cast<std::uint32_t>((r.end_us - r.start_us) / 1000);
    if (!r.completed) {
        h.host_status = kDidTimeOut;
        h.resid = static_cast<std::int32_t>(c.length);
        return reply;
    }
    const std::uint8_t status = r.status();
    h.host_status = HostStatusFor(status);
    // An error the driver reports without a SCSI status is the adapter's.
    if (status == SRB_STATUS_ERROR && r.scsi_status == SCSISTAT_GOOD) h.host_status = kDidError;
    // The SCSI status counts only when the host status is good; otherwise it is reported as 0.
    h.status = h.host_status == kDidOk ? r.scsi_status : 0;
    if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN) {
        // Capping at the requested length keeps the residue from going below zero: 512 asked and
        // 36 moved leaves 476.
        const std::uint32_t moved = std::min(r.transfer_length, c.length);
        h.resid = static_cast<std::int32_t>(c.length - moved);
        if (c.direction == Direction::In) reply.data.assign(r.data.begin(), r.data.begin() + moved);
    } else {
        // On an error the driver leaves DataTransferLength as asked: nothing
        // is known to have moved.
        h.resid = static_cast<std::int32_t>(c.length);
    }
    if (h.status == SCSISTAT_CHECK_CONDITION && !r.sense.empty()) {
        std::size_t length = r.sense.size();
        // Fixed-format sense says how long it is.
        if (length >= 8 && (r.sense[0] & 0x7E) == 0x70) length = std::min<std::size_t>(length, 8u + r.sense[7]);
        // The caller's limit applies last: if byte 7 of the sense is 10, the length is 18, and an
        // mx_sb_len of 16 cuts it to 16.
        length = std::min<std::size_t>(length, request.mx_sb_len);
        reply.sense.assign(r.sense.begin(), r.sense.begin() + static_cast<long>(length));
        // The sense exists whether or not the caller took any of it.
        h.driver_status = kDriverSense;
    }
    h.sb_len_wr = static_cast<std::uint8_t>(reply.sense.size());
    h.data_len = static_cast<std::uint32_t>(reply.data.size());
    return reply;
}

std::string SgDoorLibrary()
{
    // A path set in the environment is final: if it does not exist the result is empty and the
    // usual places are not tried.
    if (const char* path = std::getenv("PCATA_SG_LIBRARY")) return std::filesystem::exists(path) ? path : "";
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    // Beside pcata in the build folder; in lib/pcata once installed.
    for (const auto& candidate : {exe.parent_path() / "libpcata_sgdoor.so",
                                  exe.parent_path().parent_path() / "lib" / "pcata" / "libpcata_sgdoor.so"})
        if (std::filesystem::exists(candidate)) return candidate.string();
    return "";
}

}  // namespace pcata
