// Mode data brought into ModeBuffer by a MODE SENSE(10) is given to the
// caller in the form it asked for, with a block descriptor carrying the
// block length found before the command, a CD-ROM's error-recovery page cut
// to the 6 bytes callers expect, and a short capabilities page lengthened.
//
// Clients read the mode data length in the header to size their next
// request and to walk the pages, so the header always describes the answer
// the caller would get in full: the device's own length with the same
// insertions and cuts, never the allocation length.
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
constexpr ULONG kModeDataLength6Limit = 0xFF;

// Moves ModeBuffer bytes [from, from + count) up by `by`, highest first.
void MoveUp(ULONG from, ULONG count, ULONG by)
{
    for (ULONG i = count; i-- > 0;) ModeBuffer[from + by + i] = ModeBuffer[from + i];
}

// Moves ModeBuffer bytes [from, from + count) down by `by`, lowest first.
void MoveDown(ULONG from, ULONG count, ULONG by)
{
    for (ULONG i = 0; i < count; ++i) ModeBuffer[from - by + i] = ModeBuffer[from + i];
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

bool DescriptorsDisabled(const SCSI_REQUEST_BLOCK* Srb) { return (Srb->Cdb[1] & MODE_SENSE_DBD) != 0; }

// Page bytes of the device's whole answer, as its header counts them: what
// follows the 8-byte header (none known when the length itself did not
// arrive). Read before anything in ModeBuffer moves.
ULONG DevicePageBytes(ULONG received)
{
    if (received < 2) return 0;
    const ULONG whole = ULONG{ModeDataLength10()} + 2;
    return whole > MODE_HEADER10_LENGTH ? whole - MODE_HEADER10_LENGTH : 0;
}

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
    if (length < kRecoveryPageShortEnd + RECOVERY_PAGE_CUT) return kRecoveryPageShortEnd;
    const ULONG following = length - (kRecoveryPageShortEnd + RECOVERY_PAGE_CUT);
    for (ULONG i = 0; i < following; ++i) {
        ModeBuffer[kRecoveryPageShortEnd + i] = ModeBuffer[kRecoveryPageShortEnd + RECOVERY_PAGE_CUT + i];
    }
    return length - RECOVERY_PAGE_CUT;
}

// Page bytes of the whole reshaped answer: the device's, less the cut.
ULONG ShapedPageBytes(ULONG devicePageBytes, bool cut)
{
    const ULONG lost = cut ? RECOVERY_PAGE_CUT : 0;
    return devicePageBytes > lost ? devicePageBytes - lost : 0;
}

// The caller's allocation length: CDB byte 4 of the 6-byte form, bytes 7
// and 8 of the 10-byte form.
ULONG CallerAllocation(const SCSI_REQUEST_BLOCK* Srb)
{
    if (Srb->Cdb[0] == SCSIOP_MODE_SENSE6) return Srb->Cdb[4];
    return (ULONG{Srb->Cdb[7]} << 8) | Srb->Cdb[8];
}

// Copies `count` reshaped bytes to the caller and gives the change in words
// over the `received` bytes the device delivered, which the caller of the
// reshaping applies to WordsLeft. `counted` (at most `count`) is the part
// that is data; bytes after it are padding the request does not claim. When
// the caller's room (its buffer, and no more than its allocation length) is
// too small for the data, it gets its part of it: the buffer filled, or the
// allocation length's worth counted.
LONG DeliverToCaller(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR buffer, ULONG count,
                     ULONG counted, ULONG received)
{
    const ULONG length = Srb->DataTransferLength;
    const ULONG allocation = CallerAllocation(Srb);
    const ULONG room = allocation < length ? allocation : length;
    const bool overflow = room < count;
    const ULONG copied = overflow ? room : count;
    if (buffer != nullptr) {
        for (ULONG i = 0; i < copied; ++i) buffer[i] = ModeBuffer[i];
    }
    if (overflow) {
        // What the completion counts as delivered is exactly the copy.
        adapter->WordsLeft = static_cast<LONG>(length / 2 - copied / 2);
        adapter->OddByteStored = static_cast<UCHAR>(copied & 1);
        adapter->TrailingByteLeft = static_cast<UCHAR>(copied < length ? length & 1 : 0);
        return 0;
    }
    return (static_cast<LONG>(counted) - static_cast<LONG>(received)) / 2;
}

}  // namespace

