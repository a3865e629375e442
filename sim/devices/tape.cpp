/*
 * Turns SCSI packets into operations on a TapeMedium, and the TapeEvent each one yields into good
 * status or sense data. Execute finds the opcode in a table, copies the packet to cdb_ and calls
 * Run, at once or through RunWhenDsc; Run checks the cartridge and the loaded state and then calls
 * the handler, which reads its operands from cdb_. Handlers that move the head call
 * StartPositioning, which holds back later commands flagged kWaitsForDsc. block_length_, set by
 * MODE SELECT, is the record size of fixed-block reads and writes, and 0 there means
 * variable-block mode. medium_ works on the store that store_ owns, so the two are replaced
 * together.
 */
#include "sim/devices/tape.h"

#include <cstring>

namespace sim {

namespace {

// Sense values particular to a sequential-access device.
constexpr std::uint8_t kVolumeOverflow = 0x0D;
constexpr std::uint8_t kAscqFilemark = 0x01;        // with ASC 0x00
constexpr std::uint8_t kAscqEndOfMedium = 0x02;     // with ASC 0x00: end of partition/medium
constexpr std::uint8_t kAscqBeginningOfMedium = 0x04;
constexpr std::uint8_t kAscqEndOfData = 0x05;
constexpr std::uint8_t kAscqInitializingRequired = 0x02;  // with ASC 0x04: needs LOAD

constexpr std::uint8_t kReadBlockLimits = 0x05;

// CDB fields.
constexpr std::uint8_t kFixed = 0x01;     // READ(6) / WRITE(6) byte 1
constexpr std::uint8_t kSili = 0x02;      // READ(6) byte 1
constexpr std::uint8_t kSetmarks = 0x02;  // WRITE FILEMARKS byte 1
constexpr std::uint8_t kEraseLong = 0x01;
constexpr std::uint8_t kLoad = 0x01;      // LOAD UNLOAD byte 4
constexpr std::uint8_t kLoadEot = 0x04;
constexpr std::uint8_t kChangePartition = 0x02;  // LOCATE byte 1
constexpr std::uint8_t kDisableBlockDescriptors = 0x08;  // MODE SENSE byte 1
constexpr std::uint8_t kSavePages = 0x01;  // MODE SELECT byte 1

// Low three bits of SPACE byte 1; Space rejects the values not listed.
enum SpaceCode : std::uint8_t { kSpaceBlocks = 0, kSpaceFilemarks = 1, kSpaceEndOfData = 3 };

// Mode data.
constexpr std::size_t kModeHeaderBytes = 8;
constexpr std::size_t kBlockDescriptorBytes = 8;
constexpr std::uint8_t kDeviceConfigurationPage = 0x10;
constexpr std::uint8_t kDeviceConfigurationLength = 0x0E;
constexpr std::uint8_t kAllPages = 0x3F;
constexpr std::uint8_t kWriteProtectBit = 0x80;  // device-specific parameter
enum PageControl : std::uint8_t { kCurrent = 0, kChangeable = 1, kDefault = 2, kSaved = 3 };

constexpr std::size_t kReadPositionBytes = 20;
constexpr std::uint8_t kBeginningOfPartition = 0x80;  // READ POSITION byte 0

std::uint32_t Be24(const std::uint8_t* p)
{
    return GetBe24(p);
}

// SPACE's count: a 24-bit two's complement number.
std::int32_t SignedBe24(const std::uint8_t* p)
{
    const std::uint32_t v = GetBe24(p);
    // Bit 23 is the sign: 0xFFFFFE is 16777214, less 16777216 gives -2, while 0x000003 stays 3.
    return (v & 0x800000) ? static_cast<std::int32_t>(v) - 0x1000000 : static_cast<std::int32_t>(v);
}

// Passes even lengths from 2 to 65536: 512 passes, 513 fails on its low bit. 0 fails too, so
// ApplyModeList admits it separately as the choice of variable-block mode.
bool ValidFixedLength(std::uint32_t length)
{
    return length >= tape::kMinBlockLength && length <= tape::kMaxBlockLength && (length & 1) == 0;
}

}  // namespace

// What each command needs before it runs.
enum CommandFlags : std::uint8_t {
    kNeedsMedium = 0x01,  // a cartridge in the drive
    // Includes the kNeedsMedium bit, so an empty drive is caught by the cartridge test first. A
    // test for this value must compare both bits, because kNeedsMedium alone also gives a nonzero
    // result.
    kNeedsLoaded = 0x03,  // ... and loaded
    kWaitsForDsc = 0x04,  // BSY until positioning has ended
};

// One row of the command table. The handler is a member function without arguments, which is why
// Execute has to fill cdb_ before it runs.
struct TapeDrive::Command {
    std::uint8_t opcode;
    std::uint8_t flags;
    void (TapeDrive::*run)();
};

// Linear search by opcode, null when the opcode is not supported. The result points into a static
// table, so a command waiting for DSC can keep it.
const TapeDrive::Command* TapeDrive::Find(std::uint8_t opcode)
{
    // The commands with no flags answer even with no cartridge and while the head moves. LOAD
    // UNLOAD asks for a cartridge but not for a loaded one, otherwise an unloaded tape could never
    // be loaded again. TEST UNIT READY needs a loaded tape but does not wait for DSC.
    static const Command kCommands[] = {
        {scsi::kTestUnitReady, kNeedsLoaded, &TapeDrive::TestUnitReady},
        {scsi::kRewind, kNeedsLoaded | kWaitsForDsc, &TapeDrive::Rewind},
        {kReadBlockLimits, 0, &TapeDrive::ReadBlockLimits},
        {scsi::kRead6, kNeedsLoaded | kWaitsForDsc, &TapeDrive::Read6},
        {scsi::kWrite6, kNeedsLoaded | kWaitsForDsc, &TapeDrive::Write6},
        {scsi::kWriteFilemarks, kNeedsLoaded | kWaitsForDsc, &TapeDrive::WriteFilemarks},
        {scsi::kSpace, kNeedsLoaded | kWaitsForDsc, &TapeDrive::Space},
        {scsi::kErase, kNeedsLoaded | kWaitsForDsc, &TapeDrive::Erase},
        {scsi::kLoadUnload, kNeedsMedium | kWaitsForDsc, &TapeDrive::LoadUnload},
        {scsi::kLocate, kNeedsLoaded | kWaitsForDsc, &TapeDrive::Locate},
        {scsi::kReadPosition, kNeedsLoaded | kWaitsForDsc, &TapeDrive::ReadPosition},
        {scsi::kModeSense10, 0, &TapeDrive::ModeSense10},
        {scsi::kModeSelect10, 0, &TapeDrive::ModeSelect10},
    };
    for (const Command& c : kCommands)
        if (c.opcode == opcode) return &c;
    return nullptr;
}

TapeDrive::TapeDrive(std::unique_ptr<BlockStore> store, const PacketSetup& setup)
    : PacketDevice(setup, tape::kDeviceType)
{
    // Ownership moves first: the medium is built on *store_, and the parameter is null after the
    // move.
    store_ = std::move(store);
    if (store_) medium_ = std::make_unique<TapeMedium>(*store_);
    loaded_ = medium_ != nullptr;
}

void TapeDrive::ChangeMedium(std::unique_ptr<BlockStore> store)
{
    // The medium goes first because it refers to the old store, which the next assignment
    // destroys.
    medium_.reset();
    store_ = std::move(store);
    if (store_) medium_ = std::make_unique<TapeMedium>(*store_);
    loaded_ = medium_ != nullptr;
    // Positioning of the previous tape no longer matters, so DSC is set at once. The block length
    // chosen by MODE SELECT is not reset here.
    SetDsc(true);
    RaiseUnitAttention();
}

void TapeDrive::Execute(const std::uint8_t* packet)
{
    // An unknown opcode is refused before cdb_ is touched and without waiting for DSC.
    const Command* command = Find(packet[0]);
    if (!command) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidOpcode, 0);
        return;
    }
    // The handler may run later, from RunWhenDsc, so it works from this copy and not from the
    // caller's pointer.
    std::memcpy(cdb_, packet, kPacketBytes);
    // The readiness checks are inside Run, so a waiting command is judged by the state of the
    // drive when it starts, not when it arrived.
    if (command->flags & kWaitsForDsc)
        RunWhenDsc([this, command] { Run(*command); });
    else
        Run(*command);
}

