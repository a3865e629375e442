// The adapter record: all state the driver keeps for one card, plus the two
// driver-globals shared by every adapter.
#pragma once

#include "platform/scsiport.h"

struct AdapterRecord {
    PSCSI_REQUEST_BLOCK CurrentSrb;
    PUCHAR CommandBlockBase;
    PUCHAR ControlBlockBase;
    PUCHAR DataPointer;
    LONG WordsLeft;
    // An odd TransferLength's last byte has not reached the buffer (or the
    // device) yet: WordsLeft counts only whole words.
    UCHAR TrailingByteLeft;
    // The last data block ended in an odd byte, stored after the words
    // DataPointer has passed: one more byte reached the buffer.
    UCHAR OddByteStored;
    UCHAR IdentifyBuffer[512];
    UCHAR IdentifyData[124];
    UCHAR DevicePresent;
    UCHAR DeviceIsAtapi;
    UCHAR InterruptDrq;
    UCHAR DeviceIsTape;
    UCHAR ExpectingInterrupt;
    UCHAR DscPending;
    ULONG TransferMode;
    UCHAR WindowWrites;
    UCHAR WindowReads;
    ULONG_PTR WindowAddress;
    UCHAR MultipleBlockCount;
    ULONG NoMultiple;
    ULONG MaxMultiple;
    UCHAR ModeSenseConverted;
    UCHAR PollDataBlocks;
    UCHAR ControllerSocket;
    UCHAR SavedTimings[6];
    UCHAR BlockDescriptorLength[4];
    UCHAR Packet[12];
    UCHAR ModelQuirk;
    UCHAR ExtendRecoveryPage;
    ULONG BlockSize;
    UCHAR ExtendTimeouts;
    UCHAR NoInterrupt;
    ULONG TransferLength;
    UCHAR InquiryVersionByte;
    UCHAR Fdisk95;
    USHORT ConfigManagerVersion;
    // The disk request in progress has written its READ, WRITE or READ
    // VERIFY command: after an error the address registers hold the block
    // where the disk stopped, for the sense data. Cleared as each disk request starts.
    UCHAR SectorCommandStarted;
};

// Transfer modes: how data words cross the card.
constexpr ULONG TRANSFER_MODE_IO32 = 0;
constexpr ULONG TRANSFER_MODE_IO16 = 1;
constexpr ULONG TRANSFER_MODE_WINDOW = 2;

constexpr ULONG MODE_BUFFER_SIZE = 512;

// Receives converted mode data and the block length probe's data; holds the
// reshaped list of a converted MODE SELECT. One for the whole driver.
extern UCHAR ModeBuffer[MODE_BUFFER_SIZE];
// 1 on the platform whose disks get a fixed 17-sector, 8-head translation.
extern UCHAR FixedGeometryPlatform;

// IDENTIFY word n of the record's IdentifyData (little-endian words).
inline USHORT IdentifyWord(const AdapterRecord* adapter, unsigned word)
{
    return static_cast<USHORT>(adapter->IdentifyData[2 * word] |
                               (adapter->IdentifyData[2 * word + 1] << 8));
}

inline void SetIdentifyWord(AdapterRecord* adapter, unsigned word, USHORT value)
{
    adapter->IdentifyData[2 * word] = static_cast<UCHAR>(value);
    adapter->IdentifyData[2 * word + 1] = static_cast<UCHAR>(value >> 8);
}

// Packet device type from IDENTIFY word 0 bits 12:8: 5 CD-ROM, 7 optical memory.
inline unsigned PacketDeviceType(const AdapterRecord* adapter)
{
    return (IdentifyWord(adapter, 0) >> 8) & 0x1F;
}

constexpr unsigned DEVICE_TYPE_CDROM = 5;
constexpr unsigned DEVICE_TYPE_OPTICAL = 7;

inline bool DiskIsRemovable(const AdapterRecord* adapter)
{
    return (IdentifyWord(adapter, 0) & 0x0080) != 0;
}
