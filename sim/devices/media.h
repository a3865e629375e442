// How long a drive's medium takes to deliver blocks: a seek by distance
// and the rotational latency when a read does not follow on from the last
// one, then one block per media block time, with a read-ahead buffer that
// the drive keeps filling after a command while the host is away.
//
// The model answers one question: when is block `lba` in the drive's
// buffer? Blocks are asked for in order within a command.
#pragma once

#include <cstdint>

namespace sim {

struct MediaTiming {
    // Media block time in nanoseconds (0: the medium takes no time, and
    // nothing below applies).
    std::uint64_t block_ns = 0;
    std::uint32_t seek_min_us = 0;   // the shortest seek (one track)
    std::uint32_t seek_full_us = 0;  // from one end of the medium to the other
    std::uint32_t rotation_us = 0;   // one revolution; a seek waits half of one on average
    std::uint32_t buffer_blocks = 0; // read-ahead buffer
};

// A disc at `speed` times 150 KiB/s of user data: a CD-ROM (2048-byte
// blocks), or an optical disc in blocks of `block_bytes` (512 or 2048), which
// come off it at the same rate in bytes and fill a buffer of the same bytes.
MediaTiming CdMediaTiming(std::uint32_t speed, std::uint32_t seek_min_us, std::uint32_t seek_full_us,
                          std::uint32_t rotation_us, std::uint32_t buffer_kib, std::uint32_t block_bytes = 2048);

class MediaModel {
public:
    // The timing is read live (a test or the shell may change it).
    explicit MediaModel(const MediaTiming* timing) : timing_(*timing) {}
    void SetCapacity(std::uint64_t blocks) { capacity_ = blocks; }

    // A command starts reading at `lba` at time `now` (microseconds).
    void StartRead(std::uint64_t lba, std::uint64_t now);
    // When block `lba` (at or after the command's first) is in the buffer.
    std::uint64_t ReadyAt(std::uint64_t lba) const
    {
        if (timing_.block_ns == 0 || lba < origin_lba_) return 0;
        const std::uint64_t ns = origin_time_ns_ + (lba - origin_lba_ + 1) * timing_.block_ns;
        return (ns + 999) / 1000;
    }
    // The host has taken every block before `next_lba`.
    void Consumed(std::uint64_t next_lba)
    {
        host_next_ = next_lba;
        head_ = next_lba;
    }
    // A write of blocks [lba, lba + count) starting at `now`: when the
    // medium holds them (the head goes there and writes at the media rate;
    // the read-ahead is lost).
    std::uint64_t WriteDoneAt(std::uint64_t lba, std::uint64_t count, std::uint64_t now);

    std::uint64_t seeks() const { return seeks_; }

private:
    std::uint64_t SeekUs(std::uint64_t from, std::uint64_t to) const;

    const MediaTiming& timing_;
    std::uint64_t capacity_ = 0;
    bool streaming_ = false;
    // The drive reads block x into the buffer at origin_time_ns_ +
    // (x - origin_lba_ + 1) * block_ns for x >= origin_lba_; blocks before
    // origin_lba_ (back to the command's first) are already there.
    std::uint64_t origin_lba_ = 0;
    std::uint64_t origin_time_ns_ = 0;
    std::uint64_t host_next_ = 0;  // the next block the host will take
    std::uint64_t head_ = 0;       // where the head is
    std::uint64_t seeks_ = 0;
};

}  // namespace sim
