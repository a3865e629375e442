// The tape drive at register level: a host issues packets through the ATA
// registers on a virtual clock, and the tests look at what it gets back
// (data, status, error register, sense) and at the DSC bit over time.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "packet_host.h"
#include "support/vector_store.h"
#include "sim/devices/devices.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cdtape_test::PacketHost;
using cdtape_test::PacketResult;
using cdtape_test::VectorStore;

// Each Drive hands this to the device as its positioning time, and the DSC tests compute exact
// deadlines from it. It has to stay well above the 1000 us that those tests allow for a command to
// finish, or "done at once" and "still positioning" could not be told apart.
constexpr std::uint32_t kPositionUs = 50000;
constexpr std::uint8_t kDsc = 0x10;
constexpr std::uint8_t kBsy = 0x80;

// Bytes follow seed * 31 + i * 7 modulo 256. Both factors are odd, so two seeds that differ modulo
// 256 already differ in the first byte: seed 1 starts with 31, seed 2 with 62. A read that returns
// the wrong record therefore fails on its data, not just on its length.
Bytes Rec(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return b;
}
// An empty object stands for a file mark in the lists given to MakeTapImage, so a zero-length
// record cannot be written in these tables.
const Bytes kMark;

// --- CDBs ----------------------------------------------------------------------------

