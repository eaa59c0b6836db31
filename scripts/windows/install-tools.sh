#!/usr/bin/env bash
# Installs what the Windows cross-builds and their tests need on a Debian
# host: the mingw-w64 i686 and x86_64 toolchains, wine with its 32- and
# 64-bit halves side by side, llvm-dlltool for the MSVC import libraries,
# clang and lld-link to link an MSVC-style program against them, and
# dpkg-dev plus a deb-src entry so that libjpeg-turbo and libexif can be
# built from Debian's own sources, and CLI11's headers for tavin-convert.exe.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Derive deb-src entries from the configured deb entries, so the same mirrors
# serve the sources (no host names of our own).
add_deb_src() {
    local out=/etc/apt/sources.list.d/tavin-deb-src.sources
    local out_list=/etc/apt/sources.list.d/tavin-deb-src.list
    if [ -e "$out" ] || [ -e "$out_list" ]; then return 0; fi
    local f tmp
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        [ "$f" = "$out" ] && continue
        # Already has sources of its own: nothing to add for this file.
        grep -qiE '^Types:.*deb-src' "$f" && continue
        grep -qiE '^URIs:.*debian' "$f" || continue
        awk '/^Types:/{print "Types: deb-src"; next} {print}' "$f" >>"$tmp"
        echo >>"$tmp"
    done
    if [ -s "$tmp" ]; then
        $SUDO install -m 0644 "$tmp" "$out"
    fi
    rm -f "$tmp"
    local l
    for l in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$l" ] || continue
        [ "$l" = "$out_list" ] && continue
        if grep -qE '^deb[[:space:]]' "$l" && ! grep -qE '^deb-src[[:space:]]' "$l"; then
            sed -n 's/^deb\([[:space:]]\)/deb-src\1/p' "$l" | $SUDO tee -a "$out_list" >/dev/null
        fi
    done
}

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    need_update=1
fi
# shellcheck disable=SC2016 # apt's own placeholder, not a shell expansion
if ! apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -q '^Sources$'; then
    add_deb_src
    need_update=1
fi

pkgs=(wine wine32:i386 wine64 llvm clang lld dpkg-dev googletest libcli11-dev cmake ninja-build nasm
      autoconf automake libtool autopoint gettext pkgconf locales)
for arch in i686 x86-64; do
    pkgs+=("g++-mingw-w64-$arch-posix" "gcc-mingw-w64-$arch-posix" "binutils-mingw-w64-$arch"
           "mingw-w64-$arch-dev")
done
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f '${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
    $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
elif [ "$need_update" -eq 1 ]; then
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
fi

# A Japanese UTF-8 locale: wine then runs programs in code page 932, whose
# double-byte characters the path handling is tested with.
if ! locale -a 2>/dev/null | grep -qix 'ja_JP.utf-\?8'; then
    $SUDO localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
fi
