#!/usr/bin/env bash
# Checks the Linux release packages: lintian at --pedantic --display-info
# prints nothing about them; the library, -dev and tools packages hold what
# Debian's split of a library puts in each, with the dependencies, shlibs,
# symbols and trigger it asks for; the -dbgsym packages hold the debug
# information of exactly the binaries shipped; the versions are the
# header's. Unpacked with dpkg-deb -x into one scratch root (not installed),
# the C consumer builds against the tree (check_tree.sh) and tavin-convert
# converts a source from there; and the .tar.gz holds the same tree.
# usage: check_deb.sh DIST_DIR VERSION SOURCE_DIR ROOT_DIR
# ROOT_DIR receives the unpacked packages (the Windows package checks reuse it).
set -euo pipefail
dist=$1 version=$2 source_dir=$3 root=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
soversion=${version%%.*}
library=libtavin$soversion
deb() { echo "$dist/${1}_${version}_$arch.${2:-deb}"; }
packages=("$(deb "$library")" "$(deb libtavin-dev)" "$(deb tavin-tools)"
          "$(deb "$library"-dbgsym ddeb)" "$(deb tavin-tools-dbgsym ddeb)")
for package in "${packages[@]}"; do
    [ -f "$package" ] || fail "no $(basename "$package")"
done
tgz=$dist/tavin-$version-linux-$(uname -m).tar.gz
[ -f "$tgz" ] || fail "no $(basename "$tgz")"
[ "$failures" -eq 0 ] || exit 1

# Every tag counts, informational ones too.
echo "lintian $(lintian --version | awk '{print $2}') --pedantic --display-info:"
lintian --pedantic --display-info "${packages[@]}" >"$work/lintian.txt" 2>&1 || true
grep -v 'running with root privileges' "$work/lintian.txt" >"$work/tags.txt" || true
if [ -s "$work/tags.txt" ]; then
    cat "$work/tags.txt"
    fail "lintian has something to say"
fi

field() { dpkg-deb -f "$1" "$2"; }
expect_field() {  # PACKAGE FIELD REGEX
    local value
    value=$(field "$1" "$2")
    grep -qE "$3" <<<"$value" || fail "$(basename "$1"): $2 is '$value', expected /$3/"
}
v=${version//./\\.}
expect_field "$(deb "$library")" Depends "(^|, )libc6 .*(^|, )libjpeg62-turbo "
expect_field "$(deb libtavin-dev)" Depends "^$library \\(= $v\\)$"
expect_field "$(deb tavin-tools)" Depends "(^|, )$library \\(>= $v\\)(,|$)"
expect_field "$(deb "$library"-dbgsym ddeb)" Depends "^$library \\(= $v\\)$"
for package in "${packages[@]}"; do
    expect_field "$package" Version "^$v$"
done

# Which package holds which file.
listing() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | grep . | sort; }
expect_files() {  # PACKAGE PATH...
    local package=$1
    shift
    diff <(printf '%s\n' "$@" | sort) <(listing "$package") >"$work/diff" ||
        { fail "$(basename "$package") holds other files:"; cat "$work/diff"; }
}
lib=usr/lib/$multiarch
expect_files "$(deb "$library")" "$lib/libtavin.so.$soversion" "$lib/libtavin.so.$version" \
    "usr/share/doc/$library/copyright" "usr/share/doc/$library/changelog.gz" \
    "usr/share/doc/$library/THIRD-PARTY-NOTICES"
expect_files "$(deb libtavin-dev)" "$lib/libtavin.so" usr/include/tavin/tavin.h usr/include/tavin/tavin_version.h \
    "$lib/pkgconfig/tavin.pc" "$lib/cmake/tavin/tavinConfig.cmake" "$lib/cmake/tavin/tavinConfigVersion.cmake" \
    "$lib/cmake/tavin/tavinTargets.cmake" "$lib/cmake/tavin/tavinTargets-release.cmake" \
    usr/share/doc/libtavin-dev/copyright usr/share/doc/libtavin-dev/changelog.gz
expect_files "$(deb tavin-tools)" usr/bin/tavin-convert usr/share/man/man1/tavin-convert.1.gz \
    usr/share/doc/tavin-tools/copyright usr/share/doc/tavin-tools/changelog.gz \
    usr/share/doc/tavin-tools/THIRD-PARTY-NOTICES

