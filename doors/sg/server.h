// The server side of the SCSI generic door (doors/sg/preload.c): one request from
// the preloaded library becomes one SRB through the driver, and its outcome
// the sg v3 header fields the kernel would report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/session.h"
#include "doors/sg/protocol.h"

namespace pcata {

// Linux host and driver status bytes of the sg v3 header.
constexpr std::uint8_t kDidOk = 0x00;
constexpr std::uint8_t kDidNoConnect = 0x01;
constexpr std::uint8_t kDidBusBusy = 0x02;
constexpr std::uint8_t kDidTimeOut = 0x03;
constexpr std::uint8_t kDidAbort = 0x05;
constexpr std::uint8_t kDidError = 0x07;
constexpr std::uint8_t kDidReset = 0x08;
constexpr std::uint8_t kDriverSense = 0x08;

struct SgReply {
    pcata_sg_reply header{};
    std::vector<std::uint8_t> sense;  // sb_len_wr bytes
    std::vector<std::uint8_t> data;   // data_len bytes of data-in
    ScsiResult result;                // the request's outcome, its data left out
};

// The host status for an SRB status that did not reach the device's own
// answer (kDidOk for SUCCESS, DATA_OVERRUN and ERROR).
std::uint8_t HostStatusFor(std::uint8_t srb_status);

// Runs one request through the session: a packet device's CHECK CONDITION
// is followed at once by REQUEST SENSE, busy is waited out, nothing else is
// retried. A transfer over the driver's maximum length is refused with
// EINVAL, as a kernel queue limit refuses it.
SgReply ServeSgRequest(Session& session, const pcata_sg_request& request, const std::vector<std::uint8_t>& data_out);

// The shared library preloaded into the tools: PCATA_SG_LIBRARY when set,
// else libpcata_sgdoor.so beside the pcata executable. Empty when missing.
std::string SgDoorLibrary();

}  // namespace pcata
