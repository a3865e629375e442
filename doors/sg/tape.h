/* What the two halves of the door's tape node share: the state st keeps
 * for the drive, the sense of a failed command, and the commands that
 * carry an operation to the drive (tape_commands.c). */
#ifndef PCATA_DOOR_TAPE_H
#define PCATA_DOOR_TAPE_H

#include "preload.h"

/* Sense bits of a sequential-access device (byte 2 of fixed sense). */
#define SENSE_FMK 0x80
#define SENSE_EOM 0x40
#define SENSE_ILI 0x20
#define KEY_NOT_READY 0x02
#define KEY_UNIT_ATTENTION 0x06
#define KEY_DATA_PROTECT 0x07
#define KEY_BLANK_CHECK 0x08
#define KEY_VOLUME_OVERFLOW 0x0D
#define ASC_NO_MEDIUM 0x3A

/* Where the head stands against the last file mark or the end of data, as
 * st's eof states that a caller can tell apart. */
enum tape_eof {
    EOF_NONE = 0,
    EOF_FM_HIT = 1, /* a fixed-block read stopped at a mark: the next read returns 0 */
    EOF_FM = 2,     /* just past a mark */
    EOF_EOM = 3,    /* the end of the medium */
    EOF_EOD = 4,    /* the end of the recorded data */
};

#define STATE_MAGIC 0x31545350u /* "PST1" */

struct tape_state {
    uint32_t magic;
    int32_t block_size; /* 0: variable-block mode */
    int32_t fileno, blkno; /* -1: not known */
    uint8_t eof;
    uint8_t writing; /* data was written last: a close writes a file mark */
    /* What the drive said at the last open. */
    uint8_t ready;
    uint8_t no_medium;
    uint8_t write_protected;
    uint8_t density;
    int32_t drive_block; /* the drive's own fixed block length */
    int32_t min_block, max_block;
    int32_t opener; /* the process that has the drive (it may have exec'd another program) */
};

struct tape_sense {
    int present;
    uint8_t key, flags, asc, ascq;
    int valid;    /* the information field holds a residue */
    int32_t info; /* blocks or bytes not done (negative: a record longer than asked) */
};

/* A state for a drive nothing is known of yet (positions unknown). */
void tape_fresh_state(struct tape_state* s);

/* 0: GOOD. 1: the command failed, the sense (if any) in *sense. Negative:
 * -errno when the door could not carry it. *moved: the bytes that came in
 * or went out. */
int tape_command(const uint8_t* cdb, int cdb_len, int direction, const void* out, void* in, uint32_t length,
                 uint32_t* moved, struct tape_sense* sense);
/* A 6-byte CDB with a 24-bit count in bytes 2 to 4. */
void tape_cdb6(uint8_t* cdb, uint8_t op, uint8_t byte1, uint32_t count24);
/* A 6-byte command without data; 0, 1 or -errno as tape_command(). */
int tape_simple(uint8_t op, uint8_t byte1, uint32_t count24, struct tape_sense* sense);
/* SPACE: code 0 blocks, 1 file marks, 3 the end of data. */
int tape_space(uint8_t code, int32_t count, struct tape_sense* sense);
/* The residue of a failed command, as a count of what was asked. */
int32_t tape_undone(const struct tape_sense* sense);
/* The errno of a command that did not succeed: the door's own, or EIO. */
int tape_failure(int result);
/* READ POSITION and LOCATE by logical block: 0 or an errno. */
int tape_read_position(uint32_t* block);
int tape_locate(uint32_t block);
/* What the drive says of itself at open, into *s: 0 or an errno. */
int tape_probe_drive(struct tape_state* s);

#endif
