#include "host/iso9660.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>

// The image comes out of libisofs as a burn_source, declared by libisofs
// itself when libburn's header is not used.
#define LIBISOFS_WITHOUT_LIBBURN 1
#include <libisofs.h>

#include "host/args.h"
#include "host/interrupt.h"

namespace pcata {
namespace {

// The sample's files and volume carry one fixed moment (2024-01-01 00:00 UTC),
// so that the sample is the same image byte for byte in every process.
constexpr std::time_t kSampleTime = 1704067200;

// libisofs's calls take char* for text they only read.
char* Text(const char* text) { return const_cast<char*>(text); }

// Once per process: the library started, names taken and given as UTF-8
// whatever the locale, and its messages queued for pcata instead of printed.
void StartLibisofs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (iso_init() < 0) throw ToolError("libisofs cannot be started");
        iso_set_local_charset(Text("UTF-8"), 0);
        iso_set_msgs_severities(Text("SORRY"), Text("NEVER"), Text("pcata"));
    });
}

std::string OneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The messages libisofs queued since the last call (the queue is emptied).
std::vector<std::string> TakeMessages()
{
    std::vector<std::string> texts;
    int code = 0, image = 0;
    char text[ISO_MSGS_MESSAGE_LEN], severity[80];
    while (iso_obtain_msgs(Text("ALL"), &code, &image, text, severity) == 1) texts.push_back(OneLine(text));
    return texts;
}