Bytes Be24Cdb(std::uint8_t op, std::uint8_t byte1, std::uint32_t v)
{
    // The count goes into bytes 2 to 4, high byte first, and bits above 23 are dropped: 1000
    // becomes 00 03 E8.
    return {op, byte1, static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), 0};
}
Bytes Read6(bool fixed, std::uint32_t n, bool sili = false)
{
    // Bit 0 decides what n means: blocks of the current block length when set, bytes of one record
    // when clear. Bit 1 is SILI, which keeps a short record from being reported as a length error.
    return Be24Cdb(0x08, static_cast<std::uint8_t>((fixed ? 1 : 0) | (sili ? 2 : 0)), n);
}
Bytes Write6(bool fixed, std::uint32_t n) { return Be24Cdb(0x0A, fixed ? 1 : 0, n); }
Bytes WriteFilemarks(std::uint32_t n) { return Be24Cdb(0x10, 0, n); }
// Negative counts move backward and travel as 24-bit two's complement, so -2 is sent as FF FF FE.
// The codes used below are 0 for blocks, 1 for file marks, 2 for sequential marks and 3 for end of
// data.
Bytes Space(std::uint8_t code, std::int32_t n) { return Be24Cdb(0x11, code, static_cast<std::uint32_t>(n) & 0xFFFFFF); }
const Bytes kRewind = {0x01, 0, 0, 0, 0, 0};
const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
const Bytes kReadPosition = {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};
Bytes Locate(std::uint32_t a)
{
    // The object address takes four bytes here, at 3 to 6, unlike the 24-bit field of the six-byte
    // commands.
    return {0x2B, 0, 0, static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
            static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a), 0, 0, 0};
}
Bytes LoadUnload(bool load) { return {0x1B, 0, 0, 0, static_cast<std::uint8_t>(load ? 1 : 0), 0}; }
Bytes ModeSense10(std::uint8_t page, std::uint16_t alloc, bool dbd = false)
{
    // With dbd set the reply leaves out the 8-byte block descriptor, which moves the first page
    // from offset 16 to offset 8.
    return {0x5A, static_cast<std::uint8_t>(dbd ? 0x08 : 0), page, 0, 0, 0, 0, static_cast<std::uint8_t>(alloc >> 8),
            static_cast<std::uint8_t>(alloc), 0};
}
Bytes ModeSelect10(std::uint16_t len)
{
    return {0x55, 0x10, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0};
}
// A MODE SELECT(10) list: header and a block descriptor with this block length.
Bytes BlockLengthList(std::uint32_t length)
{
    // Byte 7 is the descriptor length and the last three bytes hold the block length, so 1024 ends
    // in 00 04 00. A length of 0 selects variable blocks. The field holds 24 bits, enough to send
    // lengths that the drive has to refuse.
    return {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t Be32(const Bytes& b, std::size_t at)
{
    // The first byte is widened to unsigned before the shift, because a value of 0x80 or more
    // would otherwise reach the sign bit of int. Negative residues such as FF FF FE 0C depend on
    // this. The caller must make sure that four bytes exist at this offset.
    return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// --- Fixture ---------------------------------------------------------------------------

struct Drive {
    // Stays null for a drive built without a medium, and is usable only as long as the device
    // keeps the store it was built with.
    VectorStore* store = nullptr;  // owned by the device
    std::unique_ptr<PacketHost> host;

    explicit Drive(const std::vector<Bytes>& objects, VectorStore::Growth growth = VectorStore::Growth::Grows,
                   bool read_only = false, bool medium = true)
    {
        sim::PacketSetup setup;
        setup.tape_position_us = kPositionUs;
        std::unique_ptr<VectorStore> s;
        if (medium) {
            s = std::make_unique<VectorStore>(sim::MakeTapImage(objects), growth, read_only);
            // The raw pointer has to be taken before the move below, which leaves s empty.
            store = s.get();
        }
        // Without a medium a null store is passed on, and the drive then reports that no cartridge
        // is present.
        host = std::make_unique<PacketHost>(sim::MakeTapeDrive(std::move(s), setup));
    }
    PacketResult Do(const Bytes& cdb, const Bytes& out = {}) { return host->Packet(cdb, out); }
    std::uint32_t Position()
    {
        const PacketResult r = Do(kReadPosition);
        EXPECT_TRUE(r.ok());
        // The block address sits in bytes 4 to 7 of the 20-byte reply. A reply of another size
        // yields 0xFFFFFFFF, a position that no test expects, so the caller's comparison fails too
        // instead of reading past the data.
        return r.data.size() == 20 ? Be32(r.data, 4) : 0xFFFFFFFF;
    }
};

// The flags are the top three bits of sense byte 2: 0x80 for a file mark, 0x40 for end of medium,
// 0x20 for a wrong record length. They are kept apart from the key because several cases have key
// 0 and differ only here and in asc/ascq.
struct SenseExpect {
    std::uint8_t key, asc, ascq, flags;
    std::uint32_t information;  // checked when flags of valid information are expected
    bool information_valid;
};

// Checks a failed command twice: first by what the registers showed at completion, then by the
// sense data fetched afterwards. Call it before sending the drive another command, since sense
// describes the latest failure. A failed ASSERT leaves only this helper, and the calling test goes
// on.
void ExpectCheck(Drive& d, const PacketResult& r, SenseExpect e, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.sense_key(), e.key);
    // Both low bits of the interrupt reason are set in the status phase of a packet command, so
    // this shows that the command really ended and was not left in a data phase.
    EXPECT_EQ(r.reason & 3, 3);
    const Bytes sense = d.host->RequestSense();
    ASSERT_EQ(sense.size(), 18u);
    EXPECT_EQ(sense[2] & 0x0F, e.key);
    EXPECT_EQ(sense[2] & 0xE0, e.flags);
    EXPECT_EQ(sense[12], e.asc);
    EXPECT_EQ(sense[13], e.ascq);
    // The top bit of byte 0 says whether the information field means anything, so bytes 3 to 6 are
    // compared only when it is expected to be set.
    EXPECT_EQ((sense[0] & 0x80) != 0, e.information_valid);
    if (e.information_valid) {
        EXPECT_EQ(Be32(sense, 3), e.information);
    }
}

// --- Identity -----------------------------------------------------------------------------

TEST(TapeDrive, IdentifiesAsARemovableSequentialAccessPacketDevice)
{
    Drive d({});
    auto& dev = d.host->device();
    dev.WriteRegister(sim::kRegDriveHead, 0xA0);
    // Writing the status register's address issues a command; 0xA1 is IDENTIFY PACKET DEVICE. It
    // is sent directly because it is an ATA command and not a packet.
    dev.WriteRegister(sim::kRegStatus, 0xA1);
    // The mask covers BSY (0x80) and DRQ (0x08), so the wait ends only when the drive is no longer
    // busy and has data to hand over.
    ASSERT_TRUE(d.host->AdvanceWhile([&] { return (d.host->AltStatus() & 0x88) != 0x08; }));
    std::vector<std::uint16_t> words(256);
    for (auto& w : words) w = dev.ReadData();
    EXPECT_EQ(words[0] >> 14, 2);           // packet device
    EXPECT_EQ((words[0] >> 8) & 0x1F, 1);   // sequential access
    EXPECT_EQ(words[0] & 0x80, 0x80);       // removable
    std::string model;
    // Identify strings carry the first character of each pair in the high byte of the word. Words
    // 27 to 46 give 40 characters, of which the test compares the first 14 and ignores the rest.
    for (int i = 27; i < 47; ++i) model += {static_cast<char>(words[i] >> 8), static_cast<char>(words[i])};
    EXPECT_EQ(model.substr(0, 14), "PCATA SIM TAPE");

    const PacketResult inquiry = d.Do({0x12, 0, 0, 0, 36, 0});
    ASSERT_TRUE(inquiry.ok());
    ASSERT_EQ(inquiry.data.size(), 36u);
    EXPECT_EQ(inquiry.data[0], 0x01);
    EXPECT_EQ(inquiry.data[1], 0x80);
}

// --- Reading -------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::vector<Bytes> image;
    Bytes cdb;
    std::size_t data_bytes;  // delivered from the start of the image's records
    bool good;
    SenseExpect sense;
    // Counts objects from the beginning of the tape, so a file mark that was passed adds one just
    // as a record does.
    std::uint32_t position_after;
};

// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// a dump of the whole struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
class TapeRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TapeRead, DeliversTheBlocksThenReportsWhatStoppedIt)
{
    const ReadCase& c = GetParam();
    Drive d(c.image);
    const PacketResult r = d.Do(c.cdb);
    Bytes expected;
    for (const Bytes& rec : c.image) expected.insert(expected.end(), rec.begin(), rec.end());
    // What the drive delivers is a prefix of all records joined together, and marks add no bytes.
    // Cutting to data_bytes thus covers partial records too: the long-record case keeps 100 of 600
    // bytes.
    expected.resize(c.data_bytes);
    EXPECT_EQ(r.data, expected);
    if (c.good)
        EXPECT_TRUE(r.ok());
    else
        ExpectCheck(d, r, c.sense, c.name);
    // Asked last, because READ POSITION is a command of its own and must not come between the
    // failed read and its sense data.
    EXPECT_EQ(d.Position(), c.position_after);
}

