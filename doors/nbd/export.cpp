/*
 * Serves a SCSI device as a flat range of bytes and turns failures into errno values for the
 * client. The constructor settles block size, size, largest transfer and the reason for being
 * read-only; the request methods depend on those values and leave them alone. A request first
 * passes the range check (and, for a change, the read-only check), then Blocks widens its bytes to
 * whole blocks, and ReadBlocks or WriteBlocks moves them through callbacks that map blocks back to
 * client bytes. Write uses Read for partly covered blocks, and Zero is built on Trim's checks and
 * Write. Failed turns an unsuccessful run into a log line and an errno.
 */
#include "doors/nbd/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/args.h"
#include "host/door.h"
#include "host/result.h"
#include "host/scsi.h"
#include "host/blocks.h"

namespace pcata::nbd {
namespace {

constexpr std::uint8_t kSenseNotReady = 0x2;
constexpr std::uint8_t kSenseMediumError = 0x3;
constexpr std::uint8_t kSenseHardwareError = 0x4;
constexpr std::uint8_t kSenseIllegalRequest = 0x5;
constexpr std::uint8_t kSenseDataProtect = 0x7;
constexpr std::uint8_t kAscBlockOutOfRange = 0x21;
// An additional sense code is one byte, so -1 cannot collide with a real one.
constexpr int kAnyAsc = -1;

constexpr std::uint8_t kOpTestUnitReady = 0x00;
constexpr std::uint8_t kOpModeSense6 = 0x1A;
constexpr std::uint8_t kOpModeSense10 = 0x5A;
constexpr std::uint8_t kModeAllPages = 0x3F;
constexpr std::uint8_t kModeWriteProtected = 0x80;  // the header's device-specific byte

// One row of the sense-to-errno table. A row with a specific code has to stand before the kAnyAsc
// row of the same key: 5/0x21 gives ENOSPC, while 5/0x20 falls through to EINVAL.
struct SenseErrno {
    std::uint8_t key;
    int asc;
    int error;
};

// First match wins.
constexpr SenseErrno kSenseErrnos[] = {
    {kSenseDataProtect, kAnyAsc, EROFS},
    {kSenseIllegalRequest, kAscBlockOutOfRange, ENOSPC},
    {kSenseIllegalRequest, kAnyAsc, EINVAL},
    {kSenseMediumError, kAnyAsc, EIO},
    {kSenseHardwareError, kAnyAsc, EIO},
    {kSenseNotReady, kAnyAsc, EIO},
};

const char* ErrnoName(int error)
{
    switch (error) {
    case EIO: return "EIO";
    case ENOSPC: return "ENOSPC";
    case EROFS: return "EROFS";
    case EPERM: return "EPERM";
    case EINVAL: return "EINVAL";
    }
    return "error";
}

}  // namespace

// Sense data counts only if the request completed. A key without a row, such as 0x6, ends as EIO
// too.
int ErrnoFor(const ScsiResult& r)
{
    const SenseSummary sense = r.Sense();
    if (!r.completed || !sense.present) return EIO;
    for (const auto& entry : kSenseErrnos)
        if (entry.key == sense.key && (entry.asc == kAnyAsc || entry.asc == sense.asc)) return entry.error;
    return EIO;
}

// The session must already be loaded, since capacity and mode are queried here. The order matters:
// the rounding of size_ needs block_, and DetectReadOnly must run before read_only() means
// anything.
DeviceExport::DeviceExport(std::unique_ptr<Session> session) : session_(std::move(session))
{
    Session& s = *session_;
    if (!s.device_present()) throw ToolError("no device answered at discovery: there is nothing to serve");
    if (s.is_tape()) throw ToolError("a tape drive is not a block device: there is nothing to serve");
    std::uint32_t capacity_block = 0;
    const std::uint64_t blocks = s.Capacity(&capacity_block);
    if (blocks == 0 || capacity_block == 0)
        throw ToolError("the device reports no capacity (READ CAPACITY failed): is there a medium?");
    // A CD-ROM is read in the driver's block size, which its READ
    // translation judges by; every other device in what it reports.
    block_ = s.is_cdrom() ? s.BlockLength() : capacity_block;
    // A zero here would be divided by in the rounding below and in Blocks.
    if (block_ == 0) block_ = capacity_block;
    // The size comes from the reported blocks, then loses a tail too short for one block_: 1001
    // blocks of 512 are 512512 bytes, which with a block_ of 2048 become 512000, or 250 blocks.
    size_ = blocks * capacity_block;
    size_ -= size_ % block_;
    max_transfer_ = s.machine().config_info().MaximumTransferLength;
    // This keeps chunk_blocks in Blocks at 1 or more; with 0, the loop in Write would never
    // advance.
    if (max_transfer_ < block_) throw ToolError("the driver's largest transfer is smaller than one block");
    read_only_reason_ = DetectReadOnly();
    image_ = s.desc().device.image;
    // Opened as the last step, because a constructor that throws runs no destructor and the
    // descriptor would leak. It serves only fdatasync, so read access is enough.
    if (!read_only() && !image_.empty()) image_fd_ = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
}

// The descriptor has one owner: the unique_ptr member rules out copies, and declaring this
// destructor suppresses the implicit moves.
DeviceExport::~DeviceExport()
{
    if (image_fd_ >= 0) ::close(image_fd_);
}

// Load comes before the constructor, which sends commands through the session.
std::unique_ptr<DeviceExport> DeviceExport::Open(const MachineDesc& desc)
{
    auto session = std::make_unique<Session>(desc);
    session->Load();
    return std::make_unique<DeviceExport>(std::move(session));
}

// Returns the first reason found, or an empty string, which read_only() takes as writable. A MODE
// SENSE that fails is no reason in itself; the later checks still run.
std::string DeviceExport::DetectReadOnly()
{
    Session& s = *session_;
    if (s.is_cdrom()) return "CD-ROM";
    // What the driver says: the write-protect bit of the mode header ...
    ScsiCommand mode;
    const bool ten = s.is_packet();
    mode.cdb = ten ? std::vector<std::uint8_t>{kOpModeSense10, 0, kModeAllPages, 0, 0, 0, 0, 0, 0xFF, 0}
                   : std::vector<std::uint8_t>{kOpModeSense6, 0, kModeAllPages, 0, 0xFF, 0};
    mode.direction = Direction::In;
    mode.length = 0xFF;
    const ScsiResult m = s.Execute(mode);
    // The device-specific byte is byte 3 of the 10-byte command's header and byte 2 of the 6-byte
    // one's. The length test below keeps a short reply from being indexed past what arrived.
    const std::size_t at = ten ? 3 : 2;
    if (m.Good() && m.transfer_length > at && (m.data[at] & kModeWriteProtected))
        return "write-protected medium (MODE SENSE)";
    // ... and, for a removable disk, its media status, which the driver
    // reports as DATA PROTECT.
    if (s.is_disk() && s.desc().device.removable) {
        ScsiCommand tur;
        tur.cdb = {kOpTestUnitReady, 0, 0, 0, 0, 0};
        const ScsiResult t = s.Execute(tur);
        if (t.Sense().present && t.Sense().key == kSenseDataProtect) return "write-protected medium (media status)";
    }
    // A fixed disk cannot say; its medium's setting comes from the machine.
    const DeviceDesc& d = s.desc().device;
    if (d.write_protected) return "write-protected medium (machine description)";
    if (d.read_only) return "image opened read-only";
    if (s.device_summary().find("(read-only") != std::string::npos) return "image opened read-only (not writable)";
    return "";
}

std::string DeviceExport::Describe() const
{
    const std::uint64_t blocks = size_ / block_;
    return session_->device_summary() + ": " + std::to_string(size_) + " bytes, " + std::to_string(blocks) + " blocks of " +
           std::to_string(block_) + ", " + (read_only() ? "read-only (" + read_only_reason_ + ")" : "read-write");
}

// Subtracting from size_ avoids a sum that could wrap for a huge offset. An empty request exactly
// at the end passes.
int DeviceExport::CheckRange(std::uint32_t count, std::uint64_t offset, const char* what, std::string* log) const
{
    if (offset <= size_ && count <= size_ - offset) return 0;
    *log = std::string(what) + " of " + std::to_string(count) + " bytes at " + std::to_string(offset) + " passes the end (" +
           std::to_string(size_) + " bytes) -> ENOSPC";
    return ENOSPC;
}

// Call it only for a run that is not ok.
int DeviceExport::Failed(const RunOutcome& outcome, std::string* log) const
{
    const ScsiResult& r = outcome.failure;
    // A short transfer with good status still did not move the blocks asked for.
    const int error = r.Good() ? EIO : ErrnoFor(r);
    std::string line = StatusLine(outcome.failed_request, r);
    if (!r.sense.empty()) line += "; sense: " + SenseLine(r.Sense());
    if (r.Good()) line += "; short transfer";
    *log = line + " -> " + ErrnoName(error);
    return error;
}

// Rounds the start down and the end up. With 512-byte blocks, bytes 1000 to 1600 give lba 1 and
// count 4 - 1 = 3. The 0xFFFF cap is the largest count the 16-bit field of a 10-byte command
// holds.
BlockRun DeviceExport::Blocks(std::uint64_t from, std::uint64_t to) const
{
    BlockRun run;
    run.lba = static_cast<std::uint32_t>(from / block_);
    run.count = (to + block_ - 1) / block_ - from / block_;
    run.block = block_;
    run.chunk_blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_transfer_ / block_, 0xFFFF));
    return run;
}

