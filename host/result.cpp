/*
 * Puts one finished request into words and into JSON. Both functions read the same ScsiResult and
 * take the names of its statuses from the SCSI decoders, so the two forms agree on wording. The
 * verdict on a short transfer comes from the result's Short(), and neither function works it out
 * again from the counts.
 */
#include "host/result.h"

#include "host/scsi.h"

namespace pcata {

std::string StatusLine(const std::string& name, const ScsiResult& r)
{
    if (!r.completed) return name + ": no completion (the request never finished)";
    // The comma matters: the short-answer message below cuts this string at its first comma to
    // keep the SRB half alone.
    const std::string status = "SRB status " + SrbStatusText(r.srb_status) + ", SCSI status " + ScsiStatusName(r.scsi_status);
    const std::string moved = std::to_string(r.transfer_length), asked = Count(r.requested_length, "byte");
    switch (r.Short()) {
    case ShortTransfer::Normal:
        // The driver reports any short transfer as DATA_OVERRUN; here it
        // only means the device's answer was shorter than the room for it.
        return name + ": SCSI status GOOD, the whole answer of " + Count(r.transfer_length, "byte") + " (room for " + std::to_string(r.requested_length) + "; " +
               status.substr(0, status.find(',')) + " marks the short answer)";
    case ShortTransfer::Lost:
        return name + ": short transfer, " + moved + " of " + asked + " moved (" + status + ")";
    case ShortTransfer::None: break;
    }
    std::string line = name + ": " + status;
    // A request that asked for no data gets no byte count at all.
    if (r.Good() && r.requested_length)
        line += ", " + moved + " of " + asked;
    else if (r.requested_length)
        line += ", " + asked + " asked";  // a failed request's count says nothing of what moved
    return line;
}

Json ResultJson(const std::string& name, const ScsiResult& r)
{
    Json j;
    j["request"] = name;
    j["cdb"] = r.cdb.empty() ? Json(nullptr) : Json(HexBytes(r.cdb, ""));
    j["completed"] = r.completed;
    j["srb_status"] = r.srb_status;
    j["srb_status_name"] = SrbStatusKey(r.srb_status);
    // The top bit of the SRB status says sense data is valid; the name above ignores it. A status
    // of 0x84 gives true here and the name of 0x04.
    j["sense_valid"] = (r.srb_status & 0x80) != 0;
    j["scsi_status"] = r.scsi_status;
    j["scsi_status_name"] = ScsiStatusName(r.scsi_status);
    j["data_transfer_length"] = r.requested_length;
    j["transfer_length"] = r.transfer_length;
    // A failed request's count says nothing of what moved.
    j["bytes_moved"] = r.Good() ? Json(r.transfer_length) : Json(nullptr);
    j["short_transfer"] = r.Short() == ShortTransfer::Normal ? Json("normal")
                          : r.Short() == ShortTransfer::Lost ? Json("lost")
                                                             : Json(nullptr);
    // This follows Complete(), while bytes_moved follows Good(), so a script should not derive one
    // from the other.
    j["good"] = r.Complete();
    if (!r.sense.empty()) {
        const SenseSummary summary = r.Sense();
        Json s;
        s["key"] = summary.key;
        s["asc"] = summary.asc;
        s["ascq"] = summary.ascq;
        s["decoded"] = SenseLine(summary);
        s["source"] = r.sense_source == ScsiResult::SenseSource::Autosense ? "autosense" : "REQUEST SENSE";
        s["bytes"] = HexBytes(r.sense, "");
        s["fields"] = FieldsToJson(DecodeSense(r.sense.data(), r.sense.size()));
        j["sense"] = s;
    } else {
        // The key is written even without sense, so scripts can test it for null.
        j["sense"] = nullptr;
    }
    j["attempts"] = r.attempts;
    j["notes"] = r.notes;
    j["virtual_time_us"] = r.end_us - r.start_us;
    return j;
}

}  // namespace pcata
