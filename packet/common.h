// What the packet command path shares: vendor opcodes it rewrites, and the
// checks made before every packet command that a device still answers
// behind the card.
#pragma once

#include "frame/driver.h"

// Vendor-specific opcodes of older CD-ROM drives, rewritten to MMC ones.
constexpr UCHAR SCSIOP_VENDOR_SCAN = 0xCD;          // becomes SCAN (0xBA)
constexpr UCHAR SCSIOP_VENDOR_READ_CDDA = 0xD4;     // becomes READ CD of CD-DA sectors
constexpr UCHAR SCSIOP_VENDOR_READ_CDDA2 = 0xD8;    // the same
constexpr UCHAR SCSIOP_VENDOR_READ_CDDA_MSF = 0xD9; // becomes READ CD MSF of CD-DA sectors

// Mode parameter headers of the 6- and 10-byte forms.
constexpr ULONG MODE_HEADER6_LENGTH = 4;
constexpr ULONG MODE_HEADER10_LENGTH = 8;
// Mode data a MODE SENSE may bring into ModeBuffer so that the block
// descriptor added on completion (8 bytes in the 10-byte form, 4 net in the
// 6-byte form) still fits.
constexpr ULONG MODE_SENSE10_DATA_LIMIT = MODE_BUFFER_SIZE - 8;
constexpr ULONG MODE_SENSE6_DATA_LIMIT = MODE_BUFFER_SIZE - 4;
// A CD-ROM's error-recovery page reaches callers 4 bytes shorter than the
// device sends it (10 parameter bytes cut to 6).
constexpr ULONG RECOVERY_PAGE_CUT = 4;
// MODE SENSE byte 1: no block descriptors wanted.
constexpr UCHAR MODE_SENSE_DBD = 0x08;

// A pulled card floats the bus (0xFF); a card without a device echoes no
// drive/head value or reads it as 0xFF or 0x00. A busy device is waited
// for before its echo is asked (see SelectionEchoes).
inline bool PacketDeviceAnswers(AdapterRecord* adapter)
{
    const UCHAR status = ReadAltStatus(adapter);
    if (status == ATA_BUS_FLOATING) return false;
    if (!SelectionEchoes(adapter, status)) return false;

    WriteCommandRegister(adapter, ATA_DRIVE_HEAD, ATA_SELECT_DEVICE0);
    if (ReadAltStatus(adapter) == ATA_BUS_FLOATING) return false;

    const UCHAR echo = ReadCommandRegister(adapter, ATA_DRIVE_HEAD);
    return echo != 0xFF && echo != 0x00;
}