void TapeDrive::Run(const Command& command)
{
    // Tested before the loaded state: loaded_ is also false with no cartridge, and the host should
    // then see "medium not present" and not a request to load.
    if ((command.flags & kNeedsMedium) && !medium_) {
        Fail(scsi::kNotReady, scsi::kAscMediumNotPresent, 0);
        return;
    }
    // Reached with a cartridge that LOAD UNLOAD has unloaded; the sense tells the host that a LOAD
    // is needed.
    if ((command.flags & kNeedsLoaded) == kNeedsLoaded && !loaded_) {
        Fail(scsi::kNotReady, scsi::kAscNotReady, kAscqInitializingRequired);
        return;
    }
    (this->*command.run)();
}

// Models time only. The medium object changes position within the call, and the delay shows in DSC
// alone.
void TapeDrive::StartPositioning()
{
    ScheduleDscAfter(setup().tape_position_us);
}

bool TapeDrive::WriteProtected() const
{
    // MODE SENSE runs without a cartridge, so store_ can be null here; an empty drive reports no
    // write protection.
    return store_ && store_->ReadOnly();
}

// --- Commands -----------------------------------------------------------------

void TapeDrive::TestUnitReady()
{
    Good();
}

void TapeDrive::Rewind()
{
    medium_->Rewind();
    StartPositioning();
    Good();
}

