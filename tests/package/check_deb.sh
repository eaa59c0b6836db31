#!/usr/bin/env bash
# Checks the Linux release packages: lintian finds no error in the .deb; its
# Depends line was computed and names the libraries the binaries need; its
# version is the header's; unpacked with dpkg-deb -x into a scratch root (not
# installed) it holds the library with its SONAME, header, .pc, CMake
# package, tavin-convert and its man page, the C consumer builds against it
# (check_tree.sh) and tavin-convert converts a source from there; and the
# .tar.gz holds the same tree, file for file.
# usage: check_deb.sh PACKAGE.deb PACKAGE.tar.gz SOURCE_DIR ROOT_DIR
# ROOT_DIR receives the unpacked .deb (the Windows package checks reuse it).
set -euo pipefail
deb=$1 tgz=$2 source_dir=$3 root=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

echo "lintian $(lintian --version | awk '{print $2}'):"
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libc6 libjpeg62-turbo; do
    grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed"
done

rm -rf "$root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
for path in usr/bin/tavin-convert usr/share/man/man1/tavin-convert.1.gz usr/include/tavin/tavin.h \
            usr/include/tavin/tavin_version.h usr/share/doc/tavin/copyright usr/share/doc/tavin/changelog.gz \
            usr/share/doc/tavin/THIRD-PARTY-NOTICES; do
    [ -e "$root/$path" ] || fail "the package lacks /$path"
done
libdir=$(find "$root/usr/lib" -name libtavin.so -printf '%h\n' | head -n1)
for path in "$libdir/pkgconfig/tavin.pc" "$libdir/cmake/tavin/tavinConfig.cmake"; do
    [ -e "$path" ] || fail "the package lacks ${path#"$root"}"
done
cmp -s "$root/usr/include/tavin/tavin.h" "$source_dir/include/tavin/tavin.h" || fail "the packaged header differs"

version=$(dpkg-deb -f "$deb" Version)
header_version=$(sed -n 's/^#define TAVIN_VERSION_STRING "\(.*\)"$/\1/p' "$root/usr/include/tavin/tavin_version.h")
[ "$version" = "$header_version" ] || fail "package version $version, header version $header_version"

bash "$source_dir/tests/package/check_tree.sh" "$root/usr" "$source_dir" || fail "the unpacked tree is not usable"

# The tool finds the packaged library through its relative run path.
/usr/bin/python3 -c "
import sys; sys.path.insert(0, '$source_dir/tests/win32')
from fixtures import make_tiff
open('$work/scan.tif', 'wb').write(make_tiff(64, 48, rows_per_strip=5))"
if env -u LD_LIBRARY_PATH "$root/usr/bin/tavin-convert" "$work/scan.tif" "$work/scan.jpg"; then
    head -c 4 "$work/scan.jpg" | od -An -tx1 | grep -q 'ff d8 ff e1' || fail "tavin-convert wrote no Exif JPEG"
else
    fail "the packaged tavin-convert failed"
fi

# The same tree in the tarball: paths, kinds, link targets and contents.
mkdir "$work/tgz"
tar -xzf "$tgz" -C "$work/tgz"
top=$(find "$work/tgz" -mindepth 1 -maxdepth 1 -type d)
listing() { (cd "$1" && find . -mindepth 1 -printf '%y %p %l\n' | sort); }
if [ "$(listing "$root/usr")" != "$(listing "$top")" ]; then
    fail "the .tar.gz and the .deb hold different trees:"
    diff <(listing "$root/usr") <(listing "$top") | head -n 20
fi
while read -r file; do
    cmp -s "$root/usr/$file" "$top/$file" || fail "$file differs between the .deb and the .tar.gz"
done < <(cd "$top" && find . -type f)

if [ "$failures" -eq 0 ]; then
    echo "$(basename "$deb") and $(basename "$tgz"): lintian clean of errors, same tree, usable"
    exit 0
fi
exit 1
