/*
 * Models an ATA disk over a block store, turning each command byte into a delayed step that works
 * from the task file. Transfers are checked first, which yields a start sector and a count; both
 * then advance block by block. A read alternates between NextReadBlock and OnBlockDone, a write
 * between OnBlockDone and WriteBlockArrived, and the medium's presence is tested again for each
 * block because it can be removed in between. Recompute has to follow a change of medium or of
 * current geometry, since address checks and IDENTIFY rely on the values it derives.
 */
#include "sim/devices/disk.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Used as a cap on the sector count, so the last LBA is at most 0x0FFFFFFE and fits the 28 address
// bits of the task file.
constexpr std::uint32_t kLba28Limit = 0x0FFFFFFF;
constexpr std::uint16_t kMaxDefaultCylinders = 16383;  // the usual cap of word 1
// Keeps the translated cylinder count within its 16-bit field. 16383 cylinders of 16 heads become
// 262128 with one head and the same sectors, which the cast would otherwise wrap.
constexpr std::uint16_t kMaxCylinders = 65535;

// v & (v - 1) clears the lowest set bit, so only a single-bit value leaves 0: 8 & 7 is 0, but 12 &
// 11 is 8. Zero needs its own test because it would pass.
bool IsPowerOfTwo(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

AtaDisk::AtaDisk(std::unique_ptr<BlockStore> store, const DiskSetup& setup)
    : AtaCore(setup.timing, setup.faults), setup_(setup), store_(std::move(store))
{
    // medium_present counts only for a removable disk; a fixed one is present whenever it has a
    // store.
    present_ = store_ != nullptr && (!setup_.removable || setup_.medium_present);
    bad_.insert(setup_.bad_sectors.begin(), setup_.bad_sectors.end());
    // The defaults must be derived before they are copied, as the current geometry starts out
    // equal to them.
    Recompute();
    current_heads_ = heads_;
    current_sectors_ = sectors_;
    current_cylinders_ = cylinders_;
    // Power-on state: the signature, ready.
    LoadSignature();
    // At power-on this register carries a diagnostic code rather than error bits.
    tf_.error = ata::kDiagnosticPassed;
    SetStatus(ata::kStatusDrdy | ata::kStatusDsc);
}

// Capacity and default geometry of the medium in place.
void AtaDisk::Recompute()
{
    const std::uint64_t bytes = present_ ? store_->Size() : 0;
    // A partial sector at the end of the image is dropped: with 512-byte sectors, 1000000 bytes
    // give 1953 sectors and 64 unused bytes. The minimum is taken in 64 bits, before the cast
    // could truncate.
    capacity_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / ata::kSectorBytes, kLba28Limit));
    heads_ = setup_.heads;
    sectors_ = setup_.sectors;
    if (setup_.cylinders) {
        cylinders_ = setup_.cylinders;
    } else if (heads_ && sectors_) {
        // An image of 1032192 sectors with 16 heads and 63 sectors gives 1024 cylinders. Sectors
        // beyond the last full cylinder, or beyond the cap, are left to LBA addressing.
        cylinders_ = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(capacity_ / (static_cast<std::uint32_t>(heads_) * sectors_), kMaxDefaultCylinders));
    } else {
        cylinders_ = 0;
    }
    // The current geometry keeps its heads and sectors; its cylinders cover
    // what the default geometry addresses.
    if (current_heads_ && current_sectors_) {
        // With a default of 1024/16/63 and a current geometry of 8 heads and 63 sectors, 1032192 /
        // 504 gives 2048 current cylinders.
        const std::uint32_t total = static_cast<std::uint32_t>(cylinders_) * heads_ * sectors_;
        current_cylinders_ = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(total / (static_cast<std::uint32_t>(current_heads_) * current_sectors_), kMaxCylinders));
    }
}

// Cylinders fixed by the setup may describe more sectors than the image holds, so the smaller of
// geometry and capacity bounds a CHS transfer.
std::uint32_t AtaDisk::ChsLimit() const
{
    const std::uint64_t chs = static_cast<std::uint64_t>(current_cylinders_) * current_heads_ * current_sectors_;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(chs, capacity_));
}

bool AtaDisk::WriteProtected() const
{
    return setup_.write_protected || (store_ && store_->ReadOnly());
}

