// Moving data: read, write, copy, and the ISO 9660 view (ls, cat).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "tools/pcata/commands.h"
#include "host/files.h"
#include "host/iso9660.h"
#include "tools/pcata/progress.h"
#include "host/scsi.h"
#include "tools/pcata/sha256.h"
#include "host/blocks.h"

namespace pcata {
namespace {

// The block length a transfer uses: --block-size when given (for a CD-ROM a
// new length is first set with MODE SELECT), else what the session learns.
std::uint32_t ChooseBlockLength(Context& ctx, const ParsedArgs& a, const std::string& command)
{
    Session& s = ctx.S();
    // The limit 0xFFFFFF is the largest value that fits the three-byte block length of a MODE
    // SELECT block descriptor.
    if (auto given = a.Number("block-size", 0xFFFFFF)) {
        if (*given == 0) throw UsageError(command + ": --block-size must not be 0");
        // MODE SELECT is sent only when the length really changes, so giving the current length
        // again sends nothing. After a refusal the command stops, because the transfer would
        // otherwise count blocks in a unit the device did not accept.
        if (s.is_cdrom() && s.BlockLength() != *given) {
            ScsiResult r = SetBlockLength(s, static_cast<std::uint32_t>(*given));
            if (!r.Good()) {
                Report(ctx, "MODE SELECT(6) for block length " + std::to_string(*given), r);
                throw ToolError(command + ": the block length " + std::to_string(*given) + " was refused");
            }
        }
        if (!s.is_cdrom()) {
            // Only a CD-ROM changes its block length (the driver turns its
            // reads into READ CD); any other device counts its own blocks,
            // and a request in other units would read other data than asked.
            const std::uint32_t own = s.BlockLength();
            // A length of 0 means the session could not learn one; there is nothing to compare
            // with, so the given length is used as it stands.
            if (own != 0 && own != *given)
                throw UsageError(command + ": --block-size " + std::to_string(*given) + " is not the device's block length (" +
                                 std::to_string(own) + " bytes); give --block-size " + std::to_string(own) +
                                 " or leave it out");
        }
        return static_cast<std::uint32_t>(*given);
    }
    // Zero must not leave this function: OpenInput divides by the block length, and ChunkBlocks
    // compares the chunk size with it.
    std::uint32_t block = s.BlockLength();
    if (block == 0) throw ToolError(command + ": the device reports no block length (READ CAPACITY failed); give --block-size");
    return block;
}

// Turns --chunk, a size in bytes, into the number of blocks for one request. The size must lie
// between one block and kMaxTransfer: with 2352-byte blocks a chunk of 2352 passes and 2351 is
// refused. It needs the final block length, so the callers run ChooseBlockLength first.
std::uint32_t ChunkBlocks(Context& ctx, const ParsedArgs& a, std::uint32_t block, const std::string& command)
{
    // The parser is given no real upper limit, so that a chunk that is too large reaches the check
    // below and gets the message naming the driver's maximum.
    std::uint64_t chunk = a.Size("chunk", UINT64_MAX).value_or(kMaxTransfer);
    if (chunk > kMaxTransfer)
        throw UsageError(command + ": --chunk " + std::to_string(chunk) + " is above the driver's maximum transfer of 64K");
    if (chunk < block)
        throw UsageError(command + ": --chunk " + std::to_string(chunk) + " is smaller than one block (" + std::to_string(block) + " bytes)");
    return BlocksPerRequest(block, chunk, ctx.S().is_disk());
}

// The run's own counts; the failed request goes to the document's requests.
Json OutcomeJson(Context& ctx, const RunOutcome& o, std::uint32_t block)
{
    // An interrupted run is not ok either, but it is not recorded as a failed request. The entry
    // goes into ctx.json, so callers build this object before they call PrintJson.
    if (!o.ok && !o.interrupted) AddRequestJson(ctx, o.failed_request, o.failure);
    Json j;
    j["ok"] = o.ok;
    j["blocks_done"] = o.blocks_done;
    j["bytes_done"] = o.blocks_done * block;
    j["request_count"] = o.requests;
    j["virtual_time_us"] = o.virtual_us;
    if (!o.ok) {
        // After an interruption failed_lba is the block the run stopped before, not a block that
        // failed; a reader of the document needs the interrupted field to tell the two apart.
        j["failed_lba"] = o.failed_lba;
        j["interrupted"] = o.interrupted;
        if (!o.problem.empty()) j["problem"] = o.problem;
    }
    return j;
}

// Why a write failed, when the tool knows better than the status: the image
// was opened read-only or the disk is write-protected. The driver's answer
// (a time-out, or DATA PROTECT sense) is shown as it is beside this.
std::string WriteProtection(Context& ctx)
{
    const DeviceDesc& d = ctx.S().desc().device;
    if (d.write_protected) return "the medium is write-protected (the machine's write_protected setting)";
    if (d.read_only) return "the medium is write-protected: the image was opened read-only (--read-only)";
    const std::string& summary = ctx.S().device_summary();
    // The reason is cut out of the summary: 12 is the length of "(read-only: ", and 13 adds the
    // closing parenthesis. For "X (read-only: denied)", 21 characters with at = 2, this takes 6
    // characters from position 14: "denied". The note therefore has to be the last thing in the
    // summary.
    if (auto at = summary.find("(read-only: "); at != std::string::npos)
        return "the medium is write-protected: the image could only be opened read-only (" +
               summary.substr(at + 12, summary.size() - at - 13) + ")";
    return "";
}

// Also the system's reason when the image file could not take the data
// (a full disk): the device only says the write failed. Taken since the
// run began (a failure left from an earlier command is dropped there).
void ExplainWriteFailure(Context& ctx, RunOutcome& o)
{
    const std::string image = TakeImageWriteFailure();
    if (o.ok) return;
    // The system's own reason wins over write protection, since it tells what happened in this run
    // and not just how the device is set up. If neither is known, the outcome stays as the driver
    // gave it.
    const std::string why = image.empty() ? WriteProtection(ctx) : image;
    if (why.empty()) return;
    if (!image.empty() && ctx.json) ctx.json->error = StatusLine(o.failed_request, o.failure) + "; " + image;
    // The reason goes in front of what the run itself reported, joined by "; ". OutcomeJson and
    // PrintFailure both show this field, so callers must run this function before either of them.
    o.problem = why + (o.problem.empty() ? "" : "; " + o.problem);
}

// The device's capacity must hold the blocks about to be written; checked
// before anything is sent.
void CheckFits(Context& ctx, std::uint64_t lba, std::uint64_t count, std::uint32_t block, const std::string& command)
{
    std::uint32_t capacity_block = 0;
    const std::uint64_t capacity = ctx.S().Capacity(&capacity_block);
    // A capacity of 0 (unknown), or one counted in another block length, cannot be compared, and
    // then the device itself has to refuse. With 1000 blocks, 10 blocks from block 990 give 1000
    // and fit; 11 are refused.
    if (capacity && capacity_block == block && lba + count > capacity)
        throw UsageError(command + ": " + Count(count, "block") + " from block " +
                         std::to_string(lba) + " do not fit the device's " + Count(capacity, "block") + " (the last is " +
                         std::to_string(capacity - 1) + ")");
}

// The failure of a run, as one block of text.
void PrintFailure(Context& ctx, const RunOutcome& o, const std::string& verb, std::uint32_t first)
{
    // In decoded mode the failure follows the summary on Out. In hex mode it goes to Err, so that
    // the dump on Out holds nothing but data. Callers whose data goes to standard output pass a
    // context whose Out is already Err.
    std::ostream& out = ctx.mode == OutputMode::Decoded ? ctx.Out() : ctx.Err();
    // An interruption has no status or sense to explain, so it returns before the lines that print
    // them.
    if (o.interrupted) {
        out << verb << " interrupted (Ctrl-C): " << Count(o.blocks_done, "block")
            << " done from block " << first << ", stopped before block " << o.failed_lba << '\n';
        return;
    }
    out << verb << " failed at block " << o.failed_lba << " after " << Count(o.blocks_done, "good block") << " from block " << first << '\n';
    out << "  " << StatusLine(o.failed_request, o.failure) << '\n';
    if (!o.failure.sense.empty()) out << "  sense: " << SenseLine(o.failure.Sense()) << '\n';
    if (!o.problem.empty()) out << "  " << o.problem << '\n';
}

// Bytes per second of virtual time, or "-" when no time passed, which would divide by zero.
// 1,000,000 bytes in 500,000 us give 2,000,000 bytes a second. The product is taken in double
// because in 64-bit integers it would overflow above about 18 TB.
std::string Rate(std::uint64_t bytes, std::uint64_t us)
{
    if (us == 0) return "-";
    return HumanBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) * 1e6 / static_cast<double>(us))) + "/s";
}

