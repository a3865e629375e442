/*
 * Estimates when a drive's blocks are ready or written, from a seek linear in distance, half a
 * revolution of latency and a steady block rate. StartRead fixes a point in time and a block from
 * which later blocks are counted. A write ends the read stream and moves the head. Zero block time
 * makes reads and writes take no time.
 */
#include "sim/devices/media.h"

namespace sim {

MediaTiming CdMediaTiming(std::uint32_t speed, std::uint32_t seek_min_us, std::uint32_t seek_full_us,
                          std::uint32_t rotation_us, std::uint32_t buffer_kib, std::uint32_t block_bytes)
{
    constexpr std::uint64_t kOneXBytesPerSecond = 150 * 1024;
    const std::uint64_t block = block_bytes != 0 ? block_bytes : 2048;
    MediaTiming t;
    // At speed 1 a 2048-byte block takes 2048 * 10^9 / 153600 = 13,333,333 ns. Speed 0 skips the
    // division and yields the untimed medium.
    t.block_ns = speed == 0 ? 0 : block * 1'000'000'000 / (kOneXBytesPerSecond * speed);
    t.seek_min_us = seek_min_us;
    t.seek_full_us = seek_full_us;
    t.rotation_us = rotation_us;
    t.buffer_blocks = static_cast<std::uint32_t>(std::uint64_t{buffer_kib} * 1024 / block);
    return t;
}

std::uint64_t MediaModel::SeekUs(std::uint64_t from, std::uint64_t to) const
{
    const std::uint64_t distance = from > to ? from - to : to - from;
    if (distance == 0) return 0;
    const std::uint64_t span = timing_.seek_full_us > timing_.seek_min_us ? timing_.seek_full_us - timing_.seek_min_us : 0;
    const std::uint64_t capacity = capacity_ != 0 ? capacity_ : 1;
    return timing_.seek_min_us + span * (distance < capacity ? distance : capacity) / capacity;
}

void MediaModel::StartRead(std::uint64_t lba, std::uint64_t now)
{
    if (timing_.block_ns == 0) return;
    const std::uint64_t now_ns = now * 1000;
    if (streaming_ && lba == host_next_) {
        // Following on: the drive kept reading ahead until its buffer was
        // full, and starts again now that the host takes blocks.
        const std::uint64_t cap = host_next_ + timing_.buffer_blocks;
        // With block 0 started at time 0, 1 ms blocks, the host at block 10 and 64 buffer blocks,
        // cap is 74, reached at 74 ms. A command after that finds blocks 10 to 73 waiting and
        // block 74 due 1 ms later. Before that, the origin stands and the stream simply runs on.
        if (cap > origin_lba_ && origin_time_ns_ + (cap - origin_lba_) * timing_.block_ns <= now_ns) {
            origin_lba_ = cap;
            origin_time_ns_ = now_ns;
        }
    } else {
        ++seeks_;
        const std::uint64_t wait_us = SeekUs(head_, lba) + timing_.rotation_us / 2;
        origin_lba_ = lba;
        origin_time_ns_ = now_ns + wait_us * 1000;
        streaming_ = true;
    }
    host_next_ = lba;
}

std::uint64_t MediaModel::WriteDoneAt(std::uint64_t lba, std::uint64_t count, std::uint64_t now)
{
    if (timing_.block_ns == 0) return now;
    std::uint64_t us = 0;
    if (lba != head_) {
        ++seeks_;
        us = SeekUs(head_, lba) + timing_.rotation_us / 2;
    }
    // The next read cannot follow on, so it pays rotational latency even if it starts at the head.
    streaming_ = false;
    head_ = lba + count;
    return now + us + (count * timing_.block_ns + 999) / 1000;
}

}  // namespace sim
