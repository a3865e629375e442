#include "host/iso9660.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "host/args.h"
#include "host/interrupt.h"

namespace pcata {
namespace {

// Every date in the image is the same fixed moment, so that an image built
// twice is the same byte for byte.
constexpr int kYear = 2024, kMonth = 1, kDay = 1;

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

std::size_t DirRecordLength(const std::string& id)
{
    std::size_t len = 33 + id.size();
    return len + (len % 2);
}

// d-characters (A-Z 0-9 _): a character that is none becomes one '_', a
// character of a UTF-8 name as much as a byte of any other.
std::string D(const std::string& text, std::size_t max)
{
    std::string out;
    bool in_character = false;  // after the first byte of a multibyte UTF-8 character
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (in_character && (byte & 0xC0) == 0x80) continue;
        in_character = byte >= 0xC0;
        if (out.size() == max) break;
        const auto u = static_cast<unsigned char>(std::toupper(byte));
        out += (u < 0x80 && (std::isalnum(u) || u == '_')) ? static_cast<char>(u) : '_';
    }
    return out;
}

std::uint32_t Blocks(std::uint64_t bytes) { return static_cast<std::uint32_t>((bytes + kIsoBlock - 1) / kIsoBlock); }

std::uint64_t FileSize(const IsoFile& file) { return file.host_path.empty() ? file.content.size() : file.size; }

// The blocks in front of the first file: system area, descriptors, path
// tables and the root directory.
std::vector<std::uint8_t> BuildMetadata(const std::vector<IsoFile>& files, const IsoOptions& options,
                                        const IsoLayout& layout)
{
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
        if (pos % kIsoBlock + len > kIsoBlock) pos = (pos / kIsoBlock + 1) * kIsoBlock;
        pos += PutDirRecord(root + pos, layout.extents[i], static_cast<std::uint32_t>(FileSize(files[i])), false, id);
    }
    return image;
}

}  // namespace

std::string IsoName(const std::string& name)
{
    std::string base = name, ext;
    if (auto dot = name.rfind('.'); dot != std::string::npos) {
        base = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    std::string out = D(base, 8);
    if (out.empty()) out = "FILE";
    return out + "." + D(ext, 3) + ";1";
}

std::string IsoLabel(const std::string& text) { return D(text, 32); }

IsoLayout PlanIso(const std::vector<IsoFile>& files, const IsoOptions& options)
{
    IsoLayout layout;
    std::set<std::string> seen;
    std::size_t pos = DirRecordLength(std::string(1, '\0')) * 2;
    for (const auto& file : files) {
        std::string id = IsoName(file.name);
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
        if (!files[i].content.empty())
            std::memcpy(&image[static_cast<std::size_t>(layout.extents[i]) * kIsoBlock], files[i].content.data(),
                        files[i].content.size());
    }
    return image;
}

void SizeIsoFiles(std::vector<IsoFile>& files)
{
    for (auto& file : files) {
        if (file.host_path.empty()) continue;
        struct stat st {};
        if (::stat(file.host_path.c_str(), &st) != 0) throw InputError("cannot open " + file.host_path + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            throw UsageError(file.host_path + " is not a regular file (a directory, a pipe or a device node); give files");
        if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFull) throw ToolError(file.host_path + " is larger than 4 GiB");
        file.size = static_cast<std::uint64_t>(st.st_size);
    }
}

bool IsIsoImage(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char id[5] = {};
    const bool found = std::fseek(f, 16 * kIsoBlock + 1, SEEK_SET) == 0 && std::fread(id, 1, 5, f) == 5 &&
                       std::memcmp(id, "CD001", 5) == 0;
    std::fclose(f);
    return found;
}

void WriteIso(OutputFile& out, const std::vector<IsoFile>& files, const IsoOptions& options)
{
    IsoLayout layout = PlanIso(files, options);
    const std::vector<std::uint8_t> meta = BuildMetadata(files, options, layout);
    out.Write(meta.data(), meta.size());
    std::uint64_t written = meta.size();
    std::vector<std::uint8_t> buffer(1 << 20);
    auto stop_on_interrupt = [] {
        if (Interrupted()) throw ToolError("mkiso interrupted (Ctrl-C); nothing written");
    };
    for (const auto& file : files) {
        std::uint64_t size = 0;
        if (file.host_path.empty()) {
            out.Write(file.content.data(), file.content.size());
            size = file.content.size();
        } else {
            std::FILE* in = std::fopen(file.host_path.c_str(), "rb");
            if (!in) throw ToolError("cannot read " + file.host_path + ": " + std::strerror(errno));
            std::size_t n;
            try {
                // No more than the size planned: a file that grows meanwhile
                // (an output of something else) cannot run on.
                while (size < file.size &&
                       (n = std::fread(buffer.data(), 1, std::min<std::uint64_t>(buffer.size(), file.size - size), in)) > 0) {
                    stop_on_interrupt();
                    out.Write(buffer.data(), n);
                    size += n;
                }
            } catch (...) {
                std::fclose(in);
                throw;
            }
            std::fclose(in);
            if (size != file.size) throw ToolError(file.host_path + " changed while it was read");
        }
        written += size;
        // Pad to the block boundary.
        const std::uint64_t pad = (kIsoBlock - size % kIsoBlock) % kIsoBlock;
        std::fill(buffer.begin(), buffer.begin() + static_cast<long>(pad), 0);
        out.Write(buffer.data(), static_cast<std::size_t>(pad));
        written += pad;
    }
    const std::uint64_t total = static_cast<std::uint64_t>(layout.total_blocks) * kIsoBlock;
    std::fill(buffer.begin(), buffer.end(), 0);
    while (written < total) {
        stop_on_interrupt();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - written));
        out.Write(buffer.data(), n);
        written += n;
    }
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