void AtaDisk::BuildIdentify(std::uint16_t* words) const
{
    // Fields not filled in below must read as zero, which tells the host that the feature is
    // absent.
    std::fill(words, words + ata::kIdentifyWords, std::uint16_t{0});
    words[0] = setup_.removable ? 0x0080 : 0x0040;
    // Words 1, 3 and 6 give the default geometry and do not follow INITIALIZE DEVICE PARAMETERS;
    // words 54 to 58 do.
    words[1] = cylinders_;
    words[3] = heads_;
    words[6] = sectors_;
    PutAtaString(words, 10, 10, setup_.identity.serial);
    PutAtaString(words, 23, 4, setup_.identity.firmware);
    PutAtaString(words, 27, 20, setup_.identity.model);
    words[47] = static_cast<std::uint16_t>(0x8000 | setup_.max_multiple);
    words[49] = setup_.lba ? 0x0200 : 0x0000;
    words[51] = 0x0200;  // PIO timing mode 2
    words[53] = 0x0003;  // words 54-58 and 64-70 valid
    words[54] = current_cylinders_;
    words[55] = current_heads_;
    words[56] = current_sectors_;
    const std::uint32_t current = static_cast<std::uint32_t>(current_cylinders_) * current_heads_ * current_sectors_;
    // The low word comes first: 1032192 is 0x000FC000, so word 57 holds 0xC000 and word 58 holds
    // 0x000F.
    words[57] = static_cast<std::uint16_t>(current);
    words[58] = static_cast<std::uint16_t>(current >> 16);
    // Bit 8 marks the multiple setting in the low byte as valid.
    words[59] = static_cast<std::uint16_t>(0x0100 | multiple_);
    if (setup_.lba) {
        words[60] = static_cast<std::uint16_t>(capacity_);
        words[61] = static_cast<std::uint16_t>(capacity_ >> 16);
    }
    words[64] = 0x0003;  // PIO modes 3 and 4
    words[80] = 0x001E;  // ATA-1 to ATA-4
    words[127] = setup_.removable ? 0x0001 : 0x0000;  // media status notification
}

// --- Commands --------------------------------------------------------------------------

void AtaDisk::OnCommand(std::uint8_t command)
{
    // Forgets any transfer the previous command left open, so OnBlockDone does not continue it.
    op_ = Op::None;
    const bool data_command = command == ata::kCmdIdentify || command == ata::kCmdReadSectors ||
                              command == ata::kCmdReadSectorsNoRetry || command == ata::kCmdReadMultiple ||
                              command == ata::kCmdWriteSectors || command == ata::kCmdWriteSectorsNoRetry ||
                              command == ata::kCmdWriteMultiple;
    if (data_command && ignore_data_commands_) {
        Stall();
        return;
    }
    switch (command) {
    case ata::kCmdIdentify:
        AnswerIdentify();
        return;
    case ata::kCmdInitParameters:
        // The handlers read the task file when the delay ends, not here. Those that serve several
        // commands get the command byte as an argument.
        After<&AtaDisk::InitializeParameters>(timing_.command_busy_us);
        return;
    case ata::kCmdSetMultiple:
        After<&AtaDisk::SetMultiple>(timing_.command_busy_us);
        return;
    case ata::kCmdReadSectors:
    case ata::kCmdReadSectorsNoRetry:
    case ata::kCmdReadMultiple:
    case ata::kCmdWriteSectors:
    case ata::kCmdWriteSectorsNoRetry:
    case ata::kCmdWriteMultiple:
        After<&AtaDisk::StartTransfer>(timing_.command_busy_us, command);
        return;
    case ata::kCmdReadVerify:
    case ata::kCmdReadVerifyNoRetry:
        After<&AtaDisk::Verify>(timing_.command_busy_us);
        return;
    case ata::kCmdGetMediaStatus:
    case ata::kCmdMediaLock:
    case ata::kCmdMediaUnlock:
    case ata::kCmdMediaEject:
        After<&AtaDisk::MediaCommand>(timing_.command_busy_us, command);
        return;
    case ata::kCmdDeviceReset:
        // Note: a disk refuses DEVICE RESET; the attempt still ends the
        // answer_only_after_reset fault.
        ignore_data_commands_ = false;
        [[fallthrough]];
    default:
        // IDENTIFY PACKET DEVICE, NOP and everything else: aborted.
        After<&AtaDisk::CompleteWith>(timing_.command_busy_us, ata::kErrorAbrt);
        return;
    }
}

void AtaDisk::InitializeParameters()
{
    const std::uint8_t sectors = tf_.sector_count;
    // Refused before anything is stored, so the old geometry stays in force and no later division
    // sees zero sectors per track.
    if (sectors == 0) {
        Complete(ata::kErrorAbrt);
        return;
    }
    // The register holds the highest head number, so 15 means 16 heads.
    current_heads_ = static_cast<std::uint16_t>((tf_.drive_head & 0x0F) + 1);
    current_sectors_ = sectors;
    // The cylinder count depends on the heads and sectors just stored.
    Recompute();
    Complete(0);
}

