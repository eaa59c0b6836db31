#!/usr/bin/env bash
# The suites once more under valgrind's memcheck (build-valgrind/, a plain
# build with warnings as errors): any invalid access, use of an uninitialised
# value or leaked block fails the run. The fuzz targets replay their corpus
# the same way.
#
# Left out: the tests that replace the allocator to fail allocations
# (valgrind substitutes its own, so nothing would fail), the ones that limit
# a child's address space (valgrind's own mappings count), the suites that run
# other programs (tools, package, bench), and the Windows-only ones.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
build=build-valgrind
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIN_WARNINGS_AS_ERRORS=ON -DTAVIN_BUILD_TESTS=ON \
    -DTAVIN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$jobs"

# GoogleTest prints test parameters byte by byte, padding included.
cat >"$build/valgrind.supp" <<'SUPP'
{
   gtest-prints-parameter-padding-cond
   Memcheck:Cond
   ...
   fun:*PrintBytesInObjectTo*
}
{
   gtest-prints-parameter-padding-value
   Memcheck:Value8
   ...
   fun:*PrintBytesInObjectTo*
}
SUPP
# The api and tiff suites replace operator new and delete (for their
# allocation tests), so every delete there is a free() of a block memcheck's
# own operator new made, often inlined where no suppression can name it:
# frees are not checked in those two; ASan checks them.
cat >"$build/replaced-allocator.supp" <<'SUPP'
{
   replaced-operator-delete
   Memcheck:Free
   fun:free
}
SUPP

memcheck=(valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect
          --suppressions="$build/valgrind.supp")
allocator_tests='FailingAllocation.*:TiffSourceMemory.*:*AddressSpaceLimit*'

run() {
    local name=$1
    shift
    printf '%-28s' "$name"
    local start=$SECONDS
    if "${memcheck[@]}" "$@" >"$build/memcheck-$name.log" 2>&1; then
        echo "clean ($((SECONDS - start)) s)"
    else
        echo "FAILED, see $build/memcheck-$name.log"
        tail -n 40 "$build/memcheck-$name.log"
        return 1
    fi
}

failed=0
for suite in api conversion faults concurrency exif tonvera jpeg tiff; do
    binary=$build/tests/tavin_${suite}_tests
    # A suite that was not built is a failure, not a pass.
    if [ ! -x "$binary" ]; then
        echo "$suite: $binary was not built"
        failed=1
        continue
    fi
    extra=()
    case $suite in api|tiff) extra=(--suppressions="$build/replaced-allocator.supp") ;; esac
    run "$suite" "${extra[@]}" "$binary" --gtest_filter="-$allocator_tests" || failed=1
done
inputs=(fuzz/corpus)
[ -d fuzz/regressions ] && inputs+=(fuzz/regressions)
for target in tiff_reader conversion parallel_jpeg; do
    run "fuzz-$target" "$build/fuzz/tavin_fuzz_$target" "${inputs[@]}" || failed=1
done
exit "$failed"
