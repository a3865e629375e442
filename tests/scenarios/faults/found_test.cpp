// Requests the fuzz targets (and a review of what they run into) found
// mishandled, each kept as a whole-stack case: a request whose flags do not
// open the buffer the way the command moves data, a request with a length
// and no buffer, an answer given without the device, an error register
// that changes between reads, and a request that meets a device still busy.
#include "faults.h"
#include "support/adapter_of.h"

namespace faults_test {
namespace {

using intdisk_test::CdMachine;
using intdisk_test::Config;
using intdisk_test::DiskMachine;
using intdisk_test::FastCd;
using intdisk_test::FastDisk;
using intdisk_test::RandomBytes;

constexpr std::uint8_t kFill = 0xA5;

sim::RequestSpec Request(std::vector<std::uint8_t> cdb, std::uint32_t flags, std::uint32_t length,
                         std::vector<std::uint8_t> data = {})
{
    sim::RequestSpec rq;
    rq.cdb = std::move(cdb);
    rq.flags = flags;
    rq.transfer_length = length;
    rq.data_out = data.empty() ? std::vector<std::uint8_t>(length, kFill) : std::move(data);
    return rq;
}

std::vector<std::uint32_t> CommandsWritten(sim::Machine& m, std::size_t from)
{
    std::vector<std::uint32_t> commands;
    const auto& events = m.trace().events();
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].kind == sim::EventKind::Write && events[i].reg == sim::Reg::Command) {
            commands.push_back(events[i].value);
        }
    }
    return commands;
}

// A disk's INQUIRY, MODE SENSE and READ CAPACITY are answered by the
// driver itself: into a buffer given for data in only.
TEST(FoundByFuzzing, DiskAnswersLandOnlyInABufferGivenForDataIn)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> cdb;
        std::uint32_t length;
        std::uint8_t answered;  // a buffer longer than the answer is an underrun
    };
    const Case cases[] = {
        {"INQUIRY", {SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36, SRB_STATUS_SUCCESS},
        {"MODE SENSE(6)", {SCSIOP_MODE_SENSE6, 0, 0x3F, 0, 0xFF, 0}, 511, SRB_STATUS_DATA_OVERRUN},
        {"READ CAPACITY", {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        for (std::uint32_t flags : {0u, SRB_FLAGS_DATA_OUT, SRB_FLAGS_DATA_IN}) {
            SCOPED_TRACE(testing::Message() << c.name << " flags 0x" << std::hex << flags);
            DiskMachine d(Config("", true), FastDisk(), intdisk_test::NumberedImage(64));
            const auto rq = Request(c.cdb, flags, c.length);
            auto r = d.m().Run(rq);
            EXPECT_TRUE(invariants::CheckRequest(d.m(), *r, rq, nullptr, false).empty());
            if (flags == SRB_FLAGS_DATA_IN) {
                EXPECT_EQ(r->srb_status(), c.answered);
                EXPECT_NE(r->Data(), rq.data_out);
            } else {
                EXPECT_EQ(r->srb_status(), SRB_STATUS_INVALID_REQUEST);
                EXPECT_EQ(r->Data(), rq.data_out) << "the buffer was written";
            }
        }
    }
}

// While the system asks the driver to leave the device alone, TEST UNIT
// READY and REQUEST SENSE are answered without it: no data is reported
// moved, and a buffer given for data out is not written.
TEST(FoundByFuzzing, AnswersWithoutTheDeviceMoveNoData)
{
    CdMachine cd(Config("", true), FastCd(), RandomBytes(8 * 2048, 3));
    cd.m().SetGlobalState(0x40);
    const std::size_t from = cd.m().trace().events().size();

    const auto tur = Request({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, 100);
    auto r = cd.m().Run(tur);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data_transfer_length(), 0u) << "a success reporting bytes that never came";
    EXPECT_EQ(r->Data(), tur.data_out);

    const auto sense_out = Request({SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, SRB_FLAGS_DATA_OUT, 18);
    r = cd.m().Run(sense_out);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR);
    EXPECT_EQ(r->Data(), sense_out.data_out) << "a buffer given for data out was written";

    const auto sense_in = Request({SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, SRB_FLAGS_DATA_IN, 18);
    r = cd.m().Run(sense_in);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR);
    EXPECT_EQ(r->Data()[0], 0x70);
    EXPECT_EQ(r->Data()[7], 0x0B);

    EXPECT_TRUE(CommandsWritten(cd.m(), from).empty());
    EXPECT_TRUE(cd.m().violations().empty());
}

// A MODE SELECT parameter list is data out: given in a buffer for data in
// (or for both ways) it is refused, neither read as a list (the block
// length stays) nor sent.
TEST(FoundByFuzzing, ModeSelectTakesItsListOnlyFromABufferGivenForDataOut)
{
    // Header and one block descriptor of 2352-byte blocks: answered by the
    // driver; and the same with a page, which goes to the device.
    const std::vector<std::uint8_t> descriptor = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x09, 0x30};
    std::vector<std::uint8_t> with_page = descriptor;
    for (std::uint8_t b : {0x0D, 0x06, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x4B}) with_page.push_back(b);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> cdb;
        std::vector<std::uint8_t> list;
    };
    const Case cases[] = {
        {"descriptor only", {SCSIOP_MODE_SELECT6, 0x10, 0, 0, 12, 0}, descriptor},
        {"with a page", {SCSIOP_MODE_SELECT6, 0x10, 0, 0, 20, 0}, with_page},
    };
    for (const Case& c : cases) {
        for (std::uint32_t flags : {SRB_FLAGS_DATA_IN, SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT, SRB_FLAGS_DATA_OUT}) {
            SCOPED_TRACE(testing::Message() << c.name << " flags 0x" << std::hex << flags);
            CdMachine cd(Config("", true), FastCd(), RandomBytes(8 * 2048, 3));
            const std::size_t from = cd.m().trace().events().size();
            const auto rq = Request(c.cdb, flags, static_cast<std::uint32_t>(c.list.size()), c.list);
            auto r = cd.m().Run(rq);
            if (flags == SRB_FLAGS_DATA_OUT) {
                EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
                EXPECT_EQ(cd.adapter().BlockSize, 2352u);
            } else {
                EXPECT_EQ(r->srb_status(), SRB_STATUS_INVALID_REQUEST);
                EXPECT_EQ(cd.adapter().BlockSize, 2048u);
                EXPECT_TRUE(CommandsWritten(cd.m(), from).empty());
            }
            EXPECT_TRUE(cd.m().violations().empty());
        }
    }
}

