/* The SCSI generic door's tape half: two files that look like Linux's st
 * nodes (char 9:0 rewinds at close, 9:128 does not), whose read, write,
 * close and magnetic-tape ioctls become the READ(6), WRITE(6), WRITE
 * FILEMARKS, SPACE and REWIND that st would send, with st's answers: one
 * record per read in variable-block mode, whole blocks in fixed-block
 * mode, a file mark read as one read of 0 bytes, a file mark written at
 * the close that follows writing, the file and block numbers st counts.
 *
 * st keeps that state in the kernel for every process that opens the
 * drive; here each process of the session is its own copy of the door, so
 * the state lives in the no-rewind node's file, read before and written
 * after every operation. Only one open of the drive at a time, as st: a
 * second one (another process, or the same) gets EBUSY. No lock is held
 * while a command travels: the open file's flock only says who has the
 * drive, and a forked child shares it as it shares st's open file. */
#include "tape.h" /* first: through preload.h it sets _GNU_SOURCE */

#include <dirent.h>
#include <linux/mtio.h>
#include <sys/file.h>
#include <sys/syscall.h>

static int g_state_fd = -1; /* open while this process has the drive; holds its flock */
static pid_t g_opener;      /* the process that opened it: the one that releases it */

static ssize_t raw_pread(int fd, void* data, size_t length, off_t at) { return syscall(SYS_pread64, fd, data, length, at); }
static ssize_t raw_pwrite(int fd, const void* data, size_t length, off_t at)
{
    return syscall(SYS_pwrite64, fd, data, length, at);
}
static int raw_close(int fd) { return (int)syscall(SYS_close, fd); }

static const char* state_path(void)
{
    const char* path = getenv(PCATA_NST_NODE_ENV);
    return path && *path ? path : getenv(PCATA_ST_NODE_ENV);
}

void tape_fresh_state(struct tape_state* s)
{
    memset(s, 0, sizeof *s);
    s->magic = STATE_MAGIC;
    s->block_size = -1; /* the drive's own, once known */
}

static void load_state(struct tape_state* s)
{
    if (g_state_fd < 0 || raw_pread(g_state_fd, s, sizeof *s, 0) != (ssize_t)sizeof *s || s->magic != STATE_MAGIC)
        tape_fresh_state(s);
}

static void save_state(const struct tape_state* s)
{
    if (g_state_fd >= 0) (void)raw_pwrite(g_state_fd, s, sizeof *s, 0);
}

/* ------------------------------------------------------------------ the caller's memory */

/* Copies that cannot fault: the caller's side is checked first (as every
 * pointer the door is handed), so a bad pointer is EFAULT before anything
 * is sent. */
static int copy_in(void* to, const void* from, size_t length)
{
    if (!memory_ok(from, length, 0)) return EFAULT;
    if (length) memcpy(to, from, length);
    return 0;
}

static int copy_out(void* to, const void* from, size_t length)
{
    if (!memory_ok(to, length, 1)) return EFAULT;
    if (length) memcpy(to, from, length);
    return 0;
}

/* A buffer that a read will fill: checked writable (by writing back what
 * it holds) before the tape moves, as st pins the pages first. */
static int check_writable(void* buffer, size_t length, uint8_t* scratch)
{
    int error = copy_in(scratch, buffer, length);
    return error ? error : copy_out(buffer, scratch, length);
}

/* ------------------------------------------------------------------ the nodes */

static int is_tape_fd(int fd)
{
    return fd >= 0 && fd < MAX_FDS && (g_fds[fd].kind == NODE_ST || g_fds[fd].kind == NODE_NST);
}

static int other_tape_fd(int fd)
{
    for (int i = 0; i < MAX_FDS; ++i)
        if (i != fd && is_tape_fd(i)) return 1;
    return 0;
}

/* The ready check of every read, write and positioning operation. */
static int not_ready(const struct tape_state* s)
{
    if (s->ready) return 0;
    return s->no_medium ? ENOMEDIUM : EIO;
}

