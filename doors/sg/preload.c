/* The SCSI generic door: preloaded into a tool run by `pcata sg`, it makes
 * two empty files look like a Linux sg character device (21:0) and a
 * CD-ROM block device (11:0), and carries every command sent through them
 * to pcata over a Unix socket. It adds no device behaviour of its own.
 *
 * This file holds the interposed names, the node table, the connection and
 * SG_IO; ioctl.c turns the CD-ROM ioctls and the block node's reads into
 * the CDBs the kernel's CD-ROM and block layers would send. Only the
 * interposed names are exported (everything else is static or hidden by
 * -fvisibility=hidden). */
#include "preload.h"

#include <sys/syscall.h>

/* ------------------------------------------------------------------ real calls */

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open2_fn)(const char*, int);
typedef int (*openat2_fn)(int, const char*, int);
typedef int (*close_fn)(int);
typedef int (*dup_fn)(int);
typedef int (*dup2_fn)(int, int);
typedef int (*dup3_fn)(int, int, int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef off_t (*lseek_fn)(int, off_t, int);
typedef off64_t (*lseek64_fn)(int, off64_t, int);
typedef int (*fstatat_fn)(int, const char*, struct stat64*, int);
typedef int (*fstat_fn)(int, struct stat64*);
typedef int (*statx_fn)(int, const char*, int, unsigned, struct statx*);

static void* real(const char* name)
{
    void* p = dlsym(RTLD_NEXT, name);
    if (!p) abort();
    return p;
}

#define REAL(type, name) ((type)real(name))

static int real_fstatat(int dirfd, const char* path, struct stat64* st, int flags)
{
    static fstatat_fn fn;
    if (!fn) fn = REAL(fstatat_fn, "fstatat64");
    return fn(dirfd, path, st, flags);
}

static int real_fstat(int fd, struct stat64* st)
{
    static fstat_fn fn;
    if (!fn) fn = REAL(fstat_fn, "fstat64");
    return fn(fd, st);
}

static int real_close(int fd)
{
    static close_fn fn;
    if (!fn) fn = REAL(close_fn, "close");
    return fn(fd);
}

/* ------------------------------------------------------------------ the nodes */

struct node_id {
    int known;
    dev_t dev;
    ino_t ino;
};
static struct node_id g_nodes[NODE_KINDS];

struct fd_state g_fds[MAX_FDS];
int g_reserved = 32768;  /* SG_SET_RESERVED_SIZE */
int g_timeout_ticks = 60 * 100;  /* SG_SET_TIMEOUT, in USER_HZ */

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

/* The drive name claimed for a node, the node's file, and the minor number
 * the name carries (sr5: 5). */
static const char* g_drive_name;
static const char* g_drive_file;
static enum node_kind g_drive_kind;
static unsigned g_drive_minor;

static const char* learn_node(enum node_kind kind, const char* env)
{
    const char* path = getenv(env);
    struct stat64 st;
    if (!path || !*path || real_fstatat(AT_FDCWD, path, &st, 0) != 0) return NULL;
    g_nodes[kind].known = 1;
    g_nodes[kind].dev = st.st_dev;
    g_nodes[kind].ino = st.st_ino;
    return path;
}

static void learn_drive_name(const char* sg_file, const char* sr_file)
{
    const char* name = getenv(PCATA_SG_DRIVE_ENV);
    if (!name || name[0] != '/') return;
    const char* base = strrchr(name, '/') + 1;
    /* /dev/sgN names the generic node; any other name the block node,
     * which a disk has not: its generic node then. */
    const int generic = strncmp(base, "sg", 2) == 0 || !sr_file;
    g_drive_kind = generic ? NODE_SG : NODE_SR;
    g_drive_file = generic ? sg_file : sr_file;
    if (!g_drive_file) return;
    const char* digits = base + strlen(base);
    while (digits > base && digits[-1] >= '0' && digits[-1] <= '9') --digits;
    g_drive_minor = (unsigned)strtoul(digits, NULL, 10) & 0xFF;
    g_drive_name = name;
}

/* The file behind a path: the node's file for the claimed drive name. */
static const char* node_file(const char* path)
{
    return g_drive_name && path && strcmp(path, g_drive_name) == 0 ? g_drive_file : path;
}

static void lock_for_fork(void);
static void unlock_after_fork(void);
static void reset_in_child(void);

__attribute__((constructor)) static void door_init(void)
{
    const char* sg = learn_node(NODE_SG, PCATA_SG_NODE_ENV);
    const char* sr = learn_node(NODE_SR, PCATA_SR_NODE_ENV);
    learn_node(NODE_ST, PCATA_ST_NODE_ENV);
    learn_node(NODE_NST, PCATA_NST_NODE_ENV);
    learn_drive_name(sg, sr);
    tape_inherit();
    /* A fork while another thread is in the middle of a request: the child
     * gets the lock free and no share in the parent's connection. */
    pthread_atfork(lock_for_fork, unlock_after_fork, reset_in_child);
}

static enum node_kind node_of(dev_t dev, ino_t ino)
{
    for (int k = NODE_SG; k < NODE_KINDS; ++k)
        if (g_nodes[k].known && g_nodes[k].dev == dev && g_nodes[k].ino == ino) return (enum node_kind)k;
    return NODE_NONE;
}

static enum node_kind fd_kind(int fd)
{
    return fd >= 0 && fd < MAX_FDS ? (enum node_kind)g_fds[fd].kind : NODE_NONE;
}

/* What stat says about a node: the device, not the empty file behind it. */
static void dress_stat(struct stat64* st)
{
    enum node_kind kind = node_of(st->st_dev, st->st_ino);
    if (kind == NODE_NONE) return;
    st->st_mode = (kind == NODE_SR ? S_IFBLK : S_IFCHR) | (st->st_mode & 07777);
    const unsigned minor = kind == g_drive_kind ? g_drive_minor : kind == NODE_NST ? 128 : 0;
    st->st_rdev = kind == NODE_SG ? makedev(21, minor) : kind == NODE_SR ? makedev(11, minor) : makedev(9, minor);
    st->st_size = 0;
    st->st_blocks = 0;
}

static void track(int fd)
{
    struct stat64 st;
    if (fd < 0 || fd >= MAX_FDS || real_fstat(fd, &st) != 0) return;
    g_fds[fd].kind = (unsigned char)node_of(st.st_dev, st.st_ino);
    g_fds[fd].position = 0;
}

static void untrack(int fd)
{
    if (fd >= 0 && fd < MAX_FDS) g_fds[fd].kind = NODE_NONE;
}

static void copy_track(int from, int to)
{
    if (to < 0 || to >= MAX_FDS) return;
    g_fds[to] = from >= 0 && from < MAX_FDS ? g_fds[from] : (struct fd_state){0, 0};
}

/* ------------------------------------------------------------------ the socket */

static int g_socket = -1;
static pid_t g_socket_pid;

/* send and recv, not write and read: a descriptor the tool closed and
 * reused for a file fails with ENOTSOCK instead of taking the bytes, and a
 * server gone away raises no SIGPIPE in the tool. */
static int full_write(int fd, const void* data, size_t length)
{
    const char* p = data;
    while (length) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        length -= (size_t)n;
    }
    return 0;
}