void AtaDisk::SetMultiple()
{
    const std::uint8_t count = tf_.sector_count;
    // With a limit of 16, a count of 8 is accepted while 12 and 32 abort. Zero is accepted too and
    // turns multiple mode off, after which StartTransfer aborts READ MULTIPLE and WRITE MULTIPLE.
    if (count != 0 && (count > setup_.max_multiple || !IsPowerOfTwo(count))) {
        Complete(ata::kErrorAbrt);
        return;
    }
    multiple_ = count;
    Complete(0);
}

// Returns 0 or an ATA error code, and writes *lba only on success. An LBA is not compared with the
// capacity here; CheckTransfer does that.
std::uint8_t AtaDisk::Address(std::uint32_t* lba) const
{
    if (tf_.drive_head & ata::kDriveHeadLba) {
        if (!setup_.lba) return ata::kErrorAbrt;
        *lba = static_cast<std::uint32_t>(tf_.drive_head & 0x0F) << 24 |
               static_cast<std::uint32_t>(tf_.cylinder_high) << 16 |
               static_cast<std::uint32_t>(tf_.cylinder_low) << 8 | tf_.sector_number;
        return 0;
    }
    const std::uint32_t cylinder = static_cast<std::uint32_t>(tf_.cylinder_high) << 8 | tf_.cylinder_low;
    const std::uint32_t head = tf_.drive_head & 0x0F;
    const std::uint32_t sector = tf_.sector_number;
    // Sectors count from 1, heads and cylinders from 0. With 16 heads and 63 sectors, cylinder 2,
    // head 3, sector 4 is (2 * 16 + 3) * 63 + 3 = LBA 2208.
    if (sector == 0 || sector > current_sectors_ || head >= current_heads_ || cylinder >= current_cylinders_)
        return ata::kErrorIdnf;
    *lba = (cylinder * current_heads_ + head) * current_sectors_ + sector - 1;
    return 0;
}

// Leaves the address of a sector in the task file, in the form the command
// used (the last sector moved, or the one that failed).
void AtaDisk::StoreAddress(std::uint32_t lba)
{
    if (tf_.drive_head & ata::kDriveHeadLba) {
        tf_.sector_number = static_cast<std::uint8_t>(lba);
        tf_.cylinder_low = static_cast<std::uint8_t>(lba >> 8);
        tf_.cylinder_high = static_cast<std::uint8_t>(lba >> 16);
        // The upper four bits hold the addressing mode and drive selection, so they must survive.
        tf_.drive_head = static_cast<std::uint8_t>((tf_.drive_head & 0xF0) | ((lba >> 24) & 0x0F));
        return;
    }
    if (!current_heads_ || !current_sectors_) return;
    const std::uint32_t per_cylinder = static_cast<std::uint32_t>(current_heads_) * current_sectors_;
    const std::uint32_t cylinder = lba / per_cylinder;
    // Reverses the formula in Address: LBA 2208 with 16 heads and 63 sectors gives track 35, hence
    // cylinder 2 and head 3, and sector 2208 % 63 + 1 = 4.
    const std::uint32_t head = lba / current_sectors_ % current_heads_;
    tf_.sector_number = static_cast<std::uint8_t>(lba % current_sectors_ + 1);
    tf_.cylinder_low = static_cast<std::uint8_t>(cylinder);
    tf_.cylinder_high = static_cast<std::uint8_t>(cylinder >> 8);
    tf_.drive_head = static_cast<std::uint8_t>((tf_.drive_head & 0xF0) | head);
}

// Sets next_lba_ and sectors_left_ only when the whole range is valid, so a rejected command moves
// no data. A missing medium is reported ahead of write protection and address errors.
std::uint8_t AtaDisk::CheckTransfer(bool write)
{
    if (!present_) return ata::kErrorNm;
    if (write && WriteProtected()) return ata::kErrorAbrt;
    std::uint32_t lba = 0;
    if (const std::uint8_t error = Address(&lba)) return error;
    // The count register is 8 bits wide, and 0 stands for 256 sectors.
    const std::uint32_t count = tf_.sector_count ? tf_.sector_count : 256;
    const std::uint32_t limit = (tf_.drive_head & ata::kDriveHeadLba) ? capacity_ : ChsLimit();
    // Testing lba first keeps limit - lba from going below zero, and subtracting avoids an
    // overflow in lba + count. With a limit of 1000, three sectors from 998 fail because only two
    // remain.
    if (lba >= limit || count > limit - lba) return ata::kErrorIdnf;
    next_lba_ = lba;
    sectors_left_ = count;
    return 0;
}