void TapeDrive::ReadBlockLimits()
{
    // Byte 0 is the granularity, bytes 1 to 3 the maximum and bytes 4 and 5 the minimum,
    // big-endian. 65536 needs the third byte, so the reply is 01 01 00 00 00 02.
    std::uint8_t limits[6] = {tape::kGranularity};
    limits[1] = static_cast<std::uint8_t>(tape::kMaxBlockLength >> 16);
    PutBe16(&limits[2], tape::kMaxBlockLength & 0xFFFF);
    PutBe16(&limits[4], tape::kMinBlockLength);
    SendData(limits, sizeof limits);
}

// Sense for a read that did not succeed. Callers rule out the good case first, so a Record that
// gets here has the wrong length. BadRecord and Corrupt both take the default branch.
TapeDrive::Exception TapeDrive::ReadException(TapeEvent event)
{
    switch (event) {
    case TapeEvent::Mark: return {scsi::kNoSense, scsi::kAscNone, kAscqFilemark, scsi::kSenseFilemark};
    case TapeEvent::EndOfData: return {scsi::kBlankCheck, scsi::kAscNone, kAscqEndOfData, 0};
    case TapeEvent::Record: return {scsi::kNoSense, scsi::kAscNone, 0, scsi::kSenseIli};  // wrong length
    default: return {scsi::kMediumError, scsi::kAscUnrecoveredRead, 0, 0};  // bad or damaged record
    }
}

void TapeDrive::Read6()
{
    const bool fixed = cdb_[1] & kFixed;
    const bool sili = cdb_[1] & kSili;
    // Blocks when the fixed bit is set, bytes of a single record otherwise.
    const std::uint32_t count = Be24(&cdb_[2]);
    // A fixed read needs a nonzero block length, which variable-block mode does not have, and it
    // may not be combined with SILI.
    if (fixed && (sili || block_length_ == 0)) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // A zero count is a success that leaves the head where it is.
    if (count == 0) {
        Good();
        return;
    }
    if (fixed)
        ReadFixed(count);
    else
        ReadVariable(count, sili);
}

