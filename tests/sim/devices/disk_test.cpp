// The shared ATA core and the ATA disk model at register level.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bus.h"
#include "sim/devices/devices.h"

using namespace devtest;
using sim::kRegCylinderHigh;
using sim::kRegCylinderLow;
using sim::kRegDriveHead;
using sim::kRegError;
using sim::kRegSectorCount;
using sim::kRegSectorNumber;
using sim::kRegStatus;

namespace {

// UNC and WP are the same bit, 0x40, and the command decides which one is meant: sector reads and
// READ VERIFY report UNC, while GET MEDIA STATUS (0xDA) reports WP. A bare 0x40 in the error
// register says nothing without the command that produced it.
constexpr std::uint8_t ABRT = 0x04, IDNF = 0x10, UNC = 0x40, NM = 0x02, MCR = 0x08, MC = 0x20, WP = 0x40;

// 4 heads of 10 sectors make 40 sectors per cylinder, so expected CHS values can be worked out by
// hand: 400 sectors are 10 cylinders. Tests change the returned copy before handing it to Disk.
sim::DiskSetup SmallDisk()
{
    sim::DiskSetup setup;
    setup.heads = 4;
    setup.sectors = 10;
    return setup;
}

// The image is stamped with sector numbers, so the first four bytes of a sector tell which LBA it
// came from. The read tests compare those stamps instead of whole sectors. The device takes over
// the store.
std::unique_ptr<sim::AtaBusDevice> Disk(std::size_t sectors = 400, sim::DiskSetup setup = SmallDisk())
{
    return sim::MakeAtaDisk(sim::MakeMemoryStore(NumberedImage(sectors)), setup);
}

// Task file of a sector command, LBA form.
void Lba(Bus& bus, std::uint32_t lba, std::uint8_t count)
{
    // The count goes out unchanged, so 0 stands for 256 sectors as the ATA register defines it.
    bus.Set(kRegSectorCount, count);
    bus.Set(kRegSectorNumber, static_cast<std::uint8_t>(lba));
    bus.Set(kRegCylinderLow, static_cast<std::uint8_t>(lba >> 8));
    bus.Set(kRegCylinderHigh, static_cast<std::uint8_t>(lba >> 16));
    // 0xE0 is the fixed 0xA0 pattern for device 0 plus the LBA bit 0x40; address bits 27:24 fill
    // the low nibble. The LBA must stay below 2^28, or its upper bits would run into the device
    // and LBA bits. LBA 0x123 is written as 0x23, 0x01, 0x00 and 0xE0.
    bus.Select(static_cast<std::uint8_t>(0xE0 | (lba >> 24)));
}

// Task file of a sector command in CHS form. Sectors count from 1, heads and cylinders from 0, so
// the first sector of a disk is 0/0/1.
void Chs(Bus& bus, std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector, std::uint8_t count)
{
    bus.Set(kRegSectorCount, count);
    bus.Set(kRegSectorNumber, sector);
    bus.Set(kRegCylinderLow, static_cast<std::uint8_t>(cylinder));
    bus.Set(kRegCylinderHigh, static_cast<std::uint8_t>(cylinder >> 8));
    // The LBA bit stays clear here, which is what makes the device read the registers as CHS. The
    // head must fit in four bits; a larger one would change the device bit.
    bus.Select(static_cast<std::uint8_t>(0xA0 | head));
}

// Runs a non-data command; returns {status, error}.
std::pair<std::uint8_t, std::uint8_t> NonData(Bus& bus, std::uint8_t command)
{
    bus.Command(command);
    bus.WaitNotBusy();
    // The line has to be looked at before the status read below, because that read clears INTRQ.
    EXPECT_TRUE(bus.Line()) << "non-data command ends with INTRQ";
    const std::uint8_t s = bus.Reg(kRegStatus);
    return {s, bus.Reg(kRegError)};
}

// Reads the sectors of a PIO data-in command block by block; returns the
// first LBA stamp of each sector read, and the block sizes (sectors).
struct ReadResult {
    // First 32-bit little-endian word of each sector read, which is the LBA in a numbered image.
    std::vector<std::uint32_t> stamps;
    // Sectors moved per DRQ block, so there is one entry for each data interrupt.
    std::vector<int> blocks;
    // Taken once the device is neither busy nor asking for data. Both stay 0 if the block limit of
    // ReadAll runs out first.
    std::uint8_t status = 0, error = 0;
    // Tells a good end from a failed one: a data-in command that succeeds raises no interrupt
    // after its last block, one that stops on an error does.
    bool interrupt_after_last = false;
};
// Serves failing commands too: if the first poll shows no DRQ, the result has no stamps and no
// blocks, just the final status and error. The caller must have filled the task file beforehand.
ReadResult ReadAll(Bus& bus, std::uint8_t command)
{
    ReadResult r;
    bus.Command(command);
    // The bound keeps a device that goes on offering blocks from hanging the test. A command moves
    // at most 256 sectors, so 1000 passes are plenty for a correct one.
    for (int i = 0; i < 1000; ++i) {
        const std::uint8_t alt = bus.WaitNotBusy();
        if (!(alt & DRQ)) {
            // Sampled ahead of the status read, which would drop the line and make this value
            // false in every case.
            r.interrupt_after_last = bus.Line();
            r.status = bus.Reg(kRegStatus);
            r.error = bus.Reg(kRegError);
            return r;
        }
        EXPECT_TRUE(bus.Line()) << "every data-in block comes with INTRQ";
        // Acknowledges this block's interrupt. Without it the line would still be up at the next
        // block and the check above would prove nothing.
        bus.Reg(kRegStatus);
        int sectors = 0;
        // The block size is not computed but observed: DRQ is looked at again after each 512-byte
        // sector, and the block is over when it falls. With a multiple count of 2, five sectors
        // show up as 2, 2 and 1.
        while (bus.Alt() & DRQ) {
            const std::vector<std::uint8_t> sector = bus.ReadBytes(512);
            r.stamps.push_back(Le32(sector.data()));
            ++sectors;
        }
        r.blocks.push_back(sectors);
    }
    return r;
}

// Runs the same reset on three device kinds, since the reset belongs to the shared core while the
// signature belongs to the device. A disk answers 0x00/0x00 and is ready at once (0x50 is DRDY and
// DSC); packet devices answer 0x14/0xEB with a status of 0.
TEST(AtaCore, SoftwareResetShowsBusyThenEachSignature)
{
    struct Case {
        const char* name;
        std::unique_ptr<sim::AtaBusDevice> device;
        std::uint8_t low, high, status;
    };
    sim::PacketSetup packet;
    Case cases[] = {
        {"disk", Disk(), 0x00, 0x00, 0x50},
        {"cd", sim::MakeCdRom(sim::MakeMemoryStore(std::vector<std::uint8_t>(2048 * 4)), packet), 0x14, 0xEB, 0x00},
        {"optical", sim::MakeOpticalDrive(sim::MakeMemoryStore(std::vector<std::uint8_t>(2048 * 4)), packet), 0x14,
         0xEB, 0x00},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case gives up its device here, so c.device is empty for the rest of the pass.
        Bus bus(std::move(c.device));
        bus.Set(kRegCylinderLow, 0x55);  // something to be overwritten
        // 0x0C holds SRST (0x04) and leaves nIEN (0x02) clear. With interrupts enabled, the check
        // at the end that the line is low really shows that the reset raised none.
        bus.dev().WriteDeviceControl(0x0C);
        bus.clock().Advance(50000);
        EXPECT_EQ(bus.Alt(), BSY) << "busy while SRST is held";
        bus.dev().WriteDeviceControl(0x08);
        // 1999 plus 1 pins the busy time at 2000 us, counted from the release of SRST. The 50000
        // us during which SRST was held do not count towards it.
        bus.clock().Advance(1999);
        EXPECT_EQ(bus.Alt(), BSY) << "busy for reset_busy_us after SRST clears";
        bus.clock().Advance(1);
        EXPECT_EQ(bus.Alt(), c.status);
        EXPECT_EQ(bus.Reg(kRegSectorCount), 1);
        EXPECT_EQ(bus.Reg(kRegSectorNumber), 1);
        EXPECT_EQ(bus.Reg(kRegCylinderLow), c.low);
        EXPECT_EQ(bus.Reg(kRegCylinderHigh), c.high);
        EXPECT_FALSE(bus.Line()) << "a reset raises no interrupt";
    }
}

TEST(AtaCore, DeviceResetRestoresPacketSignatureButDiskAbortsIt)
{
    Bus cd(sim::MakeCdRom(sim::MakeMemoryStore(std::vector<std::uint8_t>(2048 * 4)), sim::PacketSetup{}));
    // A completed command turns DRDY on, so that the status of 0x00 after the reset is a visible
    // change.
    ASSERT_FALSE(cd.Identify(0xA1).empty());
    EXPECT_EQ(cd.Alt() & DRDY, DRDY) << "DRDY after a command";
    cd.Select();
    // Overwrites half of the signature; the 0x14 read back later can then only come from the
    // reset.
    cd.Set(kRegCylinderLow, 0x00);
    cd.Command(0x08);
    EXPECT_EQ(cd.Alt(), BSY);
    cd.WaitNotBusy();
    EXPECT_EQ(cd.Alt(), 0x00);
    EXPECT_EQ(cd.Reg(kRegCylinderLow), 0x14);
    EXPECT_EQ(cd.Reg(kRegCylinderHigh), 0xEB);
    // DEVICE RESET ends without an interrupt on a packet device, which is why NonData, with its
    // INTRQ check, is used for the disk alone.
    EXPECT_FALSE(cd.Line());

    Bus disk(Disk());
    disk.Select();
    // The disk treats 0x08 as a command it does not have: it ends with ABRT and, as NonData
    // checks, with an interrupt.
    const auto [status, error] = NonData(disk, 0x08);
    EXPECT_EQ(status, DRDY | DSC | ERR);
    EXPECT_EQ(error, ABRT);
}

TEST(AtaCore, IntrqClearsOnStatusReadOrCommandButNotOnAltStatus)
{
    Bus bus(Disk());
    bus.Select();
    bus.Set(kRegSectorCount, 2);
    bus.Command(0xC6);
    EXPECT_EQ(bus.Alt(), BSY);
    EXPECT_FALSE(bus.Line()) << "no interrupt while busy";
    // An absolute time that equals the busy time because the clock still stands at 0 here.
    EXPECT_EQ(bus.dev().NextEventTime(), 20u) << "BSY for command_busy_us";
    bus.clock().AdvanceTo(20);
    EXPECT_TRUE(bus.Line());
    for (int i = 0; i < 3; ++i) bus.Alt();
    EXPECT_TRUE(bus.Line()) << "alternate status leaves INTRQ alone";

    // nIEN masks the line without losing the pending interrupt.
    bus.dev().WriteDeviceControl(0x0A);
    // 0x0A is the previous control value plus nIEN. The device keeps the pending state apart from
    // the mask, so the line comes back as soon as 0x08 is written, with no new event.
    EXPECT_FALSE(bus.Line());
    bus.dev().WriteDeviceControl(0x08);
    EXPECT_TRUE(bus.Line());

    EXPECT_EQ(bus.Reg(kRegStatus), DRDY | DSC);
    EXPECT_FALSE(bus.Line()) << "status read clears INTRQ";

    // A new command clears a pending interrupt as well.
    bus.Command(0xC6);
    bus.WaitNotBusy();
    ASSERT_TRUE(bus.Line());
    bus.Command(0xC6);
    // The line falls with the command write itself: no time has passed and the status was not read
    // in between.
    EXPECT_FALSE(bus.Line());
}

TEST(AtaCore, Device1IsAbsentAndBusyHidesTheTaskFile)
{
    Bus bus(Disk());
    bus.Select();
    bus.Set(kRegCylinderLow, 0x12);
    // 0xB0 sets the device bit 0x10. With no device 1 on the bus, its registers read as 0.
    bus.Select(0xB0);
    EXPECT_EQ(bus.Alt(), 0);
    EXPECT_EQ(bus.Reg(kRegCylinderLow), 0);
    bus.Command(0xEC);  // nobody answers
    bus.Select();
    // Ready rather than busy shows that device 0 did not pick up the command written while device
    // 1 was selected.
    EXPECT_EQ(bus.Alt(), DRDY | DSC);
    EXPECT_EQ(bus.Reg(kRegCylinderLow), 0x12) << "the task file is shared";

    bus.Command(0xEC);
    EXPECT_EQ(bus.Reg(kRegCylinderLow), BSY) << "while BSY every register reads as status";
    bus.Set(kRegCylinderLow, 0x77);  // ignored while busy
    bus.WaitNotBusy();
    // 0x12 and not 0x77: the write during BSY was dropped, not held back until the command ended.
    EXPECT_EQ(bus.Reg(kRegCylinderLow), 0x12);
}

TEST(AtaDisk, IdentifyDeviceWordLayout)
{
    sim::DiskSetup setup = SmallDisk();
    setup.identity = {"ACME DISK 123", "2.5a", "SN42"};
    setup.max_multiple = 8;
    Bus bus(Disk(400, setup));
    const std::vector<std::uint16_t> w = bus.Identify(0xEC);
    ASSERT_EQ(w.size(), 256u);
    EXPECT_EQ(w[0], 0x0040);
    EXPECT_EQ(w[1], 10);  // 400 / (4 * 10)
    EXPECT_EQ(w[3], 4);
    EXPECT_EQ(w[6], 10);
    // ATA strings put the first character of a pair in the high byte. The model field runs from
    // word 27 to 46, so the 13th character, '3', lands in the high byte of word 33 with a space
    // below it.
    EXPECT_EQ(w[27], ('A' << 8) | 'C');
    EXPECT_EQ(w[28], ('M' << 8) | 'E');
    EXPECT_EQ(w[33], ('3' << 8) | ' ');
    EXPECT_EQ(w[46], 0x2020) << "space padded";
    EXPECT_EQ(w[23], ('2' << 8) | '.');
    EXPECT_EQ(w[10], ('S' << 8) | 'N');
    // The low byte is max_multiple, 8 here.
    EXPECT_EQ(w[47], 0x8008);
    EXPECT_EQ(w[49] & 0x0200, 0x0200);
    // Bit 0 declares words 54 to 58, the current geometry and its capacity, as valid.
    EXPECT_EQ(w[53] & 1, 1);
    EXPECT_EQ(w[54], 10);
    EXPECT_EQ(w[55], 4);
    EXPECT_EQ(w[56], 10);
    // Two-word numbers carry the low word first. The shift binds tighter than the or, so no
    // parentheses are needed.
    EXPECT_EQ(w[57] | w[58] << 16, 400);
    EXPECT_EQ(w[60] | w[61] << 16, 400);
    EXPECT_EQ(bus.Alt(), DRDY | DSC) << "DRQ clears after the 256 words";
    EXPECT_FALSE(bus.Line()) << "no interrupt after the last block";

    // A removable disk without LBA.
    setup.removable = true;
    setup.lba = false;
    Bus removable(Disk(400, setup));
    const std::vector<std::uint16_t> r = removable.Identify(0xEC);
    ASSERT_EQ(r.size(), 256u);
    EXPECT_EQ(r[0], 0x0080);
    EXPECT_EQ(r[49] & 0x0200, 0);
    // Without LBA there is no LBA capacity to report, so both words are 0 although the image is as
    // large as before.
    EXPECT_EQ(r[60] | r[61] << 16, 0);

    // IDENTIFY PACKET DEVICE is not a disk's command.
    EXPECT_TRUE(bus.Identify(0xA1).empty());
    EXPECT_EQ(bus.Reg(kRegError), ABRT);
}

TEST(AtaDisk, SetMultipleAcceptsPowersOfTwoUpToTheLimit)
{
    struct Case {
        std::uint8_t count;
        bool accepted;
    };
    // 0 turns multiple mode off and is a valid request. 12 fails as no power of two, and 32 fails
    // because it is above the limit of 16, which this setup leaves at its default.
    const Case cases[] = {{0, true}, {1, true}, {2, true}, {16, true}, {3, false}, {12, false}, {32, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.count));
        Bus bus(Disk());
        sim::DiskControl* disk = sim::AsDisk(bus.get());
        bus.Select();
        // Starts from 4, a count that is in none of the cases, so a refused request that changed
        // the setting would be noticed.
        bus.Set(kRegSectorCount, 4);
        ASSERT_EQ(NonData(bus, 0xC6).second, 0);
        bus.Set(kRegSectorCount, c.count);
        const auto [status, error] = NonData(bus, 0xC6);
        EXPECT_EQ(status & ERR, c.accepted ? 0 : ERR);
        EXPECT_EQ(error, c.accepted ? 0 : ABRT);
        EXPECT_EQ(disk->multiple_count(), c.accepted ? c.count : 4) << "a refused count keeps the old one";
        // Bit 8 marks the setting in the low byte as valid. After a refused count the word is
        // 0x0104.
        EXPECT_EQ(bus.Identify(0xEC)[59], 0x0100 | disk->multiple_count());
    }
}