// A libisofs error as one line: its first queued message when it left one
// (it says which file), else the text of its code.
std::string ErrorText(int code)
{
    const std::vector<std::string> messages = TakeMessages();
    std::string text = messages.empty() ? OneLine(iso_error_to_msg(code)) : messages.front();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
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

struct ImageHandle {
    IsoImage* image = nullptr;
    ~ImageHandle()
    {
        if (image) iso_image_unref(image);
    }
};

struct WriteOptsHandle {
    IsoWriteOpts* opts = nullptr;
    ~WriteOptsHandle()
    {
        if (opts) iso_write_opts_free(opts);
    }
};

// The image being produced by libisofs's writer thread; freed (and the
// thread stopped) on every way out.
struct BurnSource {
    burn_source* source = nullptr;
    bool finished = false;
    ~BurnSource()
    {
        if (!source) return;
        if (!finished && source->cancel) source->cancel(source);
        source->free_data(source);
        std::free(source);
    }
};

template <typename Visit>
void EachNode(IsoNode* node, const std::string& path, const Visit& visit)
{
    visit(node, path);
    if (iso_node_get_type(node) != LIBISO_DIR) return;
    IsoDirIter* iter = nullptr;
    if (iso_dir_get_children(reinterpret_cast<IsoDir*>(node), &iter) < 0) return;
    IsoNode* child = nullptr;
    while (iso_dir_iter_next(iter, &child) == 1)
        EachNode(child, path.empty() ? iso_node_get_name(child) : path + "/" + iso_node_get_name(child), visit);
    iso_dir_iter_free(iter);
}

std::unique_ptr<IsoWriteOpts, void (*)(IsoWriteOpts*)> WriteOpts(const IsoWriteOptions& options, std::time_t volume_time)
{
    IsoWriteOpts* opts = nullptr;
    if (iso_write_opts_new(&opts, 0) < 0) throw ToolError("libisofs: no memory for the write options");
    std::unique_ptr<IsoWriteOpts, void (*)(IsoWriteOpts*)> held(opts, iso_write_opts_free);
    // Level 1 (8.3 names) for every reader; the long names in Rock Ridge and Joliet.
    iso_write_opts_set_iso_level(opts, 1);
    iso_write_opts_set_rockridge(opts, options.rock_ridge);
    iso_write_opts_set_joliet(opts, options.joliet);
    iso_write_opts_set_always_gmt(opts, 1);
    char uuid[32];
    std::tm tm{};
    gmtime_r(&volume_time, &tm);
    std::strftime(uuid, sizeof uuid, "%Y%m%d%H%M%S00", &tm);
    iso_write_opts_set_pvd_times(opts, volume_time, volume_time, 0, 0, uuid);
    return held;
}

// Writes the image to sink in pieces; returns its size in blocks.
std::uint64_t Emit(IsoImage* image, const IsoWriteOptions& options, std::time_t volume_time,
                   const std::function<void(const std::uint8_t*, std::size_t)>& sink, const char* command)
{
    TakeMessages();
    auto opts = WriteOpts(options, volume_time);
    if (options.min_blocks) {
        // The size comes only from a writer started; it is stopped unread.
        BurnSource measure;
        if (const int r = iso_image_create_burn_source(image, opts.get(), &measure.source); r < 0) {
            measure.source = nullptr;
            throw ToolError(std::string(command) + ": " + ErrorText(r));
        }
        const auto blocks = static_cast<std::uint64_t>(measure.source->get_size(measure.source)) / kIsoBlock;
        if (blocks < options.min_blocks) iso_write_opts_set_tail_blocks(opts.get(), static_cast<std::uint32_t>(options.min_blocks - blocks));
    }
    BurnSource burn;
    if (const int r = iso_image_create_burn_source(image, opts.get(), &burn.source); r < 0) {
        burn.source = nullptr;
        throw ToolError(std::string(command) + ": " + ErrorText(r));
    }
    const auto size = static_cast<std::uint64_t>(burn.source->get_size(burn.source));
    // Taken a block at a time, as a burner takes it, and handed on 32 at a time.
    std::vector<std::uint8_t> buffer(32 * kIsoBlock);
    std::uint64_t done = 0;
    std::size_t filled = 0;
    while (done < size) {
        if (Interrupted()) throw ToolError(std::string(command) + " interrupted (Ctrl-C); nothing written");
        const int n = burn.source->read_xt(burn.source, buffer.data() + filled, static_cast<int>(kIsoBlock));
        if (n < 0) throw ToolError(std::string(command) + ": " + ErrorText(ISO_FILE_READ_ERROR));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        done += static_cast<std::uint64_t>(n);
        if (filled + kIsoBlock > buffer.size() || done == size) {
            sink(buffer.data(), filled);
            filled = 0;
        }
    }
    if (filled) sink(buffer.data(), filled);
    burn.finished = true;
    if (done != size) throw ToolError(std::string(command) + ": the image ended after " + std::to_string(done) + " of " +
                                      std::to_string(size) + " bytes");
    // A file that could not be read whole, or changed while it was read,
    // leaves a message; the image is then not the files as they are.
    if (const auto messages = TakeMessages(); !messages.empty()) throw ToolError(std::string(command) + ": " + messages.front());
    return size / kIsoBlock;
}

}  // namespace

std::string IsoLabel(const std::string& text) { return D(text, 32); }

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

void CheckIsoInputs(const std::vector<std::string>& paths, const std::string& out)
{
    // The output is made beside its name: inside a folder that goes into the
    // image it would be read while it grows.
    std::string out_folder;
    if (out != "-") {
        const auto slash = out.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
        char resolved[PATH_MAX];
        if (::realpath(parent.c_str(), resolved)) out_folder = std::string(resolved) + "/";
    }
    std::set<std::string> names;
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw InputError("cannot open " + path + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            throw UsageError(path + " is neither a regular file nor a folder (a pipe or a device node); give files or folders");
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFull)
            throw UsageError(path + " is larger than 4 GiB, more than one file of the volume holds");
        std::string name = path;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        if (const auto slash = name.rfind('/'); slash != std::string::npos && name.size() > 1) name = name.substr(slash + 1);
        if (!names.insert(name).second) throw UsageError("mkiso: two inputs are named " + name + "; the root of the image holds one");
        char folder[PATH_MAX];
        if (S_ISDIR(st.st_mode) && !out_folder.empty() && ::realpath(path.c_str(), folder) &&
            out_folder.compare(0, std::strlen(folder) + 1, std::string(folder) + "/") == 0)
            throw UsageError("mkiso: " + out + " lies inside " + path + ", which goes into the image; write it elsewhere");
    }
}

