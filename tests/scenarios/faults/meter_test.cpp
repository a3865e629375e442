// The fuzzers' meter shows the model's registers to the card, all but the
// interrupt reason it watches: what it counts must be what it counts when
// every access is a call (the trace on), while the card makes the usual
// accesses in place.
#include "faults.h"
#include "support/packet_fixture.h"

namespace faults_test {
namespace {

using intdisk_test::Cdb10;
using intdisk_test::RandomBytes;

struct Counted {
    std::vector<invariants::Traffic> traffic;  // after each request
    std::vector<std::uint8_t> statuses;
    std::uint64_t calls = 0;  // accesses that reached the model's side through a call
    std::uint64_t accesses = 0, now_us = 0;
};

// A packet device (its packets and their reasons) or a disk, with the
// interrupt or polled, behind the meter; a fault device below it, never
// armed, counts the calls that get through.
Counted Count(bool packet, const std::string& args, bool trace)
{
    std::unique_ptr<sim::AtaBusDevice> model;
    if (packet) {
        sim::PacketSetup setup = intdisk_test::FastCd();
        setup.max_block_bytes = 2048;
        model = sim::MakeOpticalDrive(sim::MakeMemoryStore(RandomBytes(32 * 2048, 3)), setup, 2048);
    } else {
        model = sim::MakeAtaDisk(sim::MakeMemoryStore(RandomBytes(64 * kSector, 4)), intdisk_test::FastDisk());
    }
    auto below = std::make_unique<FaultDevice>(std::move(model));
    FaultDevice* counter = below.get();
    auto wrapper = std::make_unique<invariants::Meter>(std::move(below));
    invariants::Meter* meter = wrapper.get();
    sim::Machine m(intdisk_test::Config(args, trace), std::move(wrapper));
    m.Load();
    const std::uint32_t block = packet ? 2048 : kSector;
    std::vector<sim::RequestSpec> requests = {
        intdisk_test::ReadRequest(2, 3 * block, block),
        packet_test::DataOut(Cdb10(SCSIOP_WRITE10, 5, 2), RandomBytes(2 * block, 9)),
        intdisk_test::ReadRequest(5, 2 * block, block),
        intdisk_test::ReadRequest(1000, block, block),  // past the end
    };
    if (packet) {
        sim::RequestSpec sense;
        sense.cdb = {SCSIOP_MODE_SENSE10, 0, 0x3F, 0, 0, 0, 0, 0, 64, 0};
        sense.flags = SRB_FLAGS_DATA_IN;
        sense.transfer_length = 64;
        requests.push_back(sense);
    }
    Counted c;
    const std::uint64_t calls = counter->calls();
    for (const sim::RequestSpec& rq : requests) {
        meter->Start();
        c.statuses.push_back(m.Run(rq)->srb_status());
        c.traffic.push_back(meter->traffic());
    }
    c.calls = counter->calls() - calls;
    c.accesses = m.register_accesses();
    c.now_us = m.clock().Now();
    return c;
}

bool operator==(const invariants::Traffic& a, const invariants::Traffic& b)
{
    return a.bytes_in == b.bytes_in && a.bytes_out == b.bytes_out && a.packet_bytes == b.packet_bytes && a.in == b.in;
}

struct MeterCase {
    const char* name;
    bool packet;
    const char* args;
};

class MeterInPlace : public ::testing::TestWithParam<MeterCase> {};

TEST_P(MeterInPlace, CountsWhatItCountsWithEveryAccessACall)
{
    const MeterCase& p = GetParam();
    const Counted quiet = Count(p.packet, p.args, false);
    const Counted traced = Count(p.packet, p.args, true);
    EXPECT_EQ(quiet.statuses, traced.statuses);
    ASSERT_EQ(quiet.traffic.size(), traced.traffic.size());
    for (std::size_t i = 0; i < quiet.traffic.size(); ++i) {
        const invariants::Traffic& a = quiet.traffic[i];
        const invariants::Traffic& b = traced.traffic[i];
        EXPECT_TRUE(a == b) << "request " << i << ": in " << a.bytes_in << "/" << b.bytes_in << ", out "
                            << a.bytes_out << "/" << b.bytes_out << ", packet room " << a.packet_bytes << "/"
                            << b.packet_bytes;
    }
    EXPECT_EQ(quiet.accesses, traced.accesses);
    EXPECT_EQ(quiet.now_us, traced.now_us);
    // The card did take the accesses the meter lets through in place.
    EXPECT_LT(quiet.calls, traced.calls);
    if (p.packet) {
        EXPECT_GT(quiet.traffic[0].packet_bytes, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, MeterInPlace,
                         ::testing::Values(MeterCase{"Packet", true, ""}, MeterCase{"PacketPolled", true, "noint"},
                                           MeterCase{"Disk", false, ""}),
                         [](const ::testing::TestParamInfo<MeterCase>& info) { return std::string(info.param.name); });

// A device that asks for its packet is given room for one more: the read
// of the interrupt reason that shows it reaches the meter even though the
// card makes the alternate status reads around it in place.
TEST(MeterInPlace, SeesTheInterruptReasonAskForThePacket)
{
    auto below = std::make_unique<FaultDevice>(
        sim::MakeCdRom(sim::MakeMemoryStore(RandomBytes(16 * 2048, 5)), intdisk_test::FastCd(),
                       sim::CdImageFormat::Cooked2048));
    FaultDevice* counter = below.get();
    auto wrapper = std::make_unique<invariants::Meter>(std::move(below));
    invariants::Meter* meter = wrapper.get();
    sim::Machine m(intdisk_test::Config(), std::move(wrapper));
    ASSERT_EQ(m.Load().find_adapter_status, SP_RETURN_FOUND);
    const std::uint32_t cb = m.config().card.command_base;
    const auto port = [](std::uint32_t p) { return sim::Machine::IoPortAddress(p); };

    meter->Start();
    ScsiPortWritePortUchar(port(cb + 7), invariants::kPacketCommand);
    const std::uint64_t calls = counter->calls();
    int polls = 0;
    while ((ScsiPortReadPortUchar(port(m.config().card.control_base)) & (kBsy | kDrq)) != kDrq && polls < 1000) {
        ++polls;
    }
    ASSERT_LT(polls, 1000);
    // Only the reads around the end of the busy time are calls.
    EXPECT_LT(counter->calls() - calls, static_cast<std::uint64_t>(polls) / 2) << polls << " polls";
    EXPECT_EQ(meter->traffic().packet_bytes, invariants::kPacketBytes);
    const std::uint8_t reason = ScsiPortReadPortUchar(port(cb + 2));
    ASSERT_EQ(reason & invariants::kReasonMask, invariants::kReasonCommandOut);
    EXPECT_EQ(meter->traffic().packet_bytes, 2 * invariants::kPacketBytes);
}

}  // namespace
}  // namespace faults_test