static int full_read(int fd, void* data, size_t length)
{
    char* p = data;
    while (length) {
        ssize_t n = recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        length -= (size_t)n;
    }
    return 0;
}

static int connect_server(void)
{
    const char* path = getenv(PCATA_SG_SOCKET_ENV);
    if (!path) return -1;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) return -1;
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        real_close(fd);
        return -1;
    }
    return fd;
}

static void lock_for_fork(void) { pthread_mutex_lock(&g_lock); }
static void unlock_after_fork(void) { pthread_mutex_unlock(&g_lock); }
static void reset_in_child(void)
{
    if (g_socket >= 0) real_close(g_socket);
    g_socket = -1;
    pthread_mutex_unlock(&g_lock);
}

/* ------------------------------------------------------------------ the caller's memory */

/* Access rights go by pages: one byte of every page the range touches is
 * read (and written back, for writable) through process_vm_readv/writev on
 * this process, which answer EFAULT where a plain access would fault. */
#define PROBE_PAGES 64

static int probe_with_pipe(char* const* pages, size_t count, int writable)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    int ok = 1;
    for (size_t i = 0; i < count && ok; ++i) {
        char byte;
        ok = syscall(SYS_write, fds[1], pages[i], 1) == 1 && syscall(SYS_read, fds[0], &byte, 1) == 1;
        if (ok && writable)
            ok = syscall(SYS_write, fds[1], &byte, 1) == 1 && syscall(SYS_read, fds[0], pages[i], 1) == 1;
    }
    real_close(fds[0]);
    real_close(fds[1]);
    return ok;
}

