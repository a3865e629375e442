#!/bin/sh
# Writes bench/hot-functions.txt: the functions a stream of 64 KiB requests
# runs (a CD-ROM read and a disk write through the driver, counted by
# callgrind), hottest first, as the section names -ffunction-sections gives
# them. The release build links them together, in this order (gold's
# --section-ordering-file), so that a request touches few pages of code.
#
#   scripts/hot-functions.sh [BUILD_DIR]     (default build/release)
set -e
cd "$(dirname "$0")/.."
build=${1:-build/release}
pcata="$build/pcata"
[ -x "$pcata" ] || { echo "no $pcata: build it first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 16777216 /dev/urandom >"$work/data.bin"
"$pcata" mkiso "$work/cd.iso" "$work/data.bin" >/dev/null
run() {  # NAME COMMAND...: the functions counted inside its bulk loops
    name=$1
    shift
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.$name" \
        --toggle-collect='*ReadBlocks*' --toggle-collect='*WriteBlocks*' "$@" >/dev/null 2>&1
}
run read "$pcata" --cdrom "$work/cd.iso" copy --outfile "$work/copy.iso" --no-progress
run write "$pcata" --disk "$work/disk.img" --new --size 16M copy --infile "$work/data.bin" --no-progress
# Functions of pcata itself (not of the shared libraries), by instructions:
# those of the read first (the path the benchmarks hold to the plain read,
# on as few pages as can be), then the ones only the write runs.
functions() {
    callgrind_annotate --threshold=100 "$work/cg.$1" | awk -v bin="$(basename "$pcata")" '
        /^ *[0-9,]+ +\(/ {
            for (i = 1; i <= NF; ++i) if ($i ~ /^\?\?\?:/ && $(NF) ~ ("/" bin "]$")) {
                n = $i; sub(/^\?\?\?:/, "", n); c = $1; gsub(",", "", c); print c, n
            }
        }' | sort -k1,1nr | awk '{ print ".text." $2 }'
}
{ functions read; functions write; } | awk '!seen[$0]++' >bench/hot-functions.txt
echo "wrote bench/hot-functions.txt: $(wc -l <bench/hot-functions.txt) functions"
