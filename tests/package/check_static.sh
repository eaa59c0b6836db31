#!/usr/bin/env bash
# Builds libtavin as a static library (BUILD_SHARED_LIBS=OFF), installs it
# into a scratch prefix and links the C example (examples/convert.c; the
# consumer of these tests where there is none) against it, once with
# find_package and once with pkg-config --static: the program needs no
# libtavin.so and runs. Then the same with a host that vendors tavin with
# add_subdirectory and asks for the static library with TAVIN_STATIC.
# usage: check_static.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

quietly() {
    "$@" >"$work/log" 2>&1 || { cat "$work/log"; echo "FAIL: $*"; exit 1; }
}
if [ -f "$source_dir/examples/convert.c" ]; then
    program=$source_dir/examples/convert.c
    /usr/bin/python3 -c "
import sys; sys.path.insert(0, '$source_dir/tests/win32')
from fixtures import make_tiff
open('$work/source.tif', 'wb').write(make_tiff(64, 48, rows_per_strip=5))"
    # convert SOURCE OUTPUT: a JPEG with its Exif block.
    run_program() {
        "$1" "$work/source.tif" "$work/out.jpg" &&
            [ "$(head -c 4 "$work/out.jpg" | od -An -tx1 | tr -d ' ')" = ffd8ffe1 ]
    }
else
    program=$source_dir/tests/package/consumer.c
    # consumer WORKDIR SOURCE: the calls up to the scene; the source need only exist.
    printf 'II*\0' >"$work/source.tif"
    run_program() { "$1" "$work" "$work/source.tif"; }
fi
# The consumer is statically linked to tavin: no libtavin in what it needs,
# the six functions in the program itself (local: the static objects keep
# their hidden visibility).
check_program() {
    local binary=$1
    if readelf -d "$binary" | grep -c 'NEEDED.*libtavin' >/dev/null; then
        echo "FAIL: $binary needs a shared libtavin"
        exit 1
    fi
    nm "$binary" | grep -c ' [Tt] Tavin_Create$' >/dev/null || { echo "FAIL: $binary lacks Tavin_Create"; exit 1; }
    run_program "$binary" || { echo "FAIL: $binary did not run as it should"; exit 1; }
}

quietly cmake -S "$source_dir" -B "$work/build" -DBUILD_SHARED_LIBS=OFF -DCMAKE_BUILD_TYPE=Release \
    -DTAVIN_BUILD_TESTS=OFF -DTAVIN_BUILD_TOOLS=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix"
quietly cmake --build "$work/build" -j"$jobs"
quietly cmake --install "$work/build"
libdir=$(find "$work/prefix" -name libtavin.a -printf '%h\n' | head -n1)
[ -n "$libdir" ] || { echo "FAIL: no libtavin.a installed"; exit 1; }
[ -z "$(find "$work/prefix" -name 'libtavin.so*')" ] || { echo "FAIL: a static build installed libtavin.so"; exit 1; }

quietly cmake -S "$source_dir/tests/package/find_package" -B "$work/fp" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DTAVIN_PROGRAM_SOURCE="$program"
quietly cmake --build "$work/fp"
check_program "$work/fp/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
quietly cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/consumer-pc" "$program" \
    $(pkg-config --static --cflags --libs tavin)
check_program "$work/consumer-pc"

quietly cmake -S "$source_dir/tests/package/vendored" -B "$work/vendored" -DTAVIN_SOURCE_DIR="$source_dir" \
    -DTAVIN_STATIC=ON -DTAVIN_PROGRAM_SOURCE="$program"
quietly cmake --build "$work/vendored" -j"$jobs"
check_program "$work/vendored/host"
echo "static libtavin: $(basename "$program") linked by find_package, pkg-config --static and add_subdirectory"
