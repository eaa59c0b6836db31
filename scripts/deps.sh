#!/usr/bin/env bash
# Installs the Debian packages a job needs that are missing. As root it runs
# apt-get itself; otherwise it prints the one line to run and fails.
# Usage: scripts/deps.sh build|test|release|all
set -euo pipefail

# The tool reads other TIFFs, PNG and PNM (with PNG's Exif) through libtiff,
# libpng, libnetpbm and libexif.
build_packages=(build-essential cmake pkg-config libjpeg62-turbo-dev libcli11-dev
                libtiff-dev libpng-dev libnetpbm-dev libexif-dev)
# Test oracles and producers: libexif and libjpeg to read what we write,
# libtiff's tools, vips, ImageMagick and tifffile to write sources as other
# programs do, Pillow and exiftool as second readers,
# SANE's scanimage as a real scanner program feeding the tool through a pipe,
# GraphicsMagick and netpbm as more producers (netpbm's tifftopnm and pngtopam
# also decode the sources the tool's outputs are compared with),
# clang's runtime for the sanitizer and fuzz builds, libabigail's tools for
# the ABI check,
# Mono's C# compiler and runtime for the C# example, matplotlib for the
# benchmark chart.
test_packages=(libgtest-dev libexif-dev libtiff-tools libjpeg-turbo-progs python3-pil python3-numpy
               libimage-exiftool-perl imagemagick libvips-tools python3-tifffile clang libclang-rt-14-dev valgrind sane-utils
               abigail-tools graphicsmagick netpbm
               mono-mcs mono-runtime python3-matplotlib)
# Release packages: CPack's Debian generator runs dpkg-shlibdeps (dpkg-dev)
# and file; lintian checks the result.
release_packages=(dpkg-dev file lintian)

case "${1:-all}" in
    build) wanted=("${build_packages[@]}") ;;
    test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
    release) wanted=("${build_packages[@]}" "${release_packages[@]}") ;;
    all) wanted=("${build_packages[@]}" "${test_packages[@]}" "${release_packages[@]}") ;;
    *) echo "usage: $0 build|test|release|all" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >/dev/null
