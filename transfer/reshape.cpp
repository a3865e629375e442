// Mode data brought into ModeBuffer by a MODE SENSE(10) is given to the
// caller in the form it asked for, with a block descriptor carrying the
// block length found before the command, a CD-ROM's error-recovery page cut
// to the 6 bytes callers expect, and a short capabilities page lengthened.
#include "frame/driver.h"
#include "packet/common.h"

namespace {

constexpr ULONG kDescriptorLength = 8;
constexpr UCHAR kRecoveryPage = 0x01;
constexpr UCHAR kCapabilitiesPage = 0x2A;
constexpr USHORT kLongCapabilitiesVersion = 0x45A;
constexpr ULONG kCapabilitiesPageBytes = 26;
// Page 1 as the device sends it: code, length 10, parameters at 10..19.
constexpr ULONG kRecoveryPageShortEnd = MODE_HEADER10_LENGTH + 2 + 6;
constexpr ULONG kRecoveryPageCut = 4;

// Moves ModeBuffer bytes [from, from + count) up by `by`, highest first.
void MoveUp(ULONG from, ULONG count, ULONG by)
{
    for (ULONG i = count; i-- > 0;) ModeBuffer[from + by + i] = ModeBuffer[from + i];
}

void PutBlockDescriptor(const AdapterRecord* adapter, ULONG at)
{
    for (ULONG i = 0; i < 4; ++i) ModeBuffer[at + i] = 0;
    for (ULONG i = 0; i < 4; ++i) ModeBuffer[at + 4 + i] = adapter->BlockDescriptorLength[i];
}

USHORT ModeDataLength10() { return static_cast<USHORT>((ModeBuffer[0] << 8) | ModeBuffer[1]); }

void SetModeDataLength10(USHORT length)
{
    ModeBuffer[0] = static_cast<UCHAR>(length >> 8);
    ModeBuffer[1] = static_cast<UCHAR>(length);
}

// A device that delivers more than was asked of it cannot push the reshaped
// data out of ModeBuffer.
ULONG BoundDeviceLength(ULONG length, ULONG limit) { return length < limit ? length : limit; }

// A CD-ROM's error-recovery page comes with 10 parameter bytes; callers are
// given the 6 of the older layout. Page 1's own last four bytes (16..19) go,
// and what follows moves down. Returns the new data length; *applied says
// whether the page was found.
ULONG CutRecoveryPage(AdapterRecord* adapter, ULONG length, bool* applied)
{
    *applied = false;
    if (length <= MODE_HEADER10_LENGTH) return length;
    if (PacketDeviceType(adapter) != DEVICE_TYPE_CDROM) return length;
    if (ModeBuffer[8] != kRecoveryPage || ModeBuffer[9] != 0x0A) return length;

    *applied = true;
    ModeBuffer[9] = 0x06;
    // Drives of an older ATAPI version take the page back as 6 bytes; the
    // others want their 10 on MODE SELECT.
    if ((adapter->InquiryVersionByte & 0xF0) != 0x30) adapter->ExtendRecoveryPage = 1;

    // Data cut off inside page 1 loses only the part of bytes 16..19 it has.
    if (length <= kRecoveryPageShortEnd) return length;
    if (length < kRecoveryPageShortEnd + kRecoveryPageCut) return kRecoveryPageShortEnd;
    const ULONG following = length - (kRecoveryPageShortEnd + kRecoveryPageCut);
    for (ULONG i = 0; i < following; ++i) {
        ModeBuffer[kRecoveryPageShortEnd + i] = ModeBuffer[kRecoveryPageShortEnd + kRecoveryPageCut + i];
    }
    return length - kRecoveryPageCut;
}

// Copies the reshaped data to the caller. The growth over what the device
// delivered is counted in words; when the caller's buffer is too small for
// the data, it is filled and the request counts as fully served.
ULONG DeliverToCaller(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR buffer, ULONG count,
                      ULONG growthWords)
{
    const ULONG room = Srb->DataTransferLength;
    const bool overflow = room < count;
    const ULONG copied = overflow ? room : count;
    if (buffer != nullptr) {
        for (ULONG i = 0; i < copied; ++i) buffer[i] = ModeBuffer[i];
    }
    if (overflow) {
        adapter->WordsLeft = 0;
        return 0;
    }
    return growthWords;
}

ULONG GrowthWords(ULONG delivered, ULONG received)
{
    return delivered > received ? (delivered - received) / 2 : 0;
}

}  // namespace

