// The SIMH .tap medium: image layout, reading, spacing in both directions,
// writing (truncation, a store that cannot grow), damaged images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/vector_store.h"
#include "sim/devices/tapimage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cdtape_test::VectorStore;
using sim::TapeEvent;

Bytes Rec(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}
const Bytes kMark;

// Reads every object from the head on: "R<len>" for a record, "B<len>" for
// a bad one, "M" for a mark, then the event that ended it.
std::vector<std::string> ReadAll(sim::TapeMedium& tape)
{
    std::vector<std::string> seen;
    for (int guard = 0; guard < 100; ++guard) {
        Bytes buffer(1024);
        std::uint32_t length = 0;
        switch (tape.ReadRecord(buffer.data(), buffer.size(), &length)) {
        case TapeEvent::Record: seen.push_back("R" + std::to_string(length)); break;
        case TapeEvent::BadRecord: seen.push_back("B" + std::to_string(length)); break;
        case TapeEvent::Mark: seen.push_back("M"); break;
        case TapeEvent::EndOfData: seen.push_back("EOD"); return seen;
        default: seen.push_back("corrupt"); return seen;
        }
    }
    return seen;
}

TEST(TapImage, LaysOutCountsDataPaddingAndMarks)
{
    const Bytes image = sim::MakeTapImage({{'a', 'b', 'c'}, kMark, {0x11, 0x22}});
    const Bytes expected = {3, 0, 0, 0, 'a', 'b', 'c', 0, 3, 0, 0, 0,  // odd length padded
                            0, 0, 0, 0,                                 // mark
                            2, 0, 0, 0, 0x11, 0x22, 2, 0, 0, 0};
    EXPECT_EQ(image, expected);
}

TEST(TapImage, ReadsRecordsMarksAndEndOfDataAndCountsPositions)
{
    const Bytes big = Rec(100, 1);
    VectorStore store(sim::MakeTapImage({Rec(5, 9), big, kMark, Rec(2, 3)}));
    sim::TapeMedium tape(store);

    Bytes buffer(10, 0xEE);
    std::uint32_t length = 0;
    EXPECT_EQ(tape.ReadRecord(buffer.data(), buffer.size(), &length), TapeEvent::Record);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), (Bytes{9, 10, 11, 12, 13, 0xEE}));
    // A record longer than the buffer: its length is reported, the buffer gets what fits.
    EXPECT_EQ(tape.ReadRecord(buffer.data(), buffer.size(), &length), TapeEvent::Record);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(buffer, Bytes(big.begin(), big.begin() + 10));
    EXPECT_EQ(tape.Position(), 2u);
    EXPECT_EQ(ReadAll(tape), (std::vector<std::string>{"M", "R2", "EOD"}));
    EXPECT_EQ(tape.Position(), 4u);
    EXPECT_TRUE(tape.AtEndOfData());
    EXPECT_EQ(ReadAll(tape), (std::vector<std::string>{"EOD"}));  // stays at the end
    tape.Rewind();
    EXPECT_TRUE(tape.AtBeginning());
    EXPECT_EQ(ReadAll(tape), (std::vector<std::string>{"R5", "R100", "M", "R2", "EOD"}));
}

// Objects: 0 R, 1 R, 2 M, 3 R, 4 R, 5 R, 6 M, 7 M, 8 R, then the end of data (9).
struct SpaceCase {
    std::uint64_t from;
    char kind;  // 'r' records, 'm' marks
    std::int64_t count;
    TapeEvent stop;
    std::uint32_t done;
    std::uint64_t to;
};

class TapSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(TapSpace, StopsWhereATapeDoes)
{
    const SpaceCase c = GetParam();
    VectorStore store(sim::MakeTapImage({Rec(4, 0), Rec(7, 1), kMark, Rec(4, 2), Rec(4, 3), Rec(9, 4), kMark, kMark,
                                         Rec(4, 5)}));
    sim::TapeMedium tape(store);
    ASSERT_EQ(tape.Locate(c.from), TapeEvent::None);
    const sim::SpaceResult r = c.kind == 'r' ? tape.SpaceRecords(c.count) : tape.SpaceMarks(c.count);
    EXPECT_EQ(r.stop, c.stop);
    EXPECT_EQ(r.done, c.done);
    EXPECT_EQ(tape.Position(), c.to);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TapSpace,
    ::testing::Values(SpaceCase{0, 'r', 2, TapeEvent::None, 2, 2},
                      SpaceCase{0, 'r', 5, TapeEvent::Mark, 2, 3},  // crosses the mark, stops past it
                      SpaceCase{4, 'r', -2, TapeEvent::Mark, 1, 2},  // backward: before the mark
                      SpaceCase{1, 'r', -3, TapeEvent::BeginningOfTape, 1, 0},
                      SpaceCase{8, 'r', 3, TapeEvent::EndOfData, 1, 9},
                      SpaceCase{8, 'r', -1, TapeEvent::Mark, 0, 7},
                      SpaceCase{3, 'r', 0, TapeEvent::None, 0, 3},
                      SpaceCase{0, 'm', 1, TapeEvent::None, 1, 3},
                      SpaceCase{0, 'm', 3, TapeEvent::None, 3, 8},
                      SpaceCase{0, 'm', 4, TapeEvent::EndOfData, 3, 9},
                      SpaceCase{9, 'm', -1, TapeEvent::None, 1, 7},
                      SpaceCase{9, 'm', -3, TapeEvent::None, 3, 2},
                      SpaceCase{9, 'm', -4, TapeEvent::BeginningOfTape, 3, 0}));

TEST(TapImage, LocatesAndSpacesToEndOfData)
{
    VectorStore store(sim::MakeTapImage({Rec(4, 0), kMark, Rec(6, 1), Rec(8, 2)}));
    sim::TapeMedium tape(store);
    EXPECT_EQ(tape.SpaceToEndOfData(), TapeEvent::None);
    EXPECT_EQ(tape.Position(), 4u);
    EXPECT_TRUE(tape.AtEndOfData());
    EXPECT_EQ(tape.Locate(2), TapeEvent::None);  // backward
    EXPECT_EQ(ReadAll(tape), (std::vector<std::string>{"R6", "R8", "EOD"}));
    EXPECT_EQ(tape.Locate(1), TapeEvent::None);
    EXPECT_EQ(tape.Locate(3), TapeEvent::None);  // forward from the head
    EXPECT_EQ(ReadAll(tape), (std::vector<std::string>{"R8", "EOD"}));
    EXPECT_EQ(tape.Locate(10), TapeEvent::EndOfData);
    EXPECT_EQ(tape.Position(), 4u);
    EXPECT_EQ(tape.Locate(3), TapeEvent::None);  // a step back from the end
    EXPECT_EQ(ReadAll(tape), (std::vector<std::string>{"R8", "EOD"}));
}

TEST(TapImage, WritingCutsOffWhatFollowed)
{
    for (auto growth : {VectorStore::Growth::Grows, VectorStore::Growth::Fixed}) {
        VectorStore store(sim::MakeTapImage({Rec(4, 0), kMark, Rec(30, 1), Rec(30, 2)}), growth);
        sim::TapeMedium tape(store);
        ASSERT_EQ(tape.Locate(2), TapeEvent::None);
        ASSERT_EQ(tape.WriteRecord(Rec(5, 7).data(), 5), TapeEvent::None);
        ASSERT_EQ(tape.WriteMark(), TapeEvent::None);
        EXPECT_EQ(tape.Position(), 4u);
        EXPECT_TRUE(tape.AtEndOfData());
        tape.Rewind();
        EXPECT_EQ(ReadAll(tape), (std::vector<std::string>{"R4", "M", "R5", "M", "EOD"}));
        tape.Rewind();
        EXPECT_EQ(tape.SpaceRecords(2).stop, TapeEvent::Mark);
        Bytes buffer(5);
        std::uint32_t length = 0;
        EXPECT_EQ(tape.ReadRecord(buffer.data(), buffer.size(), &length), TapeEvent::Record);
        EXPECT_EQ(buffer, Rec(5, 7));
    }
}

TEST(TapImage, AppendsToAGrowingStoreFromAnEmptyTape)
{
    VectorStore store({});
    sim::TapeMedium tape(store);
    EXPECT_TRUE(tape.AtEndOfData());
    ASSERT_EQ(tape.WriteRecord(Rec(3, 1).data(), 3), TapeEvent::None);
    ASSERT_EQ(tape.WriteMark(), TapeEvent::None);
    ASSERT_EQ(tape.WriteMark(), TapeEvent::None);
    // The image is a plain .tap image followed by the end-of-medium count.
    Bytes expected = sim::MakeTapImage({Rec(3, 1), kMark, kMark});
    for (int i = 0; i < 4; ++i) expected.push_back(0xFF);
    EXPECT_EQ(store.bytes(), expected);
    // Backward over both marks and the record.
    EXPECT_EQ(tape.SpaceMarks(-2).stop, TapeEvent::None);
    EXPECT_EQ(tape.SpaceRecords(-1).done, 1u);
    EXPECT_TRUE(tape.AtBeginning());
}