// Reads a range of blocks into a file or, without --outfile, into memory for a dump. ReadBlocks
// hands each piece to one callback that hashes and stores it; the outcome then decides whether the
// file is committed, what is printed and the exit status.
int Read(Context& ctx, const ParsedArgs& a)
{
    RequireDevice(ctx);
    // The output is checked before any request is sent.
    const auto outfile = a.Value("outfile");
    std::unique_ptr<OutputFile> file;
    if (outfile) file = std::make_unique<OutputFile>(*outfile, ctx.Out(), CommandInputs(ctx, a), "read");
    const auto lba = static_cast<std::uint32_t>(a.Number("lba", 0xFFFFFFFF).value_or(0));
    const std::uint64_t count = a.Number("count", 0xFFFFFFFF).value_or(1);
    if (count == 0) throw UsageError("read: --count must be at least 1");
    CheckBlockRange(lba, count, "read");
    const std::uint32_t block = ChooseBlockLength(ctx, a, "read");
    // The block length has to be settled first, because both the run and its chunk are counted in
    // it.
    BlockRun run{lba, count, block, ChunkBlocks(ctx, a, block, "read")};
    // Data to show is held in memory until the run ends, hence the bound. 8192 blocks of 2048
    // bytes are exactly 16 MiB and pass; 8193 are refused. The product is 64-bit, so the largest
    // count and block length cannot wrap it.
    if (!outfile && count * block > 16 * 1024 * 1024)
        throw UsageError("read: more than 16 MiB to show; give --outfile FILE");
    // Two contexts from here on: ctx.Out() stays the place for data, while text_ctx.Out() takes
    // the words about it. They differ only when the data itself goes to standard output, where a
    // summary line would end up inside it.
    Context text_ctx = ctx;
    if (file && file->to_standard_output()) text_ctx.out = ctx.err;
    std::vector<std::uint8_t> shown;
    Sha256 sha;
    // No bar is drawn when the blocks will be dumped instead of saved.
    ProgressBar bar(ctx.Err(), count * block, ctx.progress && file != nullptr, "read");
    const std::uint64_t start_us = ctx.S().now_us();
    // The digest grows with the data as it arrives, so after a failure it covers the blocks that
    // were delivered, not the range asked for.
    auto outcome = ReadBlocks(ctx.S(), run, [&](const std::uint8_t* p, std::size_t n) {
        sha.Update(p, n);
        if (file)
            file->Write(p, n);
        else
            shown.insert(shown.end(), p, p + n);
    }, [&](std::uint64_t done) { bar.Update(done, static_cast<double>(ctx.S().now_us() - start_us) / 1e6); });
    // The bar is ended before any text is printed, since the bar and the failure text can share
    // Err.
    bar.Finish();
    std::string kept;
    // Only a complete run is committed under the name asked for. After a failure or an
    // interruption the part read is set aside, and kept holds its name, or stays empty when
    // nothing was kept.
    if (file) {
        if (outcome.ok)
            file->Commit();
        else
            kept = file->KeepPartial();
    }
    const std::uint64_t bytes = outcome.blocks_done * block;
    const std::string digest = sha.HexDigest();
    if (ctx.mode == OutputMode::Json) {
        Json j;
        j["lba"] = lba;
        j["count"] = count;
        j["block_length"] = block;
        j["blocks"] = outcome.blocks_done;
        j["bytes"] = bytes;
        j["sha256"] = digest;
        // Must come before PrintJson: besides building the run's object, OutcomeJson adds the
        // failed request to the document.
        j["run"] = OutcomeJson(ctx, outcome, block);
        if (outfile) j["outfile"] = *outfile;
        else j["data_hex"] = HexBytes(shown, "");
        if (!kept.empty()) j["partial_kept_as"] = kept;
        // Standard output already carries the blocks, so the JSON document is sent to standard
        // error.
        if (file && file->to_standard_output()) ctx.json->to_standard_error = true;
        PrintJson(ctx, j);
    } else if (ctx.mode == OutputMode::Hex) {
        // Hex mode prints the bare dump. Decoded mode, below, also passes the byte position on the
        // device, lba * block: block 16 of 2048 bytes gives 32768.
        if (!outfile) HexDump(ctx.Out(), shown.data(), shown.size());
        if (!outcome.ok) PrintFailure(text_ctx, outcome, "read", lba);
    } else {
        text_ctx.Out() << "read " << outcome.blocks_done << " of " << Count(count, "block") << " of "
                  << block << " bytes from block " << lba << " in " << Count(outcome.requests, "request")
                  << " (" << Count(bytes, "byte") << ", " << HumanMicros(outcome.virtual_us)
                  << " of virtual time)\n";
        if (!outcome.ok) PrintFailure(text_ctx, outcome, "read", lba);
        if (file && file->to_standard_output())
            text_ctx.Out() << "  written to standard output, sha256 " << digest << '\n';
        else if (file)
            ctx.Out() << "  " << (outcome.ok ? "written to " + *outfile : kept.empty() ? "nothing kept" : "what was read is kept in " + kept)
                      << ", sha256 " << digest << '\n';
        else
            HexDump(ctx.Out(), shown.data(), shown.size(), static_cast<std::uint64_t>(lba) * block);
    }
    // An interrupted run is not ok, so Ctrl-C gives the failure status too.
    return outcome.ok ? kExitOk : kExitFailed;
}

