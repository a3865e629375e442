// Tape commands, like mt and tar on a tape: files written as fixed blocks
// followed by a file mark, read back up to the next file mark, and the
// positioning commands.
#include <map>
#include <memory>

#include "tools/pcata/commands.h"
#include "host/files.h"
#include "host/interrupt.h"
#include "tools/pcata/progress.h"
#include "host/scsi.h"
#include "tools/pcata/sha256.h"
#include "host/blocks.h"

namespace pcata {
namespace {

constexpr std::uint32_t kLoadedBlockLength = 512;  // the drive's block length when loaded

// Builds a six-byte command with a 24-bit number in bytes 2 to 4, high byte first, and a zero
// control byte. 65536 is 0x010000 and becomes 01 00 00. Bits above the 24th are dropped, so
// callers keep the number in range or mask it.
std::vector<std::uint8_t> Cdb6(std::uint8_t op, std::uint8_t byte1, std::uint32_t count24)
{
    return {op, byte1, static_cast<std::uint8_t>(count24 >> 16), static_cast<std::uint8_t>(count24 >> 8),
            static_cast<std::uint8_t>(count24), 0};
}

// The record length from --block-size, or the caller's fallback: 512 for writing, 65536 for
// reading. Zero and odd lengths are refused, so the result can be used as a divisor.
std::uint32_t TapeBlock(const ParsedArgs& a, std::uint32_t fallback)
{
    auto block = static_cast<std::uint32_t>(a.Size("block-size", kMaxTransfer).value_or(fallback));
    if (block < 2 || block % 2) throw UsageError("--block-size must be an even number of bytes from 2 to 65536");
    return block;
}

constexpr std::uint8_t kFixedBit = 0x01;  // READ(6) / WRITE(6) byte 1
constexpr std::uint8_t kSiliBit = 0x02;   // READ(6) byte 1: a shorter record is no error
// TapeRead asks for this much by default, so a record written at the upper limit of --block-size
// still fits in one request.
constexpr std::uint32_t kLargestRecord = 65536;

// The drive's fixed block length from the block descriptor of MODE SENSE(10);
// 0 when it is in variable-block mode or does not say. The driver never
// hands a block descriptor of MODE SELECT to the device, so the drive keeps
// the length it started with: other record lengths go out in variable-block
// mode, one record per request.
std::uint32_t DriveBlockLength(Context& ctx)
{
    ScsiCommand c;
    // Asks for page 0x10; the allocation length in bytes 7 and 8 is the same 64 as c.length, so
    // device and driver expect the same amount.
    c.cdb = {0x5A, 0, 0x10, 0, 0, 0, 0, 0, 64, 0};
    c.direction = Direction::In;
    c.length = 64;
    ScsiResult r = ctx.S().Execute(c);
    const auto d = r.Received();
    // The header takes 8 bytes, and its bytes 6 and 7 give the length of the block descriptors.
    // One descriptor is 8 bytes, so at least 16 bytes must have come before its fields can be
    // read.
    if (!r.Good() || d.size() < 16 || Be16(&d[6]) < 8) return 0;
    // The descriptor starts at byte 8 and keeps the block length in its last three bytes, 13 to 15
    // of the answer: 00 02 00 is 512.
    return Be24(&d[13]);
}

// Where a write starts. A tape run as separate commands is loaded at its
// beginning each time; a write there would overwrite what earlier runs
// recorded, so until a command of this session has placed the head, a
// write goes to the end of the recorded data. --rewind starts at the
// beginning instead (what follows is lost, as on a tape).
std::string PlaceForWriting(Context& ctx, const ParsedArgs& a, const std::string& command)
{
    // tape_placed belongs to the session, so in the shell a second write goes on where the first
    // one stopped instead of looking for the end again.
    Session& s = ctx.S();
    std::string where = "at the head's position";
    if (a.Has("rewind")) {
        ScsiCommand c;
        c.cdb = Cdb6(0x01, 0, 0);
        ScsiResult r = s.Execute(c);
        if (!r.Good()) throw ToolError(command + ": " + StatusLine("REWIND", r));
        where = "from the beginning of the tape (--rewind: what was recorded is lost)";
    } else if (!s.tape_placed) {
        ScsiCommand c;
        // Code 3 of SPACE goes to the end of the recorded data, and the count is not used.
        c.cdb = Cdb6(0x11, 3, 0);
        ScsiResult r = s.Execute(c);
        if (!r.Good()) throw ToolError(command + ": cannot reach the end of the recorded data: " + StatusLine("SPACE", r));
        where = "after the recorded data";
    }
    // Reached after a successful move or when none was needed. A failed one throws first and
    // leaves the flag alone, so a later write tries again to find its place.
    s.tape_placed = true;
    return where;
}

// What a failed write says besides its status: why, when the drive knows.
std::string WriteProblem(const ScsiResult& r, std::uint32_t asked)
{
    // A tape image that cannot grow (a full disk): the system's reason.
    const std::string image = TakeImageWriteFailure();
    // A request that did not complete has no status or sense worth explaining. The image's failure
    // has already been taken above, so it is not blamed on a later write.
    if (!r.completed) return "";
    if (!image.empty() && !r.Good()) return image;
    const SenseSummary sense = r.Sense();
    // Sense key 7 is DATA PROTECT. It is tested before the end-of-medium bit because it tells why
    // nothing can be written at all.
    if (sense.present && sense.key == 0x7) return "the tape is write-protected (the image is read-only)";
    if (sense.present && sense.eom) return "the tape is full (end of medium)";
    // A good status does not prove that the data went out whole, so the byte count is compared as
    // well. Callers that write file marks pass 0, since no data moves.
    if (r.Good() && r.transfer_length != asked)
        return "short transfer: the drive took " + std::to_string(r.transfer_length) + " of " + std::to_string(asked) + " bytes";
    return "";
}

// Opens and checks the inputs, picks the block mode, places the head, then writes each file as
// records followed by a file mark. The first failure ends the command, and files after it are not
// started.
int TapeWrite(Context& ctx, const ParsedArgs& a)
{
    RequireTape(ctx);
    const std::uint32_t block = TapeBlock(a, kLoadedBlockLength);
    const std::string& image = ctx.S().desc().device.image;
    // Every input is checked before anything is written.
    std::vector<std::unique_ptr<InputFile>> inputs;
    for (const auto& path : a.positionals()) inputs.push_back(std::make_unique<InputFile>(path, *ctx.in, image, "tape write"));
    // Fixed-block mode is used when the drive's own length is the one asked for. DriveBlockLength
    // returns 0 when it is unknown or variable; block is at least 2, so 0 cannot match and the
    // write goes out in variable-block mode.
    const bool fixed = DriveBlockLength(ctx) == block;
    // A fixed-block record is whole: a file that does not fill its last one
    // would come back longer than it went, so it is padded only when asked.
    if (fixed && !a.Has("pad"))
        for (const auto& in : inputs)
            if (in->size() % block)
                throw UsageError("tape write: " + in->name() + " is " + std::to_string(in->size()) + " bytes, not a whole number of " +
                                 std::to_string(block) + "-byte records (fixed-block mode); --pad fills its last record with zeros, "
                                 "or --block-size other than " + std::to_string(block) + " writes variable-length records");
    // The head moves after the last check, so a refused file leaves the tape where it was, also
    // with --rewind.
    const std::string where = PlaceForWriting(ctx, a, "tape write");
    TakeImageWriteFailure();  // only this command's count
    // One fixed-block request carries as many whole records as fit: 65536 / 512 is 128. In
    // variable-block mode the command describes a single record.
    const std::uint32_t per_request = fixed ? std::max<std::uint32_t>(1, kMaxTransfer / block) : 1;
    if (ctx.mode == OutputMode::Decoded)
        ctx.Out() << "writing " << where << ", " << (fixed ? "fixed" : "variable") << "-block mode, records of " << block
                  << " bytes\n";
    Json files = Json::array();
    int code = kExitOk;
    for (auto& in : inputs) {
        const std::uint64_t size = in->size();
        // Rounded up, so a partly filled last record counts: 1000 bytes at 512 are (1000 + 511) /
        // 512 = 2 records.
        const std::uint64_t blocks = (size + block - 1) / block;
        std::uint64_t written = 0, requests = 0;
        Sha256 sha;
        // Keeps the failing result beyond the loop for the reports below. failed_name stays empty
        // when no request failed, as after Ctrl-C, and the reports then leave the request out.
        ScsiResult failed;
        std::string failed_name, problem;
        bool ok = true;
        ProgressBar bar(ctx.Err(), blocks * block, ctx.progress, "tape write");
        const std::uint64_t start_us = ctx.S().now_us();
        while (written < blocks) {
            // Looked at between requests, so one already sent is finished and counted. Clearing ok
            // also keeps the file mark from being written after half a file.
            if (Interrupted()) {
                ok = false;
                problem = "interrupted (Ctrl-C) after " + std::to_string(written) + " of " + Count(blocks, "record");
                break;
            }
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_request, blocks - written));
            // In variable-block mode the last record is as long as what is left.
            const auto record = static_cast<std::uint32_t>(fixed ? block : std::min<std::uint64_t>(block, size - written * block));
            ScsiCommand c;
            // The number in the command counts records in fixed-block mode and bytes in
            // variable-block mode. 1000 bytes at 512 go out padded as one request with count 2 and
            // 1024 bytes, or else as two requests of 512 and 488 bytes.
            c.cdb = fixed ? Cdb6(0x0A, kFixedBit, n) : Cdb6(0x0A, 0, record);
            c.direction = Direction::Out;
            c.length = fixed ? n * block : record;
            // The buffer is zeroed before the file is read into it, so the part of the last record
            // that the file does not fill is the zero padding of --pad.
            c.data_out.assign(c.length, 0);
            const std::size_t got = in->Read(c.data_out.data(), c.length);
            // Just the bytes that came from the file are hashed, so padding does not change the
            // digest.
            sha.Update(c.data_out.data(), got);
            auto r = ctx.S().Execute(c);
            ++requests;
            CountRequestForInterruptHook();
            // A short transfer with a good status is a failure too: going on would leave a gap in
            // the file on the tape.
            if (!r.Good() || r.transfer_length != c.length) {
                failed = r;
                failed_name = "WRITE(6)";
                problem = WriteProblem(r, c.length);
                ok = false;
                // A fixed-block write that ended early reports the blocks not written.
                const SenseSummary sense = r.Sense();
                // The information field holds the number of records left over: with n = 128 and 28
                // reported, 100 were written. A value above n would wrap the unsigned subtraction,
                // so it is ignored.
                if (fixed && sense.present && sense.information_valid && sense.information <= n)
                    written += n - sense.information;
                break;
            }
            written += n;
            bar.Update(written * block, static_cast<double>(ctx.S().now_us() - start_us) / 1e6);
        }
        bar.Finish();
        bool mark = false;
        // The mark closes a file that went out whole. After an error or Ctrl-C none is written.
        if (ok && !a.Has("no-filemark")) {
            ScsiCommand c;
            c.cdb = Cdb6(0x10, 0, 1);
            ScsiResult r = ctx.S().Execute(c);
            mark = r.Good();
            if (!mark) {
                ok = false;
                failed = r;
                failed_name = "WRITE FILEMARKS";
                problem = WriteProblem(r, 0);
            }
        }
        // Bytes added to fill the last fixed record: 2 * 512 - 1000 = 24. Variable-block records
        // end with the data, so nothing is added there.
        const std::uint64_t padding = fixed ? blocks * block - size : 0;
        // records is what reached the tape and records_asked what the file needed; they differ
        // after a failure. The digest covers what was read from the input, the data of a failed
        // request included.
        Json j{{"file", in->name()}, {"bytes", size}, {"records", written}, {"record_length", block},
               {"records_asked", blocks}, {"padding", padding}, {"request_count", requests}, {"filemark", mark},
               {"sha256", sha.HexDigest()}, {"ok", ok}};
        if (!ok) {
            if (!failed_name.empty()) AddRequestJson(ctx, failed_name, failed);
            if (!problem.empty()) j["problem"] = problem;
        }
        files.push_back(j);
        if (ctx.mode == OutputMode::Decoded) {
            ctx.Out() << in->name() << ": " << Count(size, "byte") << " as " << written << " of " << Count(blocks, "record")
                      << " of " << block
                      << (padding ? " (" + Count(padding, "byte") + " of zero padding)"
                          : !fixed && size % block ? " (the last " + Count(size % block, "byte") + ")"
                                                   : std::string())
                      << " in " << Count(requests, "request") << (mark ? ", then a file mark" : "") << '\n';
        }
        if (!ok) {
            if (ctx.mode != OutputMode::Json) {
                // In decoded mode the error joins the summary just printed; in the other text mode
                // no summary went out, so the error goes to standard error.
                std::ostream& out = ctx.mode == OutputMode::Decoded ? ctx.Out() : ctx.Err();
                if (!failed_name.empty()) out << "  " << StatusLine(failed_name, failed) << '\n';
                if (!failed.sense.empty()) out << "  sense: " << SenseLine(failed.Sense()) << '\n';
                if (!problem.empty()) out << "  " << problem << '\n';
            }
            code = kExitFailed;
            break;
        }
    }
    if (ctx.mode == OutputMode::Json) PrintJson(ctx, Json{{"files", files}});
    return code;
}