LONG ReshapeModeSense6(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR buffer, ULONG length)
{
    length = BoundDeviceLength(length, MODE_SENSE6_DATA_LIMIT);
    const ULONG devicePages = DevicePageBytes(length);
    // Only an answer with pages gets a block descriptor, and none when the
    // caller disabled them.
    const bool descriptor = devicePages != 0 && !DescriptorsDisabled(Srb);
    const ULONG descriptorBytes = descriptor ? kDescriptorLength : 0;
    const bool headerOnly = length <= MODE_HEADER10_LENGTH;

    bool cut = false;
    const ULONG shaped = headerOnly ? length : CutRecoveryPage(adapter, length, &cut);

    // The 4-byte header of the 6-byte form, built in place. A header asked
    // for alone describes the whole answer; where the page cut cannot be
    // seen yet, the longer length is given.
    const ULONG whole = MODE_HEADER6_LENGTH + descriptorBytes + ShapedPageBytes(devicePages, cut);
    ModeBuffer[0] = static_cast<UCHAR>(whole - 1 < kModeDataLength6Limit ? whole - 1 : kModeDataLength6Limit);
    ModeBuffer[1] = ModeBuffer[2];
    ModeBuffer[2] = ModeBuffer[3];
    // The descriptor length belongs to the whole answer too, whatever part
    // of it the caller's buffer takes.
    ModeBuffer[3] = descriptor ? static_cast<UCHAR>(kDescriptorLength) : 0;

    if (headerOnly) {
        // The header, then what the device sent in place of the descriptor;
        // an answer without pages is the header alone.
        const ULONG count = whole < length ? whole : length;
        return DeliverToCaller(adapter, Srb, buffer, count, count, length);
    }

    const ULONG pageBytes = shaped - MODE_HEADER10_LENGTH;
    const ULONG pagesAt = MODE_HEADER6_LENGTH + descriptorBytes;
    if (pagesAt > MODE_HEADER10_LENGTH) {
        MoveUp(MODE_HEADER10_LENGTH, pageBytes, pagesAt - MODE_HEADER10_LENGTH);
    } else {
        MoveDown(MODE_HEADER10_LENGTH, pageBytes, MODE_HEADER10_LENGTH - pagesAt);
    }
    if (descriptor) PutBlockDescriptor(adapter, MODE_HEADER6_LENGTH);

    const ULONG count = pagesAt + pageBytes;
    return DeliverToCaller(adapter, Srb, buffer, count, count, length);
}

LONG ReshapeModeSense10(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR buffer, ULONG length)
{
    length = BoundDeviceLength(length, MODE_SENSE10_DATA_LIMIT);
    const ULONG devicePages = DevicePageBytes(length);
    // Only the 10-byte CDB gets a block descriptor, only with pages, and
    // none when the caller disabled them.
    const bool descriptor = Srb->CdbLength == 10 && devicePages != 0 && !DescriptorsDisabled(Srb);

    if (length <= MODE_HEADER10_LENGTH) {
        // A header asked for alone gives the length and descriptor length of
        // the whole answer, so that a client asking next for exactly that
        // much gets every page whole.
        if (descriptor) {
            SetModeDataLength10(static_cast<USHORT>(ModeDataLength10() + kDescriptorLength));
            ModeBuffer[7] = static_cast<UCHAR>(kDescriptorLength);
        }
        return DeliverToCaller(adapter, Srb, buffer, length, length, length);
    }

    bool cut = false;
    const ULONG shaped = CutRecoveryPage(adapter, length, &cut);
    if (cut) SetModeDataLength10(static_cast<USHORT>(ModeDataLength10() - RECOVERY_PAGE_CUT));

    if (!descriptor) return DeliverToCaller(adapter, Srb, buffer, shaped, shaped, length);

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
    // The zeros of a lengthened capabilities page are not counted: the
    // header's length leaves them out too.
    const ULONG counted = MODE_HEADER10_LENGTH + kDescriptorLength + receivedPageBytes;
    return DeliverToCaller(adapter, Srb, buffer, count, counted, length);
}