int DeviceExport::Read(void* buffer, std::uint32_t count, std::uint64_t offset, std::string* log)
{
    if (const int error = CheckRange(count, offset, "read", log)) return error;
    if (count == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t end = offset + count;
    const BlockRun run = Blocks(offset, end);
    // The blocks come whole; the client gets the bytes it asked for.
    std::uint64_t at = static_cast<std::uint64_t>(run.lba) * block_;
    // Data must arrive in order, as `at` tracks the device position by adding up the sizes. For
    // 600 bytes at 1000, the block at 512 supplies its last 24 bytes, from data + 488 to the start
    // of the buffer.
    auto sink = [&](const std::uint8_t* data, std::size_t n) {
        const std::uint64_t from = std::max(at, offset), to = std::min(at + n, end);
        if (from < to) std::memcpy(out + (from - offset), data + (from - at), to - from);
        at += n;
    };
    const RunOutcome outcome = ReadBlocks(*session_, run, sink);
    return outcome.ok ? 0 : Failed(outcome, log);
}

int DeviceExport::Write(const void* buffer, std::uint32_t count, std::uint64_t offset, std::string* log)
{
    if (read_only()) {
        *log = "write of " + std::to_string(count) + " bytes at " + std::to_string(offset) + " refused: the export is read-only (" +
               read_only_reason_ + ") -> EPERM";
        return EPERM;
    }
    if (const int error = CheckRange(count, offset, "write", log)) return error;
    if (count == 0) return 0;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    const std::uint64_t end = offset + count;
    const BlockRun all = Blocks(offset, end);
    // One request's worth of blocks at a time: the blocks the client covers
    // only in part are read back from the device first, then written whole,
    // so that a failure leaves every earlier request written.
    for (std::uint64_t done = 0; done < all.count;) {
        BlockRun run = all;
        run.lba = static_cast<std::uint32_t>(all.lba + done);
        run.count = std::min<std::uint64_t>(all.chunk_blocks, all.count - done);
        const std::uint64_t first = static_cast<std::uint64_t>(run.lba) * block_;
        const std::uint64_t stop = first + run.count * block_;
        // Both pointers below stay valid through the run because Read does not touch edges_.
        edges_.assign(2 * static_cast<std::size_t>(block_), 0);
        std::uint8_t* head = edges_.data();
        // A single block can be partial at both ends, so head and tail share one buffer and one
        // read.
        std::uint8_t* tail = run.count == 1 ? head : edges_.data() + block_;
        // Only the first run can start before offset and only the last can stop after end, so runs
        // in between cost no extra read.
        if (offset > first || (run.count == 1 && end < stop)) {
            if (const int error = Read(head, block_, first, log)) return error;
        }
        if (end < stop && run.count > 1) {
            if (const int error = Read(tail, block_, stop - block_, log)) return error;
        }
        std::uint64_t at = first;
        // Fills each piece from up to three places: head before offset, the client's buffer up to
        // end, tail after it. Writing 100 bytes at 600 into the block at 512 takes 88 bytes from
        // head, 100 from the client and the remaining 324 from tail + 188. The pieces may have any
        // size, but must be asked for in order.
        auto source = [&](std::uint8_t* data, std::size_t n) {
            for (std::size_t i = 0; i < n;) {
                const std::uint64_t pos = at + i;
                std::size_t take;
                if (pos < offset) {
                    take = static_cast<std::size_t>(std::min<std::uint64_t>(offset - pos, n - i));
                    std::memcpy(data + i, head + (pos - first), take);
                } else if (pos < end) {
                    take = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, n - i));
                    std::memcpy(data + i, in + (pos - offset), take);
                } else {
                    take = n - i;
                    std::memcpy(data + i, tail + (pos - (stop - block_)), take);
                }
                i += take;
            }
            at += n;
        };
        const RunOutcome outcome = WriteBlocks(*session_, run, source);
        if (!outcome.ok) return Failed(outcome, log);
        done += run.count;
    }
    return 0;
}

