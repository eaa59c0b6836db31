#!/usr/bin/env bash
# Checks the DLL's export and import tables and what the test programs load:
# the six functions and nothing else, undecorated, in a PE of the target's
# architecture; only system DLLs at run time, so no mingw runtime has to ship
# with it.
# usage: check_exports.sh x86|x64 OBJDUMP tavin.dll libtavin.dll.a host.exe dll_tests.exe
set -uo pipefail
arch=$1 objdump=$2 dll=$3 implib=$4 host=$5 dll_tests=$6
case "$arch" in
    # The PE format objdump names; the C decoration of a symbol (x86 only).
    x86) pe_format=pei-i386 c_prefix=_ ;;
    x64) pe_format=pei-x86-64 c_prefix= ;;
    *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expected_exports="Tavin_Create
Tavin_Delete
Tavin_DoMakeTonveraFile
Tavin_SetExifBaseParam
Tavin_SetSceneID
Tavin_SetTmpFilePath"
system_dlls="kernel32.dll msvcrt.dll"

# The names in the export directory's name pointer table.
exports() {
    "$objdump" -p "$1" | awk '
        /^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
        inside && NF == 0 { inside = 0 }
        inside { print $NF }' | sort
}

imported_dlls() {
    "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u
}

imported_functions() {
    "$objdump" -p "$1" | awk '
        /DLL Name:/ { dll = tolower($3) }
        /^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[A-Za-z_]/ { print dll ":" $3 }'
}

"$objdump" -f "$dll" | grep -q "file format $pe_format\$" || fail "$dll is not a $pe_format image"

actual=$(exports "$dll")
[ "$actual" = "$expected_exports" ] || fail "exports differ from the six functions:
$actual"

# The import library names the same functions with the C decoration only
# (on x86 a leading underscore, no @N suffix as stdcall would have).
for name in $expected_exports; do
    grep -qx "__imp_$c_prefix$name" <<<"$("$objdump" -t "$implib" | awk '{print $NF}')" \
        || fail "import library lacks __imp_$c_prefix$name"
done
"$objdump" -t "$implib" | awk '{print $NF}' | grep -E '^_?_?(imp__)?Tavin_' | grep -q '@' \
    && fail "import library has decorated names"

check_imports() {
    local file=$1 allowed=$2 dll_name
    for dll_name in $(imported_dlls "$file"); do
        case " $allowed " in
            *" $dll_name "*) ;;
            *) fail "$(basename "$file") imports $dll_name" ;;
        esac
    done
}
check_imports "$dll" "$system_dlls"
check_imports "$host" "$system_dlls"
check_imports "$dll_tests" "$system_dlls tavin.dll"
imported_dlls "$dll_tests" | grep -qx tavin.dll || fail "the DLL tests do not use tavin.dll"
imported_dlls "$host" | grep -qx tavin.dll && fail "the host links tavin.dll instead of loading it"

# The kernel services the Win32 platform layer is made of. The extended
# free-space query is looked up by name at run time, never imported.
dll_functions=$(imported_functions "$dll")
for function in GetFileAttributesA CreateFileA GetFileType GetFileInformationByHandle CloseHandle DeleteFileA \
                MoveFileExA LoadLibraryA GetProcAddress FreeLibrary GetDiskFreeSpaceA GetLocalTime IsDBCSLeadByte; do
    grep -qx "kernel32.dll:$function" <<<"$dll_functions" || fail "tavin.dll does not import $function"
done
grep -q ':GetDiskFreeSpaceExA$' <<<"$dll_functions" && fail "GetDiskFreeSpaceExA is imported statically"

if [ "$failures" -eq 0 ]; then
    echo "exports: the six functions, undecorated; imports: $(imported_dlls "$dll" | tr '\n' ' ')"
    exit 0
fi
exit 1