void AtaDisk::StartTransfer(std::uint8_t command)
{
    const bool write = command == ata::kCmdWriteSectors || command == ata::kCmdWriteSectorsNoRetry ||
                       command == ata::kCmdWriteMultiple;
    multiple_op_ = command == ata::kCmdReadMultiple || command == ata::kCmdWriteMultiple;
    if (multiple_op_ && multiple_ == 0) {
        Complete(ata::kErrorAbrt);
        return;
    }
    if (const std::uint8_t error = CheckTransfer(write)) {
        Complete(error);
        return;
    }
    // This fault acts after the checks, so an invalid command still ends with its error.
    if (faults_.never_drq) {
        Stall();
        return;
    }
    op_ = write ? Op::Write : Op::Read;
    if (!write) {
        media_.SetCapacity(capacity_);
        media_.StartRead(next_lba_, Now());
        NextReadBlock();
        return;
    }
    // Note: a PIO write raises no interrupt before its first block.
    block_sectors_ = multiple_op_ ? std::min<std::uint32_t>(multiple_, sectors_left_) : 1;
    BeginDataOut(block_sectors_ * ata::kSectorBytes, false);
}

// Ends the sector command in progress with an error at `lba`, the first
// sector not moved: the address registers hold it (in the command's form)
// and the sector count the sectors left, as a drive leaves them.
void AtaDisk::FailSectorCommand(std::uint32_t lba, std::uint8_t error)
{
    op_ = Op::None;
    StoreAddress(lba);
    // If five sectors were left from LBA 100 and 102 fails, the register gets 3. A remainder of
    // 256 is stored as 0, matching how the count is read.
    tf_.sector_count = static_cast<std::uint8_t>(sectors_left_ - (lba - next_lba_));
    Complete(error);
}

void AtaDisk::NextReadBlock()
{
    // Note: a removable medium taken out while the command runs ends it with
    // no medium (NM) at the next sector; nothing is read from a medium gone.
    if (!present_ || !store_) {
        FailSectorCommand(next_lba_, ata::kErrorNm);
        return;
    }
    // The final block may be short: 20 sectors with a multiple of 8 move as 8, 8 and 4.
    block_sectors_ = multiple_op_ ? std::min<std::uint32_t>(multiple_, sectors_left_) : 1;
    // An unreadable sector ends the command before the block that holds it.
    for (std::uint32_t i = 0; i < block_sectors_; ++i) {
        if (bad_.count(next_lba_ + i)) {
            FailSectorCommand(next_lba_ + i, ata::kErrorUnc);
            return;
        }
    }
    // BSY until the medium has delivered the block's sectors.
    const std::uint64_t ready = media_.ReadyAt(next_lba_ + block_sectors_ - 1);
    // The method schedules itself again, so the presence and bad-sector checks are repeated after
    // the wait.
    if (ready > Now()) {
        After<&AtaDisk::NextReadBlock>(ready - Now());
        return;
    }
    std::uint8_t* out = BeginDataIn(block_sectors_ * ata::kSectorBytes, true);
    // The offset is widened first because a 32-bit product would wrap at 4 GiB, which is LBA
    // 8388608 with 512-byte sectors. The store reports no position for a failure, so the block's
    // first sector is named.
    if (!store_->Read(static_cast<std::uint64_t>(next_lba_) * ata::kSectorBytes, out,
                      block_sectors_ * ata::kSectorBytes)) {
        FailSectorCommand(next_lba_, ata::kErrorUnc);
    }
}

void AtaDisk::OnBlockDone()
{
    // For a read, the host has taken the block, so the position can advance now.
    if (op_ == Op::Read) {
        next_lba_ += block_sectors_;
        sectors_left_ -= block_sectors_;
        media_.Consumed(next_lba_);
        if (sectors_left_ == 0) {
            // DRQ is clear; the last block brings no further interrupt.
            op_ = Op::None;
            StoreAddress(next_lba_ - 1);
            tf_.sector_count = 0;
            return;
        }
        // Busy is raised before the gap is scheduled, so the host does not see an idle drive
        // between blocks.
        SetBusy();
        After<&AtaDisk::NextReadBlock>(timing_.block_busy_us);
        return;
    }
    if (op_ == Op::Write) {
        SetBusy();
        // The block goes to the medium before the drive asks for the next.
        media_.SetCapacity(capacity_);
        // next_lba_ still names the block that just arrived; WriteBlockArrived advances it once
        // the data is stored. A medium that finishes 300 us from now and a 10 us block gap give a
        // delay of 310 us.
        const std::uint64_t written = media_.WriteDoneAt(next_lba_, block_sectors_, Now());
        After<&AtaDisk::WriteBlockArrived>(timing_.block_busy_us + (written - Now()));
    }
}