// Reads records in variable-block mode, each whole in one request of the
// largest length asked: the tape says how long each record is, so records of
// any length come back as they were written. A record shorter than asked is
// the normal case and counted by its length; a longer one would be cut and
// is reported as an error.
int TapeRead(Context& ctx, const ParsedArgs& a)
{
    RequireTape(ctx);
    const bool asked_length = a.Has("block-size");
    const std::uint32_t length = TapeBlock(a, kLargestRecord);
    // Without --max-blocks the limit is out of reach and the tape decides where to stop. With 0 no
    // request is sent.
    const std::uint64_t max_records = a.Number("max-blocks").value_or(UINT64_MAX);
    const auto outfile_name = a.Value("outfile");
    std::unique_ptr<OutputFile> file;
    if (outfile_name) file = std::make_unique<OutputFile>(*outfile_name, ctx.Out(), CommandInputs(ctx, a), "tape read");
    // With the data on standard output the summary goes to standard error.
    std::ostream& text = file && file->to_standard_output() ? ctx.Err() : ctx.Out();
    // Set before the first request: from here on the head's place counts as chosen, so a later
    // write in this session starts where reading stopped and not after the recorded data.
    ctx.S().tape_placed = true;
    std::vector<std::uint8_t> shown;
    std::map<std::uint32_t, std::uint64_t> lengths;
    Sha256 sha;
    std::uint64_t records = 0, requests = 0, bytes = 0;
    // Holds when the loop ends by its own condition; each break below puts its own reason here
    // first.
    std::string stop = "the record limit", problem;
    ScsiResult last;
    bool ok = true;
    while (records < max_records) {
        if (Interrupted()) {
            ok = false;
            stop = "Ctrl-C";
            problem = "interrupted (Ctrl-C) after " + Count(records, "record");
            break;
        }
        ScsiCommand c;
        // With the fixed bit clear, length is the largest number of bytes of one record, not a
        // count of records.
        c.cdb = Cdb6(0x08, kSiliBit, length);
        c.direction = Direction::In;
        c.length = length;
        last = ctx.S().Execute(c);
        ++requests;
        // A good answer with no data must not count as a record, or the loop could go on without
        // moving; it falls through to the error below. The upper bound keeps the copies inside the
        // buffer that was asked for.
        if (last.Good() && last.transfer_length > 0 && last.transfer_length <= length) {
            const std::uint32_t got = last.transfer_length;
            sha.Update(last.data.data(), got);
            if (file)
                file->Write(last.data.data(), got);
            else
                shown.insert(shown.end(), last.data.begin(), last.data.begin() + got);
            ++lengths[got];
            ++records;
            bytes += got;
            continue;
        }
        const SenseSummary sense = last.Sense();
        // A file mark is a normal end although it comes as CHECK CONDITION. The head then stands
        // behind the mark, so the next tape read in the session begins with the next file.
        if (sense.present && sense.filemark) {
            stop = "a file mark";
            break;
        }
        // Sense key 8 is BLANK CHECK: nothing is recorded from here on. This also ends the read
        // normally.
        if (sense.present && sense.key == 0x8) {
            stop = "the end of the data";
            break;
        }
        ok = false;
        stop = "an error";
        // The information field is the length asked minus the real one, negative for a longer
        // record and so with its top bit set. Asked 512 for a record of 1024, the drive gives
        // 0xFFFFFE00; 0 minus that is 512, and 512 + 512 is 1024.
        if (sense.present && sense.ili && sense.information_valid && (sense.information & 0x80000000u))
            problem = "record " + std::to_string(records + 1) + " is " +
                      std::to_string(length + (0u - sense.information)) + " bytes, longer than the " +
                      std::to_string(length) + " asked (--block-size): it was not read";
        else if (last.Good())
            problem = "the drive answered with no data";
        break;
    }
    std::string kept;
    if (file) {
        // The output gets its final state just after a normal stop. After an error or Ctrl-C,
        // KeepPartial gives the name under which the data stays, or an empty string when nothing
        // was kept.
        if (ok)
            file->Commit();
        else
            kept = file->KeepPartial();
    }
    const std::string digest = sha.HexDigest();
    Json length_list = Json::array();
    std::string length_text;
    // The map is sorted by length, so walking it backwards lists the longest first, as in "3 of
    // 512, 1 of 488".
    for (auto it = lengths.rbegin(); it != lengths.rend(); ++it) {
        length_list.push_back({{"length", it->first}, {"records", it->second}});
        length_text += (length_text.empty() ? "" : ", ") + std::to_string(it->second) + " of " + std::to_string(it->first);
    }
    if (ctx.mode == OutputMode::Json) {
        Json j{{"records", records}, {"bytes", bytes}, {"record_lengths", length_list},
               {"largest_asked", length}, {"request_count", requests}, {"stopped_at", stop}, {"sha256", digest}};
        // After Ctrl-C no request failed: last is an earlier good one, or was never filled, so it
        // is left out.
        if (!ok && stop != "Ctrl-C") AddRequestJson(ctx, "READ(6)", last);
        if (!problem.empty()) j["problem"] = problem;
        if (file) {
            j["outfile"] = *outfile_name;
            if (!kept.empty()) j["partial_kept_as"] = kept;
        } else {
            j["data_hex"] = HexBytes(shown, "");
        }
        // The data already fills standard output, and a document mixed into it would spoil both.
        if (file && file->to_standard_output()) ctx.json->to_standard_error = true;
        PrintJson(ctx, j);
    } else if (ctx.mode == OutputMode::Hex) {
        // Hex mode shows bytes and nothing else, so with an output file it prints no dump.
        if (!file) HexDump(ctx.Out(), shown.data(), shown.size());
    } else {
        text << "read " << Count(records, "record");
        if (lengths.size() == 1)
            text << " of " << lengths.begin()->first << " bytes (" << Count(bytes, "byte") << ")";
        else if (lengths.size() > 1)
            text << " (" << bytes << " bytes: " << length_text << " bytes)";
        text << " in " << Count(requests, "request") << ", stopped at " << stop << '\n';
        // The first key is the shortest length seen. The note helps someone who gave --block-size
        // and might think that records were padded or joined; with the default length it would be
        // noise.
        if (asked_length && lengths.size() > 0 && lengths.begin()->first < length)
            text << "  shorter records than the " << length << " bytes asked were read whole, at their own length\n";
        if (file && !file->to_standard_output())
            text << "  " << (ok ? "written to " + *outfile_name : kept.empty() ? "nothing kept" : "what was read is kept in " + kept)
                 << ", sha256 " << digest << '\n';
        else if (!file && !shown.empty())
            HexDump(ctx.Out(), shown.data(), shown.size());
    }
    if (!ok && ctx.mode != OutputMode::Json) {
        // Follows the stream of the summary, which is standard error when the data went to
        // standard output.
        std::ostream& out = ctx.mode == OutputMode::Decoded ? text : ctx.Err();
        if (stop != "Ctrl-C") {
            out << "  " << StatusLine("READ(6)", last) << '\n';
            if (!last.sense.empty()) out << "  sense: " << SenseLine(last.Sense()) << '\n';
        }
        if (!problem.empty()) out << "  " << problem << '\n';
    }
    return ok ? kExitOk : kExitFailed;
}