// Opens a file to send; its size must be whole blocks unless padding is allowed.
std::unique_ptr<InputFile> OpenInput(Context& ctx, const std::string& path, std::uint32_t block, bool pad,
                                     std::uint64_t* blocks, const std::string& command)
{
    auto in = std::make_unique<InputFile>(path, *ctx.in, ctx.S().desc().device.image, command);
    const std::uint64_t size = in->size();
    // Sizes are rounded up to whole blocks. With 2048-byte blocks a file of 5000 bytes is refused
    // without padding, as 904 bytes are left over; with it, (5000 + 2047) / 2048 gives 3 blocks.
    // An empty file gives 0 blocks, which the callers have to deal with. The zeros themselves come
    // from the callers' write callbacks.
    if (size % block && !pad)
        throw UsageError(command + ": " + in->name() + " holds " + std::to_string(size) + " bytes, not a whole number of " +
                         std::to_string(block) + "-byte blocks (--pad fills the last block with zeros)");
    *blocks = (size + block - 1) / block;
    return in;
}

// Sends a file to the device. Option, size and capacity checks come before WriteBlocks, so a
// request that cannot fit is refused before any block has been overwritten. WriteBlocks asks the
// callback for each piece of data and reports back through the outcome.
int Write(Context& ctx, const ParsedArgs& a)
{
    RequireDevice(ctx);
    const auto lba = static_cast<std::uint32_t>(a.Number("lba", 0xFFFFFFFF).value_or(0));
    const auto infile = a.Value("infile");
    if (!infile) throw UsageError("write: --infile FILE is required");
    // Needed before the file is opened, because OpenInput measures the file in these blocks.
    const std::uint32_t block = ChooseBlockLength(ctx, a, "write");
    std::uint64_t blocks = 0;
    auto in = OpenInput(ctx, *infile, block, a.Has("pad"), &blocks, "write");
    // --count can only shorten the transfer; it cannot run past the end of the file. For an empty
    // file no value is accepted.
    if (auto count = a.Number("count", 0xFFFFFFFF)) {
        if (*count == 0 || *count > blocks) throw UsageError("write: --count must be 1 to " + std::to_string(blocks) + " for " + *infile);
        blocks = *count;
    }
    CheckBlockRange(lba, blocks, "write");
    CheckFits(ctx, lba, blocks, block, "write");
    BlockRun run{lba, blocks, block, ChunkBlocks(ctx, a, block, "write")};
    Sha256 sha;
    ProgressBar bar(ctx.Err(), blocks * block, ctx.progress, "write");
    const std::uint64_t start_us = ctx.S().now_us();
    TakeImageWriteFailure();
    // The buffer is cleared first, so that a short read at the end of the file leaves zeros behind
    // its data: a 5000-byte file fills its third 2048-byte block with 904 bytes and 1144 zeros.
    // The digest includes those zeros and so differs from that of the file. It is taken before the
    // data is sent, so after a failure it can cover more than blocks_done.
    auto outcome = WriteBlocks(ctx.S(), run, [&](std::uint8_t* p, std::size_t n) {
        std::fill(p, p + n, 0);
        in->Read(p, n);
        sha.Update(p, n);
    }, [&](std::uint64_t done) { bar.Update(done, static_cast<double>(ctx.S().now_us() - start_us) / 1e6); });
    bar.Finish();
    // Has to run before the report is built, because it may change both the outcome's problem and
    // the document's error.
    ExplainWriteFailure(ctx, outcome);
    const std::string digest = sha.HexDigest();
    if (ctx.mode == OutputMode::Json) {
        Json j;
        j["lba"] = lba;
        j["count"] = blocks;
        j["block_length"] = block;
        j["blocks"] = outcome.blocks_done;
        j["bytes"] = outcome.blocks_done * block;
        j["infile"] = *infile;
        j["sha256_sent"] = digest;
        j["run"] = OutcomeJson(ctx, outcome, block);
        PrintJson(ctx, j);
    } else {
        // In hex mode a successful write prints nothing; a failure is still told, on Err.
        if (ctx.mode == OutputMode::Decoded)
            ctx.Out() << "wrote " << outcome.blocks_done << " of " << Count(blocks, "block")
                      << " of " << block << " bytes at block " << lba << " in " << Count(outcome.requests, "request")
                      << " (" << HumanMicros(outcome.virtual_us)
                      << " of virtual time), sha256 of the data sent " << digest << '\n';
        if (!outcome.ok) PrintFailure(ctx, outcome, "write", lba);
    }
    return outcome.ok ? kExitOk : kExitFailed;
}

