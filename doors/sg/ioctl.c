/* The SCSI generic door's CD-ROM half: the CD-ROM ioctls become the CDBs
 * the kernel's CD-ROM layer would send, reads of the block node become
 * READ(10), and the sg ioctls other than SG_IO are answered as sg answers
 * them. */
#include "preload.h"

/* ------------------------------------------------------------------ CD-ROM ioctls */

static int read_toc(uint8_t format, int msf, uint8_t track, uint8_t* out, uint16_t length)
{
    uint8_t cdb[10] = {0x43, (uint8_t)(msf ? 0x02 : 0), format, 0, 0, 0, track, (uint8_t)(length >> 8), (uint8_t)length, 0};
    memset(out, 0, length);
    return simple_command(cdb, 10, PCATA_SG_IN, out, length, NULL, NULL, 0);
}

static void lba_to_msf(uint32_t lba, struct cdrom_msf0* msf)
{
    lba += CD_MSF_OFFSET;
    msf->minute = (uint8_t)(lba / (60 * 75));
    msf->second = (uint8_t)((lba / 75) % 60);
    msf->frame = (uint8_t)(lba % 75);
}

static int start_stop(uint8_t bits)
{
    uint8_t cdb[6] = {0x1B, 0, 0, 0, bits, 0};
    return simple_command(cdb, 6, PCATA_SG_NONE, NULL, 0, NULL, NULL, 0);
}

static int lock_door(int lock)
{
    uint8_t cdb[6] = {0x1E, 0, 0, 0, (uint8_t)(lock ? 1 : 0), 0};
    return simple_command(cdb, 6, PCATA_SG_NONE, NULL, 0, NULL, NULL, 0);
}

/* TEST UNIT READY as the CD-ROM layer's drive status. */
static int drive_status(void)
{
    uint8_t cdb[6] = {0};
    unsigned char sense[18];
    struct pcata_sg_reply reply;
    int error = simple_command(cdb, 6, PCATA_SG_NONE, NULL, 0, &reply, sense, sizeof sense);
    if (error == 0) return CDS_DISC_OK;
    if (reply.error) return -reply.error;
    if (reply.sb_len_wr >= 14 && (sense[2] & 0x0F) == 0x02 && sense[12] == 0x3A) return CDS_NO_DISC;
    return CDS_DRIVE_NOT_READY;
}

static int disc_status(void)
{
    int drive = drive_status();
    if (drive != CDS_DISC_OK) return drive < 0 ? CDS_NO_INFO : drive;
    uint8_t toc[4 + 8 * 100];
    if (read_toc(0, 0, 0, toc, sizeof toc) != 0) return CDS_NO_INFO;
    int audio = 0, data = 0;
    unsigned entries = ((unsigned)(toc[0] << 8 | toc[1]) - 2) / 8;
    for (unsigned i = 0; i < entries && i < 100; ++i) {
        const uint8_t* e = toc + 4 + 8 * i;
        if (e[2] == CDROM_LEADOUT) continue;
        if (e[1] & 0x04) ++data; else ++audio;
    }
    if (audio && data) return CDS_MIXED;
    return data ? CDS_DATA_1 : CDS_AUDIO;
}