// A packet request with a length but no buffer is refused before the
// device hears of it: its data (an odd last byte among it) has nowhere to
// come from or go to.
TEST(FoundByFuzzing, PacketRequestWithALengthAndNoBufferIsRefused)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> cdb;
        std::uint32_t flags;
        std::uint32_t length;
        std::size_t commands;  // MODE SENSE: the block length probe runs first
    };
    const Case cases[] = {
        {"READ(10)", intdisk_test::Cdb10(SCSIOP_READ10, 1, 1), SRB_FLAGS_DATA_IN, 2048, 0},
        {"odd WRITE(10)", intdisk_test::Cdb10(SCSIOP_WRITE10, 1, 1), SRB_FLAGS_DATA_OUT, 2047, 0},
        {"MODE SENSE(10)", {SCSIOP_MODE_SENSE10, 0, 0x2A, 0, 0, 0, 0, 0, 28, 0}, SRB_FLAGS_DATA_IN, 28, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdMachine cd(Config("", true), FastCd(), RandomBytes(8 * 2048, 3), false, true);
        const std::size_t from = cd.m().trace().events().size();
        auto rq = Request(c.cdb, c.flags, c.length);
        rq.null_data_buffer = true;
        auto r = cd.m().Run(rq);
        EXPECT_EQ(r->srb_status(), SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(CommandsWritten(cd.m(), from).size(), c.commands);
        EXPECT_EQ(cd.adapter().CurrentSrb, nullptr);
        EXPECT_TRUE(cd.m().violations().empty());
    }
}

// The device fails a read with MEDIUM ERROR; by the time the error is
// mapped its error register says RECOVERED ERROR. No data came: that is no
// success.
TEST(FoundByFuzzing, RecoveredErrorReadOnlyAtTheMappingIsNoSuccess)
{
    sim::PacketSetup setup = FastCd();
    setup.faults.fail_opcode = SCSIOP_READ10;
    setup.faults.fail_sense_key = 0x3;
    CdMachine cd(Config(), setup, RandomBytes(8 * 2048, 3), true);
    int error_reads = 0;
    cd.bent_device->bend = [&](int reg, std::uint8_t real) -> std::optional<std::uint8_t> {
        if (reg != sim::kRegError || (real >> 4) != 0x3) return std::nullopt;
        return ++error_reads == 1 ? real : static_cast<std::uint8_t>(0x10 | (real & 0x0F));
    };
    const auto rq = Request(intdisk_test::Cdb10(SCSIOP_READ10, 1, 1), SRB_FLAGS_DATA_IN, 2048);
    auto r = cd.m().Run(rq);
    EXPECT_GE(error_reads, 2) << "the case needs the error register read twice";
    EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR);
    EXPECT_EQ(r->Data(), rq.data_out);
    EXPECT_TRUE(cd.m().violations().empty());
}