// Copies in one direction, chosen by which of --outfile and --infile is given. Both directions end
// up with the same lba, count and chunk and share the progress callback, the digest and the
// report; they differ in how the count is found and in which of file_out and file_in is set.
int Copy(Context& ctx, const ParsedArgs& a)
{
    RequireDevice(ctx);
    const auto outfile = a.Value("outfile");
    const auto infile = a.Value("infile");
    // Equal means both or neither were given; exactly one must be.
    if (outfile.has_value() == infile.has_value())
        throw UsageError("copy: give either --outfile FILE (device to file) or --infile FILE (file to device)");
    // The output is checked before any request is sent.
    std::unique_ptr<OutputFile> file_out;
    if (outfile) file_out = std::make_unique<OutputFile>(*outfile, ctx.Out(), CommandInputs(ctx, a), "copy");
    const std::uint32_t block = ChooseBlockLength(ctx, a, "copy");
    const auto lba = static_cast<std::uint32_t>(a.Number("lba", 0xFFFFFFFF).value_or(0));
    // Capacity counts in capacity_block units, which can differ from the block length of the copy.
    // The number is therefore used as a default count only when the two agree.
    std::uint32_t capacity_block = 0;
    const std::uint64_t capacity = ctx.S().Capacity(&capacity_block);
    const std::uint32_t chunk_blocks = ChunkBlocks(ctx, a, block, "copy");
    std::uint64_t count = 0;
    std::unique_ptr<InputFile> file_in;
    if (outfile) {
        // A --count for reading is taken as it is, without comparing it with the capacity, so that
        // a device that reports none can still be copied. A count of 0 is caught further down.
        if (auto c = a.Number("count", 0xFFFFFFFF)) {
            count = *c;
        } else {
            if (capacity == 0) throw ToolError("copy: the device reports no capacity; give --count");
            if (capacity_block != block)
                throw ToolError("copy: the device counts blocks of " + std::to_string(capacity_block) + " bytes, the copy moves blocks of " +
                                std::to_string(block) + "; give --count");
            // Must come before the subtraction, which is unsigned and would wrap. With 1000
            // blocks, --lba 990 leaves 10 to copy and --lba 1000 is refused.
            if (lba >= capacity) throw UsageError("copy: --lba " + std::to_string(lba) + " is past the last block (" + std::to_string(capacity - 1) + ")");
            count = capacity - lba;
        }
    } else {
        // OpenInput sets count to the whole file in blocks; --count may then lower it.
        file_in = OpenInput(ctx, *infile, block, a.Has("pad"), &count, "copy");
        if (auto c = a.Number("count", 0xFFFFFFFF)) {
            if (*c == 0 || *c > count) throw UsageError("copy: --count must be 1 to " + std::to_string(count) + " for " + *infile);
            count = *c;
        }
        CheckFits(ctx, lba, count, block, "copy");
    }
    // Reached with 0 by --count 0 when reading from the device, or by an empty input file given
    // without --count.
    if (count == 0) throw UsageError("copy: nothing to copy");
    CheckBlockRange(lba, count, "copy");
    Context text_ctx = ctx;
    if (file_out && file_out->to_standard_output()) text_ctx.out = ctx.err;
    BlockRun run{lba, count, block, chunk_blocks};
    Sha256 sha;
    ProgressBar bar(ctx.Err(), count * block, ctx.progress && !a.Has("no-progress"), "copy");
    const std::uint64_t start_us = ctx.S().now_us();
    auto progress = [&](std::uint64_t done) { bar.Update(done, static_cast<double>(ctx.S().now_us() - start_us) / 1e6); };
    RunOutcome outcome;
    if (outfile) {
        outcome = ReadBlocks(ctx.S(), run, [&](const std::uint8_t* p, std::size_t n) {
            sha.Update(p, n);
            file_out->Write(p, n);
        }, progress);
    } else {
        TakeImageWriteFailure();
        // Cleared before reading, as in Write, so that a partial last block is filled with zeros;
        // the digest covers them.
        outcome = WriteBlocks(ctx.S(), run, [&](std::uint8_t* p, std::size_t n) {
            std::fill(p, p + n, 0);
            file_in->Read(p, n);
            sha.Update(p, n);
        }, progress);
        ExplainWriteFailure(ctx, outcome);
    }
    bar.Finish();
    std::string kept;
    // The name asked for is given only to a complete copy; an unfinished one is kept under the
    // name returned here, which both reports show.
    if (file_out) {
        if (outcome.ok)
            file_out->Commit();
        else
            kept = file_out->KeepPartial();
    }
    const std::uint64_t bytes = outcome.blocks_done * block;
    const std::string digest = sha.HexDigest();
    if (ctx.mode == OutputMode::Json) {
        Json j;
        j["direction"] = outfile ? "device-to-file" : "file-to-device";
        j["file"] = outfile ? *outfile : *infile;
        j["lba"] = lba;
        j["count"] = count;
        j["block_length"] = block;
        j["chunk_blocks"] = chunk_blocks;
        j["blocks"] = outcome.blocks_done;
        j["bytes"] = bytes;
        j["sha256"] = digest;
        j["run"] = OutcomeJson(ctx, outcome, block);
        if (!kept.empty()) j["partial_kept_as"] = kept;
        if (file_out && file_out->to_standard_output()) ctx.json->to_standard_error = true;
        PrintJson(ctx, j);
    } else {
        if (ctx.mode == OutputMode::Decoded) {
            std::ostream& out = text_ctx.Out();
            out << "copied " << outcome.blocks_done << " of " << Count(count, "block") << " of " << block << " bytes "
                      << (outfile ? "from the device at block " + std::to_string(lba) + " to " + (*outfile == "-" ? std::string("standard output") : *outfile)
                                  : "from " + *infile + " to the device at block " + std::to_string(lba))
                      << '\n';
            // "Up to", because the last request carries only what is left: 100 blocks in chunks of
            // 32 leave 4 for the end.
            out << "  " << Count(outcome.requests, "request") << " of up to "
                << chunk_blocks * block << " bytes, "
                << HumanMicros(outcome.virtual_us) << " of virtual time (" << Rate(bytes, outcome.virtual_us) << ")\n";
            out << "  sha256 " << digest << "  (" << Count(bytes, "byte") << ")\n";
            if (!kept.empty()) out << "  the blocks copied are kept in " << kept << "; " << *outfile << " was not written\n";
        }
        if (!outcome.ok) PrintFailure(text_ctx, outcome, "copy", lba);
    }
    return outcome.ok ? kExitOk : kExitFailed;
}

