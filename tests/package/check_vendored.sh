#!/usr/bin/env bash
# Builds a host project that vendors tavin with add_subdirectory, with CLI11
# and GoogleTest hidden from find_package as on a machine without them and
# no build type given, and runs the host against the library it built. The
# host's install holds only the host; with TAVIN_INSTALL=ON it holds
# tavin's library and header too.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

quietly() {
    "$@" >"$work/log" 2>&1 || { cat "$work/log"; echo "FAIL: $*"; exit 1; }
}
configure() {
    quietly cmake -S "$source_dir/tests/package/vendored" -B "$work/build" -DTAVIN_SOURCE_DIR="$source_dir" \
        -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@"
}
configure
# grep reads the whole listing: with -q it could stop at the match and the
# listing's writer, cut off, would fail the pipeline.
cmake -N -L "$work/build" | grep -x 'CMAKE_BUILD_TYPE:STRING=' >/dev/null ||
    { echo "FAIL: the host's CMAKE_BUILD_TYPE is no longer empty"; exit 1; }
quietly cmake --build "$work/build" -j2

# The host walks the calls up to the scene: the source need only exist.
printf 'II*\0' > "$work/source.tif"
"$work/build/host" "$work" "$work/source.tif"

installed() { (cd "$1" && find . -type f | sort | tr '\n' ' '); }
quietly cmake --install "$work/build" --prefix "$work/plain"
[ "$(installed "$work/plain")" = "./bin/host " ] ||
    { echo "FAIL: the host's install holds tavin's files: $(installed "$work/plain")"; exit 1; }
configure -DTAVIN_INSTALL=ON
quietly cmake --build "$work/build" -j2
quietly cmake --install "$work/build" --prefix "$work/asked"
for file in include/tavin/tavin.h lib/cmake/tavin/tavinConfig.cmake; do
    [ -f "$work/asked/$file" ] || { echo "FAIL: TAVIN_INSTALL=ON installed no $file"; exit 1; }
done
[ -n "$(find "$work/asked" -name 'libtavin.so*')" ] || { echo "FAIL: TAVIN_INSTALL=ON installed no library"; exit 1; }
echo "vendored with add_subdirectory: builds without CLI11 or GoogleTest, sets no build type, installs only when asked"
