// The files pcata reads data from and writes data to, and the device's
// image. An input is a regular file, or standard input ("-") and pipes, which
// are first spooled so that their size is known before anything reaches the
// device. An output is standard output ("-"), a device node or pipe written
// as it is, or a regular file written under a temporary name in the same
// folder and renamed when complete: a failed or interrupted run never leaves
// half a file under the name asked for. No output may be an input of its
// command or the device's own image. An image is opened with a lock on it,
// the one qemu-img takes (so that each sees the other's): readers share an
// image, a writer has it to itself, so that two processes never write one
// image, nor one reads what another writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace sim {
class BlockStore;
}

namespace pcata {

// What a command reads, which none of its outputs may be: the device's image
// (reached under any name) and the files it takes in.
struct Inputs {
    std::string image;
    std::vector<std::string> files;
};

class InputFile {
public:
    // Refuses (UsageError, one line) a directory, a device node, an empty
    // input, and the file `image` (the device's own image; may be empty).
    InputFile(const std::string& path, std::istream& standard_input, const std::string& image, const std::string& command);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t size() const { return size_; }
    const std::string& name() const { return name_; }
    // Reads up to n bytes; fewer only at the end.
    std::size_t Read(std::uint8_t* data, std::size_t n);

private:
    std::string name_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

class OutputFile {
public:
    // Refuses (UsageError, one line) before anything is opened for writing:
    // a directory, an output in a folder that does not exist, and any of
    // `inputs`; an output that cannot be created is refused too, with the
    // system's reason.
    OutputFile(const std::string& path, std::ostream& standard_output, const Inputs& inputs, const std::string& command);
    ~OutputFile();  // an output never committed is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool to_standard_output() const { return out_ != nullptr; }
    const std::string& path() const { return path_; }
    // Throws ToolError with the system's reason.
    void Write(const std::uint8_t* data, std::size_t n);
    // Makes a file of this size, with a hole for what was not written (a
    // regular file only).
    void Resize(std::uint64_t size);
    // The output is complete: renamed to its name.
    void Commit();
    // The output is incomplete: what was written is kept beside the name
    // asked for, as PATH.partial; returns that name ("" for standard output
    // or a device node, which cannot be taken back, and when nothing was
    // written).
    std::string KeepPartial();

private:
    std::string path_, temp_;
    std::ostream* out_ = nullptr;
    int fd_ = -1;
    bool done_ = false;
    std::uint64_t written_ = 0;
};

// The whole of an output in one go: checked, written and put in place.
void WriteOutput(const std::string& path, const void* data, std::size_t n, std::ostream& standard_output,
                 const Inputs& inputs, const std::string& command);

// True when both paths name the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

// How a device uses its image.
struct ImageUse {
    bool write = false;        // read-write (falls back to read-only when the file cannot be written)
    bool force_share = false;  // read it even if another process writes it: read-only, keeping no writer out
    bool grows = false;        // a tape image, extended as it is written
};

// Opens a device's image for the simulator, holding the lock for as long
// as the store lives. Refuses (InputError, one line) an image another
// process holds in a way that excludes this use. *note says what the device
// summary should add ("read-only: ..."), or is left alone.
std::unique_ptr<sim::BlockStore> OpenImageStore(const std::string& path, const ImageUse& use, std::string* note);
// Makes an image file that did not exist, of `size` bytes (a hole), and
// opens it as OpenImageStore does; refuses a file that exists by then.
std::unique_ptr<sim::BlockStore> CreateImageStore(const std::string& path, std::uint64_t size, const ImageUse& use);
// The note OpenImageStore gives when --force-share reads an image in use.
extern const char* const kImageInUseNote;

// Why the last write to an image of this process failed, when the system
// said why ("disk.img: No space left on device"); "" when no write has
// failed since the last call. Taken once: the call clears it.
std::string TakeImageWriteFailure();

}  // namespace pcata