IsoWritten WriteIso(OutputFile& out, const std::vector<std::string>& paths, const IsoWriteOptions& options)
{
    StartLibisofs();
    ImageHandle image;
    if (iso_image_new(IsoLabel(options.label).c_str(), &image.image) < 0) throw ToolError("libisofs: no memory for an image");
    iso_image_set_volume_id(image.image, IsoLabel(options.label).c_str());
    iso_tree_set_follow_symlinks(image.image, 0);
    iso_image_set_ignore_aclea(image.image, 3);
    IsoDir* root = iso_image_get_root(image.image);
    TakeMessages();
    for (const auto& path : paths) {
        // libisofs takes absolute paths.
        char absolute[PATH_MAX];
        if (!::realpath(path.c_str(), absolute)) throw InputError("cannot open " + path + ": " + std::strerror(errno));
        std::string name = path;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        name = name.substr(name.rfind('/') == std::string::npos || name.size() == 1 ? 0 : name.rfind('/') + 1);
        IsoNode* node = nullptr;
        if (const int r = iso_tree_add_new_node(image.image, root, name.c_str(), absolute, &node); r < 0)
            throw ToolError("mkiso: " + path + ": " + ErrorText(r));
        if (iso_node_get_type(node) == LIBISO_DIR) {
            if (const int r = iso_tree_add_dir_rec(image.image, reinterpret_cast<IsoDir*>(node), absolute); r < 0)
                throw ToolError("mkiso: " + path + ": " + ErrorText(r));
        }
    }
    // Access and change times follow the modification time (reading a file
    // changes its access time), and the volume is as new as its newest file.
    std::time_t newest = 0;
    IsoWritten written;
    EachNode(reinterpret_cast<IsoNode*>(root), "", [&](IsoNode* node, const std::string& path) {
        if (path.empty()) return;
        const std::time_t mtime = iso_node_get_mtime(node);
        iso_node_set_atime(node, mtime);
        iso_node_set_ctime(node, mtime);
        newest = std::max(newest, mtime);
        IsoWrittenEntry e;
        e.path = path;
        e.directory = iso_node_get_type(node) == LIBISO_DIR;
        if (iso_node_get_type(node) == LIBISO_FILE) e.size = static_cast<std::uint64_t>(iso_file_get_size(reinterpret_cast<IsoFile*>(node)));
        written.entries.push_back(e);
    });
    if (!newest) newest = kSampleTime;
    auto* root_node = reinterpret_cast<IsoNode*>(root);
    iso_node_set_mtime(root_node, newest);
    iso_node_set_atime(root_node, newest);
    iso_node_set_ctime(root_node, newest);
    written.blocks =
        Emit(image.image, options, newest, [&](const std::uint8_t* p, std::size_t n) { out.Write(p, n); }, "mkiso");
    return written;
}

std::vector<SampleFile> SampleFiles()
{
    auto text = [](const std::string& name, const std::string& body) {
        return SampleFile{name, std::vector<std::uint8_t>(body.begin(), body.end())};
    };
    std::vector<SampleFile> files;
    files.push_back(text("README.TXT",
                         "This CD-ROM was built in memory by pcata, so that the driver has\n"
                         "something to read on a fresh machine. PATTERN.BIN holds its own\n"
                         "offsets: every 32-bit little-endian word is the byte offset at\n"
                         "which it stands.\n"));
    files.push_back(text("HELLO.TXT", "Hello from the PC Card ATA driver.\n"));
    SampleFile pattern{"PATTERN.BIN", std::vector<std::uint8_t>(5 * kIsoBlock + 1000)};
    for (std::size_t i = 0; i + 4 <= pattern.content.size(); i += 4)
        for (int b = 0; b < 4; ++b) pattern.content[i + b] = static_cast<std::uint8_t>(i >> (8 * b));
    files.push_back(pattern);
    return files;
}

