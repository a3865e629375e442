// Register offsets, status bits and command bytes of the card's ATA
// register interface, and the SCSI values the driver speaks.
#pragma once

#include "platform/scsiport.h"

// Command block, offsets from CommandBlockBase.
constexpr unsigned ATA_DATA = 0;
constexpr unsigned ATA_ERROR = 1;         // read
constexpr unsigned ATA_FEATURES = 1;      // write
constexpr unsigned ATA_SECTOR_COUNT = 2;  // disk
constexpr unsigned ATA_INTERRUPT_REASON = 2;  // packet device: bit 0 CoD, bit 1 IO
constexpr unsigned ATA_SECTOR_NUMBER = 3;
constexpr unsigned ATA_CYLINDER_LOW = 4;   // byte count low on a packet device
constexpr unsigned ATA_CYLINDER_HIGH = 5;  // byte count high on a packet device
constexpr unsigned ATA_BYTE_COUNT_LOW = 4;
constexpr unsigned ATA_BYTE_COUNT_HIGH = 5;
constexpr unsigned ATA_DRIVE_HEAD = 6;
constexpr unsigned ATA_STATUS = 7;   // read
constexpr unsigned ATA_COMMAND = 7;  // write

// Control block, offsets from ControlBlockBase.
constexpr unsigned ATA_ALT_STATUS = 0;      // read
constexpr unsigned ATA_DEVICE_CONTROL = 0;  // write
constexpr unsigned CARD_DATA_PATH = 1;      // the card's data-path register

// Data-path register values framing every burst on the data register.
constexpr UCHAR DATA_PATH_OPEN = 0x51;
constexpr UCHAR DATA_PATH_SELECT = 0x58;
constexpr UCHAR DATA_PATH_IO32 = 0x5C;
constexpr UCHAR DATA_PATH_WINDOW = 0x5D;
constexpr UCHAR DATA_PATH_IDLE = 0x50;

// Status bits.
constexpr UCHAR ATA_STATUS_BSY = 0x80;
constexpr UCHAR ATA_STATUS_DRDY = 0x40;
constexpr UCHAR ATA_STATUS_DSC = 0x10;
constexpr UCHAR ATA_STATUS_DRQ = 0x08;
constexpr UCHAR ATA_STATUS_ERR = 0x01;
constexpr UCHAR ATA_BUS_FLOATING = 0xFF;  // nothing drives the bus

// Device control values.
constexpr UCHAR ATA_CONTROL_RESET = 0x0C;  // SRST with bit 3
constexpr UCHAR ATA_CONTROL_IDLE = 0x08;   // bit 3 alone: interrupt enabled

// Drive/head select of device 0.
constexpr UCHAR ATA_SELECT_DEVICE0 = 0xA0;
constexpr UCHAR ATA_SELECT_LBA = 0xE0;

// Packet-device signature in the cylinder registers.
constexpr UCHAR ATAPI_SIGNATURE_LOW = 0x14;
constexpr UCHAR ATAPI_SIGNATURE_HIGH = 0xEB;

// ATA commands.
constexpr UCHAR ATA_CMD_DEVICE_RESET = 0x08;
constexpr UCHAR ATA_CMD_READ_SECTORS = 0x20;
constexpr UCHAR ATA_CMD_WRITE_SECTORS = 0x30;
constexpr UCHAR ATA_CMD_READ_VERIFY = 0x40;
constexpr UCHAR ATA_CMD_INIT_PARAMETERS = 0x91;
constexpr UCHAR ATA_CMD_PACKET = 0xA0;
constexpr UCHAR ATA_CMD_IDENTIFY_PACKET = 0xA1;
constexpr UCHAR ATA_CMD_FORMAT_TRACK = 0xC2;  // what FORMAT UNIT becomes on a removable disk
constexpr UCHAR ATA_CMD_READ_MULTIPLE = 0xC4;
constexpr UCHAR ATA_CMD_WRITE_MULTIPLE = 0xC5;
constexpr UCHAR ATA_CMD_SET_MULTIPLE = 0xC6;
constexpr UCHAR ATA_CMD_GET_MEDIA_STATUS = 0xDA;
constexpr UCHAR ATA_CMD_MEDIA_LOCK = 0xDE;
constexpr UCHAR ATA_CMD_MEDIA_UNLOCK = 0xDF;
constexpr UCHAR ATA_CMD_IDENTIFY = 0xEC;
constexpr UCHAR ATA_CMD_MEDIA_EJECT = 0xED;