int memory_ok(const void* p, size_t n, int writable)
{
    if (n == 0) return 1;
    const uintptr_t start = (uintptr_t)p;
    if (start + n < start) return 0;
    static uintptr_t page;
    if (!page) page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t first = start & ~(page - 1), end = start + n;
    const int saved = errno;
    int ok = 1;
    for (uintptr_t at = first; at < end && ok;) {
        char bytes[PROBE_PAGES];
        char* pages[PROBE_PAGES];
        struct iovec local = {bytes, 0}, remote[PROBE_PAGES];
        size_t count = 0;
        for (; count < PROBE_PAGES && at < end; ++count, at += page) {
            pages[count] = (char*)(at < start ? start : at);
            remote[count] = (struct iovec){pages[count], 1};
        }
        local.iov_len = count;
        const pid_t self = getpid();
        ssize_t moved = process_vm_readv(self, &local, 1, remote, count, 0);
        if (moved < 0 && (errno == ENOSYS || errno == EPERM)) {
            ok = probe_with_pipe(pages, count, writable);  /* no process_vm_* here (seccomp) */
            continue;
        }
        ok = moved == (ssize_t)count;
        if (ok && writable) ok = process_vm_writev(self, &local, 1, remote, count, 0) == (ssize_t)count;
    }
    errno = saved;
    return ok;
}

/* One command through pcata. Returns 0 with the reply filled in, or an
 * errno. sense takes up to mx_sb_len bytes; data_in up to dxfer_len. */
int door_call(const struct pcata_sg_request* request, const void* data_out, void* data_in, unsigned char* sense,
              struct pcata_sg_reply* reply)
{
    int result = EIO;
    pthread_mutex_lock(&g_lock);
    for (int attempt = 0; attempt < 2; ++attempt) {
        /* A child after fork gets its own connection: one stream per process
         * keeps requests and replies from interleaving. */
        if (g_socket >= 0 && g_socket_pid != getpid()) {
            real_close(g_socket);
            g_socket = -1;
        }
        if (g_socket < 0) {
            g_socket = connect_server();
            g_socket_pid = getpid();
            if (g_socket < 0) break;
        }
        int sent = full_write(g_socket, request, sizeof *request) == 0 &&
                   (request->direction != PCATA_SG_OUT || full_write(g_socket, data_out, request->dxfer_len) == 0);
        if (sent && full_read(g_socket, reply, sizeof *reply) == 0 && reply->magic == PCATA_SG_MAGIC &&
            reply->sb_len_wr <= request->mx_sb_len && reply->data_len <= request->dxfer_len &&
            (reply->sb_len_wr == 0 || full_read(g_socket, sense, reply->sb_len_wr) == 0) &&
            (reply->data_len == 0 || full_read(g_socket, data_in, reply->data_len) == 0)) {
            result = reply->error;
            break;
        }
        /* The connection broke (closed by the tool, or a stale one): once
         * more. A number the tool has since reused is not ours to close. */
        if (errno != ENOTSOCK && errno != EBADF) real_close(g_socket);
        g_socket = -1;
        if (sent) break;  /* the command may have run: do not send it twice */
    }
    pthread_mutex_unlock(&g_lock);
    return result;
}

/* A request of a CDB the door builds itself; a direction only with data. */
void make_request(struct pcata_sg_request* request, const uint8_t* cdb, int cdb_len, int direction, uint32_t length)
{
    memset(request, 0, sizeof *request);
    request->magic = PCATA_SG_MAGIC;
    request->cdb_len = (uint8_t)cdb_len;
    memcpy(request->cdb, cdb, (size_t)cdb_len);
    request->direction = (uint8_t)(length ? direction : PCATA_SG_NONE);
    request->dxfer_len = length;
}

