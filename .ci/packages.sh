#!/usr/bin/env bash
# CI for the release packages: makes them with scripts/release.sh, then checks
# the .deb and .tar.gz (lintian, unpacked with dpkg-deb -x, a C consumer
# built against the tree) and each Windows .zip unpacked and used under wine.
# The Windows checks use the C host and the version and manifest readers of
# the Windows test builds (.ci/windows.sh makes them; built here when
# missing).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
start=$SECONDS

# release.sh installs what is missing, lintian included.
scripts/release.sh
echo "packages: making them took $((SECONDS - start)) s"

version=$(sed -n 's/^#define TAVIN_VERSION_STRING "\(.*\)"$/\1/p' build-release/linux/include/tavin/tavin_version.h)
root=$repo/build-release/deb-root
status=0
bash tests/package/check_deb.sh dist "$version" "$repo" "$root" || status=1

# The MSVC-mode tools the Windows suite of the target found.
cached() { sed -n "s/^$1:FILEPATH=//p" "$win_build/CMakeCache.txt"; }
for target in win32 win64; do
    . scripts/windows/target.sh "$target"
    arch=x86
    [ "$target" = win64 ] && arch=x64
    host=$win_build/tests/win32/tavin_win32_host.exe
    version_info=$win_build/tests/win32/tavin_win32_version_info.exe
    manifest_info=$win_build/tests/win32/tavin_win32_manifest_info.exe
    if [ ! -f "$host" ] || [ ! -f "$version_info" ] || [ ! -f "$manifest_info" ]; then
        scripts/windows/build.sh "$target"
    fi
    echo "==== dist/tavin-$version-$target.zip"
    /usr/bin/python3 tests/package/check_zip.py --zip "dist/tavin-$version-$target.zip" --arch "$arch" \
        --version "$version" --source-dir "$repo" --linux-root "$root" --host "$host" \
        --version-info "$version_info" --manifest-info "$manifest_info" --wine-run "$repo/scripts/windows/wine-run.sh" \
        --prefix "$win_build/wineprefix" --work "$repo/build-release/check-$target" \
        --clang "$(cached TAVIN_CLANG)" --lld-link "$(cached TAVIN_LLD_LINK)" \
        --readobj "$(cached TAVIN_LLVM_READOBJ)" || status=1
    WINEPREFIX="$win_build/wineprefix" wineserver -k 2>/dev/null || true
done

echo "packages: sizes"
(cd dist && for f in *; do printf '  %-36s %8d bytes\n' "$f" "$(stat -c %s "$f")"; done)
echo "packages: all steps took $((SECONDS - start)) s"
exit "$status"
