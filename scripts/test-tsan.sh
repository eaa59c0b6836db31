#!/usr/bin/env bash
# The suite under ThreadSanitizer (build-tsan/): the concurrency suite runs
# several conversions at once, and the jpeg, conversion and alloc suites run
# the main image on worker threads (bands handed over and joined, failures,
# workers that do not start); any report fails the run. libjpeg itself is
# not instrumented, so races inside it would go unseen, but every context
# and every worker has its own compressor. The check that loads the library into Python is
# left out: a ThreadSanitizer runtime cannot be loaded that way.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIN_TSAN=ON -DTAVIN_WARNINGS_AS_ERRORS=ON \
    -DTAVIN_BUILD_TESTS=ON -DTAVIN_BUILD_TOOLS=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -j"$jobs" --no-tests=error --output-on-failure --timeout 600 -L 'concurrency|api|conversion|alloc|jpeg' \
        -E second_reader
