#!/bin/sh
# Fails when bench/hot-functions.txt has gone stale: fewer than nine in ten of
# the functions it lists are still functions of BINARY (renamed or removed
# ones are laid out nowhere, and the request path spreads over more pages).
#
#   scripts/check-hot-functions.sh BINARY [LIST]
set -e
binary=$1
list=${2:-$(dirname "$0")/../bench/hot-functions.txt}
symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
nm "$binary" | awk '{ print $NF }' | sort -u >"$symbols"
listed=$(grep -c . "$list")
missing=$(sed 's/^\.text\.//' "$list" | sort -u | comm -23 - "$symbols")
missing_count=$(printf '%s' "$missing" | grep -c . || true)
found=$((listed - missing_count))
echo "$found of $listed hot functions are in $binary"
if [ $((found * 10)) -lt $((listed * 9)) ]; then
    echo "no longer there:"
    printf '%s\n' "$missing"
    echo "bench/hot-functions.txt is stale: run scripts/hot-functions.sh on a release build"
    exit 1
fi