/* A fixed-block read that stopped at a file mark left the head past it
 * while the caller has not yet been told of it. An operation that moves
 * on treats the mark as passed; one that stays (a write, a record space,
 * a close on the no-rewind node, a status) first goes back before it, as
 * st does. */
static int settle(struct tape_state* s, int moving_on)
{
    if (s->eof != EOF_FM_HIT) return 0;
    if (moving_on) {
        if (s->fileno >= 0) s->fileno++;
        s->blkno = 0;
        s->eof = EOF_FM;
        return 0;
    }
    struct tape_sense sense;
    int result = tape_space(1, -1, &sense);
    if (result) {
        if (s->fileno >= 0) s->fileno++;
        s->blkno = 0;
        s->eof = EOF_FM;
        return tape_failure(result);
    }
    s->eof = EOF_NONE;
    return 0;
}

static int write_marks(struct tape_state* s, int32_t count)
{
    if (s->write_protected) return EACCES;
    struct tape_sense sense;
    int result = tape_simple(0x10, 0, (uint32_t)count, &sense);
    s->writing = 0;
    if (result == 0) {
        if (s->fileno >= 0) s->fileno += count;
        s->blkno = 0;
        s->eof = EOF_NONE;
        return 0;
    }
    if (result > 0 && s->fileno >= 0) s->fileno += count - tape_undone(&sense);
    if (result > 0 && (sense.flags & SENSE_EOM)) s->eof = EOF_EOM;
    return tape_failure(result);
}

static int rewind_tape(struct tape_state* s)
{
    struct tape_sense sense;
    int result = tape_simple(0x01, 0, 0, &sense);
    if (result) return tape_failure(result);
    s->fileno = s->blkno = 0;
    s->eof = EOF_NONE;
    return 0;
}

/* Called for a descriptor just opened on a tape node: st's checks at open.
 * Returns the descriptor, or -1 with errno (the descriptor closed). */
int tape_open(int fd, int flags)
{
    int error = 0;
    struct tape_state s;
    if (g_state_fd >= 0 || other_tape_fd(fd)) {
        error = EBUSY;
        goto refused;
    }
    const char* path = state_path();
    g_state_fd = path ? (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC) : -1;
    if (g_state_fd < 0) {
        error = ENXIO;
        goto refused;
    }
    if (flock(g_state_fd, LOCK_EX | LOCK_NB) != 0) {
        error = EBUSY;
        goto release;
    }
    g_opener = getpid();
    load_state(&s);
    error = tape_probe_drive(&s);
    if (!error && !s.ready && !(flags & O_NONBLOCK)) error = s.no_medium ? ENOMEDIUM : EIO;
    if (!error && s.ready && s.write_protected && (flags & O_ACCMODE) != O_RDONLY) error = EROFS;
    if (error) goto release;
    s.writing = 0;
    s.opener = (int32_t)g_opener;
    save_state(&s);
    return fd;
release:
    raw_close(g_state_fd);
    g_state_fd = -1;
refused:
    g_fds[fd].kind = NODE_NONE;
    raw_close(fd);
    errno = error;
    return -1;
}

/* Called before a tape descriptor is closed. The last one closed by the
 * process that opened the drive writes the file mark that ends what was
 * written, and on the rewinding node rewinds. Returns an errno for close. */
int tape_close(int fd)
{
    if (other_tape_fd(fd) || g_state_fd < 0) return 0;
    int error = 0;
    if (getpid() == g_opener) {
        struct tape_state s;
        load_state(&s);
        const int rewinding = g_fds[fd].kind == NODE_ST;
        if (s.ready) {
            if (s.writing)
                error = write_marks(&s, 1);
            else if (!rewinding)
                error = settle(&s, 0);
            if (rewinding) {
                int e = rewind_tape(&s);
                if (!error) error = e;
            }
        }
        s.writing = 0;
        s.opener = 0;
        save_state(&s);
    }
    raw_close(g_state_fd);
    g_state_fd = -1;
    return error;
}

