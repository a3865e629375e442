// An optical drive's medium time as pcata builds it from a machine
// description, on the whole stack and the virtual clock: the same bytes
// take the same time off the disc and fill the same read-ahead buffer,
// whether the medium has 512- or 2048-byte blocks.
#include <gtest/gtest.h>

#include "support/tool_runner.h"
#include "host/blocks.h"
#include "host/session.h"

namespace {

using namespace pcata;
using pcata_test::TempDir;
using pcata_test::WriteFile;

constexpr std::uint64_t kBytesPerSecond = 8 * 150 * 1024;  // the typical drive: 8x
constexpr std::uint64_t kHalfTurnUs = 10'000;              // half of its 20 ms revolution
constexpr std::uint64_t kOverheadUs = 1'000;               // command, packet and status phases

std::uint64_t MediaUs(std::uint64_t bytes) { return bytes * 1'000'000 / kBytesPerSecond; }

class OpticalMedia : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override
    {
        WriteFile(dir_ / "mo.img", std::string(1024 * 1024, '\x5A'));
        MachineDesc m = DefaultMachine();
        m.config.bus.enabled = false;  // the medium's time alone
        m.device.kind = DeviceKind::Optical;
        m.device.image = dir_ / "mo.img";
        m.device.optical_block_size = GetParam();
        m.device.media = DeviceDesc::Media{};
        m.device.media->buffer_kib = 64;
        session_ = std::make_unique<Session>(m);
        session_->Load();
        ASSERT_EQ(session_->BlockLength(), GetParam());
    }

    // Virtual microseconds a read of `bytes` at byte `offset` takes.
    std::uint64_t TimedRead(std::uint64_t offset, std::uint32_t bytes)
    {
        const std::uint32_t block = GetParam();
        BlockIo io(*session_);
        EXPECT_TRUE(io.Transfer(false, static_cast<std::uint32_t>(offset / block), bytes / block, block));
        const ScsiResult& r = io.result();
        EXPECT_TRUE(r.Complete()) << SenseLine(r.Sense());
        return r.end_us - r.start_us;
    }

    TempDir dir_;
    std::unique_ptr<Session> session_;
};

TEST_P(OpticalMedia, BlocksComeOffTheDiscAtItsRateInBytes)
{
    // From the start of the disc: half a turn, then 64 KiB at 8x.
    const std::uint64_t expected = kHalfTurnUs + MediaUs(65536);
    const std::uint64_t took = TimedRead(0, 65536);
    EXPECT_GE(took, expected);
    EXPECT_LE(took, expected + kOverheadUs);
}

TEST_P(OpticalMedia, TheReadAheadBufferHoldsItsKibibytes)
{
    TimedRead(0, 16384);
    session_->machine().RunFor(1'000'000);  // long enough to fill the buffer
    // The next 64 KiB are in the buffer; the 16 KiB after them still come
    // off the disc.
    EXPECT_LE(TimedRead(16384, 65536), kOverheadUs);
    const std::uint64_t took = TimedRead(16384 + 65536, 16384);
    EXPECT_GE(took + kOverheadUs, MediaUs(16384));
    EXPECT_LE(took, MediaUs(16384) + kOverheadUs);
}

INSTANTIATE_TEST_SUITE_P(BlockLength, OpticalMedia, ::testing::Values(512u, 2048u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& p) {
                             return "Of" + std::to_string(p.param);
                         });

}  // namespace
