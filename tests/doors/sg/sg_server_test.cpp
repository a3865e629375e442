// The server side of the SCSI generic door: what one request through the
// driver turns into in the sg v3 header (status, sense, host status, resid).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/tool_runner.h"
#include "doors/sg/server.h"

namespace {

using pcata::Session;

// Builds the header alone; a write's data goes to ServeSgRequest as a separate argument. The CDB
// is copied without a length check, so it must fit in r.cdb. Fields not set here stay zero.
pcata_sg_request Request(std::vector<std::uint8_t> cdb, std::uint8_t direction, std::uint32_t length,
                         std::uint8_t mx_sb_len = 32)
{
    pcata_sg_request r{};
    r.magic = PCATA_SG_MAGIC;
    r.cdb_len = static_cast<std::uint8_t>(cdb.size());
    // An empty CDB is a legal input here, used to test its refusal. Its vector may hold a null
    // pointer, which memcpy must not be given even for zero bytes.
    if (!cdb.empty()) std::memcpy(r.cdb, cdb.data(), cdb.size());
    r.direction = direction;
    r.dxfer_len = length;
    r.mx_sb_len = mx_sb_len;
    return r;
}

// LBA and count go in big-endian, as SCSI wants them: LBA 100000 is 0x000186A0 and becomes 00 01
// 86 A0 in bytes 2 to 5.
std::vector<std::uint8_t> Read10(std::uint32_t lba, std::uint16_t count)
{
    return {0x28, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
            static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
            static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count), 0};
}

std::unique_ptr<Session> Loaded(pcata::MachineDesc desc)
{
    auto s = std::make_unique<Session>(desc);
    s->Load();
    return s;
}

// The numbers in bad are disk blocks that fail when read; by default there are none.
pcata::MachineDesc DiskMachine(const std::string& image, std::vector<std::uint32_t> bad = {})
{
    pcata::MachineDesc desc = pcata::DefaultMachine();
    desc.device.kind = pcata::DeviceKind::Disk;
    desc.device.image = image;
    desc.device.bad_sectors = std::move(bad);
    return desc;
}

TEST(SgServer, ShortAnswerGivesResidAndOnlyTheBytesThatCame)
{
    auto s = Loaded(pcata::DefaultMachine());
    // The CDB's allocation length (0xFF) and the transfer length (255) agree, so the residue comes
    // only from the device having less to say: 255 - 36 = 219.
    const pcata::SgReply r = pcata::ServeSgRequest(*s, Request({0x12, 0, 0, 0, 0xFF, 0}, PCATA_SG_IN, 255), {});
    EXPECT_EQ(r.header.error, 0);
    EXPECT_EQ(r.header.status, 0);
    EXPECT_EQ(r.header.host_status, pcata::kDidOk);
    EXPECT_EQ(r.header.driver_status, 0);
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.header.data_len, 36u);
    EXPECT_EQ(r.header.resid, 255 - 36);
    // Peripheral device type 5 is a CD/DVD device.
    EXPECT_EQ(r.data[0], 0x05);
    EXPECT_EQ(r.header.sb_len_wr, 0);
}

TEST(SgServer, PacketCheckConditionComesWithTheSenseAtOnce)
{
    auto s = Loaded(pcata::DefaultMachine());
    struct Case {
        // The room offered for sense, and the bytes expected to be written into it.
        std::uint8_t mx_sb_len, sb_len_wr;
    };
    // Room for 32 bytes takes all 18, room for 8 cuts the sense short, and room for 0 takes none.
    // The three cases share one session, so each also relies on the one before having left no
    // sense behind.
    for (const Case c : {Case{32, 18}, Case{8, 8}, Case{0, 0}}) {
        SCOPED_TRACE(int(c.mx_sb_len));
        // Past the end of the sample disc.
        const pcata::SgReply r =
            pcata::ServeSgRequest(*s, Request(Read10(100000, 1), PCATA_SG_IN, 2048, c.mx_sb_len), {});
        EXPECT_EQ(r.header.status, 0x02) << "CHECK CONDITION";
        EXPECT_EQ(r.header.host_status, pcata::kDidOk);
        EXPECT_EQ(r.header.resid, 2048) << "nothing known to have moved";
        EXPECT_TRUE(r.data.empty());
        ASSERT_EQ(r.header.sb_len_wr, c.sb_len_wr);
        ASSERT_EQ(r.sense.size(), c.sb_len_wr);
        EXPECT_EQ(r.header.driver_status, pcata::kDriverSense) << "there is sense, taken or not";
        // Byte 12 is there only in the uncut case. Key 5 with code 0x21 is ILLEGAL REQUEST,
        // logical block address out of range.
        if (c.sb_len_wr >= 14) {
            EXPECT_EQ(r.sense[2] & 0x0F, 0x05);
            EXPECT_EQ(r.sense[12], 0x21);
        }
        // The sense was fetched: a later REQUEST SENSE finds none, as behind a real adapter.
        const pcata::SgReply later = pcata::ServeSgRequest(*s, Request({0x03, 0, 0, 0, 18, 0}, PCATA_SG_IN, 18), {});
        EXPECT_EQ(later.header.status, 0);
        ASSERT_GE(later.data.size(), 14u);
        // Sense key 0 is NO SENSE.
        EXPECT_EQ(later.data[2] & 0x0F, 0x00);
    }
}