TEST(AtaDisk, ReadMultipleMovesBlocksOfTheMultipleCount)
{
    Bus bus(Disk());
    bus.Select();
    Lba(bus, 7, 5);
    // Multiple mode is off on a new disk, and the command is refused before any data moves.
    ReadResult off = ReadAll(bus, 0xC4);
    EXPECT_EQ(off.error, ABRT) << "READ MULTIPLE without multiple mode";
    EXPECT_TRUE(off.stamps.empty());

    bus.Set(kRegSectorCount, 2);
    ASSERT_EQ(NonData(bus, 0xC6).second, 0);
    // The task file must be written again, because the SET MULTIPLE MODE request above left its
    // own value in the sector count.
    Lba(bus, 7, 5);
    const ReadResult r = ReadAll(bus, 0xC4);
    EXPECT_EQ(r.blocks, (std::vector<int>{2, 2, 1}));
    EXPECT_EQ(r.stamps, (std::vector<std::uint32_t>{7, 8, 9, 10, 11}));
    EXPECT_EQ(r.status, DRDY | DSC);
    EXPECT_FALSE(r.interrupt_after_last);
    // 7 + 5 - 1 = 11: the address stops on the last sector moved and not one past it.
    EXPECT_EQ(bus.Reg(kRegSectorNumber), 11) << "the task file ends at the last sector";

    Lba(bus, 3, 3);
    // READ SECTORS keeps to one sector per block even while a multiple count of 2 is set.
    const ReadResult single = ReadAll(bus, 0x20);
    EXPECT_EQ(single.blocks, (std::vector<int>{1, 1, 1}));
}

