/*
 * Carries out the medium-related packet commands that the device models share, and tracks whether
 * a medium is loaded and how long ago. The store and the loaded state are separate, so an ejected
 * medium stays in the tray and can be loaded again. Each load or change restarts the ready delay
 * that CheckReady enforces, and OnMediumChanged lets the model update itself before unit attention
 * is raised. Mode data is framed here, while the model supplies the pages and decides which ones
 * it accepts.
 */
#include "sim/devices/medium.h"

namespace sim {

namespace {

constexpr std::uint8_t kStartBit = 0x01;
constexpr std::uint8_t kLoadEjectBit = 0x02;
constexpr std::uint8_t kPreventBit = 0x01;
constexpr std::uint8_t kSaveParametersBit = 0x01;
constexpr std::uint8_t kPageControlSaved = 3;
constexpr std::uint8_t kAllPages = 0x3F;
constexpr std::size_t kModeHeader10 = 8;
constexpr std::size_t kBlockDescriptor = 8;

}  // namespace

MediumDevice::MediumDevice(std::unique_ptr<BlockStore> store, const PacketSetup& setup, std::uint8_t device_type)
    : PacketDevice(setup, device_type), store_(std::move(store))
{
    present_ = store_ != nullptr;
}

void MediumDevice::ChangeMedium(std::unique_ptr<BlockStore> store)
{
    // Comes before the assignment below, because that destroys the old store.
    DropViews();
    store_ = std::move(store);
    present_ = store_ != nullptr;
    loaded_at_us_ = Now();
    OnMediumChanged();
    if (present_) RaiseUnitAttention();
}

bool MediumDevice::CheckReady()
{
    if (!present_) {
        Fail(scsi::kNotReady, scsi::kAscMediumNotPresent, 0);
        return false;
    }
    // A medium loaded at 5,000,000 us with a delay of 2,000,000 us fails here until the clock
    // reaches 7,000,000. The additional code 0x01 tells this state from a missing medium, which
    // uses 0.
    if (Now() < loaded_at_us_ + setup().ready_delay_us) {
        Fail(scsi::kNotReady, scsi::kAscNotReady, 0x01);
        return false;
    }
    return true;
}

void MediumDevice::TestUnitReady(const std::uint8_t*) { Good(); }

// The two low bits of byte 4 select the action: 0x02 ejects, 0x03 loads, 0x01 starts and 0x00
// stops. Only ejecting checks prevent_, and only loading an ejected medium restarts the ready
// delay; loading one already in place changes nothing.
void MediumDevice::StartStopUnit(const std::uint8_t* packet)
{
    const bool start = (packet[4] & kStartBit) != 0;
    const bool load_eject = (packet[4] & kLoadEjectBit) != 0;
    if (load_eject && !start) {
        if (prevent_) {
            Fail(scsi::kIllegalRequest, scsi::kAscRemovalPrevented, 0x02);
            return;
        }
        present_ = false;  // the tray opens; the medium stays in it
        Good();
        return;
    }
    if (load_eject && start) {
        if (store_ && !present_) {
            present_ = true;
            loaded_at_us_ = Now();
            OnMediumChanged();
            RaiseUnitAttention();
        }
        Good();
        return;
    }
    if (start && !present_) {
        Fail(scsi::kNotReady, scsi::kAscMediumNotPresent, 0);
        return;
    }
    Good();
}

void MediumDevice::PreventAllow(const std::uint8_t* packet)
{
    prevent_ = (packet[4] & kPreventBit) != 0;
    Good();
}

void MediumDevice::ModeSense10(const std::uint8_t* packet)
{
    const std::uint8_t control = packet[2] >> 6;
    const std::uint8_t code = packet[2] & 0x3F;
    const std::uint16_t allocation = GetBe16(&packet[7]);
    if (control == kPageControlSaved) {
        Fail(scsi::kIllegalRequest, scsi::kAscSavingNotSupported, 0);
        return;
    }
    // The header is reserved as zeros first and filled in once the pages are known, since its
    // length field counts everything after its own two bytes. One 12-byte page gives 20 bytes in
    // all and a length of 18.
    std::vector<std::uint8_t> data(kModeHeader10, 0);
    if (code == kAllPages) {
        for (const std::uint8_t page : ModePageCodes()) AppendModePage(page, control, &data);
    } else if (!AppendModePage(code, control, &data)) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    // Note: like ATAPI drives, no block descriptor (its length stays 0).
    PutBe16(&data[0], static_cast<std::uint32_t>(data.size() - 2));
    data[2] = MediumType();
    data[3] = DeviceSpecificParameter();
    SendData(data, allocation);
}

void MediumDevice::ModeSelect10(const std::uint8_t* packet)
{
    if (packet[1] & kSaveParametersBit) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
        return;
    }
    const std::uint16_t length = GetBe16(&packet[7]);
    if (length == 0) {
        Good();
        return;
    }
    // The command is not finished here: ApplyModeList ends it with Good or Fail once the list has
    // been received.
    ReceiveData(length, [this](const std::uint8_t* list, std::size_t got) { ApplyModeList(list, got); });
}

// Validates the whole list first, then applies it: a refused list changes
// nothing.
void MediumDevice::ApplyModeList(const std::uint8_t* list, std::size_t length)
{
    if (length < kModeHeader10) {
        Fail(scsi::kIllegalRequest, scsi::kAscParameterListLength, 0);
        return;
    }
    const std::uint16_t descriptors = GetBe16(&list[6]);
    // Either no descriptor or exactly one is accepted, and it must fit in the bytes received, so
    // the read of its length field below stays inside the list.
    if ((descriptors != 0 && descriptors != kBlockDescriptor) || kModeHeader10 + descriptors > length) {
        Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInList, 0);
        return;
    }
    std::uint32_t block_length = 0;
    if (descriptors == kBlockDescriptor) {
        block_length = GetBe24(&list[kModeHeader10 + 5]);
        if (!AcceptsBlockLength(block_length)) {
            Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInList, 0);
            return;
        }
    }
    std::size_t at = kModeHeader10 + descriptors;
    while (at < length) {
        if (length - at < 2) {
            Fail(scsi::kIllegalRequest, scsi::kAscParameterListLength, 0);
            return;
        }
        const std::uint8_t code = list[at] & 0x3F;
        const std::uint8_t page_length = list[at + 1];
        // With a descriptor, a page with 10 parameter bytes starts at 16 and ends at 16 + 2 + 10 =
        // 28, so the list needs at least 28 bytes. Checking the end before moving on keeps at from
        // passing length.
        if (at + 2 + page_length > length || !AcceptsModePage(code, page_length)) {
            Fail(scsi::kIllegalRequest, scsi::kAscInvalidFieldInList, 0);
            return;
        }
        at += 2 + page_length;
    }
    // Reached only after every page has been accepted. Zero, also the value when no descriptor was
    // sent, leaves the block length alone.
    if (block_length) SetBlockLength(block_length);
    Good();
}

}  // namespace sim
