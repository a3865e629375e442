/*
 * Models a CD-ROM drive holding one track in one session, backed by an image store.
 * OnMediumChanged works out from the image whether it is raw or user data only, whether it is
 * audio, and how many sectors it has; the commands rely on those three results. Execute hands each
 * packet to a handler through a table, and the handler answers by sending data, reporting GOOD or
 * failing with sense. Reads check the disc type and range first, then arm the medium timing, then
 * start a stream whose callback fetches sectors later through one shared sector buffer.
 */
#include "sim/devices/cdrom.h"

#include <algorithm>
#include <cstring>

#include "sim/devices/cdsector.h"

namespace sim {

namespace {

constexpr std::uint8_t kDeviceType = 5;

// Block lengths a MODE SELECT may choose, and the READ CD fields that make
// up a block of that length from a Mode 1 sector.
struct BlockForm {
    std::uint32_t length;
    std::uint8_t fields;
};
constexpr BlockForm kBlockForms[] = {
    {2048, kCdFieldUserData},                                         // user data
    {2336, kCdFieldUserData | kCdFieldEdcEcc},                        // after the header
    {2340, kCdFieldAllHeaders | kCdFieldUserData | kCdFieldEdcEcc},   // after the sync
    {2352, kCdFieldSync | kCdFieldAllHeaders | kCdFieldUserData | kCdFieldEdcEcc},  // raw
};

// READ CD expected sector types (packet byte 1 bits 4:2).
constexpr std::uint8_t kSectorAny = 0;
constexpr std::uint8_t kSectorCdda = 1;
constexpr std::uint8_t kSectorMode1 = 2;

constexpr std::uint8_t kC2Bits = 0x06;
constexpr std::uint8_t kSubChannelMask = 0x07;
constexpr std::uint8_t kMsfBit = 0x02;
constexpr std::uint8_t kLeadOutTrack = 0xAA;
// Full TOC points of the lead-in.
constexpr std::uint8_t kPointFirstTrack = 0xA0;
constexpr std::uint8_t kPointLastTrack = 0xA1;
constexpr std::uint8_t kPointLeadOut = 0xA2;
constexpr std::uint8_t kDiscTypeCdDaOrCdRom = 0x00;
constexpr std::uint8_t kControlData = 0x14;   // ADR 1, data track
constexpr std::uint8_t kControlAudio = 0x10;  // ADR 1, audio track

constexpr std::uint8_t kMediumDataDisc = 0x01;
constexpr std::uint8_t kMediumAudioDisc = 0x02;
constexpr std::uint8_t kMediumNone = 0x70;

// OnMediumChanged compares the first 12 bytes of an image with this pattern, both to tell a raw
// image from plain user data and to tell a raw data disc from audio.
constexpr std::uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Mode pages (current values).
constexpr std::uint8_t kPageErrorRecovery = 0x01;
constexpr std::uint8_t kPageCdParameters = 0x0D;
constexpr std::uint8_t kPageAudioControl = 0x0E;
constexpr std::uint8_t kPageCapabilities = 0x2A;

// In these pages byte 0 is the page code and byte 1 counts the bytes after it, so 0x0A here goes
// with a page of 12 bytes. Keep the two in step when changing a page.
const std::vector<std::uint8_t> kErrorRecoveryPage = {0x01, 0x0A, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> kCdParametersPage = {0x0D, 0x06, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x4B};
const std::vector<std::uint8_t> kAudioControlPage = {0x0E, 0x0E, 0x04, 0, 0, 0, 0, 0,
                                                     0x01, 0xFF, 0x02, 0xFF, 0, 0, 0, 0};

// Fills four bytes, the same width as PutBe32, so a TOC descriptor can carry either address form
// in the same place.
void PutMsf(std::uint8_t* p, std::uint32_t lba)
{
    p[0] = 0;
    LbaToMsf(lba, &p[1], &p[2], &p[3]);
}

}  // namespace

CdRom::CdRom(std::unique_ptr<BlockStore> store, const PacketSetup& setup, CdImageFormat format)
    : MediumDevice(std::move(store), setup, kDeviceType), format_(format), raw_sector_(kCdRawSectorBytes)
{
    // The base class constructor cannot reach this class's override through a virtual call, so the
    // first medium is examined here, once the members exist.
    OnMediumChanged();
}

// Starts from an empty state so that nothing of the previous disc survives. Without a store
// sectors_ stays 0. The audio setting wins over the image format and the contents are then not
// looked at.
void CdRom::OnMediumChanged()
{
    raw_ = false;
    audio_ = false;
    sectors_ = 0;
    if (!store_) return;
    const std::uint64_t size = store_->Size();
    if (setup().audio) {
        raw_ = audio_ = true;
    } else if (format_ == CdImageFormat::Raw2352) {
        raw_ = true;
    } else if (format_ == CdImageFormat::Auto && size >= kCdRawSectorBytes && size % kCdRawSectorBytes == 0) {
        // The size alone does not decide: 147 sectors of 2048 bytes are 301056 bytes, which is
        // also 128 sectors of 2352. The sync pattern settles it, and a failed read leaves the
        // image treated as user data.
        std::uint8_t head[sizeof kSync];
        raw_ = store_->Read(0, head, sizeof head) && std::memcmp(head, kSync, sizeof kSync) == 0;
    }
    if (raw_ && !audio_) {
        // A raw image whose first sector has no sync holds CD-DA.
        std::uint8_t head[sizeof kSync];
        audio_ = size >= sizeof head && store_->Read(0, head, sizeof head) && std::memcmp(head, kSync, sizeof kSync) != 0;
    }
    const std::uint64_t unit = raw_ ? kCdRawSectorBytes : kCdUserBytes;
    // A partial sector at the end is not counted: 5000 bytes of user data give 2 sectors. The
    // clamp keeps a huge image from wrapping the 32-bit count.
    sectors_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(size / unit, UINT32_MAX));
}

void CdRom::Execute(const std::uint8_t* packet)
{
    // READ(10) first: it is nearly all of a drive's traffic.
    static const CommandRow<CdRom> kCommands[] = {
        {scsi::kRead10, &CdRom::Read10, true},
        {scsi::kTestUnitReady, &CdRom::TestUnitReady, true},
        {scsi::kStartStopUnit, &CdRom::StartStopUnit, false},
        {scsi::kPreventAllow, &CdRom::PreventAllow, false},
        {scsi::kReadCapacity, &CdRom::ReadCapacity, true},
        {scsi::kRead12, &CdRom::Read12, true},
        {scsi::kSeek10, &CdRom::Seek10, true},
        {scsi::kReadToc, &CdRom::ReadToc, true},
        {scsi::kModeSelect10, &CdRom::ModeSelect10, false},
        {scsi::kModeSense10, &CdRom::ModeSense10, false},
        {scsi::kReadCdMsf, &CdRom::ReadCdMsf, true},
        {scsi::kReadCd, &CdRom::ReadCd, true},
    };
    // READ(6), MODE SENSE(6) and MODE SELECT(6) are not among them: an
    // ATAPI CD-ROM refuses them as unknown.
    RunTable(this, kCommands, packet);
}

// Gives callers a full 2352-byte sector whatever the image holds, building the missing parts
// around the user data when needed. The address is widened before multiplying because sector
// 2097152 times 2048 is already 2^32.
bool CdRom::RawSector(std::uint32_t lba, std::uint8_t* out)
{
    if (raw_) return store_->Read(static_cast<std::uint64_t>(lba) * kCdRawSectorBytes, out, kCdRawSectorBytes);
    std::uint8_t user[kCdUserBytes];
    if (!store_->Read(static_cast<std::uint64_t>(lba) * kCdUserBytes, user, kCdUserBytes)) return false;
    BuildMode1Sector(lba, user, out);
    return true;
}

// --- Commands -------------------------------------------------------------------------

void CdRom::ReadCapacity(const std::uint8_t*)
{
    std::uint8_t data[8];
    // The host gets the last address, not the count. The test for zero keeps an empty image from
    // reporting 0xFFFFFFFF.
    PutBe32(&data[0], sectors_ ? sectors_ - 1 : 0);
    // This is the block length in force, so it matches the size of the blocks ReadBlocks sends.
    PutBe32(&data[4], block_length_);
    SendData(data, sizeof data);
}

void CdRom::Read10(const std::uint8_t* packet) { ReadBlocks(GetBe32(&packet[2]), GetBe16(&packet[7])); }

void CdRom::Read12(const std::uint8_t* packet) { ReadBlocks(GetBe32(&packet[2]), GetBe32(&packet[6])); }

void CdRom::ReadBlocks(std::uint32_t lba, std::uint32_t count)
{
    if (audio_) {
        Fail(scsi::kIllegalRequest, scsi::kAscIllegalModeForTrack, 0);
        return;
    }
    if (!CheckRange(lba, count, sectors_)) return;
    if (count == 0) {
        Good();
        return;
    }
    // This applies to the next stream started, so it has to come before the send calls below.
    FromMedium(lba, sectors_);
    // Both conditions matter: in a raw image the user data of neighbouring sectors is separated by
    // headers and check bytes, so it cannot be sent as one run.
    if (block_length_ == kCdUserBytes && !raw_) {
        // The common case: whole runs of user data straight from the image.
        SendImageUnits(static_cast<std::uint64_t>(lba) * kCdUserBytes, count, kCdUserBytes);
        return;
    }
    const BlockForm* form = std::find_if(std::begin(kBlockForms), std::end(kBlockForms),
                                         [this](const BlockForm& f) { return f.length == block_length_; });
    if (form == std::end(kBlockForms)) {
        Fail(scsi::kIllegalRequest, scsi::kAscIllegalModeForTrack, 0);
        return;
    }
    const std::uint8_t fields = form->fields;
    // The callback runs after this method has returned, as the host takes the data, so the address
    // and fields are captured by value.
    SendUnits(count, block_length_, [this, lba, fields](std::uint64_t i, std::uint8_t* out) {
        const std::uint32_t sector = static_cast<std::uint32_t>(lba + i);
        if (!RawSector(sector, raw_sector_.data())) return false;
        // A sector whose selected fields do not add up to the block length ends the read with
        // 5/64/00. A failed image read above sets no error and so reports the default medium
        // error.
        if (AssembleCdSector(sector, raw_sector_.data(), fields, out) != block_length_) {
            SetStreamError(scsi::kIllegalRequest, scsi::kAscIllegalModeForTrack, 0);
            return false;
        }
        return true;
    });
}

void CdRom::ReadCd(const std::uint8_t* packet)
{
    // Sub-channel data is not offered.
    if (packet[10] & kSubChannelMask) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // The sector type is in bits 4:2 of byte 1: 0x08 gives 2, Mode 1. The count is 24 bits wide.
    ReadCdSectors(GetBe32(&packet[2]), GetBe24(&packet[6]), (packet[1] >> 2) & 0x07, packet[9]);
}

void CdRom::ReadCdMsf(const std::uint8_t* packet)
{
    const std::uint32_t start = MsfToLba(packet[3], packet[4], packet[5]);
    const std::uint32_t end = MsfToLba(packet[6], packet[7], packet[8]);
    if (packet[10] & kSubChannelMask) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // The end address is exclusive, so 00:02:00 to 00:02:05 reads 5 sectors and equal addresses
    // read none. This check also keeps the unsigned subtraction below from wrapping.
    if (end < start) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    ReadCdSectors(start, end - start, (packet[1] >> 2) & 0x07, packet[9]);
}

void CdRom::ReadCdSectors(std::uint32_t lba, std::uint32_t count, std::uint8_t sector_type, std::uint8_t fields)
{
    if (fields & kC2Bits) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // The expected sector type must match the track.
    const bool type_fits = audio_ ? (sector_type == kSectorAny || sector_type == kSectorCdda)
                                  : (sector_type != kSectorCdda);
    // On a data disc this refuses just CD-DA. Mode 1 against Mode 2 is checked sector by sector in
    // the callback, since the mode is stored in the sector itself.
    if (!type_fits) {
        Fail(scsi::kIllegalRequest, scsi::kAscIllegalModeForTrack, 0);
        return;
    }
    if (!CheckRange(lba, count, sectors_)) return;
    if (count == 0 || fields == 0) {
        Good();
        return;
    }
    if (audio_) {
        // CD-DA: every selected field is the 2352 bytes of audio.
        FromMedium(lba, sectors_);
        // Whenever audio_ is set raw_ is set too, so the image offset can be counted in 2352-byte
        // sectors.
        SendImageUnits(static_cast<std::uint64_t>(lba) * kCdRawSectorBytes, count, kCdRawSectorBytes);
        return;
    }
    // The size of one block: the selected fields of the first sector.
    if (!RawSector(lba, raw_sector_.data())) {
        Fail(scsi::kMediumError, scsi::kAscUnrecoveredRead, 0);
        return;
    }
    std::vector<std::uint8_t> probe(kCdRawSectorBytes);
    // The stream needs one fixed unit size, so the first sector decides it for the whole command.
    // A later sector that assembles to another size ends the stream with an error.
    const std::size_t unit = AssembleCdSector(lba, raw_sector_.data(), fields, probe.data());
    if (unit == 0) {
        Good();
        return;
    }
    // The sectors come off the disc at the drive's rate, as for READ(10).
    FromMedium(lba, sectors_);
    SendUnits(count, static_cast<std::uint32_t>(unit), [this, lba, fields, sector_type, unit](std::uint64_t i, std::uint8_t* out) {
        const std::uint32_t sector = static_cast<std::uint32_t>(lba + i);
        if (!RawSector(sector, raw_sector_.data())) return false;
        // A Mode 1 track answers only to "any" or "Mode 1"; Mode 2 types
        // need Mode 2 sectors.
        const std::uint8_t mode = raw_sector_[15];
        // Byte 15, the mode, follows 12 sync bytes and 3 address bytes. Type 3 on a Mode 1 sector,
        // for example, does not fit and ends the command with 5/64/00 after the sectors before it.
        const bool fits = sector_type == kSectorAny || (sector_type == kSectorMode1 ? mode == 1 : mode == 2);
        if (!fits || AssembleCdSector(sector, raw_sector_.data(), fields, out) != unit) {
            SetStreamError(scsi::kIllegalRequest, scsi::kAscIllegalModeForTrack, 0);
            return false;
        }
        return true;
    });
}

void CdRom::ReadToc(const std::uint8_t* packet)
{
    const bool msf = (packet[1] & kMsfBit) != 0;
    std::uint8_t format = packet[2] & 0x0F;
    // The top two bits of byte 9 count only when byte 2 gives format 0: 0x40 there selects format
    // 1 and 0x80 format 2.
    if (format == 0 && (packet[9] & 0xC0)) format = packet[9] >> 6;  // the older place of the format
    const std::uint8_t start_track = packet[6];
    const std::uint16_t allocation = GetBe16(&packet[7]);
    const std::uint8_t control = audio_ ? kControlAudio : kControlData;

    auto descriptor = [&](std::vector<std::uint8_t>& d, std::uint8_t track, std::uint32_t lba) {
        std::uint8_t entry[8] = {0, control, track, 0, 0, 0, 0, 0};
        if (msf)
            PutMsf(&entry[4], lba);
        else
            PutBe32(&entry[4], lba);
        d.insert(d.end(), entry, entry + 8);
    };

    std::vector<std::uint8_t> data(4, 0);
    data[2] = 1;  // first track (format 0) or session (format 1)
    data[3] = 1;  // last
    if (format == 0) {
        // Starting at track 0 or 1 lists the track and the lead-out, starting at 0xAA lists the
        // lead-out alone, and other tracks do not exist here.
        if (start_track > 1 && start_track != kLeadOutTrack) {
            Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
            return;
        }
        if (start_track <= 1) descriptor(data, 1, 0);
        descriptor(data, kLeadOutTrack, sectors_);
    } else if (format == 1) {
        descriptor(data, 1, 0);  // the first track of the last session
    } else if (format == 2) {
        // Full TOC: the session's lead-in entries, always in MSF. One
        // session: first and last track, the lead-out, then track 1.
        if (start_track > 1) {
            Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
            return;
        }
        // Appends one 11-byte entry. For the first and last track points pmin carries a track
        // number, and for the first one psec carries the disc type, instead of a time.
        auto entry = [&](std::uint8_t point, std::uint8_t pmin, std::uint8_t psec, std::uint8_t pframe) {
            for (std::uint8_t b : {std::uint8_t{1}, control, std::uint8_t{0}, point, std::uint8_t{0}, std::uint8_t{0},
                                   std::uint8_t{0}, std::uint8_t{0}, pmin, psec, pframe}) {
                data.push_back(b);
            }
        };
        std::uint8_t m, s, f;
        entry(kPointFirstTrack, 1, kDiscTypeCdDaOrCdRom, 0);
        entry(kPointLastTrack, 1, 0, 0);
        LbaToMsf(sectors_, &m, &s, &f);
        entry(kPointLeadOut, m, s, f);
        LbaToMsf(0, &m, &s, &f);
        entry(1, m, s, f);
    } else {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // The length leaves out its own two bytes: a track and a lead-out descriptor make 20 bytes and
    // report 18. It is set from the full data, before the allocation length is applied.
    PutBe16(&data[0], static_cast<std::uint32_t>(data.size() - 2));
    SendData(data, allocation);
}

void CdRom::Seek10(const std::uint8_t* packet)
{
    // No head movement is modelled; a valid address is answered with GOOD at once.
    if (GetBe32(&packet[2]) >= sectors_) {
        Fail(scsi::kIllegalRequest, scsi::kAscLbaOutOfRange, 0);
        return;
    }
    Good();
}

// --- Mode pages ----------------------------------------------------------------------------

std::vector<std::uint8_t> CdRom::ModePageCodes() const
{
    return {kPageErrorRecovery, kPageCdParameters, kPageAudioControl, kPageCapabilities};
}

bool CdRom::AppendModePage(std::uint8_t code, std::uint8_t control, std::vector<std::uint8_t>* out) const
{
    constexpr std::uint8_t kChangeable = 1;
    std::vector<std::uint8_t> page;
    switch (code) {
    case kPageErrorRecovery: page = kErrorRecoveryPage; break;
    case kPageCdParameters: page = kCdParametersPage; break;
    case kPageAudioControl: page = kAudioControlPage; break;
    case kPageCapabilities: {
        const bool long_form = setup().long_capabilities_page;
        // The length byte follows the chosen size, 24 or 18. The fields set below end at byte 15,
        // so they fit both forms.
        page.assign(long_form ? 26 : 20, 0);
        page[0] = kPageCapabilities;
        page[1] = static_cast<std::uint8_t>(page.size() - 2);
        page[4] = 0x71;  // audio play, Mode 2 form 1 and 2, multi-session
        page[5] = 0x03;  // CD-DA commands, accurate CD-DA stream
        // The lock state is read at the time of the request: 0x29 becomes 0x2B while removal is
        // prevented.
        page[6] = static_cast<std::uint8_t>(0x29 | (prevented() ? 0x02 : 0));  // lock, eject, tray
        page[7] = 0x03;  // separate volume and mute
        PutBe16(&page[8], 2822);   // maximum speed, kB/s (16x)
        PutBe16(&page[10], 256);   // volume levels
        PutBe16(&page[12], 128);   // buffer, KiB
        PutBe16(&page[14], 2822);  // current speed
        break;
    }
    default: return false;
    }
    if (control == kChangeable) {
        // Which bits MODE SELECT may change: the error recovery parameter
        // and retry count, nothing else.
        std::fill(page.begin() + 2, page.end(), std::uint8_t{0});
        // The page code and length stay in place; a set bit in the remaining bytes marks a
        // changeable one.
        if (code == kPageErrorRecovery) page[2] = page[3] = 0xFF;
    }
    out->insert(out->end(), page.begin(), page.end());
    return true;
}

std::uint8_t CdRom::MediumType() const
{
    if (!present_) return kMediumNone;
    return audio_ ? kMediumAudioDisc : kMediumDataDisc;
}

bool CdRom::AcceptsModePage(std::uint8_t code, std::uint8_t length) const
{
    switch (code) {
    // Takes the error recovery page in a short form of 6 parameter bytes as well as the 10 that
    // MODE SENSE returns.
    case kPageErrorRecovery: return length == 0x06 || length == 0x0A;
    case kPageCdParameters: return length == 0x06;
    case kPageAudioControl: return length == 0x0E;
    default: return false;  // the capabilities page cannot be selected
    }
}

bool CdRom::AcceptsBlockLength(std::uint32_t length) const
{
    // Uses the same table as ReadBlocks, so a length accepted here has a matching set of fields
    // there.
    return std::any_of(std::begin(kBlockForms), std::end(kBlockForms),
                       [length](const BlockForm& f) { return f.length == length; });
}

std::unique_ptr<AtaBusDevice> MakeCdRom(std::unique_ptr<BlockStore> store, const PacketSetup& setup,
                                        CdImageFormat format)
{
    return std::make_unique<CdRom>(std::move(store), setup, format);
}

}  // namespace sim
