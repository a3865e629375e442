/* The SCSI generic door's CD-ROM half: the CD-ROM ioctls become the CDBs
 * the kernel's CD-ROM layer would send, reads of the block node (read,
 * readv and preadv, and stdio streams on it) become READ(10), and the sg
 * ioctls other than SG_IO are answered as sg answers them. Every argument
 * that points into the caller is checked before use. */
#include "preload.h"

#include <linux/fs.h>

/* Declared ahead of its definition because block_size_ioctl uses it first. */
static int read_capacity(uint64_t* blocks, uint32_t* block_length);

/* ------------------------------------------------------------------ CD-ROM ioctls */

static int read_toc(uint8_t format, int msf, uint8_t track, uint8_t* out, uint16_t length)
{
    /* READ TOC: bit 1 of byte 1 asks for MSF addresses instead of LBA, byte 6 is the track to
       start from, and bytes 7 and 8 carry the allocation length, high byte first. */
    uint8_t cdb[10] = {0x43, (uint8_t)(msf ? 0x02 : 0), format, 0, 0, 0, track, (uint8_t)(length >> 8), (uint8_t)length, 0};
    /* Cleared first, so that a reply shorter than length leaves zeroes in the tail and the
       callers' fixed offsets never read stale stack bytes. */
    memset(out, 0, length);
    return simple_command(cdb, 10, PCATA_SG_IN, out, length, NULL, NULL, 0);
}

/* Disc time starts CD_MSF_OFFSET (150) frames before block 0, with 75 frames to the second: lba 16
   becomes 166, which is 0:02:16, and lba 4350 becomes 4500, which is 1:00:00. */
static void lba_to_msf(uint32_t lba, struct cdrom_msf0* msf)
{
    lba += CD_MSF_OFFSET;
    msf->minute = (uint8_t)(lba / (60 * 75));
    msf->second = (uint8_t)((lba / 75) % 60);
    msf->frame = (uint8_t)(lba % 75);
}

/* START STOP UNIT. Bit 0 of bits is start and bit 1 is load/eject, so 0x02 ejects, 0x03 loads,
   0x01 spins up and 0x00 stops. */
static int start_stop(uint8_t bits)
{
    uint8_t cdb[6] = {0x1B, 0, 0, 0, bits, 0};
    return simple_command(cdb, 6, PCATA_SG_NONE, NULL, 0, NULL, NULL, 0);
}

/* PREVENT ALLOW MEDIUM REMOVAL; any nonzero lock becomes 1, since other bits of that byte have
   meanings of their own. */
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
    /* CDS_ codes are zero or positive, so a negated errno can share the return value; callers tell
       the two apart by the sign. */
    if (reply.error) return -reply.error;
    /* Fixed-format sense: the key is the low nibble of byte 2 and the additional code is byte 12.
       The length test comes first because a shorter reply would leave those bytes of sense unset.
       Key 2 with code 3Ah is "medium not present". */
    if (reply.sb_len_wr >= 14 && (sense[2] & 0x0F) == 0x02 && sense[12] == 0x3A) return CDS_NO_DISC;
    return CDS_DRIVE_NOT_READY;
}

/* Sorts a disc by the control bits of its tracks. Without a ready disc the drive status is the
   answer, and a failed command becomes CDS_NO_INFO, so the result is never negative. */
static int disc_status(void)
{
    int drive = drive_status();
    if (drive != CDS_DISC_OK) return drive < 0 ? CDS_NO_INFO : drive;
    /* A 4-byte header and 8 bytes for each of up to 99 tracks and the lead-out. */
    uint8_t toc[4 + 8 * 100];
    if (read_toc(0, 0, 0, toc, sizeof toc) != 0) return CDS_NO_INFO;
    int audio = 0, data = 0;
    /* The length field leaves out its own two bytes but counts the two track-number bytes after
       it, hence the 2 taken off. One track and the lead-out give 18, and (18 - 2) / 8 = 2 entries.
       A length below 2 wraps to a huge count, so the loop's bound of 100 is what keeps it inside
       toc. */
    unsigned entries = ((unsigned)(toc[0] << 8 | toc[1]) - 2) / 8;
    for (unsigned i = 0; i < entries && i < 100; ++i) {
        const uint8_t* e = toc + 4 + 8 * i;
        if (e[2] == CDROM_LEADOUT) continue;
        /* Bit 2 of the control nibble marks a data track. */
        if (e[1] & 0x04) ++data; else ++audio;
    }
    /* Only the control bits are looked at, so a disc with nothing but data tracks is reported as
       CDS_DATA_1 whatever its sector format. */
    if (audio && data) return CDS_MIXED;
    return data ? CDS_DATA_1 : CDS_AUDIO;
}

