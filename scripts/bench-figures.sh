#!/bin/sh
# Regenerates the virtual-time figures docs/virtual-time-and-benchmarks.md shows: the table
# (bench/figures/virtual.txt), its data (virtual.dat) and the plot
# (virtual.png, made with gnuplot). Needs a built pcata:
#
#   scripts/bench-figures.sh [BUILD_DIR]     (default build/release)
set -eu
build=${1:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/bench/figures"
mkdir -p "$out"
"$build/pcata" bench --virtual-only --table "$out/virtual.dat" > "$out/virtual.txt"
gnuplot <<PLOT
set terminal pngcairo size 900,480 font ",10" noenhanced
set output "$out/virtual.png"
set title "64 KiB requests on the simulated card: share of the bus limit of each mode (virtual time)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set yrange [0:1.05]
set ytics 0.1
set grid ytics
set ylabel "share of the modelled bus limit"
set xtics rotate by -30
set bmargin 7
set key outside bottom center horizontal
set arrow from graph 0, first 0.9 to graph 1, first 0.9 nohead dashtype 2 lc rgb "gray40"
plot "$out/virtual.dat" using 3:xticlabels(1) title "READ(10), CD-ROM", "" using 4 title "WRITE(10), disk"
PLOT
echo "wrote $out/virtual.txt, $out/virtual.dat and $out/virtual.png"
