// A small ISO 9660 writer and reader. The writer makes a primary volume
// descriptor, the two path tables and one root directory of plain files:
// the built-in sample CD-ROM and `pcata mkiso`. The reader lets `pcata ls`
// and `pcata cat` walk a volume through the driver: subdirectories, Rock
// Ridge names (and modes), Joliet names. Everything it reads is taken as
// hostile: every length is checked against its buffer and the volume, and
// every walk (continuation areas, directory trees) is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/files.h"

namespace pcata {

constexpr std::uint32_t kIsoBlock = 2048;

struct IsoFile {
    std::string name;                   // any text; made into an 8.3 name
    std::vector<std::uint8_t> content;  // in memory, or
    std::string host_path;              // read from this file when not empty
    std::uint64_t size = 0;             // content size (host files: the file's size)
};

struct IsoOptions {
    std::string volume_id = "PCATA_SAMPLE";
    std::uint32_t min_blocks = 0;  // pad the volume to at least this many blocks
};

// Where each piece lands; computed before anything is written.
struct IsoLayout {
    std::uint32_t path_table_l = 18, path_table_m = 19, root_extent = 20;
    std::uint32_t root_blocks = 1;
    std::vector<std::uint32_t> extents;  // per file, same order as the input
    std::vector<std::string> names;      // the 8.3 names with ";1"
    std::uint32_t total_blocks = 0;
};

IsoLayout PlanIso(const std::vector<IsoFile>& files, const IsoOptions& options);
// The whole image in memory (the files' content must be in memory).
std::vector<std::uint8_t> BuildIso(const std::vector<IsoFile>& files, const IsoOptions& options = {});
// Sizes the files that come from host paths; refuses (UsageError) one that
// is not a regular file, before anything is written.
void SizeIsoFiles(std::vector<IsoFile>& files);
// Streams the image to an output (the caller commits it); host files must
// have been sized. Throws ToolError, and stops at Ctrl-C.
void WriteIso(OutputFile& out, const std::vector<IsoFile>& files, const IsoOptions& options = {});
// Whether a file holds an ISO 9660 volume (its primary descriptor's "CD001").
bool IsIsoImage(const std::string& path);
// An ISO 9660 name for any text: "hello.txt" -> "HELLO.TXT;1".
std::string IsoName(const std::string& name);
// A volume label for any text: "my disc.iso" -> "MY_DISC_ISO".
std::string IsoLabel(const std::string& text);

// The sample CD-ROM's files, of known content, and its image.
std::vector<IsoFile> SampleFiles();
const std::vector<std::uint8_t>& SampleIso();

struct IsoEntry {
    std::string name;  // the name shown: Rock Ridge, Joliet or ISO 9660 (without ";1")
    std::string iso_name;  // the ISO 9660 identifier, without ";1"
    std::uint32_t extent = 0;
    std::uint32_t size = 0;
    bool directory = false;
    std::uint32_t mode = 0;  // Rock Ridge POSIX mode (PX); 0 when absent
};

enum class IsoNames { Iso9660, Joliet, RockRidge };
const char* IsoNamesText(IsoNames names);

struct IsoVolume {
    std::string volume_id;
    std::uint32_t volume_blocks = 0;
    std::uint32_t medium_blocks = 0;  // blocks the device holds (READ CAPACITY); 0 when unknown
    std::uint32_t root_extent = 0;  // of the tree the names come from
    std::uint32_t root_size = 0;
    IsoNames names = IsoNames::Iso9660;
    std::uint8_t susp_skip = 0;  // Rock Ridge: bytes to skip at the start of each system use area
    std::vector<IsoEntry> root;
};

// Reads blocks of 2048 bytes: (lba, count) -> bytes. Throws ToolError on
// anything that is not a volume this reader understands.
using IsoBlockReader = std::function<std::vector<std::uint8_t>(std::uint32_t lba, std::uint32_t count)>;
// The volume and its root directory, with the best names it has: Rock Ridge,
// then Joliet, then ISO 9660. Given the medium's size, nothing past it is
// asked of the reader (an image cut short holds less than its volume says).
IsoVolume ReadIsoVolume(const IsoBlockReader& read, std::uint32_t medium_blocks = 0);
// Why an extent cannot be read from the medium ("its extent lies past the
// end of the medium (...)"), or "" when it can (or the medium's size is unknown).
std::string IsoPastMedium(const IsoVolume& volume, std::uint32_t extent, std::uint64_t bytes);
// The entries of one directory (without "." and "..").
std::vector<IsoEntry> ReadIsoDirectory(const IsoVolume& volume, const IsoBlockReader& read, std::uint32_t extent,
                                       std::uint32_t size);
// The entry a path names ("DIR/SUB/FILE", "/" or "" for the root); throws
// ToolError naming the part that is missing. Names match exactly, else
// without regard to case or a ";1".
IsoEntry FindIsoPath(const IsoVolume& volume, const IsoBlockReader& read, const std::string& path);
// A root directory entry by name, as FindIsoPath matches it; null if none.
const IsoEntry* FindIsoEntry(const IsoVolume& volume, const std::string& name);

// Bounds of the walk.
constexpr std::uint32_t kIsoMaxDirectoryBytes = 16u << 20;  // one directory
constexpr int kIsoMaxDepth = 64;                            // nested directories
constexpr int kIsoMaxContinuations = 32;                    // Rock Ridge CE areas of one record

}  // namespace pcata
