// Tape commands, like mt and tar on a tape: files written as fixed blocks
// followed by a file mark, read back up to the next file mark, and the
// positioning commands.
#include <fstream>

#include "tools/pcata/commands.h"
#include "tools/pcata/scsi.h"
#include "tools/pcata/sha256.h"
#include "tools/pcata/transfer.h"

namespace pcata {
namespace {

std::vector<std::uint8_t> Cdb6(std::uint8_t op, std::uint8_t byte1, std::uint32_t count24)
{
    return {op, byte1, static_cast<std::uint8_t>(count24 >> 16), static_cast<std::uint8_t>(count24 >> 8),
            static_cast<std::uint8_t>(count24), 0};
}

std::uint32_t TapeBlock(const ParsedArgs& a)
{
    auto block = static_cast<std::uint32_t>(a.Number("block-size", kMaxTransfer).value_or(512));
    if (block == 0 || block % 2) throw UsageError("--block-size must be an even number of bytes, at most 65536");
    return block;
}

int Simple(Context& ctx, const std::string& name, const std::vector<std::uint8_t>& cdb, std::vector<Field> fields = {})
{
    RequireTape(ctx);
    ScsiCommand c;
    c.cdb = cdb;
    auto r = ctx.S().Execute(c);
    return Report(ctx, name, r, fields);
}

int TapeWrite(Context& ctx, const ParsedArgs& a)
{
    RequireTape(ctx);
    const std::uint32_t block = TapeBlock(a);
    const std::uint32_t per_request = std::max<std::uint32_t>(1, kMaxTransfer / block);
    Json files = Json::array();
    int code = kExitOk;
    for (const auto& path : a.positionals()) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw ToolError("cannot read " + path);
        in.seekg(0, std::ios::end);
        const auto size = static_cast<std::uint64_t>(in.tellg());
        in.seekg(0);
        const std::uint64_t blocks = (size + block - 1) / block;
        std::uint64_t written = 0, requests = 0;
        Sha256 sha;
        ScsiResult failed;
        bool ok = true;
        while (written < blocks) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_request, blocks - written));
            ScsiCommand c;
            c.cdb = Cdb6(0x0A, 0x01, n);
            c.direction = Direction::Out;
            c.length = n * block;
            c.data_out.assign(c.length, 0);
            in.read(reinterpret_cast<char*>(c.data_out.data()), static_cast<std::streamsize>(c.length));
            sha.Update(c.data_out.data(), static_cast<std::size_t>(std::min<std::uint64_t>(c.length, size - written * block)));
            auto r = ctx.S().Execute(c);
            ++requests;
            if (!r.Good()) {
                failed = r;
                ok = false;
                break;
            }
            written += n;
        }
        bool mark = false;
        ScsiResult mark_result;
        if (ok && !a.Has("no-filemark")) {
            ScsiCommand c;
            c.cdb = Cdb6(0x10, 0, 1);
            mark_result = ctx.S().Execute(c);
            mark = mark_result.Good();
            if (!mark) {
                ok = false;
                failed = mark_result;
            }
        }
        const std::uint64_t padding = blocks * block - size;
        Json j{{"file", path}, {"bytes", size}, {"blocks", written}, {"block_length", block}, {"padding", padding},
               {"requests", requests}, {"filemark", mark}, {"sha256", sha.HexDigest()}, {"ok", ok}};
        if (!ok) j["failure"] = ResultJson(mark_result.completed && !mark ? "WRITE FILEMARKS" : "WRITE(6)", failed);
        files.push_back(j);
        if (ctx.mode == OutputMode::Decoded) {
            ctx.Out() << path << ": " << size << " bytes as " << written << " of " << blocks << " block"
                      << (blocks == 1 ? "" : "s") << " of " << block << " (" << padding << " bytes of zero padding) in "
                      << requests << " request" << (requests == 1 ? "" : "s") << (mark ? ", then a file mark" : "") << '\n';
        }
        if (!ok) {
            if (ctx.mode != OutputMode::Json) {
                std::ostream& out = ctx.mode == OutputMode::Decoded ? ctx.Out() : ctx.Err();
                out << "  " << StatusLine(mark_result.completed && !mark ? "WRITE FILEMARKS" : "WRITE(6)", failed) << '\n';
                if (!failed.sense.empty()) out << "  sense: " << SenseLine(failed.Sense()) << '\n';
            }
            code = kExitFailed;
            break;
        }
    }
    if (ctx.mode == OutputMode::Json) PrintJson(ctx, Json{{"command", "tape write"}, {"files", files}});
    return code;
}

