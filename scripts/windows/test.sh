#!/usr/bin/env bash
# Runs one target's Windows suite under wine: the cross-built unit and
# end-to-end tests, the DLL's Windows-path tests, the C host, the export,
# import-library and version checks and the same-bytes comparison with the
# Linux build.
# usage: test.sh [win32|win64] [CTEST_ARGS...]   (default: win32)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
target=win32
case "${1:-}" in win32 | win64) target=$1; shift ;; esac
. "$here/target.sh" "$target"
cd "$repo"
status=0
ctest --preset "$win_target" --no-tests=error "$@" || status=$?
# Stop the prefix's wineserver so nothing outlives the run.
WINEPREFIX="$win_build/wineprefix" wineserver -k 2>/dev/null || true
exit "$status"