namespace {

IsoWritten EmitSample(const IsoWriteOptions& options, const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                      const char* command)
{
    StartLibisofs();
    ImageHandle image;
    const std::string label = IsoLabel(options.label);
    if (iso_image_new(label.c_str(), &image.image) < 0) throw ToolError("libisofs: no memory for an image");
    iso_image_set_volume_id(image.image, label.c_str());
    IsoWritten written;
    IsoDir* root = iso_image_get_root(image.image);
    auto stamp = [](IsoNode* node, mode_t mode) {
        iso_node_set_permissions(node, mode);
        iso_node_set_uid(node, 0);
        iso_node_set_gid(node, 0);
        iso_node_set_mtime(node, kSampleTime);
        iso_node_set_atime(node, kSampleTime);
        iso_node_set_ctime(node, kSampleTime);
    };
    stamp(reinterpret_cast<IsoNode*>(root), 0555);
    for (const auto& f : SampleFiles()) {
        // The stream owns a copy made with malloc and frees it.
        auto* copy = static_cast<unsigned char*>(std::malloc(f.content.size()));
        if (!copy) throw ToolError("no memory for the sample CD-ROM");
        std::memcpy(copy, f.content.data(), f.content.size());
        IsoStream* stream = nullptr;
        if (iso_memory_stream_new(copy, f.content.size(), &stream) < 0) {
            std::free(copy);
            throw ToolError("no memory for the sample CD-ROM");
        }
        IsoFile* file = nullptr;
        // The node takes the stream's reference.
        if (const int r = iso_tree_add_new_file(root, f.name.c_str(), stream, &file); r < 0) {
            iso_stream_unref(stream);
            throw ToolError("the sample CD-ROM: " + ErrorText(r));
        }
        stamp(reinterpret_cast<IsoNode*>(file), 0444);
        written.entries.push_back({f.name, f.content.size(), false});
    }
    written.blocks = Emit(image.image, options, kSampleTime, sink, command);
    return written;
}

}  // namespace

IsoWritten WriteSampleIso(OutputFile& out, const IsoWriteOptions& options)
{
    return EmitSample(options, [&](const std::uint8_t* p, std::size_t n) { out.Write(p, n); }, "mkiso");
}

const std::vector<std::uint8_t>& SampleIso()
{
    static const std::vector<std::uint8_t> image = [] {
        std::vector<std::uint8_t> bytes;
        EmitSample({}, [&](const std::uint8_t* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); }, "the sample CD-ROM");
        return bytes;
    }();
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

// ---- Reading ---------------------------------------------------------------

namespace {

// What libisofs reads goes through here: the reader, bounded by the medium.
struct Blocks {
    IsoBlockReader read;
    std::uint32_t medium_blocks = 0;
    // Probing: the first block libisofs asks for is noted and refused, so
    // that nothing is read. libisofs does not say where an entry lies; the
    // first block it asks for when it opens a directory or reads a file
    // from its start is where that entry begins.
    bool probing = false;
    bool probed = false;
    std::uint32_t probe_lba = 0;
    // Asked past the medium's end (refused, not sent).
    bool past = false;
    std::uint32_t past_lba = 0;
    // The reader's exception, carried across libisofs to the caller.
    std::exception_ptr error;
    // A file read streams: blocks up to stream_end are read ahead, 32 at a
    // time, and kept here.
    std::uint32_t stream_end = 0;
    std::uint32_t held_lba = 0;
    std::vector<std::uint8_t> held;

