// Error and sense synthesis: the error register mapped for a packet device
// and for a disk, sense data that never leaves its buffer, and the answer
// given without the device.
#include <cstring>
#include <optional>

#include "support/bringup_kit.h"
#include "support/adapter_of.h"

namespace bringup_test {
namespace {

// A found adapter whose error register reads what the test puts there;
// MapDeviceError is called directly, its contract being the point.
struct ErrorRegister {
    ErrorRegister()
    {
        auto d = RegisterFile();
        device = d.get();
        machine = std::make_unique<sim::Machine>(Config(), std::move(d));
        EXPECT_EQ(machine->FindAdapterOnly().find_adapter_status, SP_RETURN_FOUND);
    }

    // A disk error of any command but TEST UNIT READY comes from its sector
    // command unless `mediaCheck` says the media check before it failed.
    UCHAR Map(UCHAR error, bool atapi, bool removable, PSCSI_REQUEST_BLOCK srb, bool mediaCheck = false)
    {
        device->answers().error = error;
        AdapterRecord& a = AdapterOf(*machine);
        a.DeviceIsAtapi = atapi ? 1 : 0;
        a.SectorCommandStarted = srb->Cdb[0] != SCSIOP_TEST_UNIT_READY && !mediaCheck ? 1 : 0;
        SetIdentifyWord(&a, 0, removable ? 0x0080 : 0x0000);
        return MapDeviceError(&a, srb);
    }

    RegisterFileDevice* device;
    std::unique_ptr<sim::Machine> machine;
};

// An SRB with a sense buffer of `length` bytes inside a larger, guarded
// array (nullopt: no sense buffer).
struct SenseSrb {
    explicit SenseSrb(std::optional<UCHAR> length, UCHAR opcode = SCSIOP_READ10, UCHAR fill = 0x00)
    {
        std::memset(&srb, 0, sizeof(srb));
        storage.fill(fill);
        srb.Cdb[0] = opcode;
        srb.ScsiStatus = 0xEE;
        if (length) {
            srb.SenseInfoBuffer = storage.data();
            srb.SenseInfoBufferLength = *length;
        }
    }
    SCSI_REQUEST_BLOCK srb;
    std::array<std::uint8_t, 32> storage;
};

TEST(MapDeviceError, PacketDeviceSenseKeyDecidesAndLeavesSenseToTheDevice)
{
    ErrorRegister reg;
    for (unsigned key = 0; key < 16; ++key) {
        SCOPED_TRACE(key);
        SenseSrb s(18, SCSIOP_READ10, 0xA5);
        // The low nibble (ABRT here) does not matter.
        const UCHAR result = reg.Map(static_cast<UCHAR>(key << 4 | 0x04), true, true, &s.srb);
        // RECOVERED ERROR included: its success is the status phase's to
        // give, once the data is counted; the error completion never does.
        const bool check = key == 0 || (key >= 2 && key <= 8);
        EXPECT_EQ(result, SRB_STATUS_ERROR);
        EXPECT_EQ(s.srb.ScsiStatus, check ? SCSISTAT_CHECK_CONDITION : SCSISTAT_GOOD);
        for (auto b : s.storage) EXPECT_EQ(b, 0xA5);
    }
    EXPECT_TRUE(reg.machine->violations().empty());
}

struct DiskErrorCase {
    UCHAR error;
    bool removable;
    UCHAR opcode;
    UCHAR result;
    UCHAR scsi_status;
    std::optional<std::pair<UCHAR, UCHAR>> sense;  // key, ASC
};

TEST(MapDeviceError, DiskErrorBitsByTheTable)
{
    const UCHAR tur = SCSIOP_TEST_UNIT_READY, read = SCSIOP_READ10;
    const DiskErrorCase cases[] = {
        {0x01, false, read, SRB_STATUS_INVALID_REQUEST, 0, std::nullopt},
        {0x01, true, tur, SRB_STATUS_INVALID_REQUEST, 0, std::nullopt},
        {0x02, true, tur, 0x84, 2, std::pair<UCHAR, UCHAR>{2, 0x3A}},
        {0x02, false, tur, SRB_STATUS_ERROR, 0, std::nullopt},
        {0x04, true, read, SRB_STATUS_ABORTED, 0, std::nullopt},
        {0x04, false, read, SRB_STATUS_ABORTED, 0, std::nullopt},
        {0x08, true, tur, 0x84, 2, std::pair<UCHAR, UCHAR>{2, 0x28}},
        {0x08, false, tur, SRB_STATUS_ERROR, 0, std::nullopt},
        {0x10, false, read, 0x84, 2, std::pair<UCHAR, UCHAR>{3, 0x00}},
        {0x10, true, read, 0x84, 2, std::pair<UCHAR, UCHAR>{3, 0x00}},
        {0x20, true, read, 0x84, 2, std::pair<UCHAR, UCHAR>{2, 0x28}},
        {0x20, false, read, SRB_STATUS_ERROR, 0, std::nullopt},
        {0x40, true, tur, 0x84, 2, std::pair<UCHAR, UCHAR>{7, 0x00}},
        {0x40, true, read, 0x84, 2, std::pair<UCHAR, UCHAR>{3, 0x00}},
        {0x40, false, tur, 0x84, 2, std::pair<UCHAR, UCHAR>{3, 0x00}},
        {0x40, false, read, 0x84, 2, std::pair<UCHAR, UCHAR>{3, 0x00}},
        {0x80, false, read, 0x84, 2, std::pair<UCHAR, UCHAR>{3, 0x00}},
        {0x00, true, read, SRB_STATUS_ERROR, 0, std::nullopt},
        {0x41, false, read, SRB_STATUS_ERROR, 0, std::nullopt},
        {0x03, true, tur, SRB_STATUS_ERROR, 0, std::nullopt},
        {0xFF, true, read, SRB_STATUS_ERROR, 0, std::nullopt},
    };
    ErrorRegister reg;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "error 0x" << std::hex << int(c.error)
                                          << (c.removable ? " removable" : " fixed") << " opcode 0x"
                                          << int(c.opcode));
        SenseSrb s(18, c.opcode, 0xA5);
        EXPECT_EQ(reg.Map(c.error, false, c.removable, &s.srb), c.result);
        EXPECT_EQ(s.srb.ScsiStatus, c.scsi_status);
        std::array<std::uint8_t, 32> expected;
        expected.fill(0xA5);
        if (c.sense) {
            // No sector command was started: no block is named, the valid
            // bit is clear whatever the buffer held.
            expected[0] = 0x70;
            expected[2] = static_cast<std::uint8_t>(0xA0 | c.sense->first);  // high nibble kept
            expected[7] = 0x0B;
            expected[12] = c.sense->second;
            expected[13] = 0x00;
        }
        EXPECT_EQ(s.storage, expected);
    }

