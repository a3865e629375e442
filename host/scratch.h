// The scratch folders of the doors' servers (a socket, node files, a pid
// file) and the Unix socket paths they listen on. A server holds a lock on
// its folder for as long as it (or a process it hands the lock to) lives,
// so a folder left by a server that was killed is known by its free lock
// and removed when the next server of its kind starts.
#pragma once

#include <string>

namespace pcata {

class ScratchFolder {
public:
    // Removes this user's folders <temporary folder>/<prefix>* that no live
    // server holds, then makes and locks a new one. Throws ToolError.
    explicit ScratchFolder(const std::string& prefix);
    ~ScratchFolder();  // removes it
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // The lock, closed on exec. A child that clears FD_CLOEXEC on it keeps
    // the folder alive for as long as it runs.
    int lock_fd() const { return lock_fd_; }

private:
    std::string path_;
    int lock_fd_ = -1;
};

// Removes this user's folders <temporary folder>/<prefix>* whose lock no
// process holds; returns how many went.
int RemoveDeadScratchFolders(const std::string& prefix);

// Makes path free for a server's socket: nothing there, or a socket that
// nobody listens on any more (removed here). Throws UsageError for a live
// socket and for anything that is not a socket, which are never removed.
void ClaimSocketPath(const std::string& path);

}  // namespace pcata
