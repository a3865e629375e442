// The packet protocol core, the CD-ROM and the optical memory device at
// register level.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus.h"
#include "sim/devices/atapi.h"
#include "sim/devices/cdsector.h"
#include "sim/devices/devices.h"

using namespace devtest;
using sim::kRegCylinderHigh;
using sim::kRegCylinderLow;
using sim::kRegError;
using sim::kRegSectorCount;
using sim::kRegStatus;

namespace {

// Values of the interrupt reason, read from the sector count register. Bit 0 marks a packet or
// status phase and not data, bit 1 marks the direction to the host; status has both bits set.
constexpr std::uint8_t kReasonPacket = 1, kReasonDataIn = 2, kReasonStatus = 3, kReasonDataOut = 0;
using Sense = std::vector<std::uint8_t>;

// A cooked CD image: 2048-byte sectors stamped like NumberedImage.
std::vector<std::uint8_t> CdImage(std::size_t sectors) { return NumberedImage(sectors, 2048); }

// Sectors are 2048 bytes and stamped with their number, so a block of data read back shows which
// LBA it came from.
std::unique_ptr<sim::AtaBusDevice> Cd(std::size_t sectors = 20, sim::PacketSetup setup = {})
{
    return sim::MakeCdRom(sim::MakeMemoryStore(CdImage(sectors)), setup);
}

// READ(10) with big-endian fields: LBA in bytes 2 to 5, count in bytes 7 and 8. The count is in
// sectors of the current block length, not in bytes.
std::vector<std::uint8_t> Read10(std::uint32_t lba, std::uint16_t count)
{
    return {0x28, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
            static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
            static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count), 0};
}

// READ CD. The fields byte picks the parts of the sector to return, with 0x10 for user data and
// 0xF8 for the whole raw sector. The expected sector type sits in bits 4:2 of byte 1, and 0
// accepts any type.
std::vector<std::uint8_t> ReadCd(std::uint32_t lba, std::uint32_t count, std::uint8_t fields, std::uint8_t type = 0)
{
    return {0xBE, static_cast<std::uint8_t>(type << 2), static_cast<std::uint8_t>(lba >> 24),
            static_cast<std::uint8_t>(lba >> 16), static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba),
            static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count), fields, 0, 0};
}

// MODE SELECT(10) parameter list with a block descriptor and no page.
std::vector<std::uint8_t> BlockLengthList(std::uint32_t length)
{
    std::vector<std::uint8_t> list(16, 0);
    // The list is an 8-byte header and one 8-byte descriptor; this byte gives the descriptor's
    // length. The block length is the last three bytes, so 2352 becomes 0x00, 0x09, 0x30.
    list[7] = 8;
    list[13] = static_cast<std::uint8_t>(length >> 16);
    list[14] = static_cast<std::uint8_t>(length >> 8);
    list[15] = static_cast<std::uint8_t>(length);
    return list;
}

// The list length goes into a single byte of the packet, so lists must stay below 256 bytes.
PacketResult ModeSelect(Bus& bus, const std::vector<std::uint8_t>& list)
{
    return bus.Packet({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(list.size()), 0}, 0xFFFE, list);
}

// The raw 2352-byte form of a sector from CdImage, as the expected value for raw reads. The image
// is built up to this sector just to get its stamped user data.
std::vector<std::uint8_t> Mode1Sector(std::uint32_t lba)
{
    const std::vector<std::uint8_t> user = CdImage(lba + 1);
    std::vector<std::uint8_t> sector(2352);
    sim::BuildMode1Sector(lba, &user[lba * 2048], sector.data());
    return sector;
}

TEST(PacketCore, PhasesOfADataInCommand)
{
    for (const bool interrupt_drq : {false, true}) {
        SCOPED_TRACE(interrupt_drq ? "interrupt DRQ" : "polled DRQ");
        sim::PacketSetup setup;
        setup.interrupt_drq = interrupt_drq;
        Bus bus(Cd(20, setup));
        const PacketResult r = bus.Packet({0x12, 0, 0, 0, 36, 0});
        ASSERT_TRUE(r.packet_drq);
        EXPECT_EQ(r.packet_reason, kReasonPacket);
        EXPECT_EQ(r.packet_intrq, interrupt_drq) << "INTRQ before the packet only for an interrupt-DRQ device";
        // One data block and the status phase: 36 bytes fit into a single block.
        ASSERT_EQ(r.phases.size(), 2u);
        EXPECT_EQ(r.phases[0].reason, kReasonDataIn);
        EXPECT_EQ(r.phases[0].bytes, 36);
        EXPECT_TRUE(r.phases[0].intrq);
        EXPECT_EQ(r.phases[1].reason, kReasonStatus);
        EXPECT_TRUE(r.phases[1].intrq);
        EXPECT_EQ(r.status, DRDY | DSC);
        ASSERT_EQ(r.data.size(), 36u);
        EXPECT_EQ(r.data[0], 5);
        EXPECT_EQ(r.data[1], 0x80);
        EXPECT_EQ(r.data[3], 0x21);
        // Vendor and product are padded with spaces to their fixed widths of 8 and 16.
        EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 16), "PCATA   ");
        EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 32), "SIM CD-ROM      ");
        EXPECT_EQ(sim::AsPacketDevice(bus.get())->last_opcode(), 0x12);
    }
}

TEST(PacketCore, InquiryVitalProductDataPages)
{
    sim::PacketSetup setup;
    setup.identity.serial = "SER-42";
    for (const bool cd : {true, false}) {
        SCOPED_TRACE(cd ? "CD-ROM" : "optical");
        Bus bus(cd ? Cd(4, setup) : sim::MakeOpticalDrive(sim::MakeMemoryStore(CdImage(4)), setup));
        const std::uint8_t type = cd ? 5 : 7;
        const PacketResult pages = bus.Packet({0x12, 0x01, 0x00, 0, 0xFC, 0});
        // The page list holds the two pages that exist, 0x00 and 0x80, after a header whose last
        // byte is their number.
        EXPECT_EQ(pages.data, (std::vector<std::uint8_t>{type, 0x00, 0, 2, 0x00, 0x80}));
        const PacketResult serial = bus.Packet({0x12, 0x01, 0x80, 0, 0xFC, 0});
        // Four bytes of header and the six characters of the serial number; unlike the standard
        // data, the text is not padded.
        ASSERT_EQ(serial.data.size(), 4u + 6);
        EXPECT_EQ(serial.data[0], type);
        EXPECT_EQ(serial.data[1], 0x80);
        EXPECT_EQ(serial.data[3], 6);
        EXPECT_EQ(std::string(serial.data.begin() + 4, serial.data.end()), "SER-42");
        EXPECT_EQ(bus.Packet({0x12, 0x01, 0x80, 0, 5, 0}).data.size(), 5u) << "cut to the allocation length";

        struct Refused {
            const char* name;
            std::vector<std::uint8_t> cdb;
        };
        const Refused refused[] = {{"device identification page", {0x12, 0x01, 0x83, 0, 0xFC, 0}},
                                   {"page code without EVPD", {0x12, 0x00, 0x80, 0, 0xFC, 0}},
                                   {"CmdDt", {0x12, 0x02, 0x00, 0, 0xFC, 0}}};
        for (const Refused& r : refused) {
            SCOPED_TRACE(r.name);
            const PacketResult answer = bus.Packet(r.cdb);
            EXPECT_EQ(answer.status, DRDY | DSC | ERR);
            EXPECT_TRUE(answer.data.empty()) << "never standard data";
            // Key 5 with 0x24 is an invalid field in the packet. The command itself is known; the
            // requested variant is what the device refuses.
            EXPECT_EQ(bus.Sense(), (Sense{5, 0x24, 0}));
        }
    }
}

