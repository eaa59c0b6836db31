#!/usr/bin/env bash
# Cross-builds tavin.dll, its import library and the test programs into
# build-win32, after the static dependencies; also builds the native Linux
# library and scaler sweep that the comparisons hold the DLL against.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

"$here/build-deps.sh" "$repo/build-win32/deps"

cmake -S "$repo" -B "$repo/build-win32/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVIN_BUILD_TESTS=OFF -DTAVIN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$repo/build-win32/linux" -j "$jobs" --target tavin
# The scaler sweep, natively: its listing is the reference for the DLL's.
"${CXX:-c++}" -O2 -std=c++17 -I"$repo/src" -I"$repo/include" -I"$repo/build-win32/linux/include" \
    "$repo/tests/win32/scaler_sweep.cpp" "$repo/src/jpeg/thumb_scaler.cpp" \
    -o "$repo/build-win32/linux/tavin_scaler_sweep"

cmake --preset win32 -S "$repo" >/dev/null
cmake --build --preset win32 -j "$jobs"
