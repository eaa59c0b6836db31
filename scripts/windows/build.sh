#!/usr/bin/env bash
# Cross-builds tavin.dll, its import libraries, tavin-convert.exe and the test
# programs for one Windows target into build-TARGET, after the static
# dependencies; also builds the native Linux library, tool and scaler sweep
# that the comparisons hold the Windows builds against (build-linux-ref,
# shared by both targets).
# usage: build.sh [win32|win64]   (default: win32)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/target.sh" "${1:-win32}"
jobs=$(nproc 2>/dev/null || echo 2)

"$here/build-deps.sh" "$win_target" "$win_build/deps"

linux=$repo/build-linux-ref
# The reference tool reads only what the Windows one reads, so that their
# messages can be held against each other.
cmake -S "$repo" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVIN_BUILD_TESTS=OFF -DTAVIN_BUILD_TOOLS=ON -DTAVIN_CONVERT_OTHER_INPUTS=OFF >/dev/null
cmake --build "$linux" -j "$jobs" --target tavin tavin-convert
# The scaler sweep, natively: its listing is the reference for the DLL's.
"${CXX:-c++}" -O2 -std=c++17 -I"$repo/src" -I"$repo/include" -I"$linux/include" \
    "$repo/tests/win32/scaler_sweep.cpp" "$repo/src/jpeg/thumb_scaler.cpp" \
    -o "$linux/tavin_scaler_sweep"

cmake --preset "$win_target" -S "$repo" >/dev/null
cmake --build --preset "$win_target" -j "$jobs"