TEST(PacketCore, IdentifyPacketDeviceWordZero)
{
    struct Case {
        bool cd, interrupt_drq, removable;
        std::uint16_t word0;
    };
    // Word 0 is a sum of parts: 0x8000 for a packet device, the device type in the next byte (5 or
    // 7), 0x80 for removable and 0x20 for interrupt DRQ. A removable CD-ROM is thus 0x8000 +
    // 0x0500 + 0x0080 = 0x8580.
    const Case cases[] = {{true, false, true, 0x8580}, {true, true, true, 0x85A0}, {false, false, false, 0x8700}};
    for (const Case& c : cases) {
        sim::PacketSetup setup;
        setup.interrupt_drq = c.interrupt_drq;
        setup.removable = c.removable;
        Bus bus(c.cd ? Cd(4, setup) : sim::MakeOpticalDrive(sim::MakeMemoryStore(CdImage(4)), setup));
        const std::vector<std::uint16_t> w = bus.Identify(0xA1);
        ASSERT_EQ(w.size(), 256u);
        EXPECT_EQ(w[0], c.word0);
        EXPECT_EQ(w[27], ('P' << 8) | 'C');
        EXPECT_EQ(w[49] & 0x0200, 0x0200);

        // IDENTIFY DEVICE is refused with the signature left in place.
        bus.Set(kRegCylinderLow, 0);
        EXPECT_TRUE(bus.Identify(0xEC).empty());
        EXPECT_EQ(bus.Reg(kRegStatus) & ERR, ERR);
        EXPECT_EQ(bus.Reg(kRegError), 0x04);
        // The low byte was zeroed before the command, so 0x14 shows that the refusal writes the
        // signature anew. A host uses this to tell a packet device from a disk.
        EXPECT_EQ(bus.Reg(kRegCylinderLow), 0x14);
        EXPECT_EQ(bus.Reg(kRegCylinderHigh), 0xEB);
    }
}