int TapeRead(Context& ctx, const ParsedArgs& a)
{
    RequireTape(ctx);
    const std::uint32_t block = TapeBlock(a);
    const std::uint32_t per_request = std::max<std::uint32_t>(1, kMaxTransfer / block);
    const std::uint64_t max_blocks = a.Number("max-blocks").value_or(UINT64_MAX);
    const auto outfile = a.Value("outfile");
    std::ofstream file;
    if (outfile) {
        file.open(*outfile, std::ios::binary | std::ios::trunc);
        if (!file) throw ToolError("cannot create " + *outfile);
    }
    std::vector<std::uint8_t> shown;
    Sha256 sha;
    std::uint64_t blocks = 0, requests = 0;
    std::string stop = "the block limit";
    ScsiResult last;
    bool ok = true;
    auto take = [&](const std::uint8_t* p, std::size_t n) {
        sha.Update(p, n);
        if (outfile)
            file.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
        else
            shown.insert(shown.end(), p, p + n);
    };
    while (blocks < max_blocks) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_request, max_blocks - blocks));
        ScsiCommand c;
        c.cdb = Cdb6(0x08, 0x01, n);
        c.direction = Direction::In;
        c.length = n * block;
        last = ctx.S().Execute(c);
        ++requests;
        if (last.Good() && last.transfer_length == c.length) {
            take(last.data.data(), c.length);
            blocks += n;
            continue;
        }
        SenseSummary sense = last.Sense();
        // A file mark or the end of data ends a fixed-block read early: the
        // information field counts the blocks not read.
        const bool filemark = sense.present && sense.filemark;
        const bool end_of_data = sense.present && sense.key == 0x8;
        if (filemark || end_of_data) {
            const std::uint32_t residue = sense.information_valid ? sense.information : n;
            const std::uint32_t got = residue <= n ? n - residue : 0;
            take(last.data.data(), static_cast<std::size_t>(got) * block);
            blocks += got;
            stop = filemark ? "a file mark" : "the end of the data";
            break;
        }
        ok = false;
        stop = "an error";
        break;
    }
    if (outfile && !file.flush()) throw ToolError("cannot write " + *outfile);
    const std::string digest = sha.HexDigest();
    if (ctx.mode == OutputMode::Json) {
        Json j{{"command", "tape read"}, {"blocks", blocks}, {"block_length", block}, {"bytes", blocks * block},
               {"requests", requests}, {"stopped_at", stop}, {"sha256", digest}, {"ok", ok}};
        if (!ok) j["failure"] = ResultJson("READ(6)", last);
        if (outfile) j["outfile"] = *outfile;
        else j["data_hex"] = HexBytes(shown, "");
        PrintJson(ctx, j);
    } else if (ctx.mode == OutputMode::Hex) {
        if (!outfile) HexDump(ctx.Out(), shown.data(), shown.size());
    } else {
        ctx.Out() << "read " << blocks << " block" << (blocks == 1 ? "" : "s") << " of " << block << " bytes in " << requests
                  << " request" << (requests == 1 ? "" : "s") << ", stopped at " << stop << '\n';
        if (outfile) ctx.Out() << "  written to " << *outfile << ", sha256 " << digest << '\n';
        else if (!shown.empty()) HexDump(ctx.Out(), shown.data(), shown.size());
    }
    if (!ok && ctx.mode != OutputMode::Json) {
        std::ostream& out = ctx.mode == OutputMode::Decoded ? ctx.Out() : ctx.Err();
        out << "  " << StatusLine("READ(6)", last) << '\n';
        if (!last.sense.empty()) out << "  sense: " << SenseLine(last.Sense()) << '\n';
    }
    return ok ? kExitOk : kExitFailed;
}

int TapeRewind(Context& ctx, const ParsedArgs&) { return Simple(ctx, "REWIND", Cdb6(0x01, 0, 0)); }

