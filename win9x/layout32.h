// The shapes of the port driver's structures and of the adapter record in
// the 32-bit image, for host code that reads and writes them in the image's
// memory (the emulation runner). Every address is a 32-bit word here; the
// image's own build checks these layouts against the real ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win9x {

using Addr32 = std::uint32_t;

struct Srb32 {
    std::uint16_t Length;
    std::uint8_t Function;
    std::uint8_t SrbStatus;
    std::uint8_t ScsiStatus;
    std::uint8_t PathId;
    std::uint8_t TargetId;
    std::uint8_t Lun;
    std::uint8_t QueueTag;
    std::uint8_t QueueAction;
    std::uint8_t CdbLength;
    std::uint8_t SenseInfoBufferLength;
    std::uint32_t SrbFlags;
    std::uint32_t DataTransferLength;
    std::uint32_t TimeOutValue;
    // Held as a 32-bit word, not a pointer: on a 64-bit host a real pointer would take 8 bytes and
    // shift all that follows. The host has to translate the value into image memory before using
    // it.
    Addr32 DataBuffer;
    Addr32 SenseInfoBuffer;
    Addr32 NextSrb;
    Addr32 OriginalRequest;
    Addr32 SrbExtension;
    std::uint32_t QueueSortKey;
    std::uint8_t Cdb[16];
};
// The 16 bytes of Cdb start at 48 and end at 64, which is also where the link to the request
// record is read. Growing this structure would run into that link.
static_assert(sizeof(Srb32) == 64);

// The port driver's request record: its address follows the SRB.
constexpr std::size_t kRequestRecordLink = 64;
// Both timeouts are 16-bit values, so they sit two bytes apart. Index 0 selects this one and any
// other index selects the next. The image's platform code has its own copy of these offsets, so
// change both together.
constexpr std::size_t kRecordTimeout0 = 12;
constexpr std::size_t kRecordTimeout1 = 14;
// A 32-bit count, filling bytes 124 to 127 and so ending exactly at the record size below.
constexpr std::size_t kRecordByteCount = 124;
constexpr std::size_t kRequestRecordSize = 128;

// The port driver's record in front of the adapter record.
constexpr std::size_t kHeaderSignatureBack = 122;
// Subtracted from the adapter record's address: with the record at 0x1000, the 32-bit device node
// is read at 0x0F8C.
constexpr std::size_t kHeaderDevNodeBack = 116;

// The copy entries inside the byte-wide register routines.
constexpr std::size_t kReadCopyEntry = 36;
// Added to the address the import resolved to, then called as a function taking register, buffer
// and count. It must therefore match the exact code bytes of the routine in use.
constexpr std::size_t kWriteCopyEntry = 41;

struct HwInitializationData32 {
    std::uint32_t HwInitializationDataSize;
    std::int32_t AdapterInterfaceType;
    // The handler fields hold code addresses inside the image, which the host can't call directly
    // as functions.
    Addr32 HwInitialize;
    Addr32 HwStartIo;
    Addr32 HwInterrupt;
    Addr32 HwFindAdapter;
    Addr32 HwResetBus;
    Addr32 HwDmaStarted;
    Addr32 HwAdapterState;
    std::uint32_t DeviceExtensionSize;
    std::uint32_t SpecificLuExtensionSize;
    std::uint32_t SrbExtensionSize;
    std::uint32_t NumberOfAccessRanges;
    Addr32 Reserved;
    std::uint8_t MapBuffers;
    std::uint8_t NeedPhysicalAddresses;
    std::uint8_t TaggedQueuing;
    std::uint8_t AutoRequestSense;
    std::uint8_t MultipleRequestPerLu;
    std::uint8_t ReceiveEvent;
    // Six single-byte flags from offset 56 put this at 62, so VendorId falls on 64 without
    // padding.
    std::uint16_t VendorIdLength;
    Addr32 VendorId;
    std::uint16_t ReservedUshort;
    std::uint16_t DeviceIdLength;
    Addr32 DeviceId;
};
// DeviceId starts at 72 and takes 4 bytes, giving 76 with no tail padding.
static_assert(sizeof(HwInitializationData32) == 76);

