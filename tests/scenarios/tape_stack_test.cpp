// The tape drive behind the whole stack: port driver, driver, card and
// drive. Writing blocks and file marks, positioning held back by DSC, and
// the position reported back, as a backup program would use them.
#include <gtest/gtest.h>

#include <vector>

#include "support/vector_store.h"
#include "sim/devices/devices.h"
#include "sim/machine.h"
#include "support/adapter_of.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cdtape_test::VectorStore;

constexpr std::uint32_t kPositionUs = 20000;

sim::RequestSpec Request(Bytes cdb, std::uint32_t flags = 0, std::uint32_t length = 0, Bytes out = {})
{
    sim::RequestSpec rq;
    rq.cdb = std::move(cdb);
    rq.flags = flags;
    rq.transfer_length = length;
    rq.data_out = std::move(out);
    return rq;
}

// Runs a request, sending it again while the driver answers BUSY (the tape
// still positioning), as the port driver's retry would.
std::shared_ptr<sim::Request> RunPastBusy(sim::Machine& m, const sim::RequestSpec& rq, int* busy_answers)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto r = m.Run(rq);
        if (r->srb_status() != SRB_STATUS_BUSY) return r;
        ++*busy_answers;
        m.RunFor(1000);
    }
    ADD_FAILURE() << "always busy";
    return nullptr;
}

TEST(TapeStack, BlocksAndMarksWrittenThroughTheDriverLandInTheImage)
{
    sim::MachineConfig config;
    config.port.arguments = "pio";
    sim::PacketSetup setup;
    setup.tape_position_us = kPositionUs;
    auto owned = std::make_unique<VectorStore>(Bytes{});
    VectorStore* store = owned.get();
    sim::Machine m(config, sim::MakeTapeDrive(std::move(owned), setup));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DeviceIsTape, 1);

    Bytes blocks(1024);
    for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<std::uint8_t>(i * 13 + 5);
    int busy = 0;
    auto write = RunPastBusy(m, Request({0x0A, 0x01, 0, 0, 2, 0}, SRB_FLAGS_DATA_OUT, 1024, blocks), &busy);
    ASSERT_EQ(write->srb_status(), SRB_STATUS_SUCCESS);
    auto marks = RunPastBusy(m, Request({0x10, 0, 0, 0, 1, 0}), &busy);
    ASSERT_EQ(marks->srb_status(), SRB_STATUS_SUCCESS);
    auto rewind = RunPastBusy(m, Request({0x01, 0, 0, 0, 0, 0}), &busy);
    ASSERT_EQ(rewind->srb_status(), SRB_STATUS_SUCCESS);
    auto space = RunPastBusy(m, Request({0x11, 0x01, 0, 0, 1, 0}), &busy);  // past the file mark
    ASSERT_EQ(space->srb_status(), SRB_STATUS_SUCCESS);
    auto position = RunPastBusy(m, Request({0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, 20), &busy);
    ASSERT_EQ(position->srb_status(), SRB_STATUS_SUCCESS);
    const Bytes where = position->Data();
    EXPECT_EQ(where[7], 3);  // two blocks and the mark lie behind the head
    EXPECT_EQ(where[0] & 0x80, 0);

    // Each positioning command held the next one back until DSC rose.
    EXPECT_GE(busy, 3);
    Bytes expected = sim::MakeTapImage({Bytes(blocks.begin(), blocks.begin() + 512), Bytes(blocks.begin() + 512, blocks.end()), {}});
    expected.insert(expected.end(), 4, 0xFF);
    EXPECT_EQ(store->bytes(), expected);
    EXPECT_TRUE(m.violations().empty());
}