// Sends one command that moves no data and lets Report print the result and choose the exit code.
// fields are extra lines for that report.
int Simple(Context& ctx, const std::string& name, const std::vector<std::uint8_t>& cdb, std::vector<Field> fields = {})
{
    RequireTape(ctx);
    ScsiCommand c;
    c.cdb = cdb;
    auto r = ctx.S().Execute(c);
    return Report(ctx, name, r, fields);
}

int TapeRewind(Context& ctx, const ParsedArgs&)
{
    RequireTape(ctx);
    // Set before the request, so the head counts as placed even when the rewind fails.
    ctx.S().tape_placed = true;
    return Simple(ctx, "REWIND", Cdb6(0x01, 0, 0));
}

// Spaces over blocks, over file marks with --filemarks, or to the end of the data with --eod. The
// arguments are checked in full before the session is touched.
int TapeSpace(Context& ctx, const ParsedArgs& a)
{
    std::int64_t count = 0;
    if (a.Has("eod")) {
        if (!a.positionals().empty()) throw UsageError("tape space: --eod takes no count");
    } else {
        if (a.positionals().empty()) throw UsageError("tape space: missing N");
        // The range of a signed 24-bit number, -8388608 to 8388607, which is what the command can
        // carry.
        count = ParseSigned(a.positionals()[0], "tape space", -(1 << 23), (1 << 23) - 1);
    }
    // The code for the command's byte 1: 3 is the end of the data, 1 file marks, 0 blocks. --eod
    // is tested first and so wins over --filemarks.
    const std::uint8_t code = a.Has("eod") ? 3 : a.Has("filemarks") ? 1 : 0;
    // The mask turns a negative count into 24-bit two's complement: -1 becomes 0xFFFFFF, which
    // moves back by one.
    auto cdb = Cdb6(0x11, code, static_cast<std::uint32_t>(count) & 0xFFFFFF);
    const std::string what = a.Has("eod") ? "to the end of data" : Count(count, code == 1 ? "file mark" : "block");
    RequireTape(ctx);
    ctx.S().tape_placed = true;
    return Simple(ctx, "SPACE", cdb, {Field("asked", what)});
}