const char* IsoNamesText(IsoNames names)
{
    switch (names) {
    case IsoNames::RockRidge: return "Rock Ridge";
    case IsoNames::Joliet: return "Joliet";
    case IsoNames::Iso9660: break;
    }
    return "ISO 9660";
}

namespace {

// Blocks read, checked to be there in full.
std::vector<std::uint8_t> ReadChecked(const IsoBlockReader& read, std::uint32_t lba, std::uint32_t count, const char* what)
{
    std::vector<std::uint8_t> data = read(lba, count);
    if (data.size() < static_cast<std::size_t>(count) * kIsoBlock)
        throw ToolError(std::string("short read of the ") + what + " at block " + std::to_string(lba));
    return data;
}

// An extent must lie within the volume (when the volume says how large it
// is) and within the medium (when the device says how large it is).
void CheckExtent(const IsoVolume& v, std::uint32_t extent, std::uint64_t bytes, const std::string& what)
{
    const std::uint64_t end = static_cast<std::uint64_t>(extent) + (bytes + kIsoBlock - 1) / kIsoBlock;
    if (v.volume_blocks && end > v.volume_blocks)
        throw ToolError(what + " at block " + std::to_string(extent) + " (" + std::to_string(bytes) +
                        " bytes) extends past the volume's " + std::to_string(v.volume_blocks) + " blocks");
    const std::string past = IsoPastMedium(v, extent, bytes);
    if (!past.empty()) throw ToolError(what + " at block " + std::to_string(extent) + ": " + past);
}

bool BlockOnMedium(const IsoVolume& v, std::uint32_t lba)
{
    return (!v.volume_blocks || lba < v.volume_blocks) && (!v.medium_blocks || lba < v.medium_blocks);
}

// UCS-2 big-endian to UTF-8; surrogates and controls become '_'.
std::string FromUcs2(const std::uint8_t* p, std::size_t length)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        const unsigned c = (p[i] << 8) | p[i + 1];
        if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || c == '/') {
            out += '_';
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string StripVersion(std::string id)
{
    if (auto semi = id.find(';'); semi != std::string::npos) id.resize(semi);
    if (!id.empty() && id.back() == '.') id.pop_back();
    return id;
}

// A name that came from the image, made safe to show and to use as a path
// part: no '/', no NUL, no control characters, not "." or "..".
std::string SafeName(std::string name)
{
    for (char& c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return name;
}

// What the Rock Ridge entries of one record say.
struct RockRidge {
    std::string name;
    bool has_name = false;
    std::uint32_t mode = 0;
    bool sp = false;  // the SUSP indicator (root "." record only)
    std::uint8_t skip = 0;
};

// Walks a system use area and the continuation areas it points to. Each
// entry must fit the area it is in; a continuation area must lie in one
// block of the volume; at most kIsoMaxContinuations are followed, and one
// seen before ends the walk (a loop).
void ParseSusp(const IsoVolume& v, const IsoBlockReader& read, const std::uint8_t* area, std::size_t length, RockRidge& rr)
{
    std::vector<std::uint8_t> held;  // the continuation area being walked
    std::set<std::uint64_t> seen;
    bool name_done = false;
    for (int hops = 0;; ++hops) {
        std::uint32_t ce_block = 0, ce_offset = 0, ce_length = 0;
        bool ce = false;
        std::size_t pos = 0;
        while (pos + 4 <= length) {
            const std::uint8_t* e = area + pos;
            const std::size_t len = e[2];
            if (len < 4 || pos + len > length) break;  // malformed: the rest of the area is ignored
            const char sig[3] = {static_cast<char>(e[0]), static_cast<char>(e[1]), 0};
            const std::string s(sig);
            if (s == "ST") break;
            if (s == "SP" && len >= 7 && e[4] == 0xBE && e[5] == 0xEF) {
                rr.sp = true;
                rr.skip = e[6];
            } else if (s == "CE" && len >= 28) {
                ce = true;
                ce_block = Get32Le(e + 4);
                ce_offset = Get32Le(e + 12);
                ce_length = Get32Le(e + 20);
            } else if (s == "NM" && len >= 5 && !name_done) {
                const std::uint8_t flags = e[4];
                if (flags & 0x06) {  // "." or "..": keep the ISO name
                    name_done = true;
                } else {
                    if (rr.name.size() + (len - 5) <= 1024) rr.name.append(reinterpret_cast<const char*>(e + 5), len - 5);
                    rr.has_name = true;
                    if (!(flags & 0x01)) name_done = true;  // no CONTINUE: the name is whole
                }
            } else if (s == "PX" && len >= 36) {
                rr.mode = Get32Le(e + 4);
            }
            pos += len;
        }
        if (!ce || hops >= kIsoMaxContinuations) return;
        if (ce_offset >= kIsoBlock || ce_length == 0 || ce_length > kIsoBlock - ce_offset) return;
        if (!BlockOnMedium(v, ce_block)) return;
        const std::uint64_t key = (static_cast<std::uint64_t>(ce_block) << 12) | ce_offset;
        if (!seen.insert(key).second) return;  // a loop of continuation areas
        held = read(ce_block, 1);
        if (held.size() < kIsoBlock) return;
        area = held.data() + ce_offset;
        length = ce_length;
    }
}

std::uint32_t SystemUseStart(const std::uint8_t* record)
{
    const std::uint32_t id_len = record[32];
    return 33 + id_len + (id_len % 2 == 0 ? 1 : 0);
}

}  // namespace

std::vector<IsoEntry> ReadIsoDirectory(const IsoVolume& volume, const IsoBlockReader& read, std::uint32_t extent,
                                       std::uint32_t size)
{
    if (size == 0) return {};
    if (size > kIsoMaxDirectoryBytes)
        throw ToolError("a directory at block " + std::to_string(extent) + " claims " + std::to_string(size) +
                        " bytes, more than this reader takes (" + std::to_string(kIsoMaxDirectoryBytes) + ")");
    CheckExtent(volume, extent, size, "a directory");
    const std::uint32_t blocks = Blocks(size);
    const std::vector<std::uint8_t> dir = ReadChecked(read, extent, blocks, "directory");
    std::vector<IsoEntry> entries;
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t len = dir[pos];
        if (len == 0) {  // the rest of this block is padding
            pos = (pos / kIsoBlock + 1) * kIsoBlock;
            continue;
        }
        if (len < 34 || pos % kIsoBlock + len > kIsoBlock || 33u + dir[pos + 32] > len)
            throw ToolError("malformed ISO 9660 directory record at byte " + std::to_string(pos) + " of the directory at block " +
                            std::to_string(extent));
        const std::uint8_t* rec = &dir[pos];
        pos += len;
        const std::uint8_t id_len = rec[32];
        if (id_len == 1 && (rec[33] == 0 || rec[33] == 1)) continue;  // "." and ".."
        IsoEntry entry;
        entry.extent = Get32Le(rec + 2);
        entry.size = Get32Le(rec + 10);
        entry.directory = (rec[25] & 0x02) != 0;
        const std::string raw(reinterpret_cast<const char*>(rec + 33), id_len);
        entry.iso_name = volume.names == IsoNames::Joliet ? StripVersion(FromUcs2(rec + 33, id_len)) : StripVersion(raw);
        entry.name = entry.iso_name;
        if (volume.names == IsoNames::RockRidge) {
            const std::uint32_t su = SystemUseStart(rec) + volume.susp_skip;
            if (su < len) {
                RockRidge rr;
                ParseSusp(volume, read, rec + su, len - su, rr);
                if (rr.has_name) entry.name = rr.name;
                entry.mode = rr.mode;
            }
        }
        entry.name = SafeName(entry.name);
        entry.iso_name = SafeName(entry.iso_name);
        entries.push_back(entry);
    }
    return entries;
}