    // WP from the media check before a write on a removable disk is the
    // medium's write protection, not a bad sector.
    SenseSrb write(18, SCSIOP_WRITE10, 0x00);
    EXPECT_EQ(reg.Map(0x40, false, true, &write.srb, true), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(write.storage[2] & 0x0F, SENSE_DATA_PROTECT);
    EXPECT_TRUE(reg.machine->violations().empty());
}

TEST(MapDeviceError, DiskSenseThatDoesNotFitIsReportedAsCheckConditionWithoutSense)
{
    struct FitCase {
        std::optional<UCHAR> length;
        UCHAR result;
        std::size_t written;  // bytes of the buffer that may change
    };
    const FitCase cases[] = {
        {std::nullopt, SRB_STATUS_ERROR, 0},
        {0, SRB_STATUS_ERROR, 0},
        {1, SRB_STATUS_ERROR, 1},
        {8, SRB_STATUS_ERROR, 8},
        {13, SRB_STATUS_ERROR, 13},
        {14, 0x84, 14},
        {18, 0x84, 14},
    };
    ErrorRegister reg;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length ? int(*c.length) : -1);
        SenseSrb s(c.length, SCSIOP_READ10, 0x20);
        EXPECT_EQ(reg.Map(ATA_ERROR_IDNF, false, false, &s.srb), c.result);
        EXPECT_EQ(s.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        const std::array<std::uint8_t, 14> full = {0x70, 0x20, 0x23, 0x20, 0x20, 0x20, 0x20,
                                                   0x0B, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00};
        for (std::size_t i = 0; i < s.storage.size(); ++i) {
            EXPECT_EQ(s.storage[i], i < c.written ? full[i] : 0x20) << "byte " << i;
        }
    }
}

TEST(WriteSenseData, ByteZeroIsTheWritersOwnAndOtherBytesAreKept)
{
    for (const UCHAR before : {0x00, 0x80, 0x7F, 0xFF}) {
        for (const UCHAR response : {0x70, 0xF0}) {
            SCOPED_TRACE(::testing::Message() << int(before) << " " << int(response));
            SenseSrb s(18, SCSIOP_READ10, before);
            EXPECT_TRUE(WriteSenseData(&s.srb, response, SENSE_ILLEGAL_REQUEST, 0x0A, 0x24, 0x01));
            EXPECT_EQ(s.storage[0], response);  // a stale valid bit would vouch for an empty INFORMATION field
            EXPECT_EQ(s.storage[2], (before & 0xF0) | 0x05);
            EXPECT_EQ(s.storage[7], 0x0A);
            EXPECT_EQ(s.storage[12], 0x24);
            EXPECT_EQ(s.storage[13], 0x01);
            for (int i : {1, 3, 4, 5, 6, 8, 9, 10, 11, 14, 15, 16, 17, 18}) EXPECT_EQ(s.storage[i], before);
        }
    }
    SenseSrb none(std::nullopt);
    EXPECT_FALSE(WriteSenseData(&none.srb, 0x70, 5, 0x0A, 0x24, 0));
}

// --- Answers without the device ------------------------------------------------------

