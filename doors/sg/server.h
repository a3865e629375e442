// The server side of the SCSI generic door (doors/sg/preload.c): one request from
// the preloaded library becomes one SRB through the driver, and its outcome
// the sg v3 header fields the kernel would report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/function_ref.h"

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

// How long the server waits for a client, and how much it keeps for one.
struct SgServerLimits {
    // From the first byte of a request to its last: a connection whose
    // request is not whole by then is closed (a stalled or broken client).
    std::chrono::milliseconds request_time{10000};
    // Replies waiting for a client that does not read them: past this the
    // server reads no further request from it until they are taken.
    std::size_t unsent_bytes = 256 * 1024;
    // Clients at once; further ones wait in the listen queue.
    std::size_t connections = 256;
};

using SgServedHook = FunctionRef<void(const pcata_sg_request&, const SgReply&)>;

// One client's side of the socket: the request it is sending (header, then
// a write's data) and the replies it has not taken yet. The bytes come in
// pieces of any size; a request is served the moment it is whole.
class SgConnection {
public:
    // Data of a write over max_data bytes is not kept: it is read and
    // dropped, and the request refused with EINVAL, as an over-long
    // transfer is.
    SgConnection(std::uint32_t max_data, std::size_t unsent_limit) : max_data_(max_data), unsent_limit_(unsent_limit) {}

    // How many bytes the connection takes now: the rest of the header or
    // of the data in progress; 0 between requests while the unsent replies
    // are at the limit.
    std::size_t Wanted() const;
    // Takes n <= Wanted() bytes; a request that becomes whole is served
    // through the session and its reply queued. False when the client
    // broke the protocol (a header without the magic): close it.
    bool Take(const std::uint8_t* bytes, std::size_t n, Session& session, SgServedHook served);
    // Part of a request is in, not all of it.
    bool in_request() const { return have_ > 0; }

    const std::uint8_t* unsent() const { return out_.data() + sent_; }
    std::size_t unsent_size() const { return out_.size() - sent_; }
    void Sent(std::size_t n);

private:
    void Complete(Session& session, SgServedHook served);

    std::uint32_t max_data_;
    std::size_t unsent_limit_;
    pcata_sg_request header_{};
    std::size_t have_ = 0;  // bytes of the request in progress, header first
    std::size_t data_len_ = 0;  // bytes after its header: a write's data
    std::vector<std::uint8_t> data_;
    bool drop_data_ = false;
    std::vector<std::uint8_t> out_;
    std::size_t sent_ = 0;
};

// Serves every client of a listening socket through the session, one
// request at a time, until stop_fd becomes readable or stop() says so
// (asked before each wait; with stop_fd -1 at least every 50 ms). A
// stalled client holds only its own connection.
void ServeSgClients(Session& session, int listener, const SgServerLimits& limits, int stop_fd, FunctionRef<bool()> stop,
                    SgServedHook served);

// The shared library preloaded into the tools: PCATA_SG_LIBRARY when set,
// else libpcata_sgdoor.so beside the pcata executable. Empty when missing.
std::string SgDoorLibrary();

}  // namespace pcata