# The library's control files: shlibs for any version from this one on, a
# symbols file naming exactly what the library exports, ldconfig by trigger.
control() { dpkg-deb --ctrl-tarfile "$(deb "$library")" | tar -xO "./$1" 2>/dev/null || true; }
[ "$(control shlibs)" = "libtavin $soversion $library (>= $version)" ] || fail "shlibs is '$(control shlibs)'"
[ "$(control triggers)" = "activate-noawait ldconfig" ] || fail "triggers is '$(control triggers)'"
for script in postinst postrm; do
    [ -z "$(control "$script")" ] || fail "$library has a $script"
done

rm -rf "$root"
mkdir -p "$root" "$work/dbgsym"
for package in "${packages[@]:0:3}"; do
    dpkg-deb -x "$package" "$root"
done
for package in "${packages[@]:3}"; do
    dpkg-deb -x "$package" "$work/dbgsym"
done
exported=$(nm -D --defined-only "$root/$lib/libtavin.so.$version" | awk '{print $3 "@Base"}' | sort)
listed=$(control symbols | sed -n 's/^ \([^ ]*\) .*/\1/p' | sort)
[ "$exported" = "$listed" ] || fail "the symbols file lists $(echo $listed), the library exports $(echo $exported)"
head -n1 <<<"$(control symbols)" | grep -qx "libtavin.so.$soversion $library #MINVER#" || fail "symbols names another library"

# Each shipped binary has its debug information, by build ID, in a -dbgsym
# package, and a debug link to it.
for binary in "$lib/libtavin.so.$version" usr/bin/tavin-convert; do
    id=$(readelf -n "$root/$binary" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    debug=usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    if [ -z "$id" ] || [ ! -f "$work/dbgsym/$debug" ]; then
        fail "no debug information for /$binary"
        continue
    fi
    grep -q '\.debug_info' <<<"$(readelf -S "$work/dbgsym/$debug" 2>/dev/null)" || fail "/$debug has no .debug_info"
    grep -q '\.debug_info' <<<"$(readelf -S "$root/$binary")" && fail "/$binary still has its debug information"
    grep -q "${id:2}.debug" <<<"$(readelf --string-dump=.gnu_debuglink "$root/$binary")" ||
        fail "/$binary has no debug link"
done
# Debian's hardening flags, as lintian looks for them (it names the fortified
# functions it misses; the library calls some of them).
for binary in "$lib/libtavin.so.$version" usr/bin/tavin-convert; do
    grep -q ' \.comment ' <<<"$(readelf -S "$root/$binary")" && fail "/$binary has a .comment section"
    grep -q 'BIND_NOW\|FLAGS.*NOW' <<<"$(readelf -d "$root/$binary")" || fail "/$binary is not linked with -z now"
    grep -q GNU_RELRO <<<"$(readelf -lW "$root/$binary" 2>/dev/null)" || fail "/$binary has no RELRO segment"
done
grep -q '__[a-z_]*_chk@' <<<"$(nm -D "$root/$lib/libtavin.so.$version")" || fail "the library calls no fortified function"

cmp -s "$root/usr/include/tavin/tavin.h" "$source_dir/include/tavin/tavin.h" || fail "the packaged header differs"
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

# The tarball: the tree the three packages install, its binaries stripped
# as theirs are but without the debug link to a -dbgsym package.
mkdir "$work/tgz"
tar -xzf "$tgz" -C "$work/tgz"
top=$(find "$work/tgz" -mindepth 1 -maxdepth 1 -type d)
tree_listing() { (cd "$1" && find . -mindepth 1 -path ./lib/debug -prune -o -printf '%y %p %l\n' | sort); }
if [ "$(tree_listing "$root/usr")" != "$(tree_listing "$top")" ]; then
    fail "the .tar.gz and the .deb packages hold different trees:"
    diff <(tree_listing "$root/usr") <(tree_listing "$top") | head -n 20
fi
while read -r file; do
    expected=$root/usr/$file
    if [ "$(head -c 4 "$expected" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
        objcopy --remove-section=.gnu_debuglink "$expected" "$work/unlinked"
        expected=$work/unlinked
    fi
    cmp -s "$expected" "$top/$file" || fail "$file differs between the .deb packages and the .tar.gz"
done < <(cd "$top" && find . -type f)

if [ "$failures" -eq 0 ]; then
    echo "$(cd "$dist" && echo *.deb *.ddeb "$(basename "$tgz")"): lintian silent, split as Debian's libraries are, same tree, usable"
    exit 0
fi
exit 1
