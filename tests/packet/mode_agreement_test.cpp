// MODE SENSE on the whole stack, for every page each device answers and both
// forms: an answer cut short by the caller's allocation length is the head
// of the whole answer, byte for byte, its header included (the lengths
// describe the whole answer, so a client that asks for the header first and
// then for the length it gives gets exactly that). A device asked for too
// little is asked again for the whole answer; one asked for enough is not.
#include <functional>

#include "packet/common.h"
#include "support/packet_fixture.h"

namespace {

using namespace packet_test;

struct Kind {
    const char* name;
    std::function<std::unique_ptr<sim::AtaBusDevice>()> make;
    std::vector<UCHAR> pages;
    USHORT configManager = 0x040A;
};

std::vector<Kind> Kinds()
{
    // The drive's 20-byte capabilities page, which the driver lengthens to
    // 26 for a newer system.
    sim::PacketSetup shortCapabilities;
    shortCapabilities.long_capabilities_page = false;
    sim::DiskSetup disk;
    disk.timing.command_busy_us = 20;
    return {
        {"cdrom", [] { return sim::MakeCdRom(sim::MakeMemoryStore(PatternImage(kCdBlocks)), {}); },
         {0x01, 0x0D, 0x0E, 0x2A, 0x3F}},
        {"cdrom-newer-system",
         [shortCapabilities] { return sim::MakeCdRom(sim::MakeMemoryStore(PatternImage(kCdBlocks)), shortCapabilities); },
         {0x01, 0x2A, 0x3F}, 0x045A},
        {"optical", [] { return sim::MakeOpticalDrive(sim::MakeMemoryStore(PatternImage(kCdBlocks)), {}, 2048); },
         {0x01, 0x3F}},
        {"tape",
         [] { return sim::MakeTapeDrive(sim::MakeMemoryStore(sim::MakeTapImage({Bytes(512, 1), {}})), {}); },
         {0x10, 0x3F}},
        {"disk", [disk] { return sim::MakeAtaDisk(sim::MakeMemoryStore(Bytes(2048 * 512, 0)), disk); },
         {0x01, 0x03, 0x04, 0x3F}},
    };
}

std::unique_ptr<sim::Machine> Load(const Kind& kind)
{
    sim::MachineConfig config;
    config.services.config_manager_version = kind.configManager;
    auto m = std::make_unique<sim::Machine>(config, kind.make());
    m->Load();
    return m;
}

Bytes ModeSenseCdb(bool six, UCHAR byte1, UCHAR page, ULONG allocation)
{
    if (six) return {SCSIOP_MODE_SENSE6, byte1, page, 0, static_cast<UCHAR>(allocation), 0};
    return {SCSIOP_MODE_SENSE10, byte1, page, 0, 0, 0, 0, static_cast<UCHAR>(allocation >> 8),
            static_cast<UCHAR>(allocation), 0};
}

// The whole answer's length as its header gives it.
std::size_t WholeLength(bool six, const Bytes& data)
{
    return six ? data[0] + 1u : ((std::size_t{data[0]} << 8) | data[1]) + 2u;
}

TEST(ModeSenseAgreement, ShortAnswerIsTheHeadOfTheWholeOne)
{
    for (const Kind& kind : Kinds()) {
        auto m = Load(kind);
        const bool packet = Device(*m) != nullptr;
        for (UCHAR page : kind.pages) {
            for (bool six : {true, false}) {
                for (UCHAR byte1 : {UCHAR(0x00), MODE_SENSE_DBD}) {
                    SCOPED_TRACE(testing::Message() << kind.name << " page 0x" << std::hex << int(page)
                                                    << (six ? " MODE SENSE(6)" : " MODE SENSE(10)") << " byte 1 0x"
                                                    << int(byte1));
                    const ULONG room = six ? 255 : 512;
                    auto whole = m->Run(DataIn(ModeSenseCdb(six, byte1, page, room), room));
                    ASSERT_EQ(whole->srb_status(), SRB_STATUS_DATA_OVERRUN);
                    const Bytes all = whole->Data();
                    const std::size_t length = WholeLength(six, all);
                    ASSERT_LT(length, room);
                    EXPECT_EQ(whole->data_transfer_length(), length) << "the header counts what was handed over";

                    const std::size_t header = six ? 4 : 8;
                    for (std::size_t n : {header, header + 2, std::size_t{12}, std::size_t{16}, std::size_t{20},
                                          std::size_t{24}, length - 1, length}) {
                        if (n > length || n == 0) continue;
                        SCOPED_TRACE(testing::Message() << "allocation " << std::dec << n);
                        auto cut = m->Run(DataIn(ModeSenseCdb(six, byte1, page, ULONG(n)), ULONG(n)));
                        EXPECT_EQ(cut->srb_status(), SRB_STATUS_SUCCESS);
                        EXPECT_EQ(cut->data_transfer_length(), n);
                        EXPECT_EQ(cut->Data(), Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)));
                    }
                    if (!packet) continue;  // the disk answers by its buffer, whatever the allocation length
                    // A buffer longer than the allocation length: the allocation
                    // length's worth, counted as an underrun.
                    const std::size_t n = header + 2;
                    auto wide = m->Run(DataIn(ModeSenseCdb(six, byte1, page, ULONG(n)), 64));
                    EXPECT_EQ(wide->srb_status(), SRB_STATUS_DATA_OVERRUN);
                    EXPECT_EQ(wide->data_transfer_length(), n);
                    const Bytes got = wide->Data();
                    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n)),
                              Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)));
                }
            }
        }
        EXPECT_TRUE(m->violations().empty()) << kind.name << ": " << m->violations().front();
    }
}