int TapeFilemarks(Context& ctx, const ParsedArgs& a)
{
    // This count is unsigned, so the full 24 bits can be used, unlike in tape space. 0 is accepted
    // and asks for no marks.
    const auto n = static_cast<std::uint32_t>(ParseNumber(a.positionals()[0], "tape filemarks", 0xFFFFFF));
    RequireTape(ctx);
    // Chooses the place by the same rule as tape write, --rewind included, so marks from a
    // separate run also land after the recorded data.
    const std::string where = PlaceForWriting(ctx, a, "tape filemarks");
    TakeImageWriteFailure();  // only this command's count
    ScsiCommand c;
    c.cdb = Cdb6(0x10, 0, n);
    auto r = ctx.S().Execute(c);
    std::vector<Field> fields{Field("written", where)};
    // Zero bytes asked, as marks carry no data; the text comes from the image's failure or from
    // the sense.
    const std::string problem = WriteProblem(r, 0);
    if (!problem.empty()) fields.emplace_back("problem", problem);
    return Report(ctx, "WRITE FILEMARKS", r, fields);
}

// Asks the drive where the head stands without moving it, so tape_placed is left alone.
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
    // The last field read ends at byte 11, so 12 bytes are enough. With a shorter answer, or none,
    // the report has the status and no position.
    if (d.size() >= 12) {
        f.emplace_back("beginning_of_partition", (d[0] & 0x80) ? "yes" : "no", Json((d[0] & 0x80) != 0));
        f.emplace_back("end_of_partition", (d[0] & 0x40) ? "yes" : "no", Json((d[0] & 0x40) != 0));
        // Bit 2 set means that the drive does not know its block position; the two addresses then
        // mean nothing and are not shown.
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

// Describes the tape commands and ties each to its function. The limits on arguments set here are
// relied on by the functions, which index positionals without testing where a minimum is given.
std::vector<Command> TapeCommands()
{
    // Shared by tape write and tape filemarks, since both place the head through PlaceForWriting,
    // which looks for this flag by name.
    const FlagSpec rewind{"rewind", "", "write from the beginning of the tape (what was recorded is lost)"};
    std::vector<Command> v;
    {
        ArgSpec spec;
        spec.flags = {{"block-size", "N", "record length in bytes, even, 2 to 65536 (default 512)"},
                      {"no-filemark", "", "write no file mark after each file"},
                      {"pad", "", "in fixed-block mode, fill a file's last record with zeros"},
                      rewind};
        spec.positional_name = "FILE...";
        spec.min_positionals = 1;
        spec.max_positionals = 1000;
        v.push_back({"tape write", "FILE... [--block-size N] [--pad] [--no-filemark] [--rewind]",
                     "write files to the tape, each followed by a file mark",
                     "Each file goes out as records of --block-size bytes: with WRITE(6) in\n"
                     "fixed-block mode, up to 64 KiB a request, when the length is the drive's\n"
                     "own block length (512), where a file that does not fill its last record\n"
                     "is refused unless --pad fills it with zeros; else in variable-block mode,\n"
                     "one record a request, the last as long as what is left, so that tape read\n"
                     "gives the file back exactly. FILE may be - (standard input) or a pipe; a\n"
                     "directory, a device node or an empty file is refused.\n"
                     "A tape is loaded at its beginning by every run of pcata; until a command has\n"
                     "placed the head (rewind, space, read, write), writing starts after the\n"
                     "recorded data, so separate runs append. --rewind writes from the beginning.\n"
                     "Needs --tape IMAGE (an empty file is a blank tape; --new creates it).",
                     spec, true, TapeWrite});
    }
    v.push_back({"tape read", "[--outfile FILE] [--block-size N] [--max-blocks N]",
                 "read the tape with READ(6) up to the next file mark",
                 "Reads records in variable-block mode, each whole at its own length, until a\n"
                 "file mark or the end of the data (the drive reports either as CHECK\n"
                 "CONDITION). The summary counts the records by length. A record longer than\n"
                 "--block-size is not read and ends the run with an error. --outfile - writes\n"
                 "the data to standard output and the summary to standard error.",
                 FlagsOnly({{"outfile", "FILE", "save the data to FILE (- for standard output)"},
                            {"block-size", "N", "longest record expected, even, 2 to 65536 (default 65536)"},
                            {"max-blocks", "N", "stop after N records"}}),
                 true, TapeRead});
    v.push_back({"tape rewind", "", "rewind the tape", "", {}, true, TapeRewind});
    {
        ArgSpec spec;
        spec.flags.push_back({"filemarks", "", "space over file marks instead of blocks", false, "eod"});
        spec.flags.push_back({"eod", "", "space to the end of data"});
        spec.positional_name = std::string("N");
        // No minimum is set because --eod goes without N; TapeSpace itself reports a missing N.
        spec.max_positionals = 1;
        v.push_back({"tape space", "N [--filemarks] | --eod", "space forward (N > 0) or backward (N < 0)", "", spec, true,
                     TapeSpace});
    }
    {
        ArgSpec spec;
        spec.positional_name = "N";
        // Exactly one argument, so TapeFilemarks can take the first without a check.
        spec.min_positionals = spec.max_positionals = 1;
        spec.flags = {rewind};
        v.push_back({"tape filemarks", "N [--rewind]", "write N file marks",
                     "Like tape write, a run that has not placed the head writes after the\nrecorded data.",
                     spec, true, TapeFilemarks});
    }
    v.push_back({"tape position", "", "send READ POSITION: the block the tape stands at", "", {}, true, TapePosition});
    return v;
}

}  // namespace pcata
