#!/usr/bin/env python3
"""Checks tavin.lib, the import library for Microsoft's linker: each of the
six functions has one short import member whose symbols are what that
architecture's MSVC expects for a cdecl C function (x86: _Name and
__imp__Name; x64: Name and __imp_Name) and whose name type makes the loader
look up the plain export name in tavin.dll. Then a program compiled in MSVC
mode and linked by lld-link against tavin.lib alone is run under wine next
to the DLL: it calls all six through the import table."""

import argparse
import os
import shutil
import subprocess
import sys

from fixtures import run_windows

FUNCTIONS = ["Tavin_Create", "Tavin_SetTmpFilePath", "Tavin_SetExifBaseParam",
             "Tavin_SetSceneID", "Tavin_DoMakeTonveraFile", "Tavin_Delete"]
# (C decoration, clang target, lld-link machine)
ARCHES = {
    "x86": ("_", "i686-pc-windows-msvc", "x86"),
    "x64": ("", "x86_64-pc-windows-msvc", "x64"),
}


def import_members(readobj, library):
    """The short import members as dicts: dll, type, name type, symbols."""
    text = subprocess.run([readobj, library], capture_output=True, text=True, check=True).stdout
    members, current = [], None
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        if key == "File":
            current = {"dll": value, "symbols": []}
        elif current is not None and key == "Format":
            if value.startswith("COFF-import-file"):
                members.append(current)
            else:
                current = None
        elif current is not None and key == "Type":
            current["type"] = value
        elif current is not None and key == "Name type":
            current["name type"] = value
        elif current is not None and key == "Symbol":
            current["symbols"].append(value)
    return members


def imported_name(symbol, name_type):
    """The name the loader looks up, from the public symbol and the name type
    (the rules of the PE import library format)."""
    if name_type == "name":
        return symbol
    stripped = symbol[1:] if symbol[:1] in ("?", "@", "_") else symbol
    if name_type == "noprefix":
        return stripped
    if name_type == "undecorate":
        return stripped.split("@", 1)[0]
    raise ValueError(f"unknown name type {name_type!r}")


def check_members(arch, readobj, library):
    prefix = ARCHES[arch][0]
    problems = []
    members = import_members(readobj, library)
    by_symbol = {}
    for member in members:
        for symbol in member["symbols"]:
            by_symbol[symbol] = member
    for function in FUNCTIONS:
        member = by_symbol.get("__imp_" + prefix + function)
        if member is None:
            problems.append(f"no member defines __imp_{prefix}{function}")
            continue
        public = [s for s in member["symbols"] if not s.startswith("__imp_")]
        if public != [prefix + function]:
            problems.append(f"{function}: code symbol {public}, expected {prefix + function}")
            continue
        if member["dll"] != "tavin.dll" or member.get("type") != "code":
            problems.append(f"{function}: imported as {member.get('type')} from {member['dll']}")
        name = imported_name(public[0], member.get("name type"))
        if name != function:
            problems.append(f"{function}: the loader would look up {name!r}")
    if len(members) != len(FUNCTIONS):
        problems.append(f"{len(members)} import members for {len(FUNCTIONS)} functions")
    return problems


def check_msvc_link(args):
    _, target, machine = ARCHES[args.arch]
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    obj = os.path.join(args.work, "msvc_consumer.obj")
    exe = os.path.join(args.work, "msvc_consumer.exe")
    subprocess.run([args.clang, f"--target={target}", "-ffreestanding", "-O1", "-Werror", "-Wall",
                    *[f"-I{d}" for d in args.include], "-c", args.source, "-o", obj], check=True)
    subprocess.run([args.lld_link, "/nologo", "/entry:consumerMain", "/subsystem:console", "/nodefaultlib",
                    f"/machine:{machine}", f"/out:{exe}", obj, args.library], check=True)
    shutil.copy(args.dll, os.path.join(args.work, "tavin.dll"))
    result = run_windows(args.wine_run, args.prefix, exe)
    if result.returncode != 0:
        return [f"the lld-link program exited {result.returncode} (if it ran: the number of the first "
                f"call that answered wrongly) {result.stderr.strip()}"]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", choices=sorted(ARCHES), required=True)
    for option in ("--readobj", "--library", "--clang", "--lld-link", "--source", "--dll", "--wine-run",
                   "--prefix", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--include", action="append", required=True)
    args = parser.parse_args()

    problems = check_members(args.arch, args.readobj, args.library)
    if not problems:
        problems = check_msvc_link(args)
    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        return 1
    print(f"tavin.lib ({args.arch}): six members in MSVC's form; an lld-link program calls all six")
    return 0


if __name__ == "__main__":
    sys.exit(main())
