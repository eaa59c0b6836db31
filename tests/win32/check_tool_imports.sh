#!/usr/bin/env bash
# tavin-convert.exe loads nothing but system DLLs and tavin.dll: its C++
# runtime and winpthread are linked in, so the .exe and the DLL are all a
# package has to ship.
# usage: check_tool_imports.sh OBJDUMP tavin-convert.exe
set -uo pipefail
objdump=$1 tool=$2
allowed="advapi32.dll kernel32.dll msvcrt.dll tavin.dll"
dlls=$("$objdump" -p "$tool" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u)
status=0
for dll in $dlls; do
    case " $allowed " in
        *" $dll "*) ;;
        *) echo "FAIL: $(basename "$tool") imports $dll"; status=1 ;;
    esac
done
grep -qx tavin.dll <<<"$dlls" || { echo "FAIL: $(basename "$tool") does not use tavin.dll"; status=1; }
[ "$status" -eq 0 ] && echo "imports: $(tr '\n' ' ' <<<"$dlls")"
exit "$status"