TEST(PacketCore, DataBlocksFollowTheByteCountLimit)
{
    struct Case {
        const char* name;
        std::uint16_t limit;
        std::uint32_t max_block;
        std::vector<std::uint16_t> blocks;
    };
    // Each case reads the same three sectors, 6144 bytes, and differs in how they are cut. A limit
    // of 5000 holds two whole sectors. A limit of 1000 is smaller than a sector, so each sector is
    // cut by itself into 1000, 1000 and 48, and no block spans two sectors.
    const Case cases[] = {
        {"one block", 0xFFFE, 0, {6144}},
        {"limit 0 means 0xFFFE", 0, 0, {6144}},
        {"0xFFFF means 0xFFFE", 0xFFFF, 0, {6144}},
        {"whole sectors within the limit", 5000, 0, {4096, 2048}},
        {"device's own block size", 0xFFFE, 2048, {2048, 2048, 2048}},
        {"within a sector when the limit is smaller", 1000, 0, {1000, 1000, 48, 1000, 1000, 48, 1000, 1000, 48}},
        {"odd limit gives even blocks", 1001, 0, {1000, 1000, 48, 1000, 1000, 48, 1000, 1000, 48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PacketSetup setup;
        setup.max_block_bytes = c.max_block;
        Bus bus(Cd(20, setup));
        const PacketResult r = bus.Packet(Read10(5, 3), c.limit);
        ASSERT_EQ(r.status, DRDY | DSC);
        std::vector<std::uint16_t> blocks;
        for (const Phase& p : r.phases) {
            // The status phase is recorded like a block but carries no data, so it is left out of
            // the comparison.
            if (p.reason == kReasonStatus) continue;
            EXPECT_EQ(p.reason, kReasonDataIn);
            EXPECT_TRUE(p.intrq) << "INTRQ with every block";
            blocks.push_back(p.bytes);
        }
        EXPECT_EQ(blocks, c.blocks);
        ASSERT_EQ(r.data.size(), 3u * 2048);
        // Stamps of the first and the last sector: however the blocks were cut, the bytes must
        // join up without a gap or an overlap.
        EXPECT_EQ(Le32(&r.data[0]), 5u);
        EXPECT_EQ(Le32(&r.data[2 * 2048]), 7u);
    }

    sim::PacketSetup strict;
    strict.zero_limit_aborts = true;
    Bus bus(Cd(20, strict));
    const PacketResult r = bus.Packet(Read10(0, 1), 0);
    EXPECT_FALSE(r.packet_drq) << "a zero limit refused outright";
    EXPECT_EQ(r.error, 0x04);

    // DMA is not offered: PACKET with the DMA bit is aborted.
    Bus dma(Cd());
    dma.Select();
    // Writing the error register address sets the features register, whose bit 0 asks for DMA.
    dma.Set(kRegError, 0x01);
    dma.Command(0xA0);
    EXPECT_EQ(dma.WaitNotBusy(), DRDY | DSC | ERR);
    EXPECT_EQ(dma.Reg(kRegError), 0x04);
}

// An image with one unreadable sector: any read that touches it fails.
class DamagedStore final : public sim::BlockStore {
public:
    // The bad sector is counted in units of 2048 bytes. An index past the end of the image gives a
    // store without a bad sector that just counts its reads.
    DamagedStore(std::vector<std::uint8_t> bytes, std::uint64_t bad_sector)
        : inner_(sim::MakeMemoryStore(std::move(bytes))), bad_(bad_sector)
    {
    }
    std::uint64_t Size() const override { return inner_->Size(); }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        ++reads;
        // The byte ranges overlap if the read starts before the bad sector ends and ends after it
        // starts. With sector 50 bad, a read that ends exactly at byte 102400 still succeeds,
        // while one byte more fails as a whole.
        if (offset < (bad_ + 1) * 2048 && offset + length > bad_ * 2048) return false;
        return inner_->Read(offset, buffer, length);
    }
    bool Write(std::uint64_t, const void*, std::size_t) override { return false; }
    // Counts read calls, failed ones included, so a test can tell long runs from sector-by-sector
    // access.
    int reads = 0;

private:
    std::unique_ptr<sim::BlockStore> inner_;
    std::uint64_t bad_;
};

TEST(CdRom, LongReadsComeWholeAndStopAtAnUnreadableSector)
{
    // 150 sectors (300 KiB): several read-aheads, blocks of 31 sectors.
    {
        // Sector 1000 is beyond the 200 in the image, so nothing fails here and the store serves
        // as a read counter.
        auto store = std::make_unique<DamagedStore>(CdImage(200), 1000);
        // Taken before the store moves into the device. The pointer stays good while the bus,
        // which owns the device, is alive.
        DamagedStore* s = store.get();
        Bus bus(sim::MakeCdRom(std::move(store), {}, sim::CdImageFormat{}));
        const PacketResult r = bus.Packet({0xA8, 0, 0, 0, 0, 10, 0, 0, 0, 150, 0, 0}, 0xFFFE);
        ASSERT_EQ(r.status, DRDY | DSC);
        ASSERT_EQ(r.data.size(), 150u * 2048);
        for (std::uint32_t i = 0; i < 150; ++i) ASSERT_EQ(Le32(&r.data[i * 2048]), 10 + i) << "sector " << i;
        EXPECT_LT(s->reads, 10) << "the image is read in runs, not sector by sector";
    }
    // The medium changes halfway through a block shown in place: the rest
    // of the block is still the old image's.
    {
        Bus bus(Cd(100));
        bus.Select();
        // The packet is driven by hand because the test has to stop in the middle of a block,
        // while Bus::Packet runs a command to its end.
        bus.Set(kRegCylinderLow, 0xFE);
        bus.Set(kRegCylinderHigh, 0xFF);
        bus.Command(0xA0);
        bus.WaitNotBusy();
        const std::vector<std::uint8_t> cdb = Read10(40, 4);
        std::vector<std::uint8_t> packet(12, 0);
        std::copy(cdb.begin(), cdb.end(), packet.begin());
        bus.WriteBytes(packet.data(), packet.size());
        bus.WaitNotBusy();
        ASSERT_EQ(bus.Reg(kRegSectorCount), kReasonDataIn);
        // Half of the 8192-byte block. The new medium is filled with 0xEE, so any byte taken from
        // it in the second half would spoil the stamps of sectors 42 and 43.
        std::vector<std::uint8_t> got = bus.ReadBytes(4096);
        sim::AsPacketDevice(bus.get())->ChangeMedium(sim::MakeMemoryStore(std::vector<std::uint8_t>(100 * 2048, 0xEE)));
        const std::vector<std::uint8_t> rest = bus.ReadBytes(4096);
        got.insert(got.end(), rest.begin(), rest.end());
        for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Le32(&got[i * 2048]), 40 + i) << "sector " << i;
    }
    // Sector 50 is bad: the blocks before it come, the read ends with 3/11/00
    // and no byte of the bad sector or after it is offered.
    struct Case {
        const char* name;
        std::uint16_t limit;
    };
    for (const Case& c : {Case{"in the first block", 0xFFFE}, Case{"in a later block", 8192}}) {
        SCOPED_TRACE(c.name);
        Bus bus(sim::MakeCdRom(std::make_unique<DamagedStore>(CdImage(200), 50), {}, sim::CdImageFormat{}));
        // Sectors 20 to 79 are asked for. With the large limit, sector 50 would be part of the
        // first block; with 8192 the blocks are four sectors and 48 to 51 holds it. In both cases
        // the block is cut short before sector 50.
        const PacketResult r = bus.Packet(Read10(20, 60), c.limit);
        EXPECT_EQ(r.sense_key(), 3);
        EXPECT_EQ(bus.Sense(), (Sense{3, 0x11, 0}));
        ASSERT_EQ(r.data.size(), 30u * 2048) << "sectors 20 to 49";
        for (std::uint32_t i = 0; i < 30; ++i) ASSERT_EQ(Le32(&r.data[i * 2048]), 20 + i) << "sector " << i;
    }
}

// A file image's blocks are offered before they are read and read as the
// host takes them: whole, in pieces, and when the file fails under the
// device (cut short after it was opened).
TEST(CdRom, FileImageBlocksReadAsTheHostTakesThem)
{
    const std::string path = ::testing::TempDir() + "pcata-cd-file-image.iso";
    const std::vector<std::uint8_t> image = CdImage(100);
    // Writes the file anew on each call, so the cases do not depend on what an earlier one did to
    // it. The file is closed before the store opens it.
    const auto open_cd = [&] {
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            EXPECT_NE(f, nullptr);
            EXPECT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
            std::fclose(f);
        }
        std::string error;
        auto store = sim::OpenFileStore(path, true, &error);
        EXPECT_NE(store, nullptr) << error;
        return sim::MakeCdRom(std::move(store), {}, sim::CdImageFormat{});
    };
    // Whole blocks in one burst each.
    {
        Bus bus(open_cd());
        const PacketResult r = bus.Packet(Read10(20, 60), 8192);
        ASSERT_EQ(r.status, DRDY | DSC);
        ASSERT_EQ(r.data.size(), 60u * 2048);
        for (std::uint32_t i = 0; i < 60; ++i) ASSERT_EQ(Le32(&r.data[i * 2048]), 20 + i) << "sector " << i;
    }
    // One block taken in three pieces, the last a single word.
    {
        Bus bus(open_cd());
        bus.Select();
        bus.Set(kRegCylinderLow, 0x00);
        // 0x20 above a low byte of 0x00 makes a limit of 8192, so the four sectors come as one
        // block.
        bus.Set(kRegCylinderHigh, 0x20);
        bus.Command(0xA0);
        bus.WaitNotBusy();
        std::vector<std::uint8_t> packet = Read10(40, 4);
        packet.resize(12, 0);
        bus.WriteBytes(packet.data(), packet.size());
        bus.WaitNotBusy();
        ASSERT_EQ(bus.Reg(kRegSectorCount), kReasonDataIn);
        // 3000 is no sector boundary, so the second piece has to carry on inside a sector. The
        // pieces are 3000, 5190 and 2 bytes and add up to 8192.
        std::vector<std::uint8_t> got = bus.ReadBytes(3000);
        const std::vector<std::uint8_t> middle = bus.ReadBytes(8192 - 3002);
        got.insert(got.end(), middle.begin(), middle.end());
        const std::uint16_t last = bus.dev().ReadData();
        got.push_back(static_cast<std::uint8_t>(last));
        got.push_back(static_cast<std::uint8_t>(last >> 8));
        ASSERT_EQ(got.size(), 8192u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 40 * 2048)) << "the block as the image has it";
    }
    // The file loses its end after the device opened it: the block holding
    // sector 50 has been offered; its sectors from 50 on read as zero and
    // the read ends with 3/11/00 after that block.
    {
        Bus bus(open_cd());
        // Leaves sectors 0 to 49. The store was opened with 100, so the device still believes in
        // the old size and accepts the read.
        ASSERT_EQ(::truncate(path.c_str(), 50 * 2048), 0);
        const PacketResult r = bus.Packet(Read10(20, 60), 8192);
        EXPECT_EQ(r.sense_key(), 3);
        EXPECT_EQ(bus.Sense(), (Sense{3, 0x11, 0}));
        // The byte count of a block is announced before the file is read, and a block once offered
        // has to be delivered in full. That is why data goes on to sector 51 here, while an image
        // held by DamagedStore stops at 49.
        ASSERT_EQ(r.data.size(), 32u * 2048) << "eight blocks of four sectors: 20 to 51";
        for (std::uint32_t i = 0; i < 30; ++i) ASSERT_EQ(Le32(&r.data[i * 2048]), 20 + i) << "sector " << i;
        // Sectors 50 and 51 are filler; the sense data after them is what tells the host they are
        // not real.
        EXPECT_TRUE(std::all_of(r.data.begin() + 30 * 2048, r.data.end(), [](std::uint8_t b) { return b == 0; }));
    }
    std::remove(path.c_str());
}

