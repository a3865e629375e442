// The packet-protocol core shared by the ATAPI models (CD-ROM, optical
// memory device, tape): the PACKET command with its packet, data and status
// phases, byte-count-limited DRQ blocks with the interrupt reason, CHECK
// CONDITION with the sense key in the error register, REQUEST SENSE,
// INQUIRY, UNIT ATTENTION and DSC. A model implements Execute() and answers
// each packet with exactly one of SendData / SendUnits / ReceiveData /
// ReceiveUnits / Good / Fail (or RunWhenDsc / After to answer later).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/ata_core.h"

namespace sim {

namespace scsi {

// Operation codes.
constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRewind = 0x01;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kFormatUnit = 0x04;
constexpr std::uint8_t kRead6 = 0x08;
constexpr std::uint8_t kWrite6 = 0x0A;
constexpr std::uint8_t kSeek6 = 0x0B;
constexpr std::uint8_t kWriteFilemarks = 0x10;
constexpr std::uint8_t kSpace = 0x11;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSelect6 = 0x15;
constexpr std::uint8_t kErase = 0x19;
constexpr std::uint8_t kModeSense6 = 0x1A;
constexpr std::uint8_t kStartStopUnit = 0x1B;
constexpr std::uint8_t kLoadUnload = 0x1B;
constexpr std::uint8_t kPreventAllow = 0x1E;
constexpr std::uint8_t kReadCapacity = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kSeek10 = 0x2B;
constexpr std::uint8_t kLocate = 0x2B;
constexpr std::uint8_t kVerify10 = 0x2F;
constexpr std::uint8_t kReadPosition = 0x34;
constexpr std::uint8_t kReadToc = 0x43;
constexpr std::uint8_t kModeSelect10 = 0x55;
constexpr std::uint8_t kModeSense10 = 0x5A;
constexpr std::uint8_t kRead12 = 0xA8;
constexpr std::uint8_t kReadCdMsf = 0xB9;
constexpr std::uint8_t kReadCd = 0xBE;

// Sense keys.
constexpr std::uint8_t kNoSense = 0x0;
constexpr std::uint8_t kRecoveredError = 0x1;
constexpr std::uint8_t kNotReady = 0x2;
constexpr std::uint8_t kMediumError = 0x3;
constexpr std::uint8_t kHardwareError = 0x4;
constexpr std::uint8_t kIllegalRequest = 0x5;
constexpr std::uint8_t kUnitAttention = 0x6;
constexpr std::uint8_t kDataProtect = 0x7;
constexpr std::uint8_t kBlankCheck = 0x8;

// Additional sense codes.
constexpr std::uint8_t kAscNone = 0x00;
constexpr std::uint8_t kAscNotReady = 0x04;      // with 0x01: becoming ready
constexpr std::uint8_t kAscWriteError = 0x0C;
constexpr std::uint8_t kAscUnrecoveredRead = 0x11;
constexpr std::uint8_t kAscParameterListLength = 0x1A;
constexpr std::uint8_t kAscInvalidOpcode = 0x20;
constexpr std::uint8_t kAscLbaOutOfRange = 0x21;
constexpr std::uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr std::uint8_t kAscInvalidFieldInList = 0x26;
constexpr std::uint8_t kAscWriteProtected = 0x27;
constexpr std::uint8_t kAscMediumChanged = 0x28;
constexpr std::uint8_t kAscSavingNotSupported = 0x39;
constexpr std::uint8_t kAscMediumNotPresent = 0x3A;
constexpr std::uint8_t kAscRemovalPrevented = 0x53;  // with 0x02
constexpr std::uint8_t kAscIllegalModeForTrack = 0x64;

// Sense byte 2 flags.
constexpr std::uint8_t kSenseFilemark = 0x80;
constexpr std::uint8_t kSenseEom = 0x40;
constexpr std::uint8_t kSenseIli = 0x20;

constexpr std::size_t kSenseBytes = 18;

}  // namespace scsi

class PacketDevice : public AtaCore, public PacketDeviceControl {
public:
    // device_type: IDENTIFY PACKET DEVICE word 0 bits 12:8 and INQUIRY byte 0
    // (1 sequential access, 5 CD-ROM, 7 optical memory).
    PacketDevice(const PacketSetup& setup, std::uint8_t device_type);

    // PacketDeviceControl: the models add ChangeMedium and BlockLength.
    std::uint32_t commands_seen() const override { return commands_seen_; }
    std::uint8_t last_opcode() const override { return last_packet_[0]; }
    std::vector<std::uint8_t> last_packet() const override
    {
        return std::vector<std::uint8_t>(last_packet_, last_packet_ + kPacketBytes);
    }

    const PacketSetup& setup() const { return setup_; }
    std::uint8_t device_type() const { return device_type_; }
    // The sense data REQUEST SENSE would return now (18 bytes).
    std::vector<std::uint8_t> sense() const;
    bool unit_attention_pending() const { return unit_attention_; }