TEST(SgServer, TransfersOverTheDriverLimitAreRefusedUnsent)
{
    auto s = Loaded(pcata::DefaultMachine());
    const std::uint32_t limit = s->machine().config_info().MaximumTransferLength;
    // The block counts below are worked out from a limit of 64 KiB, so another limit must stop the
    // test here.
    ASSERT_EQ(limit, 0x10000u);
    // 33 blocks of 2048 bytes are 67584, one block over the limit of 65536.
    const pcata::SgReply over = pcata::ServeSgRequest(*s, Request(Read10(0, 33), PCATA_SG_IN, limit + 2048), {});
    EXPECT_EQ(over.header.error, EINVAL);
    EXPECT_TRUE(over.data.empty());
    // A transfer length equal to the limit is still accepted. The CDB asks for 29 blocks, 59392
    // bytes, which leaves a residue of 6144.
    const pcata::SgReply at = pcata::ServeSgRequest(*s, Request(Read10(0, 29), PCATA_SG_IN, limit), {});
    EXPECT_EQ(at.header.error, 0);
    EXPECT_EQ(at.header.status, 0);
    EXPECT_EQ(at.header.resid, static_cast<std::int32_t>(limit - 29 * 2048)) << "the sample disc has 29 blocks";
    const pcata::SgReply no_cdb = pcata::ServeSgRequest(*s, Request({}, PCATA_SG_NONE, 0), {});
    EXPECT_EQ(no_cdb.header.error, EINVAL);
}

TEST(SgServer, SrbStatusesThatMeanNoAnswerBecomeHostStatus)
{
    struct Case {
        std::uint8_t srb, host;
    };
    // Host status tells whether the device answered, not whether the command went well: an overrun
    // or an error with sense is still kDidOk. The third row also has the autosense flag set in the
    // status byte, which must not upset the mapping.
    const Case cases[] = {{SRB_STATUS_SUCCESS, pcata::kDidOk},
                          {SRB_STATUS_DATA_OVERRUN, pcata::kDidOk},
                          {SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, pcata::kDidOk},
                          {SRB_STATUS_SELECTION_TIMEOUT, pcata::kDidNoConnect},
                          {SRB_STATUS_NO_DEVICE, pcata::kDidNoConnect},
                          {SRB_STATUS_TIMEOUT, pcata::kDidTimeOut},
                          {SRB_STATUS_BUS_RESET, pcata::kDidReset},
                          {SRB_STATUS_ABORTED, pcata::kDidAbort},
                          {SRB_STATUS_BUSY, pcata::kDidBusBusy},
                          {SRB_STATUS_BAD_FUNCTION, pcata::kDidError},
                          {SRB_STATUS_INVALID_REQUEST, pcata::kDidError},
                          {SRB_STATUS_PHASE_SEQUENCE_FAILURE, pcata::kDidError}};
    for (const Case& c : cases) EXPECT_EQ(pcata::HostStatusFor(c.srb), c.host) << "SRB status " << int(c.srb);

    // The whole way: no device behind the card.
    pcata::MachineDesc empty = pcata::DefaultMachine();
    empty.device.kind = pcata::DeviceKind::None;
    auto s = Loaded(empty);
    const pcata::SgReply r = pcata::ServeSgRequest(*s, Request({0x12, 0, 0, 0, 36, 0}, PCATA_SG_IN, 36), {});
    EXPECT_EQ(r.header.host_status, pcata::kDidNoConnect);
    // The SCSI status stays 0 though nothing answered, so a caller has to look at host_status to
    // see the failure.
    EXPECT_EQ(r.header.status, 0);
    EXPECT_EQ(r.header.resid, 36);
}

TEST(SgServer, DiskWritesReadBackAndMediumErrorsCarryAutosense)
{
    pcata_test::TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", std::string(1 << 20, '\0'));
    // The image has 2048 blocks of 512 bytes; block 40 is the bad one, clear of blocks 8 to 15
    // used for the write.
    auto s = Loaded(DiskMachine(dir / "disk.img", {40}));
    const std::string pattern = pcata_test::PseudoRandom(8 * 512, 7);
    std::vector<std::uint8_t> out(pattern.begin(), pattern.end());
    std::vector<std::uint8_t> write = Read10(8, 8);
    // WRITE(10) keeps LBA and count in the same bytes as READ(10), so changing the opcode is
    // enough.
    write[0] = 0x2A;
    const pcata::SgReply w = pcata::ServeSgRequest(*s, Request(write, PCATA_SG_OUT, 4096), out);
    EXPECT_EQ(w.header.status, 0);
    EXPECT_EQ(w.header.resid, 0);
    EXPECT_TRUE(w.data.empty()) << "no data comes back from a write";
    const pcata::SgReply r = pcata::ServeSgRequest(*s, Request(Read10(8, 8), PCATA_SG_IN, 4096), {});
    EXPECT_EQ(r.header.status, 0);
    EXPECT_EQ(r.data, out);

    // Blocks 36 to 43 take in the bad block 40. The four good blocks before it are not counted as
    // moved: the residue is the whole 4096.
    const pcata::SgReply bad = pcata::ServeSgRequest(*s, Request(Read10(36, 8), PCATA_SG_IN, 4096), {});
    EXPECT_EQ(bad.header.status, 0x02);
    EXPECT_EQ(bad.header.driver_status, pcata::kDriverSense);
    ASSERT_GE(bad.sense.size(), 14u);
    EXPECT_EQ(bad.sense[2] & 0x0F, 0x03) << "MEDIUM ERROR";
    EXPECT_EQ(bad.header.resid, 4096);
}

}  // namespace
