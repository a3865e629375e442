/*
 * Manages temporary folders whose owner is known by an flock, and frees Unix socket paths left
 * behind. Constructing a ScratchFolder first sweeps dead folders of the same prefix, then creates
 * its own and locks it; the lock is what a later sweep tests. ClaimSocketPath stands apart from
 * the folders and judges a socket by trying to connect to it.
 */
#include "host/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "host/args.h"

namespace pcata {
namespace {

namespace fs = std::filesystem;

// A folder with nothing in it yet may be one a server is setting up
// between making it and locking it: left alone this long.
constexpr std::time_t kSetupSeconds = 60;

// A folder that cannot be opened counts as not empty.
bool Empty(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool empty = true;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

}  // namespace

int RemoveDeadScratchFolders(const std::string& prefix)
{
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return 0;
    int removed = 0;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = it->path().string();
        struct stat st;
        // lstat does not follow links, so a symbolic link with a matching name is passed over, as
        // are plain files and other users' folders.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        // O_NOFOLLOW makes the open fail if the name has become a link since the lstat.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Held: its server lives.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !(Empty(path) && std::time(nullptr) - st.st_mtime < kSetupSeconds)) {
            std::error_code rm;
            if (fs::remove_all(path, rm) > 0) ++removed;
        }
        ::close(fd);
    }
    return removed;
}

ScratchFolder::ScratchFolder(const std::string& prefix)
{
    // The sweep runs before the new folder exists, so it cannot meet it.
    RemoveDeadScratchFolders(prefix);
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) throw ToolError("no temporary folder: " + ec.message());
    // mkdtemp overwrites the six X's in place, which is why it is given the string's own writable
    // buffer.
    std::string templ = (base / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw ToolError("cannot create a scratch folder in " + base.string() + ": " + std::strerror(errno));
    path_ = templ;
    lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Blocking: another server's clean-up holds it only for a moment, and
    // leaves an empty young folder alone.
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) {
        // errno is saved first because close and rmdir may change it. The clean-up is done by
        // hand, since no destructor runs when a constructor throws.
        const int error = errno;
        if (lock_fd_ >= 0) ::close(lock_fd_);
        ::rmdir(path_.c_str());
        throw ToolError("cannot lock the scratch folder " + path_ + ": " + std::strerror(error));
    }
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ec;
    // The folder goes while the lock is still held, so another server's sweep cannot start on it
    // halfway through.
    fs::remove_all(path_, ec);
    ::close(lock_fd_);
}

void ClaimSocketPath(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        // Nothing there means the path is free; any other failure leaves its state unknown, so it
        // is refused.
        if (errno == ENOENT) return;
        throw UsageError("cannot use " + path + " for the socket: " + std::strerror(errno));
    }
    // Because of the lstat, a symbolic link is refused too, even one that points to a socket.
    if (!S_ISSOCK(st.st_mode)) throw UsageError(path + " exists and is not a socket: it is left as it is; choose another path");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (path.size() >= sizeof address.sun_path) throw UsageError("the socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a live server whose queue is full answers EAGAIN at once.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw ToolError(std::string("cannot create a socket: ") + std::strerror(errno));
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    if (rc == 0 || error == EAGAIN) throw UsageError("a server is listening on " + path + ": it is left as it is; stop it or choose another path");
    // Refused: the socket outlived the server that bound it.
    if (error != ECONNREFUSED)
        throw UsageError("cannot tell whether a server listens on " + path + ": " + std::strerror(error) + "; it is left as it is");
    // ENOENT is fine here: someone else removed the socket first, and the path is free either way.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw UsageError("cannot remove the stale socket " + path + ": " + std::strerror(errno));
}

}  // namespace pcata