TEST(AtaDisk, ChsFollowsTheGeometryOfInitializeDeviceParameters)
{
    Bus bus(Disk(2000));
    sim::DiskControl* disk = sim::AsDisk(bus.get());
    // Before INITIALIZE DEVICE PARAMETERS: the default 4 heads, 10 sectors.
    Chs(bus, 2, 3, 5, 1);
    // LBA = (cylinder * heads + head) * sectors + sector - 1, so 2/3/5 is (2 * 4 + 3) * 10 + 4 =
    // 114.
    EXPECT_EQ(ReadAll(bus, 0x20).stamps, std::vector<std::uint32_t>{(2 * 4 + 3) * 10 + 4});

    // 8 heads (drive/head low nibble 7), 17 sectors per track.
    bus.Set(kRegSectorCount, 17);
    bus.Select(0x07);
    ASSERT_EQ(NonData(bus, 0x91).second, 0);
    EXPECT_EQ(disk->current_heads(), 8);
    EXPECT_EQ(disk->current_sectors(), 17);
    const std::vector<std::uint16_t> w = bus.Identify(0xEC);
    EXPECT_EQ(w[55], 8);
    EXPECT_EQ(w[56], 17);
    // 2000 / 136 gives 14 whole cylinders, or 1904 sectors. The 96 sectors left over do not count
    // in the CHS capacity.
    EXPECT_EQ(w[54], 2000 / (8 * 17));
    EXPECT_EQ(w[57] | w[58] << 16, (2000 / (8 * 17)) * 8 * 17);
    EXPECT_EQ(w[3], 4) << "the default geometry stays";

    Chs(bus, 2, 3, 5, 1);
    EXPECT_EQ(ReadAll(bus, 0x20).stamps, std::vector<std::uint32_t>{(2 * 8 + 3) * 17 + 4});
    // The same sector by LBA, 327: changing the geometry moves CHS addresses but leaves LBA
    // addressing alone.
    Lba(bus, (2 * 8 + 3) * 17 + 4, 1);
    EXPECT_EQ(ReadAll(bus, 0x20).stamps, std::vector<std::uint32_t>{(2 * 8 + 3) * 17 + 4});

    // Addresses outside the geometry.
    struct Bad {
        std::uint16_t cylinder;
        std::uint8_t head, sector;
    };
    // In order: sector 0 where counting starts at 1, sector 18 of 17, head 8 where 7 is the last,
    // cylinder 14 where 13 is the last. Cylinder 14 would start at LBA 1904, which the image does
    // have, so the geometry sets this limit and not the image size.
    for (const Bad& b : {Bad{0, 0, 0}, Bad{0, 0, 18}, Bad{0, 8, 1}, Bad{14, 0, 1}}) {
        Chs(bus, b.cylinder, b.head, b.sector, 1);
        EXPECT_EQ(ReadAll(bus, 0x20).error, IDNF) << b.cylinder << "/" << int(b.head) << "/" << int(b.sector);
    }

    // Zero sectors per track is refused and changes nothing.
    bus.Set(kRegSectorCount, 0);
    // Head nibble 3 would ask for 4 heads; still seeing 8 afterwards shows that no part of the
    // refused request was applied.
    bus.Select(0x03);
    EXPECT_EQ(NonData(bus, 0x91).second, ABRT);
    EXPECT_EQ(disk->current_heads(), 8);
}