SCSI_REQUEST_BLOCK AnswerSrb(UCHAR opcode, void* data, ULONG length)
{
    SCSI_REQUEST_BLOCK srb;
    std::memset(&srb, 0, sizeof(srb));
    srb.Cdb[0] = opcode;
    srb.DataBuffer = data;
    srb.DataTransferLength = length;
    srb.ScsiStatus = 0xEE;
    srb.SrbStatus = 0xEE;
    return srb;
}

TEST(AnswerWithoutDevice, RequestSenseGetsNoSenseDataInsideItsBufferOnly)
{
    for (const ULONG length : {18u, 255u, 8u, 7u, 3u, 1u, 0u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> buffer(length + 16, 0xEE);
        SCSI_REQUEST_BLOCK srb = AnswerSrb(SCSIOP_REQUEST_SENSE, buffer.data(), length);
        srb.SrbFlags = SRB_FLAGS_DATA_IN;
        AnswerWithoutDevice(&srb);
        EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ERROR);
        EXPECT_EQ(srb.ScsiStatus, 0xEE);  // not written
        EXPECT_EQ(srb.DataTransferLength, length);
        std::vector<std::uint8_t> expected(length + 16, 0xEE);
        for (ULONG i = 0; i < length; ++i) expected[i] = 0;
        if (length > 0) expected[0] = 0x70;  // names no block: valid bit clear
        if (length > 7) expected[7] = 0x0B;
        EXPECT_EQ(buffer, expected);
    }
    SCSI_REQUEST_BLOCK noBuffer = AnswerSrb(SCSIOP_REQUEST_SENSE, nullptr, 18);
    noBuffer.SrbFlags = SRB_FLAGS_DATA_IN;
    AnswerWithoutDevice(&noBuffer);
    EXPECT_EQ(noBuffer.SrbStatus, SRB_STATUS_ERROR);
    // A buffer not given for data in is left alone.
    for (const ULONG flags : {0ul, static_cast<unsigned long>(SRB_FLAGS_DATA_OUT)}) {
        std::vector<std::uint8_t> buffer(18, 0xEE);
        SCSI_REQUEST_BLOCK srb = AnswerSrb(SCSIOP_REQUEST_SENSE, buffer.data(), 18);
        srb.SrbFlags = flags;
        AnswerWithoutDevice(&srb);
        EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ERROR);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(18, 0xEE));
    }
}

TEST(AnswerWithoutDevice, AnyOtherCommandSucceedsWithoutData)
{
    for (const UCHAR opcode : {SCSIOP_TEST_UNIT_READY, SCSIOP_READ10, SCSIOP_INQUIRY, SCSIOP_START_STOP_UNIT}) {
        SCOPED_TRACE(int(opcode));
        std::vector<std::uint8_t> buffer(36, 0xEE);
        SCSI_REQUEST_BLOCK srb = AnswerSrb(opcode, buffer.data(), 36);
        AnswerWithoutDevice(&srb);
        EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(srb.ScsiStatus, SCSISTAT_GOOD);
        EXPECT_EQ(srb.DataTransferLength, 36u);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(36, 0xEE));
    }
}

// --- The whole stack -------------------------------------------------------------

TEST(MapDeviceError, PacketDeviceErrorReachesTheCallerAsCheckCondition)
{
    sim::PacketSetup setup;
    setup.faults.fail_opcode = SCSIOP_READ10;
    setup.faults.fail_sense_key = 3;
    sim::Machine m(Config(), sim::MakeCdRom(sim::MakeMemoryStore(CdImage(8)), setup));
    m.Load();
    sim::RequestSpec rq = Read10(0, 1);
    rq.sense_initial.assign(18, 0x5A);
    auto r = m.Run(rq);
    EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR);
    EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(r->Sense(), std::vector<std::uint8_t>(18, 0x5A));
    EXPECT_TRUE(m.violations().empty());
}

TEST(MapDeviceError, RemovableDiskWithoutMediumReportsMediumNotPresent)
{
    sim::DiskSetup setup;
    setup.removable = true;
    setup.medium_present = false;
    sim::Machine m(Config(), sim::MakeAtaDisk(sim::MakeMemoryStore(std::vector<std::uint8_t>(1024 * 512)), setup));
    m.Load();
    ASSERT_EQ(AdapterOf(m).DevicePresent, 1);
    auto r = m.Run(TestUnitReady());
    EXPECT_EQ(r->srb_status(), SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(r->scsi_status(), SCSISTAT_CHECK_CONDITION);
    const auto sense = r->Sense();
    ASSERT_GE(sense.size(), 14u);
    EXPECT_EQ(sense[0], 0x70);  // GET MEDIA STATUS has no block to name
    EXPECT_EQ(sense[2], 0x02);
    EXPECT_EQ(sense[7], 0x0B);
    EXPECT_EQ(sense[12], 0x3A);
    EXPECT_EQ(sense[13], 0x00);
    EXPECT_TRUE(m.violations().empty());
}

}  // namespace
}  // namespace bringup_test
