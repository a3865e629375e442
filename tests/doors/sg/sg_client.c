/* A client of the SCSI generic door for the tests: what sg3_utils and the
 * CD tools do not do on purpose (bad pointers, odd headers, forks beside
 * threads, every way of reading the block node). Plain C, built without
 * the sanitizers, so that the door's library can be preloaded into it.
 *
 *   sg_client headers NODE          one line "name errno" for each header
 *   sg_client fork NODE             threads in SG_IO loops, 40 forked children
 *   sg_client blockread NODE DIR    the block node read every way, into DIR
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef SG_FLAG_MMAP_IO
#define SG_FLAG_MMAP_IO 4
#endif

static const char* errno_name(int e)
{
    switch (e) {
    case 0: return "0";
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case EMSGSIZE: return "EMSGSIZE";
    case ENOSYS: return "ENOSYS";
    case EIO: return "EIO";
    case ENOMEM: return "ENOMEM";
    default: return strerror(e);
    }
}

static int sg_call(int fd, void* header)
{
    return ioctl(fd, SG_IO, header) == 0 ? 0 : errno;
}

/* A header for a 10-byte CDB: READ(10) or WRITE(10) of `blocks` 512-byte
 * blocks at lba, the LBA telling the cases apart in the door's log. */
static void rw10(sg_io_hdr_t* h, uint8_t* cdb, int write, uint32_t lba, uint16_t blocks, void* data, unsigned length)
{
    memset(h, 0, sizeof *h);
    const uint8_t c[10] = {write ? 0x2A : 0x28, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba,
                           0, (uint8_t)(blocks >> 8), (uint8_t)blocks, 0};
    memcpy(cdb, c, sizeof c);
    h->interface_id = 'S';
    h->cmdp = cdb;
    h->cmd_len = 10;
    h->dxfer_direction = write ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    h->dxferp = data;
    h->dxfer_len = length;
    h->timeout = 20000;
}

/* A page of memory that is not mapped, and one mapped read-only. */
static char* unmapped_page(void)
{
    const long page = sysconf(_SC_PAGESIZE);
    char* p = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(p, (size_t)page);
    return p;
}