TEST(AtaDisk, LbaOnADiskWithoutLbaIsAborted)
{
    sim::DiskSetup setup = SmallDisk();
    setup.lba = false;
    Bus bus(Disk(400, setup));
    // Sector 1 exists, so what gets refused is the form of the address and not its value.
    Lba(bus, 1, 1);
    EXPECT_EQ(ReadAll(bus, 0x20).error, ABRT);
}

TEST(AtaDisk, WriteRaisesNoInterruptBeforeItsFirstBlock)
{
    // The test keeps its own reference to the bytes, so it can look at the image underneath the
    // device. Both passes work on the same image.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(NumberedImage(100));
    for (const bool multiple : {false, true}) {
        SCOPED_TRACE(multiple ? "WRITE MULTIPLE" : "WRITE SECTORS");
        Bus bus(sim::MakeAtaDisk(std::make_unique<SharedStore>(bytes), SmallDisk()));
        bus.Select();
        if (multiple) {
            bus.Set(kRegSectorCount, 2);
            ASSERT_EQ(NonData(bus, 0xC6).second, 0);
        }
        Lba(bus, 20, 3);
        bus.Command(multiple ? 0xC5 : 0x30);
        EXPECT_EQ(bus.Alt(), BSY);
        const std::vector<int> expect_blocks = multiple ? std::vector<int>{2, 1} : std::vector<int>{1, 1, 1};
        for (std::size_t b = 0; b < expect_blocks.size(); ++b) {
            const std::uint8_t s = bus.WaitNotBusy();
            ASSERT_EQ(s & DRQ, DRQ) << "block " << b;
            // The host knows it has to send the first block, so DRQ alone announces that one. The
            // line is checked before the status read that clears it for the next block.
            EXPECT_EQ(bus.Line(), b != 0) << "INTRQ only from the second block on";
            bus.Reg(kRegStatus);
            // Every block has its own fill byte, 0xC0 plus its number, so the image shows
            // afterwards which block a sector came from.
            std::vector<std::uint8_t> data(512 * expect_blocks[b], static_cast<std::uint8_t>(0xC0 + b));
            bus.WriteBytes(data.data(), data.size());
            EXPECT_EQ(bus.Alt(), BSY) << "busy after each block";
        }
        bus.WaitNotBusy();
        EXPECT_TRUE(bus.Line()) << "INTRQ at the end";
        EXPECT_EQ(bus.Reg(kRegStatus), DRDY | DSC);
        EXPECT_EQ((*bytes)[20 * 512], 0xC0);
        // Sector 22 is the third block of WRITE SECTORS but belongs to the second block of WRITE
        // MULTIPLE, hence the two values.
        EXPECT_EQ((*bytes)[22 * 512 + 511], multiple ? 0xC1 : 0xC2);
        EXPECT_EQ((*bytes)[23 * 512], 23) << "nothing beyond the command";
    }
}

