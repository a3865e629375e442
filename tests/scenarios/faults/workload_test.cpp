// Random reads and writes through the driver, with faults sprinkled in,
// against a shadow copy of the medium: a request that reports success has
// done all of it, and no mismatch ever goes unreported.
#include <random>

#include "faults.h"
#include "support/adapter_of.h"

namespace faults_test {
namespace {

using intdisk_test::Cdb10;
using intdisk_test::RandomBytes;

constexpr std::uint64_t kLimitUs = 400'000'000;
constexpr std::uint64_t kBetweenRequestsUs = 1000;

struct Drive {
    const char* name;
    bool packet;
    std::uint32_t block;
    std::uint32_t blocks;
};

class Workload : public ::testing::TestWithParam<Drive> {};

TEST_P(Workload, EveryReadMatchesTheShadowAndEveryFailureIsReported)
{
    const Drive& d = GetParam();
    auto image = std::make_shared<std::vector<std::uint8_t>>(RandomBytes(std::size_t{d.blocks} * d.block, 41));
    std::unique_ptr<sim::AtaBusDevice> device;
    if (d.packet) {
        sim::PacketSetup setup = intdisk_test::FastCd();
        setup.max_block_bytes = 4096;
        device = sim::MakeOpticalDrive(std::make_unique<intdisk_test::SharedStore>(image), setup, d.block);
    } else {
        device = sim::MakeAtaDisk(std::make_unique<intdisk_test::SharedStore>(image), intdisk_test::FastDisk());
    }
    auto wrapper = std::make_unique<FaultDevice>(std::move(device));
    FaultDevice* faults = wrapper.get();
    sim::Machine m(intdisk_test::Config(), std::move(wrapper));
    const sim::LoadResult load = m.Load();
    ASSERT_TRUE(load.initialize_result);
    ASSERT_EQ(AdapterOf(m).DevicePresent, 1);

    std::vector<std::uint8_t> shadow = *image;
    std::vector<bool> known(d.blocks, true);
    // The pull is left to the walks: a pulled card stays gone.
    std::vector<Fault> menu = d.packet ? PacketFaults() : DiskFaults();
    menu.erase(menu.begin());
    // A byte count that lies about the block the device holds looks on the
    // bus like a device offering another block size: the walks count those
    // runs apart; here they would only be noise.
    menu.erase(std::remove_if(menu.begin(), menu.end(),
                              [](const Fault& f) {
                                  return f.kind == FaultKind::CountLarger || f.kind == FaultKind::CountSmaller;
                              }),
               menu.end());
    ASSERT_EQ(menu.size(), d.packet ? 10u : 8u);

    std::mt19937 gen(1234);
    int reads_ok = 0, writes_ok = 0, failed = 0, faulted = 0;
    for (int i = 0; i < 300; ++i) {
        const bool write = gen() % 2 == 0;
        const std::uint32_t count = 1 + gen() % 6;
        const std::uint32_t lba = gen() % (d.blocks - count + 1);
        const std::size_t offset = std::size_t{lba} * d.block;
        const std::size_t bytes = std::size_t{count} * d.block;
        sim::RequestSpec rq;
        rq.cdb = Cdb10(write ? SCSIOP_WRITE10 : SCSIOP_READ10, lba, static_cast<std::uint16_t>(count));
        rq.flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        rq.transfer_length = static_cast<std::uint32_t>(bytes);
        if (write) rq.data_out = RandomBytes(bytes, static_cast<std::uint32_t>(1000 + i));

        if (gen() % 3 == 0) {
            ++faulted;
            const Fault f = menu[gen() % menu.size()];
            const std::uint64_t k = gen() % 80;
            faults->Arm(&m, f, m.register_accesses() + k);
        } else {
            faults->Watch();
        }
        auto r = m.Run(rq, kLimitUs);
        faults->Disarm();
        // Time passes between requests, as it does between a class
        // driver's: a request refused at once (a device still busy after a
        // fault reads as absent) would otherwise find the device frozen.
        m.RunFor(kBetweenRequestsUs);
        SCOPED_TRACE(testing::Message() << "request " << i << (write ? " WRITE " : " READ ") << lba << "+" << count
                                        << ": " << sim::SrbStatusName(r->srb_status()));
        ASSERT_TRUE(r->completed());
        ASSERT_EQ(r->completions(), 1);
        ASSERT_TRUE(m.violations().empty()) << m.violations().front();
        if (r->srb_status() == SRB_STATUS_SUCCESS) {
            ASSERT_EQ(r->data_transfer_length(), bytes);
            if (write) {
                ++writes_ok;
                ASSERT_TRUE(std::equal(rq.data_out.begin(), rq.data_out.end(), image->begin() + offset))
                    << "a write reported done that the medium does not hold";
                std::copy(rq.data_out.begin(), rq.data_out.end(), shadow.begin() + offset);
                std::fill(known.begin() + lba, known.begin() + lba + count, true);
            } else {
                ++reads_ok;
                const auto data = r->Data();
                for (std::uint32_t b = 0; b < count; ++b) {
                    if (!known[lba + b]) continue;
                    ASSERT_TRUE(std::equal(data.begin() + std::size_t{b} * d.block,
                                           data.begin() + std::size_t{b + 1} * d.block,
                                           shadow.begin() + offset + std::size_t{b} * d.block))
                        << "block " << lba + b << " read back otherwise than written";
                }
            }
        } else {
            ++failed;
            if (write) std::fill(known.begin() + lba, known.begin() + lba + count, false);
            if (write) {
                ASSERT_EQ(r->Data(), rq.data_out) << "a write's buffer was overwritten";
            }
        }
    }

    // A clean read-back of the whole medium, a request at a time, until
    // each part reads (the first after a fault may still meet its reset).
    faults->Watch();
    std::size_t unknown = 0;
    for (std::uint32_t lba = 0; lba < d.blocks; lba += 8) {
        std::shared_ptr<sim::Request> r;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = m.Run(intdisk_test::ReadRequest(lba, 8 * d.block, d.block), kLimitUs);
            if (r->srb_status() == SRB_STATUS_SUCCESS) break;
            m.RunFor(kBetweenRequestsUs);
        }
        ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS) << "read-back of " << lba;
        const auto data = r->Data();
        for (std::uint32_t b = 0; b < 8; ++b) {
            if (!known[lba + b]) {
                ++unknown;
                continue;
            }
            EXPECT_TRUE(std::equal(data.begin() + std::size_t{b} * d.block, data.begin() + std::size_t{b + 1} * d.block,
                                   shadow.begin() + std::size_t{lba + b} * d.block))
                << "block " << lba + b << " differs from the shadow";
        }
    }
    EXPECT_TRUE(m.violations().empty());
    // The workload exercised what it claims.
    EXPECT_GT(reads_ok, 50);
    EXPECT_GT(writes_ok, 50);
    EXPECT_GT(failed, 10);
    std::cout << "[ workload ] " << reads_ok << " reads and " << writes_ok << " writes done, " << failed
              << " failed as reported, " << faulted << " with a fault, " << unknown << " blocks left unknown\n";
}

INSTANTIATE_TEST_SUITE_P(Drives, Workload,
                         ::testing::Values(Drive{"Disk", false, 512, 256}, Drive{"Optical", true, 2048, 64}),
                         [](const ::testing::TestParamInfo<Drive>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults_test