static int headers(int fd)
{
    const long page = sysconf(_SC_PAGESIZE);
    /* Two pages, the second inaccessible: a buffer that starts 512 bytes
     * before it is good for its first 512 bytes only. */
    char* pair = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(pair + page, (size_t)page, PROT_NONE);
    char* edge = pair + page - 512;
    memset(pair, 0x5A, (size_t)page);
    char* readonly = mmap(NULL, (size_t)page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    static char buffer[1 << 16];
    static char big[32 << 20];
    uint8_t cdb[16];
    uint8_t sense[32];
    sg_io_hdr_t h;
    int version = 0;
#define CASE(name, setup, call)                              \
    do {                                                     \
        setup;                                               \
        printf("%s %s\n", name, errno_name(call));           \
        fflush(stdout);                                      \
    } while (0)
    CASE("null_header", (void)0, sg_call(fd, NULL));
    CASE("header_at_0x10", (void)0, sg_call(fd, (void*)0x10));
    CASE("header_unmapped", (void)0, sg_call(fd, unmapped_page()));
    CASE("cmdp_at_0x10", (rw10(&h, cdb, 0, 1, 1, buffer, 512), h.cmdp = (void*)0x10), sg_call(fd, &h));
    CASE("cmdp_null", (rw10(&h, cdb, 0, 2, 1, buffer, 512), h.cmdp = NULL), sg_call(fd, &h));
    CASE("cmd_len_0", (rw10(&h, cdb, 0, 3, 1, buffer, 512), h.cmd_len = 0), sg_call(fd, &h));
    CASE("cmd_len_1", (rw10(&h, cdb, 0, 4, 1, buffer, 512), h.cmd_len = 1), sg_call(fd, &h));
    CASE("cmd_len_5", (rw10(&h, cdb, 0, 5, 1, buffer, 512), h.cmd_len = 5), sg_call(fd, &h));
    CASE("cmd_len_17", (rw10(&h, cdb, 0, 6, 1, buffer, 512), h.cmd_len = 17), sg_call(fd, &h));
    CASE("cmd_len_255", (rw10(&h, cdb, 0, 7, 1, buffer, 512), h.cmd_len = 255), sg_call(fd, &h));
    CASE("read_unmapped", rw10(&h, cdb, 0, 8, 1, unmapped_page(), 512), sg_call(fd, &h));
    CASE("read_into_readonly", rw10(&h, cdb, 0, 9, 1, readonly, 512), sg_call(fd, &h));
    CASE("read_past_the_mapping", rw10(&h, cdb, 0, 10, 2, edge, 1024), sg_call(fd, &h));
    CASE("write_unmapped", rw10(&h, cdb, 1, 11, 1, unmapped_page(), 512), sg_call(fd, &h));
    CASE("write_past_the_mapping", rw10(&h, cdb, 1, 12, 2, edge, 1024), sg_call(fd, &h));
    CASE("sense_at_0x10", (rw10(&h, cdb, 0, 13, 1, buffer, 512), h.sbp = (void*)0x10, h.mx_sb_len = 32), sg_call(fd, &h));
    CASE("direction_0_with_data", (rw10(&h, cdb, 0, 14, 1, buffer, 512), h.dxfer_direction = 0), sg_call(fd, &h));
    CASE("direction_7_with_data", (rw10(&h, cdb, 0, 15, 1, buffer, 512), h.dxfer_direction = 7), sg_call(fd, &h));
    CASE("read_oversized", rw10(&h, cdb, 0, 16, 129, buffer, 129 * 512), sg_call(fd, &h));
    CASE("write_32_mib", rw10(&h, cdb, 1, 17, 65535, big, sizeof big), sg_call(fd, &h));
    CASE("mmap_io", (rw10(&h, cdb, 0, 18, 1, buffer, 512), h.flags = SG_FLAG_MMAP_IO), sg_call(fd, &h));
    CASE("iovec_at_0x10", (rw10(&h, cdb, 0, 19, 1, (void*)0x10, 512), h.iovec_count = 2), sg_call(fd, &h));
    CASE("interface_q", (rw10(&h, cdb, 0, 20, 1, buffer, 512), h.interface_id = 'Q'), sg_call(fd, &h));
    CASE("version_null", (void)0, ioctl(fd, SG_GET_VERSION_NUM, NULL) == 0 ? 0 : errno);
    CASE("version_readonly", (void)0, ioctl(fd, SG_GET_VERSION_NUM, readonly) == 0 ? 0 : errno);
    CASE("reserved_size_null", (void)0, ioctl(fd, SG_SET_RESERVED_SIZE, NULL) == 0 ? 0 : errno);
    /* The ones that run: TEST UNIT READY with direction 0 and no data (as
     * cdrdao sends it), a read with sense room, the version into memory
     * that is only readable as far as the call needs. */
    CASE("direction_0_without_data",
         (memset(&h, 0, sizeof h), memset(cdb, 0, 6), h.interface_id = 'S', h.cmdp = cdb, h.cmd_len = 6, h.dxfer_direction = 0),
         sg_call(fd, &h));
    CASE("read_with_sense", (rw10(&h, cdb, 0, 21, 1, buffer, 512), h.sbp = sense, h.mx_sb_len = sizeof sense), sg_call(fd, &h));
    CASE("version", (void)0, ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version >= 30000 ? 0 : EINVAL);
    /* A scatter list: three segments read what one buffer reads (blocks
     * 22-23), and three segments written as one (blocks 24-25). */
    {
        char one[1024], a[100], b[900], c[24];
        sg_iovec_t v[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
        rw10(&h, cdb, 0, 22, 2, v, sizeof one);
        h.iovec_count = 3;
        int e = sg_call(fd, &h);
        rw10(&h, cdb, 0, 22, 2, one, sizeof one);
        if (!e) e = sg_call(fd, &h);
        if (!e && (memcmp(one, a, sizeof a) || memcmp(one + 100, b, sizeof b) || memcmp(one + 1000, c, sizeof c))) e = EIO;
        printf("iovec_read %s\n", errno_name(e));
        memset(a, 'A', sizeof a), memset(b, 'B', sizeof b), memset(c, 'C', sizeof c);
        rw10(&h, cdb, 1, 24, 2, v, sizeof one);
        h.iovec_count = 3;
        printf("iovec_write %s\n", errno_name(sg_call(fd, &h)));
    }
#undef CASE
    return 0;
}

/* ------------------------------------------------------------------ fork beside threads */

static volatile int g_stop;
static int g_fd;

static int inquiry(int fd)
{
    uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36];
    sg_io_hdr_t h;
    memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    h.cmdp = cdb;
    h.cmd_len = 6;
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.dxferp = data;
    h.dxfer_len = sizeof data;
    h.timeout = 20000;
    return ioctl(fd, SG_IO, &h) == 0 && h.status == 0 && h.resid == 0 && (data[0] & 0x1F) <= 0x1F ? 0 : -1;
}

static void* loop(void* arg)
{
    (void)arg;
    while (!g_stop)
        if (inquiry(g_fd) != 0) return (void*)1;
    return NULL;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

static int forks(int fd)
{
    enum { kThreads = 4, kChildren = 40, kBoundSeconds = 30 };
    g_fd = fd;
    pthread_t threads[kThreads];
    for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, loop, NULL);
    pid_t children[kChildren];
    for (int i = 0; i < kChildren; ++i) {
        children[i] = fork();
        if (children[i] == 0) {
            int bad = 0;
            for (int j = 0; j < 3; ++j) bad |= inquiry(fd);
            _exit(bad ? 1 : 0);
        }
    }
    int ok = 0, failed = 0, hung = 0;
    const double deadline = now() + kBoundSeconds;
    for (int i = 0; i < kChildren; ++i) {
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(children[i], &status, WNOHANG)) == 0 && now() < deadline) usleep(10000);
        if (done == 0) {
            kill(children[i], SIGKILL);
            waitpid(children[i], &status, 0);
            ++hung;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++ok;
        } else {
            ++failed;
        }
    }
    g_stop = 1;
    int threads_failed = 0;
    for (int i = 0; i < kThreads; ++i) {
        void* r;
        pthread_join(threads[i], &r);
        threads_failed += r != NULL;
    }
    printf("children ok %d failed %d hung %d; threads failed %d\n", ok, failed, hung, threads_failed);
    return 0;
}