TEST(AtaDisk, SectorErrorsReportTheirBits)
{
    sim::DiskSetup setup = SmallDisk();
    setup.bad_sectors = {12};
    Bus bus(Disk(100, setup));

    // Data before the bad sector is delivered, then ERR with UNC and the
    // task file at the failing sector.
    Lba(bus, 10, 4);
    const ReadResult r = ReadAll(bus, 0x20);
    EXPECT_EQ(r.stamps, (std::vector<std::uint32_t>{10, 11}));
    EXPECT_EQ(r.status, DRDY | DSC | ERR);
    EXPECT_EQ(r.error, UNC);
    EXPECT_TRUE(r.interrupt_after_last);
    EXPECT_EQ(bus.Reg(kRegSectorNumber), 12);

    // READ VERIFY finds it too; past the end is IDNF; count 0 means 256.
    struct Case {
        std::uint32_t lba;
        std::uint8_t count;
        std::uint8_t error;
    };
    // Sector 12 is bad and 99 is the last one. {0, 12} stops just short of the bad sector and {0,
    // 13} reaches it; {13, 87} ends exactly at 99 and {13, 88} goes one too far. Count 0 asks for
    // 256 sectors, more than this disk has.
    const Case cases[] = {{0, 12, 0}, {0, 13, UNC}, {13, 87, 0}, {13, 88, IDNF}, {100, 1, IDNF}, {13, 0, IDNF}};
    for (const Case& c : cases) {
        Lba(bus, c.lba, c.count);
        EXPECT_EQ(NonData(bus, 0x40).second, c.error) << c.lba << "+" << int(c.count);
    }
    // A disk of more than 256 sectors, so that a count of 0 can succeed.
    Bus big(Disk(300));
    Lba(big, 0, 0);
    EXPECT_EQ(NonData(big, 0x40).second, 0);
    Lba(big, 0, 0);
    EXPECT_EQ(ReadAll(big, 0x20).stamps.size(), 256u) << "sector count 0 reads 256 sectors";
}