/* READ CD of one sector at an MSF address, its bytes written over arg. */
static int read_one_sector(void* arg, uint8_t sector_type, uint8_t fields, uint32_t size)
{
    /* msf and arg are the same memory, so the address must be turned into lba before the sector is
       copied over it. */
    const struct cdrom_msf* msf = arg;
    /* For 0:02:16 this gives (0 * 60 + 2) * 75 + 16 = 166, and block 16 once the offset is taken
       off. */
    uint32_t lba = ((uint32_t)msf->cdmsf_min0 * 60 + msf->cdmsf_sec0) * 75 + msf->cdmsf_frame0;
    /* An address before 0:02:00 has no block number here; the unsigned subtraction below would
       wrap it to a huge one. */
    if (lba < CD_MSF_OFFSET) return EINVAL;
    lba -= CD_MSF_OFFSET;
    /* READ CD: the expected sector type sits in bits 2 to 4 of byte 1, byte 8 asks for one sector,
       and byte 9 selects which parts of it are returned. */
    uint8_t cdb[12] = {0xBE, (uint8_t)(sector_type << 2), (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
                       (uint8_t)lba, 0, 0, 1, fields, 0, 0};
    /* Sized for a raw sector, the largest of the three sizes the callers ask for. Reading here
       first leaves the caller's address intact when the command fails. */
    uint8_t sector[CD_FRAMESIZE_RAW];
    int error = simple_command(cdb, 12, PCATA_SG_IN, sector, size, NULL, NULL, 0);
    if (error) return error;
    memcpy(arg, sector, size);
    return 0;
}

/* Runs a caller's own CDB. door_ioctl has checked only the structure itself, so the buffer and
   sense pointers inside it are checked here before anything is sent. */
static int send_packet(struct cdrom_generic_command* c)
{
    const int to_device = c->data_direction == CGC_DATA_WRITE;
    /* The length limit applies only when data would move; a buflen left over in a request without
       data is no error. */
    if (c->buffer && c->data_direction != CGC_DATA_NONE && c->buflen > MAX_TRANSFER) return EINVAL;
    /* The buffer must be writable unless the data goes to the device, where readable is enough, so
       a write may come from constant memory. */
    if ((c->buffer && !memory_ok(c->buffer, c->buflen, !to_device)) ||
        !memory_ok(c->sense, c->sense ? sizeof *c->sense : 0, 1))
        return EFAULT;
    struct pcata_sg_request request;
    memset(&request, 0, sizeof request);
    request.magic = PCATA_SG_MAGIC;
    /* The CDB length from the group of the operation code, as the kernel's
     * packet path does. */
    static const uint8_t kGroupLength[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    /* The top three bits of the operation code are the group: 0x28 is in group 1 and gets 10
       bytes, 0xBE is in group 5 and gets 12. */
    request.cdb_len = kGroupLength[c->cmd[0] >> 5];
    /* The caller's structure holds only 12 CDB bytes; for a 16-byte group the last four stay zero
       from the memset. */
    memcpy(request.cdb, c->cmd, CDROM_PACKET_SIZE);
    request.dxfer_len = c->buflen;
    /* A negative timeout is sent as 0, since the cast alone would make it a very long one. */
    request.timeout_ms = c->timeout > 0 ? (uint32_t)c->timeout : 0;
    switch (c->data_direction) {
    case CGC_DATA_WRITE: request.direction = PCATA_SG_OUT; break;
    case CGC_DATA_NONE: request.direction = PCATA_SG_NONE; break;
    default: request.direction = PCATA_SG_IN; break;
    }
    /* With no buffer or no length there is no data phase, whatever direction the caller named. */
    if (!c->buflen || !c->buffer) {
        request.direction = PCATA_SG_NONE;
        request.dxfer_len = 0;
    }
    /* Sense lands in a local buffer because the caller may have given no place for it. */
    unsigned char sense[sizeof(struct request_sense)];
    request.mx_sb_len = sizeof sense;
    struct pcata_sg_reply reply;
    int error = door_call(&request, c->buffer, c->buffer, sense, &reply);
    if (error) return error;
    /* Status and sense are handed back before the EIO below, so the caller can see why the command
       failed. When door_call itself fails, stat and sense stay as they were. */
    c->stat = reply.status;
    if (c->sense) {
        /* Cleared first, so bytes past the sense actually received read as zero. */
        memset(c->sense, 0, sizeof *c->sense);
        memcpy(c->sense, sense, reply.sb_len_wr);
    }
    if (reply.status || reply.host_status) return EIO;
    return 0;
}

/* Follows door_ioctl's return convention: a positive errno, or a result that is zero or negated.
   arg has already been checked for the size argument_size gives. */
static int cdrom_ioctl(unsigned long request, void* arg)
{
    switch (request) {
    case CDROM_SEND_PACKET: return send_packet(arg);
    case CDROMREADTOCHDR: {
        /* Room for the header and one descriptor; the first and last track numbers are in the
           header, at bytes 2 and 3. */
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
        /* The list starts at the track asked for, so the one descriptor that fits in 12 bytes is
           that track's, the lead-out included. */
        int error = read_toc(0, e->cdte_format == CDROM_MSF, e->cdte_track, toc, sizeof toc);
        if (error) return error;
        /* Byte 5 holds ADR in its high nibble and control in its low one: 0x14 gives adr 1, ctrl 4
           and, bit 2 being set, datamode 1. */
        e->cdte_ctrl = toc[5] & 0x0F;
        e->cdte_adr = toc[5] >> 4;
        e->cdte_datamode = (e->cdte_ctrl & 0x04) ? 1 : 0;
        if (e->cdte_format == CDROM_MSF) {
            /* An MSF address leaves byte 8 unused and has minute, second and frame in bytes 9 to
               11; an LBA fills bytes 8 to 11, high byte first. */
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
        /* Format 1 is the session information: its descriptor holds the start of the first track
           in the last session. It is asked for as an LBA and converted here when the caller wants
           MSF. */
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
        /* The 13 digits start at byte 9 of the reply and bring no terminator, so one is added. */
        memcpy(mcn->medium_catalog_number, data + 9, 13);
        mcn->medium_catalog_number[13] = 0;
        return 0;
    }
    /* disc_status never returns an errno, so its value is always a result and is negated as one. */
    case CDROM_DISC_STATUS: return -disc_status();
    case CDROM_DRIVE_STATUS: {
        int status = drive_status();
        /* Negating suits both cases: -EIO becomes the positive errno, and CDS_DISC_OK (4) becomes
           the result -4. */
        return status < 0 ? -status : -status;
    }
    /* The argument is the lock value itself, not a pointer, which is why argument_size gives 0 for
       this request. */
    case CDROM_LOCKDOOR: return lock_door((int)(intptr_t)arg);
    case CDROMEJECT: {
        /* A locked drive refuses to eject, so the door is unlocked first. The result is ignored:
           the eject that follows reports its own. */
        lock_door(0);
        return start_stop(0x02);
    }
    case CDROMCLOSETRAY: return start_stop(0x03);
    case CDROMSTART: return start_stop(0x01);
    case CDROMSTOP: return start_stop(0x00);
    /* Sector type 2 is mode 1, and 0x10 selects the user data alone: 2048 bytes. */
    case CDROMREADMODE1: return read_one_sector(arg, 2, 0x10, CD_FRAMESIZE);
    /* Sector type 0 accepts any type; 0x58 selects the subheader, user data and error correction,
       8 + 2048 + 280 = 2336 bytes. */
    case CDROMREADMODE2: return read_one_sector(arg, 0, 0x58, CD_FRAMESIZE_RAW0);
    /* 0xF8 adds the sync pattern and the header, for the full 2352 bytes. */
    case CDROMREADRAW: return read_one_sector(arg, 0, 0xF8, CD_FRAMESIZE_RAW);
    default: return ENOTTY;
    }
}

/* The bytes an ioctl's argument points to, and whether the ioctl writes
 * them (0: a plain value, or read only). SG_IO checks its own. */
static size_t argument_size(unsigned long request, int* writes)
{
    *writes = 1;
    switch (request) {
    case SG_SET_RESERVED_SIZE:
    /* These two only read the caller's int, so it may lie in read-only memory. */
    case SG_SET_TIMEOUT: *writes = 0; return sizeof(int);
    case SG_GET_VERSION_NUM:
    case SG_EMULATED_HOST:
    case SG_GET_SG_TABLESIZE:
    case SG_GET_RESERVED_SIZE:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case BLKSSZGET: return sizeof(int);
    case SCSI_IOCTL_GET_IDLUN: return 2 * sizeof(int);
    case BLKGETSIZE: return sizeof(unsigned long);
    case BLKGETSIZE64: return sizeof(uint64_t);
    case CDROM_SEND_PACKET: return sizeof(struct cdrom_generic_command);
    case CDROMREADTOCHDR: return sizeof(struct cdrom_tochdr);
    case CDROMREADTOCENTRY: return sizeof(struct cdrom_tocentry);
    case CDROMMULTISESSION: return sizeof(struct cdrom_multisession);
    case CDROM_GET_MCN: return sizeof(struct cdrom_mcn);
    /* The sector is written over the address it was asked by. */
    case CDROMREADMODE1: return CD_FRAMESIZE;
    case CDROMREADMODE2: return CD_FRAMESIZE_RAW0;
    case CDROMREADRAW: return CD_FRAMESIZE_RAW;
    /* Covers requests with a plain value or no argument, those refused later, and SG_IO. A new
       request that uses arg as a pointer needs a case above, or door_ioctl follows it unchecked. */
    default: return 0;
    }
}

/* The block node's size queries, from READ CAPACITY. */
static int block_size_ioctl(unsigned long request, void* arg)
{
    uint64_t blocks;
    uint32_t block_length;
    int error = read_capacity(&blocks, &block_length);
    /* A READ CAPACITY that ends in EIO is reported as a missing disc; other errors pass through. */
    if (error) return error == EIO ? ENOMEDIUM : error;
    /* BLKGETSIZE64 counts bytes, while BLKGETSIZE counts 512-byte units whatever the block length:
       1000 blocks of 2048 bytes give 2048000 and 4000. */
    if (request == BLKGETSIZE64) *(uint64_t*)arg = blocks * block_length;
    else if (request == BLKGETSIZE) *(unsigned long*)arg = (unsigned long)(blocks * block_length / 512);
    else *(int*)arg = (int)block_length;
    return 0;
}

/* Positive: an errno. Zero or negative: the ioctl's (negated) result. */
int door_ioctl(enum node_kind kind, unsigned long request, void* arg)
{
    int writes;
    const size_t size = argument_size(request, &writes);
    /* This check comes before the switch because the cases below dereference arg directly. */
    if (!memory_ok(arg, size, writes)) return EFAULT;
    switch (request) {
    case SG_IO: return sg_io(kind, arg);
    case SG_GET_VERSION_NUM: *(int*)arg = SG_VERSION; return 0;
    case SG_EMULATED_HOST: *(int*)arg = 0; return 0;
    case SG_GET_SG_TABLESIZE: *(int*)arg = SG_TABLESIZE; return 0;
    case SG_GET_RESERVED_SIZE: *(int*)arg = g_reserved; return 0;
    case SG_SET_RESERVED_SIZE: {
        int size = *(const int*)arg;
        if (size < 0) return EINVAL;
        /* The size is cut to MAX_TRANSFER without an error; the caller learns the size in force
           from SG_GET_RESERVED_SIZE. */
        g_reserved = size < MAX_TRANSFER ? size : MAX_TRANSFER;
        return 0;
    }
    case SG_SET_TIMEOUT: {
        int ticks = *(const int*)arg;
        if (ticks < 0) return EINVAL;
        g_timeout_ticks = ticks;
        return 0;
    }
    /* The timeout is the ioctl's return value and is not stored through arg, hence the negation. */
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
    /* The requests above are answered on either kind of node; the size queries and CD-ROM ioctls
       below belong to the block node alone. */
    if (kind != NODE_SR) return ENOTTY;
    if (request == BLKGETSIZE64 || request == BLKGETSIZE || request == BLKSSZGET) return block_size_ioctl(request, arg);
    return cdrom_ioctl(request, arg);
}

/* ------------------------------------------------------------------ the block node's reads */

static int read_capacity(uint64_t* blocks, uint32_t* block_length)
{
    /* READ CAPACITY(10) returns the address of the last block, not a count, so 999 means 1000
       blocks. The sum is made in 64 bits, so a last address of FFFFFFFFh does not wrap to 0. */
    uint8_t cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t data[8];
    int error = simple_command(cdb, 10, PCATA_SG_IN, data, sizeof data, NULL, NULL, 0);
    if (error) return error;
    *blocks = ((uint64_t)data[0] << 24 | (uint64_t)data[1] << 16 | (uint64_t)data[2] << 8 | data[3]) + 1;
    *block_length = (uint32_t)data[4] << 24 | (uint32_t)data[5] << 16 | (uint32_t)data[6] << 8 | data[7];
    /* block_read divides by this length, so a zero from the device must not get through. */
    if (*block_length == 0) *block_length = CD_BLOCK;
    return 0;
}

/* Reads any byte range by fetching the whole blocks around it and copying out the part asked for.
   The capacity is asked for on each call, so a changed disc is noticed. fd matters only when
   advance is set. */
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
    /* Reading at or past the end is end of file, not an error. This test also keeps size - offset
       below from wrapping. */
    if (offset >= size || count == 0) return 0;
    if (count > size - offset) count = (size_t)(size - offset);
    /* Checked after count is cut to the disc's end, so only the bytes that can be written need to
       be valid. */
    if (!memory_ok(buffer, count, 1)) {
        errno = EFAULT;
        return -1;
    }
    uint8_t* chunk = malloc(MAX_TRANSFER); /* one for each call: threads read at once */
    if (!chunk) {
        errno = ENOMEM;
        return -1;
    }
    size_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        const uint32_t lba = (uint32_t)(at / block_length);
        const uint32_t skip = (uint32_t)(at % block_length);
        /* Rounds up to whole blocks. With 2048-byte blocks, offset 3000 and count 5000, lba is 1,
           skip is 952 and (952 + 5000 + 2047) / 2048 = 3 blocks are read. */
        uint64_t want_blocks = (skip + (count - done) + block_length - 1) / block_length;
        const uint32_t per_request = MAX_TRANSFER / block_length;
        /* What does not fit in one request is left to the next pass, which then starts on a block
           boundary with skip 0. */
        if (want_blocks > per_request) want_blocks = per_request;
        uint8_t cdb[10] = {0x28, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0,
                           (uint8_t)(want_blocks >> 8), (uint8_t)want_blocks, 0};
        error = simple_command(cdb, 10, PCATA_SG_IN, chunk, (uint32_t)(want_blocks * block_length), NULL, NULL, 0);
        if (error) break;
        /* In the example above, 3 * 2048 - 952 = 5192 bytes are usable, cut to the 5000 wanted. */
        size_t take = (size_t)(want_blocks * block_length - skip);
        if (take > count - done) take = count - done;
        memcpy((uint8_t*)buffer + done, chunk + skip, take);
        done += take;
    }
    free(chunk);
    /* An error after some data gives a short count instead; a caller that reads on meets the error
       at the block that failed. */
    if (done == 0 && error) {
        errno = error;
        return -1;
    }
    if (advance) g_fds[fd].position = offset + done;
    return (ssize_t)done;
}

/* Moves the position kept in g_fds; only SEEK_END asks the device. A position past the end is
   accepted, and block_read returns 0 there. */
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
    /* The position is stored only after this test, so a refused seek leaves it unchanged. */
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    g_fds[fd].position = (uint64_t)(base + offset);
    return (off64_t)g_fds[fd].position;
}

/* ------------------------------------------------------------------ vectors and stdio on the block node */

static void* next_symbol(const char* name)
{
    /* RTLD_NEXT finds the definition after this library's own; calling the function by name would
       come straight back to the wrapper here. */
    void* p = dlsym(RTLD_NEXT, name);
    if (!p) abort();
    return p;
}

/* readv and preadv: the segments one after the other, as one read. */
static ssize_t block_readv(int fd, const struct iovec* iov, int count, int64_t offset)
{
    /* count is tested before it is multiplied, since a negative one would turn into a huge size.
       1024 is Linux's limit on segments. */
    if (count < 0 || count > 1024 || !memory_ok(iov, (size_t)count * sizeof *iov, 0)) {
        errno = count < 0 || count > 1024 ? EINVAL : EFAULT;
        return -1;
    }
    /* A negative offset means the file position, and only then is that position moved. */
    const int advance = offset < 0;
    uint64_t at = advance ? g_fds[fd].position : (uint64_t)offset;
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len == 0) continue;
        /* Called without advance: the running position is kept in at and stored once after the
           loop. */
        const ssize_t n = block_read(fd, iov[i].iov_base, iov[i].iov_len, at, 0);
        if (n < 0) {
            /* Bytes already delivered by earlier segments are reported; the error is returned only
               when there are none. */
            if (total) break;
            return -1;
        }
        total += n;
        at += (uint64_t)n;
        /* Going on after a short segment would leave a gap in the data: if the first of two
           100-byte segments gets 60, the result is 60. */
        if ((size_t)n < iov[i].iov_len) break;
    }
    if (advance) g_fds[fd].position = at;
    return total;
}