    int Read(std::uint32_t lba, std::uint8_t* buffer)
    {
        if (probing) {
            if (!probed) probe_lba = lba;
            probed = true;
            return ISO_DATA_SOURCE_MISHAP;
        }
        if (medium_blocks && lba >= medium_blocks) {
            if (!past) past_lba = lba;
            past = true;
            return ISO_DATA_SOURCE_MISHAP;
        }
        if (error) return ISO_DATA_SOURCE_FAILURE;
        if (lba < held_lba || lba - held_lba >= held.size() / kIsoBlock) {
            std::uint32_t count = 1;
            if (lba < stream_end) count = std::min<std::uint32_t>(32, stream_end - lba);
            if (medium_blocks) count = std::min(count, medium_blocks - lba);
            try {
                held = read(lba, count);
            } catch (...) {
                held.clear();
                error = std::current_exception();
                return ISO_DATA_SOURCE_FAILURE;
            }
            held_lba = lba;
            if (held.size() < kIsoBlock) {
                held.clear();
                error = std::make_exception_ptr(ToolError("short read at block " + std::to_string(lba)));
                return ISO_DATA_SOURCE_FAILURE;
            }
        }
        std::memcpy(buffer, &held[static_cast<std::size_t>(lba - held_lba) * kIsoBlock], kIsoBlock);
        return 1;
    }
};

int SourceOpen(IsoDataSource*) { return ISO_SUCCESS; }
int SourceClose(IsoDataSource*) { return ISO_SUCCESS; }
void SourceFree(IsoDataSource*) {}
int SourceRead(IsoDataSource* src, std::uint32_t lba, std::uint8_t* buffer)
{
    return static_cast<Blocks*>(src->data)->Read(lba, buffer);
}

std::string Upper(const std::string& text)
{
    std::string out;
    for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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

IsoFileSource* Handle(const IsoEntry& e) { return static_cast<IsoFileSource*>(e.source.get()); }

std::shared_ptr<void> Hold(IsoFileSource* src)
{
    return std::shared_ptr<void>(src, [](void* p) { iso_file_source_unref(static_cast<IsoFileSource*>(p)); });
}

}  // namespace

struct IsoVolume::State {
    Blocks blocks;
    IsoDataSource source{};
    IsoFilesystem* fs = nullptr;
    std::string volume_id;
    std::uint32_t volume_blocks = 0;
    IsoNames names = IsoNames::Iso9660;
    IsoEntry root;

    ~State()
    {
        root.source.reset();  // before the filesystem it came from
        if (fs) iso_filesystem_unref(fs);
    }

    // Throws what the reader threw, or a read past the medium, or the
    // libisofs error, as one line.
    [[noreturn]] void Fail(int code, const std::string& what)
    {
        if (blocks.error) {
            TakeMessages();
            std::exception_ptr e = blocks.error;
            blocks.error = nullptr;
            std::rethrow_exception(e);
        }
        if (blocks.past) {
            TakeMessages();
            blocks.past = false;
            throw ToolError(what + ": a block it needs lies past the end of the medium (block " + std::to_string(blocks.past_lba) +
                            "; the medium's last block is " + std::to_string(blocks.medium_blocks - 1) + ")");
        }
        throw ToolError(what + ": " + ErrorText(code));
    }

    // Where libisofs would start reading an entry: a directory is opened, a
    // file read from its start, and the first block asked for is refused.
    std::uint32_t Probe(IsoFileSource* src, bool directory)
    {
        blocks.probing = true;
        blocks.probed = false;
        if (iso_file_source_open(src) >= 0) {
            if (!directory) {
                std::uint8_t byte;
                iso_file_source_read(src, &byte, 1);
            }
            iso_file_source_close(src);
        }
        blocks.probing = false;
        TakeMessages();
        return blocks.probed ? blocks.probe_lba : 0;
    }

