// Backing stores of the device models, and the accessors that reach a
// model's controls through the AtaBusDevice a machine holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/devices/ata_core.h"
#include "sim/devices/devices.h"

namespace sim {

namespace {

class MemoryStore : public BlockStore {
public:
    explicit MemoryStore(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
        if (length) std::memcpy(buffer, bytes_.data() + offset, length);
        return true;
    }
    bool Write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
        if (length) std::memcpy(bytes_.data() + offset, buffer, length);
        return true;
    }
    const std::uint8_t* View(std::uint64_t offset, std::size_t length) override
    {
        if (length == 0 || offset > bytes_.size() || length > bytes_.size() - offset) return nullptr;
        return bytes_.data() + offset;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// A file read and written in place with pread/pwrite: never loaded whole.
// (Not mapped: on the machines measured, copying out of a mapping of the
// file ran at a third of pread's speed, which copies through the kernel's
// own mapping of the page cache.)
class FileStore : public BlockStore {
public:
    FileStore(int fd, std::uint64_t size, bool read_only, bool grows)
        : fd_(fd), size_(size), read_only_(read_only), grows_(grows)
    {
    }
    ~FileStore() override { ::close(fd_); }
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    std::uint64_t Size() const override { return size_; }
    bool ReadOnly() const override { return read_only_; }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        if (offset > size_ || length > size_ - offset) return false;
        auto* p = static_cast<std::uint8_t*>(buffer);
        return Loop(offset, length, [&](std::size_t done, std::size_t n, std::uint64_t at) {
            return ::pread(fd_, p + done, n, static_cast<off_t>(at));
        });
    }
    // One preadv for both parts (what is left after a short one, part by part).
    bool ReadTwo(std::uint64_t offset, void* first, std::size_t first_length, void* second,
                 std::size_t second_length) override
    {
        const std::size_t length = first_length + second_length;
        if (offset > size_ || length > size_ - offset) return false;
        iovec parts[2] = {{first, first_length}, {second, second_length}};
        ssize_t n;
        do {
            n = ::preadv(fd_, parts, 2, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        const auto got = static_cast<std::size_t>(n);
        if (got == length) return true;
        auto* a = static_cast<std::uint8_t*>(first);
        auto* b = static_cast<std::uint8_t*>(second);
        if (got < first_length && !Read(offset + got, a + got, first_length - got)) return false;
        const std::size_t second_got = got > first_length ? got - first_length : 0;
        return Read(offset + first_length + second_got, b + second_got, second_length - second_got);
    }
    // Only an I/O error of the host fails a read within the file.
    bool Promises(std::uint64_t offset, std::size_t length) const override
    {
        return offset <= size_ && length <= size_ - offset;
    }
    bool Write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        if (read_only_ || offset > size_) return false;
        if (length > size_ - offset && !grows_) return false;
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        const bool ok = Loop(offset, length, [&](std::size_t done, std::size_t n, std::uint64_t at) {
            return ::pwrite(fd_, p + done, n, static_cast<off_t>(at));
        });
        if (ok && offset + length > size_) size_ = offset + length;
        return ok;
    }

private:
    // Repeats a short pread/pwrite until the whole range has moved.
    template <class Io>
    static bool Loop(std::uint64_t offset, std::size_t length, Io io)
    {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = io(done, length - done, offset + done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    std::uint64_t size_;
    bool read_only_;
    bool grows_;  // a tape image grows as it is written; a disk image never does
};

}  // namespace

std::unique_ptr<BlockStore> MakeMemoryStore(std::vector<std::uint8_t> bytes)
{
    return std::make_unique<MemoryStore>(std::move(bytes));
}

std::unique_ptr<BlockStore> OpenFileStore(const std::string& path, bool read_only, std::string* error, bool grows)
{
    const int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = path + ": not a regular file";
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FileStore>(fd, static_cast<std::uint64_t>(st.st_size), read_only, grows);
}

PacketDeviceControl* AsPacketDevice(AtaBusDevice* device) { return dynamic_cast<PacketDeviceControl*>(device); }

DiskControl* AsDisk(AtaBusDevice* device) { return dynamic_cast<DiskControl*>(device); }

DeviceTiming* MutableTiming(AtaBusDevice* device)
{
    AtaCore* core = dynamic_cast<AtaCore*>(device);
    return core ? &core->timing() : nullptr;
}

DeviceFaults* MutableFaults(AtaBusDevice* device)
{
    AtaCore* core = dynamic_cast<AtaCore*>(device);
    return core ? &core->faults() : nullptr;
}

}  // namespace sim
