// The files pcata reads data from and writes data to. An input is a regular
// file, or standard input ("-") and pipes, which are first spooled so that
// their size is known before anything reaches the device. An output is
// standard output ("-"), a device node or pipe written as it is, or a
// regular file written under a temporary name in the same folder and renamed
// when complete: a failed or interrupted run never leaves half a file under
// the name asked for. Neither may be the device's own image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <ostream>
#include <string>

namespace pcata {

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
    // Refuses (UsageError) a directory and the device's own image before
    // anything is opened for writing; throws ToolError with the system's
    // reason when the file cannot be created.
    OutputFile(const std::string& path, std::ostream& standard_output, const std::string& image, const std::string& command);
    ~OutputFile();  // an output never committed is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool to_standard_output() const { return out_ != nullptr; }
    const std::string& path() const { return path_; }
    // Throws ToolError with the system's reason.
    void Write(const std::uint8_t* data, std::size_t n);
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

// True when both paths name the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace pcata