// Fills the sense column of cases that succeed, where it is not looked at.
const SenseExpect kNone{};
// The information value is what was asked minus what was delivered: three blocks with a mark after
// the first leave 2, and the head stops past the mark at object 2. In variable mode it counts
// bytes: 1000 - 600 = 400, and 100 - 600 = -500 as 32-bit two's complement. A record of the wrong
// length is passed over as well, while the refused fixed read with SILI leaves the head at 0.
INSTANTIATE_TEST_SUITE_P(
    Table, TapeRead,
    ::testing::Values(
        ReadCase{"fixed blocks", {Rec(512, 1), Rec(512, 2), Rec(512, 3)}, Read6(true, 2), 1024, true, kNone, 2},
        ReadCase{"file mark", {Rec(512, 1), kMark, Rec(512, 3)}, Read6(true, 3), 512, false,
                 {0x0, 0x00, 0x01, 0x80, 2, true}, 2},
        ReadCase{"file mark first", {kMark, Rec(512, 3)}, Read6(true, 1), 0, false, {0x0, 0x00, 0x01, 0x80, 1, true}, 1},
        ReadCase{"end of data", {Rec(512, 1)}, Read6(true, 4), 512, false, {0x8, 0x00, 0x05, 0, 3, true}, 1},
        ReadCase{"wrong length block", {Rec(512, 1), Rec(100, 2)}, Read6(true, 2), 512, false,
                 {0x0, 0x00, 0x00, 0x20, 1, true}, 2},
        ReadCase{"variable, short record", {Rec(600, 1)}, Read6(false, 1000), 600, false,
                 {0x0, 0x00, 0x00, 0x20, 400, true}, 1},
        ReadCase{"variable, short record, SILI", {Rec(600, 1)}, Read6(false, 1000, true), 600, true, kNone, 1},
        ReadCase{"variable, long record", {Rec(600, 1)}, Read6(false, 100), 100, false,
                 {0x0, 0x00, 0x00, 0x20, static_cast<std::uint32_t>(-500), true}, 1},
        ReadCase{"variable, odd length", {Rec(77, 1)}, Read6(false, 77), 77, true, kNone, 1},
        ReadCase{"variable, file mark", {kMark}, Read6(false, 600), 0, false, {0x0, 0x00, 0x01, 0x80, 600, true}, 1},
        ReadCase{"fixed with SILI", {Rec(512, 1)}, Read6(true, 1, true), 0, false, {0x5, 0x24, 0x00, 0, 0, false}, 0},
        ReadCase{"no blocks", {Rec(512, 1)}, Read6(true, 0), 0, true, kNone, 0}),
    [](const auto& info) {
        std::string n = info.param.name;
        // Test names may not contain the spaces and commas used in the table, so these become
        // underscores. Two case names must not turn into the same text this way. The cast matters
        // because isalnum is undefined for negative char values.
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(TapeDrive, ReadsARecordRecordedBadAsAMediumError)
{
    Bytes image = sim::MakeTapImage({Rec(512, 1), Rec(512, 2)});
    // A 512-byte record takes 4 + 512 + 4 = 520 bytes, so the second one starts at 520. Counts are
    // little-endian, which puts the bad-record flag, the top bit, in their fourth byte. Both
    // counts are changed alike, because a mismatch would make the image corrupt instead of the
    // record bad.
    image[520 + 3] |= 0x80;            // second record: leading count
    image[520 + 4 + 512 + 3] |= 0x80;  // and trailing count
    sim::PacketSetup setup;
    PacketHost host(sim::MakeTapeDrive(std::make_unique<VectorStore>(image), setup));
    const PacketResult r = host.Packet(Read6(true, 2));
    EXPECT_EQ(r.data, Rec(512, 1));
    EXPECT_EQ(r.sense_key(), 0x3);
    const Bytes sense = host.RequestSense();
    EXPECT_EQ(sense[12], 0x11);
    // One of the two blocks asked for was delivered, which leaves a residue of 1.
    EXPECT_EQ(Be32(sense, 3), 1u);
}

// --- Writing ---------------------------------------------------------------------------------

TEST(TapeDrive, WrittenBlocksAndMarksReadBackAfterRewind)
{
    Drive d({Rec(512, 9), Rec(512, 9), Rec(512, 9)});  // old data to be cut off
    Bytes payload = Rec(512, 1);
    const Bytes second = Rec(512, 2);
    payload.insert(payload.end(), second.begin(), second.end());
    ASSERT_TRUE(d.Do(Write6(true, 2), payload).ok());
    ASSERT_TRUE(d.Do(WriteFilemarks(1)).ok());
    ASSERT_TRUE(d.Do(kRewind).ok());
    EXPECT_EQ(d.Position(), 0u);

    Bytes expected_image = sim::MakeTapImage({Rec(512, 1), Rec(512, 2), kMark});
    // Compares 520 + 520 + 4 bytes of records and mark plus the 4-byte end count. Old bytes behind
    // that may remain in the store and are not looked at.
    Bytes stored(d.store->bytes().begin(), d.store->bytes().begin() + expected_image.size() + 4);
    expected_image.insert(expected_image.end(), 4, 0xFF);  // end of data
    EXPECT_EQ(stored, expected_image);

    const PacketResult r = d.Do(Read6(true, 3));
    EXPECT_EQ(r.data, payload);
    ExpectCheck(d, r, {0x0, 0x00, 0x01, 0x80, 1, true}, "file mark after the written blocks");
    // The third old record still lay behind the new data before the write. Meeting end of data
    // here shows that it can no longer be reached.
    ExpectCheck(d, d.Do(Read6(true, 1)), {0x8, 0x00, 0x05, 0, 1, true}, "end of data where old data was");
}

TEST(TapeDrive, VariableBlockWritesRecordTheirOwnLength)
{
    Drive d({});
    // Block length 0 switches the drive to variable blocks, so the 301 in the write below counts
    // bytes. The same setting is why the fixed read at the end is refused.
    ASSERT_TRUE(d.Do(ModeSelect10(16), BlockLengthList(0)).ok());
    ASSERT_TRUE(d.Do(Write6(false, 301), Rec(301, 4)).ok());
    ASSERT_TRUE(d.Do(kRewind).ok());
    const PacketResult r = d.Do(Read6(false, 301));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.data, Rec(301, 4));
    ExpectCheck(d, d.Do(Read6(true, 1)), {0x5, 0x24, 0x00, 0, 0, false}, "fixed read in variable mode");
}

TEST(TapeDrive, RefusesWritesItCannotRecord)
{
    Drive locked({Rec(512, 1)}, VectorStore::Growth::Grows, true);
    ExpectCheck(locked, locked.Do(Write6(true, 1), Rec(512, 1)), {0x7, 0x27, 0x00, 0, 0, false}, "write protected");
    ExpectCheck(locked, locked.Do(WriteFilemarks(1)), {0x7, 0x27, 0x00, 0, 0, false}, "mark, write protected");

    // A cartridge with room for two of three blocks: two are written, the
    // third ends the medium with its residue.
    Drive full({Rec(512, 1), Rec(512, 2)}, VectorStore::Growth::Fixed);
    Bytes three;
    // Each block gets its own fill byte, 0x40 to 0x42. The store is exactly as large as two
    // 512-byte records (1040 bytes), so nothing is left for the third.
    for (int i = 0; i < 3; ++i) three.insert(three.end(), 512, static_cast<std::uint8_t>(0x40 + i));
    ExpectCheck(full, full.Do(Write6(true, 3), three), {0xD, 0x00, 0x02, 0x40, 1, true}, "volume overflow");
    EXPECT_EQ(full.Position(), 2u);
}

// --- Positioning -------------------------------------------------------------------------------

// Objects: 0 R, 1 R, 2 M, 3 R, 4 R, 5 M, 6 R, end of data at 7.
struct SpaceCase {
    const char* name;
    // The test locates to this object before it runs the command under test.
    std::uint32_t from;
    Bytes cdb;
    bool good;
    SenseExpect sense;
    std::uint32_t to;
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }
class TapeSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(TapeSpace, MovesAndReportsLikeATape)
{
    const SpaceCase& c = GetParam();
    Drive d({Rec(512, 0), Rec(512, 1), kMark, Rec(512, 3), Rec(512, 4), kMark, Rec(512, 6)});
    // A failed setup has to stop the test here, or the command would be judged from the wrong
    // starting object.
    ASSERT_TRUE(d.Do(Locate(c.from)).ok());
    const PacketResult r = d.Do(c.cdb);
    if (c.good)
        EXPECT_TRUE(r.ok()) << c.name;
    else
        ExpectCheck(d, r, c.sense, c.name);
    EXPECT_EQ(d.Position(), c.to) << c.name;
}

// Forward moves end past a mark and backward moves end before it. From 0, three blocks cross
// objects 0 and 1, hit the mark at 2 and stop at 3 with 3 - 2 = 1 left over. From 4, two blocks
// back cross object 3 and stop at 2, again with 1 left over; the residue is positive in both
// directions. A locate beyond the data stops at 7 and reports no residue.
INSTANTIATE_TEST_SUITE_P(
    Table, TapeSpace,
    ::testing::Values(SpaceCase{"blocks", 0, Space(0, 2), true, kNone, 2},
                      SpaceCase{"blocks into a mark", 0, Space(0, 3), false, {0x0, 0x00, 0x01, 0x80, 1, true}, 3},
                      SpaceCase{"blocks back into a mark", 4, Space(0, -2), false, {0x0, 0x00, 0x01, 0x80, 1, true}, 2},
                      SpaceCase{"blocks back to the beginning", 1, Space(0, -2), false, {0x0, 0x00, 0x04, 0x40, 1, true}, 0},
                      SpaceCase{"marks", 0, Space(1, 2), true, kNone, 6},
                      SpaceCase{"marks past the end", 0, Space(1, 3), false, {0x8, 0x00, 0x05, 0, 1, true}, 7},
                      SpaceCase{"marks back", 7, Space(1, -1), true, kNone, 5},
                      SpaceCase{"end of data", 1, Space(3, 0), true, kNone, 7},
                      SpaceCase{"sequential marks", 0, Space(2, 1), false, {0x5, 0x24, 0x00, 0, 0, false}, 0},
                      SpaceCase{"locate beyond the data", 0, Locate(9), false, {0x8, 0x00, 0x05, 0, 0, false}, 7},
                      SpaceCase{"locate", 6, Locate(3), true, kNone, 3}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// --- DSC ------------------------------------------------------------------------------------------

struct DscCase {
    const char* name;
    Bytes cdb;
    // True when the command must clear DSC for the positioning time, false when it must leave the
    // bit set.
    bool positions;
};

void PrintTo(const DscCase& c, std::ostream* os) { *os << c.name; }
class TapeDsc : public ::testing::TestWithParam<DscCase> {};

TEST_P(TapeDsc, PositioningCompletesAtOnceAndClearsDscUntilDone)
{
    const DscCase& c = GetParam();
    Drive d({Rec(512, 0), kMark, Rec(512, 2), Rec(512, 3)});
    ASSERT_TRUE(d.Do(Locate(2)).ok());
    // The Locate above clears DSC itself. Unless that has run out, a command that does not
    // position would seem to have cleared the bit.
    ASSERT_TRUE(d.host->AdvanceWhile([&] { return !(d.host->AltStatus() & kDsc); }));
    const std::uint64_t start = d.host->clock().Now();
    const PacketResult r = d.Do(c.cdb);
    ASSERT_TRUE(r.ok());
    EXPECT_LT(r.finished_us - start, 1000u) << "the command itself completes at once";
    const std::uint8_t after = d.host->AltStatus();
    // The mask picks BSY, DRDY, DRQ and ERR, and only DRDY may be set: the drive accepts commands
    // although the tape is still moving.
    EXPECT_EQ(after & 0xC9, 0x40);  // ready, no DRQ, no error
    if (!c.positions) {
        EXPECT_EQ(after & kDsc, kDsc);
        return;
    }
    EXPECT_EQ(after & kDsc, 0);
    // DSC rises tape_position_us after the command, and not before.
    d.host->clock().AdvanceTo(r.finished_us + kPositionUs - 1);
    EXPECT_EQ(d.host->AltStatus() & kDsc, 0);
    d.host->clock().AdvanceTo(r.finished_us + kPositionUs);
    EXPECT_EQ(d.host->AltStatus() & (kDsc | kBsy), kDsc);
}

// These names already use underscores and so serve as test names unchanged; a new one has to do
// the same.
INSTANTIATE_TEST_SUITE_P(Table, TapeDsc,
                         ::testing::Values(DscCase{"rewind", kRewind, true}, DscCase{"space", Space(0, 1), true},
                                           DscCase{"locate", Locate(1), true},
                                           DscCase{"write_filemarks", WriteFilemarks(1), true},
                                           DscCase{"load", LoadUnload(true), true},
                                           DscCase{"erase", {0x19, 0x01, 0, 0, 0, 0}, true},
                                           DscCase{"test_unit_ready", kTestUnitReady, false},
                                           DscCase{"read_position", kReadPosition, false},
                                           DscCase{"mode_sense", ModeSense10(0x10, 64), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TapeDrive, ADataCommandWhilePositioningStaysBusyUntilDsc)
{
    Drive d({Rec(512, 0), Rec(512, 1)});
    // The head is already at the beginning, yet the rewind still takes the full positioning time,
    // which gives the read below something to wait for.
    const PacketResult rewind = d.Do(kRewind);
    ASSERT_TRUE(rewind.ok());
    const std::uint64_t dsc_at = rewind.finished_us + kPositionUs;

    // Issue READ(6) by hand to watch the registers while the drive positions.
    auto& dev = d.host->device();
    // The two cylinder registers hold the byte count limit, 0x0200 = 512, so the whole block fits
    // into one data transfer.
    dev.WriteRegister(sim::kRegCylinderLow, 0x00);
    dev.WriteRegister(sim::kRegCylinderHigh, 0x02);
    dev.WriteRegister(sim::kRegStatus, 0xA0);
    ASSERT_TRUE(d.host->AdvanceWhile([&] { return (d.host->AltStatus() & 0x88) != 0x08; }));
    const Bytes cdb = Read6(true, 1);
    // The packet is 12 bytes long, sent as six words with the low byte first. The six-byte CDB
    // fills three words and zeros pad the others.
    for (int i = 0; i < 6; ++i) dev.WriteData(static_cast<std::uint16_t>((i < 3 ? cdb[2 * i] | cdb[2 * i + 1] << 8 : 0)));
    d.host->clock().AdvanceTo(dsc_at - 1);
    // The full status is compared, so DRQ, DSC and the error bit must all be clear while the
    // accepted read waits for the tape.
    EXPECT_EQ(d.host->AltStatus(), kBsy);
    EXPECT_FALSE(dev.InterruptLine());
    ASSERT_TRUE(d.host->WaitNotBusy());
    EXPECT_GE(d.host->clock().Now(), dsc_at);
    const std::uint8_t status = dev.ReadRegister(sim::kRegStatus);
    EXPECT_EQ(status & (kDsc | 0x08), kDsc | 0x08);  // data ready, positioning over
    std::vector<std::uint16_t> words(256);
    for (auto& w : words) w = dev.ReadData();
    // Viewing the words as bytes gives the tape's order on a little-endian host, since each word
    // carries its first byte in the low half.
    EXPECT_EQ(Bytes(reinterpret_cast<std::uint8_t*>(words.data()), reinterpret_cast<std::uint8_t*>(words.data()) + 512),
              Rec(512, 0));
}

// --- Mode data -------------------------------------------------------------------------------------

TEST(TapeDrive, ModeDataCarriesTheBlockLengthThatModeSelectSets)
{
    Drive d({Rec(1024, 1), Rec(1024, 2)});
    // Reads the block length back through MODE SENSE, so the test sees what the drive reports and
    // not merely what was sent. The 32 bytes are 8 of header, 8 of descriptor and 16 of page; the
    // length field says 30 because it does not count its own two bytes.
    auto block_length = [&] {
        const PacketResult r = d.Do(ModeSense10(0x3F, 255));
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.data.size(), 32u);  // header, descriptor, device configuration page
        EXPECT_EQ(r.data[1], 30);       // mode data length
        EXPECT_EQ(r.data[7], 8);
        EXPECT_EQ(r.data[16], 0x10);
        return r.data.size() >= 16 ? (r.data[13] << 16 | r.data[14] << 8 | r.data[15]) : -1;
    };
    EXPECT_EQ(block_length(), 512);
    // The failed read still moves past the first record, which is why the next successful read
    // returns the second.
    ExpectCheck(d, d.Do(Read6(true, 1)), {0x0, 0x00, 0x00, 0x20, 1, true}, "1024-byte record in 512-byte mode");

    ASSERT_TRUE(d.Do(ModeSelect10(16), BlockLengthList(1024)).ok());
    EXPECT_EQ(block_length(), 1024);
    const PacketResult r = d.Do(Read6(true, 1));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.data, Rec(1024, 2));

    // These lists must be refused with key 5. The last one differs in its code: its page header
    // announces 0x0E = 14 bytes but only two follow, which is a wrong list length (0x1A) and not a
    // bad field (0x26).
    struct BadList {
        const char* what;
        Bytes list;
        std::uint8_t asc;
    } bad[] = {
        {"odd block length", BlockLengthList(513), 0x26},
        {"block length too large", BlockLengthList(0x20000), 0x26},
        {"descriptor length 4", {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}, 0x26},
        {"unknown page", {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0, 0}, 0x26},
        {"page cut short", {0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x0E, 0, 0}, 0x1A},
    };
    for (const BadList& b : bad) {
        ExpectCheck(d, d.Do(ModeSelect10(static_cast<std::uint16_t>(b.list.size())), b.list), {0x5, b.asc, 0, 0, 0, false},
                    b.what);
        // Repeated after each refusal to show that a rejected list leaves the earlier setting of
        // 1024 in force.
        EXPECT_EQ(block_length(), 1024) << b.what;
    }

    const PacketResult no_descriptor = d.Do(ModeSense10(0x10, 255, true));
    ASSERT_TRUE(no_descriptor.ok());
    // Without the descriptor the reply shrinks from 32 to 24 bytes and its descriptor length is 0.
    EXPECT_EQ(no_descriptor.data.size(), 24u);
    EXPECT_EQ(no_descriptor.data[7], 0);
    EXPECT_EQ(no_descriptor.data[8], 0x10);
    EXPECT_EQ(d.Do(ModeSense10(0x10, 10)).data.size(), 10u);  // cut to the allocation length
}

// --- Medium and command set --------------------------------------------------------------------

TEST(TapeDrive, ReportsMissingUnloadedAndChangedCartridges)
{
    Drive d({}, VectorStore::Growth::Grows, false, false);
    ExpectCheck(d, d.Do(kTestUnitReady), {0x2, 0x3A, 0x00, 0, 0, false}, "no cartridge");
    ExpectCheck(d, d.Do(LoadUnload(true)), {0x2, 0x3A, 0x00, 0, 0, false}, "load without cartridge");

    auto* control = sim::AsPacketDevice(&d.host->device());
    ASSERT_NE(control, nullptr);
    // The drive reports the new cartridge once, by failing the next command with key 6; the
    // command after that succeeds.
    control->ChangeMedium(std::make_unique<VectorStore>(sim::MakeTapImage({Rec(512, 5)})));
    ExpectCheck(d, d.Do(kTestUnitReady), {0x6, 0x28, 0x00, 0, 0, false}, "cartridge inserted");
    EXPECT_TRUE(d.Do(kTestUnitReady).ok());

    ASSERT_TRUE(d.Do(LoadUnload(false)).ok());
    // Unloading leaves the cartridge in the drive, so the sense is "not ready" with 04/02 and not
    // the 3A of an empty drive. Loading again makes it readable without a medium change being
    // reported.
    ExpectCheck(d, d.Do(Read6(true, 1)), {0x2, 0x04, 0x02, 0, 0, false}, "unloaded");
    ASSERT_TRUE(d.Do(LoadUnload(true)).ok());
    const PacketResult r = d.Do(Read6(true, 1));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.data, Rec(512, 5));
}

TEST(TapeDrive, RefusesCommandsOutsideTheTapeCommandSet)
{
    const Bytes foreign[] = {
        {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0},  // READ(10)
        {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0},  // WRITE(10)
        {0x1A, 0, 0x10, 0, 64, 0},          // MODE SENSE(6)
        {0x15, 0x10, 0, 0, 12, 0},          // MODE SELECT(6)
        {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // READ CAPACITY
    };
    Drive d({Rec(512, 1)});
    for (const Bytes& cdb : foreign) {
        const PacketResult r = d.Do(cdb);
        EXPECT_TRUE(r.data.empty());
        // The trace shows the opcode in decimal, so READ(10), 0x28, appears as "opcode 40".
        ExpectCheck(d, r, {0x5, 0x20, 0x00, 0, 0, false}, "opcode " + std::to_string(cdb[0]));
    }
    EXPECT_EQ(d.Position(), 0u);
}

}  // namespace
