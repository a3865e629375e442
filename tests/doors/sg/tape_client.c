/* A program that uses the tape node as a careless or a careful caller
 * would, and prints what each call answered: "label=result", the result a
 * count or an errno name. Built by tape_tools_test.cpp and run in a session. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

/* A result of zero or more is printed as a number, and a negative one as the name of the errno its
   call left behind. The call must therefore be say's own argument or come directly before it, or
   another call could change errno first. */
static void say(const char* label, long result)
{
    if (result >= 0) {
        printf("%s=%ld\n", label, result);
        return;
    }
    /* Looked up before printf, which may itself set errno. A code outside this list prints as
       "other". */
    const char* name = errno == EFAULT ? "EFAULT" : errno == EBUSY ? "EBUSY" : errno == ENOSYS ? "ENOSYS"
                       : errno == ENOTTY ? "ENOTTY" : errno == ESPIPE ? "ESPIPE" : errno == EINVAL ? "EINVAL"
                       : errno == ENOMEM ? "ENOMEM" : errno == EIO ? "EIO" : errno == EBADF ? "EBADF" : "other";
    printf("%s=%s\n", label, name);
}

static int op(int fd, short code, int count)
{
    struct mtop m = {code, count};
    return ioctl(fd, MTIOCTOP, &m);
}

/* The calls form one sequence: each relies on the block mode and head position left by those
   before it, and the test compares the printed lines in this order. */
int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) return 2;
    /* Not null, yet inside the lowest page, which is normally unmapped, so a copy to or from it
       faults. */
    void* bad = (void*)16;
    char record[700], back[4096];
    for (int i = 0; i < (int)sizeof record; ++i) record[i] = (char)(i * 7 + 3);
    if (argc == 3) {
        /* "exit-open": one block written, then exit with the drive open. */
        int fd = open(argv[1], O_WRONLY);
        say("exit_open_write", write(fd, record, 512));
        return 0;
    }

    int fd = open(argv[1], O_RDWR);
    say("open", fd < 0 ? -1 : 0);
    say("second_open", open(argv[1], O_RDONLY));
    say("write_bad_buffer", write(fd, bad, 512));
    say("read_bad_buffer", read(fd, bad, 512));
    say("mtioctop_bad", ioctl(fd, MTIOCTOP, bad));
    say("mtiocget_bad", ioctl(fd, MTIOCGET, bad));
    say("mtiocpos_bad", ioctl(fd, MTIOCPOS, bad));
    say("unknown_op", op(fd, 999, 1));
    int unused = 0;
    say("unknown_ioctl", ioctl(fd, TCGETS, &unused));
    say("lseek", lseek(fd, 0, SEEK_SET));
    say("fixed_partial_block", write(fd, record, 100));
    /* Block length 0 selects variable mode, which the 700-byte record needs: 700 is not a multiple
       of 512. */
    say("setblk_0", op(fd, MTSETBLK, 0));
    say("write_below_smallest", write(fd, record, 1));
    say("write_record", write(fd, record, sizeof record));
    say("rewind", op(fd, MTREW, 1));
    /* The record is 700 bytes, so this read fails but still passes over it. The block number
       becomes 1, and the MTBSR below steps back to read the record whole. */
    say("read_short_buffer", read(fd, back, 100));
    struct mtget status;
    ioctl(fd, MTIOCGET, &status);
    say("blkno_after_long_record", status.mt_blkno);
    say("bsr", op(fd, MTBSR, 1));
    long got = read(fd, back, sizeof back);
    say("read_record", got);
    /* The length is compared first, so a failed or short read gives 0 without comparing stale
       bytes. */
    say("same_bytes", got == (long)sizeof record && memcmp(back, record, sizeof record) == 0);
    say("read_mark", read(fd, back, sizeof back));
    say("read_end_after_mark", read(fd, back, sizeof back));
    say("read_past_end", read(fd, back, sizeof back));
    close(fd);
    fd = open(argv[1], O_RDONLY);
    say("write_read_only_descriptor", write(fd, record, sizeof record));
    close(fd);
    return 0;
}
