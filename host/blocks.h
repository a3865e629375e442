// Moving runs of blocks through the driver in requests of a chosen size.
// A failing request is narrowed down block by block, so that every error
// names the block where it happened and nothing before it is lost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/function_ref.h"
#include "host/session.h"

namespace pcata {

constexpr std::uint32_t kMaxTransfer = 0x10000;  // the driver's MaximumTransferLength

struct BlockRun {
    std::uint32_t lba = 0;
    std::uint64_t count = 0;
    std::uint32_t block = 512;         // bytes per block
    std::uint32_t chunk_blocks = 128;  // blocks per request
};

struct RunOutcome {
    bool ok = true;
    std::uint64_t blocks_done = 0;
    std::uint64_t requests = 0;
    std::uint64_t virtual_us = 0;
    // When !ok: the request that failed and the block it failed at.
    std::string failed_request;
    std::uint32_t failed_lba = 0;
    ScsiResult failure;
    std::string problem;  // what the status does not say
    bool interrupted = false;  // Ctrl-C stopped the run before failed_lba
};

// Throws UsageError when [lba, lba + count) passes the last block a 10-byte
// CDB can address.
void CheckBlockRange(std::uint64_t lba, std::uint64_t count, const std::string& command);

// The largest whole number of blocks in one request of chunk_bytes.
std::uint32_t BlocksPerRequest(std::uint32_t block, std::uint64_t chunk_bytes, bool disk);

using BlockSink = FunctionRef<void(const std::uint8_t*, std::size_t)>;
using BlockSource = FunctionRef<void(std::uint8_t*, std::size_t)>;
using ProgressSink = FunctionRef<void(std::uint64_t)>;  // bytes done so far

// READ(10) and WRITE(10) through the session's one request path, with a
// request and a result kept from one call to the next: once warm, a stream
// of them makes no heap allocation of its own.
class BlockIo {
public:
    explicit BlockIo(Session& session) : session_(session) {}

    // Room for the data of the next write of n bytes (filled by the caller,
    // then sent by Transfer).
    std::uint8_t* WriteBuffer(std::size_t n)
    {
        command_.data_out.resize(n);
        return command_.data_out.data();
    }
    // n blocks of `block` bytes at lba, retried as Session::Execute retries.
    // A write sends what WriteBuffer holds; a read leaves its data in place
    // (result InPlace(), valid until the next call). True when the request
    // was good and every byte moved.
    bool Transfer(bool write, std::uint32_t lba, std::uint32_t n, std::uint32_t block);
    const ScsiResult& result() const { return result_; }

private:
    Session& session_;
    ScsiCommand command_;
    ScsiResult result_;
};

// Reads blocks; sink receives the data of each run of good blocks in order.
RunOutcome ReadBlocks(Session& session, const BlockRun& run, BlockSink sink, ProgressSink progress = {});
// Writes blocks; source fills the data of the next n bytes in order.
RunOutcome WriteBlocks(Session& session, const BlockRun& run, BlockSource source, ProgressSink progress = {});

// READ(10) / WRITE(10) CDBs.
std::vector<std::uint8_t> ReadWriteCdb(std::uint8_t opcode, std::uint32_t lba, std::uint16_t blocks);
// MODE SELECT(6) with only a block descriptor: the driver's way to a new block length.
ScsiResult SetBlockLength(Session& session, std::uint32_t length);


}  // namespace pcata