// What sdparm met: a CD-ROM's error-recovery page reaches callers 4 bytes
// shorter than the device sends it, and a header asked for alone must
// already count that cut (10-byte form: 8 + 8 + 8 bytes; 6-byte form:
// 4 + 8 + 8).
TEST(ModeSenseAgreement, HeaderAloneCountsTheCutRecoveryPage)
{
    auto m = LoadCdRom();
    auto ten = m->Run(DataIn(ModeSenseCdb(false, 0, 0x01, 8), 8));
    const Bytes header = ten->Data();
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 2), (Bytes{0x00, 22}));
    auto tenWhole = m->Run(DataIn(ModeSenseCdb(false, 0, 0x01, 24), 24));
    EXPECT_EQ(tenWhole->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(tenWhole->data_transfer_length(), 24u);

    auto six = m->Run(DataIn(ModeSenseCdb(true, 0, 0x01, 4), 4));
    const Bytes header6 = six->Data();
    EXPECT_EQ(header6[0], 19);
    EXPECT_EQ(header6[3], 8);
    EXPECT_TRUE(m->violations().empty());
}

// The device is asked again only when the allocation cut its answer, and
// then for as much as the mode buffer takes; a class driver's request with
// room for the whole answer goes out once, as before.
TEST(ModeSenseAgreement, DeviceIsAskedAgainOnlyForACutAnswer)
{
    const struct {
        bool six;
        ULONG allocation;
        std::uint32_t commands;  // the block length probe, then the MODE SENSE (once or twice)
        UCHAR lastHigh, lastLow;
    } cases[] = {
        {false, 64, 2, 0x00, 64},
        {false, 8, 3, 0x01, 0xF8},
        {true, 64, 2, 0x00, 64},
        {true, 4, 3, 0x01, 0xFC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.six ? "6" : "10") << " allocation " << c.allocation);
        auto m = LoadCdRom();
        const std::uint32_t before = Device(*m)->commands_seen();
        auto r = m->Run(DataIn(ModeSenseCdb(c.six, 0, 0x01, c.allocation), c.allocation));
        EXPECT_EQ(Device(*m)->commands_seen() - before, c.commands);
        const Bytes packet = Device(*m)->last_packet();
        EXPECT_EQ(packet[0], SCSIOP_MODE_SENSE10);
        EXPECT_EQ(packet[7], c.lastHigh);
        EXPECT_EQ(packet[8], c.lastLow);
        EXPECT_TRUE(m->violations().empty());
    }
}

}  // namespace
