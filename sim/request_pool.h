// The requests of the simulated port driver, inside: the record behind each
// Request, and the pools that hand records, their shared owners and data
// buffers out again, so that a stream of requests allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/machine.h"

namespace sim {

constexpr std::size_t kPageBytes = 4096;

// The guard bytes on each side of every buffer the port hands the driver
// (kGuardBytes of them, sim/machine.h).
std::uint8_t GuardByte(std::size_t i);

constexpr std::uint8_t GuardPattern(std::size_t i) { return static_cast<std::uint8_t>(0xA5 ^ (i * 0x3B)); }
inline constexpr std::array<std::uint8_t, kGuardBytes> kGuard = [] {
    std::array<std::uint8_t, kGuardBytes> g{};
    for (std::size_t i = 0; i < kGuardBytes; ++i) g[i] = GuardPattern(i);
    return g;
}();
inline void FillGuard(std::uint8_t* p) { std::memcpy(p, kGuard.data(), kGuardBytes); }
inline bool GuardIntact(const std::uint8_t* p) { return std::memcmp(p, kGuard.data(), kGuardBytes) == 0; }

// Data buffers of requests that are done with, for the next requests: the
// latest given back is the first taken (it is the one still in the cache).
struct BufferPool {
    static constexpr std::size_t kKept = 4;
    BufferPool() { spare.reserve(kKept + 1); }
    std::vector<std::vector<std::uint8_t>> spare;  // the latest at the back
    void GiveBack(std::vector<std::uint8_t>&& buffer)
    {
        spare.push_back(std::move(buffer));
        if (spare.size() > kKept) spare.erase(spare.begin());
    }
};

// Request records and the blocks their shared owners live in, kept for the
// next requests: a stream of requests allocates nothing once the first few
// are done with. Shared by the machine and every request it handed out, so
// that a request may outlive its machine.
struct RequestPool {
    std::vector<std::unique_ptr<Request::Impl>> records;
    std::vector<void*> blocks;  // of block_bytes each
    std::size_t block_bytes = 0;
    BufferPool buffers;
    ~RequestPool();
};

// The allocator of the requests' shared owners: blocks of one size come
// from the pool and go back to it.
template <class T>
struct PoolAllocator {
    using value_type = T;
    std::shared_ptr<RequestPool> pool;
    explicit PoolAllocator(std::shared_ptr<RequestPool> p) : pool(std::move(p)) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& other) : pool(other.pool)
    {
    }
    T* allocate(std::size_t n)
    {
        const std::size_t bytes = n * sizeof(T);
        if (bytes == pool->block_bytes && !pool->blocks.empty()) {
            void* block = pool->blocks.back();
            pool->blocks.pop_back();
            return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t n)
    {
        const std::size_t bytes = n * sizeof(T);
        if (pool->block_bytes == 0) pool->block_bytes = bytes;
        if (bytes == pool->block_bytes && pool->blocks.size() < kKeptBlocks) {
            pool->blocks.push_back(p);
            return;
        }
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const PoolAllocator<U>& other) const { return pool == other.pool; }
    static constexpr std::size_t kKeptBlocks = 256;
};

struct Request::Impl {
    // Back to the state of a fresh record, keeping the buffers' storage and
    // the pool.
    void Reset();

    std::uint64_t id = 0;
    SCSI_REQUEST_BLOCK srb{};
    std::vector<std::uint8_t> data;  // (slack), guard, data_length bytes, guard
    std::size_t data_length = 0;
    std::vector<std::uint8_t> sense;  // guard, sense_length bytes, guard
    std::size_t sense_length = 0;
    bool has_record = true;
    std::uint16_t record_timeout[2] = {10, 10};
    std::uint32_t record_byte_count = 0;

    std::uint64_t submitted_at = 0;
    bool completed = false;
    int completions = 0;
    std::uint64_t completed_at = 0;
    bool start_io_result = false;
    bool active = false;  // the port handed it over as its one request
    std::shared_ptr<RequestPool> pool;

    // The data region: inside `data`, or, once the buffer went back to the
    // pool, an empty region between the guards below.
    std::uint8_t* region = nullptr;
    std::uint8_t empty_guards[2 * kGuardBytes] = {};
    std::uint8_t* DataRegion() { return region; }
    const std::uint8_t* DataRegion() const { return region; }
    std::uint8_t* SenseRegion() { return sense.data() + kGuardBytes; }
    // Gives the data buffer to the pool, leaving an empty region.
    void ReleaseData();
};

}  // namespace sim