/* A program started with a tape descriptor open (`tar -cf - . >$PCATA_NST`)
 * reads and writes through it; the process that opened it keeps the drive
 * and releases it at its own close, as the last close of st's file does. */
void tape_inherit(void)
{
    struct stat64 nodes[2];
    const char* paths[2] = {getenv(PCATA_ST_NODE_ENV), getenv(PCATA_NST_NODE_ENV)};
    int known = 0;
    for (int i = 0; i < 2; ++i) {
        nodes[i].st_ino = 0;
        if (paths[i] && *paths[i] && syscall(SYS_newfstatat, AT_FDCWD, paths[i], &nodes[i], 0) == 0) known = 1;
    }
    if (!known) return;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    const int own = dirfd(dir);
    int found = 0;
    for (struct dirent* e; (e = readdir(dir)) != NULL;) {
        const int fd = atoi(e->d_name);
        struct stat64 st;
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == own || fd >= MAX_FDS || syscall(SYS_fstat, fd, &st) != 0)
            continue;
        for (int i = 0; i < 2; ++i)
            if (nodes[i].st_ino && st.st_dev == nodes[i].st_dev && st.st_ino == nodes[i].st_ino) {
                g_fds[fd].kind = i == 0 ? NODE_ST : NODE_NST;
                found = 1;
            }
    }
    closedir(dir);
    const char* path = state_path();
    if (!found || !path) return;
    g_state_fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC);
    /* The opener itself, now another program (a shell's exec): it keeps
     * the drive, its lock taken again (the old one went with the exec). */
    struct tape_state s;
    load_state(&s);
    g_opener = s.opener == (int32_t)getpid() && flock(g_state_fd, LOCK_EX | LOCK_NB) == 0 ? getpid() : 0;
}

/* A process that exits with the drive open releases it as its close would. */
__attribute__((destructor)) static void tape_exit(void)
{
    if (g_state_fd < 0 || getpid() != g_opener) return;
    for (int i = 0; i < MAX_FDS; ++i)
        if (is_tape_fd(i)) {
            tape_close(i);
            return;
        }
}

static int access_mode(int fd) { return fcntl(fd, F_GETFL) & O_ACCMODE; }

/* ------------------------------------------------------------------ read */

/* One variable-length record into data (up to length bytes). Returns the
 * bytes read, or -errno. */
static ssize_t read_record(struct tape_state* s, uint8_t* data, uint32_t length)
{
    /* SILI: a shorter record is no error, so that it arrives with GOOD and
     * its length; the caller sees what st without SILI shows. */
    uint8_t cdb[6];
    tape_cdb6(cdb, 0x08, 0x02, length);
    uint32_t got = 0;
    struct tape_sense sense;
    int result = tape_command(cdb, 6, PCATA_SG_IN, NULL, data, length, &got, &sense);
    if (result < 0) return result;
    if (result == 0) {
        if (s->blkno >= 0) s->blkno++;
        s->eof = EOF_NONE;
        return got;
    }
    if (sense.present && (sense.flags & SENSE_FMK)) {
        if (s->fileno >= 0) s->fileno++;
        s->blkno = 0;
        s->eof = EOF_FM;
        return 0;
    }
    if (sense.present && (sense.flags & SENSE_ILI) && sense.valid && sense.info < 0) {
        /* Longer than asked: st passes over it and says so. */
        if (s->blkno >= 0) s->blkno++;
        s->eof = EOF_NONE;
        return -ENOMEM;
    }
    s->blkno = -1;
    if (sense.present && sense.key == KEY_BLANK_CHECK) {
        /* The end of the data: a read of 0 right after a mark, else an error. */
        const int after_mark = s->eof == EOF_FM;
        s->eof = EOF_EOD;
        return after_mark ? 0 : -EIO;
    }
    return -EIO;
}

/* Whole blocks in fixed-block mode, up to count of them into data. A run
 * that ends early (a mark, the end of data, a block of another length)
 * comes back as CHECK CONDITION without its data: the blocks before the
 * stop are then read again from where they start, and the head put where
 * st leaves it. Returns the blocks read, or -errno. */
