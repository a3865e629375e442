// A device behind the driver as a block export: a byte range that network
// block clients read and write. Every byte goes through the driver as
// READ(10) / WRITE(10) in requests no longer than the driver takes, in whole
// blocks; a partial block of a write is read through the driver first and
// written back whole. Nothing is kept between requests, so what a client
// reads is what the device last confirmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/machine_desc.h"
#include "host/blocks.h"
#include "host/session.h"

namespace pcata::nbd {

// The errno a failed request becomes for the client, by sense key (and,
// for ILLEGAL REQUEST, the additional sense code); EIO where nothing fits.
int ErrnoFor(const ScsiResult& result);

class DeviceExport {
public:
    // The longest request advertised to clients: served in pieces of the
    // driver's largest transfer.
    static constexpr std::uint32_t kLargestRequest = 32u << 20;

    // Takes a loaded session. Throws ToolError when the device cannot be a
    // block export (no device, a tape, no capacity).
    explicit DeviceExport(std::unique_ptr<Session> session);
    ~DeviceExport();

    // Loads the driver on the machine of a description.
    static std::unique_ptr<DeviceExport> Open(const MachineDesc& desc);

    std::uint64_t size() const { return size_; }
    std::uint32_t block() const { return block_; }
    std::uint32_t max_transfer() const { return max_transfer_; }
    bool read_only() const { return !read_only_reason_.empty(); }
    // Why writes are refused ("CD-ROM", "write-protected medium (...)"); empty when they are not.
    const std::string& read_only_reason() const { return read_only_reason_; }
    // One line: what is served, its size and whether it takes writes.
    std::string Describe() const;
    Session& session() { return *session_; }

    // Each returns 0 or the errno for the client; on failure *log holds the
    // line for the server's log (request, blocks, SRB status, sense).
    int Read(void* buffer, std::uint32_t count, std::uint64_t offset, std::string* log);
    int Write(const void* buffer, std::uint32_t count, std::uint64_t offset, std::string* log);
    // Writes zeroes over the range, through the driver as writes are.
    int Zero(std::uint32_t count, std::uint64_t offset, std::string* log);
    // The device has no unmap: a trimmed range keeps what it held, which a
    // block client may not count on either way. Checked as a write is.
    int Trim(std::uint32_t count, std::uint64_t offset, std::string* log);
    // The driver completes a write only when the device has taken every
    // byte and the simulated device keeps no cache; what is left is the
    // host's copy of the image, made durable here.
    int Flush(std::string* log);

private:
    std::string DetectReadOnly();
    // The whole blocks that cover bytes [from, to).
    BlockRun Blocks(std::uint64_t from, std::uint64_t to) const;
    // The errno of a run that failed; *log the line for the server's log.
    int Failed(const RunOutcome& outcome, std::string* log) const;
    int CheckRange(std::uint32_t count, std::uint64_t offset, const char* what, std::string* log) const;

    std::unique_ptr<Session> session_;
    std::uint64_t size_ = 0;
    std::uint32_t block_ = 0;
    std::uint32_t max_transfer_ = 0;
    std::string read_only_reason_;
    std::string image_;
    int image_fd_ = -1;  // for Flush
    std::vector<std::uint8_t> edges_;  // the blocks a write covers in part
    std::vector<std::uint8_t> zeros_;  // one transfer's worth, for Zero
};

}  // namespace pcata::nbd
