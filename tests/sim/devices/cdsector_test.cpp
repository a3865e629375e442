// CD sector math, checked against independent formulations: the EDC as
// plain polynomial division over the bits as recorded, the ECC by the
// decoder's syndromes computed with bitwise GF(2^8) arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sim/devices/cdsector.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Independent references ---------------------------------------------------

// The EDC as ECMA-130 defines it: the bits in recording order (each byte
// least significant bit first) are the coefficients of M(x), highest power
// first; the parity is M(x)*x^32 mod P(x) with
// P(x) = x^32+x^31+x^16+x^15+x^4+x^3+x+1, and its x^0 coefficient is the
// first parity bit recorded, i.e. bit 0 of the first parity byte.
std::uint32_t ReferenceEdc(const std::uint8_t* data, std::size_t length)
{
    const std::uint64_t poly = (1ull << 32) | (1ull << 31) | (1ull << 16) | (1ull << 15) | (1ull << 4) |
                               (1ull << 3) | (1ull << 1) | 1ull;
    std::uint64_t rem = 0;  // degree < 32
    auto shift_in = [&](int bit) {
        rem = (rem << 1) | static_cast<std::uint64_t>(bit);
        if (rem & (1ull << 32)) rem ^= poly;
    };
    for (std::size_t i = 0; i < length; ++i)
        for (int b = 0; b < 8; ++b) shift_in((data[i] >> b) & 1);
    for (int b = 0; b < 32; ++b) shift_in(0);
    // The coefficient of x^31 is recorded first: it becomes bit 0 of the result.
    std::uint32_t edc = 0;
    for (int b = 0; b < 32; ++b)
        if (rem & (1ull << (31 - b))) edc |= 1u << b;
    return edc;
}

std::uint8_t GfMul(std::uint8_t a, std::uint8_t b)
{
    std::uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));  // x^8 = x^4+x^3+x^2+1
        b >>= 1;
    }
    return r;
}

std::uint8_t GfPow(std::uint8_t a, int n)
{
    std::uint8_t r = 1;
    while (n-- > 0) r = GfMul(r, a);
    return r;
}

// A codeword's two syndromes: sum v[i] and sum v[i]*alpha^(n-1-i), alpha = 2.
bool SyndromesZero(const Bytes& v)
{
    std::uint8_t s0 = 0, s1 = 0;
    const int n = static_cast<int>(v.size());
    for (int i = 0; i < n; ++i) {
        s0 ^= v[i];
        s1 ^= GfMul(v[i], GfPow(2, n - 1 - i));
    }
    return s0 == 0 && s1 == 0;
}

// ECMA-130 Annex A: from byte 12 on, the sector is 1170 16-bit words (LSB
// plane = first byte of each word, MSB plane = second). P vectors: 43
// columns of 26 words (24 covered, then P parity rows at words 1032 and
// 1075). Q vectors: 26 diagonals of 45 words, word (43*n + 44*k) mod 1118
// for k < 43, then the Q parity words 1118+n and 1144+n.
int CountBadEccVectors(const std::uint8_t* sector)
{
    const std::uint8_t* area = sector + 12;
    auto word_byte = [&](int word, int plane) { return area[2 * word + plane]; };
    int bad = 0;
    for (int plane = 0; plane < 2; ++plane) {
        for (int column = 0; column < 43; ++column) {
            Bytes v;
            for (int row = 0; row < 26; ++row) v.push_back(word_byte(column + 43 * row, plane));
            bad += !SyndromesZero(v);
        }
        for (int n = 0; n < 26; ++n) {
            Bytes v;
            for (int k = 0; k < 43; ++k) v.push_back(word_byte((43 * n + 44 * k) % 1118, plane));
            v.push_back(word_byte(1118 + n, plane));
            v.push_back(word_byte(1144 + n, plane));
            bad += !SyndromesZero(v);
        }
    }
    return bad;
}

Bytes RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

std::uint32_t Le32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// --- EDC ------------------------------------------------------------------------

TEST(CdEdc, MatchesPolynomialDivisionOfTheRecordedBits)
{
    const std::string digits = "123456789";
    const Bytes inputs[] = {Bytes{}, Bytes{0x00}, Bytes{0x01}, Bytes{0x80}, Bytes(digits.begin(), digits.end()),
                            Bytes(2064, 0x00), RandomBytes(2064, 7), RandomBytes(333, 8)};
    for (const Bytes& in : inputs)
        EXPECT_EQ(sim::CdEdc(in.data(), in.size()), ReferenceEdc(in.data(), in.size())) << in.size() << " bytes";
}