int TapeSpace(Context& ctx, const ParsedArgs& a)
{
    if (a.Has("filemarks") && a.Has("eod")) throw UsageError("tape space: --filemarks and --eod exclude each other");
    std::int64_t count = 0;
    if (a.Has("eod")) {
        if (!a.positionals().empty()) throw UsageError("tape space: --eod takes no count");
    } else {
        if (a.positionals().empty()) throw UsageError("tape space: missing N");
        count = ParseSigned(a.positionals()[0], "tape space", -(1 << 23), (1 << 23) - 1);
    }
    const std::uint8_t code = a.Has("eod") ? 3 : a.Has("filemarks") ? 1 : 0;
    auto cdb = Cdb6(0x11, code, static_cast<std::uint32_t>(count) & 0xFFFFFF);
    const std::string what = a.Has("eod") ? "to the end of data" : std::to_string(count) + (code == 1 ? " file marks" : " blocks");
    return Simple(ctx, "SPACE", cdb, {Field("asked", what)});
}

int TapeFilemarks(Context& ctx, const ParsedArgs& a)
{
    const auto n = static_cast<std::uint32_t>(ParseNumber(a.positionals()[0], "tape filemarks", 0xFFFFFF));
    return Simple(ctx, "WRITE FILEMARKS", Cdb6(0x10, 0, n));
}

int TapePosition(Context& ctx, const ParsedArgs&)
{
    RequireTape(ctx);
    ScsiCommand c;
    c.cdb = {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    c.direction = Direction::In;
    c.length = 20;
    auto r = ctx.S().Execute(c);
    std::vector<Field> f;
    auto d = r.Received();
    if (d.size() >= 12) {
        f.emplace_back("beginning_of_partition", (d[0] & 0x80) ? "yes" : "no", Json((d[0] & 0x80) != 0));
        f.emplace_back("end_of_partition", (d[0] & 0x40) ? "yes" : "no", Json((d[0] & 0x40) != 0));
        if (!(d[0] & 0x04)) {
            f.emplace_back("first_block", std::to_string(Be32(&d[4])), Json(Be32(&d[4])));
            f.emplace_back("last_block", std::to_string(Be32(&d[8])), Json(Be32(&d[8])));
        } else {
            f.emplace_back("position", "unknown");
        }
    }
    return Report(ctx, "READ POSITION", r, f);
}

}  // namespace

std::vector<Command> TapeCommands()
{
    const FlagSpec block{"block-size", "N", "fixed block length in bytes (default 512, the drive's default)"};
    std::vector<Command> v;
    {
        ArgSpec spec;
        spec.flags = {block, {"no-filemark", "", "write no file mark after each file"}};
        spec.positional_name = "FILE...";
        spec.min_positionals = 1;
        spec.max_positionals = 1000;
        v.push_back({"tape write", "FILE... [--block-size N]", "write files to the tape, each followed by a file mark",
                     "Each file goes out with WRITE(6) in fixed-block mode, in requests of up to\n"
                     "64 KiB; its last block is padded with zeros. Needs --tape IMAGE (an empty\n"
                     "file is a blank tape; --new creates it).",
                     spec, true, TapeWrite});
    }
    v.push_back({"tape read", "[--outfile FILE] [--block-size N] [--max-blocks N]",
                 "read the tape with READ(6) up to the next file mark",
                 "Reads fixed blocks until a file mark or the end of data, which the drive\n"
                 "reports as CHECK CONDITION with the blocks not read in the information field.",
                 FlagsOnly({{"outfile", "FILE", "save the data to FILE"}, block, {"max-blocks", "N", "stop after N blocks"}}),
                 true, TapeRead});
    v.push_back({"tape rewind", "", "rewind the tape", "", {}, true, TapeRewind});
    {
        ArgSpec spec;
        spec.flags.push_back({"filemarks", "", "space over file marks instead of blocks"});
        spec.flags.push_back({"eod", "", "space to the end of data"});
        spec.positional_name = std::string("N");
        spec.max_positionals = 1;
        v.push_back({"tape space", "N [--filemarks] | --eod", "space forward (N > 0) or backward (N < 0)", "", spec, true,
                     TapeSpace});
    }
    {
        ArgSpec spec;
        spec.positional_name = "N";
        spec.min_positionals = spec.max_positionals = 1;
        v.push_back({"tape filemarks", "N", "write N file marks", "", spec, true, TapeFilemarks});
    }
    v.push_back({"tape position", "", "send READ POSITION: the block the tape stands at", "", {}, true, TapePosition});
    return v;
}

}  // namespace pcata
