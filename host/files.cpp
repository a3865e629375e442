#include "host/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/args.h"
#include "sim/devices/devices.h"

namespace pcata {
namespace {

std::string Reason() { return std::strerror(errno); }

std::string Folder(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies a stream into an anonymous temporary file, rewound.
std::FILE* Spool(std::istream& in, std::FILE* from, const std::string& name)
{
    std::FILE* spool = std::tmpfile();
    if (!spool) throw ToolError("cannot hold " + name + " while it is read: " + Reason());
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::size_t got = 0;
        if (from) {
            got = std::fread(buffer.data(), 1, buffer.size(), from);
        } else {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            got = static_cast<std::size_t>(in.gcount());
        }
        if (got == 0) break;
        if (std::fwrite(buffer.data(), 1, got, spool) != got) {
            std::fclose(spool);
            throw ToolError("cannot hold " + name + " while it is read: " + Reason());
        }
    }
    std::rewind(spool);
    return spool;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty() || a == "-" || b == "-") return false;
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

InputFile::InputFile(const std::string& path, std::istream& standard_input, const std::string& image,
                     const std::string& command)
    : name_(path == "-" ? "standard input" : path)
{
    const std::string where = command + ": ";
    if (path == "-") {
        file_ = Spool(standard_input, nullptr, name_);
    } else {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw UsageError(where + "cannot read " + path + ": " + Reason());
        if (S_ISDIR(st.st_mode)) throw UsageError(where + path + " is a directory, not a file to send");
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            throw UsageError(where + path + " is a device node; give a file, or - for standard input");
        if (SameFile(path, image)) throw UsageError(where + path + " is the device's own image");
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) throw UsageError(where + "cannot read " + path + ": " + Reason());
        if (S_ISREG(st.st_mode)) {
            file_ = f;
        } else {
            // A pipe: its size is known only once it has been read to the end.
            try {
                file_ = Spool(standard_input, f, path);
            } catch (...) {
                std::fclose(f);
                throw;
            }
            std::fclose(f);
        }
    }
    if (std::fseek(file_, 0, SEEK_END) != 0) throw ToolError(where + "cannot read " + name_ + ": " + Reason());
    size_ = static_cast<std::uint64_t>(std::ftell(file_));
    std::rewind(file_);
    if (size_ == 0) throw UsageError(where + name_ + " is empty: nothing to send");
}

InputFile::~InputFile()
{
    if (file_) std::fclose(file_);
}

std::size_t InputFile::Read(std::uint8_t* data, std::size_t n)
{
    std::size_t got = std::fread(data, 1, n, file_);
    if (got < n && std::ferror(file_)) throw ToolError("cannot read " + name_ + ": " + Reason());
    return got;
}

OutputFile::OutputFile(const std::string& path, std::ostream& standard_output, const Inputs& inputs,
                       const std::string& command)
    : path_(path)
{
    const std::string where = command + ": ";
    if (path == "-") {
        out_ = &standard_output;
        return;
    }
    if (path.empty()) throw UsageError(where + "the output file has no name");
    if (SameFile(path, inputs.image))
        throw UsageError(where + path + " is the device's own image; writing it would destroy what is being read");
    for (const auto& input : inputs.files)
        if (SameFile(path, input))
            throw UsageError(where + path + " is also an input" + (input == path ? "" : " (" + input + ")") +
                             "; writing it would destroy what is being read");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw UsageError(where + path + " is a directory; give a file name");
        if (!S_ISREG(st.st_mode)) {
            // A device node or a pipe (/dev/null, a FIFO) is written as it
            // is: it cannot be replaced by a renamed file.
            fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) throw UsageError(where + "cannot open " + path + " for writing: " + Reason());
            return;
        }
    }
    const std::string folder = Folder(path);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw UsageError(where + "cannot create " + path + ": the folder " + folder + " does not exist");
    std::string templ = folder + "/." + BaseName(path) + ".pcata-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw UsageError(where + "cannot create " + path + ": " + Reason());
    temp_ = name.data();
    // mkstemp makes the file private; the finished file gets the usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0) ::close(fd_);
    if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::Write(const std::uint8_t* data, std::size_t n)
{
    written_ += n;
    if (out_) {
        out_->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
        if (!*out_) throw ToolError("cannot write to standard output");
        return;
    }
    while (n > 0) {
        const ssize_t put = ::write(fd_, data, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw ToolError("cannot write " + path_ + ": " + Reason());
        }
        data += put;
        n -= static_cast<std::size_t>(put);
    }
}

void OutputFile::Resize(std::uint64_t size)
{
    if (temp_.empty()) throw ToolError("cannot size " + path_ + ": not a regular file");
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw ToolError("cannot write " + path_ + ": " + Reason());
    written_ = size;
}