static ssize_t read_blocks(struct tape_state* s, uint8_t* data, uint32_t count)
{
    const uint32_t size = (uint32_t)s->block_size;
    uint8_t cdb[6];
    tape_cdb6(cdb, 0x08, 0x01, count);
    uint32_t got = 0;
    struct tape_sense sense;
    int result = tape_command(cdb, 6, PCATA_SG_IN, NULL, data, count * size, &got, &sense);
    if (result < 0) return result;
    if (result == 0) {
        if (s->blkno >= 0) s->blkno += (int32_t)count;
        s->eof = EOF_NONE;
        return count;
    }
    const int mark = sense.present && (sense.flags & SENSE_FMK);
    const int end = sense.present && sense.key == KEY_BLANK_CHECK;
    const int wrong_length = sense.present && (sense.flags & SENSE_ILI);
    if (!(mark || end || wrong_length) || !sense.valid || sense.info < 0 || (uint32_t)sense.info > count) {
        s->blkno = -1;
        return -EIO;
    }
    const uint32_t done = count - (uint32_t)sense.info;
    uint32_t here = 0;
    int error = 0;
    if (done > 0 || wrong_length) error = tape_read_position(&here);
    /* The head is past the mark or the wrong block; not moved at the end of data. */
    const uint32_t start = here - done - (end ? 0 : 1);
    if (!error && done > 0) {
        error = tape_locate(start);
        if (!error) {
            tape_cdb6(cdb, 0x08, 0x01, done);
            result = tape_command(cdb, 6, PCATA_SG_IN, NULL, data, done * size, &got, &sense);
            if (result || got != done * size) error = tape_failure(result);
        }
        if (!error && (mark || end)) error = tape_locate(here);
    }
    if (!error && wrong_length) error = tape_locate(start + done); /* back before it, as st */
    if (error) {
        s->blkno = -1;
        return -error;
    }
    if (s->blkno >= 0) s->blkno += (int32_t)done;
    if (wrong_length) return done ? (ssize_t)done : -EIO;
    if (end) {
        const int after_mark = s->eof == EOF_FM && done == 0;
        s->eof = EOF_EOD;
        if (done) return done;
        s->blkno = -1;
        return after_mark ? 0 : -EIO;
    }
    /* A mark: told now when nothing came before it, else at the next read. */
    if (done) {
        s->eof = EOF_FM_HIT;
        return done;
    }
    if (s->fileno >= 0) s->fileno++;
    s->blkno = 0;
    s->eof = EOF_FM;
    return 0;
}

ssize_t tape_read(int fd, void* buffer, size_t count)
{
    if (access_mode(fd) == O_WRONLY) {
        errno = EBADF;
        return -1;
    }
    struct tape_state s;
    load_state(&s);
    ssize_t result = 0;
    uint8_t* chunk = NULL;
    int error = not_ready(&s);
    if (error || count == 0) goto out;
    if (s.block_size && count % (size_t)s.block_size) {
        error = EINVAL; /* whole blocks only */
        goto out;
    }
    s.writing = 0;
    if (s.eof == EOF_FM_HIT) {
        /* The mark a fixed-block read stopped at. */
        if (s.fileno >= 0) s.fileno++;
        s.blkno = 0;
        s.eof = EOF_FM;
        goto out;
    }
    chunk = malloc(MAX_TRANSFER);
    if (!chunk) {
        error = ENOMEM;
        goto out;
    }
    if (s.block_size == 0) {
        /* One record, however long the buffer: no record is longer than the
         * drive's largest block. */
        const uint32_t length = count < (size_t)s.max_block ? (uint32_t)count : (uint32_t)s.max_block;
        error = check_writable(buffer, length, chunk);
        if (error) goto out;
        result = read_record(&s, chunk, length);
        if (result < 0) {
            error = (int)-result;
            result = 0;
        } else {
            error = copy_out(buffer, chunk, (size_t)result);
            if (error) result = 0;
        }
        goto out;
    }
    const uint32_t size = (uint32_t)s.block_size;
    const size_t per_request = MAX_TRANSFER / size;
    size_t total = 0;
    while (total < count) {
        size_t blocks = (count - total) / size;
        if (blocks > per_request) blocks = per_request;
        if (blocks == 0) break; /* never: a read is whole blocks */
        uint8_t* to = (uint8_t*)buffer + total;
        error = check_writable(to, blocks * size, chunk);
        if (error) break;
        ssize_t got = read_blocks(&s, chunk, (uint32_t)blocks);
        if (got < 0) {
            error = (int)-got;
            break;
        }
        error = copy_out(to, chunk, (size_t)got * size);
        if (error) break;
        total += (size_t)got * size;
        if ((size_t)got < blocks || s.eof == EOF_FM || s.eof == EOF_EOD) break;
    }
    /* What arrived before an error is the answer; the error comes next time. */
    if (total) error = 0;
    result = (ssize_t)total;
out:
    free(chunk);
    save_state(&s);
    if (error) {
        errno = error;
        return -1;
    }
    return result;
}