// A device that offers one byte of a read as a block of its own and then
// goes on with more data: what follows cannot be stored after that byte in
// the device's order. The request ends short; before, the next block
// overwrote that byte and the request succeeded with the data shifted.
TEST(FoundByFuzzing, DataAfterAnOddBlockEndsTheRequestAtTheOddByte)
{
    for (const char* options : {"", "pio", "noint"}) {
        SCOPED_TRACE(options);
        const auto image = RandomBytes(8 * 2048, 3);
        CdMachine cd(Config(options), FastCd(), image, true);
        bool bent = false;
        cd.bent_device->bend = [&](int reg, std::uint8_t) -> std::optional<std::uint8_t> {
            // The first byte count read of the data phase: 1 byte.
            if (bent || (reg != sim::kRegCylinderHigh && reg != sim::kRegCylinderLow)) return std::nullopt;
            if (reg == sim::kRegCylinderLow) bent = true;
            return reg == sim::kRegCylinderLow ? 1 : 0;
        };
        const auto rq = Request(intdisk_test::Cdb10(SCSIOP_READ10, 1, 1), SRB_FLAGS_DATA_IN, 2048);
        auto r = cd.m().Run(rq);
        ASSERT_TRUE(bent);
        if (std::string(options) != "noint") {
            // Driven by interrupts, the device left inside its block raises
            // none: the request ends on the port's time-out, as a failure.
            EXPECT_EQ(r->srb_status() & 0x3F, SRB_STATUS_BUS_RESET);
            EXPECT_TRUE(cd.m().violations().empty());
            continue;
        }
        EXPECT_EQ(r->srb_status(), SRB_STATUS_DATA_OVERRUN);
        // At most the one byte that came in order (a lone byte with no
        // whole word before it is not counted).
        ASSERT_LE(r->data_transfer_length(), 1u);
        if (r->data_transfer_length() == 1) {
            EXPECT_EQ(r->Data()[0], image[2048]);
        }
        EXPECT_TRUE(cd.m().violations().empty());
    }
}

// A device still busy (here: still coming back from the bus reset when the
// next request arrives) answers every command-block read with its status,
// so its drive/head register cannot echo the value written to it. It is
// waited for before that check: served once it is ready, and, still busy
// after the wait, it ends the way a device that does not answer the
// command does, never as a device that has gone.
TEST(FoundByFuzzing, ARequestMeetingABusyDeviceWaitsForItInsteadOfCallingItGone)
{
    constexpr std::uint32_t kNoLongerBusy = 0;  // served normally
    struct Case {
        const char* name;
        bool disk;
        std::uint32_t reset_busy_us;  // set after the load; the bus reset gives up before its end
        std::uint8_t still_busy_status;
    };
    const Case cases[] = {
        {"disk busy a little longer", true, 6'500'000, kNoLongerBusy},
        {"disk busy past the wait", true, 60'000'000, SRB_STATUS_BUSY},
        {"CD-ROM busy a little longer", false, 5'000'000, kNoLongerBusy},
        {"CD-ROM busy past the wait", false, 60'000'000, SRB_STATUS_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DiskMachine> disk;
        std::unique_ptr<CdMachine> cd;
        const auto cd_image = RandomBytes(8 * 2048, 3);
        if (c.disk) {
            disk = std::make_unique<DiskMachine>(Config(), FastDisk(), intdisk_test::NumberedImage(64));
        } else {
            cd = std::make_unique<CdMachine>(Config(), FastCd(), cd_image);
        }
        sim::Machine& m = c.disk ? disk->m() : cd->m();
        ASSERT_TRUE(AdapterOf(m).DevicePresent);
        sim::MutableTiming(m.device())->reset_busy_us = c.reset_busy_us;
        m.CallResetBus(0);
        ASSERT_TRUE(m.device()->ReadAltStatus() & kBsy) << "the case needs the device busy at the request";

        m.trace().Enable();
        const std::size_t from = m.trace().events().size();
        const auto rq = c.disk ? intdisk_test::ReadRequest(3, 2 * kSector)
                               : intdisk_test::ReadRequest(1, 2048, 2048);
        auto r = m.Run(rq);
        EXPECT_NE(r->srb_status(), SRB_STATUS_NO_DEVICE);
        EXPECT_TRUE(invariants::CheckRequest(m, *r, rq, nullptr, !c.disk).empty());
        EXPECT_TRUE(m.violations().empty());
        if (c.still_busy_status != kNoLongerBusy) {
            EXPECT_EQ(r->srb_status(), c.still_busy_status);
            continue;
        }
        EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
        if (r->srb_status() != SRB_STATUS_SUCCESS) continue;
        const auto expected = c.disk ? intdisk_test::Slice(*disk->image, 3 * kSector, 2 * kSector)
                                     : intdisk_test::Slice(cd_image, 2048, 2048);
        EXPECT_EQ(r->Data(), expected);
        // The drive/head register was read back only once the device could
        // answer it: each read after a write gives the value written, never
        // a busy status standing in for it.
        const auto& events = m.trace().events();
        std::optional<std::uint32_t> written;
        std::size_t read_backs = 0;
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].reg != sim::Reg::DriveHead) continue;
            if (events[i].kind == sim::EventKind::Write) written = events[i].value;
            if (events[i].kind != sim::EventKind::Read || !written) continue;
            ++read_backs;
            EXPECT_EQ(events[i].value, *written) << sim::FormatEvent(events[i]);
        }
        EXPECT_GE(read_backs, 1u);
    }
}

}  // namespace
}  // namespace faults_test
