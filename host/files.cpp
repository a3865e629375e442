#include "host/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/args.h"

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

OutputFile::OutputFile(const std::string& path, std::ostream& standard_output, const std::string& image,
                       const std::string& command)
    : path_(path)
{
    const std::string where = command + ": ";
    if (path == "-") {
        out_ = &standard_output;
        return;
    }
    if (path.empty()) throw UsageError(where + "the output file has no name");
    if (SameFile(path, image))
        throw UsageError(where + path + " is the device's own image; writing it would destroy what is being read");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw UsageError(where + path + " is a directory; give a file name");
        if (!S_ISREG(st.st_mode)) {
            // A device node or a pipe (/dev/null, a FIFO) is written as it
            // is: it cannot be replaced by a renamed file.
            fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) throw ToolError(where + "cannot open " + path + " for writing: " + Reason());
            return;
        }
    }
    std::string templ = Folder(path) + "/." + BaseName(path) + ".pcata-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) throw ToolError(where + "cannot create " + path + ": " + Reason());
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

}  // namespace pcata
