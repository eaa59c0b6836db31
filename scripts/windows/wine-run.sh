#!/usr/bin/env bash
# Runs a Windows program under wine in a throw-away prefix. A new prefix is
# made 32- or 64-bit after the program's own PE machine type, so one script
# serves both targets.
# usage: wine-run.sh [--again-if-not-started] PREFIX_DIR PROGRAM.exe [ARGS...]
#   --again-if-not-started: when wine fails to start the program at all, run
#   it once more (for test programs, which such a run tested nothing with;
#   never for a program whose signals or console a test watches, since the
#   script then stays between them and wine).
set -euo pipefail
again_if_not_started=0
if [ "${1:-}" = "--again-if-not-started" ]; then
    again_if_not_started=1
    shift
fi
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
[ $again_if_not_started -eq 1 ] || exec wine "$@"

# Under heavy load wine now and then cannot start a program at all and says
# so on standard output with this line; test programs never print it. The
# streams go to files and are passed on when the program ends (also when
# ctest stops it), since wine's helpers would hold a pipe open for seconds.
not_started='^ShellExecuteEx failed: '
output=$(mktemp)
errors=$(mktemp)
pass_on() { cat "$output"; cat "$errors" >&2; }
trap 'pass_on; rm -f "$output" "$errors"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
for attempt in 1 2; do
    status=0
    wine "$@" >"$output" 2>"$errors" || status=$?
    if [ $status -ne 0 ] && [ $attempt -eq 1 ] && grep -q "$not_started" "$output"; then
        pass_on
        echo "wine-run.sh: wine did not start $1; running it once more" >&2
        continue
    fi
    exit $status
done
