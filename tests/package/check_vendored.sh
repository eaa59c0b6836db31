#!/usr/bin/env bash
# Builds a host project that vendors tavin with add_subdirectory, with CLI11
# and GoogleTest hidden from find_package as on a machine without them, and
# runs the host against the library it built.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir/tests/package/vendored" -B "$work/build" -DTAVIN_SOURCE_DIR="$source_dir" \
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j2 >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

# The host walks the calls up to the scene: the source need only exist.
printf 'II*\0' > "$work/source.tif"
"$work/build/host" "$work" "$work/source.tif"
echo "vendored with add_subdirectory: builds and links without CLI11 or GoogleTest"
