// Mode data reshaping, called directly with ModeBuffer filled as the device
// left it: every row of the results, the error-recovery page rule (also
// with pages after page 1), the capabilities page, the overflow rule and
// the bounds on what the device delivered.
#include "packet/common.h"
#include "support/packet_fixture.h"

namespace {

using namespace packet_test;

enum class Form { Six, Ten };

struct Reshaped {
    LONG growth;
    Bytes out;  // the caller's buffer afterwards
    LONG wordsLeft;
};

const Bytes kDescriptor = {0x00, 0x00, 0x09, 0x30};  // BlockDescriptorLength: 2352

// The device's MODE SENSE(10) data: header with the mode data length, medium
// type 0x70 and device-specific parameter 0x80, then the pages.
Bytes DeviceData(const Bytes& pages, int lengthAdjust = 0)
{
    const unsigned length = static_cast<unsigned>(6 + pages.size() + lengthAdjust);
    Bytes data = {static_cast<UCHAR>(length >> 8), static_cast<UCHAR>(length), 0x70, 0x80, 0, 0, 0, 0};
    data.insert(data.end(), pages.begin(), pages.end());
    return data;
}

Bytes Page(UCHAR code, UCHAR length, UCHAR base)
{
    Bytes page = {code, length};
    for (UCHAR i = 0; i < length; ++i) page.push_back(static_cast<UCHAR>(base + i));
    return page;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct DeviceSetup {
    unsigned type = DEVICE_TYPE_CDROM;
    UCHAR inquiryVersion = 0x21;
    USHORT configManager = 0x40A;
    UCHAR cdbLength = 10;
    UCHAR pageCode = 0x3F;
    UCHAR byte1 = 0;  // CDB byte 1 (DBD is 0x08)
};

Reshaped Reshape(Form form, AdapterRecord& adapter, const Bytes& deviceData, ULONG transferLength,
             ULONG delivered = ~0u, const DeviceSetup& setup = {})
{
    std::memset(ModeBuffer, 0xEE, MODE_BUFFER_SIZE);
    std::copy(deviceData.begin(), deviceData.end(), ModeBuffer);
    adapter.InquiryVersionByte = setup.inquiryVersion;
    adapter.ConfigManagerVersion = setup.configManager;
    std::copy(kDescriptor.begin(), kDescriptor.end(), adapter.BlockDescriptorLength);
    adapter.WordsLeft = 77;

    Bytes cdb(setup.cdbLength, 0);
    cdb[0] = form == Form::Six ? SCSIOP_MODE_SENSE6 : SCSIOP_MODE_SENSE10;
    cdb[1] = setup.byte1;
    cdb[2] = setup.pageCode;
    // The allocation length as a caller gives it: its buffer's length, as
    // far as the form's field holds it.
    if (form == Form::Six) {
        cdb[4] = static_cast<UCHAR>(transferLength < 0xFF ? transferLength : 0xFF);
    } else {
        const ULONG allocation = transferLength < 0xFFFF ? transferLength : 0xFFFF;
        cdb[7] = static_cast<UCHAR>(allocation >> 8);
        cdb[8] = static_cast<UCHAR>(allocation);
    }
    TestSrb request(cdb, transferLength);
    std::fill(request.data.begin(), request.data.end(), 0xCC);
    const ULONG length = delivered == ~0u ? ULONG(deviceData.size()) : delivered;
    const LONG growth = form == Form::Six
                             ? ReshapeModeSense6(&adapter, request.get(), request.data.data(), length)
                             : ReshapeModeSense10(&adapter, request.get(), request.data.data(), length);
    return {growth, request.data, adapter.WordsLeft};
}

Bytes Head(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

TEST(ReshapeModeSense6, HeaderIsRebuiltAndADescriptorInserted)
{
    AdapterRecord adapter = PacketAdapter(DEVICE_TYPE_OPTICAL);
    const Bytes page = Page(0x0D, 10, 0x40);
    auto r = Reshape(Form::Six, adapter, DeviceData(page), 24);
    EXPECT_EQ(r.growth, 2);
    // Byte 0 counts the bytes that follow it: 3 + 8 + 12.
    EXPECT_EQ(r.out, Concat({{0x17, 0x70, 0x80, 0x08, 0, 0, 0, 0}, kDescriptor, page}));
    EXPECT_EQ(r.wordsLeft, 77);
}

TEST(ReshapeModeSense6, RecoveryPageIsCutToSixBytes)
{
    for (UCHAR version : {UCHAR(0x21), UCHAR(0x32)}) {
        SCOPED_TRACE(int(version));
        AdapterRecord adapter = PacketAdapter();
        DeviceSetup setup;
        setup.inquiryVersion = version;
        auto r = Reshape(Form::Six, adapter, DeviceData(Page(0x01, 10, 0x40)), 24, ~0u, setup);
        EXPECT_EQ(r.growth, 0);
        EXPECT_EQ(Head(r.out, 20), Concat({{0x13, 0x70, 0x80, 0x08, 0, 0, 0, 0},
                                           kDescriptor,
                                           {0x01, 0x06, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45}}));
        EXPECT_EQ(r.out[20], 0xCC);  // nothing beyond the 20 bytes
        EXPECT_EQ(adapter.ExtendRecoveryPage, version == 0x32 ? 0 : 1);
    }
}

// With several pages (page code 0x3F) only page 1's own last four bytes go;
// the pages after it arrive whole.
TEST(ReshapeModeSense6, RecoveryPageCutKeepsTheFollowingPages)
{
    AdapterRecord adapter = PacketAdapter();
    const Bytes following = Page(0x0E, 6, 0x60);
    auto r = Reshape(Form::Six, adapter, DeviceData(Concat({Page(0x01, 10, 0x40), following})), 64);
    EXPECT_EQ(r.growth, 0);
    EXPECT_EQ(Head(r.out, 28), Concat({{0x1B, 0x70, 0x80, 0x08, 0, 0, 0, 0},
                                       kDescriptor,
                                       {0x01, 0x06, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45},
                                       following}));
    EXPECT_EQ(r.out[28], 0xCC);
}

TEST(ReshapeModeSense6, ShortDataAndSmallBuffers)
{
    AdapterRecord adapter = PacketAdapter();
    // A device without pages: its whole answer is the 4-byte header alone,
    // without a descriptor, and only those 4 bytes are counted.
    auto header = Reshape(Form::Six, adapter, {0x00, 0x06, 0x70, 0x80, 0xA4, 0xA5, 0xA6, 0xA7}, 24);
    EXPECT_EQ(header.growth, -2);
    EXPECT_EQ(Head(header.out, 5), (Bytes{0x03, 0x70, 0x80, 0x00, 0xCC}));

    // A header asked for alone (8 device bytes of an answer with pages):
    // rebuilt header describing the whole answer, descriptor counted, then
    // bytes 4..7 as the device sent them.
    auto alone = Reshape(Form::Six, adapter, DeviceData(Page(0x0D, 10, 0x40)), 8, 8);
    EXPECT_EQ(alone.growth, 0);
    EXPECT_EQ(Head(alone.out, 8), (Bytes{0x17, 0x70, 0x80, 0x08, 0, 0, 0, 0}));

    // Overflow: 14 reshaped bytes into a 10-byte buffer; the header is the
    // whole answer's, descriptor length included.
    auto small = Reshape(Form::Six, adapter, DeviceData({0x0D, 0x00}), 10);
    EXPECT_EQ(small.growth, 0);
    EXPECT_EQ(small.wordsLeft, 0);
    EXPECT_EQ(small.out, Concat({{0x0D, 0x70, 0x80, 0x08, 0, 0, 0, 0}, Head(kDescriptor, 2)}));
}

// Byte 3 of the 6-byte header is the whole answer's descriptor length,
// whether or not the caller's buffer holds all of the descriptor: a short
// answer is the head of the long one.
TEST(ReshapeModeSense6, DescriptorLengthByteIsTheWholeAnswers)
{
    struct Case {
        ULONG transferLength;
        UCHAR byte3;
        ULONG growth;
        LONG wordsLeft;
    };
    const Bytes page = {0x0D, 0x00};  // 10 bytes from the device, 14 reshaped
    for (const Case& c : {Case{4, 0x08, 0, 0}, Case{11, 0x08, 0, 0}, Case{12, 0x08, 0, 0}, Case{13, 0x08, 0, 0},
                          Case{14, 0x08, 2, 77}}) {
        SCOPED_TRACE(c.transferLength);
        AdapterRecord adapter = PacketAdapter();
        auto r = Reshape(Form::Six, adapter, DeviceData(page), c.transferLength);
        // Byte 0: the 13 bytes that follow it in the whole answer.
        EXPECT_EQ(r.out, Head(Concat({{0x0D, 0x70, 0x80, c.byte3, 0, 0, 0, 0}, kDescriptor, page}), c.transferLength));
        EXPECT_EQ(r.growth, c.growth);
        EXPECT_EQ(r.wordsLeft, c.wordsLeft);
    }
}

TEST(ReshapeModeSense10, DescriptorIsInsertedAndTheLengthRaised)
{
    AdapterRecord adapter = PacketAdapter();
    auto r = Reshape(Form::Ten, adapter, DeviceData(Page(0x01, 10, 0x40)), 64);
    EXPECT_EQ(r.growth, 2);
    EXPECT_EQ(Head(r.out, 25), Concat({{0x00, 0x0E + 8, 0x70, 0x80, 0, 0, 0, 0x08},
                                       {0, 0, 0, 0},
                                       kDescriptor,
                                       {0x01, 0x06, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45},
                                       {0xCC}}));
    EXPECT_EQ(adapter.ExtendRecoveryPage, 1);

    AdapterRecord plainAdapter = PacketAdapter(DEVICE_TYPE_OPTICAL);
    const Bytes page = Page(0x01, 10, 0x40);
    auto plain = Reshape(Form::Ten, plainAdapter, DeviceData(page), 64);
    EXPECT_EQ(plain.growth, 4);
    EXPECT_EQ(Head(plain.out, 28),
              Concat({{0x00, 0x12 + 8, 0x70, 0x80, 0, 0, 0, 0x08}, {0, 0, 0, 0}, kDescriptor, page}));
    EXPECT_EQ(plainAdapter.ExtendRecoveryPage, 0);
}

TEST(ReshapeModeSense10, RecoveryPageCutKeepsTheFollowingPages)
{
    AdapterRecord adapter = PacketAdapter();
    const Bytes following = Page(0x0E, 6, 0x60);
    auto r = Reshape(Form::Ten, adapter, DeviceData(Concat({Page(0x01, 10, 0x40), following})), 64);
    EXPECT_EQ(r.growth, 2);
    EXPECT_EQ(Head(r.out, 33), Concat({{0x00, 0x1A - 4 + 8, 0x70, 0x80, 0, 0, 0, 0x08},
                                       {0, 0, 0, 0},
                                       kDescriptor,
                                       {0x01, 0x06, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45},
                                       following,
                                       {0xCC}}));
}

// The mode data length is one 16-bit number: the cut borrows from its high
// byte and the descriptor carries into it.
TEST(ReshapeModeSense10, ModeDataLengthIsSixteenBits)
{
    AdapterRecord adapter = PacketAdapter();
    Bytes data = DeviceData(Page(0x01, 10, 0x40));
    data[0] = 0x01;
    data[1] = 0x02;
    auto cut = Reshape(Form::Ten, adapter, data, 64);
    EXPECT_EQ(Head(cut.out, 2), (Bytes{0x01, 0x06}));  // 0x0102 - 4 + 8

    AdapterRecord optical = PacketAdapter(DEVICE_TYPE_OPTICAL);
    data[0] = 0x00;
    data[1] = 0xFA;
    auto carry = Reshape(Form::Ten, optical, data, 64);
    EXPECT_EQ(Head(carry.out, 2), (Bytes{0x01, 0x02}));  // 0x00FA + 8
}

TEST(ReshapeModeSense10, CapabilitiesPageIsLengthenedForNewerConfigurationManagers)
{
    const Bytes page = Page(0x2A, 18, 0x80);  // 20 page bytes: L = 28
    for (USHORT version : {USHORT(0x45A), USHORT(0x459)}) {
        SCOPED_TRACE(version);
        AdapterRecord adapter = PacketAdapter();
        DeviceSetup setup;
        setup.configManager = version;
        setup.pageCode = 0x2A;
        auto r = Reshape(Form::Ten, adapter, DeviceData(page), 64, ~0u, setup);
        EXPECT_EQ(r.growth, 4);
        const std::size_t expected = version == 0x45A ? 42 : 36;
        Bytes want = Concat({{0x00, 0x1A + 8, 0x70, 0x80, 0, 0, 0, 0x08}, {0, 0, 0, 0}, kDescriptor, page});
        want.resize(expected, 0);
        want.push_back(0xCC);
        EXPECT_EQ(Head(r.out, expected + 1), want);
    }
}

TEST(ReshapeModeSense10, TwelveByteCdbGetsTheDataWithoutDescriptor)
{
    AdapterRecord adapter = PacketAdapter();
    DeviceSetup setup;
    setup.cdbLength = 12;
    const Bytes following = Page(0x0E, 6, 0x60);
    auto r = Reshape(Form::Ten, adapter, DeviceData(Concat({Page(0x01, 10, 0x40), following})), 64, ~0u, setup);
    EXPECT_EQ(r.growth, -2);  // the cut page: 4 bytes fewer than the device sent
    EXPECT_EQ(Head(r.out, 25), Concat({{0x00, 0x1A - 4, 0x70, 0x80, 0, 0, 0, 0},
                                       {0x01, 0x06, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45},
                                       following,
                                       {0xCC}}));
}

TEST(ReshapeModeSense10, ShortDataAndSmallBuffers)
{
    AdapterRecord adapter = PacketAdapter(DEVICE_TYPE_OPTICAL);
    const Bytes header = {0x00, 0x06, 0x70, 0x80, 0, 0, 0, 0};
    auto alone = Reshape(Form::Ten, adapter, header, 24);
    EXPECT_EQ(alone.growth, 0);
    EXPECT_EQ(Head(alone.out, 9), Concat({header, {0xCC}}));

    // A header asked for alone of an answer with pages gives the length and
    // the descriptor length of the whole reshaped answer.
    const Bytes data = DeviceData(Page(0x0D, 10, 0x40));
    auto lengthOnly = Reshape(Form::Ten, adapter, data, 8, 8);
    EXPECT_EQ(lengthOnly.growth, 0);
    EXPECT_EQ(lengthOnly.out, (Bytes{0x00, 0x12 + 8, 0x70, 0x80, 0, 0, 0, 0x08}));

    auto full = Reshape(Form::Ten, adapter, data, 20);
    EXPECT_EQ(full.growth, 0);
    EXPECT_EQ(full.wordsLeft, 0);
    EXPECT_EQ(full.out, Concat({{0x00, 0x1A, 0x70, 0x80, 0, 0, 0, 0x08}, {0, 0, 0, 0}, kDescriptor, {0x0D, 0x0A, 0x40, 0x41}}));
}

// DBD set: no block descriptor in either form, the header says so, and the
// lengths count only what the caller gets.
TEST(ReshapeDisableBlockDescriptors, NoDescriptorInEitherForm)
{
    DeviceSetup setup;
    setup.byte1 = 0x08;
    const Bytes page = Page(0x0D, 10, 0x40);
    AdapterRecord adapter = PacketAdapter(DEVICE_TYPE_OPTICAL);

    auto six = Reshape(Form::Six, adapter, DeviceData(page), 64, ~0u, setup);
    EXPECT_EQ(six.growth, -2);
    EXPECT_EQ(Head(six.out, 17), Concat({{0x0F, 0x70, 0x80, 0x00}, page, {0xCC}}));
    auto sixHeader = Reshape(Form::Six, adapter, DeviceData(page), 4, 4, setup);
    EXPECT_EQ(sixHeader.out, (Bytes{0x0F, 0x70, 0x80, 0x00}));

    auto ten = Reshape(Form::Ten, adapter, DeviceData(page), 64, ~0u, setup);
    EXPECT_EQ(ten.growth, 0);
    EXPECT_EQ(Head(ten.out, 21), Concat({{0x00, 0x12, 0x70, 0x80, 0, 0, 0, 0}, page, {0xCC}}));
    auto tenHeader = Reshape(Form::Ten, adapter, DeviceData(page), 8, 8, setup);
    EXPECT_EQ(tenHeader.out, (Bytes{0x00, 0x12, 0x70, 0x80, 0, 0, 0, 0}));
}

// Data that ends inside page 1 loses only what it has of bytes 16..19; the
// growth counts what the caller really gets beyond the device's data.
TEST(RecoveryPageRule, DataEndingInsidePageOne)
{
    const struct {
        Form form;
        ULONG length;       // device bytes
        ULONG delivered;    // bytes the caller gets
        LONG growth;
    } cases[] = {
        {Form::Six, 12, 16, 2}, {Form::Six, 16, 20, 2}, {Form::Six, 18, 20, 1}, {Form::Six, 20, 20, 0},
        {Form::Ten, 12, 20, 4}, {Form::Ten, 18, 24, 3}, {Form::Ten, 20, 24, 2},
    };
    const Bytes data = DeviceData(Page(0x01, 10, 0x40));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.form == Form::Six ? "6" : "10") << " length " << c.length);
        AdapterRecord adapter = PacketAdapter();
        auto r = Reshape(c.form, adapter, Head(data, c.length), 64, c.length);
        EXPECT_EQ(r.growth, c.growth);
        EXPECT_NE(r.out[c.delivered - 1], 0xCC);
        EXPECT_EQ(r.out[c.delivered], 0xCC);
        const std::size_t page = c.form == Form::Six ? 12 : 16;
        EXPECT_EQ(r.out[page + 1], 0x06);
        // Page 1's parameters up to the sixth arrive as sent.
        for (std::size_t i = page + 2; i < c.delivered; ++i) EXPECT_EQ(r.out[i], 0x40 + (i - page - 2));
    }
}

