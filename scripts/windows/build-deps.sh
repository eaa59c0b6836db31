#!/usr/bin/env bash
# Builds the static libraries a Windows build links: libjpeg-turbo from
# Debian's source package, libexif (the tests' independent Exif reader)
# likewise, and GoogleTest from /usr/src/googletest, all with the project's
# mingw-w64 toolchain for the target, into one prefix. A stamp naming the
# versions and the toolchain keeps a finished prefix from being rebuilt.
#
# usage: build-deps.sh [win32|win64 [DEPS_DIR]]   (default: win32, <repo>/build-TARGET/deps)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/target.sh" "${1:-win32}"
deps=${2:-$win_build/deps}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
prefix=$deps/prefix
toolchain=$win_toolchain
jobs=$(nproc 2>/dev/null || echo 2)

compiler_version=$("$win_triple-g++-posix" -dumpfullversion 2>/dev/null || "$win_triple-g++" -dumpfullversion)
source_version() {
    apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1
}
ljt_version=$(source_version libjpeg-turbo)
exif_version=$(source_version libexif)
gtest_version=$(dpkg-query -W -f '${Version}' googletest)
if [ -z "$ljt_version" ] || [ -z "$exif_version" ]; then
    echo "no deb-src entry for libjpeg-turbo or libexif (run install-tools.sh)" >&2
    exit 1
fi

stamp_text="$win_target: libjpeg-turbo $ljt_version; libexif $exif_version; googletest $gtest_version; mingw g++ $compiler_version; $(cat "$toolchain" "$repo/cmake/mingw-w64-common.cmake" "${BASH_SOURCE[0]}" | sha256sum | cut -c1-16)"
stamp=$prefix/.tavin-deps-stamp
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; then
    echo "$win_target deps up to date in $prefix ($stamp_text)"
    exit 0
fi

rm -rf "$prefix" "$deps/src" "$deps/build"
mkdir -p "$deps/src" "$deps/build"

# libjpeg-turbo: Debian's source with Debian's patches applied, static only.
(cd "$deps/src" && apt-get source -q "libjpeg-turbo=$ljt_version")
ljt_src=$(find "$deps/src" -maxdepth 1 -mindepth 1 -type d -name 'libjpeg-turbo-*' | head -n1)
[ -n "$ljt_src" ] || { echo "apt-get source libjpeg-turbo produced no source tree" >&2; exit 1; }

# Its CMakeLists predates policy CMP0058. The one file it depends on without
# a rule is the shared library, for its installer target, which a static
# build neither has nor builds: the new behaviour fits, and naming it keeps
# CMake from warning.
cmake -S "$ljt_src" -B "$deps/build/libjpeg-turbo" -G Ninja \
    -DCMAKE_POLICY_DEFAULT_CMP0058=NEW \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF -DWITH_SIMD=ON \
    -DREQUIRE_SIMD=ON
cmake --build "$deps/build/libjpeg-turbo" -j "$jobs"
cmake --install "$deps/build/libjpeg-turbo"

# libexif: Debian's source regenerated with its autotools, static only.
(cd "$deps/src" && apt-get source -q "libexif=$exif_version")
exif_src=$(find "$deps/src" -maxdepth 1 -mindepth 1 -type d -name 'libexif-*' | head -n1)
[ -n "$exif_src" ] || { echo "apt-get source libexif produced no source tree" >&2; exit 1; }
(
    cd "$exif_src"
    autoreconf -fi
    ./configure --host="$win_triple" --prefix="$prefix" \
        --disable-shared --enable-static --disable-nls --disable-docs \
        CC="$(command -v "$win_triple-gcc-posix" || command -v "$win_triple-gcc")"
    make -j "$jobs" -C libexif
    make -C libexif install
    make install-pkgconfigDATA
) >"$deps/build/libexif.log" 2>&1 || { tail -n 40 "$deps/build/libexif.log" >&2; exit 1; }

# GoogleTest (with gmock), statically, so the test programs need no DLLs of it.
cmake -S /usr/src/googletest -B "$deps/build/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
cmake --build "$deps/build/googletest" -j "$jobs"
cmake --install "$deps/build/googletest"

printf '%s' "$stamp_text" >"$stamp"
echo "$win_target deps built into $prefix ($stamp_text)"