// Reads the volume's blocks through the driver; a read past the medium's
// last block (medium_blocks, from READ CAPACITY) is refused, not sent.
IsoBlockReader VolumeReader(Context& ctx, std::uint32_t medium_blocks)
{
    // The returned reader holds a reference to ctx, so neither it nor the IsoVolume that owns it
    // may outlive the context. medium_blocks is held by value.
    return [&ctx, medium_blocks](std::uint32_t lba, std::uint32_t count) {
        // The sum is widened to 64 bits so that a block number near the 32-bit limit cannot wrap
        // and pass. With 100 blocks, 2 from block 98 are allowed; 3 are refused with block 100
        // named and 99 as the last. A medium_blocks of 0 means unknown and turns the check off.
        if (medium_blocks && static_cast<std::uint64_t>(lba) + count > medium_blocks)
            throw ToolError("block " + std::to_string(static_cast<std::uint64_t>(lba) + count - 1) +
                            " lies past the end of the medium (its last block is " + std::to_string(medium_blocks - 1) + ")");
        std::vector<std::uint8_t> data;
        BlockRun run{lba, count, kIsoBlock, BlocksPerRequest(kIsoBlock, kMaxTransfer, false)};
        auto outcome = ReadBlocks(ctx.S(), run, [&](const std::uint8_t* p, std::size_t n) { data.insert(data.end(), p, p + n); });
        // The reader either returns all the blocks asked for or throws, so the ISO 9660 code does
        // not get a short buffer. The failed request is added to the JSON document before the
        // throw, while the outcome is still at hand.
        if (!outcome.ok) {
            AddRequestJson(ctx, outcome.failed_request, outcome.failure);
            throw ToolError("reading block " + std::to_string(outcome.failed_lba) + " failed: " +
                            StatusLine(outcome.failed_request, outcome.failure) +
                            (outcome.failure.sense.empty() ? "" : "; " + SenseLine(outcome.failure.Sense())));
        }
        return data;
    };
}

// Opens the volume for ls and cat after checking that the device can hold one and, for a CD-ROM,
// that it is set to 2048-byte blocks. The volume reads through ctx for as long as it lives.
std::unique_ptr<IsoVolume> ReadVolume(Context& ctx)
{
    RequireDevice(ctx);
    if (!ctx.S().is_cdrom() && !(ctx.S().is_packet() && ctx.S().packet_type() == kPeripheralOptical))
        throw InputError("ls and cat read an ISO 9660 volume from a CD-ROM or an optical disc; this device is " + DeviceName(ctx));
    // A CD-ROM can be left at another length, for example 2352 after a raw read, and a block
    // number would then return bytes in a different layout.
    if (ctx.S().is_cdrom() && ctx.S().BlockLength() != kIsoBlock)
        throw ToolError("the block length is " + std::to_string(ctx.S().BlockLength()) + "; ISO 9660 needs 2048 (blocksize 2048)");
    // The medium may hold less than its volume says (an image cut short):
    // its size bounds every read.
    std::uint32_t capacity_block = 0;
    const std::uint64_t capacity = ctx.S().Capacity(&capacity_block);
    // Converts the capacity to 2048-byte blocks, rounding down: 1000 blocks of 512 bytes hold 250.
    // The limit keeps the cast from wrapping to a small number. An unknown capacity gives 0, which
    // VolumeReader takes as no bound.
    const auto medium_blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity * capacity_block / kIsoBlock, UINT32_MAX));
    return std::make_unique<IsoVolume>(VolumeReader(ctx, medium_blocks), medium_blocks);
}