    IsoEntry Entry(IsoFileSource* src, const std::string& name)
    {
        struct stat st {};
        if (const int r = iso_file_source_lstat(src, &st); r < 0) {
            iso_file_source_unref(src);
            Fail(r, name);
        }
        IsoEntry e;
        e.source = Hold(src);
        e.name = SafeName(name);
        e.directory = S_ISDIR(st.st_mode);
        e.symlink = S_ISLNK(st.st_mode);
        e.size = static_cast<std::uint64_t>(st.st_size);
        e.mode = names == IsoNames::RockRidge ? static_cast<std::uint32_t>(st.st_mode) : 0;
        if (e.directory || (!e.symlink && S_ISREG(st.st_mode) && e.size)) e.extent = Probe(src, e.directory);
        return e;
    }
};

IsoVolume::IsoVolume(IsoBlockReader read, std::uint32_t medium_blocks) : state_(std::make_unique<State>())
{
    StartLibisofs();
    State& s = *state_;
    s.blocks.read = std::move(read);
    s.blocks.medium_blocks = medium_blocks;
    if (medium_blocks && medium_blocks <= 16)
        throw ToolError("the medium holds " + std::to_string(medium_blocks) +
                        " blocks; an ISO 9660 volume begins with its descriptor at block 16");
    s.source.version = 0;
    s.source.refcount = 1;
    s.source.open = SourceOpen;
    s.source.close = SourceClose;
    s.source.read_block = SourceRead;
    s.source.free_data = SourceFree;
    s.source.data = &s.blocks;

    IsoReadOpts* opts = nullptr;
    if (iso_read_opts_new(&opts, 0) < 0) throw ToolError("libisofs: no memory for the read options");
    // Which tree libisofs takes is said only in its notes as it opens the volume.
    TakeMessages();
    iso_set_msgs_severities(Text("ALL"), Text("NEVER"), Text("pcata"));
    const int r = iso_image_filesystem_new(&s.source, opts, 0x1fffff, &s.fs);
    iso_read_opts_free(opts);
    iso_set_msgs_severities(Text("SORRY"), Text("NEVER"), Text("pcata"));
    if (r < 0) {
        s.fs = nullptr;
        s.Fail(r, "the medium holds no ISO 9660 volume that can be read");
    }
    for (const std::string& note : TakeMessages()) {
        if (note.find("Reading Rock Ridge extensions") != std::string::npos) s.names = IsoNames::RockRidge;
        if (note.find("Reading Joliet extensions") != std::string::npos) s.names = IsoNames::Joliet;
    }
    if (const char* id = iso_image_fs_get_volume_id(s.fs)) s.volume_id = SafeName(OneLine(id));
    // The volume's size, from its primary descriptor (read already: it is
    // the block libisofs began with).
    std::uint8_t pvd[kIsoBlock];
    if (s.blocks.Read(16, pvd) == 1)
        s.volume_blocks = pvd[80] | (pvd[81] << 8) | (pvd[82] << 16) | (static_cast<std::uint32_t>(pvd[83]) << 24);
    else
        s.Fail(ISO_DATA_SOURCE_FAILURE, "the volume descriptor");

    IsoFileSource* root = nullptr;
    if (const int rr = s.fs->get_root(s.fs, &root); rr < 0) s.Fail(rr, "the root directory");
    s.root = s.Entry(root, "/");
    s.root.name = "the root directory";
}

IsoVolume::~IsoVolume() = default;

const std::string& IsoVolume::volume_id() const { return state_->volume_id; }
std::uint32_t IsoVolume::volume_blocks() const { return state_->volume_blocks; }
std::uint32_t IsoVolume::medium_blocks() const { return state_->blocks.medium_blocks; }
IsoNames IsoVolume::names() const { return state_->names; }
const IsoEntry& IsoVolume::root() const { return state_->root; }

std::string IsoVolume::PastMedium(const IsoEntry& e) const
{
    const std::uint32_t medium = state_->blocks.medium_blocks;
    if (!medium || (e.size == 0 && !e.directory)) return "";  // nothing to read
    const std::uint64_t bytes = std::max<std::uint64_t>(e.size, 1);
    const std::uint64_t last = e.extent + (bytes + kIsoBlock - 1) / kIsoBlock - 1;
    if (last < medium) return "";
    return "its extent lies past the end of the medium (block " + std::to_string(std::max<std::uint64_t>(e.extent, medium)) +
           "; the medium's last block is " + std::to_string(medium - 1) + ")";
}

std::vector<IsoEntry> IsoVolume::List(const IsoEntry& directory)
{
    State& s = *state_;
    IsoFileSource* dir = Handle(directory);
    if (const int r = iso_file_source_open(dir); r < 0) s.Fail(r, directory.name);
    std::vector<IsoFileSource*> children;
    int r;
    IsoFileSource* child = nullptr;
    while ((r = iso_file_source_readdir(dir, &child)) == 1) children.push_back(child);
    iso_file_source_close(dir);
    if (r < 0) {
        for (IsoFileSource* c : children) iso_file_source_unref(c);
        s.Fail(r, directory.name);
    }
    std::vector<IsoEntry> entries;
    for (std::size_t i = 0; i < children.size(); ++i) {
        char* name = iso_file_source_get_name(children[i]);
        const std::string text = name ? name : "";
        std::free(name);
        try {
            entries.push_back(s.Entry(children[i], text));
        } catch (...) {
            for (std::size_t k = i + 1; k < children.size(); ++k) iso_file_source_unref(children[k]);
            throw;
        }
    }
    TakeMessages();
    // In the order of the names, whichever order libisofs hands them out.
    std::sort(entries.begin(), entries.end(), [](const IsoEntry& x, const IsoEntry& y) { return x.name < y.name; });
    return entries;
}

IsoEntry IsoVolume::Find(const std::string& path)
{
    IsoEntry here = state_->root;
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
        if (const std::string past = PastMedium(here); !past.empty()) throw ToolError(walked + ": " + past);
        const std::vector<IsoEntry> entries = List(here);
        const IsoEntry* found = nullptr;
        for (const auto& e : entries)
            if (!found && e.name == part) found = &e;
        const std::string wanted = Upper(StripVersion(part));
        for (const auto& e : entries)
            if (!found && Upper(StripVersion(e.name)) == wanted) found = &e;
        if (!found) throw ToolError("no " + part + " in " + (walked.empty() ? std::string("the root directory") : walked));
        here = *found;
        walked += (walked.empty() ? "" : "/") + here.name;
    }
    return here;
}