TEST(AtaDisk, RemovableMediaStatusAndLocking)
{
    sim::DiskSetup setup = SmallDisk();
    setup.removable = true;
    Bus bus(Disk(100, setup));
    sim::DiskControl* disk = sim::AsDisk(bus.get());
    bus.Select();

    EXPECT_EQ(NonData(bus, 0xDA).second, 0);
    // The button does not take the medium out; it posts a request that the next GET MEDIA STATUS
    // reports as MCR. The host then decides whether to eject.
    disk->PressEject();
    EXPECT_EQ(NonData(bus, 0xDA).second, MCR);
    EXPECT_EQ(NonData(bus, 0xDA).second, 0) << "MCR is reported once";

    EXPECT_EQ(NonData(bus, 0xDE).second, 0);
    EXPECT_TRUE(disk->locked());
    EXPECT_EQ(NonData(bus, 0xED).second, ABRT) << "no eject while locked";
    EXPECT_EQ(NonData(bus, 0xDF).second, 0);
    EXPECT_EQ(NonData(bus, 0xED).second, 0);

    // After the eject, media status, reads and locking all answer NM.
    EXPECT_EQ(NonData(bus, 0xDA).second, NM);
    Lba(bus, 0, 1);
    EXPECT_EQ(ReadAll(bus, 0x20).error, NM);
    EXPECT_EQ(NonData(bus, 0xDE).second, NM);

    auto bytes = std::make_shared<std::vector<std::uint8_t>>(NumberedImage(50));
    // The second argument makes the store read-only, which the drive reports as WP.
    disk->InsertMedium(std::make_unique<SharedStore>(bytes, true));
    bus.Select();
    // MC and WP come together the first time, 0x60. MC is then used up while WP stays for as long
    // as this medium is in.
    EXPECT_EQ(NonData(bus, 0xDA).second, MC | WP);
    EXPECT_EQ(NonData(bus, 0xDA).second, WP) << "MC is reported once";
    Lba(bus, 49, 1);
    EXPECT_EQ(ReadAll(bus, 0x20).stamps, std::vector<std::uint32_t>{49});
    // 50 sectors hold one whole cylinder of 40, so the CHS capacity is 40 even though LBA 49 was
    // just read.
    EXPECT_EQ(bus.Identify(0xEC)[57], 50 / 40 * 40) << "IDENTIFY follows the new medium";
    Lba(bus, 1, 1);
    // NonData can run a write command here because it is refused before any DRQ.
    EXPECT_EQ(NonData(bus, 0x30).second, ABRT) << "write to a protected medium";

    // A fixed disk has no media commands.
    Bus fixed(Disk());
    fixed.Select();
    EXPECT_EQ(NonData(fixed, 0xDA).second, ABRT);
    EXPECT_EQ(NonData(fixed, 0xDE).second, ABRT);
}

// The LBA a command's address registers hold, in LBA form.
std::uint32_t TaskFileLba(Bus& bus)
{
    // Valid only once the command has ended, since a busy device returns its status from these
    // registers. The mask strips the LBA and device bits from drive/head.
    return static_cast<std::uint32_t>(bus.Reg(kRegDriveHead) & 0x0F) << 24 |
           static_cast<std::uint32_t>(bus.Reg(kRegCylinderHigh)) << 16 |
           static_cast<std::uint32_t>(bus.Reg(kRegCylinderLow)) << 8 | bus.Reg(kRegSectorNumber);
}