void OutputFile::Commit()
{
    if (done_) return;
    done_ = true;
    if (out_) {
        out_->flush();
        if (!*out_) throw ToolError("cannot write to standard output");
        return;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        if (!temp_.empty()) ::unlink(temp_.c_str());
        throw ToolError("cannot write " + path_ + ": " + Reason());
    }
    if (!temp_.empty() && ::rename(temp_.c_str(), path_.c_str()) != 0) {
        const std::string why = Reason();
        ::unlink(temp_.c_str());
        throw ToolError("cannot put " + path_ + " in place: " + why);
    }
}

std::string OutputFile::KeepPartial()
{
    if (done_) return "";
    done_ = true;
    if (out_) {
        out_->flush();
        return "";
    }
    ::close(fd_);
    fd_ = -1;
    if (temp_.empty()) return "";
    if (written_ == 0) {
        ::unlink(temp_.c_str());
        return "";
    }
    const std::string partial = path_ + ".partial";
    if (::rename(temp_.c_str(), partial.c_str()) != 0) {
        ::unlink(temp_.c_str());
        return "";
    }
    return partial;
}

void WriteOutput(const std::string& path, const void* data, std::size_t n, std::ostream& standard_output,
                 const Inputs& inputs, const std::string& command)
{
    OutputFile out(path, standard_output, inputs, command);
    out.Write(static_cast<const std::uint8_t*>(data), n);
    out.Commit();
}

// ---- images ----

const char* const kImageInUseNote = "read-only: in use by another process, read anyway (--force-share)";

namespace {

// A lock on an image, as an open file description of its own: closing the
// descriptor drops it. It is qemu's: one byte a use, shared locks only, so
// that qemu-img and qemu-nbd see pcata's use and pcata theirs. Byte 100 + i
// is held while this process uses the image in way i, byte 200 + i while it
// lets no other do so; a use meets a conflict when another holds the second
// byte of a use it wants, or the first of one it refuses. The images this
// process holds are shared by their stores, so that a store opened on an
// image already in use here (a medium inserted again) meets no conflict with
// the first.
struct ImageLock {
    int fd = -1;
    bool write = false;
    dev_t dev = 0;
    ino_t ino = 0;
    ~ImageLock()
    {
        if (fd >= 0) ::close(fd);
    }
};

// qemu's uses: reading what is there, writing, writing what is there again,
// resizing.
constexpr unsigned kUseRead = 1, kUseWrite = 2, kUseWriteSame = 4, kUseResize = 8;
constexpr int kUseBase = 100, kRefuseBase = 200, kUses = 4;

std::mutex g_image_mutex;
std::vector<std::weak_ptr<ImageLock>> g_locks;  // the images of this process
std::string g_write_failure;                    // TakeImageWriteFailure()

struct flock OneByte(short type, int byte)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    return range;
}

// A shared lock on one byte. A file system that keeps no locks (some network
// ones) is used without: nothing there could tell another process.
bool HoldByte(int fd, int byte)
{
    struct flock range = OneByte(F_RDLCK, byte);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0 || (errno != EAGAIN && errno != EACCES);
}

