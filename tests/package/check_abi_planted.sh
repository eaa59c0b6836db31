#!/usr/bin/env bash
# The ABI check must fail on an incompatible change. Two records are planted
# from the real one, each as if the library had been changed since: one
# names a function the library no longer has, one gives Tavin_SetSceneID's
# sceneOption another type (int32_t for uint16_t, as an edit of the header
# would). check_abi.sh must fail on each and its report name the change.
# usage: check_abi_planted.sh LIBRARY SOURCE_DIR
set -euo pipefail
library=$1 source_dir=$2
record=$source_dir/abi/libtavin.so.0-$(uname -m).abi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$record" "$work" <<'PY'
import re, sys
record, work = sys.argv[1], sys.argv[2]
text = open(record).read()

symbol = re.search(r"[ \t]*<elf-symbol name='Tavin_Delete'[^\n]*\n", text).group(0)
decl = re.search(r"[ \t]*<function-decl name='Tavin_Delete'.*?</function-decl>\n", text, re.S).group(0)
removed = text.replace(symbol, symbol + symbol.replace("Tavin_Delete", "Tavin_Withdrawn"))
removed = removed.replace(decl, decl + decl.replace("Tavin_Delete", "Tavin_Withdrawn"))
open(f"{work}/removed.abi", "w").write(removed)

int32 = re.search(r"<typedef-decl name='int32_t' [^>]*id='(type-id-[0-9]+)'", text).group(1)
changed, count = re.subn(r"(<parameter type-id=')type-id-[0-9]+(' name='sceneOption')", rf"\g<1>{int32}\2", text)
assert count == 1, "no sceneOption parameter in the record"
open(f"{work}/parameter.abi", "w").write(changed)
PY

failures=0
for case in "removed:Removed function.*Tavin_Withdrawn" "parameter:Tavin_SetSceneID.*has some indirect sub-type changes"; do
    name=${case%%:*} expected=${case#*:}
    if bash "$source_dir/tests/package/check_abi.sh" "$library" "$source_dir" "$work/$name.abi" >"$work/$name.out" 2>&1; then
        echo "FAIL: the ABI check passed with the planted $name change"
        failures=$((failures + 1))
    elif ! tr '\n' ' ' <"$work/$name.out" | grep -qE "$expected"; then
        cat "$work/$name.out"
        echo "FAIL: the report of the planted $name change does not match /$expected/"
        failures=$((failures + 1))
    else
        echo "planted $name change: the ABI check fails, as it must"
    fi
done
exit "$failures"