    static constexpr std::size_t kPacketBytes = 12;

protected:
    // The 12-byte packet arrived (after the core's own checks: UNIT
    // ATTENTION, the fail_opcode fault, REQUEST SENSE and INQUIRY are
    // answered before it is called).
    virtual void Execute(const std::uint8_t* packet) = 0;
    // INQUIRY data before the allocation length cut; the default is 36
    // bytes from the setup and the device type.
    virtual std::vector<std::uint8_t> InquiryData() const;
    // INQUIRY with EVPD: the supported pages page and the unit serial
    // number page; false for any other page.
    bool VpdPage(std::uint8_t code, std::vector<std::uint8_t>* page) const;
    static constexpr std::uint8_t kEvpd = 0x01, kCmdDt = 0x02;
    static constexpr std::uint8_t kVpdSupportedPages = 0x00, kVpdSerialNumber = 0x80;
    // After a reset has ended (DSC, medium state and the like).
    virtual void OnPacketReset() {}

    // --- Answers -----------------------------------------------------------
    // Data-in of `length` bytes (data_bytes_delta applied), then GOOD.
    void SendData(const std::uint8_t* data, std::size_t length);
    void SendData(const std::vector<std::uint8_t>& data, std::size_t allocation_length);
    // Data-in of count units of unit_bytes each, produced on demand (a read
    // of many sectors is never buffered whole). source(index, out) fills one
    // unit; false ends the command with the stream error (MEDIUM ERROR
    // 3/11/00 unless SetStreamError chose another) after the units before.
    using UnitSource = std::function<bool(std::uint64_t index, std::uint8_t* unit)>;
    void SendUnits(std::uint64_t count, std::uint32_t unit_bytes, UnitSource source);
    // The same with the units produced in runs: source(first, count, out)
    // fills count consecutive units (a whole DRQ block in one read of the
    // image where they line up).
    // view(first, count), when given, shows the units in place instead (null
    // when it cannot); the pointer must stay valid until the next call.
    using UnitRunSource = std::function<bool(std::uint64_t first, std::uint64_t count, std::uint8_t* out)>;
    using UnitRunView = std::function<const std::uint8_t*(std::uint64_t first, std::uint64_t count)>;
    // promised(first, count), when given, says the source will not fail for
    // those units: their block is then offered at once and read from the
    // source only as the host takes it (into the host's buffer when it
    // takes the block whole). A source that fails all the same ends the
    // command with the stream error after that block, whose bytes from the
    // failing unit on read as zero.
    using UnitRunPromise = std::function<bool(std::uint64_t first, std::uint64_t count)>;
    void SendUnitRuns(std::uint64_t count, std::uint32_t unit_bytes, UnitRunSource source, UnitRunView view = nullptr,
                      UnitRunPromise promised = nullptr);
    // The same for `count` units of a store as they stand, the first at byte
    // `offset`: shown in place where the store can, read when the host takes
    // them where it promises them, read in runs otherwise. The store is the
    // one `store` holds at each step (a medium change replaces it).
    void SendStoreUnits(const std::unique_ptr<BlockStore>* store, std::uint64_t offset, std::uint64_t count,
                        std::uint32_t unit_bytes);
    // The units of the next SendUnits / SendUnitRuns are the medium's
    // blocks from `lba` on: each DRQ block waits until the medium has
    // delivered them (DeviceTiming::media).
    void FromMedium(std::uint64_t lba, std::uint64_t capacity_blocks)
    {
        media_.SetCapacity(capacity_blocks);
        media_.StartRead(lba, Now());
        media_stream_ = true;
        media_lba_ = lba;
    }
    // The store a view showed is going away: the block in progress is copied.
    void DropViews();
    // Data-out of `length` bytes; done(data, received) runs when they have
    // arrived and must answer (Good / Fail).
    using ReceiveDone = std::function<void(const std::uint8_t* data, std::size_t length)>;
    void ReceiveData(std::uint32_t length, ReceiveDone done);
    // Data-out of count units, each handed to sink(index, unit) as it
    // completes; false ends the command with the stream error (3/0C/00
    // unless SetStreamError chose another). GOOD after the last unit.
    using UnitSink = std::function<bool(std::uint64_t index, const std::uint8_t* unit)>;
    void ReceiveUnits(std::uint64_t count, std::uint32_t unit_bytes, UnitSink sink);
    // Status phase, GOOD.
    void Good();
    // Status phase, CHECK CONDITION; the sense is kept for REQUEST SENSE.
    void Fail(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint8_t sense_byte2_flags = 0,
              std::uint32_t information = 0, bool information_valid = false);
    // The sense a failing source or sink reports.
    void SetStreamError(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint32_t information = 0,
                        bool information_valid = false, std::uint8_t sense_byte2_flags = 0);

