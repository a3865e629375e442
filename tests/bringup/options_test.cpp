// The argument-string parser on its own, and the keywords as HwFindAdapter
// acts on them.
#include <optional>

#include "support/bringup_kit.h"
#include "support/adapter_of.h"

namespace bringup_test {
namespace {

// One call of ParseOption and its result. Without want_value the result is 1 or 0 for found or
// not; with it, the result is the number after the keyword, and 0 also covers a missing or
// malformed one.
struct ParseCase {
    std::optional<std::string> text;  // nullopt: a null String
    const char* keyword;
    // Passed apart from the keyword and decides how many characters are compared, which is why
    // "95fdis" matches "95fdisk" with a length of 6.
    ULONG length;
    bool want_value;
    ULONG expected;
};

// A keyword is found anywhere in the text, and its first occurrence decides: "nomult mult=4" gives
// 0 although a value follows later. Blanks around "=" are skipped, and the number must end at a
// blank, a tab or the end of the text, so "16," gives 0. Values are kept modulo 2^32, so
// 4294967298 gives 2.
TEST(ParseOption, FindsKeywordsAndReadsValuesByItsRules)
{
    const ParseCase cases[] = {
        {std::nullopt, "mmio", 4, false, 0},
        {"", "pio", 3, false, 0},
        {"   \t ", "pio", 3, false, 0},
        {"pi", "pio", 3, false, 0},          // shorter than the keyword
        {"MMIO", "mmio", 4, false, 1},
        {"Mmio", "mmio", 4, false, 1},
        {"  mmio", "mmio", 4, false, 1},
        {"mmiopio", "pio", 3, false, 1},     // no separators needed
        {"mmiopio", "mmio", 4, false, 1},
        {"mmmio", "mmio", 4, false, 1},      // the search advances by one after a partial match
        {"mmi", "mmio", 4, false, 0},
        {"nomult", "mult", 4, false, 1},     // found inside a longer word
        {"nomult mult=4", "mult", 4, true, 0},  // the first "mult" has no "="
        {"mult=4 nomult", "mult", 4, true, 4},
        {"mult = 16", "mult", 4, true, 16},
        {"mult=16\tpoll0", "mult", 4, true, 16},
        {"mult=16 poll0", "mult", 4, true, 16},
        {"mult=16,", "mult", 4, true, 0},
        {"mult=-2", "mult", 4, true, 0},
        {"mult=", "mult", 4, true, 0},
        {"mult=  ", "mult", 4, true, 0},
        {"mult", "mult", 4, true, 0},
        {"mult=4294967296", "mult", 4, true, 0},  // 2^32 wraps to 0
        {"mult=4294967298", "mult", 4, true, 2},
        {"95fdis", "95fdisk", 6, false, 1},  // only six characters compared
        {"95fdisk", "95fdisk", 6, false, 1},
        {"mmspd", "mmspd", 5, true, 0},
        {"mmspd=2", "mmspd", 5, true, 2},
        {"mmspd=9", "mmspd", 5, true, 9},
        {"mmspd=x", "mmspd", 5, true, 0},
        {"mmspd", "mmspd", 5, false, 1},
        {"\xC4mmio", "mmio", 4, false, 1},   // bytes above 0x7F are left alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? "\"" + *c.text + "\" " + c.keyword : std::string("null ") + c.keyword);
        // The parser writes to its text, so each case gets a fresh writable copy.
        std::vector<char> text;
        // The comma joins both steps under the one if, so the terminator is added only when there
        // is a text.
        if (c.text) text.assign(c.text->begin(), c.text->end()), text.push_back(0);
        EXPECT_EQ(ParseOption(c.text ? text.data() : nullptr, c.keyword, c.length, c.want_value ? TRUE : FALSE),
                  c.expected);
    }
}

TEST(ParseOption, LowersTheWholeTextInPlaceAndNothingElse)
{
    // "@" and "[" are the neighbours of "A" and "Z" in ASCII, so they check both ends of the range
    // that is lowered; 0xC4 checks that a byte above 0x7F is kept.
    char text[] = "PIO MULT=16 \xC4Z@[";
    // The keyword is absent, yet the text is lowered to its end, so the lowering does not depend
    // on a match.
    EXPECT_EQ(ParseOption(text, "nothing", 7, FALSE), 0u);
    EXPECT_STREQ(text, "pio mult=16 \xC4z@[");
}

// What HwFindAdapter makes of an argument string: every keyword of the
// vocabulary and its default. The machine has a window that works and
// Socket Services reports it, so the transfer mode keeps its start value
// and a window speed request shows as a SetWindow call.
struct OptionsCase {
    // A null argument string and an empty one are separate rows, and both must give the defaults.
    std::optional<std::string> arguments;
    ULONG transfer_mode;
    UCHAR window_writes, window_reads;
    // These two are independent: "mult=4 nomult" sets no_multiple and still records a maximum of
    // 4.
    ULONG no_multiple, max_multiple;
    UCHAR poll_data_blocks, no_interrupt, fdisk95;
    bool fast_timing;
    std::optional<std::uint8_t> speed_code;  // nullopt: the window's speed left alone
};

// Each row lists every setting, so a keyword that disturbs an unrelated one is noticed. pio wins
// over mmio in either order. For mult, the rows keep 2, 4, 16 and 256, while 0, 3 and 255 fall
// back to 8. A mmspd value above 3 acts like 3, and one without a number acts like 0.
TEST(AdapterOptions, EachKeywordTakesEffectAndAbsentOnesGiveDefaults)
{
    const OptionsCase cases[] = {
        {std::nullopt, 0, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"", 0, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"MMIO", 2, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"Mmio mmw-", 2, 0, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"mmio mmr-", 2, 1, 0, 0, 8, 0, 0, 0, false, std::nullopt},
        {"pio", 1, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"pio mmio", 1, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"mmio pio", 1, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"mmiopio", 1, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"nomult mult=4", 0, 1, 1, 1, 8, 0, 0, 0, false, std::nullopt},
        {"mult=4 nomult", 0, 1, 1, 1, 4, 0, 0, 0, false, std::nullopt},
        {"mult = 16", 0, 1, 1, 0, 16, 0, 0, 0, false, std::nullopt},
        {"mult=16\tpoll0", 0, 1, 1, 0, 16, 1, 0, 0, false, std::nullopt},
        {"mult=16,", 0, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"mult=0", 0, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"mult=3", 0, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"mult=255", 0, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"mult=2", 0, 1, 1, 0, 2, 0, 0, 0, false, std::nullopt},
        {"mult=256", 0, 1, 1, 0, 256, 0, 0, 0, false, std::nullopt},
        {"poll1", 0, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
        {"noint", 0, 1, 1, 0, 8, 0, 1, 0, false, std::nullopt},
        {"95fdis", 0, 1, 1, 0, 8, 0, 0, 1, false, std::nullopt},
        {"fast", 0, 1, 1, 0, 8, 0, 0, 0, true, std::nullopt},
        {"HS0", 0, 1, 1, 0, 8, 0, 0, 0, true, std::nullopt},
        {"mmspd", 0, 1, 1, 0, 8, 0, 0, 0, false, 0x0A},
        {"mmspd=1", 0, 1, 1, 0, 8, 0, 0, 0, false, 0x4A},
        {"mmspd=2", 0, 1, 1, 0, 8, 0, 0, 0, false, 0x5A},
        {"mmspd=3", 0, 1, 1, 0, 8, 0, 0, 0, false, 0x7A},
        {"mmspd=9", 0, 1, 1, 0, 8, 0, 0, 0, false, 0x7A},
        {"mmspd=x", 0, 1, 1, 0, 8, 0, 0, 0, false, 0x0A},
        {"   ", 0, 1, 1, 0, 8, 0, 0, 0, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments ? "\"" + *c.arguments + "\"" : std::string("null"));
        sim::MachineConfig cfg = Config(c.arguments.value_or(""));
        // Config needs some text, so a missing string is passed as empty there and turned into a
        // null pointer by this switch.
        cfg.port.null_arguments = !c.arguments;
        cfg.services.adapters.push_back(AdapterWithWindowAt(cfg.services.mem_base));
        // Socket A decodes the command block, so fast timing finds a socket to work on and
        // ControllerSocket leaves 0xFF.
        cfg.socket.socket_a.io0_enabled = true;
        cfg.socket.socket_a.io0_start = static_cast<std::uint16_t>(cfg.card.command_base);
        sim::Machine m(cfg, sim::MakeEchoDevice());
        const auto load = m.FindAdapterOnly();
        ASSERT_EQ(load.find_adapter_status, SP_RETURN_FOUND);

        const AdapterRecord& a = AdapterOf(m);
        EXPECT_EQ(a.TransferMode, c.transfer_mode);
        EXPECT_EQ(a.WindowWrites, c.window_writes);
        EXPECT_EQ(a.WindowReads, c.window_reads);
        EXPECT_EQ(a.NoMultiple, c.no_multiple);
        EXPECT_EQ(a.MaxMultiple, c.max_multiple);
        EXPECT_EQ(a.PollDataBlocks, c.poll_data_blocks);
        EXPECT_EQ(a.NoInterrupt, c.no_interrupt);
        EXPECT_EQ(a.Fdisk95, c.fdisk95);
        // Compared as booleans in both directions: without fast or hs0 the controller ports must
        // not be accessed even once.
        EXPECT_EQ(m.socket_port_accesses() > 0, c.fast_timing);
        EXPECT_EQ(a.ControllerSocket == 0xFF, !c.fast_timing);
        const auto speeds = m.set_window_speeds();
        if (c.speed_code) {
            // Exactly one speed is expected, so a repeated SetWindow call would fail as well.
            EXPECT_EQ(speeds, std::vector<std::uint8_t>{*c.speed_code});
        } else {
            EXPECT_TRUE(speeds.empty());
        }
        EXPECT_TRUE(m.violations().empty());
    }
}

}  // namespace
}  // namespace bringup_test