std::string IsoPastMedium(const IsoVolume& v, std::uint32_t extent, std::uint64_t bytes)
{
    if (!v.medium_blocks || bytes == 0) return "";  // nothing to read
    const std::uint64_t last = extent + (bytes + kIsoBlock - 1) / kIsoBlock - 1;
    if (last < v.medium_blocks) return "";
    return "its extent lies past the end of the medium (block " + std::to_string(last) + "; the medium's last block is " +
           std::to_string(v.medium_blocks - 1) + ")";
}

IsoVolume ReadIsoVolume(const IsoBlockReader& read, std::uint32_t medium_blocks)
{
    if (medium_blocks && medium_blocks <= 16)
        throw ToolError("the medium holds " + std::to_string(medium_blocks) +
                        " blocks; an ISO 9660 volume begins with its descriptor at block 16");
    std::vector<std::uint8_t> pvd = read(16, 1);
    if (pvd.size() < kIsoBlock || pvd[0] != 1 || std::memcmp(&pvd[1], "CD001", 5) != 0)
        throw ToolError("block 16 holds no ISO 9660 primary volume descriptor");
    IsoVolume volume;
    volume.medium_blocks = medium_blocks;
    volume.volume_id.assign(reinterpret_cast<const char*>(&pvd[40]), 32);
    while (!volume.volume_id.empty() && volume.volume_id.back() == ' ') volume.volume_id.pop_back();
    volume.volume_id = SafeName(volume.volume_id);
    volume.volume_blocks = Get32Le(&pvd[80]);
    if (pvd[128] != 0x00 || pvd[129] != 0x08) throw ToolError("the ISO 9660 volume has a block size other than 2048");
    volume.root_extent = Get32Le(&pvd[156 + 2]);
    volume.root_size = Get32Le(&pvd[156 + 10]);
    if (volume.root_size == 0) throw ToolError("the ISO 9660 root directory is empty (no \".\" record)");

    // Rock Ridge: the SUSP indicator in the system use area of the root's "." record.
    {
        CheckExtent(volume, volume.root_extent, kIsoBlock, "the root directory");
        const std::vector<std::uint8_t> first = ReadChecked(read, volume.root_extent, 1, "root directory");
        const std::uint8_t len = first[0];
        if (len >= 34 && 33u + first[32] <= len) {
            const std::uint32_t su = SystemUseStart(first.data());
            if (su < len) {
                RockRidge rr;
                ParseSusp(volume, read, first.data() + su, len - su, rr);
                if (rr.sp) {
                    volume.names = IsoNames::RockRidge;
                    volume.susp_skip = rr.skip;
                }
            }
        }
    }
    // Joliet: a supplementary descriptor with a UCS-2 escape sequence, before
    // the set terminator (at most a few descriptors are looked at).
    if (volume.names == IsoNames::Iso9660) {
        for (std::uint32_t lba = 17; lba < 17 + 32; ++lba) {
            if (!BlockOnMedium(volume, lba)) break;
            std::vector<std::uint8_t> d = read(lba, 1);
            if (d.size() < kIsoBlock || std::memcmp(&d[1], "CD001", 5) != 0 || d[0] == 255) break;
            const bool ucs2 = d[88] == '%' && d[89] == '/' && (d[90] == '@' || d[90] == 'C' || d[90] == 'E');
            if (d[0] != 2 || !ucs2 || d[128] != 0x00 || d[129] != 0x08) continue;
            const std::uint32_t extent = Get32Le(&d[156 + 2]), size = Get32Le(&d[156 + 10]);
            if (size == 0) continue;
            volume.names = IsoNames::Joliet;
            volume.root_extent = extent;
            volume.root_size = size;
            break;
        }
    }
    volume.root = ReadIsoDirectory(volume, read, volume.root_extent, volume.root_size);
    return volume;
}