    // --- DSC (tape positioning) -------------------------------------------
    void SetDsc(bool on);
    // DSC clear now, set again us microseconds from now.
    void ScheduleDscAfter(std::uint64_t us);
    bool dsc() const { return dsc_bit(); }
    // Runs fn now when DSC is set, otherwise keeps BSY until DSC rises.
    void RunWhenDsc(std::function<void()> fn);

    // The next command other than INQUIRY and REQUEST SENSE gets 6/28/00.
    void RaiseUnitAttention() { unit_attention_ = true; }

    // AtaCore
    void OnCommand(std::uint8_t command) override;
    void OnBlockDone() override;
    bool IsPacketDevice() const override { return true; }
    void OnReset() override;
    bool AcceptsWhileBusy(std::uint8_t command) const override { return command == ata::kCmdDeviceReset; }

private:
    struct Sense {
        std::uint8_t key = 0, asc = 0, ascq = 0, flags = 0;
        std::uint32_t information = 0;
        bool information_valid = false;
    };

    void BuildIdentify(std::uint16_t* words) const override;
    void AbortAtaCommand();
    void AskForPacket();
    void AfterInBlock(bool end);
    void AfterOutBlock(bool end);
    void StartPacket();
    void PacketArrived();
    void Dispatch();
    void NextInBlock();
    void NextOutBlock();
    void OutBlockArrived();
    void EndStream(bool ok);
    void StatusPhase(bool check);
    std::uint32_t HostLimit() const;
    std::size_t NextBlockBytes(std::uint64_t offset) const;
    bool FetchUnit(std::uint64_t index);

    PacketSetup setup_;
    std::uint8_t device_type_;
    std::uint8_t packet_[kPacketBytes] = {};
    std::uint8_t last_packet_[kPacketBytes] = {};
    std::uint32_t commands_seen_ = 0;
    std::uint16_t byte_count_limit_ = 0;
    bool in_packet_phase_ = false;

    Sense sense_;
    Sense stream_error_;
    bool stream_error_set_ = false;
    bool unit_attention_ = false;
    std::uint64_t dsc_generation_ = 0;  // a later ScheduleDscAfter or SetDsc overrides an earlier one
    std::function<void()> when_dsc_;

    // The data phase in progress.
    enum class Stream { None, In, Out };
    void BeginStream(Stream direction, bool whole, std::uint32_t unit_bytes, std::uint64_t units,
                     std::uint64_t bytes);
    void StartUnitStream(std::uint64_t count, std::uint32_t unit_bytes, UnitRunSource source, UnitRunView view,
                         UnitRunPromise promised, bool runs);
    bool WholeUnitsBlock(std::size_t size) const;
    void FillDataIn(std::uint8_t* out, std::size_t bytes) override;
    void OfferBlock(std::size_t bytes);
    Stream stream_ = Stream::None;
    std::uint64_t stream_total_ = 0;   // bytes the device offers or asks for
    std::uint64_t stream_offset_ = 0;  // bytes moved so far
    std::uint64_t stream_units_ = 0;   // real units (beyond them: pad bytes)
    std::uint64_t real_bytes_ = 0;     // their bytes
    std::uint64_t block_limit_ = 2;    // the largest block the host's and the device's limits allow
    std::uint64_t unit_block_limit_ = 0;  // the same in whole units
    bool whole_ = false;               // SendData / ReceiveData: the data is in small_
    std::uint32_t unit_bytes_ = 0;
    UnitRunSource source_;
    UnitRunView view_;
    UnitRunPromise promised_;
    // The units of SendStoreUnits (then none of the three above is set).
    const std::unique_ptr<BlockStore>* store_source_ = nullptr;
    std::uint64_t store_offset_ = 0;
    bool store_views_ = true;  // false once DropViews was called
    bool ReadUnits(std::uint64_t first, std::uint64_t count, std::uint8_t* out);
    const std::uint8_t* ViewUnits(std::uint64_t first, std::uint64_t count);
    bool PromisedUnits(std::uint64_t first, std::uint64_t count) const;
    // The next block, read together with the one before it.
    static constexpr std::size_t kReadAheadBytes = 16 * 1024;
    bool ReadWithNextBlock(std::uint8_t* out, std::size_t bytes);
    std::vector<std::uint8_t> ahead_;
    std::uint64_t ahead_offset_ = 0;  // where it starts in the data phase
    std::uint64_t ahead_bytes_ = 0;   // 0: nothing read ahead
    UnitSink sink_;
    std::vector<std::uint8_t> unit_;   // one unit being assembled or cut
    std::uint64_t unit_index_ = UINT64_MAX;  // which unit unit_ holds
    bool stream_failed_ = false;       // end with the stream error after this block
    std::vector<std::uint8_t> small_;  // the whole data of SendData / ReceiveData
    bool run_source_ = false;  // the units come from a run source (SendUnitRuns)
    ReceiveDone receive_done_;
    MediaModel media_{&timing_.media};
    bool media_stream_ = false;  // the stream in progress comes from the medium
    std::uint64_t media_lba_ = 0;
};

}  // namespace sim