struct Listed {
    std::string path;  // from the directory listed
    IsoEntry entry;
};

// The entries of a directory, and with recursive those of every directory
// below it, each directory once (an image whose directories point back at
// each other is listed without a loop), no deeper than the reader's bound,
// and none that cannot be read (past the end of the medium, or a block it
// needs there): those are skipped and said in skipped.
void ListDirectory(Context& ctx, IsoVolume& v, const std::vector<IsoEntry>& entries, const std::string& prefix, bool recursive,
                   int depth, std::set<std::uint32_t>& seen, std::vector<Listed>& out, std::vector<std::string>& skipped)
{
    for (const auto& e : entries) {
        // Listed before the checks below, so a directory that is not opened still appears by name,
        // and each directory stands directly ahead of its contents.
        out.push_back({prefix + e.name, e});
        if (!recursive || !e.directory) continue;
        // The entries of the directory asked for have depth 0, and each level adds one, which also
        // bounds the recursion of this function. Here and for a repeated directory there is only a
        // warning: nothing is added to skipped, so the exit status does not change.
        if (depth + 1 > kIsoMaxDepth) {
            ctx.Err() << "pcata: warning: " << prefix + e.name << " is deeper than " << kIsoMaxDepth << " directories; not listed\n";
            continue;
        }
        // A directory is known by its first block, not its name. It is marked before it is read,
        // so one that cannot be read is not tried again under a second name.
        if (!seen.insert(e.extent).second) {
            ctx.Err() << "pcata: warning: " << prefix + e.name << " is a directory listed already (at block " << e.extent
                      << "); not listed again\n";
            continue;
        }
        if (const std::string past = v.PastMedium(e); !past.empty()) {
            skipped.push_back(prefix + e.name + ": " + past);
            continue;
        }
        std::vector<IsoEntry> below;
        // Only the reading of this one directory is guarded; the recursive call stands outside and
        // handles its own failures. One bad directory thus costs its own contents and not the rest
        // of the listing.
        try {
            below = v.List(e);
        } catch (const ToolError& error) {
            const std::string why = error.what();
            // Some errors already begin with the entry's name, and then only the prefix is added.
            // With prefix "DOCS/" and name "OLD", both "OLD: bad" and "bad" become "DOCS/OLD:
            // bad".
            skipped.push_back(why.compare(0, e.name.size() + 2, e.name + ": ") == 0 ? prefix + why : prefix + e.name + ": " + why);
            continue;
        }
        ListDirectory(ctx, v, below, prefix + e.name + "/", recursive, depth + 1, seen, out, skipped);
    }
}

// Writes a POSIX mode as ls -l does: 040755 gives "drwxr-xr-x" and 0100644 gives "-rw-r--r--".
// Types other than directory and symbolic link show "-". A mode of 0 means the entry has none, and
// the empty result makes Ls leave the column out.
std::string ModeText(std::uint32_t mode)
{
    if (!mode) return "";
    std::string text = (mode & 0170000) == 0040000 ? "d" : (mode & 0170000) == 0120000 ? "l" : "-";
    const char* rwx = "rwxrwxrwx";
    // Shifting 0400 right walks the nine permission bits from the owner's read bit down to execute
    // for others.
    for (int i = 0; i < 9; ++i) text += (mode & (0400u >> i)) ? rwx[i] : '-';
    return text;
}

