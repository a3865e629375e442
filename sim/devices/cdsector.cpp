#include "sim/devices/cdsector.h"

#include <array>
#include <cstring>

#include "sim/devices/devices.h"

namespace sim {

namespace {

// --- Sector layout -----------------------------------------------------------

constexpr std::size_t kSyncBytes = 12;
constexpr std::size_t kHeaderOffset = 12;
constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kModeOffset = 15;
constexpr std::size_t kMode1UserOffset = 16;
constexpr std::size_t kMode1EdcOffset = 2064;  // EDC covers bytes 0..2063
constexpr std::size_t kMode1ZeroOffset = 2068;
constexpr std::size_t kMode1ZeroBytes = 8;
constexpr std::size_t kSubHeaderOffset = 16;
constexpr std::size_t kSubHeaderBytes = 8;
constexpr std::uint8_t kSubmodeForm2 = 0x20;  // sub-header byte 2

// The ECC area starts at the header: P covers 2064 bytes (header, data, EDC,
// zero fill) as 86 byte columns of 24 rows; Q covers those plus P as 52
// byte diagonals of 43. Each byte column or diagonal belongs to one of the
// two byte planes of the 16-bit words ECMA-130 arranges the sector in.
constexpr std::size_t kEccBase = kHeaderOffset;
constexpr std::size_t kPColumns = 86;
constexpr std::size_t kPRows = 24;
constexpr std::size_t kPCovered = kPColumns * kPRows;  // 2064
constexpr std::size_t kQDiagonals = 52;
constexpr std::size_t kQLength = 43;
constexpr std::size_t kQCoveredWords = 1118;  // 2236 bytes: P's area and P
constexpr std::size_t kQWordsPerRow = 43;
constexpr std::size_t kQWordStep = 44;  // one row down, one word right
constexpr std::size_t kPParityOffset = kEccBase + kPCovered;                 // 2076
constexpr std::size_t kQParityOffset = kEccBase + 2 * kQCoveredWords;        // 2248

static_assert(kPParityOffset + 2 * kPColumns == kQParityOffset);
static_assert(kQParityOffset + 2 * kQDiagonals == kCdRawSectorBytes);

// --- GF(2^8), field polynomial x^8+x^4+x^3+x^2+1 -----------------------------

constexpr std::uint8_t TimesAlpha(std::uint8_t v)
{
    return static_cast<std::uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1D : 0));
}

// Division by (1 + alpha), the one division the parity equations need.
constexpr std::array<std::uint8_t, 256> MakeDivideByOnePlusAlpha()
{
    std::array<std::uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        const auto x = static_cast<std::uint8_t>(v);
        table[static_cast<std::uint8_t>(x ^ TimesAlpha(x))] = x;
    }
    return table;
}
constexpr auto kDivideByOnePlusAlpha = MakeDivideByOnePlusAlpha();

// Two parity bytes c[n-2], c[n-1] for the codeword c[0..n-1] whose check
// equations are sum c[i] = 0 and sum c[i] * alpha^(n-1-i) = 0. `at(k)` gives
// data byte k (k < n-2).
template <typename At>
void Parity(std::size_t data_count, At at, std::uint8_t* p0, std::uint8_t* p1)
{
    std::uint8_t s0 = 0;
    std::uint8_t horner = 0;
    for (std::size_t k = 0; k < data_count; ++k) {
        const std::uint8_t t = at(k);
        s0 ^= t;
        horner = TimesAlpha(static_cast<std::uint8_t>(horner ^ t));
    }
    // horner = sum t[k] alpha^(n-2-k); one more alpha gives the weights of
    // the second equation. With S1 that weighted sum:
    //   p0 + p1 = S0 and alpha*p0 + p1 = S1, so p0 = (S0 + S1) / (1 + alpha).
    const std::uint8_t s1 = TimesAlpha(horner);
    *p0 = kDivideByOnePlusAlpha[static_cast<std::uint8_t>(s0 ^ s1)];
    *p1 = static_cast<std::uint8_t>(s0 ^ *p0);
}

void ComputeEcc(std::uint8_t* sector)
{
    std::uint8_t* area = sector + kEccBase;
    for (std::size_t column = 0; column < kPColumns; ++column) {
        Parity(
            kPRows, [&](std::size_t row) { return area[column + kPColumns * row]; },
            &sector[kPParityOffset + column], &sector[kPParityOffset + kPColumns + column]);
    }
    for (std::size_t diagonal = 0; diagonal < kQDiagonals; ++diagonal) {
        const std::size_t plane = diagonal & 1;
        const std::size_t start_word = (diagonal >> 1) * kQWordsPerRow;
        Parity(
            kQLength,
            [&](std::size_t k) {
                const std::size_t word = (start_word + kQWordStep * k) % kQCoveredWords;
                return area[2 * word + plane];
            },
            &sector[kQParityOffset + diagonal], &sector[kQParityOffset + kQDiagonals + diagonal]);
    }
}

// --- EDC ----------------------------------------------------------------------

constexpr std::uint32_t kEdcPolynomialReflected = 0xD8018001;

constexpr std::array<std::uint32_t, 256> MakeEdcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1) ? kEdcPolynomialReflected : 0);
        table[i] = r;
    }
    return table;
}
constexpr auto kEdcTable = MakeEdcTable();

void StoreLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint8_t Bcd(std::uint8_t v)
{
    // Minutes past 99 cannot be written in two BCD digits; the header keeps the last two.
    v = static_cast<std::uint8_t>(v % 100);
    return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}

constexpr std::uint8_t kSyncPattern[kSyncBytes] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Where each READ CD field lies in a recorded sector; length 0 = absent.
struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
};
struct SectorLayout {
    Span sync, header, sub_header, user, edc_ecc;
};

SectorLayout LayoutOf(const std::uint8_t* raw)
{
    if (std::memcmp(raw, kSyncPattern, kSyncBytes) != 0) {
        // CD-DA: the whole frame is audio.
        return {{}, {}, {}, {0, kCdRawSectorBytes}, {}};
    }
    const Span sync{0, kSyncBytes};
    const Span header{kHeaderOffset, kHeaderBytes};
    switch (raw[kModeOffset]) {
    case 0:
        return {sync, header, {}, {kMode1UserOffset, kCdRawSectorBytes - kMode1UserOffset}, {}};
    case 2: {
        const Span sub{kSubHeaderOffset, kSubHeaderBytes};
        const std::size_t user = kSubHeaderOffset + kSubHeaderBytes;
        if (raw[kSubHeaderOffset + 2] & kSubmodeForm2) {
            constexpr std::size_t kForm2User = 2324;
            return {sync, header, sub, {user, kForm2User}, {user + kForm2User, 4}};
        }
        return {sync, header, sub, {user, kCdUserBytes}, {user + kCdUserBytes, kCdRawSectorBytes - user - kCdUserBytes}};
    }
    default:  // Mode 1 (and reserved mode values, read as Mode 1)
        return {sync, header, {}, {kMode1UserOffset, kCdUserBytes},
                {kMode1EdcOffset, kCdRawSectorBytes - kMode1EdcOffset}};
    }
}

}  // namespace

std::uint32_t CdEdc(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t edc = 0;
    for (std::size_t i = 0; i < length; ++i) edc = (edc >> 8) ^ kEdcTable[(edc ^ data[i]) & 0xFF];
    return edc;
}

void LbaToMsf(std::uint32_t lba, std::uint8_t* m, std::uint8_t* s, std::uint8_t* f)
{
    constexpr std::uint32_t kFramesPerMinute = kCdFramesPerSecond * kCdSecondsPerMinute;
    const std::uint32_t address = lba + kCdLeadFrames;  // wraps: -150 .. -1 map to 0 .. 149
    if (address / kFramesPerMinute > 0xFF) {
        *m = 0xFF;
        *s = kCdSecondsPerMinute - 1;
        *f = kCdFramesPerSecond - 1;
        return;
    }
    *m = static_cast<std::uint8_t>(address / kFramesPerMinute);
    *s = static_cast<std::uint8_t>((address / kCdFramesPerSecond) % kCdSecondsPerMinute);
    *f = static_cast<std::uint8_t>(address % kCdFramesPerSecond);
}

std::uint32_t MsfToLba(std::uint8_t m, std::uint8_t s, std::uint8_t f)
{
    return (static_cast<std::uint32_t>(m) * kCdSecondsPerMinute + s) * kCdFramesPerSecond + f - kCdLeadFrames;
}

void BuildMode1Sector(std::uint32_t lba, const std::uint8_t* user_data, std::uint8_t* sector)
{
    std::memcpy(sector, kSyncPattern, kSyncBytes);
    std::uint8_t m = 0, s = 0, f = 0;
    LbaToMsf(lba, &m, &s, &f);
    sector[kHeaderOffset + 0] = Bcd(m);
    sector[kHeaderOffset + 1] = Bcd(s);
    sector[kHeaderOffset + 2] = Bcd(f);
    sector[kModeOffset] = 1;
    std::memcpy(sector + kMode1UserOffset, user_data, kCdUserBytes);
    StoreLe32(sector + kMode1EdcOffset, CdEdc(sector, kMode1EdcOffset));
    std::memset(sector + kMode1ZeroOffset, 0, kMode1ZeroBytes);
    ComputeEcc(sector);
}

std::size_t AssembleCdSector(std::uint32_t /*lba*/, const std::uint8_t* raw, std::uint8_t field_byte,
                             std::uint8_t* out)
{
    const SectorLayout layout = LayoutOf(raw);
    Span wanted[5];
    std::size_t count = 0;
    if (field_byte & kCdFieldSync) wanted[count++] = layout.sync;
    const std::uint8_t headers = field_byte & kCdFieldHeaderMask;
    if (headers == kCdFieldHeader || headers == kCdFieldAllHeaders) wanted[count++] = layout.header;
    if (headers == kCdFieldSubHeader || headers == kCdFieldAllHeaders) wanted[count++] = layout.sub_header;
    if (field_byte & kCdFieldUserData) wanted[count++] = layout.user;
    if (field_byte & kCdFieldEdcEcc) wanted[count++] = layout.edc_ecc;

    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out + length, raw + wanted[i].offset, wanted[i].length);
        length += wanted[i].length;
    }
    return length;
}

}  // namespace sim
