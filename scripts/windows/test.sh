#!/usr/bin/env bash
# Runs the Windows suite under wine: the cross-built unit and end-to-end
# tests, the DLL's Windows-path tests, the C host, the export and import
# checks and the same-bytes comparison with the Linux build.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
cd "$repo"
status=0
ctest --preset win32 "$@" || status=$?
# Stop the prefix's wineserver so nothing outlives the run.
WINEPREFIX="$repo/build-win32/wineprefix" wineserver -k 2>/dev/null || true
exit "$status"