TEST(TapImage, AFixedStoreEndsTheMediumWithoutLosingWhatIsRecorded)
{
    // 36 bytes: room for a 20-byte record (28) and the end count (4), not for more.
    VectorStore store(sim::MakeTapImage({Rec(10, 0), Rec(10, 1)}), VectorStore::Growth::Fixed);
    sim::TapeMedium tape(store);
    ASSERT_EQ(tape.WriteRecord(Rec(20, 5).data(), 20), TapeEvent::None);
    EXPECT_EQ(tape.WriteRecord(Rec(10, 6).data(), 10), TapeEvent::EndOfMedium);
    EXPECT_EQ(tape.Position(), 1u);
    tape.Rewind();
    EXPECT_EQ(ReadAll(tape), (std::vector<std::string>{"R20", "EOD"}));

    // A record that fills the store exactly needs no end count after it.
    VectorStore exact(sim::MakeTapImage({Rec(10, 0)}), VectorStore::Growth::Fixed);
    sim::TapeMedium full(exact);
    ASSERT_EQ(full.WriteRecord(Rec(10, 9).data(), 10), TapeEvent::None);
    full.Rewind();
    EXPECT_EQ(ReadAll(full), (std::vector<std::string>{"R10", "EOD"}));

    // Nothing is written to a read-only store; lengths the format cannot carry are refused.
    VectorStore locked(sim::MakeTapImage({Rec(10, 0)}), VectorStore::Growth::Grows, true);
    sim::TapeMedium ro(locked);
    EXPECT_EQ(ro.WriteMark(), TapeEvent::EndOfMedium);
    EXPECT_EQ(ro.WriteRecord(Rec(1, 0).data(), 0), TapeEvent::EndOfMedium);
    EXPECT_EQ(ReadAll(ro), (std::vector<std::string>{"R10", "EOD"}));
}

TEST(TapImage, BadRecordsArePassedAndReportedWithoutData)
{
    Bytes image = sim::MakeTapImage({Rec(4, 0), Rec(6, 1), kMark});
    image[12 + 3] |= 0x80;  // second record's leading count
    image[12 + 4 + 6 + 3] |= 0x80;  // and its trailing count
    VectorStore store(image);
    sim::TapeMedium tape(store);
    EXPECT_EQ(ReadAll(tape), (std::vector<std::string>{"R4", "B6", "M", "EOD"}));
    tape.Rewind();
    EXPECT_EQ(tape.SpaceRecords(3).done, 2u);  // the bad record counts as a block
    ASSERT_EQ(tape.Locate(2), TapeEvent::None);
    const sim::SpaceResult back = tape.SpaceRecords(-3);
    EXPECT_EQ(back.done, 2u);
    EXPECT_EQ(back.stop, TapeEvent::BeginningOfTape);
}

TEST(TapImage, DamagedImagesStopTheHead)
{
    struct Damage {
        const char* what;
        std::vector<std::pair<std::size_t, std::uint8_t>> patches;  // in the image of R4 R6 M
        std::vector<std::string> seen;
    } cases[] = {
        {"trailing count differs", {{12 + 4 + 6, 7}}, {"R4", "corrupt"}},
        {"count runs past the store", {{12, 0xF0}}, {"R4", "corrupt"}},
        {"end-of-medium count", {{12, 0xFF}, {13, 0xFF}, {14, 0xFF}, {15, 0xFF}}, {"R4", "EOD"}},
    };
    for (const Damage& d : cases) {
        Bytes image = sim::MakeTapImage({Rec(4, 0), Rec(6, 1), kMark});
        for (auto [at, value] : d.patches) image[at] = value;
        VectorStore store(image);
        sim::TapeMedium tape(store);
        EXPECT_EQ(ReadAll(tape), d.seen) << d.what;
        EXPECT_EQ(tape.Position(), 1u) << d.what;
    }
    // Backward over a count damaged behind the head does not move either.
    VectorStore store(sim::MakeTapImage({Rec(4, 0), Rec(6, 1)}));
    sim::TapeMedium tape(store);
    ASSERT_EQ(tape.SpaceToEndOfData(), TapeEvent::None);
    store.bytes_for_damage()[12] = 8;  // the second record's leading count
    EXPECT_EQ(tape.StepBackward(), TapeEvent::Corrupt);
    EXPECT_EQ(tape.Position(), 2u);
}

}  // namespace