TEST(AtaDisk, ErrorsLeaveTheFailingSectorInTheAddressRegisters)
{
    sim::DiskSetup setup = SmallDisk();
    setup.bad_sectors = {0x123};
    Bus bus(Disk(0x200, setup));
    bus.Select();
    bus.Set(kRegSectorCount, 4);
    ASSERT_EQ(NonData(bus, 0xC6).second, 0);

    // READ SECTORS, READ MULTIPLE (the bad sector inside a block) and READ
    // VERIFY: the failing sector, in LBA form with bits 27:24 in drive/head.
    for (const std::uint8_t command : {std::uint8_t{0x20}, std::uint8_t{0xC4}}) {
        // Eight sectors from 0x11F run to 0x126, with four good ones before the bad one. The
        // failing address therefore differs from the one written, and a register left untouched
        // would be caught.
        Lba(bus, 0x11F, 8);
        const ReadResult r = ReadAll(bus, command);
        EXPECT_EQ(r.error, UNC) << int(command);
        EXPECT_EQ(TaskFileLba(bus), 0x123u) << int(command);
        // The LBA form survives the error: 0xE0 with address bits 27:24 at zero.
        EXPECT_EQ(bus.Reg(kRegDriveHead), 0xE0);
    }
    Lba(bus, 0x100, 0x40);
    EXPECT_EQ(NonData(bus, 0x40).second, UNC);
    EXPECT_EQ(TaskFileLba(bus), 0x123u);

    // CHS form: cylinder 7, head 1, sector 2 in the default 4 x 10 geometry.
    Chs(bus, 7, 1, 1, 5);
    // The read starts at 7/1/1, which is LBA 290, so the failing sector is the second one, 291.
    EXPECT_EQ(ReadAll(bus, 0x20).error, UNC);
    // 0x123 is 291: 291 % 10 + 1 = 2 is the sector, 29 % 4 = 1 the head and 291 / 40 = 7 the
    // cylinder.
    EXPECT_EQ(bus.Reg(kRegSectorNumber), 0x123 % 10 + 1);
    EXPECT_EQ(bus.Reg(kRegDriveHead) & 0x0F, 0x123 / 10 % 4);
    EXPECT_EQ(bus.Reg(kRegCylinderLow), 0x123 / 40);
    EXPECT_EQ(bus.Reg(kRegCylinderHigh), 0);
}

// A removable medium taken out while a multi-sector command runs: the
// command ends as a drive without a medium ends it (ERR, NM, INTRQ), with
// the first sector it could not move in the address registers; no data
// comes from a medium that is gone.
TEST(AtaDisk, MediumRemovedDuringAReadEndsItWithNoMedium)
{
    sim::DiskSetup setup = SmallDisk();
    setup.removable = true;
    for (const bool multiple : {false, true}) {
        SCOPED_TRACE(multiple ? "READ MULTIPLE" : "READ SECTORS");
        Bus bus(Disk(100, setup));
        sim::DiskControl* disk = sim::AsDisk(bus.get());
        bus.Select();
        if (multiple) {
            bus.Set(kRegSectorCount, 2);
            ASSERT_EQ(NonData(bus, 0xC6).second, 0);
        }
        Lba(bus, 10, 6);
        bus.Command(multiple ? 0xC4 : 0x20);
        ASSERT_EQ(bus.WaitNotBusy() & DRQ, DRQ);
        bus.Reg(kRegStatus);
        const std::size_t first = multiple ? 2 : 1;
        // Taking the first block completely lets the drive go on to the next one, and the medium
        // is removed in that gap.
        const std::vector<std::uint8_t> block = bus.ReadBytes(512 * first);
        EXPECT_EQ(Le32(block.data()), 10u);

        disk->RemoveMedium();
        const std::uint8_t s = bus.WaitNotBusy();
        EXPECT_EQ(s, DRDY | DSC | ERR);
        EXPECT_TRUE(bus.Line());
        EXPECT_EQ(bus.Reg(kRegStatus), DRDY | DSC | ERR);
        EXPECT_EQ(bus.Reg(kRegError), NM);
        // 11 for READ SECTORS and 12 for READ MULTIPLE, the first sector not delivered. The count
        // register holds the matching remainder, 5 or 4.
        EXPECT_EQ(TaskFileLba(bus), 10 + first);
        EXPECT_EQ(bus.Reg(kRegSectorCount), 6 - first) << "the sectors not moved";
        EXPECT_EQ(bus.ReadBytes(2), (std::vector<std::uint8_t>{0, 0})) << "no data after the error";

        // The drive goes on answering: no medium until one is inserted.
        Lba(bus, 0, 1);
        EXPECT_EQ(ReadAll(bus, 0x20).error, NM);
        EXPECT_EQ(NonData(bus, 0xDA).second, NM);
    }
}

TEST(AtaDisk, MediumRemovedDuringAWriteEndsItWithNoMedium)
{
    sim::DiskSetup setup = SmallDisk();
    setup.removable = true;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(NumberedImage(100));
    Bus bus(sim::MakeAtaDisk(std::make_unique<SharedStore>(bytes), setup));
    sim::DiskControl* disk = sim::AsDisk(bus.get());
    bus.Select();
    Lba(bus, 20, 3);
    bus.Command(0x30);
    ASSERT_EQ(bus.WaitNotBusy() & DRQ, DRQ);
    const std::vector<std::uint8_t> data(512, 0xC5);
    bus.WriteBytes(data.data(), data.size());
    // Being asked for the second block means that the first sector has been dealt with, so the
    // removal below can only hit the second.
    ASSERT_EQ(bus.WaitNotBusy() & DRQ, DRQ);
    bus.Reg(kRegStatus);
    bus.WriteBytes(data.data(), data.size());
    disk->RemoveMedium();  // before the second sector reaches the medium
    EXPECT_EQ(bus.WaitNotBusy(), DRDY | DSC | ERR);
    EXPECT_TRUE(bus.Line());
    EXPECT_EQ(bus.Reg(kRegError), NM);
    // 20 was stored, 21 was handed over but not stored, so 21 is the failing address.
    EXPECT_EQ(TaskFileLba(bus), 21u);
    EXPECT_EQ((*bytes)[20 * 512], 0xC5);
    EXPECT_EQ((*bytes)[21 * 512], 21) << "the second sector never reached the medium";
}