// Disk error register bits.
constexpr UCHAR ATA_ERROR_AMNF = 0x01;
constexpr UCHAR ATA_ERROR_NM = 0x02;
constexpr UCHAR ATA_ERROR_ABRT = 0x04;
constexpr UCHAR ATA_ERROR_MCR = 0x08;
constexpr UCHAR ATA_ERROR_IDNF = 0x10;
constexpr UCHAR ATA_ERROR_MC = 0x20;
constexpr UCHAR ATA_ERROR_UNC = 0x40;
constexpr UCHAR ATA_ERROR_WP = 0x40;  // the same bit, in GET MEDIA STATUS
constexpr UCHAR ATA_ERROR_BBK = 0x80;

// Interrupt reason phases of a packet device (IO bit 1, CoD bit 0).
constexpr unsigned PHASE_DATA_OUT = 0;
constexpr unsigned PHASE_PACKET = 1;
constexpr unsigned PHASE_DATA_IN = 2;
constexpr unsigned PHASE_STATUS = 3;

// SCSI operation codes.
constexpr UCHAR SCSIOP_TEST_UNIT_READY = 0x00;
constexpr UCHAR SCSIOP_REWIND = 0x01;
constexpr UCHAR SCSIOP_REQUEST_SENSE = 0x03;
constexpr UCHAR SCSIOP_FORMAT_UNIT = 0x04;
constexpr UCHAR SCSIOP_READ6 = 0x08;
constexpr UCHAR SCSIOP_WRITE6 = 0x0A;
constexpr UCHAR SCSIOP_SEEK6 = 0x0B;
constexpr UCHAR SCSIOP_WRITE_FILEMARKS = 0x10;
constexpr UCHAR SCSIOP_SPACE = 0x11;
constexpr UCHAR SCSIOP_INQUIRY = 0x12;
constexpr UCHAR SCSIOP_MODE_SELECT6 = 0x15;
constexpr UCHAR SCSIOP_ERASE = 0x19;
constexpr UCHAR SCSIOP_MODE_SENSE6 = 0x1A;
constexpr UCHAR SCSIOP_START_STOP_UNIT = 0x1B;
constexpr UCHAR SCSIOP_LOAD_UNLOAD = 0x1B;
constexpr UCHAR SCSIOP_MEDIUM_REMOVAL = 0x1E;
constexpr UCHAR SCSIOP_READ_CAPACITY = 0x25;
constexpr UCHAR SCSIOP_READ10 = 0x28;
constexpr UCHAR SCSIOP_WRITE10 = 0x2A;
constexpr UCHAR SCSIOP_SEEK10 = 0x2B;
constexpr UCHAR SCSIOP_LOCATE = 0x2B;
constexpr UCHAR SCSIOP_WRITE_VERIFY10 = 0x2E;
constexpr UCHAR SCSIOP_VERIFY10 = 0x2F;
constexpr UCHAR SCSIOP_MODE_SELECT10 = 0x55;
constexpr UCHAR SCSIOP_MODE_SENSE10 = 0x5A;
constexpr UCHAR SCSIOP_READ12 = 0xA8;
constexpr UCHAR SCSIOP_WRITE12 = 0xAA;
constexpr UCHAR SCSIOP_WRITE_VERIFY12 = 0xAE;
constexpr UCHAR SCSIOP_VERIFY12 = 0xAF;
constexpr UCHAR SCSIOP_READ_CD_MSF = 0xB9;
constexpr UCHAR SCSIOP_SCAN_CD = 0xBA;
constexpr UCHAR SCSIOP_READ_CD = 0xBE;

// Sense keys and additional sense codes the driver synthesises.
constexpr UCHAR SENSE_NO_SENSE = 0x0;
constexpr UCHAR SENSE_NOT_READY = 0x2;
constexpr UCHAR SENSE_MEDIUM_ERROR = 0x3;
constexpr UCHAR SENSE_ILLEGAL_REQUEST = 0x5;
constexpr UCHAR SENSE_DATA_PROTECT = 0x7;
constexpr UCHAR ASC_INVALID_OPCODE = 0x20;
constexpr UCHAR ASC_LBA_OUT_OF_RANGE = 0x21;
constexpr UCHAR ASC_INVALID_FIELD_IN_CDB = 0x24;
constexpr UCHAR ASC_INVALID_FIELD_IN_LIST = 0x26;
constexpr UCHAR ASC_MEDIUM_CHANGED = 0x28;
constexpr UCHAR ASC_INCOMPATIBLE_FORMAT = 0x30;
constexpr UCHAR ASC_MEDIUM_NOT_PRESENT = 0x3A;

// SRB_STATUS_ERROR with SRB_STATUS_AUTOSENSE_VALID.
constexpr UCHAR SRB_STATUS_ERROR_WITH_SENSE = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