TEST(CdEdc, DataFollowedByItsEdcLeavesNoRemainder)
{
    Bytes block = RandomBytes(2064, 11);
    const std::uint32_t edc = sim::CdEdc(block.data(), block.size());
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(edc >> (8 * i)));
    EXPECT_EQ(sim::CdEdc(block.data(), block.size()), 0u);
    block[100] ^= 0x04;
    EXPECT_NE(sim::CdEdc(block.data(), block.size()), 0u);
}

// --- Mode 1 sectors ---------------------------------------------------------------

struct SectorCase {
    std::uint32_t lba;
    std::uint8_t m, s, f;  // BCD as recorded
    unsigned seed;         // 0: all-zero user data
};

void PrintTo(const SectorCase& c, std::ostream* os) { *os << "LBA " << c.lba; }
class Mode1Sector : public ::testing::TestWithParam<SectorCase> {};

TEST_P(Mode1Sector, HasSyncHeaderDataEdcZeroFillAndConsistentEcc)
{
    const SectorCase c = GetParam();
    const Bytes user = c.seed ? RandomBytes(2048, c.seed) : Bytes(2048, 0);
    Bytes sector(2352, 0xCC);
    sim::BuildMode1Sector(c.lba, user.data(), sector.data());

    const Bytes sync = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(Bytes(sector.begin(), sector.begin() + 12), sync);
    EXPECT_EQ(Bytes(sector.begin() + 12, sector.begin() + 16), (Bytes{c.m, c.s, c.f, 0x01}));
    EXPECT_EQ(Bytes(sector.begin() + 16, sector.begin() + 2064), user);
    EXPECT_EQ(Le32(&sector[2064]), ReferenceEdc(sector.data(), 2064));
    EXPECT_EQ(Bytes(sector.begin() + 2068, sector.begin() + 2076), Bytes(8, 0));
    EXPECT_EQ(CountBadEccVectors(sector.data()), 0);

    // The syndrome check is not blind: a single damaged byte shows in P and Q.
    Bytes damaged = sector;
    damaged[16 + 1000] ^= 0x5A;
    EXPECT_EQ(CountBadEccVectors(damaged.data()), 2);
}

INSTANTIATE_TEST_SUITE_P(Lbas, Mode1Sector,
                         ::testing::Values(SectorCase{0, 0x00, 0x02, 0x00, 0},     // the all-zero sector
                                           SectorCase{16, 0x00, 0x02, 0x16, 1},    // BCD frame
                                           SectorCase{4350, 0x01, 0x00, 0x00, 2},  // minute boundary
                                           SectorCase{449849, 0x99, 0x59, 0x74, 3},
                                           SectorCase{0xFFFFFF6A, 0x00, 0x00, 0x00, 4}));  // LBA -150

// --- MSF --------------------------------------------------------------------------

TEST(CdMsf, ConvertsBothWaysAroundTheTwoSecondOffset)
{
    struct Row {
        std::uint32_t lba;
        std::uint8_t m, s, f;
    } rows[] = {{0, 0, 2, 0}, {74, 0, 2, 74}, {75, 0, 3, 0}, {4350, 1, 0, 0}, {0xFFFFFF6A, 0, 0, 0},
                {0xFFFFFFFF, 0, 1, 74}, {449849, 99, 59, 74}, {1'151'849, 255, 59, 74}};
    for (const Row& r : rows) {
        std::uint8_t m = 0, s = 0, f = 0;
        sim::LbaToMsf(r.lba, &m, &s, &f);
        EXPECT_EQ((std::vector<int>{m, s, f}), (std::vector<int>{r.m, r.s, r.f})) << r.lba;
        EXPECT_EQ(sim::MsfToLba(r.m, r.s, r.f), r.lba);
    }
    for (std::uint32_t lba = 0; lba < 200'000; lba += 997) {
        std::uint8_t m = 0, s = 0, f = 0;
        sim::LbaToMsf(lba, &m, &s, &f);
        EXPECT_EQ(sim::MsfToLba(m, s, f), lba);
    }
}

