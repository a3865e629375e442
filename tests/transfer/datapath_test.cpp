// The card's three data paths: the framing on the data-path register, the
// choice of path by transfer mode and count, and the window's chunk copies.
#include "support/discovery_fixture.h"

namespace discovery_test {
namespace {

// Each burst test builds a fresh adapter over a simulated machine, sets its transfer mode, runs
// one or more bursts and compares the rendered bus trace with an exact string. The table-driven
// test checks which path is taken and how the data-path register is framed. The other two check
// the words that arrive on each side, and that the packet-sized bursts ignore both mode and
// DataPointer. DataPointer has to be set before a block call, because ReadDataBlock and
// WriteDataBlock receive only a word count.
enum class Dir { Read, Write };

struct BurstCase {
    const char* name;
    ULONG mode;
    bool window_reads;
    bool window_writes;
    Dir dir;
    // Counts 16-bit words, so the buffer needs twice as many bytes.
    ULONG words;
    // Bare hex pairs are data-path register writes. r32x128 means 128 reads of 32 bits, which
    // carry 256 words, while win<4096 and win>4096 give bytes copied from and to the window.
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BurstCase; failures then show the row name instead of raw bytes.
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

// Window reads need a multiple of 128 words: 2176 is 17 * 128 and goes as 4096 + 256 bytes, but
// 200 falls back to 32-bit reads and 9 to 16-bit. Window writes need only an even count, so 5000
// words go as 4096 + 4096 + 1808 bytes. With the window switched off for a direction, even counts
// also go 16 bits wide. Zero counts as even and as a multiple of 128, so the frame is still
// written around no data.
const BurstCase kBurstCases[] = {
    {"Io32ReadEven", TRANSFER_MODE_IO32, true, true, Dir::Read, 256, "51 58 5C r32x128 58 50"},
    {"Io32ReadOdd", TRANSFER_MODE_IO32, true, true, Dir::Read, 255, "51 58 r16x255 50"},
    {"Io32ReadZero", TRANSFER_MODE_IO32, true, true, Dir::Read, 0, "51 58 5C 58 50"},
    {"Io32WriteEven", TRANSFER_MODE_IO32, true, true, Dir::Write, 256, "51 58 5C w32x128 58 50"},
    {"Io32WriteOdd", TRANSFER_MODE_IO32, true, true, Dir::Write, 9, "51 58 w16x9 50"},
    {"Io16ReadEven", TRANSFER_MODE_IO16, true, true, Dir::Read, 256, "51 58 r16x256 50"},
    {"Io16ReadMultipleOf128", TRANSFER_MODE_IO16, true, true, Dir::Read, 4096, "51 58 r16x4096 50"},
    {"Io16WriteEven", TRANSFER_MODE_IO16, true, true, Dir::Write, 200, "51 58 w16x200 50"},
    {"WindowReadTwoChunks", TRANSFER_MODE_WINDOW, true, true, Dir::Read, 4096,
     "51 58 5D win<4096 win<4096 58 50"},
    {"WindowReadShortLastChunk", TRANSFER_MODE_WINDOW, true, true, Dir::Read, 2176,
     "51 58 5D win<4096 win<256 58 50"},
    {"WindowReadNotMultipleOf128Even", TRANSFER_MODE_WINDOW, true, true, Dir::Read, 200,
     "51 58 5C r32x100 58 50"},
    {"WindowReadOdd", TRANSFER_MODE_WINDOW, true, true, Dir::Read, 9, "51 58 r16x9 50"},
    {"WindowReadZero", TRANSFER_MODE_WINDOW, true, true, Dir::Read, 0, "51 58 5D 58 50"},
    {"WindowReadsOff", TRANSFER_MODE_WINDOW, false, true, Dir::Read, 256, "51 58 r16x256 50"},
    {"WindowReadsOffEvenNot128", TRANSFER_MODE_WINDOW, false, true, Dir::Read, 200, "51 58 r16x200 50"},
    {"WindowWriteOneChunk", TRANSFER_MODE_WINDOW, true, true, Dir::Write, 200, "51 58 5D win>400 58 50"},
    {"WindowWriteThreeChunks", TRANSFER_MODE_WINDOW, true, true, Dir::Write, 5000,
     "51 58 5D win>4096 win>4096 win>1808 58 50"},
    {"WindowWriteOdd", TRANSFER_MODE_WINDOW, true, true, Dir::Write, 9, "51 58 w16x9 50"},
    {"WindowWriteZero", TRANSFER_MODE_WINDOW, true, true, Dir::Write, 0, "51 58 5D 58 50"},
    {"WindowWritesOff", TRANSFER_MODE_WINDOW, true, false, Dir::Write, 200, "51 58 w16x200 50"},
};

class DataPathBursts : public ::testing::TestWithParam<BurstCase> {};

TEST_P(DataPathBursts, FrameAndPathFollowModeAndCount)
{
    const BurstCase& c = GetParam();
    FoundAdapter f(Disk());
    AdapterRecord* a = f.adapter();
    ASSERT_NE(a->WindowAddress, 0u) << "the card's window should have been mapped";
    // Set after discovery, so the row decides the path whatever the adapter had chosen for itself.
    a->TransferMode = c.mode;
    a->WindowReads = c.window_reads;
    a->WindowWrites = c.window_writes;

    constexpr std::size_t kGuard = 64;
    std::vector<std::uint8_t> buffer(2 * c.words + kGuard, 0xEE);
    for (std::size_t i = 0; i < 2 * c.words; ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
    a->DataPointer = buffer.data();

    if (c.dir == Dir::Read) {
        ReadDataBlock(a, c.words);
    } else {
        WriteDataBlock(a, c.words);
    }

    // The trace is not cleared first, so this also requires that setup left no burst in it.
    EXPECT_EQ(BurstLog(f.machine.trace()), c.expected);
    EXPECT_EQ(f.machine.data_path_register(), DATA_PATH_IDLE);
    EXPECT_EQ(a->DataPointer, buffer.data()) << "the caller advances DataPointer, not the burst";
    for (std::size_t i = 2 * c.words; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " past the block was written";
    }
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(f.machine.violations().empty()) << f.machine.violations().front();
}

// The row names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(AllModes, DataPathBursts, ::testing::ValuesIn(kBurstCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever path carries them (16 or 32 bits wide, or window chunks that each
// start again at the window's address), words reach the buffer and the
// device in order, with no gap or overlap between chunks.
TEST(DataPath, EveryPathMovesWordsInOrder)
{
    // 3072 words are 6144 bytes, copied as 4096 + 2048, and also 24 * 128, which the window needs
    // for reads.
    constexpr ULONG kReadWords = 2048 + 1024;  // a full window chunk and a half one
    constexpr ULONG kWriteWords = 5000;        // two full chunks and a short one
    for (ULONG mode : {TRANSFER_MODE_IO32, TRANSFER_MODE_IO16, TRANSFER_MODE_WINDOW}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        FoundAdapter f(Disk());
        AdapterRecord* a = f.adapter();
        a->TransferMode = mode;

        std::vector<USHORT> in(kReadWords + 8, 0xEEEE);
        a->DataPointer = reinterpret_cast<PUCHAR>(in.data());
        ReadDataBlock(a, kReadWords);
        // The device supplies 1, 2, 3 and so on, so a lost or repeated word shifts every later
        // value.
        for (ULONG i = 0; i < kReadWords; ++i) ASSERT_EQ(in[i], static_cast<USHORT>(i + 1)) << "word " << i;
        EXPECT_EQ(in[kReadWords], 0xEEEE);

        std::vector<USHORT> out(kWriteWords);
        // The odd multiplier keeps all 5000 values distinct modulo 65536 (7, 40510, 15477, ...),
        // so a repeated or swapped chunk cannot go unnoticed.
        for (ULONG i = 0; i < kWriteWords; ++i) out[i] = static_cast<USHORT>(i * 40503u + 7);
        a->DataPointer = reinterpret_cast<PUCHAR>(out.data());
        WriteDataBlock(a, kWriteWords);
        EXPECT_EQ(f.device->data_written(), out);
        EXPECT_TRUE(f.machine.violations().empty()) << f.machine.violations().front();
    }
}

TEST(DataPath, Burst16UsesItsOwnBufferWhateverTheMode)
{
    for (ULONG mode : {TRANSFER_MODE_IO32, TRANSFER_MODE_IO16, TRANSFER_MODE_WINDOW}) {
        FoundAdapter f(Disk());
        AdapterRecord* a = f.adapter();
        a->TransferMode = mode;
        // A burst that used DataPointer instead of its argument would hit null here.
        a->DataPointer = nullptr;
        USHORT in[6] = {};
        ReadBurst16(a, in, 6);
        USHORT out[6] = {0xA0, 0, 0, 0, 0, 0};
        WriteBurst16(a, out, 6);
        // Six is even, so a block call in 32-bit mode would have gone 32 bits wide; here each
        // burst stays at 16 and opens and closes its own frame.
        EXPECT_EQ(BurstLog(f.machine.trace()), "51 58 r16x6 50 51 58 w16x6 50") << "mode " << mode;
        EXPECT_EQ(in[0], 1);
        EXPECT_EQ(in[5], 6);
        EXPECT_EQ(f.device->data_written(), std::vector<std::uint16_t>(out, out + 6));
        EXPECT_EQ(f.machine.data_path_register(), DATA_PATH_IDLE);
    }
}

}  // namespace
}  // namespace discovery_test