/* A command with a plain result: 0 good, EIO when it failed. */
int simple_command(const uint8_t* cdb, int cdb_len, int direction, void* data, uint32_t length,
                   struct pcata_sg_reply* reply_out, unsigned char* sense, uint8_t sense_room)
{
    struct pcata_sg_request request;
    make_request(&request, cdb, cdb_len, direction, length);
    request.mx_sb_len = sense ? sense_room : 0;
    unsigned char scratch[1];
    struct pcata_sg_reply reply;
    /* Only a command that sends data reads the buffer. */
    const void* data_out = direction == PCATA_SG_OUT ? data : NULL;
    int error = door_call(&request, data_out, data, sense ? sense : scratch, &reply);
    if (reply_out) *reply_out = reply;
    if (error) return error;
    if (reply.status || reply.host_status) return EIO;
    return 0;
}

/* ------------------------------------------------------------------ SG_IO */

#define SENSE_BUFFER_SIZE 96 /* the most sense a Linux host keeps */
#define MAX_IOVECS 1024        /* UIO_MAXIOV */

/* The segments of a scatter list, checked, and how many bytes of them the
 * transfer takes (the list cut to dxfer_len). 0, or an errno. */
static int take_iovecs(const sg_io_hdr_t* h, int to_device, sg_iovec_t** out, uint32_t* length)
{
    if (h->iovec_count > MAX_IOVECS) return EINVAL;
    const size_t size = (size_t)h->iovec_count * sizeof(sg_iovec_t);
    if (!memory_ok(h->dxferp, size, 0)) return EFAULT;
    sg_iovec_t* v = malloc(size);
    if (!v) return ENOMEM;
    memcpy(v, h->dxferp, size);
    uint64_t total = 0;
    for (unsigned i = 0; i < h->iovec_count; ++i) {
        uint64_t part = v[i].iov_len;
        if (total + part > h->dxfer_len) part = h->dxfer_len - total;
        v[i].iov_len = (size_t)part;
        if (!memory_ok(v[i].iov_base, v[i].iov_len, !to_device)) {
            free(v);
            return EFAULT;
        }
        total += part;
    }
    if (total == 0) {
        free(v);
        return EINVAL;
    }
    *out = v;
    *length = (uint32_t)total;
    return 0;
}

static void scatter(const sg_iovec_t* v, unsigned count, const uint8_t* data, uint32_t length)
{
    for (unsigned i = 0; i < count && length; ++i) {
        const size_t part = v[i].iov_len < length ? v[i].iov_len : length;
        memcpy(v[i].iov_base, data, part);
        data += part;
        length -= (uint32_t)part;
    }
}

/* Refusals follow Linux's sg: a header or buffer that cannot be reached is
 * EFAULT, a missing or mis-sized CDB EMSGSIZE, and nothing reaches the
 * device before every check has passed. */