/* ------------------------------------------------------------------ the block node, every way */

static int save(const char* dir, const char* name, const void* data, size_t length)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "wb");
    if (!f) return -1;
    fwrite(data, 1, length, f);
    return fclose(f);
}

static int blockread(const char* node, const char* dir)
{
    static char data[1 << 20];
    /* fopen64, a seek, fread across block boundaries. */
    FILE* f = fopen64(node, "rb");
    if (!f) return perror("fopen64"), 1;
    size_t n = fseeko64(f, 3000, SEEK_SET) == 0 ? fread(data, 1, 100000, f) : 0;
    printf("fopen64 fileno %s\n", fileno(f) >= 0 ? "yes" : "no");
    save(dir, "fopen64", data, n);
    fclose(f);
    /* freopen onto stdin: the whole node through getchar's stream. */
    if (!freopen(node, "r", stdin)) return perror("freopen"), 1;
    n = fread(data, 1, sizeof data, stdin);
    save(dir, "freopen", data, n);
    /* fopen and fgets-style reading from the start. */
    f = fopen(node, "r");
    n = f ? fread(data, 1, 5000, f) : 0;
    save(dir, "fopen", data, n);
    if (f) fclose(f);
    const int fd = open(node, O_RDONLY);
    if (fd < 0) return perror("open"), 1;
    /* readv at the file position after a read, then preadv at an offset. */
    char a[700], b[2048], c[5];
    struct iovec v[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
    ssize_t got = read(fd, data, 100) == 100 ? readv(fd, v, 3) : -1;
    memcpy(data, a, sizeof a), memcpy(data + sizeof a, b, sizeof b), memcpy(data + sizeof a + sizeof b, c, sizeof c);
    save(dir, "readv", data, got > 0 ? (size_t)got : 0);
    printf("after readv at %lld\n", (long long)lseek(fd, 0, SEEK_CUR));
    got = preadv(fd, v, 3, 4096 + 17);
    memcpy(data, a, sizeof a), memcpy(data + sizeof a, b, sizeof b), memcpy(data + sizeof a + sizeof b, c, sizeof c);
    save(dir, "preadv", data, got > 0 ? (size_t)got : 0);
    uint64_t size = 0;
    const int size_error = ioctl(fd, BLKGETSIZE64, &size) == 0 ? 0 : errno;
    printf("BLKGETSIZE64 %s %llu\n", errno_name(size_error), (unsigned long long)size);
    printf("BLKGETSIZE64 NULL %s\n", errno_name(ioctl(fd, BLKGETSIZE64, NULL) == 0 ? 0 : errno));
    printf("read unmapped %s\n", errno_name(read(fd, unmapped_page(), 512) >= 0 ? 0 : errno));
    /* SG_IO on the block node over the adapter's limit: the block layer's EIO. */
    sg_io_hdr_t h;
    uint8_t cdb[10];
    rw10(&h, cdb, 0, 0, 64, data, 65536 + 2048);
    printf("SG_IO oversized %s\n", errno_name(sg_call(fd, &h)));
    /* The CD-ROM ioctls' arguments, and the buffer a packet points to. */
    printf("CDROMREADTOCENTRY NULL %s\n", errno_name(ioctl(fd, CDROMREADTOCENTRY, NULL) == 0 ? 0 : errno));
    printf("CDROM_SEND_PACKET NULL %s\n", errno_name(ioctl(fd, CDROM_SEND_PACKET, NULL) == 0 ? 0 : errno));
    struct cdrom_generic_command packet;
    memset(&packet, 0, sizeof packet);
    packet.cmd[0] = 0x12;
    packet.cmd[4] = 36;
    packet.buffer = (unsigned char*)unmapped_page();
    packet.buflen = 36;
    packet.data_direction = CGC_DATA_READ;
    printf("CDROM_SEND_PACKET unmapped %s\n", errno_name(ioctl(fd, CDROM_SEND_PACKET, &packet) == 0 ? 0 : errno));
    packet.buffer = (unsigned char*)data;
    printf("CDROM_SEND_PACKET %s %.5s\n", errno_name(ioctl(fd, CDROM_SEND_PACKET, &packet) == 0 ? 0 : errno), data + 8);
    close(fd);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    if (strcmp(argv[1], "blockread") == 0) return argc == 4 ? blockread(argv[2], argv[3]) : 2;
    const int fd = open(argv[2], O_RDWR);
    if (fd < 0) return perror(argv[2]), 1;
    if (strcmp(argv[1], "headers") == 0) return headers(fd);
    if (strcmp(argv[1], "fork") == 0) return forks(fd);
    return 2;
}