// Files written through the driver read back identical, with the file marks
// where they were written, after REWIND and SPACE: READ(6) reaches the tape
// as READ(6) in its fixed-block form.
TEST(TapeStack, FilesWrittenThroughTheDriverReadBackAfterRewindAndSpace)
{
    sim::MachineConfig config;
    sim::PacketSetup setup;
    setup.tape_position_us = kPositionUs;
    sim::Machine m(config, sim::MakeTapeDrive(std::make_unique<VectorStore>(Bytes{}), setup));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DeviceIsTape, 1);

    const auto file = [](int seed, std::size_t blocks) {
        Bytes data(blocks * 512);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + seed);
        return data;
    };
    const Bytes first = file(1, 3), second = file(2, 2);
    int busy = 0;
    for (const Bytes* f : {&first, &second}) {
        const auto blocks = static_cast<std::uint8_t>(f->size() / 512);
        auto w = RunPastBusy(m, Request({0x0A, 0x01, 0, 0, blocks, 0}, SRB_FLAGS_DATA_OUT,
                                        static_cast<std::uint32_t>(f->size()), *f), &busy);
        ASSERT_EQ(w->srb_status(), SRB_STATUS_SUCCESS);
        ASSERT_EQ(RunPastBusy(m, Request({0x10, 0, 0, 0, 1, 0}), &busy)->srb_status(), SRB_STATUS_SUCCESS);
    }
    ASSERT_EQ(RunPastBusy(m, Request({0x01, 0, 0, 0, 0, 0}), &busy)->srb_status(), SRB_STATUS_SUCCESS);

    auto read = RunPastBusy(m, Request({0x08, 0x01, 0, 0, 3, 0}, SRB_FLAGS_DATA_IN, 3 * 512), &busy);
    ASSERT_EQ(read->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read->Data(), first);
    // The next block is the file mark: CHECK CONDITION, its sense read from the drive.
    auto mark = RunPastBusy(m, Request({0x08, 0x01, 0, 0, 1, 0}, SRB_FLAGS_DATA_IN, 512), &busy);
    EXPECT_EQ(mark->scsi_status(), SCSISTAT_CHECK_CONDITION);
    auto sense = RunPastBusy(m, Request({0x03, 0, 0, 0, 18, 0}, SRB_FLAGS_DATA_IN, 18), &busy);
    ASSERT_EQ(sense->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(sense->Data()[2], 0x80);  // FILEMARK, NO SENSE
    EXPECT_EQ(sense->Data()[13], 0x01);

    // Back to the start, over the first file mark, and the second file.
    ASSERT_EQ(RunPastBusy(m, Request({0x01, 0, 0, 0, 0, 0}), &busy)->srb_status(), SRB_STATUS_SUCCESS);
    ASSERT_EQ(RunPastBusy(m, Request({0x11, 0x01, 0, 0, 1, 0}), &busy)->srb_status(), SRB_STATUS_SUCCESS);
    auto again = RunPastBusy(m, Request({0x08, 0x01, 0, 0, 2, 0}, SRB_FLAGS_DATA_IN, 2 * 512), &busy);
    ASSERT_EQ(again->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(again->Data(), second);
    EXPECT_TRUE(m.violations().empty());
}

// A medium change ends the positioning at once (DSC set), and the REWIND
// that follows positions for its own full time: the timer of the first
// one, still pending when it ends, neither holds the next command nor
// lets it go early. The driver sees DSC through the status register only.
TEST(TapeStack, PositioningAfterAMediumChangeTakesItsOwnFullTime)
{
    sim::MachineConfig config;
    sim::PacketSetup setup;
    setup.tape_position_us = kPositionUs;
    const Bytes image = sim::MakeTapImage({Bytes(512, 7), {}});
    sim::Machine m(config, sim::MakeTapeDrive(std::make_unique<VectorStore>(image), setup));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DeviceIsTape, 1);
    int busy = 0;
    const sim::RequestSpec rewind = Request({0x01, 0, 0, 0, 0, 0});
    const sim::RequestSpec ready = Request({0x00, 0, 0, 0, 0, 0});

    ASSERT_EQ(m.Run(rewind)->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(m.Run(ready)->srb_status(), SRB_STATUS_BUSY) << "DSC clear while the tape positions";
    m.RunFor(kPositionUs / 4);
    sim::AsPacketDevice(m.device())->ChangeMedium(std::make_unique<VectorStore>(image));
    // DSC is set again: the next command goes to the drive, which reports
    // the change.
    EXPECT_EQ(m.Run(ready)->scsi_status(), SCSISTAT_CHECK_CONDITION);
    ASSERT_EQ(RunPastBusy(m, ready, &busy)->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(busy, 0);

    ASSERT_EQ(m.Run(rewind)->srb_status(), SRB_STATUS_SUCCESS);
    const std::uint64_t rewound = m.clock().Now();
    ASSERT_EQ(RunPastBusy(m, ready, &busy)->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_GT(busy, 0);
    EXPECT_GE(m.clock().Now(), rewound + kPositionUs) << "DSC rose before the second positioning ended";
    EXPECT_LT(m.clock().Now(), rewound + kPositionUs + 3000) << "the command was held past the end of it";
    EXPECT_TRUE(m.violations().empty());
}

}  // namespace