EXPORT ssize_t readv(int fd, const struct iovec* iov, int count)
{
    /* The range test must come first, because fd indexes g_fds. Descriptors that are not the block
       node go to the next definition, looked up on first use and kept. */
    if (fd >= 0 && fd < MAX_FDS && g_fds[fd].kind == NODE_SR) return block_readv(fd, iov, count, -1);
    static ssize_t (*fn)(int, const struct iovec*, int);
    if (!fn) fn = next_symbol("readv");
    return fn(fd, iov, count);
}

/* preadv has no "current position" form, so a negative offset is refused here before block_readv
   can take it as one. */
static ssize_t positioned_readv(int fd, const struct iovec* iov, int count, off64_t offset)
{
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return block_readv(fd, iov, count, offset);
}

EXPORT ssize_t preadv(int fd, const struct iovec* iov, int count, off_t offset)
{
    if (fd >= 0 && fd < MAX_FDS && g_fds[fd].kind == NODE_SR) return positioned_readv(fd, iov, count, offset);
    static ssize_t (*fn)(int, const struct iovec*, int, off_t);
    if (!fn) fn = next_symbol("preadv");
    return fn(fd, iov, count, offset);
}

/* Programs built for 64-bit file offsets call this name, so it needs a wrapper of its own beside
   preadv. */