TEST(PacketCore, OddByteCountCarriesTheLastByteInTheLowHalf)
{
    Bus bus(Cd());
    bus.Select();
    bus.Set(kRegCylinderLow, 0xFE);
    bus.Set(kRegCylinderHigh, 0xFF);
    bus.Command(0xA0);
    bus.WaitNotBusy();
    // An allocation length of 9 forces an odd transfer; the bytes not listed are zero.
    const std::uint8_t cdb[12] = {0x12, 0, 0, 0, 9, 0};
    bus.WriteBytes(cdb, 12);
    bus.WaitNotBusy();
    EXPECT_EQ(bus.Reg(kRegCylinderLow), 9);
    // Data moves in 16-bit words, so nine bytes take five words and the host gets ten bytes.
    const std::vector<std::uint8_t> bytes = bus.ReadBytes(10);
    EXPECT_EQ(bytes[0], 0x05) << "type 5";
    EXPECT_EQ(bytes[1], 0x80) << "RMB";
    EXPECT_EQ(bytes[8], 'P') << "byte 8, the vendor's first letter";
    // The tenth byte would be the second letter of the vendor; a zero shows that the answer stops
    // at the allocation length.
    EXPECT_EQ(bytes[9], 0x00) << "byte 9: nothing past the 9 bytes asked for";
    bus.WaitNotBusy();
    EXPECT_EQ(bus.Reg(kRegSectorCount), kReasonStatus);
}

