#!/usr/bin/env bash
# The scaler sweep's listing from the Linux build and from the Windows build
# under wine must be identical.
# usage: compare_sweep.sh LINUX_SWEEP WINE_RUN PREFIX WINDOWS_SWEEP.exe
set -euo pipefail
linux=$1 wine_run=$2 prefix=$3 windows=$4
if [ ! -x "$linux" ]; then
    echo "no Linux scaler sweep at $linux; scripts/windows/build.sh builds it" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$linux" >"$work/linux.txt"
"$wine_run" "$prefix" "$windows" | tr -d '\r' >"$work/windows.txt"
if ! cmp -s "$work/linux.txt" "$work/windows.txt"; then
    echo "thumbnail sampling differs between Linux and Windows:"
    diff "$work/linux.txt" "$work/windows.txt" | head -n 20
    exit 1
fi
echo "scaler sweep: $(wc -l <"$work/linux.txt") sizes identical"