EXPORT ssize_t preadv64(int fd, const struct iovec* iov, int count, off64_t offset)
{
    if (fd >= 0 && fd < MAX_FDS && g_fds[fd].kind == NODE_SR) return positioned_readv(fd, iov, count, offset);
    static ssize_t (*fn)(int, const struct iovec*, int, off64_t);
    if (!fn) fn = next_symbol("preadv64");
    return fn(fd, iov, count, offset);
}

/* offset -1: at the file position, as preadv2 takes it. */
EXPORT ssize_t preadv2(int fd, const struct iovec* iov, int count, off_t offset, int flags)
{
    if (fd >= 0 && fd < MAX_FDS && g_fds[fd].kind == NODE_SR) return block_readv(fd, iov, count, offset < 0 ? -1 : offset);
    static ssize_t (*fn)(int, const struct iovec*, int, off_t, int);
    if (!fn) fn = next_symbol("preadv2");
    return fn(fd, iov, count, offset, flags);
}

/* As preadv2, under its 64-bit name; flags have no effect on the block node and are only passed on
   for other descriptors. */
EXPORT ssize_t preadv64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags)
{
    if (fd >= 0 && fd < MAX_FDS && g_fds[fd].kind == NODE_SR) return block_readv(fd, iov, count, offset < 0 ? -1 : offset);
    static ssize_t (*fn)(int, const struct iovec*, int, off64_t, int);
    if (!fn) fn = next_symbol("preadv64v2");
    return fn(fd, iov, count, offset, flags);
}

