// The devices' own time on the whole stack: a CD-ROM's media rate at its
// speed, seeks by distance with the rotational latency, the read-ahead
// buffer, and a disk's per-sector media time.
#include "support/disk_stack.h"

namespace {

using intdisk_test::CdMachine;
using intdisk_test::Config;
using intdisk_test::DiskMachine;
using intdisk_test::FastCd;
using intdisk_test::FastDisk;
using intdisk_test::NumberedImage;
using intdisk_test::RandomBytes;
using intdisk_test::ReadRequest;
using intdisk_test::Slice;

constexpr std::uint32_t kBlocks = 1000;  // the CD image
constexpr std::uint64_t kOneXBlockNs = 2048ull * 1'000'000'000 / (150 * 1024);  // 13.3 ms

std::unique_ptr<CdMachine> Cd(const sim::MediaTiming& media)
{
    sim::PacketSetup setup = FastCd();
    setup.timing.media = media;
    sim::MachineConfig cfg = Config();
    cfg.bus.enabled = false;  // the medium's time alone
    return std::make_unique<CdMachine>(cfg, setup, RandomBytes(kBlocks * 2048, 3));
}

// Virtual microseconds a read of `blocks` at `lba` takes, checked for its data.
std::uint64_t TimedRead(CdMachine& cd, std::uint32_t lba, std::uint32_t blocks)
{
    const std::uint64_t start = cd.m().clock().Now();
    auto r = cd.m().Run(ReadRequest(lba, blocks * 2048, 2048));
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(cd.image, std::size_t{lba} * 2048, blocks * 2048));
    return r->completed_at_us() - start;
}

TEST(MediaTiming, ACdRomDeliversItsBlocksAtItsSpeed)
{
    for (std::uint32_t speed : {1u, 4u, 8u}) {
        SCOPED_TRACE(speed);
        auto cd = Cd(sim::CdMediaTiming(speed, 0, 0, 0, 0));
        const std::uint64_t media_us = 16 * kOneXBlockNs / speed / 1000;
        const std::uint64_t took = TimedRead(*cd, 100, 16);
        EXPECT_GE(took, media_us);
        EXPECT_LE(took, media_us + 1000);  // command, packet and status phases on top
    }
}