TEST(PacketCore, CheckConditionPutsTheSenseKeyInTheErrorRegister)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> cdb;
        Sense sense;
    };
    // The first three are unknown opcodes (0x20). The others are known commands with a bad value:
    // Read10(19, 2) starts on the last of 20 sectors and needs one more.
    const Case cases[] = {
        {"READ(6) is unknown", {0x08, 0, 0, 0, 1, 0}, {5, 0x20, 0}},
        {"MODE SENSE(6) is unknown", {0x1A, 0, 0x3F, 0, 0xFF, 0}, {5, 0x20, 0}},
        {"MODE SELECT(6) is unknown", {0x15, 0x10, 0, 0, 12, 0}, {5, 0x20, 0}},
        {"LBA out of range", Read10(19, 2), {5, 0x21, 0}},
        {"no such mode page", {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 0xFF, 0}, {5, 0x24, 0}},
        {"saved values", {0x5A, 0, 0xC1, 0, 0, 0, 0, 0, 0xFF, 0}, {5, 0x39, 0}},
        {"READ TOC track 2", {0x43, 0, 0, 0, 0, 0, 2, 0, 0xFF, 0}, {5, 0x24, 0}},
        {"CD-DA from a data track", ReadCd(0, 1, 0x10, 1), {5, 0x64, 0}},
        {"C2 errors", ReadCd(0, 1, 0x12), {5, 0x24, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus(Cd());
        const PacketResult r = bus.Packet(c.cdb);
        EXPECT_EQ(r.status, DRDY | DSC | ERR);
        // The sense key is the upper half of the error register, so a host knows the kind of
        // failure before it asks for sense data.
        EXPECT_EQ(r.sense_key(), c.sense[0]);
        EXPECT_TRUE(r.data.empty());
        ASSERT_FALSE(r.phases.empty());
        EXPECT_EQ(r.phases.back().reason, kReasonStatus);
        EXPECT_EQ(bus.Sense(), c.sense);
        // A second request finds nothing left. Reading the sense twice for the same failure
        // therefore loses it.
        EXPECT_EQ(bus.Sense(), (Sense{0, 0, 0})) << "REQUEST SENSE consumes the sense";
    }
    // An unknown opcode also says ABRT.
    Bus bus(Cd());
    // 0x54 is sense key 5 in the upper half plus ABRT, 0x04.
    EXPECT_EQ(bus.Packet({0x08, 0, 0, 0, 1, 0}).error, 0x54);
}

TEST(PacketCore, UnitAttentionAfterAMediumChange)
{
    sim::PacketSetup setup;
    setup.ready_delay_us = 1'000'000;
    Bus bus(Cd(20, setup));
    // Lets the drive's first ready delay run out, so what follows comes from the medium changes
    // alone.
    bus.clock().AdvanceTo(1'000'000);
    sim::PacketDeviceControl* control = sim::AsPacketDevice(bus.get());

    // A null store means no medium.
    control->ChangeMedium(nullptr);
    EXPECT_EQ(bus.Packet({0x00}).sense_key(), 2);
    EXPECT_EQ(bus.Sense(), (Sense{2, 0x3A, 0}));

    control->ChangeMedium(sim::MakeMemoryStore(CdImage(30)));
    EXPECT_EQ(bus.Packet({0x12, 0, 0, 0, 36, 0}).status & ERR, 0) << "INQUIRY is not held up";
    const PacketResult ua = bus.Packet({0x00});
    EXPECT_EQ(ua.sense_key(), 6);
    EXPECT_EQ(bus.Sense(), (Sense{6, 0x28, 0}));
    EXPECT_EQ(bus.Sense(), (Sense{0, 0, 0})) << "reported once";
    // The attention hid the second condition: once it has been reported, the drive turns out to be
    // still spinning up, because the ready delay starts again with the new medium.
    EXPECT_EQ(bus.Packet({0x00}).sense_key(), 2);
    EXPECT_EQ(bus.Sense(), (Sense{2, 0x04, 0x01})) << "becoming ready";
    bus.clock().Advance(1'000'000);
    EXPECT_EQ(bus.Packet({0x00}).status, DRDY | DSC);
    const PacketResult cap = bus.Packet({0x25});
    ASSERT_EQ(cap.data.size(), 8u);
    // READ CAPACITY gives the last address and not the number of blocks, so 30 sectors answer 29.
    EXPECT_EQ(cap.data[3], 29) << "the new medium's last block";

    // A pending UNIT ATTENTION is what REQUEST SENSE reports.
    control->ChangeMedium(sim::MakeMemoryStore(CdImage(30)));
    // Waiting out the ready delay first leaves the attention as the one condition still pending.
    bus.clock().Advance(1'000'000);
    // Fetching the attention this way also clears it, so the next command goes through.
    EXPECT_EQ(bus.Sense(), (Sense{6, 0x28, 0}));
    EXPECT_EQ(bus.Packet({0x00}).status, DRDY | DSC);
}

TEST(PacketCore, FaultsOfThePacketProtocol)
{
    // No packet phase: the device never asks for the packet.
    sim::PacketSetup setup;
    setup.faults.no_packet_phase = true;
    Bus silent(Cd(20, setup));
    const PacketResult none = silent.Packet({0x00});
    EXPECT_FALSE(none.packet_drq);
    EXPECT_FALSE(silent.Line());

    // A chosen opcode fails with the chosen sense.
    setup = {};
    setup.faults.fail_opcode = 0x25;
    setup.faults.fail_sense_key = 4;
    setup.faults.fail_asc = 0x44;
    Bus failing(Cd(20, setup));
    EXPECT_EQ(failing.Packet({0x25}).sense_key(), 4);
    EXPECT_EQ(failing.Sense(), (Sense{4, 0x44, 0}));
    // The fault is tied to one opcode; other commands still work.
    EXPECT_EQ(failing.Packet({0x00}).status, DRDY | DSC);

    // More or fewer bytes than the allocation length.
    for (const int delta : {+6, -6}) {
        sim::PacketSetup s;
        // The delta changes the length of the whole transfer and not of each block: 36 becomes 42
        // or 30, and the two sectors below become 4102 or 4090 bytes although they are cut into
        // small blocks.
        s.faults.data_bytes_delta = delta;
        Bus bus(Cd(20, s));
        const PacketResult r = bus.Packet({0x12, 0, 0, 0, 36, 0});
        EXPECT_EQ(r.data.size(), static_cast<std::size_t>(36 + delta));
        EXPECT_EQ(r.status, DRDY | DSC);
        if (delta > 0) {
            EXPECT_EQ(r.data[36], 0xA5) << "padding past the real data";
        }
        const PacketResult read = bus.Packet(Read10(1, 2), 1000);
        EXPECT_EQ(read.data.size(), static_cast<std::size_t>(4096 + delta));
        // The second sector still starts at byte 2048, so bytes are added or dropped at the end
        // and the data before it keeps its place.
        EXPECT_EQ(Le32(&read.data[2048]), 2u);
    }

    // never_drq: the command stalls after the packet; stay_busy: BSY until
    // DEVICE RESET (which a packet device takes while busy).
    Bus stuck(Cd());
    sim::MutableFaults(stuck.get())->never_drq = true;
    const PacketResult nd = stuck.Packet(Read10(0, 1));
    EXPECT_TRUE(nd.packet_drq);
    ASSERT_FALSE(nd.phases.empty());
    // The command looks finished without having moved data, and since no interrupt comes either, a
    // host waiting for one has to rely on its own timeout.
    EXPECT_EQ(nd.status, DRDY | DSC) << "no DRQ, no ERR";
    EXPECT_FALSE(nd.phases.back().intrq);

    Bus busy(Cd());
    sim::MutableFaults(busy.get())->stay_busy = true;
    busy.Select();
    busy.Command(0xA0);
    busy.clock().Advance(5'000'000);
    EXPECT_EQ(busy.Alt(), BSY);
    // The one command taken while BSY is set; the disk in this state needs a software reset.
    busy.Command(0x08);
    EXPECT_EQ(busy.WaitNotBusy(), 0x00);
    EXPECT_EQ(busy.Reg(kRegCylinderHigh), 0xEB);
}

// A minimal packet device to exercise the core's DSC handling and data-out
// engine directly.
class DscProbe : public sim::PacketDevice {
public:
    DscProbe() : PacketDevice(sim::PacketSetup{}, 1) {}
    const char* Kind() const override { return "probe"; }
    void ChangeMedium(std::unique_ptr<sim::BlockStore>) override {}
    std::uint32_t BlockLength() const override { return 0; }
    // Bytes of the units handed over so far, including the unit that is refused. The test reads it
    // through a raw pointer.
    std::vector<std::uint8_t> received;

protected:
    // Each branch has to end the command in some way: at once with Good or Fail, or later through
    // the data phase it starts.
    void Execute(const std::uint8_t* packet) override
    {
        switch (packet[0]) {
        case 0x01:  // positions for 1000 us, completes at once
            ScheduleDscAfter(1000);
            // Ends the command while the positioning goes on, so the status shows DRDY without
            // DSC.
            Good();
            return;
        case 0x08:  // needs the head in place
            // The data phase is put off until DSC is set again; the host sees the wait as a longer
            // busy time.
            RunWhenDsc([this] {
                const std::uint8_t data[4] = {1, 2, 3, 4};
                SendData(data, 4);
            });
            return;
        case 0x0A:  // takes 5 units of 3 bytes
            // Called once for a unit of 3 bytes; returning false ends the transfer with an error.
            // The size is tested after the bytes are stored: 3, 6 and 9 pass, 12 does not.
            ReceiveUnits(5, 3, [this](std::uint64_t, const std::uint8_t* unit) {
                received.insert(received.end(), unit, unit + 3);
                return received.size() < 12;  // the fourth unit fails
            });
            return;
        default: Fail(5, 0x20, 0);
        }
    }
};

TEST(PacketCore, DscClearsWhilePositioningAndHoldsDataCommands)
{
    Bus bus(std::make_unique<DscProbe>());
    bus.clock().AdvanceTo(100);
    ASSERT_EQ(bus.Packet({0x01}).status, DRDY) << "an immediate command ends with DSC still clear";
    EXPECT_EQ(bus.Alt(), DRDY);
    const std::uint64_t issued = bus.clock().Now();
    const PacketResult r = bus.Packet({0x08});
    // Positioning runs 1000 us from the first command. The bound of 900 leaves room for the time
    // that passed before `issued` was taken.
    EXPECT_GE(bus.clock().Now(), issued + 900) << "the data command waited for DSC";
    EXPECT_EQ(r.data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(r.status, DRDY | DSC);
}

TEST(PacketCore, DataOutUnitsStopAtAFailingUnit)
{
    auto probe = std::make_unique<DscProbe>();
    // Kept to look at the received bytes after the bus has taken over the probe.
    DscProbe* p = probe.get();
    Bus bus(std::move(probe));
    std::vector<std::uint8_t> out(15);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    const PacketResult r = bus.Packet({0x0A}, 8, out);
    ASSERT_GE(r.phases.size(), 2u);
    EXPECT_EQ(r.phases[0].reason, kReasonDataOut);
    // A unit is not split across blocks: 8 bytes hold two units of 3, and the remaining 2 bytes go
    // unused.
    EXPECT_EQ(r.phases[0].bytes, 6) << "whole units within the limit of 8";
    // Twelve bytes because the probe stores the fourth unit before it refuses it. The fifth is not
    // passed on, although the host had data for it.
    EXPECT_EQ(p->received, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(r.sense_key(), 3);
    EXPECT_EQ(bus.Sense(), (Sense{3, 0x0C, 0}));
}

TEST(CdRom, ModeSelectBlockLengthChangesRead10)
{
    struct Case {
        std::uint32_t length;
        std::size_t from;  // where in the raw sector the block starts
    };
    // A raw Mode 1 sector is 12 bytes of sync, 4 of header, 2048 of user data and 288 behind it.
    // So 2340 starts at the header, 2336 at the user data and runs through to the end, and 2352 is
    // everything.
    const Case cases[] = {{2048, 16}, {2336, 16}, {2340, 12}, {2352, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bus bus(Cd());
        ASSERT_EQ(ModeSelect(bus, BlockLengthList(c.length)).status, DRDY | DSC);
        EXPECT_EQ(sim::AsPacketDevice(bus.get())->BlockLength(), c.length);
        const PacketResult r = bus.Packet(Read10(3, 2));
        // The count in the packet stays 2; the block length alone decides how many bytes that is.
        ASSERT_EQ(r.data.size(), 2 * c.length);
        for (std::uint32_t i = 0; i < 2; ++i) {
            const std::vector<std::uint8_t> raw = Mode1Sector(3 + i);
            EXPECT_TRUE(std::equal(raw.begin() + static_cast<long>(c.from),
                                   raw.begin() + static_cast<long>(c.from + c.length),
                                   r.data.begin() + static_cast<long>(i * c.length)))
                << "sector " << 3 + i;
        }
        const PacketResult cap = bus.Packet({0x25});
        // READ CAPACITY follows the selected block length as well, so a host can ask which one is
        // in force.
        EXPECT_EQ(sim::GetBe32(&cap.data[4]), c.length);
    }

    Bus bus(Cd());
    EXPECT_EQ(ModeSelect(bus, BlockLengthList(512)).sense_key(), 5);
    EXPECT_EQ(bus.Sense(), (Sense{5, 0x26, 0}));
    EXPECT_EQ(sim::AsPacketDevice(bus.get())->BlockLength(), 2048u) << "a refused list changes nothing";
    // Pages are checked as well: page 1 with its length, the capabilities
    // page never.
    std::vector<std::uint8_t> list = BlockLengthList(2352);
    // Page 1 with its length of 6 and the six bytes that belong to it.
    list.insert(list.end(), {0x01, 0x06, 0, 5, 0, 0, 0, 0});
    EXPECT_EQ(ModeSelect(bus, list).status, DRDY | DSC);
    list = BlockLengthList(2048);
    list.insert(list.end(), {0x2A, 0x02, 0, 0});
    EXPECT_EQ(ModeSelect(bus, list).sense_key(), 5);
    // The refused list also asked for 2048. The length staying at 2352 shows that a list is
    // checked completely before any part of it is applied.
    EXPECT_EQ(sim::AsPacketDevice(bus.get())->BlockLength(), 2352u);
}

TEST(CdRom, ModeSensePages)
{
    struct Case {
        std::uint8_t page;
        bool long_capabilities;
        std::size_t bytes;  // header included
        std::uint8_t page_length;
    };
    // The sizes are the 8-byte header plus the page, which is its length field plus 2: 0x0A makes
    // 12 bytes. Page 0x3F returns the four pages together, 64 bytes, starting with page 1.
    const Case cases[] = {{0x01, false, 8 + 12, 0x0A},  {0x0D, false, 8 + 8, 0x06},
                          {0x0E, false, 8 + 16, 0x0E},  {0x2A, false, 8 + 20, 0x12},
                          {0x2A, true, 8 + 26, 0x18},   {0x3F, false, 8 + 12 + 8 + 16 + 20, 0x0A}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.page));
        sim::PacketSetup setup;
        setup.long_capabilities_page = c.long_capabilities;
        Bus bus(Cd(20, setup));
        const PacketResult r = bus.Packet({0x5A, 0, c.page, 0, 0, 0, 0, 0x01, 0x00, 0});
        ASSERT_EQ(r.data.size(), c.bytes);
        // The length field does not count its own two bytes. It gives the full size, so a host can
        // see from it whether its buffer was too small.
        EXPECT_EQ(sim::GetBe16(&r.data[0]), c.bytes - 2);
        EXPECT_EQ(r.data[2], 0x01) << "a data disc";
        EXPECT_EQ(sim::GetBe16(&r.data[6]), 0) << "no block descriptor";
        EXPECT_EQ(r.data[8], c.page == 0x3F ? 0x01 : c.page);
        EXPECT_EQ(r.data[9], c.page_length);
        const PacketResult cut = bus.Packet({0x5A, 0, c.page, 0, 0, 0, 0, 0, 10, 0});
        EXPECT_EQ(cut.data.size(), 10u) << "the allocation length cuts the data";
    }
}

TEST(CdRom, ReadCdFieldsAndSectorTypes)
{
    Bus bus(Cd());
    const PacketResult user = bus.Packet(ReadCd(4, 2, 0x10));
    ASSERT_EQ(user.data.size(), 4096u);
    EXPECT_EQ(Le32(&user.data[2048]), 5u);

    // 0xF8 takes all parts and the type asks for Mode 1, so the answer must match the raw sector
    // byte for byte.
    const PacketResult raw = bus.Packet(ReadCd(4, 1, 0xF8, 2));
    EXPECT_EQ(raw.data, Mode1Sector(4));
    EXPECT_EQ(raw.data[12], 0x00);
    // The header holds the address with the 150-frame offset: 4 + 150 = 154 frames, at 75 per
    // second 2 seconds and 4 frames.
    EXPECT_EQ(raw.data[13], 0x02) << "BCD seconds: LBA 4 is 00:02:04";
    EXPECT_EQ(raw.data[14], 0x04);

    // 0x30 is user data plus the 4-byte header; the sync bytes before it are not included.
    const PacketResult header = bus.Packet(ReadCd(4, 1, 0x30));
    EXPECT_EQ(header.data.size(), 4u + 2048);
    EXPECT_TRUE(bus.Packet(ReadCd(4, 3, 0x00)).data.empty()) << "no fields, no data";

    // READ CD MSF: 00:02:06 to 00:02:08 is LBA 6 and 7.
    const PacketResult msf = bus.Packet({0xB9, 0, 0, 0, 2, 6, 0, 2, 8, 0x10, 0, 0});
    // The end address is not read itself, so 00:02:06 to 00:02:08 is two sectors.
    ASSERT_EQ(msf.data.size(), 4096u);
    EXPECT_EQ(Le32(&msf.data[0]), 6u);
    EXPECT_EQ(bus.Packet({0xB9, 0, 0, 0, 2, 8, 0, 2, 6, 0x10, 0, 0}).sense_key(), 5) << "end before start";

    // A raw image is detected and read through the same fields.
    std::vector<std::uint8_t> image;
    for (std::uint32_t lba = 0; lba < 6; ++lba) {
        const std::vector<std::uint8_t> s = Mode1Sector(lba);
        image.insert(image.end(), s.begin(), s.end());
    }
    // No image format is passed, so the device has to work out from the image that its sectors are
    // 2352 bytes.
    Bus raw_bus(sim::MakeCdRom(sim::MakeMemoryStore(image), sim::PacketSetup{}));
    const PacketResult cap = raw_bus.Packet({0x25});
    EXPECT_EQ(cap.data[3], 5) << "six raw sectors";
    const PacketResult cooked = raw_bus.Packet(Read10(2, 1));
    ASSERT_EQ(cooked.data.size(), 2048u);
    // User data cut out of a raw sector has the same stamp as that of a cooked image.
    EXPECT_EQ(Le32(&cooked.data[0]), 2u);
    EXPECT_EQ(raw_bus.Packet(ReadCd(3, 1, 0xF8)).data, Mode1Sector(3));
}

TEST(CdRom, AudioImagesAnswerOnlyCdda)
{
    sim::PacketSetup setup;
    setup.audio = true;
    std::vector<std::uint8_t> audio(2352 * 4);
    // Fills each sector with its own value, 0x40 plus its number, since audio data has no stamp to
    // go by.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i / 2352 + 0x40);
    Bus bus(sim::MakeCdRom(sim::MakeMemoryStore(audio), setup));
    const PacketResult r = bus.Packet(ReadCd(1, 2, 0x10, 1));
    // On an audio track the user data is the whole sector of 2352 bytes, though the fields byte is
    // the same 0x10 as for a data sector.
    ASSERT_EQ(r.data.size(), 2u * 2352);
    EXPECT_EQ(r.data[0], 0x41);
    EXPECT_EQ(r.data[2352], 0x42);
    EXPECT_EQ(bus.Packet(Read10(0, 1)).sense_key(), 5);
    EXPECT_EQ(bus.Sense(), (Sense{5, 0x64, 0}));
    EXPECT_EQ(bus.Packet(ReadCd(0, 1, 0x10, 2)).sense_key(), 5) << "Mode 1 expected on an audio track";
    const PacketResult toc = bus.Packet({0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0});
    // Control bits 0x04 mark a data track; they are missing here and present in the 0x14 of a data
    // disc.
    EXPECT_EQ(toc.data[5], 0x10) << "an audio track";
}

TEST(CdRom, ReadTocDescribesOneDataTrack)
{
    Bus bus(Cd(1000));
    const PacketResult lba = bus.Packet({0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0});
    // A header of 4 bytes and two descriptors of 8, one for track 1 and one for the lead-out.
    ASSERT_EQ(lba.data.size(), 20u);
    EXPECT_EQ(sim::GetBe16(&lba.data[0]), 18);
    EXPECT_EQ(lba.data[2], 1);
    EXPECT_EQ(lba.data[3], 1);
    EXPECT_EQ(lba.data[5], 0x14);
    EXPECT_EQ(lba.data[6], 1);
    EXPECT_EQ(sim::GetBe32(&lba.data[8]), 0u);
    EXPECT_EQ(lba.data[14], 0xAA);
    // The lead-out starts right after the last sector, so this is the size of the disc in sectors.
    EXPECT_EQ(sim::GetBe32(&lba.data[16]), 1000u);

    // Starting at 0xAA skips track 1, which leaves the header and one descriptor, 12 bytes.
    const PacketResult msf = bus.Packet({0x43, 0x02, 0, 0, 0, 0, 0xAA, 0, 0xFF, 0});
    ASSERT_EQ(msf.data.size(), 12u) << "lead-out only";
    // 1000 + 150 frames = 00:15:25
    EXPECT_EQ(msf.data[9], 0);
    // 1150 frames are 15 seconds of 75 frames and 25 more.
    EXPECT_EQ(msf.data[10], 15);
    EXPECT_EQ(msf.data[11], 25);
}

TEST(CdRom, ReadTocFullTocDescribesTheSession)
{
    for (const bool msf_bit : {false, true}) {
        SCOPED_TRACE(msf_bit ? "MSF bit set" : "MSF bit clear");
        // Run with and without the MSF bit and compared with the same bytes, as this format does
        // not depend on the bit.
        Bus bus(Cd(1000));
        const PacketResult full = bus.Packet({0x43, static_cast<std::uint8_t>(msf_bit ? 0x02 : 0), 0x02, 0, 0, 0, 0, 0, 0xFF, 0});
        ASSERT_EQ(full.data.size(), 4u + 4 * 11);
        // The length leaves out its own two bytes: the two session numbers and four descriptors of
        // 11 make 46.
        EXPECT_EQ(sim::GetBe16(&full.data[0]), 2 + 4 * 11);
        EXPECT_EQ(full.data[2], 1) << "first session";
        EXPECT_EQ(full.data[3], 1) << "last session";
        // session, ADR/control, TNO, POINT, ..., PMIN PSEC PFRAME: always MSF.
        const std::vector<std::vector<std::uint8_t>> expected = {
            {1, 0x14, 0, 0xA0, 0, 0, 0, 0, 1, 0x00, 0},  // first track 1, CD-ROM disc
            {1, 0x14, 0, 0xA1, 0, 0, 0, 0, 1, 0, 0},     // last track 1
            {1, 0x14, 0, 0xA2, 0, 0, 0, 0, 0, 15, 25},   // lead-out at 1000 + 150 frames
            {1, 0x14, 0, 0x01, 0, 0, 0, 0, 0, 2, 0},     // track 1 at 00:02:00
        };
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(std::vector<std::uint8_t>(full.data.begin() + 4 + 11 * i, full.data.begin() + 15 + 11 * i), expected[i])
                << "descriptor " << i;
    }
    Bus bus(Cd(1000));
    // 15 bytes are the header and exactly one descriptor.
    EXPECT_EQ(bus.Packet({0x43, 0, 0x02, 0, 0, 0, 0, 0, 0x0F, 0}).data.size(), 15u) << "cut to the allocation length";
    EXPECT_EQ(bus.Packet({0x43, 0, 0x02, 0, 0, 0, 2, 0, 0xFF, 0}).sense_key(), 5) << "there is no session 2";
    EXPECT_EQ(bus.Sense(), (Sense{5, 0x24, 0}));
}

TEST(CdRom, EjectIsRefusedWhilePrevented)
{
    Bus bus(Cd());
    ASSERT_EQ(bus.Packet({0x1E, 0, 0, 0, 1, 0}).status, DRDY | DSC);
    const PacketResult capabilities = bus.Packet({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 0xFF, 0});
    EXPECT_EQ(capabilities.data[8 + 6] & 0x02, 0x02) << "lock state shown";
    // 0x02 asks for an eject, and 0x03 further down loads the medium again.
    EXPECT_EQ(bus.Packet({0x1B, 0, 0, 0, 0x02, 0}).sense_key(), 5);
    EXPECT_EQ(bus.Sense(), (Sense{5, 0x53, 0x02}));
    EXPECT_EQ(bus.Packet({0x00}).status, DRDY | DSC) << "still loaded";

    ASSERT_EQ(bus.Packet({0x1E, 0, 0, 0, 0, 0}).status, DRDY | DSC);
    ASSERT_EQ(bus.Packet({0x1B, 0, 0, 0, 0x02, 0}).status, DRDY | DSC);
    // Just the eject has been allowed; the drive itself goes on answering and says that it has no
    // medium.
    EXPECT_EQ(bus.Packet({0x00}).sense_key(), 2);
    EXPECT_EQ(bus.Sense(), (Sense{2, 0x3A, 0}));
    const PacketResult empty = bus.Packet({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 0xFF, 0});
    EXPECT_EQ(empty.data[2], 0x70) << "no disc";

    ASSERT_EQ(bus.Packet({0x1B, 0, 0, 0, 0x03, 0}).status, DRDY | DSC);
    EXPECT_EQ(bus.Packet({0x00}).sense_key(), 6) << "loading is a medium change";
    // The command before this one has used up the attention, and without a ready delay in the
    // setup the drive is ready at once.
    EXPECT_EQ(bus.Packet({0x00}).status, DRDY | DSC);
}

TEST(OpticalDrive, WritesAndReadsBlocksInPlace)
{
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(NumberedImage(64));
    // Writes go straight to the shared bytes, so the test can compare the image itself and not
    // just what the drive reads back.
    Bus bus(sim::MakeOpticalDrive(std::make_unique<SharedStore>(bytes), sim::PacketSetup{}, 512));
    const PacketResult cap = bus.Packet({0x25});
    EXPECT_EQ(sim::GetBe32(&cap.data[0]), 63u);
    EXPECT_EQ(sim::GetBe32(&cap.data[4]), 512u);

    std::vector<std::uint8_t> out(3 * 512);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xF0 ^ i);
    const PacketResult w = bus.Packet({0x2A, 0, 0, 0, 0, 10, 0, 0, 3, 0}, 1024, out);
    EXPECT_EQ(w.status, DRDY | DSC);
    // 1536 bytes with a limit of 1024 are one block of 1024 and one of 512, followed by the status
    // phase.
    ASSERT_EQ(w.phases.size(), 3u);
    EXPECT_EQ(w.phases[0].reason, kReasonDataOut);
    EXPECT_EQ(w.phases[0].bytes, 1024);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes->begin() + 10 * 512));
    // Block 13 is the first one after the write and still has its stamp.
    EXPECT_EQ((*bytes)[13 * 512], 13);
    EXPECT_EQ(bus.Packet({0x28, 0, 0, 0, 0, 10, 0, 0, 3, 0}).data, out);

    EXPECT_EQ(bus.Packet({0x08, 0, 0, 1, 1, 0}).sense_key(), 5) << "READ(6) is not an ATAPI command";
    EXPECT_EQ(bus.Sense(), (Sense{5, 0x20, 0}));
    // Block 63 is the last one. The write would need one block more and is refused.
    EXPECT_EQ(bus.Packet({0x2A, 0, 0, 0, 0, 63, 0, 0, 2, 0}).sense_key(), 5);
    EXPECT_EQ(ModeSelect(bus, BlockLengthList(2048)).sense_key(), 5) << "the medium's block size only";
    EXPECT_EQ(ModeSelect(bus, BlockLengthList(512)).status, DRDY | DSC);

    // The same bytes as a second, write-protected medium, now seen as 16 blocks of 2048.
    Bus ro(sim::MakeOpticalDrive(std::make_unique<SharedStore>(bytes, true), sim::PacketSetup{}, 2048));
    // Key 7 is data protect. A host can also learn of the protection beforehand from the mode
    // header checked below.
    EXPECT_EQ(ro.Packet({0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 0xFFFE, out).sense_key(), 7);
    EXPECT_EQ(ro.Sense(), (Sense{7, 0x27, 0}));
    const PacketResult sense = ro.Packet({0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 0xFF, 0});
    EXPECT_EQ(sense.data[3], 0x80) << "write protected";
}

}  // namespace