/* stdio reads through its own internal calls, which no preloaded library
 * sees: a stream on the block node is a cookie stream over the door's
 * reads and seeks. */
static ssize_t stream_read(void* cookie, char* buffer, size_t size)
{
    /* The cookie is the descriptor number itself, so there is nothing to allocate or free. */
    const int fd = (int)(intptr_t)cookie;
    /* The stream shares the position in g_fds with direct reads of the descriptor and has none of
       its own. */
    return block_read(fd, buffer, size, g_fds[fd].position, 1);
}

static ssize_t stream_write(void* cookie, const char* buffer, size_t size)
{
    (void)cookie, (void)buffer, (void)size;
    errno = EROFS;
    return -1;
}

static int stream_seek(void* cookie, off64_t* offset, int whence)
{
    /* stdio expects the resulting absolute position back through offset, which is written only
       when the seek succeeds. */
    const off64_t at = block_seek((int)(intptr_t)cookie, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

static int stream_close(void* cookie) { return close((int)(intptr_t)cookie); }

static FILE* open_stream(const char* path, const char* mode)
{
    /* A mode that could write asks for O_RDWR, so door_open decides whether such an open is
       allowed. */
    const int flags = strchr(mode, '+') || strchr(mode, 'w') || strchr(mode, 'a') ? O_RDWR : O_RDONLY;
    const int fd = door_open(path, flags | (strchr(mode, 'e') ? O_CLOEXEC : 0));
    if (fd < 0) return NULL;
    /* stream_read and block_seek index g_fds with no range test of their own, so a descriptor
       beyond the table must not become a stream. */
    if (fd >= MAX_FDS) {
        close(fd);
        errno = EMFILE;
        return NULL;
    }
    const cookie_io_functions_t io = {stream_read, stream_write, stream_seek, stream_close};
    FILE* stream = fopencookie((void*)(intptr_t)fd, mode, io);
    /* Until fopencookie succeeds the descriptor is still owned here and has to be closed by hand. */
    if (!stream) {
        close(fd);
        return NULL;
    }
    /* fileno() gives the descriptor (a cookie stream has none of its own):
     * programs such as isoinfo lseek and read it directly. Closing the
     * stream closes it through the cookie. */
    stream->_fileno = fd;
    return stream;
}

EXPORT FILE* fopen(const char* path, const char* mode)
{
    /* A null mode goes on to the next fopen, since open_stream searches the string at once. */
    if (mode && path_kind(AT_FDCWD, path) == NODE_SR) return open_stream(path, mode);
    static FILE* (*fn)(const char*, const char*);
    if (!fn) fn = next_symbol("fopen");
    return fn(path, mode);
}

EXPORT FILE* fopen64(const char* path, const char* mode)
{
    if (mode && path_kind(AT_FDCWD, path) == NODE_SR) return open_stream(path, mode);
    static FILE* (*fn)(const char*, const char*);
    if (!fn) fn = next_symbol("fopen64");
    return fn(path, mode);
}

/* A FILE cannot be turned into a cookie stream in place: the old one is
 * closed and the new one returned, and when it was one of the three
 * standard streams, that variable names the new one. */
static FILE* reopen_stream(const char* path, const char* mode, FILE* old)
{
    FILE* stream = open_stream(path, mode);
    if (!stream) return NULL;
    /* The variable is switched before the old stream is closed, so it never names a closed one.
       The new stream was opened while the old was still open, so its descriptor number differs
       from the old one's. */
    if (old == stdin) stdin = stream;
    else if (old == stdout) stdout = stream;
    else if (old == stderr) stderr = stream;
    if (old) fclose(old);
    return stream;
}

EXPORT FILE* freopen(const char* path, const char* mode, FILE* old)
{
    /* A null path, which asks freopen only for a change of mode, is left to the next definition. */
    if (mode && path && path_kind(AT_FDCWD, path) == NODE_SR) return reopen_stream(path, mode, old);
    static FILE* (*fn)(const char*, const char*, FILE*);
    if (!fn) fn = next_symbol("freopen");
    return fn(path, mode, old);
}

EXPORT FILE* freopen64(const char* path, const char* mode, FILE* old)
{
    if (mode && path && path_kind(AT_FDCWD, path) == NODE_SR) return reopen_stream(path, mode, old);
    static FILE* (*fn)(const char*, const char*, FILE*);
    if (!fn) fn = next_symbol("freopen64");
    return fn(path, mode, old);
}
