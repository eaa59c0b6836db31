#!/usr/bin/env bash
# Cross-builds tavin.dll, its import library and the test programs into
# build-win32, after the static dependencies; also builds the native Linux
# library that the same-bytes comparison holds the DLL against.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

"$here/build-deps.sh" "$repo/build-win32/deps"

cmake -S "$repo" -B "$repo/build-win32/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVIN_BUILD_TESTS=OFF -DTAVIN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$repo/build-win32/linux" -j "$jobs" --target tavin

cmake --preset win32 -S "$repo" >/dev/null
cmake --build --preset win32 -j "$jobs"
