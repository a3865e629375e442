#include "doors/nbd/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/args.h"
#include "host/door.h"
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
constexpr int kAnyAsc = -1;

constexpr std::uint8_t kOpRead10 = 0x28;
constexpr std::uint8_t kOpWrite10 = 0x2A;
constexpr std::uint8_t kOpTestUnitReady = 0x00;
constexpr std::uint8_t kOpModeSense6 = 0x1A;
constexpr std::uint8_t kOpModeSense10 = 0x5A;
constexpr std::uint8_t kModeAllPages = 0x3F;
constexpr std::uint8_t kModeWriteProtected = 0x80;  // the header's device-specific byte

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

std::string Blocks(std::uint32_t lba, std::uint32_t n)
{
    return n == 1 ? "block " + std::to_string(lba) : "blocks " + std::to_string(lba) + " to " + std::to_string(lba + n - 1);
}

}  // namespace

int ErrnoFor(const ScsiResult& r)
{
    const SenseSummary sense = r.Sense();
    if (!r.completed || !sense.present) return EIO;
    for (const auto& entry : kSenseErrnos)
        if (entry.key == sense.key && (entry.asc == kAnyAsc || entry.asc == sense.asc)) return entry.error;
    return EIO;
}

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
    if (block_ == 0) block_ = capacity_block;
    size_ = blocks * capacity_block;
    size_ -= size_ % block_;
    max_transfer_ = s.machine().config_info().MaximumTransferLength;
    if (max_transfer_ < block_) throw ToolError("the driver's largest transfer is smaller than one block");
    read_only_reason_ = DetectReadOnly();
    image_ = s.desc().device.image;
    if (!read_only() && !image_.empty()) image_fd_ = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
}

DeviceExport::~DeviceExport()
{
    if (image_fd_ >= 0) ::close(image_fd_);
}

std::unique_ptr<DeviceExport> DeviceExport::Open(const MachineDesc& desc)
{
    auto session = std::make_unique<Session>(desc);
    session->Load();
    return std::make_unique<DeviceExport>(std::move(session));
}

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

int DeviceExport::CheckRange(std::uint32_t count, std::uint64_t offset, const char* what, std::string* log) const
{
    if (offset <= size_ && count <= size_ - offset) return 0;
    *log = std::string(what) + " of " + std::to_string(count) + " bytes at " + std::to_string(offset) + " passes the end (" +
           std::to_string(size_) + " bytes) -> ENOSPC";
    return ENOSPC;
}

int DeviceExport::Transfer(bool write, std::uint32_t lba, std::uint32_t n, const std::uint8_t* data_out,
                           std::uint8_t* data_in, std::string* log)
{
    ScsiCommand c;
    c.cdb = ReadWriteCdb(write ? kOpWrite10 : kOpRead10, lba, static_cast<std::uint16_t>(n));
    c.direction = write ? Direction::Out : Direction::In;
    c.length = n * block_;
    c.data_in_place = true;
    if (write) c.data_out.assign(data_out, data_out + c.length);
    const ScsiResult r = session_->Execute(c);
    if (r.Good() && r.transfer_length == c.length) {
        if (!write) std::memcpy(data_in, r.InPlace(), c.length);
        return 0;
    }
    // A short transfer with good status still did not move the blocks asked for.
    const int error = r.Good() ? EIO : ErrnoFor(r);
    std::string line = StatusLine(std::string(write ? "WRITE(10)" : "READ(10)") + " of " + Blocks(lba, n), r);
    if (!r.sense.empty()) line += "; sense: " + SenseLine(r.Sense());
    if (r.Good()) line += "; short transfer";
    *log = line + " -> " + ErrnoName(error);
    return error;
}

int DeviceExport::Read(void* buffer, std::uint32_t count, std::uint64_t offset, std::string* log)
{
    if (const int error = CheckRange(count, offset, "read", log)) return error;
    if (count == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t end = offset + count;
    const std::uint64_t per = std::min<std::uint64_t>(max_transfer_ / block_, 0xFFFF);
    for (std::uint64_t lba = offset / block_; lba * block_ < end;) {
        const std::uint64_t start = lba * block_;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per, (end - start + block_ - 1) / block_));
        const std::uint64_t stop = start + static_cast<std::uint64_t>(n) * block_;
        // Whole blocks land in the client's buffer; a partial one goes by scratch.
        if (start >= offset && stop <= end) {
            if (const int error = Transfer(false, static_cast<std::uint32_t>(lba), n, nullptr, out + (start - offset), log))
                return error;
        } else {
            scratch_.resize(static_cast<std::size_t>(n) * block_);
            if (const int error = Transfer(false, static_cast<std::uint32_t>(lba), n, nullptr, scratch_.data(), log))
                return error;
            const std::uint64_t from = std::max(start, offset), to = std::min(stop, end);
            std::memcpy(out + (from - offset), scratch_.data() + (from - start), to - from);
        }
        lba += n;
    }
    return 0;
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
    const std::uint64_t per = std::min<std::uint64_t>(max_transfer_ / block_, 0xFFFF);
    for (std::uint64_t lba = offset / block_; lba * block_ < end;) {
        const std::uint64_t start = lba * block_;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per, (end - start + block_ - 1) / block_));
        const std::uint64_t stop = start + static_cast<std::uint64_t>(n) * block_;
        if (start >= offset && stop <= end) {
            if (const int error = Transfer(true, static_cast<std::uint32_t>(lba), n, in + (start - offset), nullptr, log))
                return error;
        } else {
            // The blocks the client covers only in part are read back from
            // the device first, then written whole.
            scratch_.resize(static_cast<std::size_t>(n) * block_);
            const std::uint64_t last = lba + n - 1;
            if (start < offset) {
                if (const int error = Transfer(false, static_cast<std::uint32_t>(lba), 1, nullptr, scratch_.data(), log))
                    return error;
            }
            if (stop > end && (last != lba || start >= offset)) {
                if (const int error = Transfer(false, static_cast<std::uint32_t>(last), 1, nullptr,
                                               scratch_.data() + (last - lba) * block_, log))
                    return error;
            }
            const std::uint64_t from = std::max(start, offset), to = std::min(stop, end);
            std::memcpy(scratch_.data() + (from - start), in + (from - offset), to - from);
            if (const int error = Transfer(true, static_cast<std::uint32_t>(lba), n, scratch_.data(), nullptr, log))
                return error;
        }
        lba += n;
    }
    return 0;
}

int DeviceExport::Flush(std::string* log)
{
    if (read_only() || image_fd_ < 0) return 0;
    if (::fdatasync(image_fd_) == 0) return 0;
    const int error = errno;
    *log = "flush: cannot make " + image_ + " durable: " + std::strerror(error) + " -> EIO";
    return EIO;
}

}  // namespace pcata::nbd

namespace pcata {

std::string DescribeBlockExport(std::unique_ptr<Session> session)
{
    return nbd::DeviceExport(std::move(session)).Describe();
}

}  // namespace pcata