void AtaDisk::WriteBlockArrived()
{
    const std::size_t bytes = block_sectors_ * ata::kSectorBytes;
    // A medium taken out during the command: no medium, as for a read.
    if (!present_ || !store_) {
        FailSectorCommand(next_lba_, ata::kErrorNm);
        return;
    }
    if (!store_->Write(static_cast<std::uint64_t>(next_lba_) * ata::kSectorBytes, BlockData(), bytes)) {
        FailSectorCommand(next_lba_, ata::kErrorAbrt);
        return;
    }
    // Advancing only after a successful write lets the failure paths above report this block's own
    // address and count.
    next_lba_ += block_sectors_;
    sectors_left_ -= block_sectors_;
    if (sectors_left_ == 0) {
        op_ = Op::None;
        StoreAddress(next_lba_ - 1);
        tf_.sector_count = 0;
        // Unlike a read, a write ends with a completion of its own, since the host must learn how
        // the last block fared.
        Complete(0);
        return;
    }
    block_sectors_ = multiple_op_ ? std::min<std::uint32_t>(multiple_, sectors_left_) : 1;
    BeginDataOut(block_sectors_ * ata::kSectorBytes, true);
}

void AtaDisk::Verify()
{
    if (const std::uint8_t error = CheckTransfer(false)) {
        Complete(error);
        return;
    }
    // Finds the lowest bad sector at or after the start, so the subtraction below cannot go
    // negative. For eight sectors from 100 with 103 bad, the distance 3 is below 8; the command
    // reports address 103 with 5 sectors left.
    auto bad = bad_.lower_bound(next_lba_);
    if (bad != bad_.end() && *bad - next_lba_ < sectors_left_) {
        tf_.sector_count = static_cast<std::uint8_t>(sectors_left_ - (*bad - next_lba_));
        StoreAddress(*bad);
        Complete(ata::kErrorUnc);
        return;
    }
    StoreAddress(next_lba_ + sectors_left_ - 1);
    tf_.sector_count = 0;
    Complete(0);
}

// --- Removable media -----------------------------------------------------------------------

void AtaDisk::MediaCommand(std::uint8_t command)
{
    if (!setup_.removable) {
        Complete(ata::kErrorAbrt);
        return;
    }
    switch (command) {
    case ata::kCmdGetMediaStatus: {
        std::uint8_t error = 0;
        // Without a medium, neither the change nor the write-protect bit is reported, but a
        // pending eject request still is.
        if (!present_) {
            error = ata::kErrorNm;
        } else {
            if (media_changed_) error |= ata::kErrorMc;
            if (WriteProtected()) error |= ata::kErrorWp;
        }
        if (media_change_request_) error |= ata::kErrorMcr;
        // Each change and each eject request is reported once.
        media_changed_ = false;
        media_change_request_ = false;
        Complete(error);
        return;
    }
    case ata::kCmdMediaLock:
    case ata::kCmdMediaUnlock:
        if (!present_) {
            Complete(ata::kErrorNm);
            return;
        }
        locked_ = command == ata::kCmdMediaLock;
        Complete(0);
        return;
    case ata::kCmdMediaEject:
        // The lock is enforced here only; a direct call of RemoveMedium takes the medium out
        // regardless and clears the lock.
        if (locked_) {
            Complete(ata::kErrorAbrt);
            return;
        }
        RemoveMedium();
        Complete(0);
        return;
    default:
        Complete(ata::kErrorAbrt);
        return;
    }
}

void AtaDisk::InsertMedium(std::unique_ptr<BlockStore> store)
{
    store_ = std::move(store);
    present_ = store_ != nullptr;
    // A null store leaves the drive empty and reports no change.
    media_changed_ = present_;
    // Capacity and cylinders follow the new medium, while the heads and sectors set by the host
    // are kept.
    Recompute();
}

void AtaDisk::RemoveMedium()
{
    store_.reset();
    present_ = false;
    locked_ = false;
    // With no medium the capacity drops to 0, and so do the default cylinders unless the setup
    // fixes them.
    Recompute();
}

std::unique_ptr<AtaBusDevice> MakeAtaDisk(std::unique_ptr<BlockStore> store, const DiskSetup& setup)
{
    return std::make_unique<AtaDisk>(std::move(store), setup);
}

}  // namespace sim