namespace {

std::string Upper(const std::string& text)
{
    std::string out;
    for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

const IsoEntry* Match(const std::vector<IsoEntry>& entries, const std::string& name)
{
    for (const auto& e : entries)
        if (e.name == name) return &e;
    const std::string wanted = Upper(StripVersion(name));
    for (const auto& e : entries)
        if (Upper(e.name) == wanted || Upper(e.iso_name) == wanted) return &e;
    return nullptr;
}

}  // namespace

const IsoEntry* FindIsoEntry(const IsoVolume& volume, const std::string& name) { return Match(volume.root, name); }

IsoEntry FindIsoPath(const IsoVolume& volume, const IsoBlockReader& read, const std::string& path)
{
    IsoEntry here;
    here.name = "/";
    here.extent = volume.root_extent;
    here.size = volume.root_size;
    here.directory = true;
    std::vector<IsoEntry> entries = volume.root;
    std::string walked;
    std::size_t at = 0;
    int depth = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (!here.directory) throw ToolError(walked + " is not a directory");
        if (++depth > kIsoMaxDepth) throw ToolError("the path is deeper than " + std::to_string(kIsoMaxDepth) + " directories");
        const IsoEntry* e = Match(entries, part);
        if (!e) throw ToolError("no " + part + " in " + (walked.empty() ? std::string("the root directory") : walked));
        here = *e;
        walked += (walked.empty() ? "" : "/") + e->name;
        if (here.directory && at <= path.size()) {
            if (const std::string past = IsoPastMedium(volume, here.extent, here.size); !past.empty())
                throw ToolError(walked + ": " + past);
            entries = ReadIsoDirectory(volume, read, here.extent, here.size);
        }
    }
    return here;
}

}  // namespace pcata