ULONG ReshapeModeSense6(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR buffer, ULONG length)
{
    length = BoundDeviceLength(length, MODE_SENSE6_DATA_LIMIT);

    // The 4-byte header of the 6-byte form, built in place.
    ModeBuffer[0] = static_cast<UCHAR>(ModeBuffer[1] + 4);
    ModeBuffer[1] = ModeBuffer[2];
    ModeBuffer[2] = ModeBuffer[3];
    ModeBuffer[3] = Srb->DataTransferLength >= MODE_HEADER6_LENGTH + kDescriptorLength
                        ? static_cast<UCHAR>(kDescriptorLength)
                        : 0;
    if (length <= MODE_HEADER10_LENGTH) return DeliverToCaller(adapter, Srb, buffer, length, 0);

    bool cut = false;
    const ULONG shaped = CutRecoveryPage(adapter, length, &cut);
    const ULONG pageBytes = shaped - MODE_HEADER10_LENGTH;
    MoveUp(MODE_HEADER10_LENGTH, pageBytes, MODE_HEADER6_LENGTH);
    PutBlockDescriptor(adapter, MODE_HEADER6_LENGTH);

    const ULONG count = MODE_HEADER6_LENGTH + kDescriptorLength + pageBytes;
    return DeliverToCaller(adapter, Srb, buffer, count, GrowthWords(count, length));
}

ULONG ReshapeModeSense10(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR buffer, ULONG length)
{
    length = BoundDeviceLength(length, MODE_SENSE10_DATA_LIMIT);
    if (length <= MODE_HEADER10_LENGTH) return DeliverToCaller(adapter, Srb, buffer, length, 0);

    bool cut = false;
    const ULONG shaped = CutRecoveryPage(adapter, length, &cut);
    if (cut) SetModeDataLength10(static_cast<USHORT>(ModeDataLength10() - kRecoveryPageCut));

    // Only the 10-byte CDB gets a block descriptor.
    if (Srb->CdbLength != 10) return DeliverToCaller(adapter, Srb, buffer, shaped, 0);

    ULONG pageBytes = shaped - MODE_HEADER10_LENGTH;
    const ULONG receivedPageBytes = pageBytes;
    // Callers of newer systems read the capabilities page as 26 bytes;
    // older drives send fewer, so the rest is given as zeros.
    if (adapter->ConfigManagerVersion >= kLongCapabilitiesVersion &&
        (Srb->Cdb[2] & 0x3F) == kCapabilitiesPage && pageBytes < kCapabilitiesPageBytes) {
        for (ULONG i = MODE_HEADER10_LENGTH + pageBytes; i < MODE_HEADER10_LENGTH + kCapabilitiesPageBytes; ++i) {
            ModeBuffer[i] = 0;
        }
        pageBytes = kCapabilitiesPageBytes;
    }

    MoveUp(MODE_HEADER10_LENGTH, pageBytes, kDescriptorLength);
    ModeBuffer[7] = static_cast<UCHAR>(kDescriptorLength);
    PutBlockDescriptor(adapter, MODE_HEADER10_LENGTH);
    SetModeDataLength10(static_cast<USHORT>(ModeDataLength10() + kDescriptorLength));

    const ULONG count = MODE_HEADER10_LENGTH + kDescriptorLength + pageBytes;
    // The zeros of a lengthened capabilities page are not counted as growth.
    const ULONG counted = MODE_HEADER10_LENGTH + kDescriptorLength + receivedPageBytes;
    return DeliverToCaller(adapter, Srb, buffer, count, GrowthWords(counted, length));
}
