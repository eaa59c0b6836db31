#!/usr/bin/env bash
# CI for the 32-bit Windows DLL: installs the cross toolchain and wine,
# builds the static dependencies, the DLL and its tests, and runs the
# Windows suite under wine. Exits non-zero when anything fails.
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
timed "building" scripts/windows/build.sh
timed "testing under wine" scripts/windows/test.sh
echo "windows: all steps took $((SECONDS - step_start)) s"
