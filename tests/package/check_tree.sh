#!/usr/bin/env bash
# Checks an installed tree (a scratch prefix or an unpacked package) the way
# a C developer uses it: the shared library exports the six functions and
# nothing else and has a SONAME, and the C consumer builds against the tree
# only, once with pkg-config and once with find_package, and runs.
# usage: check_tree.sh PREFIX SOURCE_DIR
set -euo pipefail
prefix=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

libdir=$(find "$prefix" -name 'libtavin.so' -printf '%h\n' | head -n1)
[ -n "$libdir" ] || { echo "no libtavin.so under $prefix"; exit 1; }

exports=$(nm -D --defined-only "$libdir/libtavin.so" | awk '$2 ~ /^[TtDdBbRrVvWwi]$/ {print $3}' | sort | tr '\n' ' ')
expected="Tavin_Create Tavin_Delete Tavin_DoMakeTonveraFile Tavin_SetExifBaseParam Tavin_SetSceneID Tavin_SetTmpFilePath "
if [ "$exports" != "$expected" ]; then
    echo "unexpected exports: $exports"
    exit 1
fi
soname=$(objdump -p "$libdir/libtavin.so" | awk '/SONAME/ {print $2}')
case "$soname" in libtavin.so.[0-9]*) ;; *) echo "bad SONAME: $soname"; exit 1 ;; esac
[ -e "$libdir/$soname" ] || { echo "no $soname beside libtavin.so"; exit 1; }

# A source the consumer can name.
/usr/bin/python3 - "$work/source.tif" <<'PY' 2>/dev/null || printf 'II*\0' > "$work/source.tif"
import sys
from PIL import Image
Image.new("RGB", (8, 8), (10, 20, 30)).save(sys.argv[1], compression=None)
PY

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/consumer-pc" "$source_dir/tests/package/consumer.c" \
    $(pkg-config --cflags --libs tavin)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc" "$work" "$work/source.tif"

cmake -S "$source_dir/tests/package/find_package" -B "$work/fp" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/fp" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/fp/consumer" "$work" "$work/source.tif"
echo "$prefix: usable from C via pkg-config and find_package"
