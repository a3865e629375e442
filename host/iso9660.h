// ISO 9660 volumes through libisofs. Writing: `pcata mkiso` and the built-in
// sample CD-ROM, trees with Rock Ridge and Joliet names. Reading: `pcata ls`
// and `pcata cat` walk a volume whose blocks come from a block reader (the
// driver, for the tool), one directory at a time. Everything read is taken
// as hostile: no block past the medium is asked of the reader, directory
// walks are bounded in depth and never enter a directory twice, and
// libisofs's own messages are kept from the terminal and turned into one
// line of error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/files.h"

namespace pcata {

constexpr std::uint32_t kIsoBlock = 2048;

// ---- Writing ---------------------------------------------------------------

struct IsoWriteOptions {
    std::string label = "PCATA_SAMPLE";  // made into d-characters when written
    bool rock_ridge = true;
    bool joliet = true;
    std::uint32_t min_blocks = 0;  // pad the volume to at least this many blocks
};

// What went into an image: a path in the image and its size.
struct IsoWrittenEntry {
    std::string path;
    std::uint64_t size = 0;
    bool directory = false;
};

struct IsoWritten {
    std::uint64_t blocks = 0;
    std::vector<IsoWrittenEntry> entries;  // by name, each folder followed by its contents
};

// Refuses (UsageError) before anything is written: an input that is
// neither a regular file nor a folder, two inputs of the same name, a file
// too large for the volume, and an output inside a folder that goes into
// the image.
void CheckIsoInputs(const std::vector<std::string>& paths, const std::string& out);
// Streams the image of the files and folders given (a folder becomes a
// folder at the root, a file a file at the root) to an output, which the
// caller commits. File dates and modes are kept; a file's access and
// change times are recorded as its modification time, and the volume's
// dates as the newest of them, so that the same inputs make the same
// image. Throws ToolError, and stops at Ctrl-C.
IsoWritten WriteIso(OutputFile& out, const std::vector<std::string>& paths, const IsoWriteOptions& options);

// The sample CD-ROM's files under the options given.
IsoWritten WriteSampleIso(OutputFile& out, const IsoWriteOptions& options);

// Whether a file holds an ISO 9660 volume (its primary descriptor's "CD001").
bool IsIsoImage(const std::string& path);
// A volume label for any text: "my disc.iso" -> "MY_DISC_ISO".
std::string IsoLabel(const std::string& text);

// The sample CD-ROM's files, of known content, and its image.
struct SampleFile {
    std::string name;
    std::vector<std::uint8_t> content;
};
std::vector<SampleFile> SampleFiles();
const std::vector<std::uint8_t>& SampleIso();

// ---- Reading ---------------------------------------------------------------

// Reads blocks of 2048 bytes: (lba, count) -> bytes. May throw; what it
// throws comes out of the IsoVolume call that needed the blocks.
using IsoBlockReader = std::function<std::vector<std::uint8_t>(std::uint32_t lba, std::uint32_t count)>;

enum class IsoNames { Iso9660, Joliet, RockRidge };
const char* IsoNamesText(IsoNames names);

struct IsoEntry {
    std::string name;  // the volume's best: Rock Ridge, Joliet or ISO 9660, safe as a path part
    std::uint32_t extent = 0;  // its first block (0 for an empty file)
    std::uint64_t size = 0;
    bool directory = false;
    bool symlink = false;
    std::uint32_t mode = 0;  // Rock Ridge POSIX mode; 0 without Rock Ridge
    std::shared_ptr<void> source;  // libisofs's handle of it
};

class IsoVolume {
public:
    // Opens the volume on a medium of medium_blocks blocks (0: unknown);
    // throws ToolError when it holds no volume libisofs can read.
    IsoVolume(IsoBlockReader read, std::uint32_t medium_blocks);
    ~IsoVolume();
    IsoVolume(const IsoVolume&) = delete;
    IsoVolume& operator=(const IsoVolume&) = delete;

    const std::string& volume_id() const;
    std::uint32_t volume_blocks() const;
    std::uint32_t medium_blocks() const;
    IsoNames names() const;
    const IsoEntry& root() const;

    // The entries of a directory (without "." and ".."); throws ToolError.
    std::vector<IsoEntry> List(const IsoEntry& directory);
    // The entry a path names ("DIR/SUB/FILE", "/" or "" for the root);
    // throws ToolError naming the part that is missing. Names match
    // exactly, else without regard to case or a ";1".
    IsoEntry Find(const std::string& path);
    // A file's content, in pieces, through the reader; throws ToolError.
    void Read(const IsoEntry& file, const std::function<void(const std::uint8_t*, std::size_t)>& sink);
    // Why an entry cannot be read from the medium ("its extent lies past
    // the end of the medium (...)"), or "" when it can (or the medium's
    // size is unknown).
    std::string PastMedium(const IsoEntry& entry) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Bound of the walk: nested directories.
constexpr int kIsoMaxDepth = 64;

}  // namespace pcata
