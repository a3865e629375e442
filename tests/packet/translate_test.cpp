// Packet command translation, called directly: each opcode row, the
// block-multiple check, the READ CD rule and its field byte, MODE SENSE
// routing with its bounds, and MODE SELECT in both forms with every
// refusal and bound.
#include "packet/common.h"
#include "support/packet_fixture.h"

namespace {

using namespace packet_test;

// The type numbers are the SCSI peripheral device types, 5 for a CD-ROM and 7 for an optical
// drive. The CDB may be shorter than 12 bytes, but packet must be written out to all 12, because
// the test compares the whole packet and so also catches stray bytes after a short command.
struct TranslationRow {
    const char* name;
    unsigned deviceType;
    ULONG blockSize;
    Bytes cdb;
    ULONG transferLength;
    Bytes packet;  // the 12 bytes to be sent
};

// READ(6) keeps its count in one byte where 0 means 256 blocks, so that row expects 0x01 0x00 in
// bytes 7 and 8. A block size of 2352 turns a read into 0xBE on a CD-ROM, while 4096 on type 7
// stays 0x28. The D4 and D8 rows move the count from byte 9 to byte 8. The MSF row runs from frame
// 0x10 to 0x20, which is 16 frames of 2352 bytes, and its stray 0x77 must come out as 0. None of
// these audio lengths is a multiple of the 2048 block size, so the block check must not reach
// them.
const TranslationRow kRows[] = {
    {"FormatUnit", 5, 2048, {0x04, 0x17, 0, 0, 0, 0}, 0, {0x24, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Read6", 5, 2048, {0x08, 0x01, 0x02, 0x03, 0x04, 0}, 4 * 2048,
     {0x28, 0, 0, 0x01, 0x02, 0x03, 0, 0, 0x04, 0, 0, 0}},
    {"Read6CountZeroIs256", 5, 2048, {0x08, 0, 0, 0x10, 0x00, 0}, 256 * 2048,
     {0x28, 0, 0, 0, 0, 0x10, 0, 0x01, 0x00, 0, 0, 0}},
    {"Read6RawBlocksOnCdRom", 5, 2352, {0x08, 0, 0, 0x05, 0x02, 0}, 2 * 2352,
     {0xBE, 0, 0, 0, 0, 0x05, 0, 0, 0x02, 0xF8, 0, 0}},
    {"Read6OtherBlocksOnOptical", 7, 4096, {0x08, 0, 0, 0x05, 0x02, 0}, 2 * 4096,
     {0x28, 0, 0, 0, 0, 0x05, 0, 0, 0x02, 0, 0, 0}},
    {"Seek6", 5, 2048, {0x0B, 0x01, 0x02, 0x03, 0x55, 0x66}, 0,
     {0x2B, 0, 0, 0x01, 0x02, 0x03, 0, 0, 0, 0, 0, 0}},
    {"Read10CookedUnchanged", 5, 2048, Read10Cdb(0x1234, 4), 4 * 2048,
     {0x28, 0, 0, 0, 0x12, 0x34, 0, 0, 4, 0, 0, 0}},
    {"Read10OpticalUncheckedUnchanged", 7, 2048, Read10Cdb(7, 1), 1000,
     {0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0, 0, 0}},
    {"Read10RawOnCdRom", 5, 2352, Read10Cdb(0x0102, 3), 3 * 2352,
     {0xBE, 0, 0, 0, 0x01, 0x02, 0, 0, 3, 0xF8, 0, 0}},
    {"VendorScan", 5, 2048, {0xCD, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0,
     {0xBA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"VendorCddaD4", 5, 2048, {0xD4, 0, 0, 0, 0x01, 0x23, 0, 0, 0, 2, 0, 0}, 2 * 2352,
     {0xBE, 0x04, 0, 0, 0x01, 0x23, 0, 0, 2, 0x10, 0, 0}},
    {"VendorCddaD8", 5, 2048, {0xD8, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0}, 2352,
     {0xBE, 0x04, 0, 0, 0, 9, 0, 0, 1, 0x10, 0, 0}},
    {"VendorCddaMsf", 5, 2048, {0xD9, 0, 0x77, 0x00, 0x02, 0x10, 0, 0x00, 0x02, 0x20, 0, 0}, 16 * 2352,
     {0xB9, 0x04, 0, 0x00, 0x02, 0x10, 0x00, 0x02, 0x20, 0x10, 0, 0}},
    {"OtherOpcodeUntouched", 5, 2048, {0x12, 0, 0, 0, 36, 0}, 36, {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}},
};

class TranslationRows : public ::testing::TestWithParam<TranslationRow> {};

// Runs one row through a fresh adapter. Besides the packet it pins what translation must leave
// alone: the length, the data pointer and the block size. The audio rows matter most here, since
// they move 2352-byte units while BlockSize has to remain 2048.
TEST_P(TranslationRows, PacketIsRewrittenAsTheRowSays)
{
    const TranslationRow& row = GetParam();
    AdapterRecord adapter = PacketAdapter(row.deviceType, row.blockSize);
    TestSrb request(row.cdb, row.transferLength);
    PreparePacket(adapter, request);

    // SRB_STATUS_PENDING means that the packet is ready and still has to be sent; any other result
    // finishes the request without the device.
    EXPECT_EQ(TranslatePacketCommand(&adapter, request.get()), SRB_STATUS_PENDING);
    EXPECT_EQ(PacketOf(adapter), row.packet);
    EXPECT_EQ(adapter.TransferLength, row.transferLength);
    // A request without data must give a null pointer, not the address of an empty buffer.
    EXPECT_EQ(adapter.DataPointer, request.data.empty() ? nullptr : request.data.data());
    EXPECT_EQ(adapter.BlockSize, row.blockSize);
}

// The row name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Opcodes, TranslationRows, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Byte 9 of READ CD selects the parts of a sector, and the parts selected must add up to the block
// size. For 2340 these are 4 bytes of header, 8 of subheader, 2048 of data and 280 that follow the
// data, which gives 0x78; adding 12 bytes of sync makes 2352 and 0xF8. Sizes with no entry of
// their own, here 4096 and 2100, fall back to 0xF8.
TEST(ReadCdRule, FieldByteFollowsTheBlockSize)
{
    const struct {
        ULONG blockSize;
        UCHAR fields;
    } table[] = {{2052, 0x30}, {2056, 0x50}, {2060, 0x70}, {2328, 0x18}, {2336, 0x58},
                 {2340, 0x78}, {2352, 0xF8}, {4096, 0xF8}, {2100, 0xF8}};
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.blockSize);
        AdapterRecord adapter = PacketAdapter(DEVICE_TYPE_CDROM, entry.blockSize);
        // Two whole blocks, so the block-multiple check lets the request through to the field
        // byte.
        TestSrb request(Read10Cdb(100, 2), 2 * entry.blockSize);
        PreparePacket(adapter, request);
        ASSERT_EQ(TranslatePacketCommand(&adapter, request.get()), SRB_STATUS_PENDING);
        EXPECT_EQ(adapter.Packet[0], SCSIOP_READ_CD);
        EXPECT_EQ(adapter.Packet[9], entry.fields);
        EXPECT_EQ(adapter.Packet[8], 2);
    }
}

// The length must divide evenly by the adapter's block size: 2048 is refused against 2352, and so
// is 2049 against 2048. A refusal has to leave both a complete sense record and an untouched
// packet.
TEST(BlockMultipleCheck, ReadsNotAWholeNumberOfBlocksAreRefusedAsIncompatibleFormat)
{
    const struct {
        unsigned type;
        ULONG blockSize;
        Bytes cdb;
        ULONG length;
        bool refused;
    } cases[] = {
        {5, 2352, Read10Cdb(0, 1), 2048, true},
        {5, 2048, Read10Cdb(0, 1), 2049, true},
        {5, 2048, {0x08, 0, 0, 0, 1, 0}, 2352, true},
        {7, 2048, {0x08, 0, 0, 0, 1, 0}, 1000, true},  // READ(6) is checked on every type
        {7, 2048, Read10Cdb(0, 1), 1000, false},       // READ(10) only on a CD-ROM
        {5, 0, Read10Cdb(0, 1), 2048, true},           // no block size: nothing to divide by
        {5, 2352, Read10Cdb(0, 0), 0, false},          // no data is a whole number of blocks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " block " << c.blockSize << " length "
                                        << c.length << " opcode " << int(c.cdb[0]));
        AdapterRecord adapter = PacketAdapter(c.type, c.blockSize);
        TestSrb request(c.cdb, c.length, {}, 18);
        request.sense[0] = 0x80;  // a stale valid bit is not kept: no INFORMATION is given
        request.sense[2] = 0x40;  // high nibble is kept
        PreparePacket(adapter, request);
        // Taken after PreparePacket and before translation, so that a refusal which had already
        // rewritten part of the packet would show.
        const Bytes before = PacketOf(adapter);
        const UCHAR result = TranslatePacketCommand(&adapter, request.get());
        if (c.refused) {
            EXPECT_EQ(result, SRB_STATUS_ERROR_WITH_SENSE);
            EXPECT_EQ(request.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
            // 0x43 is the kept high nibble 0x40 joined with sense key 3. The first byte is 0x70,
            // not 0xF0, because the stale valid bit is dropped. 0x30 with 0x02 is the additional
            // sense code and its qualifier for an incompatible format.
            EXPECT_EQ(SenseSummary(request.sense), (Bytes{0x70, 0x43, 0x0A, 0x30, 0x02}));
            EXPECT_EQ(PacketOf(adapter), before);
        } else {
            EXPECT_EQ(result, SRB_STATUS_PENDING);
        }
    }
}

// Autosense is claimed only for sense data the caller's buffer holds whole
// (bytes 0 to 13): without it the refusal is CHECK CONDITION alone.
TEST(BlockMultipleCheck, RefusalClaimsAutosenseOnlyWhenTheSenseFits)
{
    // 13 and 14 stand on either side of the limit: the qualifier lies in byte 13, so a 13-byte
    // buffer would lose it. A length of 0 covers a caller that wants no sense at all.
    for (ULONG senseLength : {0u, 8u, 13u, 14u, 18u}) {
        SCOPED_TRACE(senseLength);
        AdapterRecord adapter = PacketAdapter(DEVICE_TYPE_CDROM, 2352);
        TestSrb request(Read10Cdb(0, 1), 2048, {}, senseLength);
        PreparePacket(adapter, request);
        EXPECT_EQ(TranslatePacketCommand(&adapter, request.get()),
                  senseLength >= 14 ? SRB_STATUS_ERROR_WITH_SENSE : SRB_STATUS_ERROR);
        EXPECT_EQ(request.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    }
}

// --- MODE SENSE ------------------------------------------------------------

// Without a block descriptor (DBD) the 6-byte answer is shorter than the
// device's (its header by 4, a CD-ROM's page 1 by 4 more): the device is
// asked for that much more, so that the caller's buffer still fills.
TEST(ModeSense, SixByteFormIsSentAsTenByteFormIntoModeBuffer)
{
    // 0x08 in byte 1 is the DBD bit. With it set, a CD-ROM is asked for 36 + 4 + 4 = 44 bytes and
    // an optical drive for 36 + 4 = 40; with it clear the caller's 36 goes out unchanged.
    const struct {
        unsigned type;
        UCHAR byte1;
        UCHAR allocation;
    } cases[] = {{DEVICE_TYPE_CDROM, 0x00, 36}, {DEVICE_TYPE_CDROM, 0x08, 44}, {DEVICE_TYPE_OPTICAL, 0x08, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " byte 1 " << int(c.byte1));
        AdapterRecord adapter = PacketAdapter(c.type);
        TestSrb request({0x1A, c.byte1, 0x3F, 0x00, 36, 0x00}, 36);
        PreparePacket(adapter, request);
        EXPECT_EQ(TranslatePacketCommand(&adapter, request.get()), SRB_STATUS_PENDING);
        EXPECT_EQ(PacketOf(adapter), (Bytes{0x5A, c.byte1, 0x3F, 0, 0, 0, 0, 0, c.allocation, 0, 0, 0}));
        EXPECT_EQ(adapter.ModeSenseConverted, 1);
        EXPECT_EQ(adapter.DataPointer, ModeBuffer);
        EXPECT_EQ(adapter.TransferLength, c.allocation);
        // The two lengths differ on purpose: the adapter takes in the larger device answer, while
        // the SRB keeps the number of bytes the caller asked for.
        EXPECT_EQ(request.srb.DataTransferLength, 36u);
    }
}

// The data phase may store at most ModeBuffer's 512 bytes; the SRB's length
// follows so the completion counts words from the same start, and MODE
// SENSE(10) asks the device for no more than the reshaped data leaves room for.
TEST(ModeSense, LargeBuffersAreBoundToModeBuffer)
{
    // 0x01F8 is 504, eight less than the 512 bytes of ModeBuffer. A request for 512 is therefore
    // lowered to 504, one for exactly 504 passes as it is, and 255 is below both limits. The
    // 6-byte form has a single length byte and cannot ask for more than 0xFF, so only its transfer
    // length is cut, from 1000 to 512.
    const struct {
        Bytes cdb;
        ULONG length;
        ULONG bounded;
        UCHAR allocationHigh, allocationLow;
    } cases[] = {
        {{0x5A, 0, 0x3F, 0, 0, 0, 0, 0xFF, 0xFF, 0}, 65535, 512, 0x01, 0xF8},
        {{0x5A, 0, 0x3F, 0, 0, 0, 0, 0x02, 0x00, 0}, 4096, 512, 0x01, 0xF8},
        {{0x5A, 0, 0x3F, 0, 0, 0, 0, 0x01, 0xF8, 0}, 504, 504, 0x01, 0xF8},
        {{0x5A, 0, 0x3F, 0, 0, 0, 0, 0x00, 0xFF, 0}, 255, 255, 0x00, 0xFF},
        {{0x1A, 0, 0x3F, 0, 0xFF, 0}, 1000, 512, 0x00, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length);
        AdapterRecord adapter = PacketAdapter();
        TestSrb request(c.cdb, c.length);
        PreparePacket(adapter, request);
        EXPECT_EQ(TranslatePacketCommand(&adapter, request.get()), SRB_STATUS_PENDING);
        EXPECT_EQ(adapter.TransferLength, c.bounded);
        EXPECT_EQ(request.srb.DataTransferLength, c.bounded);
        EXPECT_EQ(adapter.DataPointer, ModeBuffer);
        // Builds the expected packet from the caller's CDB, padded to 12 bytes. The 6-byte form is
        // first laid out as a 10-byte one with the page code from byte 2. The allocation bytes are
        // set last, because they replace whatever length the caller gave.
        Bytes packet(c.cdb);
        packet.resize(12, 0);
        if (packet[0] == SCSIOP_MODE_SENSE6) packet = {0x5A, 0, packet[2], 0, 0, 0, 0, 0, packet[4], 0, 0, 0};
        packet[7] = c.allocationHigh;
        packet[8] = c.allocationLow;
        EXPECT_EQ(PacketOf(adapter), packet);
    }
}

// --- MODE SELECT -----------------------------------------------------------

// A 6-byte-form list: header with descriptor length d, an optional 8-byte
// descriptor with block length bl, then the pages.
Bytes List6(bool descriptor, ULONG blockLength, const Bytes& pages, UCHAR descriptorLength = 0xFF)
{
    // 0xFF stands for "take the length from the descriptor flag". Any other value is written as
    // given, so a test can announce a descriptor that the list does not hold; 0xFF itself cannot
    // be announced this way.
    Bytes list = {0, 0, 0, descriptorLength != 0xFF ? descriptorLength : UCHAR(descriptor ? 8 : 0)};
    if (descriptor) {
        // The block length is big-endian in the last three bytes of the descriptor: 2352 is 0x0930
        // and becomes 0x00, 0x09, 0x30. Bits above the 24th are lost.
        Bytes d = {0x01, 0, 0, 0, 0, static_cast<UCHAR>(blockLength >> 16), static_cast<UCHAR>(blockLength >> 8),
                   static_cast<UCHAR>(blockLength)};
        list.insert(list.end(), d.begin(), d.end());
    }
    list.insert(list.end(), pages.begin(), pages.end());
    return list;
}

// Builds a list for the 10-byte form, whose header has 8 bytes with the descriptor length in the
// last two. 0x71 and 0x72 are markers in bytes 2 and 3: they let a test tell a header that was
// kept from one that was built anew.
Bytes List10(bool descriptor, ULONG blockLength, const Bytes& pages)
{
    Bytes list = {0x00, 0x00, 0x71, 0x72, 0, 0, 0x00, UCHAR(descriptor ? 8 : 0)};
    if (descriptor) {
        Bytes d = {0, 0, 0, 0, 0, static_cast<UCHAR>(blockLength >> 16), static_cast<UCHAR>(blockLength >> 8),
                   static_cast<UCHAR>(blockLength)};
        list.insert(list.end(), d.begin(), d.end());
    }
    list.insert(list.end(), pages.begin(), pages.end());
    return list;
}

// The 0x10 in byte 1 must reappear in the packet sent, unlike byte 2. The length is the list
// length the CDB states, which need not match the buffer handed over with it.
Bytes Select6(UCHAR length) { return {0x15, 0x10, 0, 0, length, 0}; }
// The stated length is split over bytes 7 and 8, so 1 and 0x10 mean 272 bytes.
Bytes Select10(UCHAR high, UCHAR low) { return {0x55, 0x10, 0, 0, 0, 0, 0, high, low, 0}; }

const Bytes kPage0D = {0x0D, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // a 12-byte page
// The second byte counts the bytes after it, so this page takes up 8 in all. Lengthening must
// change that byte to 0x0A and add 4 bytes.
const Bytes kRecoveryPage6 = {0x01, 0x06, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
const Bytes kPage0E = {0x0E, 0x06, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26};

// Keeps the adapter and the request for inspection after the run. ModeBuffer is shared and not
// part of the result: the next RunSelect overwrites it, so its bytes must be checked before
// another run is started.
struct SelectResult {
    UCHAR status;
    AdapterRecord adapter;
    TestSrb request;
};

// Translates one MODE SELECT on a CD-ROM adapter. A transferLength of ~0u means the size of the
// list; another value lets the SRB disagree with the list.
SelectResult RunSelect(const Bytes& cdb, const Bytes& list, ULONG blockSize = 2048, bool extendRecovery = false,
                       bool quirk = false, ULONG transferLength = ~0u)
{
    SelectResult r{0, PacketAdapter(DEVICE_TYPE_CDROM, blockSize),
                   TestSrb(cdb, transferLength == ~0u ? ULONG(list.size()) : transferLength, list)};
    r.adapter.ExtendRecoveryPage = extendRecovery;
    r.adapter.ModelQuirk = quirk;
    // A value that is neither GOOD nor CHECK CONDITION, so the status a test sees must have been
    // written by the translation.
    r.request.srb.ScsiStatus = 0x55;
    r.request.srb.SrbFlags = SRB_FLAGS_DATA_OUT;  // a parameter list goes out
    // The fill must come before translation. Bytes that still read 0xEE afterwards were not
    // written, which is how the tests detect a copy that started too early or ran too far.
    std::memset(ModeBuffer, 0xEE, MODE_BUFFER_SIZE);
    PreparePacket(r.adapter, r.request);
    r.status = TranslatePacketCommand(&r.adapter, r.request.get());
    return r;
}

TEST(ModeSelect6, DescriptorAloneSetsBlockSizeAndIsAnsweredWithoutSending)
{
    // 4 bytes of header and 8 of descriptor make up the whole 12, so no page is left to send and
    // the new block size is the only effect.
    auto r = RunSelect(Select6(12), List6(true, 2352, {}));
    EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.request.srb.ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(r.adapter.BlockSize, 2352u);

    // A first page byte of 0 is answered the same way.
    auto zeroPage = RunSelect(Select6(24), List6(true, 4096, Bytes(12, 0)));
    EXPECT_EQ(zeroPage.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(zeroPage.adapter.BlockSize, 4096u);
}

TEST(ModeSelect6, PagesAreSentAsModeSelect10WithoutTheDescriptor)
{
    // The 24 bytes are 4 of header, 8 of descriptor and 12 of page. Dropping the descriptor and
    // using the 8-byte header leaves 8 + 12 = 20, and that number must appear both in the packet
    // and in the transfer length.
    auto r = RunSelect(Select6(24), List6(true, 2048, kPage0D));
    ASSERT_EQ(r.status, SRB_STATUS_PENDING);
    EXPECT_EQ(PacketOf(r.adapter), (Bytes{0x55, 0x10, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0}));
    EXPECT_EQ(r.adapter.TransferLength, 20u);
    EXPECT_EQ(r.adapter.DataPointer, ModeBuffer);
    // The new header is all zero: with the descriptor gone, its descriptor length has to be 0 as
    // well.
    Bytes expected(8, 0);
    expected.insert(expected.end(), kPage0D.begin(), kPage0D.end());
    EXPECT_EQ(ModeBufferBytes(0, 20), expected);
    EXPECT_EQ(r.adapter.BlockSize, 2048u);

    // Without a descriptor the header grows by 4 and the pages follow it.
    auto plain = RunSelect(Select6(16), List6(false, 0, kPage0D));
    ASSERT_EQ(plain.status, SRB_STATUS_PENDING);
    EXPECT_EQ(plain.adapter.Packet[8], 20);
    EXPECT_EQ(ModeBufferBytes(8, 12), kPage0D);
}

// Byte 2 of the MODE SELECT(10) sent: the first page's first byte on a
// ModelQuirk drive, 0 on any other; the caller's CDB byte 2 never passes.
TEST(ModeSelect6, ModelQuirkPutsTheFirstPageCodeInByteTwo)
{
    struct Case {
        const char* name;
        bool quirk;
        bool descriptor;
        UCHAR cdbByte2;
        UCHAR packetByte2;
    };
    const Case cases[] = {
        {"quirk", true, true, 0x00, 0x0D},
        {"quirk, CDB byte 2 set", true, true, 0xA5, 0x0D},
        {"quirk, no descriptor: the page at list byte 4", true, false, 0xA5, 0x0D},
        {"no quirk, CDB byte 2 set", false, true, 0xA5, 0x00},
        {"no quirk, no descriptor, CDB byte 2 set", false, false, 0x3F, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stated length must follow the list: 4 + 8 + 12 with a descriptor, 4 + 12 without.
        // Both become 20 in the packet.
        Bytes cdb = Select6(c.descriptor ? 24 : 16);
        cdb[2] = c.cdbByte2;
        auto r = RunSelect(cdb, List6(c.descriptor, 2048, kPage0D), 2048, false, c.quirk);
        ASSERT_EQ(r.status, SRB_STATUS_PENDING);
        EXPECT_EQ(r.adapter.Packet[0], SCSIOP_MODE_SELECT10);
        EXPECT_EQ(r.adapter.Packet[2], c.packetByte2);
        EXPECT_EQ(r.adapter.Packet[8], 20);
    }
}

TEST(ModeSelect6, RecoveryPageIsLengthenedForDevicesThatWantTenBytes)
{
    // 20 bytes less the old header and the descriptor leave the 8-byte page. With the new header
    // that makes 16, and the 4 added bytes bring it to 20. The page's own length byte, the packet
    // and the transfer length must all grow together.
    auto r = RunSelect(Select6(20), List6(true, 2048, kRecoveryPage6), 2048, true);
    ASSERT_EQ(r.status, SRB_STATUS_PENDING);
    EXPECT_EQ(r.adapter.TransferLength, 20u);
    EXPECT_EQ(r.adapter.Packet[8], 20);
    EXPECT_EQ(ModeBufferBytes(8, 12),
              (Bytes{0x01, 0x0A, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xFF, 0x00, 0x00, 0x00}));

    auto unchanged = RunSelect(Select6(20), List6(true, 2048, kRecoveryPage6), 2048, false);
    ASSERT_EQ(unchanged.status, SRB_STATUS_PENDING);
    EXPECT_EQ(unchanged.adapter.TransferLength, 16u);
    EXPECT_EQ(unchanged.adapter.Packet[8], 16);
    EXPECT_EQ(ModeBuffer[9], 0x06);
}

TEST(ModeSelect6, LengtheningMovesTheFollowingPagesUp)
{
    Bytes pages = kRecoveryPage6;
    pages.insert(pages.end(), kPage0E.begin(), kPage0E.end());
    // The two pages are 16 bytes, so the list is 8 + 16 + 4 = 28. The second page has to move from
    // offset 16 to 20 before the added bytes are written, or they would overwrite its start.
    auto r = RunSelect(Select6(28), List6(true, 2048, pages), 2048, true);
    ASSERT_EQ(r.status, SRB_STATUS_PENDING);
    EXPECT_EQ(r.adapter.TransferLength, 28u);
    EXPECT_EQ(r.adapter.Packet[8], 28);
    Bytes expected = {0x01, 0x0A, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xFF, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), kPage0E.begin(), kPage0E.end());
    EXPECT_EQ(ModeBufferBytes(8, 20), expected);
}

TEST(ModeSelect6, RecoveryPageCutShortInTheListIsNotLengthened)
{
    // Page 1 announces 6 bytes but the list ends after 2 of them.
    auto r = RunSelect(Select6(16), List6(true, 2048, {0x01, 0x06, 0x11, 0x12}), 2048, true);
    ASSERT_EQ(r.status, SRB_STATUS_PENDING);
    // 8 bytes of header and the 4 page bytes that are present. The page is passed on as it stands,
    // with its length byte still 6.
    EXPECT_EQ(r.adapter.TransferLength, 12u);
    EXPECT_EQ(r.adapter.Packet[8], 12);
    EXPECT_EQ(ModeBuffer[9], 0x06);
}

TEST(ModeSelect10, DescriptorIsTakenOutAndTheCallersHeaderKept)
{
    // 28 is 8 of header, 8 of descriptor and 12 of page; without the descriptor 20 remain. The
    // block size is taken from the descriptor before it is dropped, which is why the adapter ends
    // up at 2336.
    auto r = RunSelect(Select10(0, 28), List10(true, 2336, kPage0D));
    ASSERT_EQ(r.status, SRB_STATUS_PENDING);
    EXPECT_EQ(PacketOf(r.adapter), (Bytes{0x55, 0x10, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0}));
    EXPECT_EQ(r.adapter.TransferLength, 20u);
    EXPECT_EQ(r.adapter.DataPointer, ModeBuffer);
    EXPECT_EQ(r.adapter.BlockSize, 2336u);
    // Only the descriptor length at the end of the header is cleared; the markers 0x71 and 0x72
    // must survive.
    Bytes expected = {0x00, 0x00, 0x71, 0x72, 0, 0, 0x00, 0x00};
    expected.insert(expected.end(), kPage0D.begin(), kPage0D.end());
    EXPECT_EQ(ModeBufferBytes(0, 20), expected);
    EXPECT_EQ(ModeBuffer[20], 0xEE);  // nothing copied beyond the list

    auto quirk = RunSelect(Select10(0, 28), List10(true, 2048, kPage0D), 2048, false, true);
    EXPECT_EQ(quirk.adapter.Packet[2], 0x0D);
}

// One parameter list that must be refused. The length stated in the CDB, the size of the list and
// the transfer length are separate, because many rows depend on two of them disagreeing.
struct Refusal {
    const char* name;
    Bytes cdb;
    Bytes list;
    ULONG transferLength;  // ~0: the list's size
    bool nullBuffer;
};

// Lists refused with the parameter list error. Each would otherwise read
// outside the caller's list, copy outside ModeBuffer, or send a list whose
// length does not fit the length byte.
const Refusal kRefusals[] = {
    {"BlockLengthBelow2048", Select6(12), List6(true, 512, {}), ~0u, false},
    {"BlockLength2047", Select6(24), List6(true, 2047, kPage0D), ~0u, false},
    {"NoDescriptorNoPages", Select6(12), List6(false, 0, kRecoveryPage6), ~0u, false},
    {"NoDescriptorZeroFirstPage", Select6(16), List6(false, 0, Bytes(12, 0)), ~0u, false},
    {"NoList", Select6(12), {}, 0, true},
    {"ListShorterThanHeader", Select6(12), {0, 0, 0}, ~0u, false},
    {"DescriptorPastTheBuffer", Select6(12), {0, 0, 0, 8, 0, 0, 0, 0, 0, 0}, ~0u, false},
    {"StatedLengthPastTheBuffer", Select6(40), List6(true, 2048, kPage0D), ~0u, false},
    {"FirstPagePastTheBuffer", Select6(20), List6(true, 2048, {}), ~0u, false},
    {"DescriptorLengthBeyondList", Select6(13), List6(false, 0, Bytes(12, 1), 16), ~0u, false},
    {"NewLengthAbove255", Select6(255), List6(false, 0, Bytes(251, 1)), ~0u, false},
    {"Select10BlockLengthBelow2048", Select10(0, 16), List10(true, 1024, {}), ~0u, false},
    {"Select10ListAbove255", Select10(1, 0x10), List10(false, 0, Bytes(264, 1)), ~0u, false},
    {"Select10StatedShorterThanHeader", Select10(0, 12), List10(true, 2048, {}), ~0u, false},
    {"Select10StatedPastTheBuffer", Select10(0, 40), List10(true, 2048, {0x0D, 0x02, 1, 2}), ~0u, false},
    {"Select10ShorterThanHeader", Select10(0, 8), {0, 0, 0, 0, 0}, ~0u, false},
    {"Select10NoList", Select10(0, 8), {}, 0, true},
};

class ModeSelectRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ModeSelectRefusals, ListIsRefusedAndNothingChanges)
{
    const Refusal& c = GetParam();
    // Both device options are switched on, so the refusal must also hold where the page would be
    // lengthened or its code copied to the packet.
    auto r = RunSelect(c.cdb, c.list, 2048, true, true, c.transferLength);
    if (c.nullBuffer) {
        // Rebuild without a buffer at all.
        r.request.srb.DataBuffer = nullptr;
        // A length other than 0 makes the null pointer itself the reason for refusal, not a list
        // that is too short. The request has to be prepared again because the SRB has changed.
        r.request.srb.DataTransferLength = 64;
        PreparePacket(r.adapter, r.request);
        r.status = TranslatePacketCommand(&r.adapter, r.request.get());
    }
    EXPECT_EQ(r.status, SRB_STATUS_ERROR_WITH_SENSE);
    EXPECT_EQ(r.request.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    // Sense key 5, illegal request, with additional code 0x26 for a fault in the parameter list.
    EXPECT_EQ(SenseSummary(r.request.sense), (Bytes{0x70, 0x05, 0x0A, 0x26, 0x00}));
    // The rows with block lengths 512, 2047 and 1024 give this check its force: a descriptor must
    // be judged before its value reaches the adapter.
    EXPECT_EQ(r.adapter.BlockSize, 2048u);
    EXPECT_EQ(r.adapter.Packet[0], c.cdb[0]);
    EXPECT_EQ(ModeBuffer[0], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ModeSelectRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModeSelect6, LongestAcceptedListStaysInsideModeBuffer)
{
    // 247 page bytes with no descriptor: a 255-byte MODE SELECT(10) list.
    Bytes pages(247, 0x5A);
    pages[0] = 0x01;
    pages[1] = 0x06;
    // The stated 251 bytes become 247 + 8 = 255, the largest list accepted. That limit applies
    // before lengthening: the 4 added bytes then give 259, or 0x0103. A 6-byte-form list that
    // reaches 259 by its own pages is refused.
    auto r = RunSelect(Select6(251), List6(false, 0, pages), 2048, true);
    ASSERT_EQ(r.status, SRB_STATUS_PENDING);
    // Lengthened past one length byte: the high byte carries.
    EXPECT_EQ(r.adapter.TransferLength, 259u);
    EXPECT_EQ(r.adapter.Packet[7], 0x01);
    EXPECT_EQ(r.adapter.Packet[8], 0x03);
    // Offset 258 is the last byte of the moved pages, and the next one must still hold the fill.
    EXPECT_EQ(ModeBuffer[258], 0x5A);
    EXPECT_EQ(ModeBuffer[259], 0xEE);
}

}  // namespace
