#!/usr/bin/env bash
# Makes the release packages into dist/, with CPack, from Release builds:
#   libtavin0, libtavin-dev and tavin-tools (.deb), their -dbgsym (.ddeb),
#   tavin-VERSION-linux-ARCH.tar.gz (the tree the three .deb install),
#   tavin-VERSION-win32.zip and tavin-VERSION-win64.zip (not with --linux).
# Every version comes from project(VERSION) in CMakeLists.txt. Installs what
# is missing first (as scripts/test.sh does; --linux installs no Windows
# cross tools, wine, i386 architecture or locale). SOURCE_DATE_EPOCH
# defaults to the last commit's date, so that the package dates do not
# change between runs of one commit. The Debian packages' Maintainer field is
# the TAVIN_MAINTAINER setting when given.
# usage: [TAVIN_MAINTAINER="Name <address>"] scripts/release.sh [--linux]
set -euo pipefail
# Every file the packages are made of is created under this umask, as
# dpkg-buildpackage does, whatever the caller's (002 is common on Debian).
umask 022
cd "$(dirname "$0")/.."
repo=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

linux_only=0
case "${1:-}" in
    --linux) linux_only=1 ;;
    "") ;;
    *) echo "usage: $0 [--linux]" >&2; exit 2 ;;
esac

scripts/deps.sh release
[ "$linux_only" -eq 1 ] || scripts/windows/install-tools.sh
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

dist=$repo/dist
rm -rf "$dist"
mkdir -p "$dist"

# Configures, builds and packs one tree, then moves its packages to dist/.
pack() {
    local build=$1
    shift
    rm -rf "$build"
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIN_BUILD_TESTS=OFF "$@" >/dev/null
    cmake --build "$build" -j "$jobs"
    (cd "$build" && cpack --config CPackConfig.cmake)
    find "$build" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.tar.gz' -o -name '*.zip' \) -exec mv -t "$dist" {} +
}

# Linux: the Debian layout (/usr, multiarch lib directory), with Debian's
# compiler and linker flags (hardening; debug information for the -dbgsym
# packages). CMake reads no CPPFLAGS, so they go before the compiler flags.
flag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
linux_flags=("-DCMAKE_C_FLAGS=$(flag CPPFLAGS) $(flag CFLAGS)" "-DCMAKE_CXX_FLAGS=$(flag CPPFLAGS) $(flag CXXFLAGS)"
             "-DCMAKE_EXE_LINKER_FLAGS=$(flag LDFLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(flag LDFLAGS)")
[ -n "${TAVIN_MAINTAINER:-}" ] && linux_flags+=("-DTAVIN_PACKAGE_MAINTAINER=$TAVIN_MAINTAINER")
pack "$repo/build-release/linux" -DCMAKE_INSTALL_PREFIX=/usr -DTAVIN_BUILD_TOOLS=ON "${linux_flags[@]}"

if [ "$linux_only" -eq 1 ]; then
    echo "release packages in dist/:"
    (cd "$dist" && ls -l --time-style=+ -- *)
    exit 0
fi

# Windows: the static libjpeg of the target's prefix (build-deps.sh makes it,
# or finds it made by the Windows suite); -g for the DLL's separate debug
# information.
for target in win32 win64; do
    . scripts/windows/target.sh "$target"
    scripts/windows/build-deps.sh "$win_target" "$win_build/deps"
    pack "$repo/build-release/$win_target" -DCMAKE_TOOLCHAIN_FILE="$win_toolchain" \
        -DTAVIN_WIN32_DEPS_PREFIX="$win_build/deps/prefix" -DTAVIN_BUILD_TOOLS=ON \
        "-DCMAKE_C_FLAGS=-g -ffile-prefix-map=$repo=." "-DCMAKE_CXX_FLAGS=-g -ffile-prefix-map=$repo=."
done

echo "release packages in dist/:"
(cd "$dist" && ls -l --time-style=+ -- *)