// `count` blocks of the current block length, each one record on the tape.
// The blocks before an exception are delivered, then CHECK CONDITION with
// the blocks not read in the information field.
void TapeDrive::ReadFixed(std::uint32_t count)
{
    // Block `index` is object start + index on the tape. The packet core may
    // ask for a block again (it retries a run unit by unit to find the one
    // that fails), so the head is brought back to it when it has moved on.
    const std::uint64_t start = medium_->Position();
    // The callback supplies one block per call and returns false to end the transfer with the
    // sense it has set.
    SendUnits(count, block_length_, [this, count, start](std::uint64_t index, std::uint8_t* block) {
        std::uint32_t length = 0;
        TapeEvent event = TapeEvent::None;
        if (medium_->Position() != start + index) event = medium_->Locate(start + index);
        // This also steps over a filemark or a record of the wrong length, so the head ends up
        // beyond it. End of data and damage leave the head in place.
        if (event == TapeEvent::None) event = medium_->ReadRecord(block, block_length_, &length);
        if (event == TapeEvent::Record && length == block_length_) return true;
        const Exception e = ReadException(event);
        // The failing block counts as unread: with count 8 and a filemark at index 3, blocks 0 to
        // 2 are delivered and the residue is 5.
        SetStreamError(e.key, e.asc, e.ascq, static_cast<std::uint32_t>(count - index), true, e.flags);
        return false;
    });
}

// One record of up to `length` bytes. A shorter record is delivered whole
// and reported with ILI unless SILI; a longer one is cut to `length` and
// always reported. The information field holds length minus the record's
// length (negative for a longer record).
void TapeDrive::ReadVariable(std::uint32_t length, bool sili)
{
    if (length > tape::kMaxBlockLength) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // Held in a member so that the SendUnits callback below can copy from it without a pointer to
    // a local buffer.
    record_.assign(length, 0);
    std::uint32_t recorded = 0;
    const TapeEvent event = medium_->ReadRecord(record_.data(), record_.size(), &recorded);
    if (event != TapeEvent::Record) {
        const Exception e = ReadException(event);
        // No data goes out, so the residue is the whole requested length.
        Fail(e.key, e.asc, e.ascq, e.flags, length, true);
        return;
    }
    // An exact fit, or a short record the host agreed to accept with SILI, ends without an error
    // and sends only the recorded bytes.
    if (recorded == length || (recorded < length && sili)) {
        SendData(record_.data(), recorded);
        return;
    }
    // The record, then CHECK CONDITION: a second unit that fails carries the sense.
    const std::uint32_t delivered = recorded < length ? recorded : length;
    // Unsigned on purpose, as a longer record wraps to the two's complement form: asking 512 of a
    // 1024-byte record gives 0xFFFFFE00, which is -512. Asking 1024 of a 512-byte record gives
    // 512.
    const std::uint32_t residue = length - recorded;
    SendUnits(2, delivered, [this, delivered, residue](std::uint64_t index, std::uint8_t* unit) {
        if (index == 0) {
            std::memcpy(unit, record_.data(), delivered);
            return true;
        }
        SetStreamError(scsi::kNoSense, scsi::kAscNone, 0, residue, true, scsi::kSenseIli);
        return false;
    });
}

