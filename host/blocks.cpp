#include "host/blocks.h"

#include <algorithm>
#include <array>

#include "host/args.h"
#include "host/interrupt.h"
#include "host/scsi.h"

namespace pcata {

void CheckBlockRange(std::uint64_t lba, std::uint64_t count, const std::string& command)
{
    if (lba + count > 0x100000000ull)
        throw UsageError(command + ": blocks " + std::to_string(lba) + " to " + std::to_string(lba + count - 1) +
                         " pass block 4294967295, the last a 10-byte CDB addresses");
}

std::uint32_t BlocksPerRequest(std::uint32_t block, std::uint64_t chunk_bytes, bool disk)
{
    if (block == 0) return 1;
    std::uint64_t n = std::min<std::uint64_t>(chunk_bytes, kMaxTransfer) / block;
    if (disk) n = std::min<std::uint64_t>(n, 128);  // the sector count register holds 8 bits
    n = std::min<std::uint64_t>(n, 0xFFFF);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(n, 1));
}

std::vector<std::uint8_t> ReadWriteCdb(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks)
{
    const std::array<std::uint8_t, 10> cdb = ReadWriteCdbBytes(op, lba, blocks);
    return {cdb.begin(), cdb.end()};
}

ScsiResult SetBlockLength(Session& session, std::uint32_t length)
{
    ScsiCommand c;
    c.data_out = {0, 0, 0, 8, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(length >> 16),
                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    c.cdb = {0x15, 0x10, 0, 0, 12, 0};
    c.direction = Direction::Out;
    c.length = 12;
    return session.Execute(c);
}

bool BlockIo::Transfer(bool write, std::uint32_t lba, std::uint32_t n, std::uint32_t block)
{
    const std::uint32_t length = n * block;
    const std::array<std::uint8_t, 10> cdb = ReadWriteCdbBytes(write ? 0x2A : 0x28, lba, static_cast<std::uint16_t>(n));
    command_.cdb.assign(cdb.begin(), cdb.end());
    command_.direction = write ? Direction::Out : Direction::In;
    command_.length = length;
    // A bulk read's data is only used when it all came.
    command_.data_in_place = true;
    if (write) command_.data_out.resize(length);
    session_.Execute(command_, result_);
    return result_.Good() && result_.transfer_length == length;
}

namespace {

// What the outcome keeps of a request that did not move all its blocks.
[[gnu::cold, gnu::noinline]] void NoteFailedRequest(const ScsiResult& r, bool write, std::uint32_t lba, std::uint32_t n,
                                                   RunOutcome& out)
{
    out.failure = r;
    out.failed_request = std::string(write ? "WRITE(10)" : "READ(10)") + (n > 1 ? " of blocks " : " of block ") +
                         std::to_string(lba) + (n > 1 ? " to " + std::to_string(lba + n - 1) : "");
    out.problem.clear();  // the status line says whether and how much of it was short
}

// One request over [lba, lba + n); true when all n blocks moved. A write
// sends what io's write buffer holds; a read hands what it received to `sink`.
bool OneRequest(BlockIo& io, bool write, std::uint32_t lba, std::uint32_t n, std::uint32_t block, BlockSink sink,
                RunOutcome& out)
{
    const bool moved = io.Transfer(write, lba, n, block);
    ++out.requests;
    CountRequestForInterruptHook();
    if (!moved) {
        NoteFailedRequest(io.result(), write, lba, n, out);
        return false;
    }
    if (!write) sink(io.result().InPlace(), static_cast<std::size_t>(n) * block);
    return true;
}

// A request of n blocks from lba failed: narrowed down block by block up to
// the first block that fails, keeping every good block before it. Out of
// the way of the requests that go through (the run's loop stays small).
[[gnu::cold, gnu::noinline]] void NarrowFailure(BlockIo& io, const BlockRun& run, bool write, BlockSink sink,
                                               ProgressSink progress, const std::vector<std::uint8_t>& buffer,
                                               std::uint32_t lba, std::uint32_t n, RunOutcome& out)
{
    if (n == 1) {
        out.ok = false;
        out.failed_lba = lba;
        return;
    }
    RunOutcome first_failure = out;
    bool found = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        // (A read has no buffer of its own: its data goes to the sink.)
        if (write) {
            const std::uint8_t* one = buffer.data() + static_cast<std::size_t>(i) * run.block;
            std::copy(one, one + run.block, io.WriteBuffer(run.block));
        }
        if (!OneRequest(io, write, lba + i, 1, run.block, sink, out)) {
            out.ok = false;
            out.failed_lba = lba + i;
            found = true;
            break;
        }
        ++out.blocks_done;
        if (progress) progress(out.blocks_done * run.block);
    }
    if (!found) {
        // Every block went through alone: the request as a whole is what failed.
        const std::uint64_t moved = out.blocks_done, requests = out.requests;
        out = first_failure;
        out.blocks_done = moved;
        out.requests = requests;
        out.ok = false;
        out.failed_lba = lba;
        out.problem += (out.problem.empty() ? "" : "; ") +
                       std::string("each block went through alone, the request of ") + std::to_string(n) + " blocks did not";
    }
}

[[gnu::cold, gnu::noinline]] void NoteInterrupted(const BlockRun& run, RunOutcome& out)
{
    out.ok = false;
    out.interrupted = true;
    out.failed_lba = run.lba + static_cast<std::uint32_t>(out.blocks_done);
}

RunOutcome Run(Session& session, const BlockRun& run, bool write, BlockSink sink, BlockSource source,
               ProgressSink progress)
{
    RunOutcome out;
    const std::uint64_t start = session.now_us();
    BlockIo io(session);
    // A failed write's data, kept for narrowing it down block by block.
    std::vector<std::uint8_t> buffer;
    while (out.blocks_done < run.count) {
        if (Interrupted()) {
            NoteInterrupted(run, out);
            break;
        }
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(run.chunk_blocks, run.count - out.blocks_done));
        const std::uint32_t lba = run.lba + static_cast<std::uint32_t>(out.blocks_done);
        const std::size_t bytes = static_cast<std::size_t>(n) * run.block;
        if (write) source(io.WriteBuffer(bytes), bytes);
        if (OneRequest(io, write, lba, n, run.block, sink, out)) {
            out.blocks_done += n;
            if (progress) progress(out.blocks_done * run.block);
            continue;
        }
        if (write) buffer.assign(io.WriteBuffer(bytes), io.WriteBuffer(bytes) + bytes);
        NarrowFailure(io, run, write, sink, progress, buffer, lba, n, out);
        break;
    }
    out.virtual_us = session.now_us() - start;
    return out;
}

}  // namespace

RunOutcome ReadBlocks(Session& session, const BlockRun& run, BlockSink sink, ProgressSink progress)
{
    return Run(session, run, false, sink, {}, progress);
}

RunOutcome WriteBlocks(Session& session, const BlockRun& run, BlockSource source, ProgressSink progress)
{
    return Run(session, run, true, {}, source, progress);
}

}  // namespace pcata
