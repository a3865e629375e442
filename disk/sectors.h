// What the disk command emulation and the sector commands share: the checks
// a sector request passes before anything reaches the disk, and the
// capacity they are made against.
#pragma once

#include "frame/driver.h"

// IDENTIFY words both read: the default geometry and LBA support.
constexpr unsigned IDENTIFY_WORD_CYLINDERS = 1;
constexpr unsigned IDENTIFY_WORD_HEADS = 3;
constexpr unsigned IDENTIFY_WORD_SECTORS = 6;
constexpr unsigned IDENTIFY_WORD_CAPABILITIES = 49;
constexpr USHORT IDENTIFY_LBA_SUPPORTED = 0x0200;  // word 49 bit 9

// The disk takes block addresses in LBA form (IDENTIFY word 49 bit 9).
bool DiskUsesLba(const AdapterRecord* adapter);

// READ(6), READ(10) or READ(12).
bool IsDiskRead(UCHAR opcode);

// Checks a READ, WRITE, WRITE AND VERIFY or VERIFY request (any form)
// before a register is touched. SRB_STATUS_PENDING: the request may go to
// the disk. SRB_STATUS_SUCCESS: it names no block at all and is done
// (SRB_STATUS_DATA_OVERRUN, with DataTransferLength lowered to 0, when a
// read or write of no block came with a buffer). Anything else is the
// final status of a refusal (sense data written where the request has a
// sense buffer).
UCHAR CheckDiskRequest(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb);

// Checks that a request CheckDiskRequest let pass ends at or before the
// disk's last block (DiskBlocks); beyond it the request is refused with
// ILLEGAL REQUEST, LBA OUT OF RANGE, as CheckDiskRequest refuses an address
// the command block cannot carry. A capacity of 0 is no capacity known
// (no medium when the disk was last identified): the disk decides then.
// SRB_STATUS_PENDING: within the disk.
UCHAR CheckDiskRange(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb);

// The capacities kept in IdentifyData, in sectors (32-bit arithmetic):
// total LBA sectors (words 60-61); C x H x S (words 1, 3 and 6 as discovery
// or a later READ CAPACITY left them); the current capacity (words 57-58,
// the current C x H x S the disk states itself).
ULONG LbaCapacity(const AdapterRecord* adapter);
ULONG ChsCapacity(const AdapterRecord* adapter);
ULONG CurrentCapacity(const AdapterRecord* adapter);

// The blocks the sector commands can reach, in the form they address the
// disk: the total LBA sectors when the disk offers LBA; otherwise the
// current capacity of a removable disk (its medium's, as READ CAPACITY
// reads it), C x H x S of a fixed one. The 95fdisk cap on what READ
// CAPACITY reports does not apply: blocks the disk has are never refused.
ULONG DiskBlocks(const AdapterRecord* adapter);