void TapeDrive::Write6()
{
    const bool fixed = cdb_[1] & kFixed;
    const std::uint32_t count = Be24(&cdb_[2]);
    // A fixed write needs a nonzero block length. In variable mode the count is the size of one
    // record, so it is held to the largest block.
    if ((fixed && block_length_ == 0) || (!fixed && count > tape::kMaxBlockLength)) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // Comes before the zero-count test, so even an empty write to a protected tape reports DATA
    // PROTECT.
    if (WriteProtected()) {
        Fail(scsi::kDataProtect, scsi::kAscWriteProtected, 0);
        return;
    }
    if (count == 0) {
        Good();
        return;
    }
    if (!fixed) {
        // All the bytes are collected first, because they form one record with a single length
        // word at each end.
        ReceiveData(count, [this](const std::uint8_t* data, std::size_t length) {
            if (medium_->WriteRecord(data, static_cast<std::uint32_t>(length)) == TapeEvent::None)
                Good();
            else
                Fail(kVolumeOverflow, scsi::kAscNone, kAscqEndOfMedium, scsi::kSenseEom, 1, true);
        });
        return;
    }
    ReceiveUnits(count, block_length_, [this, count](std::uint64_t index, const std::uint8_t* block) {
        if (medium_->WriteRecord(block, block_length_) == TapeEvent::None) return true;
        // The residue includes the block that failed: with count 4 and a failure at index 2, two
        // blocks are on the tape and 2 is reported.
        SetStreamError(kVolumeOverflow, scsi::kAscNone, kAscqEndOfMedium, static_cast<std::uint32_t>(count - index),
                       true, scsi::kSenseEom);
        return false;
    });
}

void TapeDrive::WriteFilemarks()
{
    // The image format handled here has filemarks but no setmarks.
    if (cdb_[1] & kSetmarks) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    if (WriteProtected()) {
        Fail(scsi::kDataProtect, scsi::kAscWriteProtected, 0);
        return;
    }
    const std::uint32_t count = Be24(&cdb_[2]);
    // Started before the loop so that the failure return inside it is followed by the positioning
    // delay too.
    StartPositioning();
    for (std::uint32_t written = 0; written < count; ++written) {
        if (medium_->WriteMark() != TapeEvent::None) {
            // Marks already written stay on the tape: if 3 were asked and the second fails, the
            // residue is 2.
            Fail(kVolumeOverflow, scsi::kAscNone, kAscqEndOfMedium, scsi::kSenseEom, count - written, true);
            return;
        }
    }
    Good();
}

