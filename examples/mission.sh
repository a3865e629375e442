#!/bin/sh
# The whole job, end to end on the simulator: a disk and a CD-ROM are
# discovered, read and written; mode pages are sensed and selected; the CD's
# block length changes to whole raw sectors; a tape is written and read back;
# the bus is reset; the card runs without its interrupt. Everything happens
# in a scratch folder, so the output is the same on every run.
#
#   examples/mission.sh [PCATA]     PCATA: the pcata program (default: pcata on PATH)
set -u
PCATA=${1:-${PCATA:-pcata}}
case $PCATA in /*) ;; */*) PCATA=$(pwd)/$PCATA ;; esac
EXAMPLES=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
cp "$EXAMPLES"/*.json .

# Runs pcata, shows the command, its output and a failing exit status.
run() {
    echo "\$ pcata $*"
    "$PCATA" "$@" 2>&1
    status=$?
    [ $status -ne 0 ] && echo "[exit status $status]"
    echo
}

# Data of known content: the sample CD-ROM's image and one of its files.
run mkiso sample.iso
"$PCATA" cat README.TXT > readme.txt

echo "### 1. An ATA disk without LBA: discovery, writes, reads, mode sense, verify"
echo
DISK="--machine legacy-disk.json --disk disk.img"
run $DISK --new --size 18550K info
run $DISK inquiry
run $DISK readcap
run $DISK write --lba 100 --infile sample.iso
run $DISK read --lba 100 --count 164 --outfile back.bin
cmp back.bin sample.iso && echo "back.bin holds the same bytes as sample.iso" && echo
run $DISK read --lba 164 --count 1 --chunk 512
run $DISK modesense
run $DISK verify --lba 0 --count 300
run $DISK copy --outfile disk-copy.img --no-progress
# The driver's rewritten geometry (50/14/52) exposes fewer sectors than the
# disk's own (100/7/53): the copy holds what the driver can reach.
cmp -n 18636800 disk-copy.img disk.img && echo "disk-copy.img holds the first 36400 sectors of disk.img" && echo

echo "### 2. A CD-ROM: discovery, the ISO 9660 volume, block lengths, mode pages"
echo
CD="--machine cdrom-fast-window.json"
run $CD info
run $CD ls
run $CD cat HELLO.TXT
run $CD modesense --page 0x2A
run $CD shell <<'SCRIPT'
# One session: the block length lasts from one command to the next.
modesense --six --page 1
read --lba 16 --count 1 --outfile pvd.bin
blocksize 2352
read --lba 16 --count 2 --outfile raw.bin
raw 28 00 00 00 00 10 00 00 01 00 --request 2352 --outfile raw16.bin
raw 28 00 00 00 00 10 00 00 01 00 --request 2048
read --lba 17 --count 1 --block-size 2048 --outfile term.bin
blocksize 512
modeselect 00 00 00 08 00 00 00 00 00 00 08 00
modeselect 00 00 00 08 00 00 00 00 00 00 08 00 01 06 00 05 00 00 00 00
modesense --page 1
read --lba 16 --count 1 --outfile pvd-again.bin
SCRIPT
od -A d -t x1 -N 16 raw.bin
cmp -n 2352 raw.bin raw16.bin && echo "raw16.bin is the first raw sector of raw.bin" && echo
cmp pvd.bin pvd-again.bin && echo "the volume descriptor reads the same before and after the raw reads" && echo
run $CD shell <<'SCRIPT'
# Media changes and a reset, as a class driver would see them.
tur
reset
tur
eject
tur
insert sample.iso
tur
tur
sense
SCRIPT

echo "### 3. A tape: files written and read back"
echo
TAPE="--machine tape-noint.json --tape tape.tap"
run $TAPE --new shell <<'SCRIPT'
tape write --pad readme.txt sample.iso
tape position
tape rewind
tape read --outfile file1.bin
tape read --outfile file2.bin
tape rewind
tape space 1 --filemarks
tape position
tape space --eod
tape filemarks 1
SCRIPT
# Fixed blocks: the first file comes back padded to a whole block.
cmp -n 209 file1.bin readme.txt && echo "file1.bin begins with readme.txt" && echo
cmp file2.bin sample.iso && echo "file2.bin holds the same bytes as sample.iso" && echo

echo "### 4. A bus reset on the disk"
echo
run $DISK reset
run $DISK --options nomult trace reset

echo "### 5. No interrupt: the poll timer drives every request"
echo
run --options noint info
run --options noint copy --outfile noint.iso --no-progress
cmp noint.iso sample.iso && echo "noint.iso holds the same bytes as sample.iso" && echo
run --options noint trace tur

echo "### 6. Mistakes get one line and a non-zero exit"
echo
run read --lba twelve
run --disk missing.img info
run raw 12 0
run --machine nonesuch.json info
echo '{"device": {"kind": "floppy"}}' > bad.json
run --machine bad.json info
run frobnicate