void IsoVolume::Read(const IsoEntry& file, const std::function<void(const std::uint8_t*, std::size_t)>& sink)
{
    State& s = *state_;
    if (file.directory) throw ToolError(file.name + " is a directory");
    if (file.symlink) throw ToolError(file.name + " is a symbolic link");
    if (!file.size) return;
    IsoFileSource* src = Handle(file);
    if (const int r = iso_file_source_open(src); r < 0) s.Fail(r, file.name);
    const std::uint64_t end = file.extent + (file.size + kIsoBlock - 1) / kIsoBlock;
    s.blocks.stream_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX));
    std::vector<std::uint8_t> buffer(32 * kIsoBlock);
    std::uint64_t done = 0;
    int n = 0;
    try {
        while (done < file.size && (n = iso_file_source_read(src, buffer.data(), buffer.size())) > 0) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), file.size - done));
            sink(buffer.data(), take);
            done += take;
        }
    } catch (...) {
        s.blocks.stream_end = 0;
        iso_file_source_close(src);
        throw;
    }
    s.blocks.stream_end = 0;
    iso_file_source_close(src);
    if (n < 0) s.Fail(n, file.name);
    if (done < file.size)
        throw ToolError(file.name + ": the volume gave " + std::to_string(done) + " of its " + std::to_string(file.size) + " bytes");
    TakeMessages();
}

}  // namespace pcata