TEST(MediaTiming, ASeekTakesTimeByDistanceAndHalfARevolution)
{
    // 1 ms to the next track, 101 ms across the whole disc, 20 ms a turn.
    const sim::MediaTiming media = sim::CdMediaTiming(8, 1000, 101'000, 20'000, 0);
    const std::uint64_t block_us = kOneXBlockNs / 8 / 1000;
    struct Case {
        std::uint32_t from, to;
        std::uint64_t wait_us;  // before the block comes off the disc
    };
    const Case cases[] = {
        {0, 1, 0},  // following on: no seek, no latency
        {0, 501, 1000 + 100'000 * 500 / kBlocks + 10'000},
        {0, 999, 1000 + 100'000 * 998 / kBlocks + 10'000},
        {900, 101, 1000 + 100'000 * 800 / kBlocks + 10'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        auto cd = Cd(media);
        TimedRead(*cd, c.from, 1);
        cd->m().RunFor(1000);
        const std::uint64_t took = TimedRead(*cd, c.to, 1);
        EXPECT_GE(took, c.wait_us + block_us);
        EXPECT_LE(took, c.wait_us + block_us + 500);
    }
}

TEST(MediaTiming, TheReadAheadBufferServesTheNextBlocksAtOnce)
{
    std::uint64_t took[2] = {};
    for (std::uint32_t buffer_kib : {0u, 128u}) {
        auto cd = Cd(sim::CdMediaTiming(4, 1000, 100'000, 20'000, buffer_kib));
        TimedRead(*cd, 10, 4);
        cd->m().RunFor(1'000'000);  // time enough to fill any buffer
        took[buffer_kib != 0] = TimedRead(*cd, 14, 32);
    }
    const std::uint64_t media_us = 32 * kOneXBlockNs / 4 / 1000;
    EXPECT_GE(took[0], media_us);  // no buffer: the drive reads them now
    EXPECT_LT(took[1], 2000u);     // 64 KiB already in the buffer: no media time
}

// READ CD (in either form of sector) and the optical drive's reads take
// the medium's time as READ(10) of the CD-ROM does: the seek from where the
// head was, half a turn, then each block at the media rate.
TEST(MediaTiming, ReadCdAndOpticalReadsTakeTheMediaTimeOfARead10)
{
    constexpr std::uint32_t kSpeed = 4, kFrom = 0, kTo = 501, kCount = 8;
    const sim::MediaTiming media = sim::CdMediaTiming(kSpeed, 1000, 101'000, 20'000, 0);
    const std::uint64_t wait_us = 1000 + 100'000 * (kTo - kFrom - 1) / kBlocks + 10'000;
    const std::uint64_t media_us = wait_us + kCount * (kOneXBlockNs / kSpeed) / 1000;
    const auto read_cd = [](std::uint32_t lba, std::uint32_t count, std::uint8_t fields, std::uint32_t unit) {
        sim::RequestSpec rq;
        rq.cdb = {0xBE, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
                  static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0, 0,
                  static_cast<std::uint8_t>(count), fields, 0, 0};
        rq.flags = SRB_FLAGS_DATA_IN;
        rq.transfer_length = count * unit;
        rq.record_byte_count = count * unit;
        return rq;
    };
    struct Case {
        const char* what;
        bool optical;
        std::uint8_t fields;  // 0: READ(10)
        std::uint32_t unit;
    };
    const Case cases[] = {
        {"READ(10)", false, 0, 2048},
        {"READ CD, user data", false, 0x10, 2048},
        {"READ CD, whole sectors", false, 0xF8, 2352},
        {"optical READ(10)", true, 0, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::PacketSetup setup = FastCd();
        setup.timing.media = media;
        sim::MachineConfig cfg = Config();
        cfg.bus.enabled = false;
        CdMachine cd(cfg, setup, RandomBytes(kBlocks * 2048, 5), false, c.optical);
        auto request = [&](std::uint32_t lba, std::uint32_t count) {
            return c.fields ? read_cd(lba, count, c.fields, c.unit) : ReadRequest(lba, count * 2048, 2048);
        };
        ASSERT_EQ(cd.m().Run(request(kFrom, 1))->srb_status(), SRB_STATUS_SUCCESS);
        cd.m().RunFor(1000);
        const std::uint64_t start = cd.m().clock().Now();
        auto r = cd.m().Run(request(kTo, kCount));
        ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        if (c.unit == 2048) {
            EXPECT_EQ(r->Data(), Slice(cd.image, std::size_t{kTo} * 2048, kCount * 2048));
        }
        const std::uint64_t took = r->completed_at_us() - start;
        EXPECT_GE(took, media_us);
        EXPECT_LE(took, media_us + 1000);
    }
}

TEST(MediaTiming, ADiskTakesItsSectorTimeAndSeeks)
{
    sim::DiskSetup setup = FastDisk();
    setup.timing.media.block_ns = 100'000;
    setup.timing.media.seek_min_us = 2000;
    setup.timing.media.seek_full_us = 2000;
    setup.timing.media.rotation_us = 10'000;
    sim::MachineConfig cfg = Config();
    cfg.bus.enabled = false;
    DiskMachine d(cfg, setup, NumberedImage(1024));
    const std::uint64_t start = d.m().clock().Now();
    auto r = d.m().Run(ReadRequest(512, 64 * 512));
    ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(*d.image, 512 * 512, 64 * 512));
    const std::uint64_t took = r->completed_at_us() - start;
    const std::uint64_t expected = 2000 + 5000 + 64 * 100;  // seek, half a turn, 64 sectors
    EXPECT_GE(took, expected);
    EXPECT_LE(took, expected + 1000);

    // A write goes to the medium block by block before the disk asks for more.
    const std::uint64_t write_start = d.m().clock().Now();
    auto w = d.m().Run(intdisk_test::WriteRequest(576, RandomBytes(16 * 512, 4)));
    ASSERT_EQ(w->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_GE(w->completed_at_us() - write_start, 16 * 100u);
}

}  // namespace