// Columns on a terminal: a UTF-8 name takes one column for each character,
// two for the wide characters of East Asian scripts, none for a combining
// accent.
std::size_t DisplayWidth(const std::string& text)
{
    // First and last code point of each range, both included.
    static constexpr std::uint32_t kWide[][2] = {
        {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
    };
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the sequence. A stray continuation byte (0x80 to 0xBF)
        // falls through to 1 and is counted as a character of its own.
        const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The shifted mask strips the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for
        // four. For C3 A9 the lead leaves 3, and the next byte makes it 0xE9, one column wide.
        std::uint32_t c = n == 1 ? lead : lead & (0x7F >> n);
        std::size_t k = 1;
        // Stops at the end of the text or at the first byte that does not continue the sequence,
        // so a name cut in the middle of a character is not read past its end. k starts at 1, so
        // the outer loop moves on even then.
        for (; k < n && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += k;
        // A combining mark is drawn over the character before it: "e" followed by U+0301 takes one
        // column in all.
        if (c >= 0x0300 && c <= 0x036F) continue;
        bool wide = false;
        for (const auto& range : kWide) wide = wide || (c >= range[0] && c <= range[1]);
        width += wide ? 2 : 1;
    }
    return width;
}

// Lists one directory, or a single file when the path names one. The entries are all gathered
// before anything is printed, as the column width depends on the longest name.
int Ls(Context& ctx, const ParsedArgs& a)
{
    const auto volume = ReadVolume(ctx);
    IsoVolume& v = *volume;
    const std::string path = a.positionals().empty() ? "" : a.positionals()[0];
    const IsoEntry dir = v.Find(path);
    // Decided by the entry that was found, not by the text typed.
    const bool root = dir.source == v.root().source;
    std::string shown_path = path;
    while (shown_path.size() > 1 && shown_path.back() == '/') shown_path.pop_back();
    // "docs/" has become "docs" by now and is shown as "/docs". Testing root first keeps the empty
    // default path away from front().
    if (!root && shown_path.front() != '/') shown_path = "/" + shown_path;
    std::vector<Listed> listed;
    std::vector<std::string> skipped;
    // Below the starting directory an unreadable one is skipped, but here nothing would be left to
    // list, so it is an error.
    if (const std::string past = v.PastMedium(dir); dir.directory && !past.empty())
        throw ToolError(shown_path + ": " + past);
    if (dir.directory) {
        // The starting directory counts as seen, so an entry below it that points back is not
        // listed a second time.
        std::set<std::uint32_t> seen{dir.extent};
        ListDirectory(ctx, v, v.List(dir), "", a.Has("recursive"), 0, seen, listed, skipped);
    } else {
        listed.push_back({dir.name, dir});
    }
    if (ctx.mode == OutputMode::Json) {
        Json j;
        j["volume_id"] = v.volume_id();
        j["volume_blocks"] = v.volume_blocks();
        j["medium_blocks"] = v.medium_blocks();
        j["names"] = IsoNamesText(v.names());
        j["path"] = root ? "/" : shown_path;
        j["extent"] = dir.extent;
        Json files = Json::array();
        for (const auto& l : listed) {
            Json f{{"name", l.path}, {"size", l.entry.size}, {"extent", l.entry.extent}, {"directory", l.entry.directory}};
            // null tells a reader that the volume gives no mode, which a 0 would not.
            f["mode"] = l.entry.mode ? Json(l.entry.mode) : Json(nullptr);
            files.push_back(f);
        }
        j["entries"] = files;
        j["skipped"] = skipped;
        PrintJson(ctx, j);
        // What could be read is still listed in full, but a skipped directory makes the status a
        // failure, so a script notices that the list is incomplete.
        return skipped.empty() ? kExitOk : kExitFailed;
    }
    ctx.Out() << "volume " << v.volume_id() << ", " << v.volume_blocks() << " blocks"
              << (v.medium_blocks() && v.medium_blocks() < v.volume_blocks()
                      ? " (the medium holds " + std::to_string(v.medium_blocks()) + ")"
                      : std::string())
              << "; "
              << (root ? std::string("root directory") : (dir.directory ? "directory " : "file ") + shown_path) << " at block "
              << dir.extent << (v.names() == IsoNames::Iso9660 ? "" : std::string("; ") + IsoNamesText(v.names()) + " names")
              << '\n';
    std::size_t width = 14;  // an 8.3 name and its ";1"
    // Capped at 60 columns, so one very long path pushes only its own line to the right and not
    // the whole table.
    for (const auto& l : listed) width = std::max(width, std::min<std::size_t>(DisplayWidth(l.path), 60));
    char line[128];
    for (const auto& l : listed) {
        const std::string mode = ModeText(l.entry.mode);
        // The name stays out of this buffer, since its length has no bound here. The rest takes at
        // most 60 characters: 20 digits of size, 10 of block number and 30 of fixed text.
        std::snprintf(line, sizeof line, "%10llu bytes  at block %u%s", static_cast<unsigned long long>(l.entry.size),
                      l.entry.extent, l.entry.directory ? "  (directory)" : "");
        std::string name = l.path;
        // Padded by hand because a printf field width counts bytes, and a name with accents or
        // East Asian characters would throw the columns out of line.
        if (const std::size_t shown = DisplayWidth(name); shown < width) name += std::string(width - shown, ' ');
        ctx.Out() << "  " << (mode.empty() ? "" : mode + "  ") << name << ' ' << line << '\n';
    }
    for (const auto& s : skipped) ctx.Err() << "pcata: skipped " << s << '\n';
    return skipped.empty() ? kExitOk : kExitFailed;
}

// Prints or saves one file of the volume. The content is read whole into memory first, so if a
// read fails and throws, nothing of the file has been written.
int Cat(Context& ctx, const ParsedArgs& a)
{
    // The output is checked before any request is sent.
    std::unique_ptr<OutputFile> file;
    if (auto outfile = a.Value("outfile")) file = std::make_unique<OutputFile>(*outfile, ctx.Out(), CommandInputs(ctx, a), "cat");
    const auto volume = ReadVolume(ctx);
    IsoVolume& v = *volume;
    const std::string& name = a.positionals()[0];
    const IsoEntry e = v.Find(name);
    if (e.directory) throw ToolError("cat: " + name + " is a directory (pcata ls " + name + " lists it)");
    if (e.symlink) throw ToolError("cat: " + name + " is a symbolic link");
    // Rounded up: 5000 bytes take 3 blocks, and an empty file takes none.
    const std::uint64_t blocks = (e.size + kIsoBlock - 1) / kIsoBlock;
    // Checks the entry against the size the volume claims; the next check compares it with the
    // medium, which may be shorter. A volume size of 0 skips this one.
    if (v.volume_blocks() && e.extent + blocks > v.volume_blocks())
        throw ToolError("cat: " + name + " (" + Count(e.size, "byte") + " at block " + std::to_string(e.extent) +
                        ") extends past the volume's " + std::to_string(v.volume_blocks()) + " blocks");
    if (const std::string past = v.PastMedium(e); !past.empty())
        throw ToolError("cat: " + name + " (" + Count(e.size, "byte") + " at block " + std::to_string(e.extent) + "): " + past);
    std::vector<std::uint8_t> content;
    v.Read(e, [&](const std::uint8_t* p, std::size_t n) { content.insert(content.end(), p, p + n); });
    Json j{{"name", e.name}, {"path", name}, {"size", e.size}, {"extent", e.extent},
           {"sha256", Sha256::Of(content.data(), content.size())}};
    if (file) {
        file->Write(content.data(), content.size());
        file->Commit();
        j["outfile"] = file->path();
        // Standard output already holds the file's bytes. Returning here keeps the branches below
        // from adding a dump or a message to them.
        if (file->to_standard_output()) {
            if (ctx.json) ctx.json->to_standard_error = true;
            PrintJson(ctx, j);
            return kExitOk;
        }
    }
    if (ctx.mode == OutputMode::Json) {
        if (!a.Has("outfile")) j["data_hex"] = HexBytes(content, "");
        PrintJson(ctx, j);
    } else if (ctx.mode == OutputMode::Hex) {
        HexDump(ctx.Out(), content.data(), content.size());
    } else if (a.Has("outfile")) {
        ctx.Out() << e.name << ": " << Count(e.size, "byte") << " from block " << e.extent << " written to " << *a.Value("outfile") << '\n';
    } else {
        // The bytes go out unchanged, with no heading or added newline, so the output can be piped
        // as the file itself.
        ctx.Out().write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    return kExitOk;
}

}  // namespace

// Builds the table of these commands: for each its name, usage, help texts, accepted arguments and
// the function to run. The flag names must match the strings the functions pass to Number, Size,
// Value and Has.
std::vector<Command> DataCommands()
{
    std::vector<Command> v;
    // These two flags are shared by read, write and copy, because all three pass through
    // ChooseBlockLength and ChunkBlocks.
    const FlagSpec block_size{"block-size", "N", "block length to use; a CD-ROM is first set to it with MODE SELECT"};
    const FlagSpec chunk{"chunk", "SIZE", "bytes per request, up to 64K (default 64K)"};
    v.push_back({"read", "[--lba L] [--count N] [--outfile FILE] [--block-size N] [--chunk SIZE]",
                 "read blocks with READ(10), shown as a hex dump or saved",
                 "Works for a packet device or a disk, at every block length the driver\n"
                 "supports: after --block-size 2352 a CD-ROM returns whole raw sectors (the\n"
                 "driver sends READ CD). Requests are cut to 64 KiB; a failing request is\n"
                 "narrowed down to the block that fails.",
                 FlagsOnly({{"lba", "L", "first block (default 0)"},
                   {"count", "N", "number of blocks (default 1)"},
                   {"outfile", "FILE", "save the data to FILE"},
                   block_size,
                   chunk}),
                 true, Read});
    v.push_back({"write", "--infile FILE [--lba L] [--count N] [--pad] [--block-size N] [--chunk SIZE]", "write blocks from a file with WRITE(10)", "",
                 FlagsOnly({{"lba", "L", "first block (default 0)"},
                   {"infile", "FILE", "the data to write"},
                   {"count", "N", "write only the first N blocks of FILE"},
                   {"pad", "", "fill a partial last block with zeros"},
                   block_size,
                   chunk}),
                 true, Write});
    v.push_back({"copy", "--outfile FILE | --infile FILE [--lba L] [--count N] [--pad] [--chunk SIZE] [--block-size N] [--no-progress]",
                 "copy the device (or a range) to a file, or a file to the device",
                 "Like dd: requests of --chunk bytes (up to the driver's 64 KiB maximum), a\n"
                 "progress bar on a terminal, and the SHA-256 of what was moved at the end.\n"
                 "An error stops the copy with the block where it happened; nothing is skipped.",
                 FlagsOnly({{"outfile", "FILE", "copy from the device to FILE"},
                   {"infile", "FILE", "copy FILE to the device"},
                   {"lba", "L", "first block (default 0)"},
                   {"count", "N", "number of blocks (default: to the end of the device, or the whole file)"},
                   {"pad", "", "fill a partial last block of --infile with zeros"},
                   {"no-progress", "", "draw no progress bar"},
                   block_size,
                   chunk}),
                 true, Copy});
    {
        ArgSpec spec;
        spec.flags = {{"recursive", "", "list every directory below DIR too"}};
        spec.positional_name = "DIR";
        // No minimum is set, so Ls has to test for an empty list before it takes the first
        // argument.
        spec.max_positionals = 1;
        v.push_back({"ls", "[DIR] [--recursive]", "list a directory of the ISO 9660 volume on the CD-ROM (the root by default)",
                     "DIR is a path from the root (DOCS/OLD). Names are the volume's best: Rock Ridge\n"
                     "(with its modes), else Joliet, else ISO 9660; a path part matches a name\n"
                     "exactly, else without regard to case or a \";1\". Nothing past the medium's last\n"
                     "block is read: a directory there is skipped and named (exit status 1).",
                     spec, true, Ls});
    }
    {
        ArgSpec spec;
        spec.flags = {{"outfile", "FILE", "save the file to FILE"}};
        spec.positional_name = "PATH";
        // Exactly one PATH is asked for; Cat relies on that when it takes the first positional
        // without a check.
        spec.min_positionals = spec.max_positionals = 1;
        v.push_back({"cat", "PATH [--outfile FILE]", "print a file of the ISO 9660 volume, read through the driver",
                     "PATH is a path from the root (DOCS/README.TXT), matched as ls matches it.",
                     spec, true, Cat});
    }
    return v;
}

}  // namespace pcata