// The last byte field is at 77, so the size rounds up from 78 to 80 for 4-byte alignment.
struct PortConfiguration32 {
    std::uint32_t Length;
    std::uint32_t SystemIoBusNumber;
    std::int32_t AdapterInterfaceType;
    std::uint32_t BusInterruptLevel;
    std::uint32_t BusInterruptVector;
    std::int32_t InterruptMode;
    std::uint32_t MaximumTransferLength;
    std::uint32_t NumberOfPhysicalBreaks;
    std::uint32_t DmaChannel;
    std::uint32_t DmaPort;
    std::uint32_t NumberOfAccessRanges;
    Addr32 AccessRanges;
    Addr32 Reserved;
    std::uint8_t NumberOfBuses;
    std::uint8_t InitiatorBusId[8];
    std::uint8_t ScatterGather;
    std::uint8_t Master;
    std::uint8_t CachesData;
    std::uint8_t AdapterScansDown;
    std::uint8_t AtdiskPrimaryClaimed;
    std::uint8_t AtdiskSecondaryClaimed;
    std::uint8_t Dma32BitAddresses;
    std::uint8_t DemandMode;
    std::uint8_t MapBuffers;
    std::uint8_t NeedPhysicalAddresses;
    std::uint8_t TaggedQueuing;
    std::uint8_t AutoRequestSense;
    std::uint8_t MultipleRequestPerLu;
    std::uint8_t ReceiveEvent;
    std::uint8_t RealModeInitialized;
    std::uint8_t BufferAccessScsiPortControlled;
    std::uint8_t MaximumNumberOfTargets;
};

// The adapter record's fields in declaration order: X(name, kind), where a
// kind of Address marks a field that holds an address.
#define WIN9X_RECORD_FIELDS(X)                                                                      \
    X(CurrentSrb, Address) X(CommandBlockBase, Address) X(ControlBlockBase, Address)               \
    X(DataPointer, Address) X(WordsLeft, Value) X(TrailingByteLeft, Value) X(OddByteStored, Value) \
    X(IdentifyBuffer, Value) X(IdentifyData, Value) X(DevicePresent, Value)                        \
    X(DeviceIsAtapi, Value) X(InterruptDrq, Value) X(DeviceIsTape, Value)                          \
    X(ExpectingInterrupt, Value) X(DscPending, Value) X(TransferMode, Value)                        \
    X(WindowWrites, Value) X(WindowReads, Value) X(WindowAddress, Address)                         \
    X(MultipleBlockCount, Value) X(NoMultiple, Value) X(MaxMultiple, Value)                        \
    X(ModeSenseConverted, Value) X(PollDataBlocks, Value) X(ControllerSocket, Value)               \
    X(SavedTimings, Value) X(BlockDescriptorLength, Value) X(Packet, Value) X(ModelQuirk, Value)   \
    X(ExtendRecoveryPage, Value) X(BlockSize, Value) X(ExtendTimeouts, Value)                      \
    X(NoInterrupt, Value) X(TransferLength, Value) X(InquiryVersionByte, Value) X(Fdisk95, Value)  \
    X(ConfigManagerVersion, Value) X(SectorCommandStarted, Value)

// A new field must be added here, in the field list above and in the image's own record, at the
// same position. The image's build compares offset and size for each listed field, then the total,
// which is 736 here: 733 bytes used plus 3 of padding.
struct AdapterRecord32 {
    Addr32 CurrentSrb;
    Addr32 CommandBlockBase;
    Addr32 ControlBlockBase;
    Addr32 DataPointer;
    std::int32_t WordsLeft;
    std::uint8_t TrailingByteLeft;
    std::uint8_t OddByteStored;
    // Starts at offset 22, so it is aligned for 16-bit words but not for 32-bit ones.
    std::uint8_t IdentifyBuffer[512];
    std::uint8_t IdentifyData[124];
    std::uint8_t DevicePresent;
    std::uint8_t DeviceIsAtapi;
    std::uint8_t InterruptDrq;
    std::uint8_t DeviceIsTape;
    std::uint8_t ExpectingInterrupt;
    std::uint8_t DscPending;
    std::uint32_t TransferMode;
    std::uint8_t WindowWrites;
    std::uint8_t WindowReads;
    // Two padding bytes precede this field, moving it from 670 to 672.
    Addr32 WindowAddress;
    std::uint8_t MultipleBlockCount;
    std::uint32_t NoMultiple;
    std::uint32_t MaxMultiple;
    std::uint8_t ModeSenseConverted;
    std::uint8_t PollDataBlocks;
    std::uint8_t ControllerSocket;
    std::uint8_t SavedTimings[6];
    // Bytes rather than one 32-bit word because it starts at the odd offset 697; a word would be
    // aligned to 700 and push Packet from 701 to 704.
    std::uint8_t BlockDescriptorLength[4];
    std::uint8_t Packet[12];
    std::uint8_t ModelQuirk;
    std::uint8_t ExtendRecoveryPage;
    std::uint32_t BlockSize;
    std::uint8_t ExtendTimeouts;
    std::uint8_t NoInterrupt;
    std::uint32_t TransferLength;
    std::uint8_t InquiryVersionByte;
    std::uint8_t Fdisk95;
    std::uint16_t ConfigManagerVersion;
    std::uint8_t SectorCommandStarted;
};

}  // namespace win9x