TEST(CdMsf, AddressesBeyondTheWidestMinuteSaturate)
{
    std::uint8_t m = 0, s = 0, f = 0;
    sim::LbaToMsf(1'151'850, &m, &s, &f);  // 256:00:00
    EXPECT_EQ((std::vector<int>{m, s, f}), (std::vector<int>{255, 59, 74}));
    sim::LbaToMsf(0xFFFFFF00, &m, &s, &f);
    EXPECT_EQ((std::vector<int>{m, s, f}), (std::vector<int>{255, 59, 74}));
}

// --- READ CD field selection ------------------------------------------------------

struct Slice {
    std::size_t offset, length;
};
struct FieldCase {
    const char* sector;  // "mode1", "form1", "form2", "mode0", "audio"
    std::uint8_t field_byte;
    std::vector<Slice> slices;  // of the raw sector, in output order
};

Bytes RawSector(const std::string& kind)
{
    Bytes raw = RandomBytes(2352, 99);
    if (kind == "audio") {
        raw[0] = 0x12;  // no sync pattern
        return raw;
    }
    if (kind == "mode1") {
        const Bytes user = RandomBytes(2048, 5);
        sim::BuildMode1Sector(1234, user.data(), raw.data());
        return raw;
    }
    const Bytes sync = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(sync.begin(), sync.end(), raw.begin());
    raw[15] = kind == "mode0" ? 0 : 2;
    raw[18] = raw[22] = kind == "form2" ? 0x20 : 0x08;  // submode: form 2, or data (form 1)
    return raw;
}

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.sector << " field byte " << int(c.field_byte); }
class CdFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CdFields, SelectsTheFieldsInDiscOrder)
{
    const FieldCase c = GetParam();
    const Bytes raw = RawSector(c.sector);
    Bytes expected;
    for (const Slice& s : c.slices) expected.insert(expected.end(), raw.begin() + s.offset, raw.begin() + s.offset + s.length);
    Bytes out(2352 + 16, 0xEE);  // guard bytes beyond the largest field set
    const std::size_t n = sim::AssembleCdSector(1234, raw.data(), c.field_byte, out.data());
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
    EXPECT_EQ(Bytes(out.begin() + n, out.end()), Bytes(out.size() - n, 0xEE));
}

// The driver's block lengths for READ CD (field bytes 0x30 ... 0xF8) are the
// sizes a Mode 2 form 1 sector gives; a Mode 1 sector has no sub-header.
INSTANTIATE_TEST_SUITE_P(
    Table, CdFields,
    ::testing::Values(FieldCase{"mode1", 0x10, {{16, 2048}}}, FieldCase{"mode1", 0x30, {{12, 2052}}},
                      FieldCase{"mode1", 0x50, {{16, 2048}}}, FieldCase{"mode1", 0x70, {{12, 2052}}},
                      FieldCase{"mode1", 0x18, {{16, 2336}}}, FieldCase{"mode1", 0x78, {{12, 2340}}},
                      FieldCase{"mode1", 0xF8, {{0, 2352}}}, FieldCase{"mode1", 0x08, {{2064, 288}}},
                      FieldCase{"mode1", 0x88, {{0, 12}, {2064, 288}}}, FieldCase{"mode1", 0x00, {}},
                      FieldCase{"mode1", 0x16, {{16, 2048}}},  // C2 bits ignored
                      FieldCase{"form1", 0x30, {{12, 4}, {24, 2048}}}, FieldCase{"form1", 0x50, {{16, 2056}}},
                      FieldCase{"form1", 0x70, {{12, 2060}}}, FieldCase{"form1", 0x18, {{24, 2328}}},
                      FieldCase{"form1", 0x58, {{16, 2336}}}, FieldCase{"form1", 0x78, {{12, 2340}}},
                      FieldCase{"form1", 0xF8, {{0, 2352}}}, FieldCase{"form2", 0x10, {{24, 2324}}},
                      FieldCase{"form2", 0x18, {{24, 2328}}}, FieldCase{"form2", 0x48, {{16, 8}, {2348, 4}}},
                      FieldCase{"mode0", 0x10, {{16, 2336}}}, FieldCase{"mode0", 0x78, {{12, 2340}}},
                      FieldCase{"audio", 0x10, {{0, 2352}}}, FieldCase{"audio", 0xF8, {{0, 2352}}},
                      FieldCase{"audio", 0xE8, {}}));

}  // namespace
