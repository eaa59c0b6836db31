#!/usr/bin/env bash
# CI for the Windows DLLs: installs the cross toolchains and wine, then for
# the 32-bit and the 64-bit target builds the static dependencies, the DLL
# and its tests, and runs the Windows suite under wine. Exits non-zero when
# anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

step_start=$SECONDS
timed() {
    local name=$1
    shift
    local start=$SECONDS
    "$@"
    echo "windows: $name took $((SECONDS - start)) s"
}

timed "installing tools" scripts/windows/install-tools.sh
for target in win32 win64; do
    timed "building $target" scripts/windows/build.sh "$target"
    timed "testing $target under wine" scripts/windows/test.sh "$target"
done
echo "windows: all steps took $((SECONDS - step_start)) s"
