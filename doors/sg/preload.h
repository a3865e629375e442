/* What the two halves of the SCSI generic door share (preload.c: the
 * interposed names, the nodes, the connection; ioctl.c: the CD-ROM ioctls
 * and the block node's reads). Nothing here is exported: the library is
 * built with -fvisibility=hidden. */
#ifndef PCATA_SG_PRELOAD_H
#define PCATA_SG_PRELOAD_H

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <pthread.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "protocol.h"

#define EXPORT __attribute__((visibility("default")))

/* What the door answers for the sg queries. */
#define SG_VERSION 30536       /* sg 3.5.36: keeps clients on the v3 header */
#define MAX_TRANSFER 0x10000   /* the driver's MaximumTransferLength */
#define SG_TABLESIZE 16
#define CD_BLOCK 2048
#define CD_MSF_OFFSET 150

/* Newer than the C library's <scsi/sg.h>. */
#ifndef SG_DXFER_UNKNOWN
#define SG_DXFER_UNKNOWN -5
#endif
#ifndef SG_FLAG_MMAP_IO
#define SG_FLAG_MMAP_IO 4
#endif

enum node_kind { NODE_NONE = 0, NODE_SG = 1, NODE_SR = 2, NODE_ST = 3, NODE_NST = 4, NODE_KINDS };
#define IS_TAPE(kind) ((kind) == NODE_ST || (kind) == NODE_NST)

/* The state of a descriptor: which node it is open on, where it stands. */
struct fd_state {
    unsigned char kind;
    uint64_t position; /* the block node's file offset */
};
#define MAX_FDS 4096
extern struct fd_state g_fds[MAX_FDS];
extern int g_reserved;      /* SG_SET_RESERVED_SIZE */
extern int g_timeout_ticks; /* SG_SET_TIMEOUT, in USER_HZ */

/* Whether [p, p + n) can be read and, with writable, written: asked of the
 * kernel, so that a bad pointer gives an answer instead of SIGSEGV. Yes
 * for n == 0. */
int memory_ok(const void* p, size_t n, int writable);

/* The node a path names (the node files, and the drive name when one is
 * claimed), and open as the interposed open does it. */
enum node_kind path_kind(int dirfd, const char* path);
int door_open(const char* path, int flags);

/* A request of a CDB the door builds itself; a direction only with data. */
void make_request(struct pcata_sg_request* request, const uint8_t* cdb, int cdb_len, int direction, uint32_t length);

/* One command through pcata. Returns 0 with the reply filled in, or an
 * errno. sense takes up to mx_sb_len bytes; data_in up to dxfer_len. */
int door_call(const struct pcata_sg_request* request, const void* data_out, void* data_in, unsigned char* sense,
              struct pcata_sg_reply* reply);
/* A command with a plain result: 0 good, EIO when it failed. */
int simple_command(const uint8_t* cdb, int cdb_len, int direction, void* data, uint32_t length,
                   struct pcata_sg_reply* reply_out, unsigned char* sense, uint8_t sense_room);
/* SG_IO with the v3 header: 0, or an errno. */
int sg_io(enum node_kind kind, sg_io_hdr_t* h);

/* The ioctls of a node (sg and CD-ROM). Positive: an errno. Zero or
 * negative: the ioctl's (negated) result. */
int door_ioctl(enum node_kind kind, unsigned long request, void* arg);
/* read/pread of the block node, and lseek on it, as read and lseek answer. */
ssize_t block_read(int fd, void* buffer, size_t count, uint64_t offset, int advance);
off64_t block_seek(int fd, off64_t offset, int whence);

/* The tape nodes (tape.c), as Linux's st answers. tape_open takes a
 * descriptor just opened on a node and returns it, or -1 with errno (the
 * descriptor then closed); tape_close returns an errno for close. */
int tape_open(int fd, int flags);
/* At start: tape descriptors inherited across exec (a shell's redirection). */
void tape_inherit(void);
int tape_close(int fd);
ssize_t tape_read(int fd, void* buffer, size_t count);
ssize_t tape_write(int fd, const void* buffer, size_t count);
int tape_ioctl(int fd, unsigned long request, void* arg);

#endif
