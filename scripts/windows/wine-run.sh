#!/usr/bin/env bash
# Runs a Windows program under wine in a throw-away prefix. A new prefix is
# made 32- or 64-bit after the program's own PE machine type, so one script
# serves both targets.
# usage: wine-run.sh PREFIX_DIR PROGRAM.exe [ARGS...]
set -euo pipefail
prefix=$(realpath -m "$1")
shift

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts; console programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export DISPLAY=

# The COFF machine field of a PE image: 014c for i386, 8664 for x86-64.
pe_machine() {
    local pe_offset
    pe_offset=$(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ')
    od -An -t x2 -j $((pe_offset + 4)) -N 2 "$1" | tr -d ' '
}

if [ ! -f "$prefix/system.reg" ]; then
    case "$(pe_machine "$1")" in
        8664) export WINEARCH=win64 ;;
        *) export WINEARCH=win32 ;;
    esac
    mkdir -p "$(dirname "$prefix")"
    # Parallel test runs must not each create the prefix.
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
        wineboot -i >/dev/null 2>&1 || true
        wineserver -w
    fi
    flock -u 9
    exec 9>&-
    unset WINEARCH
fi
exec wine "$@"