/* ------------------------------------------------------------------ write */

ssize_t tape_write(int fd, const void* buffer, size_t count)
{
    if (access_mode(fd) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    struct tape_state s;
    load_state(&s);
    uint8_t* chunk = NULL;
    size_t total = 0;
    int error = not_ready(&s);
    if (error || count == 0) goto out;
    if (s.write_protected) {
        error = EACCES;
        goto out;
    }
    if (s.block_size ? count % (size_t)s.block_size != 0
                     : count < (size_t)s.min_block || count > (size_t)s.max_block) {
        error = EINVAL;
        goto out;
    }
    chunk = malloc(MAX_TRANSFER);
    if (!chunk) {
        error = ENOMEM;
        goto out;
    }
    error = settle(&s, 0);
    if (error) goto out;
    const uint32_t size = s.block_size ? (uint32_t)s.block_size : (uint32_t)count;
    const size_t per_request = s.block_size ? MAX_TRANSFER / size : 1;
    while (total < count) {
        size_t blocks = (count - total) / size;
        if (blocks > per_request) blocks = per_request;
        if (blocks == 0) break; /* never: a write is whole blocks */
        const uint32_t length = (uint32_t)(blocks * size);
        error = copy_in(chunk, (const uint8_t*)buffer + total, length);
        if (error) break;
        uint8_t cdb[6];
        tape_cdb6(cdb, 0x0A, s.block_size ? 0x01 : 0x00, s.block_size ? (uint32_t)blocks : length);
        uint32_t moved = 0;
        struct tape_sense sense;
        int result = tape_command(cdb, 6, PCATA_SG_OUT, chunk, NULL, length, &moved, &sense);
        s.writing = 1;
        s.eof = EOF_NONE;
        if (result == 0) {
            if (s.blkno >= 0) s.blkno += (int32_t)blocks;
            total += length;
            continue;
        }
        if (result > 0 && sense.present && (sense.flags & SENSE_EOM || sense.key == KEY_VOLUME_OVERFLOW)) {
            /* The end of the medium: the blocks that went out count. */
            uint32_t written = s.block_size && sense.valid && sense.info >= 0 && (uint32_t)sense.info <= blocks
                                   ? (uint32_t)(blocks - (uint32_t)sense.info)
                                   : 0;
            if (s.blkno >= 0) s.blkno += (int32_t)written;
            total += (size_t)written * (s.block_size ? size : 0);
            s.eof = EOF_EOM;
            error = ENOSPC;
        } else if (result > 0 && sense.present && sense.key == KEY_DATA_PROTECT) {
            error = EACCES;
        } else {
            s.blkno = -1;
            error = tape_failure(result);
        }
        break;
    }
    if (total) error = 0;
out:
    free(chunk);
    save_state(&s);
    if (error) {
        errno = error;
        return -1;
    }
    return (ssize_t)total;
}

/* ------------------------------------------------------------------ ioctls */

static int load_unload(struct tape_state* s, int load)
{
    struct tape_sense sense;
    uint8_t cdb[6] = {0x1B, 0, 0, 0, (uint8_t)(load ? 1 : 0), 0};
    int result = tape_command(cdb, 6, PCATA_SG_NONE, NULL, NULL, 0, NULL, &sense);
    if (result) return tape_failure(result);
    s->fileno = s->blkno = 0;
    s->eof = EOF_NONE;
    s->ready = (uint8_t)load;
    return 0;
}

/* MTIOCTOP: st's operations on the state s. */
static int tape_op(struct tape_state* s, int op, int count)
{
    static const int kMovesOn[] = {MTREW, MTOFFL, MTUNLOAD, MTEOM, MTFSF, MTBSF, MTSEEK, MTLOAD};
    if (op == MTSETBLK) {
        if (count < 0 || (count && (count < s->min_block || count > s->max_block))) return EINVAL;
        /* The driver keeps a mode parameter list's block descriptor to
         * itself: the drive can be told no other length than its own. */
        if (count && count != s->drive_block) return EIO;
        s->block_size = count;
        return 0;
    }
    if (op != MTLOAD) {
        int error = not_ready(s);
        if (error) return error;
    }
    int moving_on = 0;
    for (size_t i = 0; i < sizeof kMovesOn / sizeof kMovesOn[0]; ++i) moving_on |= kMovesOn[i] == op;
    /* A read that stopped at a mark without telling: the mark counts as
     * passed for what moves on. */
    if (s->eof == EOF_FM_HIT && moving_on) {
        if (op == MTFSF || op == MTEOM) count -= 1;
        if (op == MTBSF) count += 1;
    }
    int error = settle(s, moving_on);
    if (error) return error;
    /* What was written ends with a mark before the head leaves it. */
    if (s->writing && (op == MTREW || op == MTOFFL || op == MTUNLOAD || op == MTSEEK || op == MTBSF)) {
        error = write_marks(s, 1);
        if (error) return error;
        if (op == MTBSF) count++;
    }
    if (op != MTNOP) s->writing = 0;
    if ((op == MTFSF || op == MTBSF || op == MTFSR || op == MTBSR || op == MTWEOF) && (count < 0 || count > 0x7FFFFF))
        return EINVAL;
    struct tape_sense sense;
    int result;
    switch (op) {
    case MTNOP: return 0;
    case MTREW: return rewind_tape(s);
    case MTOFFL:
    case MTUNLOAD: return load_unload(s, 0);
    case MTLOAD: return load_unload(s, 1);
    case MTWEOF: return write_marks(s, count);
    case MTFSF:
    case MTBSF: {
        const int32_t signed_count = op == MTFSF ? count : -count;
        result = tape_space(1, signed_count, &sense);
        if (result < 0) return -result;
        if (result == 0) {
            if (s->fileno >= 0) s->fileno += signed_count;
            /* Before a mark, the block number in its file is not known. */
            s->blkno = op == MTFSF ? 0 : -1;
            s->eof = op == MTFSF ? EOF_FM : EOF_NONE;
            return 0;
        }
        const int32_t passed = count - tape_undone(&sense);
        if (s->fileno >= 0) s->fileno += op == MTFSF ? passed : -passed;
        s->blkno = op == MTFSF ? -1 : 0;
        s->eof = sense.present && sense.key == KEY_BLANK_CHECK ? EOF_EOD : EOF_NONE;
        return EIO;
    }
    case MTFSR:
    case MTBSR: {
        const int32_t signed_count = op == MTFSR ? count : -count;
        result = tape_space(0, signed_count, &sense);
        if (result < 0) return -result;
        if (result == 0) {
            if (s->blkno >= 0) s->blkno += signed_count;
            s->eof = EOF_NONE;
            return 0;
        }
        if (sense.present && (sense.flags & SENSE_FMK)) {
            /* Stopped past a mark: in the next file going forward, at the
             * end of the previous one going back. */
            if (s->fileno >= 0) s->fileno += op == MTFSR ? 1 : -1;
            s->blkno = op == MTFSR ? 0 : -1;
            s->eof = op == MTFSR ? EOF_FM : EOF_NONE;
        } else {
            const int32_t passed = count - tape_undone(&sense);
            if (s->blkno >= 0) s->blkno += op == MTFSR ? passed : -passed;
            s->eof = sense.present && sense.key == KEY_BLANK_CHECK ? EOF_EOD : EOF_NONE;
        }
        return EIO;
    }
    case MTEOM:
        /* st spaces file marks until the end of data: the files passed are counted. */
        result = tape_space(1, 0x7FFFFF, &sense);
        if (result < 0) return -result;
        if (result == 0 || !sense.present || sense.key != KEY_BLANK_CHECK) {
            s->fileno = s->blkno = -1;
            return result ? EIO : 0;
        }
        if (s->fileno >= 0) s->fileno += 0x7FFFFF - tape_undone(&sense);
        s->blkno = -1;
        s->eof = EOF_EOD;
        return 0;
    case MTSEEK:
        if (count < 0) return EINVAL;
        error = tape_locate((uint32_t)count);
        s->fileno = s->blkno = count == 0 && !error ? 0 : -1;
        s->eof = EOF_NONE;
        return error;
    default: return ENOSYS;
    }
}

/* MTIOCGET: st's status word. */
static void tape_status(const struct tape_state* s, struct mtget* m)
{
    memset(m, 0, sizeof *m);
    m->mt_type = MT_ISSCSI2;
    m->mt_dsreg = (long)((((unsigned long)s->block_size << MT_ST_BLKSIZE_SHIFT) & MT_ST_BLKSIZE_MASK) |
                         (((unsigned long)s->density << MT_ST_DENSITY_SHIFT) & MT_ST_DENSITY_MASK));
    m->mt_fileno = s->fileno;
    m->mt_blkno = s->blkno;
    unsigned long g = 0;
    if (s->write_protected) g |= GMT_WR_PROT(0xFFFFFFFFul);
    if (s->blkno == 0) g |= s->fileno == 0 ? GMT_BOT(0xFFFFFFFFul) : GMT_EOF(0xFFFFFFFFul);
    if (s->eof == EOF_EOM) g |= GMT_EOT(0xFFFFFFFFul);
    if (s->eof == EOF_EOD) g |= GMT_EOD(0xFFFFFFFFul);
    if (s->ready) g |= GMT_ONLINE(0xFFFFFFFFul);
    if (s->no_medium) g |= GMT_DR_OPEN(0xFFFFFFFFul);
    /* st buffers fixed-block writes and reports them at once. */
    if (s->block_size) g |= GMT_IM_REP_EN(0xFFFFFFFFul);
    m->mt_gstat = (long)g;
}

/* Positive: an errno. Zero or negative: the ioctl's (negated) result. */
int tape_ioctl(int fd, unsigned long request, void* arg)
{
    enum node_kind kind = (enum node_kind)g_fds[fd].kind;
    if (request != MTIOCTOP && request != MTIOCGET && request != MTIOCPOS) return door_ioctl(kind, request, arg);
    struct tape_state s;
    load_state(&s);
    int error = 0;
    if (request == MTIOCTOP) {
        struct mtop op;
        error = copy_in(&op, arg, sizeof op);
        if (!error) error = tape_op(&s, op.mt_op, op.mt_count);
    } else if (request == MTIOCGET) {
        struct mtget m;
        /* Checked first: a status must not move the head for a caller that cannot take it. */
        error = check_writable(arg, sizeof m, (uint8_t*)&m);
        if (!error && s.ready) error = settle(&s, 0);
        tape_status(&s, &m);
        if (!error) error = copy_out(arg, &m, sizeof m);
    } else {
        struct mtpos p;
        uint32_t block = 0;
        error = check_writable(arg, sizeof p, (uint8_t*)&p);
        if (!error) error = not_ready(&s);
        if (!error) error = tape_read_position(&block);
        p.mt_blkno = (long)block;
        if (!error) error = copy_out(arg, &p, sizeof p);
    }
    save_state(&s);
    return error;
}
