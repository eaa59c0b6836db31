#!/usr/bin/env bash
# The whole test suite: the Linux build with warnings as errors, the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# further suites that are present (fuzz smoke runs, the Windows DLLs under
# wine, the release packages). Installs what is missing first.
# Usage: scripts/test.sh [--quick]   (--quick: the Linux suite only)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/deps.sh test

# Each step says when it starts, counted from the start of the run.
step() { printf '\n==== [%d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

# Every option the suites rely on is set here, so a tree configured another
# way before (by hand, or an older demo) cannot leave tests out; ctest fails
# when it finds none.
step "build and test (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIN_WARNINGS_AS_ERRORS=ON -DTAVIN_BUILD_TESTS=ON \
    -DTAVIN_BUILD_TOOLS=ON -DTAVIN_SANITIZE=OFF -DTAVIN_TSAN=OFF -DTAVIN_BUILD_FUZZERS=OFF >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --no-tests=error --output-on-failure --timeout 600

if [ $quick -eq 1 ]; then
    step "the Linux suite passed ($(nproc 2>/dev/null || echo ?) processors)"
    exit 0
fi

step "the same suite under ASan and UBSan (build-asan/)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVIN_SANITIZE=ON -DTAVIN_WARNINGS_AS_ERRORS=ON \
    -DTAVIN_BUILD_TESTS=ON -DTAVIN_BUILD_TOOLS=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j"$jobs" --no-tests=error --output-on-failure --timeout 900 -LE 'package|bench'

for extra in scripts/test-*.sh; do
    [ -x "$extra" ] || continue
    step "$extra"
    "$extra"
done

if [ -x .ci/windows.sh ]; then
    step "the Windows DLLs under wine"
    .ci/windows.sh
fi
if [ -x .ci/packages.sh ]; then
    step "the release packages"
    .ci/packages.sh
fi
step "all suites passed ($(nproc 2>/dev/null || echo ?) processors)"
