// sg3_utils-style commands: one SCSI request each, its status and its data
// decoded.
#include <cstring>
#include <iterator>

#include "tools/pcata/commands.h"
#include "host/files.h"
#include "host/scsi.h"
#include "host/blocks.h"

namespace pcata {
namespace {

// Turns command-line flags into SCSI requests, runs them on the session and hands each result to
// Report, whose return value becomes the exit status. A handler fills a ScsiCommand so that the
// CDB, the direction and the length agree, and may add a RetryPolicy when the device's first
// answer must show unaltered. Raw takes the CDB from the user instead, and checks it against a
// table of opcodes before anything is sent. ModeSelect and BlockSize share one sender, and Verify
// may split its range over several requests. ScsiCommands ties the handlers to their names, flags
// and help.
std::vector<std::uint8_t> ReadWholeFile(Context& ctx, const std::string& path, std::uint64_t limit)
{
    InputFile in(path, *ctx.in, "", "raw");
    const std::uint64_t size = in.size();
    // Tested before the buffer is allocated, so an oversized file costs no memory. A file of
    // exactly the limit passes.
    if (size > limit) throw UsageError("raw: " + in.name() + " holds " + Count(size, "byte") + ", more than " + std::to_string(limit));
    std::vector<std::uint8_t> data(size);
    if (in.Read(data.data(), data.size()) != size) throw ToolError("cannot read " + in.name());
    return data;
}

// Lays out a 10-byte CDB with the block address in bytes 2 to 5 and the count in bytes 7 and 8,
// high byte first. Opcode 0x2F with block 0x12345 and count 128 gives 2F 00 00 01 23 45 00 00 80
// 00.
std::vector<std::uint8_t> Cdb10(std::uint8_t op, std::uint32_t lba, std::uint16_t count)
{
    return {op, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
            static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
            static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count), 0};
}

int Inquiry(Context& ctx, const ParsedArgs& a)
{
    // Number caps the value at 255, so the cast to one byte loses nothing. The same length goes
    // into CDB byte 4 and into the request, which keeps what the device may send equal to the room
    // given for it.
    const auto length = static_cast<std::uint8_t>(a.Number("length", 255).value_or(36));
    ScsiCommand c;
    c.cdb = {0x12, 0, 0, 0, length, 0};
    c.direction = Direction::In;
    c.length = length;
    auto r = ctx.S().Execute(c);
    return Report(ctx, "INQUIRY", r, DecodeAnswer(r, DecodeInquiry));
}

int ReadCap(Context& ctx, const ParsedArgs&)
{
    ScsiCommand c;
    c.cdb = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    c.direction = Direction::In;
    // The READ CAPACITY answer has a fixed size: four bytes for the last block address and four
    // for the block length.
    c.length = 8;
    auto r = ctx.S().Execute(c);
    return Report(ctx, "READ CAPACITY", r, DecodeAnswer(r, DecodeReadCapacity));
}

int Tur(Context& ctx, const ParsedArgs&)
{
    ScsiCommand c;
    c.cdb = {0, 0, 0, 0, 0, 0};
    RetryPolicy policy;
    // With the retries off, a busy or attention condition reaches the user instead of being
    // absorbed by a second attempt. fetch_sense keeps its default here, unlike in Sense.
    policy.busy = policy.unit_attention = policy.becoming_ready = false;
    auto r = ctx.S().Execute(c, policy);
    std::vector<Field> f;
    f.emplace_back("unit", r.Good() ? "ready" : "not ready", Json(r.Good()));
    return Report(ctx, "TEST UNIT READY", r, f);
}

int Sense(Context& ctx, const ParsedArgs& a)
{
    const auto length = static_cast<std::uint8_t>(a.Number("length", 255).value_or(18));
    ScsiCommand c;
    c.cdb = {0x03, 0, 0, 0, length, 0};
    c.direction = Direction::In;
    c.length = length;
    RetryPolicy policy;
    // fetch_sense goes off along with the retries, because this request is itself the REQUEST
    // SENSE; an automatic one after it would ask the device a second time.
    policy.busy = policy.unit_attention = policy.becoming_ready = policy.fetch_sense = false;
    auto r = ctx.S().Execute(c, policy);
    auto received = r.Received();
    std::vector<Field> f = DecodeAnswer(r, DecodeSense);
    // The one-line summary goes in front of the decoded fields. When no bytes came back there is
    // nothing to summarise, and the line is left out.
    if (!received.empty()) f.emplace(f.begin(), "summary", SenseLine(SummariseSense(received.data(), received.size())));
    return Report(ctx, "REQUEST SENSE", r, f);
}

// Commands whose CDB alone says that data moves: its direction, and where
// the CDB holds how much (blocks or bytes; width 0: always some), so that a
// request which would move data with no room given for it is refused.
struct DataCommand {
    std::uint8_t opcode;
    Direction direction;
    // Byte offset in the CDB and number of bytes of the amount, which is stored high byte first.
    // For READ(10), 7 and 2 mean bytes 7 and 8.
    std::uint8_t at, width;
};
// An opcode that is not listed counts as moving no data, so raw sends it without asking for
// --request or --infile. A new row needs the right offset and width, or a request with a zero
// amount will be judged wrongly.
constexpr DataCommand kDataCommands[] = {
    {0x03, Direction::In, 4, 1},  {0x05, Direction::In, 0, 0},  {0x08, Direction::In, 2, 3},  {0x0A, Direction::Out, 2, 3},
    {0x12, Direction::In, 3, 2},  {0x15, Direction::Out, 4, 1}, {0x1A, Direction::In, 4, 1},  {0x23, Direction::In, 7, 2},
    {0x25, Direction::In, 0, 0},  {0x28, Direction::In, 7, 2},  {0x2A, Direction::Out, 7, 2}, {0x2E, Direction::Out, 7, 2},
    {0x34, Direction::In, 0, 0},  {0x42, Direction::In, 7, 2},  {0x43, Direction::In, 7, 2},  {0x46, Direction::In, 7, 2},
    {0x4A, Direction::In, 7, 2},  {0x51, Direction::In, 7, 2},  {0x55, Direction::Out, 7, 2}, {0x5A, Direction::In, 7, 2},
    {0x88, Direction::In, 10, 4}, {0x8A, Direction::Out, 10, 4}, {0xA8, Direction::In, 6, 4}, {0xAA, Direction::Out, 6, 4},
    {0xBE, Direction::In, 6, 3},
};

// The direction a CDB moves data in, None when it moves none.
Direction DataDirection(const std::vector<std::uint8_t>& cdb, bool block_device)
{
    // Reads cdb[0] at once, so the caller must have refused an empty CDB, as Raw does.
    for (const auto& d : kDataCommands) {
        if (d.opcode != cdb[0]) continue;
        std::uint8_t at = d.at, width = d.width;
        // READ(6)/WRITE(6) of a disk or disc: a block count in byte 4, 0 meaning 256.
        if ((d.opcode == 0x08 || d.opcode == 0x0A) && block_device) return d.direction;
        // The amount is not in the CDB for these opcodes, READ CAPACITY for one, so they always
        // count as moving data.
        if (width == 0) return d.direction;
        // A READ(10) cut to 8 bytes ends here, since 7 + 2 is more than 8; without the test the
        // loop would read past the end of the vector.
        if (at + width > cdb.size()) return d.direction;  // a cut CDB: the device decides
        std::uint32_t amount = 0;
        // Joins the bytes high byte first: 00 and 01 at bytes 7 and 8 give 1, so READ(10) moves
        // data in, while 00 00 gives 0 and the result is None. The widest field has four bytes,
        // which just fits the 32-bit amount.
        for (std::uint8_t i = 0; i < width; ++i) amount = amount << 8 | cdb[at + i];
        return amount ? d.direction : Direction::None;
    }
    return Direction::None;
}

int Raw(Context& ctx, const ParsedArgs& a)
{
    ScsiCommand c;
    c.cdb = ParseHexBytes(a.positionals(), "malformed CDB");
    // Must come before OpcodeName and DataDirection, which are given or read the first byte.
    if (c.cdb.empty() || c.cdb.size() > 16)
        throw UsageError("raw: malformed CDB: " + std::to_string(c.cdb.size()) + " bytes (a CDB has 1 to 16)");
    if (a.Has("outfile") && !a.Has("request")) throw UsageError("raw: --outfile needs --request N");
    if (a.Has("request")) {
        c.direction = Direction::In;
        // The limit of 0x100000 bytes (1 MiB) makes the cast to 32 bits lossless. The port's own,
        // separate limit is applied further down.
        c.length = static_cast<std::uint32_t>(*a.Size("request", 0x100000));
    }
    if (a.Has("infile")) {
        c.direction = Direction::Out;
        c.data_out = ReadWholeFile(ctx, *a.Value("infile"), 0x100000);
        c.length = static_cast<std::uint32_t>(c.data_out.size());
        if (a.Has("send")) {
            // --send sets the request length and only ever lengthens the data. A 100-byte file
            // with --send 512 gains 412 zero bytes; with --send 50 all 100 bytes stay in data_out,
            // but the request length is 50.
            auto send = *a.Size("send", 0x100000);
            if (send > c.data_out.size()) c.data_out.resize(send, 0);
            c.length = static_cast<std::uint32_t>(send);
        }
    } else if (a.Has("send")) {
        throw UsageError("raw: --send needs --infile FILE");
    }
    const std::string name = OpcodeName(c.cdb[0]);
    // The tape test matters for opcodes 0x08 and 0x0A only: a tape holds a three-byte length in
    // bytes 2 to 4, where zero means no data, while on other devices these commands always move
    // some.
    const Direction moves = DataDirection(c.cdb, !ctx.S().is_tape());
    // Only a missing or opposite direction is refused. When the table says None, a --request or
    // --infile from the user is let through, so opcodes it does not know can still carry data.
    if (moves == Direction::In && c.direction != Direction::In)
        throw UsageError("raw: " + name + " reads data: give --request N, the bytes it reads");
    if (moves == Direction::Out && c.direction != Direction::Out)
        throw UsageError("raw: " + name + " sends data: give --infile FILE (and --send N to pad it)");
    // Taken from the configuration of the loaded machine, so the limit follows the adapter in use.
    // A length equal to it is accepted.
    const std::uint32_t max_transfer = ctx.S().machine().config_info().MaximumTransferLength;
    if (c.length > max_transfer)
        throw UsageError("raw: " + Count(c.length, "byte") + " to " + (c.direction == Direction::In ? "read" : "send") +
                         ", more than the port's largest transfer of " + Count(max_transfer, "byte"));
    c.lun = static_cast<std::uint8_t>(a.Number("lun", 255).value_or(0));
    c.target = static_cast<std::uint8_t>(a.Number("target", 255).value_or(0));
    c.timeout_s = static_cast<std::uint32_t>(a.Number("timeout", 3600).value_or(0));
    // Tests whether the flag was given, not its value, so an explicit 0 takes effect. Without the
    // flag the default in ScsiCommand stands.
    if (auto sense = a.Number("sense-length", 255)) c.sense_length = static_cast<std::uint32_t>(*sense);
    // The output is checked before the request is sent.
    std::unique_ptr<OutputFile> file;
    if (auto outfile = a.Value("outfile")) file = std::make_unique<OutputFile>(*outfile, ctx.Out(), CommandInputs(ctx, a), "raw");
    RetryPolicy policy;
    policy.busy = policy.unit_attention = policy.becoming_ready = false;
    policy.fetch_sense = !a.Has("no-sense");
    // Called only to empty the stored message: a failure left by an earlier request in the same
    // session would otherwise be blamed on this one when it is taken again after Execute.
    TakeImageWriteFailure();
    auto r = ctx.S().Execute(c, policy);
    Json extra;
    extra["cdb"] = HexBytes(c.cdb, "");
    const auto received = r.Received();
    // Runs whatever the status of the request, so after a failed one the file holds the bytes that
    // did arrive, possibly none.
    if (file) {
        file->Write(received.data(), received.size());
        file->Commit();
        extra["outfile"] = file->path();
    }
    // The device only says the write failed; the image file says why.
    const std::string image_failure = TakeImageWriteFailure();
    // The reason is given three ways: as a note on the result, as a "problem" entry in the extra
    // data, and as part of the error text when a JSON document is being built. A completed request
    // keeps its plain report even if a message was stored.
    if (!r.Complete() && !image_failure.empty()) {
        r.notes.push_back(image_failure);
        extra["problem"] = image_failure;
        if (ctx.json) ctx.json->error = StatusLine(name, r) + "; " + image_failure;
    }
    if (ctx.mode == OutputMode::Decoded) ctx.Out() << "CDB: " << HexBytes(c.cdb) << " (" << name << ")\n";
    // Data saved to a file is not dumped as well; a line after the report gives its size instead.
    const bool dump = c.direction == Direction::In && !a.Has("outfile");
    int code = Report(ctx, name, r, {}, extra, dump);
    if (ctx.mode == OutputMode::Decoded && a.Has("outfile"))
        ctx.Out() << "  " << Count(received.size(), "byte") << " written to " << *a.Value("outfile") << '\n';
    return code;
}

int ModeSense(Context& ctx, const ParsedArgs& a)
{
    RequireDevice(ctx);
    // The device kind picks the form and a flag overrides it. As --ten is tested last, it would
    // win if both were set.
    bool ten = ctx.S().is_packet();
    if (a.Has("six")) ten = false;
    if (a.Has("ten")) ten = true;
    // The limits keep the two fields apart in CDB byte 2: the page has the low six bits and the
    // page control the top two. Page control 2 with page 0x2A gives 0x80 | 0x2A = 0xAA.
    const auto page = static_cast<std::uint8_t>(a.Number("page", 0x3F).value_or(0x3F));
    const auto pc = static_cast<std::uint8_t>(a.Number("pc", 3).value_or(0));
    const bool dbd = a.Has("dbd");
    ScsiCommand c;
    c.direction = Direction::In;
    if (ten) {
        // The 10-byte form has a two-byte allocation length, so it accepts up to 0xFFFF, while the
        // 6-byte form below stops at 255. Both ask for 255 by default.
        const auto length = static_cast<std::uint16_t>(a.Number("length", 0xFFFF).value_or(255));
        c.cdb = {0x5A, static_cast<std::uint8_t>(dbd ? 0x08 : 0), static_cast<std::uint8_t>(pc << 6 | page), 0, 0, 0, 0,
                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0};
        c.length = length;
    } else {
        const auto length = static_cast<std::uint8_t>(a.Number("length", 255).value_or(255));
        c.cdb = {0x1A, static_cast<std::uint8_t>(dbd ? 0x08 : 0), static_cast<std::uint8_t>(pc << 6 | page), 0, length, 0};
        c.length = length;
    }
    auto r = ctx.S().Execute(c);
    // The lambda carries the chosen form to the decoder, because the mode parameter header is
    // eight bytes long in the 10-byte form and four in the other.
    return Report(ctx, ten ? "MODE SENSE(10)" : "MODE SENSE(6)", r,
                  DecodeAnswer(r, [ten](const std::uint8_t* d, std::size_t n) { return DecodeModeData(d, n, ten); }));
}

// Sends a ready parameter list and reports the list that was sent, since the command returns no
// data of its own. The caller must keep the list within 255 bytes, or 65535 for the 10-byte form:
// the length casts below would silently drop the higher bits.
int SendModeSelect(Context& ctx, const std::vector<std::uint8_t>& list, bool ten, bool pf, bool sp, const std::string& label)
{
    ScsiCommand c;
    c.direction = Direction::Out;
    c.data_out = list;
    c.length = static_cast<std::uint32_t>(list.size());
    // Page format is bit 4 and save pages is bit 0, so both together give 0x11.
    const auto flags = static_cast<std::uint8_t>((pf ? 0x10 : 0) | (sp ? 0x01 : 0));
    if (ten) {
        c.cdb = {0x55, flags, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(list.size() >> 8), static_cast<std::uint8_t>(list.size()), 0};
    } else {
        c.cdb = {0x15, flags, 0, 0, static_cast<std::uint8_t>(list.size()), 0};
    }
    auto r = ctx.S().Execute(c);
    std::vector<Field> sent;
    sent.push_back(Field::Group("parameter_list", DecodeModeData(list.data(), list.size(), ten), HexBytes(list)));
    // Read after Execute, so it shows the block length the driver holds once the request has gone
    // through. It is left out after a failure and for devices that are not packet devices.
    if (r.Good() && ctx.S().is_packet())
        sent.emplace_back("driver_block_size", std::to_string(ctx.S().BlockLength()) + " bytes",
                          Json(ctx.S().BlockLength()));
    return Report(ctx, label, r, sent);
}

int ModeSelect(Context& ctx, const ParsedArgs& a)
{
    RequireDevice(ctx);
    auto list = ParseHexBytes(a.positionals(), "modeselect: parameter list");
    const bool ten = a.Has("ten");
    // Keeps the rule SendModeSelect relies on: the list length must fit the one or two length
    // bytes of the CDB.
    if (list.size() > (ten ? 0xFFFFu : 0xFFu)) throw UsageError("modeselect: the parameter list is too long for the command");
    return SendModeSelect(ctx, list, ten, !a.Has("no-pf"), a.Has("sp"), ten ? "MODE SELECT(10)" : "MODE SELECT(6)");
}

int BlockSize(Context& ctx, const ParsedArgs& a)
{
    RequireDevice(ctx);
    // The block length in a block descriptor has three bytes, hence the limit of 0xFFFFFF.
    // Indexing the first positional is sound because the command's spec demands exactly one.
    const auto size = static_cast<std::uint32_t>(ParseNumber(a.positionals()[0], "blocksize", 0xFFFFFF));
    // A four-byte header whose last byte announces an 8-byte block descriptor, then that
    // descriptor, which ends in the block length. For 2048 (0x000800) the last three bytes are 00
    // 08 00.
    std::vector<std::uint8_t> list = {0, 0, 0, 8, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(size >> 16),
                                      static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    return SendModeSelect(ctx, list, false, true, false, "MODE SELECT(6)");
}

int Reset(Context& ctx, const ParsedArgs& a)
{
    ScsiCommand c;
    // The SRB function carries the whole request, so the CDB, direction and length stay at their
    // defaults.
    c.function = a.Has("abort") ? SRB_FUNCTION_ABORT_COMMAND : SRB_FUNCTION_RESET_BUS;
    RetryPolicy policy;
    policy.busy = policy.unit_attention = policy.becoming_ready = policy.fetch_sense = false;
    // The log's size before the request marks where its own entries start, so entries from the
    // driver's start or from earlier commands are not shown.
    const auto log_before = ctx.S().machine().error_log().size();
    auto r = ctx.S().Execute(c, policy);
    std::vector<Field> f;
    f.emplace_back("time_taken", HumanMicros(r.end_us - r.start_us), Json(r.end_us - r.start_us));
    const auto& log = ctx.S().machine().error_log();
    for (auto i = log_before; i < log.size(); ++i)
        f.emplace_back("error_log_entry", "code " + std::to_string(log[i].error_code) + ", unique id " + Hex(log[i].unique_id, 3));
    // An abort or reset succeeds with SRB_STATUS_SUCCESS; ScsiStatus is not used.
    return Report(ctx, a.Has("abort") ? "ABORT COMMAND" : "RESET BUS", r, f);
}

int Verify(Context& ctx, const ParsedArgs& a)
{
    RequireDevice(ctx);
    const auto lba = static_cast<std::uint32_t>(a.Number("lba", 0xFFFFFFFF).value_or(0));
    const auto count = static_cast<std::uint32_t>(a.Number("count", 0xFFFFFFFF).value_or(1));
    // A zero count would skip the loop below and end in success with nothing verified or reported.
    if (count == 0) throw UsageError("verify: --count must be at least 1");
    // Has to come before the loop, whose 32-bit sums of lba and done take the range as valid.
    CheckBlockRange(lba, count, "verify");
    const bool disk = ctx.S().is_disk();
    // A disk's verify takes its sector count from DataTransferLength, so the
    // requests are cut to the port driver's 64 KiB.
    const std::uint32_t per_request = disk ? 128 : 0xFFFF;
    std::uint32_t done = 0;
    Json requests = Json::array();
    while (done < count) {
        // The last request takes what is left: 300 blocks on a disk go out as 128, 128 and 44.
        const std::uint32_t n = std::min(per_request, count - done);
        ScsiCommand c;
        c.cdb = Cdb10(0x2F, lba + done, static_cast<std::uint16_t>(n));
        // A disk request of 128 blocks states 65536 bytes, the 64 KiB limit. For other devices the
        // length stays 0, as the count in the CDB is enough and no data moves.
        c.length = disk ? n * 512 : 0;
        auto r = ctx.S().Execute(c);
        // The loop stops at the first failure as well as at the end of the range; requests that
        // succeed before that are not reported one by one.
        const bool last = done + n >= count || !r.Good();
        if (!r.Good() || last) {
            std::vector<Field> f;
            // Blocks of a failed request are not counted, even if some were good. With 300 blocks
            // from block 0 on a disk and the second request failing, this is 128 and the failed
            // request is blocks 128 to 255.
            const std::uint32_t verified = done + (r.Good() ? n : 0);
            f.emplace_back("verified", Count(verified, "block") +
                                           (verified ? " from block " + std::to_string(lba) : std::string()),
                           Json(verified));
            if (!r.Good()) f.emplace_back("failed_request", "blocks " + std::to_string(lba + done) + " to " + std::to_string(lba + done + n - 1));
            return Report(ctx, "VERIFY(10)", r, f);
        }
        done += n;
    }
    return kExitOk;
}

}  // namespace

// Builds the command table. Commands that take flags alone describe them through FlagsOnly, while
// raw, modeselect and blocksize fill an ArgSpec by hand because they also take positional words.
// The defaults quoted in the help are set in the handlers, so the two must be changed together.
std::vector<Command> ScsiCommands()
{
    std::vector<Command> v;
    v.push_back({"inquiry", "[--length N]", "send INQUIRY and decode the answer", "",
                 FlagsOnly({{"length", "N", "allocation length (default 36)"}}), true, Inquiry});
    v.push_back({"readcap", "", "send READ CAPACITY: last block, block length, capacity", "", {}, true, ReadCap});
    v.push_back({"tur", "", "send TEST UNIT READY (no retries; a pending unit attention shows)",
                 "Exit status 0 when the unit is ready, 1 when it is not.", {}, true, Tur});
    v.push_back({"sense", "[--length N]", "send REQUEST SENSE and decode the sense data",
                 "The sense data a packet device keeps after CHECK CONDITION, or what the driver\n"
                 "answers for a disk (which has no REQUEST SENSE of its own: BAD_FUNCTION).",
                 FlagsOnly({{"length", "N", "allocation length (default 18)"}}), true, Sense});
    {
        ArgSpec spec;
        spec.flags = {{"request", "N", "read N bytes of data in (shown as a hex dump)", false, "infile"},
                      {"outfile", "FILE", "save the data in to FILE instead of showing it"},
                      {"infile", "FILE", "send FILE as data out"},
                      {"send", "N", "send N bytes of data out (FILE padded with zeros)"},
                      {"timeout", "SECONDS", "request time-out"},
                      {"lun", "N", "the SRB's Lun (default 0)"},
                      {"target", "N", "the SRB's TargetId (default 0)"},
                      {"sense-length", "N", "size of the SRB's sense buffer (default 18, 0: none)"},
                      {"no-sense", "", "do not send REQUEST SENSE after CHECK CONDITION"}};
        spec.positional_name = "CDB-HEX";
        spec.min_positionals = 1;
        // Enough for a 16-byte CDB written one byte to a word. A single word may hold several
        // bytes, which is why Raw checks the byte count again after parsing.
        spec.max_positionals = 16;
        v.push_back({"raw", "CDB-HEX... [--request N [--outfile FILE] | --infile FILE [--send N]] [--timeout S] [--lun N] [--target N] [--sense-length N] [--no-sense]",
                     "send any CDB, like sg_raw",
                     "The CDB is given in hex, as one word or several: \"12 00 00 00 24 00\" or\n"
                     "\"120000002400\". Nothing is retried. After CHECK CONDITION from a packet\n"
                     "device, REQUEST SENSE fetches the sense data (the driver asks for no\n"
                     "autosense); a disk's sense comes with the request.\n\n"
                     "Example: pcata raw 28 00 00 00 00 10 00 00 01 00 --request 2048",
                     spec, true, Raw});
    }
    v.push_back({"modesense", "[--six|--ten] [--page N] [--pc N] [--dbd] [--length N]",
                 "send MODE SENSE and decode header, block descriptor and pages",
                 "The default form is MODE SENSE(10) for a packet device and MODE SENSE(6) for\n"
                 "a disk (whose emulation knows only the 6-byte form). The driver rewrites\n"
                 "MODE SENSE(6) for a packet device and reshapes what comes back; what is\n"
                 "shown is what the caller receives.",
                 FlagsOnly({{"six", "", "MODE SENSE(6)", false, "ten"},
                   {"ten", "", "MODE SENSE(10)"},
                   {"page", "N", "page code (default 0x3F: all pages)"},
                   {"pc", "N", "page control: 0 current, 1 changeable, 2 default, 3 saved"},
                   {"dbd", "", "disable block descriptors"},
                   {"length", "N", "allocation length (default 255)"}}),
                 true, ModeSense});
    {
        ArgSpec spec;
        spec.flags = {{"ten", "", "MODE SELECT(10) (default: MODE SELECT(6))"},
                      {"no-pf", "", "clear the page format bit"},
                      {"sp", "", "set the save pages bit"}};
        spec.positional_name = "HEX";
        spec.min_positionals = 1;
        // Limits the words, not the bytes; ModeSelect checks the parsed list against what the
        // chosen form can carry.
        spec.max_positionals = 1024;
        v.push_back({"modeselect", "HEX... [--ten] [--no-pf] [--sp]", "send MODE SELECT with a parameter list given in hex",
                     "The list is decoded as sent (header, block descriptor, pages). The driver may\n"
                     "answer a MODE SELECT(6) that only sets the block length itself.\n\n"
                     "Example: pcata modeselect 00 00 00 08 00 00 00 00 00 00 09 30",
                     spec, true, ModeSelect});
    }
    {
        ArgSpec spec;
        spec.positional_name = "N";
        // Exactly one word, which BlockSize counts on when it reads the first positional without a
        // check.
        spec.min_positionals = spec.max_positionals = 1;
        v.push_back({"blocksize", "N", "set the block length with MODE SELECT(6) and a block descriptor",
                     "For a CD-ROM the driver keeps the length and turns later reads into READ CD\n"
                     "(2352: whole raw sectors). The block length lasts for the session.",
                     spec, true, BlockSize});
    }
    v.push_back({"reset", "[--abort]", "send a reset-bus request (or an abort request)",
                 "The driver completes any request in progress with BUS_RESET and resets the\n"
                 "device: a packet device by DEVICE RESET, a disk by a software reset.",
                 FlagsOnly({{"abort", "", "send SRB_FUNCTION_ABORT_COMMAND instead"}}), true, Reset});
    v.push_back({"verify", "--lba L [--count N]", "send VERIFY(10) for a range of blocks", "",
                 FlagsOnly({{"lba", "L", "first block (default 0)"}, {"count", "N", "number of blocks (default 1)"}}), true,
                 Verify});
    return v;
}

}  // namespace pcata