int sg_io(enum node_kind kind, sg_io_hdr_t* user)
{
    sg_io_hdr_t h;
    if (!memory_ok(user, sizeof h, 1)) return EFAULT;
    memcpy(&h, user, sizeof h);
    if (h.interface_id != 'S') return ENOSYS;
    if (h.flags & SG_FLAG_MMAP_IO) return EINVAL; /* the node cannot be mapped */
    if (!h.cmdp || h.cmd_len < 6 || h.cmd_len > 16) return EMSGSIZE;
    struct pcata_sg_request request;
    memset(&request, 0, sizeof request);
    request.magic = PCATA_SG_MAGIC;
    request.cdb_len = h.cmd_len;
    if (!memory_ok(h.cmdp, h.cmd_len, 0)) return EFAULT;
    memcpy(request.cdb, h.cmdp, h.cmd_len);
    request.timeout_ms = h.timeout;
    request.direction = PCATA_SG_NONE;
    /* The direction counts only when there is data to move. */
    if (h.dxfer_len) switch (h.dxfer_direction) {
        case SG_DXFER_NONE: break;
        case SG_DXFER_TO_DEV: request.direction = PCATA_SG_OUT; break;
        case SG_DXFER_FROM_DEV:
        case SG_DXFER_TO_FROM_DEV:
        case SG_DXFER_UNKNOWN: request.direction = PCATA_SG_IN; break;
        default: return EINVAL;
        }
    const int to_device = request.direction == PCATA_SG_OUT;
    sg_iovec_t* segments = NULL;
    uint32_t length = 0;
    if (request.direction != PCATA_SG_NONE) {
        /* Over the adapter's limit: sg's mapping of the buffer refuses it
         * with EINVAL, the block layer's SG_IO (the block node) with EIO. */
        const int too_large = kind == NODE_SR ? EIO : EINVAL;
        if (h.iovec_count) {
            const int error = take_iovecs(&h, to_device, &segments, &length);
            if (error) return error;
            if (length > MAX_TRANSFER) {
                free(segments);
                return too_large;
            }
        } else {
            if (h.dxfer_len > MAX_TRANSFER) return too_large;
            length = h.dxfer_len;
            if (!memory_ok(h.dxferp, length, !to_device)) return EFAULT;
        }
    }
    request.dxfer_len = length;
    unsigned char sense_scratch[SENSE_BUFFER_SIZE];
    unsigned sense_room = h.sbp ? (h.mx_sb_len < SENSE_BUFFER_SIZE ? h.mx_sb_len : SENSE_BUFFER_SIZE) : 0;
    if (!memory_ok(h.sbp, sense_room, 1)) {
        free(segments);
        return EFAULT;
    }
    request.mx_sb_len = (uint8_t)sense_room;
    /* A scatter list travels through one buffer of its own. */
    uint8_t* data = h.dxferp;
    if (segments) {
        data = malloc(length);
        if (!data) {
            free(segments);
            return ENOMEM;
        }
        if (to_device) {
            uint32_t at = 0;
            for (unsigned i = 0; i < h.iovec_count && at < length; ++i) {
                memcpy(data + at, segments[i].iov_base, segments[i].iov_len);
                at += (uint32_t)segments[i].iov_len;
            }
        }
    }
    struct pcata_sg_reply reply;
    int error = door_call(&request, data, data, h.sbp ? h.sbp : sense_scratch, &reply);
    if (segments) {
        if (!error && !to_device) scatter(segments, h.iovec_count, data, reply.data_len);
        free(data);
        free(segments);
    }
    if (error) return error;
    h.status = reply.status;
    h.masked_status = (unsigned char)((reply.status >> 1) & 0x7F);
    h.msg_status = 0;
    h.sb_len_wr = reply.sb_len_wr;
    h.host_status = reply.host_status;
    h.driver_status = reply.driver_status;
    h.resid = reply.resid;
    h.duration = reply.duration_ms;
    h.info = (reply.status || reply.host_status || reply.driver_status) ? SG_INFO_CHECK : SG_INFO_OK;
    memcpy(user, &h, sizeof h);
    return 0;
}

/* ------------------------------------------------------------------ interposed names */

static int after_open(int fd)
{
    if (fd >= 0) track(fd);
    return fd;
}

/* The node files are plain files: flags that make sense only for a
 * device (or would fail on the file system holding them) are dropped. */
static int node_flags(int flags) { return flags & ~(O_DIRECT | O_TRUNC | O_CREAT | O_EXCL); }

enum node_kind path_kind(int dirfd, const char* path)
{
    struct stat64 st;
    path = node_file(path);
    return path && real_fstatat(dirfd, path, &st, 0) == 0 ? node_of(st.st_dev, st.st_ino) : NODE_NONE;
}

static int do_openat(int dirfd, const char* path, int flags, mode_t mode)
{
    static openat_fn fn;
    if (!fn) fn = REAL(openat_fn, "openat64");
    if (path_kind(dirfd, path) != NODE_NONE) flags = node_flags(flags);
    int fd = after_open(fn(dirfd, node_file(path), flags, mode));
    return fd >= 0 && IS_TAPE(fd_kind(fd)) ? tape_open(fd, flags) : fd;
}

int door_open(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }

#define OPEN_MODE(flags, mode)                          \
    mode_t mode = 0;                                    \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {            \
        va_list ap;                                     \
        va_start(ap, flags);                            \
        mode = va_arg(ap, mode_t);                      \
        va_end(ap);                                     \
    }

