#!/usr/bin/env bash
# The fuzz targets in CI: built with clang, libFuzzer, ASan and UBSan; the
# committed corpus and crash cases replayed once, then each target fuzzed
# for a short fixed time (both at once). Long campaigns: fuzz/run.
# TAVIN_FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${TAVIN_FUZZ_SECONDS:-60}
build=build-fuzzer

if ! command -v clang++ >/dev/null; then
    echo "clang++ is missing: the fuzz targets need clang and libFuzzer" >&2
    exit 1
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVIN_BUILD_FUZZERS=ON -DTAVIN_SANITIZE=ON -DTAVIN_BUILD_TESTS=OFF -DTAVIN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target tavin_fuzz_tiff_reader tavin_fuzz_conversion tavin_fuzz_parallel_jpeg

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$build/fuzz" -L fuzz --no-tests=error --output-on-failure

# A fresh campaign corpus each time, so CI results do not depend on earlier runs.
rm -rf "$build/campaign"
pids=()
for target in tiff_reader conversion parallel_jpeg; do
    TAVIN_FUZZ_BUILD=$PWD/$build fuzz/run "$target" "$seconds" &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
done
exit "$failed"
