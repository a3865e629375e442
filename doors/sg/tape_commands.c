/* The SCSI commands of the door's tape node: each operation st would send
 * (TEST UNIT READY, READ BLOCK LIMITS, MODE SENSE, SPACE, READ POSITION,
 * LOCATE) carried through the door, and the fixed sense of a failure taken
 * apart as st reads it. */
#include "tape.h"

int tape_command(const uint8_t* cdb, int cdb_len, int direction, const void* out, void* in, uint32_t length,
                 uint32_t* moved, struct tape_sense* sense)
{
    struct pcata_sg_request request;
    make_request(&request, cdb, cdb_len, direction, length);
    unsigned char raw[32], unused[1];
    request.mx_sb_len = sizeof raw;
    struct pcata_sg_reply reply;
    memset(sense, 0, sizeof *sense);
    int error = door_call(&request, out, in ? in : unused, raw, &reply);
    if (error) return -error;
    if (moved) *moved = direction == PCATA_SG_IN ? reply.data_len : length - (uint32_t)reply.resid;
    if (reply.status == 0 && reply.host_status == 0) return 0;
    if (reply.sb_len_wr >= 14 && (raw[0] & 0x7E) == 0x70) {
        sense->present = 1;
        sense->key = raw[2] & 0x0F;
        sense->flags = raw[2] & (SENSE_FMK | SENSE_EOM | SENSE_ILI);
        sense->asc = raw[12];
        sense->ascq = raw[13];
        sense->valid = (raw[0] & 0x80) != 0;
        sense->info = (int32_t)((uint32_t)raw[3] << 24 | (uint32_t)raw[4] << 16 | (uint32_t)raw[5] << 8 | raw[6]);
    }
    return 1;
}

void tape_cdb6(uint8_t* cdb, uint8_t op, uint8_t byte1, uint32_t count24)
{
    cdb[0] = op;
    cdb[1] = byte1;
    cdb[2] = (uint8_t)(count24 >> 16);
    cdb[3] = (uint8_t)(count24 >> 8);
    cdb[4] = (uint8_t)count24;
    cdb[5] = 0;
}

/* A command without data; 0, 1 or -errno as tape_command(). */
int tape_simple(uint8_t op, uint8_t byte1, uint32_t count24, struct tape_sense* sense)
{
    uint8_t cdb[6];
    tape_cdb6(cdb, op, byte1, count24);
    return tape_command(cdb, 6, PCATA_SG_NONE, NULL, NULL, 0, NULL, sense);
}

/* SPACE: code 0 blocks, 1 file marks, 3 the end of data. */
int tape_space(uint8_t code, int32_t count, struct tape_sense* sense)
{
    return tape_simple(0x11, code, (uint32_t)count & 0xFFFFFF, sense);
}

/* The residue of a failed command, as a count of what was asked. */
int32_t tape_undone(const struct tape_sense* sense)
{
    if (!sense->valid) return 0;
    return sense->info < 0 ? -sense->info : sense->info;
}

/* The errno of a command that did not succeed: the door's own, or EIO. */
int tape_failure(int result) { return result < 0 ? -result : EIO; }

int tape_read_position(uint32_t* block)
{
    uint8_t cdb[10] = {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t data[20];
    uint32_t got = 0;
    struct tape_sense sense;
    int result = tape_command(cdb, 10, PCATA_SG_IN, NULL, data, sizeof data, &got, &sense);
    if (result) return tape_failure(result);
    if (got < 12 || (data[0] & 0x04)) return EIO; /* the drive does not know */
    *block = (uint32_t)data[4] << 24 | (uint32_t)data[5] << 16 | (uint32_t)data[6] << 8 | data[7];
    return 0;
}

int tape_locate(uint32_t block)
{
    uint8_t cdb[10] = {0x2B, 0, 0, (uint8_t)(block >> 24), (uint8_t)(block >> 16), (uint8_t)(block >> 8), (uint8_t)block, 0,
                       0, 0};
    struct tape_sense sense;
    int result = tape_command(cdb, 10, PCATA_SG_NONE, NULL, NULL, 0, NULL, &sense);
    return result ? tape_failure(result) : 0;
}

/* What the drive says of itself at open: ready, block limits, block
 * length, density and write protection, as st's check at open asks. */
int tape_probe_drive(struct tape_state* s)
{
    struct tape_sense sense;
    int result = 1;
    s->no_medium = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = tape_simple(0x00, 0, 0, &sense);
        if (result != 1 || !sense.present || sense.key != KEY_UNIT_ATTENTION) break;
        /* A new cartridge or a reset: it is loaded at its beginning, and
         * st forgets what it counted. */
        int32_t block_size = s->block_size;
        tape_fresh_state(s);
        s->block_size = block_size;
    }
    if (result < 0) return -result;
    s->ready = result == 0;
    if (!s->ready) {
        s->no_medium = sense.present && sense.key == KEY_NOT_READY && sense.asc == ASC_NO_MEDIUM;
        return 0;
    }
    uint8_t limits_cdb[6];
    tape_cdb6(limits_cdb, 0x05, 0, 0);
    uint8_t limits[6];
    uint32_t got = 0;
    s->min_block = 1;
    s->max_block = MAX_TRANSFER;
    if (tape_command(limits_cdb, 6, PCATA_SG_IN, NULL, limits, sizeof limits, &got, &sense) == 0 && got == sizeof limits) {
        int32_t max = (int32_t)((uint32_t)limits[1] << 16 | (uint32_t)limits[2] << 8 | limits[3]);
        int32_t min = (int32_t)((uint32_t)limits[4] << 8 | limits[5]);
        if (max > 0) s->max_block = max < MAX_TRANSFER ? max : MAX_TRANSFER;
        if (min > 0) s->min_block = min;
    }
    /* MODE SENSE(10) of the device configuration page: the header's write
     * protection and the block descriptor's density and length. */
    uint8_t mode_cdb[10] = {0x5A, 0, 0x10, 0, 0, 0, 0, 0, 64, 0};
    uint8_t mode[64];
    s->drive_block = 0;
    s->write_protected = 0;
    s->density = 0;
    if (tape_command(mode_cdb, 10, PCATA_SG_IN, NULL, mode, sizeof mode, &got, &sense) == 0 && got >= 8) {
        s->write_protected = (mode[3] & 0x80) != 0;
        if (got >= 16 && ((uint32_t)mode[6] << 8 | mode[7]) >= 8) {
            s->density = mode[8];
            s->drive_block = (int32_t)((uint32_t)mode[13] << 16 | (uint32_t)mode[14] << 8 | mode[15]);
        }
    }
    if (s->block_size < 0) s->block_size = s->drive_block;
    return 0;
}

