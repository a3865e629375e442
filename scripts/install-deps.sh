#!/bin/sh
# Installs what building, testing and running pcata need on Debian 12 (as root).
set -e
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    cmake g++ g++-multilib make clang-14 libclang-rt-14-dev libgtest-dev libbenchmark-dev nlohmann-json3-dev \
    libssl-dev libreadline-dev xorriso qemu-system-x86 \
    sg3-utils libcdio-utils cdparanoia eject wodim dvd+rw-tools gnuplot-nox \
    nbdkit nbdkit-plugin-dev libnbd-bin qemu-utils e2fsprogs fuse3 \
    gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686 libunicorn-dev pkg-config help2man dpkg-dev >/dev/null

# Debian builds libbenchmark without NDEBUG (CMake build type "None"), so the
# library keeps its debug checks and prints "Library was built as DEBUG" in
# every benchmark run. The Debian source of the installed version is unpacked
# here and the build compiles it with NDEBUG (see PCATA_BENCHMARK_SOURCE in
# CMakeLists.txt). A private source list is used; the system's is not changed.
BENCHMARK_SOURCE=/usr/local/src/pcata-benchmark
BENCHMARK_VERSION=$(dpkg-query -W -f='${Version}' libbenchmark-dev)
if [ "$(cat "$BENCHMARK_SOURCE/.debian-version" 2>/dev/null)" != "$BENCHMARK_VERSION" ]; then
    work=$(mktemp -d)
    chmod 755 "$work"  # apt downloads as its own user
    mkdir -p "$work/lists/partial"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
        >"$work/sources.list"
    apt_src="-o Dir::Etc::SourceList=$work/sources.list -o Dir::Etc::SourceParts=/nonexistent -o Dir::State::Lists=$work/lists"
    # shellcheck disable=SC2086
    apt-get $apt_src update -qq
    # apt checks the files against the signed Sources index; dpkg-source
    # checks them again against the .dsc before unpacking.
    # shellcheck disable=SC2086
    (cd "$work" && apt-get $apt_src source --download-only -qq "benchmark=$BENCHMARK_VERSION" &&
        dpkg-source -x benchmark_*.dsc src >/dev/null)
    rm -rf "$BENCHMARK_SOURCE"
    mkdir -p "$(dirname "$BENCHMARK_SOURCE")"
    mv "$work/src" "$BENCHMARK_SOURCE"
    echo "$BENCHMARK_VERSION" >"$BENCHMARK_SOURCE/.debian-version"
    rm -rf "$work"
fi
