#!/bin/sh
# Installs what building, testing and running pcata need on Debian 12 (as root).
set -e
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    cmake g++ g++-multilib make clang-14 libclang-rt-14-dev libgtest-dev nlohmann-json3-dev libisofs-dev libcli11-dev \
    libssl-dev libreadline-dev xorriso qemu-system-x86 \
    sg3-utils libcdio-utils cdparanoia eject wodim dvd+rw-tools sdparm cdrdao genisoimage mt-st gnuplot-nox \
    nbdkit nbdkit-plugin-dev libnbd-bin qemu-utils e2fsprogs fuse3 \
    gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686 libunicorn-dev pkg-config help2man dpkg-dev >/dev/null