TEST(AtaDisk, FaultsStayBusyNeverDrqExtraWordsAndAnswerAfterReset)
{
    // stay_busy: the command never ends; a software reset recovers.
    Bus busy(Disk());
    sim::MutableFaults(busy.get())->stay_busy = true;
    busy.Select();
    busy.Command(0xEC);
    busy.clock().Advance(10'000'000);
    EXPECT_EQ(busy.Alt(), BSY);
    // Nothing is scheduled, so a host that advances the clock from event to event must treat this
    // as the end and not wait on.
    EXPECT_EQ(busy.dev().NextEventTime(), sim::kNever);
    busy.SoftReset();
    EXPECT_EQ(busy.WaitNotBusy(), DRDY | DSC);

    // never_drq: ready, no DRQ, no interrupt.
    Bus silent(Disk());
    sim::MutableFaults(silent.get())->never_drq = true;
    Lba(silent, 0, 1);
    silent.Command(0x30);
    EXPECT_EQ(silent.WaitNotBusy(), DRDY | DSC);
    EXPECT_FALSE(silent.Line());

    // extra_drq_words: DRQ stays after the IDENTIFY data until a command.
    Bus chatty(Disk());
    sim::MutableFaults(chatty.get())->extra_drq_words = true;
    // The data itself is complete and correct; what the fault changes is that DRQ stays up after
    // the 256th word.
    ASSERT_EQ(chatty.Identify(0xEC).size(), 256u);
    for (int i = 0; i < 1000; ++i) chatty.dev().ReadData();
    EXPECT_EQ(chatty.Reg(kRegStatus) & DRQ, DRQ);
    chatty.Set(kRegSectorCount, 2);
    // The next command ends the leftover data phase and completes normally.
    EXPECT_EQ(NonData(chatty, 0xC6).first, DRDY | DSC);

    // answer_only_after_reset: the first IDENTIFY is ignored; after a
    // DEVICE RESET attempt (which a disk aborts) it is answered.
    sim::DiskSetup setup = SmallDisk();
    setup.faults.answer_only_after_reset = true;
    Bus late(Disk(400, setup));
    EXPECT_TRUE(late.Identify(0xEC).empty());
    EXPECT_FALSE(late.Line());
    late.Select();
    // The refused reset still counts as the reset the fault waits for, so the IDENTIFY below gets
    // its data.
    EXPECT_EQ(NonData(late, 0x08).second, ABRT);
    EXPECT_EQ(late.Identify(0xEC).size(), 256u);
}

TEST(BlockStore, FileStoreReadsAndWritesInPlace)
{
    const std::string path = ::testing::TempDir() + "devices_store.img";
    {
        // The stream closes at the end of this block, which puts the whole image on disk before
        // the store opens it.
        std::ofstream f(path, std::ios::binary);
        const std::vector<std::uint8_t> img = NumberedImage(8);
        f.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    }
    std::string error;
    {
        std::unique_ptr<sim::BlockStore> store = sim::OpenFileStore(path, false, &error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(store->Size(), 8u * 512);
        const std::uint8_t patch[3] = {9, 8, 7};
        EXPECT_TRUE(store->Write(1000, patch, 3));
        // Starts on the last byte and would need two more. The write is refused instead of making
        // the file longer.
        EXPECT_FALSE(store->Write(8 * 512 - 1, patch, 3)) << "no growth past the end";
        std::uint8_t back[4] = {};
        // Starts one byte early, so the patch is expected in back[1] to back[3]. Offset 1000 is
        // not on a sector boundary: the store works in bytes.
        EXPECT_TRUE(store->Read(999, back, 4));
        EXPECT_EQ(back[1], 9);
        EXPECT_EQ(back[3], 7);
        EXPECT_FALSE(store->Read(8 * 512, back, 1));
    }
    std::unique_ptr<sim::BlockStore> ro = sim::OpenFileStore(path, true, &error);
    ASSERT_TRUE(ro);
    EXPECT_TRUE(ro->ReadOnly());
    const std::uint8_t one = 1;
    EXPECT_FALSE(ro->Write(0, &one, 1));
    std::uint8_t b = 0;
    EXPECT_TRUE(ro->Read(1000, &b, 1));
    EXPECT_EQ(b, 9) << "the write reached the file";
    std::remove(path.c_str());
    // With the file gone, opening gives a null store and an error text that names the path.
    EXPECT_FALSE(sim::OpenFileStore(path, true, &error));
    EXPECT_NE(error.find(path), std::string::npos);
}

}  // namespace
