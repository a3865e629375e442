/*
 * Builds a small ISO 9660 image from a flat list of files, and reads the root directory of such a
 * volume back. PlanIso fixes names, extents and sizes, BuildMetadata writes the blocks in front of
 * the file data from that plan, and then BuildIso places the contents in memory or WriteIsoFile
 * streams them to a file. The plan has to come first, since the descriptors and the directory
 * already hold the extents of data written after them. ReadIsoVolume takes its blocks from the
 * caller's reader, and FindIsoEntry searches the entries it returns.
 */
#include "tools/pcata/iso9660.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "tools/pcata/args.h"

namespace pcata {
namespace {

// Every date in the image is the same fixed moment, so that an image built
// twice is the same byte for byte.
constexpr int kYear = 2024, kMonth = 1, kDay = 1;

// ISO 9660 stores many numbers twice, little-endian and then big-endian: 2048 (0x0800) becomes 00
// 08 08 00.
void Put16Both(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void Put32Le(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Put32Be(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

void Put32Both(std::uint8_t* p, std::uint32_t v)
{
    Put32Le(p, v);
    Put32Be(p + 4, v);
}

std::uint32_t Get32Le(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void PutText(std::uint8_t* p, std::size_t width, const std::string& text)
{
    std::memset(p, ' ', width);
    std::memcpy(p, text.data(), std::min(width, text.size()));
}

void PutLongDate(std::uint8_t* p, bool zero)
{
    // Sixteen digits and the NUL that snprintf adds fill text exactly; only the digits are copied.
    // The 17th byte of the field is a binary offset from GMT, and sixteen '0' digits mean that no
    // date is given.
    char text[17];
    if (zero)
        std::memcpy(text, "0000000000000000", 16);
    else
        std::snprintf(text, sizeof text, "%04d%02d%02d00000000", kYear, kMonth, kDay);
    std::memcpy(p, text, 16);
    p[16] = 0;
}

// One directory record; returns its length.
std::size_t PutDirRecord(std::uint8_t* p, std::uint32_t extent, std::uint32_t size, bool directory,
                         const std::string& id)
{
    const std::size_t id_len = id.size();
    // 33 fixed bytes and the name, made even: README.TXT;1 has 12 characters, so 45 becomes 46.
    // The length is stored in one byte; the longest name IsoName makes has 14 characters and gives
    // 48.
    std::size_t len = 33 + id_len;
    if (len % 2) ++len;
    std::memset(p, 0, len);
    p[0] = static_cast<std::uint8_t>(len);
    Put32Both(p + 2, extent);
    Put32Both(p + 10, size);
    p[18] = kYear - 1900;
    p[19] = kMonth;
    p[20] = kDay;
    p[25] = directory ? 0x02 : 0x00;
    Put16Both(p + 28, 1);
    p[32] = static_cast<std::uint8_t>(id_len);
    std::memcpy(p + 33, id.data(), id_len);
    return len;
}

// Has to agree with the length PutDirRecord returns, since the block-boundary test uses this one
// before the record is written.
std::size_t DirRecordLength(const std::string& id)
{
    std::size_t len = 33 + id.size();
    return len + (len % 2);
}

// Letters are put in upper case, and a character that is no letter, digit or underscore becomes an
// underscore, so "read me" gives READ_ME; what lies past max is cut off.
std::string D(const std::string& text, std::size_t max)
{
    std::string out;
    for (char c : text) {
        if (out.size() == max) break;
        unsigned char u = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
        out += (std::isalnum(u) || u == '_') ? static_cast<char>(u) : '_';
    }
    return out;
}

// Rounds up: 0 bytes take 0 blocks, 2048 take 1 and 2049 take 2.
std::uint32_t Blocks(std::uint64_t bytes) { return static_cast<std::uint32_t>((bytes + kIsoBlock - 1) / kIsoBlock); }

// For a file on the host, size must be filled in before planning; WriteIsoFile does that.
std::uint64_t FileSize(const IsoFile& file) { return file.host_path.empty() ? file.content.size() : file.size; }

// The blocks in front of the first file: system area, descriptors, path
// tables and the root directory.
std::vector<std::uint8_t> BuildMetadata(const std::vector<IsoFile>& files, const IsoOptions& options,
                                        const IsoLayout& layout)
{
    // Ends exactly where PlanIso puts the first file, so the file data can be appended to this
    // buffer or written right after it.
    const std::uint32_t meta_blocks = layout.root_extent + layout.root_blocks;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(meta_blocks) * kIsoBlock, 0);

    // Primary volume descriptor.
    std::uint8_t* pvd = &image[16 * kIsoBlock];
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    PutText(pvd + 8, 32, "PCATA");
    PutText(pvd + 40, 32, D(options.volume_id, 32));
    Put32Both(pvd + 80, layout.total_blocks);
    Put16Both(pvd + 120, 1);
    Put16Both(pvd + 124, 1);
    Put16Both(pvd + 128, kIsoBlock);
    Put32Both(pvd + 132, 10);  // path table: the root's record alone
    Put32Le(pvd + 140, layout.path_table_l);
    Put32Be(pvd + 148, layout.path_table_m);
    // The root's record takes 34 bytes here, with its one-byte name, and so ends where the field
    // at 190 begins.
    PutDirRecord(pvd + 156, layout.root_extent, layout.root_blocks * kIsoBlock, true, std::string(1, '\0'));
    PutText(pvd + 190, 128, "");
    PutText(pvd + 318, 128, "");
    PutText(pvd + 446, 128, "PCATA");
    PutText(pvd + 574, 128, "PCATA ISO 9660 WRITER");
    PutText(pvd + 702, 37, "");
    PutText(pvd + 739, 37, "");
    PutText(pvd + 776, 37, "");
    PutLongDate(pvd + 813, false);
    PutLongDate(pvd + 830, false);
    PutLongDate(pvd + 847, true);
    PutLongDate(pvd + 864, false);
    pvd[881] = 1;

    // Set terminator.
    std::uint8_t* term = &image[17 * kIsoBlock];
    term[0] = 255;
    std::memcpy(term + 1, "CD001", 5);
    term[6] = 1;

    // Path tables: the root alone.
    std::uint8_t* l = &image[layout.path_table_l * kIsoBlock];
    l[0] = 1;
    Put32Le(l + 2, layout.root_extent);
    l[6] = 1;
    std::uint8_t* m = &image[layout.path_table_m * kIsoBlock];
    m[0] = 1;
    Put32Be(m + 2, layout.root_extent);
    // The parent's number is 16 bits wide, at bytes 6 and 7: its low byte comes last in this
    // big-endian table, but first in the other, at l[6]. The root is its own parent, number 1.
    m[7] = 1;

    // Root directory: ".", "..", then the files by name; no record crosses
    // a block boundary.
    std::uint8_t* root = &image[layout.root_extent * kIsoBlock];
    std::size_t pos = 0;
    pos += PutDirRecord(root + pos, layout.root_extent, layout.root_blocks * kIsoBlock, true, std::string(1, '\0'));
    pos += PutDirRecord(root + pos, layout.root_extent, layout.root_blocks * kIsoBlock, true, std::string(1, '\1'));
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return layout.names[a] < layout.names[b]; });
    for (std::size_t i : order) {
        const std::string& id = layout.names[i];
        std::size_t len = DirRecordLength(id);
        // At 2030, a record of 46 bytes would end at 2076, so it moves to 2048. The gap stays
        // zero, and ReadIsoVolume takes a zero length as the sign to go to the next block.
        if (pos % kIsoBlock + len > kIsoBlock) pos = (pos / kIsoBlock + 1) * kIsoBlock;
        pos += PutDirRecord(root + pos, layout.extents[i], static_cast<std::uint32_t>(FileSize(files[i])), false, id);
    }
    return image;
}

}  // namespace

std::string IsoName(const std::string& name)
{
    std::string base = name, ext;
    // The last dot parts the extension: archive.tar.gz gives ARCHIVE_.GZ;1, notes gives NOTES.;1,
    // and .txt, whose base is empty, gives FILE.TXT;1.
    if (auto dot = name.rfind('.'); dot != std::string::npos) {
        base = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    std::string out = D(base, 8);
    if (out.empty()) out = "FILE";
    return out + "." + D(ext, 3) + ";1";
}

IsoLayout PlanIso(const std::vector<IsoFile>& files, const IsoOptions& options)
{
    IsoLayout layout;
    std::set<std::string> seen;
    std::size_t pos = DirRecordLength(std::string(1, '\0')) * 2;
    for (const auto& file : files) {
        std::string id = IsoName(file.name);
        // Cutting to 8 and 3 characters can make different names equal: longname1.txt and
        // longname2.txt both become LONGNAME.TXT;1. Such a list is refused, not renamed.
        if (!seen.insert(id).second) throw ToolError("two files share the ISO 9660 name " + id);
        layout.names.push_back(id);
        std::size_t len = DirRecordLength(id);
        if (pos % kIsoBlock + len > kIsoBlock) pos = (pos / kIsoBlock + 1) * kIsoBlock;
        pos += len;
    }
    layout.root_blocks = Blocks(pos);
    std::uint64_t next = layout.root_extent + layout.root_blocks;
    for (const auto& file : files) {
        layout.extents.push_back(static_cast<std::uint32_t>(next));
        next += Blocks(FileSize(file));
        // Tested after each file, so that the next extent fits its 32 bits. An empty file takes no
        // block and shares its extent with the file after it.
        if (next > 0xFFFFFFFFull) throw ToolError("the files do not fit an ISO 9660 volume");
    }
    layout.total_blocks = std::max<std::uint32_t>(static_cast<std::uint32_t>(next), options.min_blocks);
    return layout;
}

std::vector<std::uint8_t> BuildIso(const std::vector<IsoFile>& files, const IsoOptions& options)
{
    IsoLayout layout = PlanIso(files, options);
    std::vector<std::uint8_t> image = BuildMetadata(files, options, layout);
    image.resize(static_cast<std::size_t>(layout.total_blocks) * kIsoBlock, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].host_path.empty()) throw ToolError("BuildIso needs file contents in memory");
        // An empty file at the end may have an extent equal to total_blocks, and indexing image
        // there would be out of range.
        if (!files[i].content.empty())
            std::memcpy(&image[static_cast<std::size_t>(layout.extents[i]) * kIsoBlock], files[i].content.data(),
                        files[i].content.size());
    }
    return image;
}

void WriteIsoFile(const std::string& path, const std::vector<IsoFile>& files_in, const IsoOptions& options)
{
    std::vector<IsoFile> files = files_in;
    for (auto& file : files) {
        if (file.host_path.empty()) continue;
        struct stat st {};
        if (::stat(file.host_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw UsageError(file.host_path + " is not a regular file (a directory, a pipe or a device node); give files");
        std::FILE* f = std::fopen(file.host_path.c_str(), "rb");
        if (!f) throw ToolError("cannot read " + file.host_path + ": " + std::strerror(errno));
        std::fseek(f, 0, SEEK_END);
        long size = std::ftell(f);
        std::fclose(f);
        if (size < 0) throw ToolError("cannot read " + file.host_path + ": " + std::strerror(errno));
        if (static_cast<std::uint64_t>(size) > 0xFFFFFFFFull) throw ToolError(file.host_path + " is larger than 4 GiB");
        file.size = static_cast<std::uint64_t>(size);
    }
    IsoLayout layout = PlanIso(files, options);
    std::vector<std::uint8_t> meta = BuildMetadata(files, options, layout);
    // Opened only after the plan has succeeded: "wb" empties an existing file, and a name clash or
    // an oversized volume must not cost the user that file.
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
    bool ok = std::fwrite(meta.data(), 1, meta.size(), out) == meta.size();
    std::uint64_t written = meta.size();
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::size_t i = 0; ok && i < files.size(); ++i) {
        std::uint64_t size = 0;
        if (files[i].host_path.empty()) {
            ok = files[i].content.empty() ||
                 std::fwrite(files[i].content.data(), 1, files[i].content.size(), out) == files[i].content.size();
            size = files[i].content.size();
        } else {
            std::FILE* in = std::fopen(files[i].host_path.c_str(), "rb");
            if (!in) {
                ok = false;
                break;
            }
            std::size_t n;
            while (ok && (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
                ok = std::fwrite(buffer.data(), 1, n, out) == n;
                size += n;
            }
            std::fclose(in);
            // Later extents were fixed from the measured size, so a file that grew or shrank since
            // then, or that could not be read to its end, fails the whole image.
            if (size != files[i].size) ok = false;
        }
        written += size;
        // Pad to the block boundary.
        std::uint64_t pad = (kIsoBlock - size % kIsoBlock) % kIsoBlock;
        // For 5000 bytes the pad is 1144, up to 6144; the outer remainder turns a full block into
        // 0 when the size is already a multiple. The buffer may still hold copied data, so its
        // start is cleared first.
        std::fill(buffer.begin(), buffer.begin() + static_cast<long>(pad), 0);
        if (ok && pad) ok = std::fwrite(buffer.data(), 1, pad, out) == pad;
        written += pad;
    }
    const std::uint64_t total = static_cast<std::uint64_t>(layout.total_blocks) * kIsoBlock;
    std::fill(buffer.begin(), buffer.end(), 0);
    while (ok && written < total) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - written));
        ok = std::fwrite(buffer.data(), 1, n, out) == n;
        written += n;
    }
    // Buffered data may reach the disk only now, so a full disk can show first in this result.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

std::vector<IsoFile> SampleFiles()
{
    std::vector<IsoFile> files;
    auto text = [](const std::string& name, const std::string& body) {
        IsoFile f;
        f.name = name;
        f.content.assign(body.begin(), body.end());
        return f;
    };
    files.push_back(text("README.TXT",
                         "This CD-ROM was built in memory by pcata, so that the driver has\n"
                         "something to read on a fresh machine. PATTERN.BIN holds its own\n"
                         "offsets: every 32-bit little-endian word is the byte offset at\n"
                         "which it stands.\n"));
    files.push_back(text("HELLO.TXT", "Hello from the PC Card ATA driver.\n"));
    IsoFile pattern;
    pattern.name = "PATTERN.BIN";
    // 5 whole blocks and 1000 bytes are 11240, which ends inside a sixth block, so the sample also
    // has a padded last block. The size is a multiple of 4, so the last word, 11236, ends the file
    // exactly.
    pattern.content.resize(5 * kIsoBlock + 1000);
    for (std::size_t i = 0; i + 4 <= pattern.content.size(); i += 4) Put32Le(&pattern.content[i], static_cast<std::uint32_t>(i));
    files.push_back(pattern);
    return files;
}

const std::vector<std::uint8_t>& SampleIso()
{
    static const std::vector<std::uint8_t> image = BuildIso(SampleFiles());
    return image;
}

IsoVolume ReadIsoVolume(const IsoBlockReader& read)
{
    std::vector<std::uint8_t> pvd = read(16, 1);
    if (pvd.size() < kIsoBlock || pvd[0] != 1 || std::memcmp(&pvd[1], "CD001", 5) != 0)
        throw ToolError("block 16 holds no ISO 9660 primary volume descriptor");
    IsoVolume volume;
    volume.volume_id.assign(reinterpret_cast<const char*>(&pvd[40]), 32);
    while (!volume.volume_id.empty() && volume.volume_id.back() == ' ') volume.volume_id.pop_back();
    volume.volume_blocks = Get32Le(&pvd[80]);
    if (pvd[128] != 0x00 || pvd[129] != 0x08) throw ToolError("the ISO 9660 volume has a block size other than 2048");
    volume.root_extent = Get32Le(&pvd[156 + 2]);
    volume.root_size = Get32Le(&pvd[156 + 10]);
    const std::uint32_t blocks = Blocks(volume.root_size);
    // The size comes from the image, so it is bounded before it decides how much to read: 256
    // blocks are 512 KiB.
    if (blocks == 0 || blocks > 256) throw ToolError("the ISO 9660 root directory has an implausible size");
    std::vector<std::uint8_t> dir = read(volume.root_extent, blocks);
    if (dir.size() < static_cast<std::size_t>(blocks) * kIsoBlock) throw ToolError("short read of the root directory");
    std::size_t pos = 0;
    while (pos < volume.root_size) {
        const std::uint8_t len = dir[pos];
        if (len == 0) {  // the rest of this block is padding
            pos = (pos / kIsoBlock + 1) * kIsoBlock;
            continue;
        }
        // The order of the tests matters: a length of at least 34 that stays inside its block
        // proves that byte pos + 32, the name's length, is within dir before it is read.
        if (len < 34 || pos % kIsoBlock + len > kIsoBlock || 33u + dir[pos + 32] > len)
            throw ToolError("malformed ISO 9660 directory record at byte " + std::to_string(pos));
        IsoEntry entry;
        entry.extent = Get32Le(&dir[pos + 2]);
        entry.size = Get32Le(&dir[pos + 10]);
        entry.directory = (dir[pos + 25] & 0x02) != 0;
        std::string id(reinterpret_cast<const char*>(&dir[pos + 33]), dir[pos + 32]);
        if (id == std::string(1, '\0') || id == std::string(1, '\1')) {
            pos += len;
            continue;
        }
        // The version goes first, which leaves a bare dot at the end to drop: NOTES.;1 loses ;1
        // and then the dot, and becomes NOTES.
        if (auto semi = id.find(';'); semi != std::string::npos) id.resize(semi);
        if (!id.empty() && id.back() == '.') id.pop_back();
        entry.name = id;
        volume.root.push_back(entry);
        pos += len;
    }
    return volume;
}

// The name may be in either case and carry a version: hello.txt;1 finds HELLO.TXT. The result
// points into volume.root, so it is valid only while volume lives and its list is unchanged.
const IsoEntry* FindIsoEntry(const IsoVolume& volume, const std::string& name)
{
    std::string wanted;
    for (char c : name) wanted += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto semi = wanted.find(';'); semi != std::string::npos) wanted.resize(semi);
    for (const auto& entry : volume.root)
        if (entry.name == wanted) return &entry;
    return nullptr;
}

}  // namespace pcata