EXPORT int open(const char* path, int flags, ...)
{
    OPEN_MODE(flags, mode)
    return do_openat(AT_FDCWD, path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...)
{
    OPEN_MODE(flags, mode)
    return do_openat(AT_FDCWD, path, flags, mode);
}

EXPORT int openat(int dirfd, const char* path, int flags, ...)
{
    OPEN_MODE(flags, mode)
    return do_openat(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...)
{
    OPEN_MODE(flags, mode)
    return do_openat(dirfd, path, flags, mode);
}

/* tar opens its archive with creat. */
EXPORT int creat(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
EXPORT int creat64(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

EXPORT int __open_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
EXPORT int __open64_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
EXPORT int __openat_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }
EXPORT int __openat64_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }

EXPORT int close(int fd)
{
    const int tape_error = IS_TAPE(fd_kind(fd)) ? tape_close(fd) : 0;
    untrack(fd);
    if (fd == g_socket && g_socket_pid == getpid()) g_socket = -1;
    const int r = real_close(fd);
    if (r == 0 && tape_error) {
        errno = tape_error;
        return -1;
    }
    return r;
}

EXPORT int dup(int fd)
{
    static dup_fn fn;
    if (!fn) fn = REAL(dup_fn, "dup");
    int copy = fn(fd);
    if (copy >= 0) copy_track(fd, copy);
    return copy;
}

EXPORT int dup2(int fd, int to)
{
    static dup2_fn fn;
    if (!fn) fn = REAL(dup2_fn, "dup2");
    int copy = fn(fd, to);
    if (copy >= 0 && copy != fd && IS_TAPE(fd_kind(to))) tape_close(to); /* closed by the call */
    if (copy >= 0 && copy != fd) copy_track(fd, copy);
    return copy;
}

EXPORT int dup3(int fd, int to, int flags)
{
    static dup3_fn fn;
    if (!fn) fn = REAL(dup3_fn, "dup3");
    int copy = fn(fd, to, flags);
    if (copy >= 0 && IS_TAPE(fd_kind(to))) tape_close(to); /* closed by the call */
    if (copy >= 0) copy_track(fd, copy);
    return copy;
}

EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    enum node_kind kind = fd_kind(fd);
    if (kind == NODE_NONE) {
        static ioctl_fn fn;
        if (!fn) fn = REAL(ioctl_fn, "ioctl");
        return fn(fd, request, arg);
    }
    int result = IS_TAPE(kind) ? tape_ioctl(fd, request, arg) : door_ioctl(kind, request, arg);
    if (result > 0) {
        errno = result;
        return -1;
    }
    return -result;
}

EXPORT ssize_t read(int fd, void* buffer, size_t count)
{
    enum node_kind kind = fd_kind(fd);
    if (kind == NODE_SR) return block_read(fd, buffer, count, g_fds[fd].position, 1);
    if (IS_TAPE(kind)) return tape_read(fd, buffer, count);
    if (kind == NODE_SG) {
        errno = EINVAL;  /* the old sg_header interface is not carried */
        return -1;
    }
    static read_fn fn;
    if (!fn) fn = REAL(read_fn, "read");
    return fn(fd, buffer, count);
}

EXPORT ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (fd_kind(fd) == NODE_SR) return offset < 0 ? (errno = EINVAL, -1) : block_read(fd, buffer, count, (uint64_t)offset, 0);
    typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
    static pread_fn fn;
    if (!fn) fn = REAL(pread_fn, "pread");
    return fn(fd, buffer, count, offset);
}

EXPORT ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    if (fd_kind(fd) == NODE_SR) return offset < 0 ? (errno = EINVAL, -1) : block_read(fd, buffer, count, (uint64_t)offset, 0);
    typedef ssize_t (*pread64_fn)(int, void*, size_t, off64_t);
    static pread64_fn fn;
    if (!fn) fn = REAL(pread64_fn, "pread64");
    return fn(fd, buffer, count, offset);
}

