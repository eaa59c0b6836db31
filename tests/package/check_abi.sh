#!/usr/bin/env bash
# Holds the library's ABI, as libabigail's abidw writes what its public
# header exposes, against the one recorded in abi/: any difference abidiff
# reports fails. abidiff marks only a removed function as incompatible; for a
# C interface a changed parameter or return type breaks callers as surely,
# and an added function needs the record (and the symbols file) to name it,
# so every reported change counts. With --write the record is made anew from
# the library (README, "Versioning", says when that is right).
# usage: check_abi.sh [--write] LIBRARY SOURCE_DIR [RECORD]
set -euo pipefail
write=0
if [ "${1:-}" = "--write" ]; then
    write=1
    shift
fi
library=$1 source_dir=$2
record=${3:-$source_dir/abi/libtavin.so.0-$(uname -m).abi}
for tool in abidw abidiff; do
    command -v "$tool" >/dev/null || { echo "$tool not found (Debian package abigail-tools)"; exit 1; }
done
if ! readelf -S "$library" | grep -c '\.debug_info' >/dev/null; then
    echo "$library has no debug information: the ABI check needs a build with -g (RelWithDebInfo, Debug)"
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Only what the exported functions reach, and of the types only those the
# public header defines: the context stays a declaration, as hosts see it.
abidw --no-corpus-path --no-comp-dir-path --short-locs --exported-interfaces-only \
    --headers-dir "$source_dir/include/tavin" --drop-private-types "$library" >"$work/current.abi"
if [ "$write" -eq 1 ]; then
    cp "$work/current.abi" "$record"
    echo "wrote $record"
    exit 0
fi
[ -f "$record" ] || { echo "no ABI record $record"; exit 1; }
status=0
abidiff --no-default-suppression "$record" "$work/current.abi" >"$work/report" || status=$?
if [ "$status" -ne 0 ]; then
    cat "$work/report"
    echo "FAIL: the ABI differs from $(basename "$record") (abidiff status $status)"
    exit 1
fi
echo "$(basename "$library"): the ABI recorded in $(basename "$record")"