// Whether another open file description holds a lock on the byte.
bool ByteHeld(int fd, int byte)
{
    struct flock range = OneByte(F_WRLCK, byte);
    return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

enum class Locked { Yes, InUse, CannotOpen };

// Takes the lock: reading, or reading and writing; refusing others the
// writing unless sharing (--force-share). *writer_seen says whether another
// process writes it. On CannotOpen errno says why.
Locked Lock(const std::string& path, bool write, bool share, std::shared_ptr<ImageLock>* held, bool* writer_seen,
            int created_fd = -1)
{
    std::lock_guard<std::mutex> guard(g_image_mutex);
    struct stat st {};
    if (created_fd < 0 && !share && ::stat(path.c_str(), &st) == 0) {
        g_locks.erase(std::remove_if(g_locks.begin(), g_locks.end(), [](const auto& w) { return w.expired(); }),
                      g_locks.end());
        for (const auto& weak : g_locks) {
            auto lock = weak.lock();
            if (lock && lock->dev == st.st_dev && lock->ino == st.st_ino && (lock->write || !write)) {
                *held = lock;
                return Locked::Yes;
            }
        }
    }
    auto lock = std::make_shared<ImageLock>();
    lock->fd = created_fd >= 0 ? created_fd : ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (lock->fd < 0) return Locked::CannotOpen;
    lock->write = write;
    const unsigned uses = write ? kUseRead | kUseWrite | kUseWriteSame | kUseResize : kUseRead;
    const unsigned refuses = share ? 0 : kUseWrite | kUseResize;
    bool conflict = false;
    for (int i = 0; i < kUses; ++i) {
        if (uses >> i & 1) conflict = conflict || !HoldByte(lock->fd, kUseBase + i);
        if (refuses >> i & 1) conflict = conflict || !HoldByte(lock->fd, kRefuseBase + i);
    }
    // Taken first, then looked at: of two processes that start together,
    // neither can miss the other.
    for (int i = 0; i < kUses; ++i) {
        if (uses >> i & 1) conflict = conflict || ByteHeld(lock->fd, kRefuseBase + i);
        if (refuses >> i & 1) conflict = conflict || ByteHeld(lock->fd, kUseBase + i);
    }
    *writer_seen = ByteHeld(lock->fd, kUseBase + 1);
    if (conflict) return Locked::InUse;
    if (::fstat(lock->fd, &st) == 0) {
        lock->dev = st.st_dev;
        lock->ino = st.st_ino;
    }
    if (!share) g_locks.push_back(lock);
    *held = std::move(lock);
    return Locked::Yes;
}

std::string InUse(const std::string& path, bool write)
{
    return "cannot open " + path + (write ? " for writing" : "") +
           ": it is in use by another process (locked); --force-share reads it read-only";
}

// The simulator's store of an image, with the image's lock, and the reason
// of a failed write kept for TakeImageWriteFailure. Everything else goes
// straight to the store.
class ImageStore final : public sim::BlockStore {
public:
    ImageStore(std::unique_ptr<sim::BlockStore> store, std::shared_ptr<ImageLock> lock, std::string path)
        : store_(std::move(store)), lock_(std::move(lock)), path_(std::move(path))
    {
    }
    std::uint64_t Size() const override { return store_->Size(); }
    bool ReadOnly() const override { return store_->ReadOnly(); }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        return store_->Read(offset, buffer, length);
    }
    bool ReadTwo(std::uint64_t offset, void* first, std::size_t first_length, void* second,
                 std::size_t second_length) override
    {
        return store_->ReadTwo(offset, first, first_length, second, second_length);
    }
    const std::uint8_t* View(std::uint64_t offset, std::size_t length) override { return store_->View(offset, length); }
    bool Promises(std::uint64_t offset, std::size_t length) const override { return store_->Promises(offset, length); }
    bool Write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        errno = 0;
        if (store_->Write(offset, buffer, length)) return true;
        if (errno != 0) {
            const int why = errno;
            const bool full = why == ENOSPC || why == EDQUOT || why == EFBIG;
            std::lock_guard<std::mutex> guard(g_image_mutex);
            g_write_failure = std::string(full ? "the image file cannot grow: " : "the image file cannot be written: ") +
                              path_ + ": " + std::strerror(why);
        }
        return false;
    }

private:
    std::unique_ptr<sim::BlockStore> store_;
    std::shared_ptr<ImageLock> lock_;
    std::string path_;
};

std::unique_ptr<sim::BlockStore> Store(const std::string& path, bool read_only, bool grows,
                                       std::shared_ptr<ImageLock> lock)
{
    std::string error;
    auto store = sim::OpenFileStore(path, read_only, &error, grows);
    if (!store) throw InputError("cannot open " + (error.empty() ? path : error));
    return std::make_unique<ImageStore>(std::move(store), std::move(lock), path);
}

}  // namespace

std::unique_ptr<sim::BlockStore> OpenImageStore(const std::string& path, const ImageUse& use, std::string* note)
{
    std::shared_ptr<ImageLock> lock;
    bool write = use.write && !use.force_share;
    bool writer_seen = false;
    if (write) {
        switch (Lock(path, true, false, &lock, &writer_seen)) {
        case Locked::Yes: break;
        case Locked::InUse: throw InputError(InUse(path, true));
        case Locked::CannotOpen:
            if (errno != EACCES && errno != EROFS && errno != EPERM)
                throw InputError("cannot open " + path + ": " + Reason());
            // A file this user may not write is still a medium to read.
            *note = "read-only: " + path + ": " + Reason();
            write = false;
        }
    }
    if (!write) {
        switch (Lock(path, false, use.force_share, &lock, &writer_seen)) {
        case Locked::Yes: break;
        case Locked::InUse: throw InputError(InUse(path, false));
        case Locked::CannotOpen: throw InputError("cannot open " + path + ": " + Reason());
        }
        if (use.force_share) *note = writer_seen ? kImageInUseNote : "read-only: --force-share";
    }
    return Store(path, !write, use.grows, std::move(lock));
}

std::unique_ptr<sim::BlockStore> CreateImageStore(const std::string& path, std::uint64_t size, const ImageUse& use)
{
    // O_EXCL: a file another process makes meanwhile is never taken over.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw InputError("cannot create " + path + ": " + Reason());
    std::shared_ptr<ImageLock> lock;
    bool writer_seen = false;
    if (Lock(path, true, false, &lock, &writer_seen, fd) != Locked::Yes) {
        ::unlink(path.c_str());
        throw InputError(InUse(path, true));
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const std::string why = Reason();
        ::unlink(path.c_str());
        throw InputError("cannot create " + path + ": " + why);
    }
    return Store(path, false, use.grows, std::move(lock));
}

std::string TakeImageWriteFailure()
{
    std::lock_guard<std::mutex> guard(g_image_mutex);
    std::string failure;
    failure.swap(g_write_failure);
    return failure;
}

}  // namespace pcata