int DeviceExport::Zero(std::uint32_t count, std::uint64_t offset, std::string* log)
{
    // Used for its checks alone; once the range has passed, offset + count below cannot wrap.
    if (const int error = Trim(count, offset, log)) return error;
    zeros_.resize(max_transfer_);
    // The first piece ends on a block boundary, so that only the two ends
    // of the range are read back.
    for (std::uint64_t at = offset, end = offset + count; at < end;) {
        // With 512-byte blocks and a largest transfer of 65536, a start at 700 gives a first piece
        // of 65536 - 188 = 65348 bytes, ending at 66048 = 129 * 512. Later pieces stay aligned
        // when the largest transfer is a multiple of the block. No piece is empty, since at %
        // block_ is below max_transfer_.
        const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - at, max_transfer_ - at % block_));
        if (const int error = Write(zeros_.data(), piece, at, log)) return error;
        at += piece;
    }
    return 0;
}

// Sends nothing to the device: a return of 0 means only that the range may be changed. Zero shares
// it, hence the wording of the messages.
int DeviceExport::Trim(std::uint32_t count, std::uint64_t offset, std::string* log)
{
    if (read_only()) {
        *log = "zero or trim of " + std::to_string(count) + " bytes at " + std::to_string(offset) +
               " refused: the export is read-only (" + read_only_reason_ + ") -> EPERM";
        return EPERM;
    }
    return CheckRange(count, offset, "zero or trim", log);
}

int DeviceExport::Flush(std::string* log)
{
    if (read_only() || image_fd_ < 0) return 0;
    if (::fdatasync(image_fd_) == 0) return 0;
    // Saved at once, because building the message may change errno. The client gets EIO whatever
    // the cause; the cause goes to the log.
    const int error = errno;
    *log = "flush: cannot make " + image_ + " durable: " + std::strerror(error) + " -> EIO";
    return EIO;
}

}  // namespace pcata::nbd

namespace pcata {

// Consumes the session: the temporary export owns it and releases it on return. The constructor's
// ToolError passes through to the caller.
std::string DescribeBlockExport(std::unique_ptr<Session> session)
{
    return nbd::DeviceExport(std::move(session)).Describe();
}

}  // namespace pcata
