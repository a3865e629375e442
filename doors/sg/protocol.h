/* What travels over the Unix socket between the preloaded library and
 * `pcata sg`: one request, then its reply, in the order they were sent.
 * Plain C so that both sides include it. Host byte order (one machine). */
#ifndef PCATA_SGDOOR_PROTOCOL_H
#define PCATA_SGDOOR_PROTOCOL_H

#include <stdint.h>

#define PCATA_SG_MAGIC 0x31475350u /* "PSG1" */

/* Environment: the socket, and the node files the library recognises. */
#define PCATA_SG_SOCKET_ENV "PCATA_SG_SOCKET"
#define PCATA_SG_NODE_ENV "PCATA_SG"
#define PCATA_SR_NODE_ENV "PCATA_SR"
#define PCATA_ST_NODE_ENV "PCATA_ST"   /* a tape, rewound at close */
#define PCATA_NST_NODE_ENV "PCATA_NST" /* the same tape, not rewound */
/* A drive name the library answers for as if it were the node (/dev/srN,
 * /dev/scdN: the block node; /dev/sgN: the generic one), for programs that
 * take only such names for a drive. */
#define PCATA_SG_DRIVE_ENV "PCATA_DRIVE"

enum pcata_sg_direction { PCATA_SG_NONE = 0, PCATA_SG_IN = 1, PCATA_SG_OUT = 2 };

/* Followed by dxfer_len bytes of data when direction is PCATA_SG_OUT. */
struct pcata_sg_request {
    uint32_t magic;
    uint8_t cdb_len;
    uint8_t direction;
    uint8_t mx_sb_len; /* sense bytes the caller takes */
    uint8_t reserved;
    uint8_t cdb[16];
    uint32_t dxfer_len;
    uint32_t timeout_ms; /* 0: the port driver's default */
};

/* Followed by sb_len_wr sense bytes, then data_len bytes of data-in. */
struct pcata_sg_reply {
    uint32_t magic;
    int32_t error; /* an errno the ioctl fails with (the command was not sent), or 0 */
    uint8_t status; /* SCSI status byte */
    uint8_t host_status;
    uint8_t driver_status;
    uint8_t sb_len_wr;
    int32_t resid;
    uint32_t duration_ms; /* virtual time */
    uint32_t data_len;
};

#endif