/* READ CD of one sector at an MSF address, its bytes written over arg. */
static int read_one_sector(void* arg, uint8_t sector_type, uint8_t fields, uint32_t size)
{
    const struct cdrom_msf* msf = arg;
    uint32_t lba = ((uint32_t)msf->cdmsf_min0 * 60 + msf->cdmsf_sec0) * 75 + msf->cdmsf_frame0;
    if (lba < CD_MSF_OFFSET) return EINVAL;
    lba -= CD_MSF_OFFSET;
    uint8_t cdb[12] = {0xBE, (uint8_t)(sector_type << 2), (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
                       (uint8_t)lba, 0, 0, 1, fields, 0, 0};
    uint8_t sector[CD_FRAMESIZE_RAW];
    int error = simple_command(cdb, 12, PCATA_SG_IN, sector, size, NULL, NULL, 0);
    if (error) return error;
    memcpy(arg, sector, size);
    return 0;
}

static int send_packet(struct cdrom_generic_command* c)
{
    struct pcata_sg_request request;
    memset(&request, 0, sizeof request);
    request.magic = PCATA_SG_MAGIC;
    /* The CDB length from the group of the operation code, as the kernel's
     * packet path does. */
    static const uint8_t kGroupLength[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    request.cdb_len = kGroupLength[c->cmd[0] >> 5];
    memcpy(request.cdb, c->cmd, CDROM_PACKET_SIZE);
    request.dxfer_len = c->buflen;
    request.timeout_ms = c->timeout > 0 ? (uint32_t)c->timeout : 0;
    switch (c->data_direction) {
    case CGC_DATA_WRITE: request.direction = PCATA_SG_OUT; break;
    case CGC_DATA_NONE: request.direction = PCATA_SG_NONE; break;
    default: request.direction = PCATA_SG_IN; break;
    }
    if (!c->buflen || !c->buffer) {
        request.direction = PCATA_SG_NONE;
        request.dxfer_len = 0;
    }
    unsigned char sense[sizeof(struct request_sense)];
    request.mx_sb_len = sizeof sense;
    struct pcata_sg_reply reply;
    int error = door_call(&request, c->buffer, c->buffer, sense, &reply);
    if (error) return error;
    c->stat = reply.status;
    if (c->sense) {
        memset(c->sense, 0, sizeof *c->sense);
        memcpy(c->sense, sense, reply.sb_len_wr);
    }
    if (reply.status || reply.host_status) return EIO;
    return 0;
}

static int cdrom_ioctl(unsigned long request, void* arg)
{
    switch (request) {
    case CDROM_SEND_PACKET: return send_packet(arg);
    case CDROMREADTOCHDR: {
        uint8_t toc[12];
        int error = read_toc(0, 0, 0, toc, sizeof toc);
        if (error) return error;
        struct cdrom_tochdr* h = arg;
        h->cdth_trk0 = toc[2];
        h->cdth_trk1 = toc[3];
        return 0;
    }
    case CDROMREADTOCENTRY: {
        struct cdrom_tocentry* e = arg;
        uint8_t toc[12];
        int error = read_toc(0, e->cdte_format == CDROM_MSF, e->cdte_track, toc, sizeof toc);
        if (error) return error;
        e->cdte_ctrl = toc[5] & 0x0F;
        e->cdte_adr = toc[5] >> 4;
        e->cdte_datamode = (e->cdte_ctrl & 0x04) ? 1 : 0;
        if (e->cdte_format == CDROM_MSF) {
            e->cdte_addr.msf.minute = toc[9];
            e->cdte_addr.msf.second = toc[10];
            e->cdte_addr.msf.frame = toc[11];
        } else {
            e->cdte_addr.lba = (int)((uint32_t)toc[8] << 24 | (uint32_t)toc[9] << 16 | (uint32_t)toc[10] << 8 | toc[11]);
        }
        return 0;
    }
    case CDROMMULTISESSION: {
        struct cdrom_multisession* m = arg;
        uint8_t toc[12];
        int error = read_toc(1, 0, 0, toc, sizeof toc);
        if (error) return error;
        uint32_t lba = (uint32_t)toc[8] << 24 | (uint32_t)toc[9] << 16 | (uint32_t)toc[10] << 8 | toc[11];
        m->xa_flag = 0;
        if (m->addr_format == CDROM_MSF)
            lba_to_msf(lba, &m->addr.msf);
        else if (m->addr_format == CDROM_LBA)
            m->addr.lba = (int)lba;
        else
            return EINVAL;
        return 0;
    }
    case CDROM_GET_MCN: {
        /* READ SUB-CHANNEL, media catalogue number. */
        uint8_t cdb[10] = {0x42, 0, 0x40, 0x02, 0, 0, 0, 0, 24, 0};
        uint8_t data[24];
        int error = simple_command(cdb, 10, PCATA_SG_IN, data, sizeof data, NULL, NULL, 0);
        if (error) return error;
        struct cdrom_mcn* mcn = arg;
        memcpy(mcn->medium_catalog_number, data + 9, 13);
        mcn->medium_catalog_number[13] = 0;
        return 0;
    }
    case CDROM_DISC_STATUS: return -disc_status();
    case CDROM_DRIVE_STATUS: {
        int status = drive_status();
        return status < 0 ? -status : -status;
    }
    case CDROM_LOCKDOOR: return lock_door((int)(intptr_t)arg);
    case CDROMEJECT: {
        lock_door(0);
        return start_stop(0x02);
    }
    case CDROMCLOSETRAY: return start_stop(0x03);
    case CDROMSTART: return start_stop(0x01);
    case CDROMSTOP: return start_stop(0x00);
    case CDROMREADMODE1: return read_one_sector(arg, 2, 0x10, CD_FRAMESIZE);
    case CDROMREADMODE2: return read_one_sector(arg, 0, 0x58, CD_FRAMESIZE_RAW0);
    case CDROMREADRAW: return read_one_sector(arg, 0, 0xF8, CD_FRAMESIZE_RAW);
    default: return ENOTTY;
    }
}

/* Positive: an errno. Zero or negative: the ioctl's (negated) result. */
int door_ioctl(enum node_kind kind, unsigned long request, void* arg)
{
    switch (request) {
    case SG_IO: return sg_io(arg);
    case SG_GET_VERSION_NUM: *(int*)arg = SG_VERSION; return 0;
    case SG_EMULATED_HOST: *(int*)arg = 0; return 0;
    case SG_GET_SG_TABLESIZE: *(int*)arg = SG_TABLESIZE; return 0;
    case SG_GET_RESERVED_SIZE: *(int*)arg = g_reserved; return 0;
    case SG_SET_RESERVED_SIZE: {
        int size = *(const int*)arg;
        if (size < 0) return EINVAL;
        g_reserved = size < MAX_TRANSFER ? size : MAX_TRANSFER;
        return 0;
    }
    case SG_SET_TIMEOUT: {
        int ticks = *(const int*)arg;
        if (ticks < 0) return EINVAL;
        g_timeout_ticks = ticks;
        return 0;
    }
    case SG_GET_TIMEOUT: return -g_timeout_ticks;
    case SCSI_IOCTL_GET_IDLUN: {
        /* host 0, channel 0, target 0, lun 0 */
        int* idlun = arg;
        idlun[0] = 0;
        idlun[1] = 0;
        return 0;
    }
    case SCSI_IOCTL_GET_BUS_NUMBER: *(int*)arg = 0; return 0;
    default: break;
    }
    if (kind == NODE_SR) return cdrom_ioctl(request, arg);
    return ENOTTY;
}

/* ------------------------------------------------------------------ the block node's reads */

static int read_capacity(uint64_t* blocks, uint32_t* block_length)
{
    uint8_t cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t data[8];
    int error = simple_command(cdb, 10, PCATA_SG_IN, data, sizeof data, NULL, NULL, 0);
    if (error) return error;
    *blocks = ((uint64_t)data[0] << 24 | (uint64_t)data[1] << 16 | (uint64_t)data[2] << 8 | data[3]) + 1;
    *block_length = (uint32_t)data[4] << 24 | (uint32_t)data[5] << 16 | (uint32_t)data[6] << 8 | data[7];
    if (*block_length == 0) *block_length = CD_BLOCK;
    return 0;
}

ssize_t block_read(int fd, void* buffer, size_t count, uint64_t offset, int advance)
{
    uint64_t blocks;
    uint32_t block_length;
    int error = read_capacity(&blocks, &block_length);
    if (error) {
        errno = error == EIO ? ENOMEDIUM : error;
        return -1;
    }
    const uint64_t size = blocks * block_length;
    if (offset >= size || count == 0) return 0;
    if (count > size - offset) count = (size_t)(size - offset);
    static uint8_t chunk[MAX_TRANSFER];
    size_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        const uint32_t lba = (uint32_t)(at / block_length);
        const uint32_t skip = (uint32_t)(at % block_length);
        uint64_t want_blocks = (skip + (count - done) + block_length - 1) / block_length;
        const uint32_t per_request = MAX_TRANSFER / block_length;
        if (want_blocks > per_request) want_blocks = per_request;
        uint8_t cdb[10] = {0x28, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0,
                           (uint8_t)(want_blocks >> 8), (uint8_t)want_blocks, 0};
        error = simple_command(cdb, 10, PCATA_SG_IN, chunk, (uint32_t)(want_blocks * block_length), NULL, NULL, 0);
        if (error) break;
        size_t take = (size_t)(want_blocks * block_length - skip);
        if (take > count - done) take = count - done;
        memcpy((uint8_t*)buffer + done, chunk + skip, take);
        done += take;
    }
    if (done == 0 && error) {
        errno = error;
        return -1;
    }
    if (advance) g_fds[fd].position = offset + done;
    return (ssize_t)done;
}

off64_t block_seek(int fd, off64_t offset, int whence)
{
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = (int64_t)g_fds[fd].position;
    } else if (whence == SEEK_END) {
        uint64_t blocks;
        uint32_t block_length;
        int error = read_capacity(&blocks, &block_length);
        if (error) {
            errno = error;
            return -1;
        }
        base = (int64_t)(blocks * block_length);
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    g_fds[fd].position = (uint64_t)(base + offset);
    return (off64_t)g_fds[fd].position;
}