void TapeDrive::Space()
{
    const std::uint8_t code = cdb_[1] & 0x07;
    // A negative count moves toward the beginning of the tape.
    const std::int32_t count = SignedBe24(&cdb_[2]);
    SpaceResult result;
    switch (code) {
    case kSpaceBlocks: result = medium_->SpaceRecords(count); break;
    case kSpaceFilemarks: result = medium_->SpaceMarks(count); break;
    // The count plays no part here, so only the stop reason is filled in and the residue below is
    // forced to 0.
    case kSpaceEndOfData: result.stop = medium_->SpaceToEndOfData(); break;
    default:
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // Placed after the switch so that a rejected code does not start a positioning delay. A move
    // that stopped early still does.
    StartPositioning();
    // The size of the request without its direction: a count of -5 that stops after 2 gives asked
    // 5 and residue 3.
    const std::uint32_t asked = static_cast<std::uint32_t>(count < 0 ? -static_cast<std::int64_t>(count) : count);
    const std::uint32_t residue = code == kSpaceEndOfData ? 0 : asked - result.done;
    switch (result.stop) {
    case TapeEvent::None: Good(); return;
    // Only spacing over records stops here, since SpaceMarks counts marks as progress. The head
    // has already crossed the mark, which is not in done: 10 records asked with a mark after 4
    // leaves residue 6.
    case TapeEvent::Mark:
        Fail(scsi::kNoSense, scsi::kAscNone, kAscqFilemark, scsi::kSenseFilemark, residue, true);
        return;
    case TapeEvent::EndOfData: Fail(scsi::kBlankCheck, scsi::kAscNone, kAscqEndOfData, 0, residue, true); return;
    // Comes from backward moves only, when the head reaches the start with part of the count left.
    case TapeEvent::BeginningOfTape:
        Fail(scsi::kNoSense, scsi::kAscNone, kAscqBeginningOfMedium, scsi::kSenseEom, residue, true);
        return;
    default: Fail(scsi::kMediumError, scsi::kAscUnrecoveredRead, 0, 0, residue, true); return;
    }
}

void TapeDrive::Erase()
{
    // Tested ahead of the short-erase exit, so a protected tape refuses both kinds of erase.
    if (WriteProtected()) {
        Fail(scsi::kDataProtect, scsi::kAscWriteProtected, 0);
        return;
    }
    // A short erase leaves a gap a .tap image cannot record: nothing to do.
    if (!(cdb_[1] & kEraseLong)) {
        Good();
        return;
    }
    StartPositioning();
    // Ends the recorded data at the head; what lay beyond can no longer be reached by reading or
    // spacing.
    if (medium_->Erase() != TapeEvent::None) {
        Fail(scsi::kMediumError, scsi::kAscWriteError, 0);
        return;
    }
    Good();
}

void TapeDrive::LoadUnload()
{
    const bool load = cdb_[4] & kLoad;
    // Loading leaves the tape at its beginning, so a request to load at the end is refused.
    if (load && (cdb_[4] & kLoadEot)) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // Both directions rewind, so the next LOAD finds the tape at its beginning.
    medium_->Rewind();
    // Unloading keeps medium_ and store_; only this flag makes commands marked kNeedsLoaded fail
    // until a LOAD.
    loaded_ = load;
    StartPositioning();
    Good();
}

void TapeDrive::Locate()
{
    // The tape is a single partition, so there is none to change to.
    if (cdb_[1] & kChangePartition) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // Bytes 3 to 6 hold an object number that counts records and filemarks alike, from 0 at the
    // beginning.
    const TapeEvent event = medium_->Locate(GetBe32(&cdb_[3]));
    // Also starts the delay when the target was not found, as the head may have travelled to the
    // end of the data.
    StartPositioning();
    if (event == TapeEvent::None)
        Good();
    else if (event == TapeEvent::EndOfData)
        Fail(scsi::kBlankCheck, scsi::kAscNone, kAscqEndOfData);
    else
        Fail(scsi::kMediumError, scsi::kAscUnrecoveredRead, 0);
}

void TapeDrive::ReadPosition()
{
    if (cdb_[1] & 0x1F) {  // only the short form
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    std::uint8_t data[kReadPositionBytes] = {};
    if (medium_->AtBeginning()) data[0] |= kBeginningOfPartition;
    // The same object number that LOCATE takes, so a host can save it and return to this place
    // later.
    const auto position = static_cast<std::uint32_t>(medium_->Position());
    PutBe32(&data[4], position);  // first block location
    PutBe32(&data[8], position);  // last block location (nothing buffered)
    SendData(data, sizeof data);
}

void TapeDrive::ModeSense10()
{
    const bool dbd = cdb_[1] & kDisableBlockDescriptors;
    // The top two bits of byte 2 select the kind of values and the low six the page: 0x50 asks for
    // the changeable mask (1) of page 0x10.
    const std::uint8_t control = cdb_[2] >> 6;
    const std::uint8_t page = cdb_[2] & 0x3F;
    if (control == kSaved) {
        Fail(scsi::kIllegalRequest, scsi::kAscSavingNotSupported, 0);
        return;
    }
    if (page != kDeviceConfigurationPage && page != kAllPages) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    std::vector<std::uint8_t> data(kModeHeaderBytes, 0);
    if (WriteProtected()) data[3] = kWriteProtectBit;
    if (!dbd) {
        // Header bytes 6 and 7 give the descriptor length; they stay 0 when the host disables
        // descriptors, and the page then follows the header directly.
        PutBe16(&data[6], kBlockDescriptorBytes);
        std::uint8_t descriptor[kBlockDescriptorBytes] = {};
        // Density 0 (default), all blocks; the block length is what MODE SELECT may change.
        const std::uint32_t length = control == kChangeable ? 0xFFFFFF : block_length_;
        // The length fills bytes 5 to 7, big-endian: 512 becomes 00 02 00. For changeable values,
        // all ones mark every bit as settable.
        descriptor[5] = static_cast<std::uint8_t>(length >> 16);
        PutBe16(&descriptor[6], length & 0xFFFF);
        data.insert(data.end(), descriptor, descriptor + kBlockDescriptorBytes);
    }
    // The device configuration page: nothing in it is changeable.
    std::uint8_t config[2 + kDeviceConfigurationLength] = {kDeviceConfigurationPage, kDeviceConfigurationLength};
    data.insert(data.end(), config, config + sizeof config);
    // Filled in last, when the size is known, and it leaves out its own two bytes: 8 header, 8
    // descriptor and 16 page bytes make 32, so 30 is stored, or 22 without the descriptor.
    PutBe16(&data[0], static_cast<std::uint32_t>(data.size() - 2));
    SendData(data, GetBe16(&cdb_[7]));
}

void TapeDrive::ModeSelect10()
{
    // Saved pages are not kept, in line with MODE SENSE refusing to report saved values.
    if (cdb_[1] & kSavePages) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    const std::uint16_t length = GetBe16(&cdb_[7]);
    // An empty list is valid and changes nothing.
    if (length == 0) {
        Good();
        return;
    }
    if (length < kModeHeaderBytes) {
        Fail(scsi::kIllegalRequest, scsi::kAscParameterListLength, 0);
        return;
    }
    // The list arrives after this returns control to the packet core, so ApplyModeList gives the
    // final status.
    ReceiveData(length, [this](const std::uint8_t* list, std::size_t got) { ApplyModeList(list, got); });
}

// Takes the block length from the descriptor once the whole list checks out.
void TapeDrive::ApplyModeList(const std::uint8_t* list, std::size_t length)
{
    auto bad_list = [this] { Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInList, 0); };
    auto short_list = [this] { Fail(scsi::kIllegalRequest, scsi::kAscParameterListLength, 0); };
    // Tested against the bytes received, so that the header reads below stay inside the list.
    if (length < kModeHeaderBytes) return short_list();
    const std::size_t descriptors = GetBe16(&list[6]);
    // Either no descriptor or exactly one.
    if (descriptors != 0 && descriptors != kBlockDescriptorBytes) return bad_list();
    if (kModeHeaderBytes + descriptors > length) return short_list();
    // Without a descriptor the current length is stored back unchanged.
    std::uint32_t new_length = block_length_;
    if (descriptors) {
        new_length = Be24(&list[kModeHeaderBytes + 5]);
        // 0 selects variable-block mode and so skips the range check.
        if (new_length != 0 && !ValidFixedLength(new_length)) return bad_list();
    }
    // Walks the pages after the descriptor. With a descriptor the first page starts at 16, and its
    // 2 + 14 bytes bring the offset to 32, where a 32-byte list ends.
    for (std::size_t at = kModeHeaderBytes + descriptors; at < length;) {
        // Both page header bytes must be present before the next line reads them.
        if (at + 2 > length) return short_list();
        // The mask drops the top two bits, which are not part of the page code.
        if ((list[at] & 0x3F) != kDeviceConfigurationPage || list[at + 1] != kDeviceConfigurationLength)
            return bad_list();
        at += 2 + list[at + 1];
        // The page body has to fit as well; its contents are skipped.
        if (at > length) return short_list();
    }
    // The only assignment to block_length_, so a list rejected above leaves the old mode in force.
    block_length_ = new_length;
    Good();
}

std::unique_ptr<AtaBusDevice> MakeTapeDrive(std::unique_ptr<BlockStore> store, const PacketSetup& setup)
{
    // Works on a copy because the caller's setup is const; an identity whose model differs from
    // the default passes through whole.
    PacketSetup tape_setup = setup;
    // A setup that kept the default (CD-ROM) identity gets a tape's.
    if (setup.identity.model == PacketSetup{}.identity.model) tape_setup.identity = {"PCATA SIM TAPE", "1.0", "SIMTAPE01"};
    return std::make_unique<TapeDrive>(std::move(store), tape_setup);
}

}  // namespace sim
