// A small ISO 9660 writer and reader: a primary volume descriptor, the two
// path tables and one root directory of plain files. The writer gives the
// built-in sample CD-ROM and `pcata mkiso`; the reader lets `pcata ls` and
// `pcata cat` find files through the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
// Streams the image to a file; files may come from host paths. Throws ToolError.
void WriteIsoFile(const std::string& path, const std::vector<IsoFile>& files, const IsoOptions& options = {});
// An ISO 9660 name for any text: "hello.txt" -> "HELLO.TXT;1".
std::string IsoName(const std::string& name);

// The sample CD-ROM's files, of known content, and its image.
std::vector<IsoFile> SampleFiles();
const std::vector<std::uint8_t>& SampleIso();

struct IsoEntry {
    std::string name;  // without ";1"
    std::uint32_t extent = 0;
    std::uint32_t size = 0;
    bool directory = false;
};

struct IsoVolume {
    std::string volume_id;
    std::uint32_t volume_blocks = 0;
    std::uint32_t root_extent = 0;
    std::uint32_t root_size = 0;
    std::vector<IsoEntry> root;
};

// Reads blocks of 2048 bytes: (lba, count) -> bytes. Throws ToolError on
// anything that is not a volume this reader understands.
using IsoBlockReader = std::function<std::vector<std::uint8_t>(std::uint32_t lba, std::uint32_t count)>;
IsoVolume ReadIsoVolume(const IsoBlockReader& read);
const IsoEntry* FindIsoEntry(const IsoVolume& volume, const std::string& name);

}  // namespace pcata