EXPORT ssize_t write(int fd, const void* buffer, size_t count)
{
    enum node_kind kind = fd_kind(fd);
    if (IS_TAPE(kind)) return tape_write(fd, buffer, count);
    if (kind != NODE_NONE) {
        errno = kind == NODE_SR ? EROFS : EINVAL;
        return -1;
    }
    static write_fn fn;
    if (!fn) fn = REAL(write_fn, "write");
    return fn(fd, buffer, count);
}

EXPORT off_t lseek(int fd, off_t offset, int whence)
{
    if (IS_TAPE(fd_kind(fd))) return (errno = ESPIPE, -1); /* st does not seek */
    if (fd_kind(fd) == NODE_SR) return (off_t)block_seek(fd, offset, whence);
    static lseek_fn fn;
    if (!fn) fn = REAL(lseek_fn, "lseek");
    return fn(fd, offset, whence);
}

EXPORT off64_t lseek64(int fd, off64_t offset, int whence)
{
    if (IS_TAPE(fd_kind(fd))) return (errno = ESPIPE, -1); /* st does not seek */
    if (fd_kind(fd) == NODE_SR) return block_seek(fd, offset, whence);
    static lseek64_fn fn;
    if (!fn) fn = REAL(lseek64_fn, "lseek64");
    return fn(fd, offset, whence);
}

/* The stat family: every exported name, old (__xstat) and new. */
static int stat_at(int dirfd, const char* path, void* st, int flags)
{
    int r = real_fstatat(dirfd, node_file(path), st, flags);
    if (r == 0) dress_stat(st);
    return r;
}

static int stat_fd(int fd, void* st)
{
    int r = real_fstat(fd, st);
    if (r == 0) dress_stat(st);
    return r;
}

EXPORT int stat(const char* path, struct stat* st) { return stat_at(AT_FDCWD, path, st, 0); }
EXPORT int stat64(const char* path, struct stat64* st) { return stat_at(AT_FDCWD, path, st, 0); }
EXPORT int lstat(const char* path, struct stat* st) { return stat_at(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
EXPORT int lstat64(const char* path, struct stat64* st) { return stat_at(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
EXPORT int fstat(int fd, struct stat* st) { return stat_fd(fd, st); }
EXPORT int fstat64(int fd, struct stat64* st) { return stat_fd(fd, st); }
EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) { return stat_at(dirfd, path, st, flags); }
EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) { return stat_at(dirfd, path, st, flags); }
EXPORT int __xstat(int ver, const char* path, struct stat* st) { (void)ver; return stat_at(AT_FDCWD, path, st, 0); }
EXPORT int __xstat64(int ver, const char* path, struct stat64* st) { (void)ver; return stat_at(AT_FDCWD, path, st, 0); }
EXPORT int __lxstat(int ver, const char* path, struct stat* st)
{
    (void)ver;
    return stat_at(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}
EXPORT int __lxstat64(int ver, const char* path, struct stat64* st)
{
    (void)ver;
    return stat_at(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}
EXPORT int __fxstat(int ver, int fd, struct stat* st) { (void)ver; return stat_fd(fd, st); }
EXPORT int __fxstat64(int ver, int fd, struct stat64* st) { (void)ver; return stat_fd(fd, st); }
EXPORT int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags)
{
    (void)ver;
    return stat_at(dirfd, path, st, flags);
}
EXPORT int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags)
{
    (void)ver;
    return stat_at(dirfd, path, st, flags);
}

EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st)
{
    static statx_fn fn;
    if (!fn) fn = REAL(statx_fn, "statx");
    int r = fn(dirfd, node_file(path), flags, mask, st);
    if (r != 0) return r;
    dev_t dev = makedev(st->stx_dev_major, st->stx_dev_minor);
    enum node_kind kind = node_of(dev, st->stx_ino);
    if (kind == NODE_NONE) return r;
    st->stx_mode = (uint16_t)((kind == NODE_SR ? S_IFBLK : S_IFCHR) | (st->stx_mode & 07777));
    st->stx_rdev_major = kind == NODE_SG ? 21 : kind == NODE_SR ? 11 : 9;
    st->stx_rdev_minor = kind == g_drive_kind ? g_drive_minor : kind == NODE_NST ? 128 : 0;
    st->stx_size = 0;
    st->stx_blocks = 0;
    return r;
}