// A device that sends more than ModeBuffer can hold reshaped is cut to fit;
// nothing is written outside ModeBuffer (the sanitizers watch that). The
// 6-byte form's caller gets no more than its allocation length of 255.
TEST(ReshapeBounds, DeviceDataBeyondTheLimitIsCutToFit)
{
    Bytes data(MODE_BUFFER_SIZE, 0x33);
    data[0] = 0x01;
    data[1] = 0xFE;
    data[8] = 0x0D;
    data[9] = 0xFF;
    for (Form form : {Form::Six, Form::Ten}) {
        SCOPED_TRACE(form == Form::Six ? "6" : "10");
        AdapterRecord adapter = PacketAdapter(DEVICE_TYPE_OPTICAL);
        auto r = Reshape(form, adapter, data, 600, 512);
        const std::size_t end = form == Form::Six ? 255 : 512;
        EXPECT_EQ(r.growth, form == Form::Six ? 0 : 4);
        EXPECT_EQ(r.out[end - 1], 0x33);
        EXPECT_EQ(r.out[end], 0xCC);
    }
}

TEST(ReshapeBounds, NoCallerBufferIsNotWritten)
{
    AdapterRecord adapter = PacketAdapter(DEVICE_TYPE_OPTICAL);
    std::copy_n(DeviceData(Page(0x0D, 10, 0)).begin(), 20, ModeBuffer);
    TestSrb request({0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 64, 0}, 64);
    EXPECT_EQ(ReshapeModeSense10(&adapter, request.get(), nullptr, 20), 4);
    EXPECT_EQ(ReshapeModeSense6(&adapter, request.get(), nullptr, 20), 2);
}

}  // namespace
