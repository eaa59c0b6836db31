#!/usr/bin/env python3
"""Checks one Windows release .zip: it holds exactly the files a Windows
developer is promised (bin/tavin-convert.exe only when the tool was built),
the header is the source's, and unpacked it works under wine: the C host
loads bin/tavin.dll with LoadLibraryA and converts sources to the same bytes
as the Linux package's library, the DLL's version resource names the
package's version, lib/tavin.lib links an MSVC-style program that calls the
DLL, and bin/tavin-convert.exe, when present, writes what the Linux
tavin-convert writes."""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
WIN32_TESTS = os.path.join(HERE, "..", "win32")
sys.path.insert(0, WIN32_TESTS)

from fixtures import make_tiff, run_windows, windows_path  # noqa: E402
from same_bytes import blank_dates  # noqa: E402

EXPECTED = {
    "bin/tavin.dll", "lib/tavin.lib", "lib/libtavin.dll.a", "lib/tavin.def",
    "include/tavin/tavin.h", "include/tavin/tavin_version.h",
    "LICENSE", "THIRD-PARTY-NOTICES", "README.txt",
}
OPTIONAL = {"bin/tavin-convert.exe"}


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    sys.stdout.write(result.stdout)
    if result.returncode != 0:
        sys.stdout.write(result.stderr)
    return result.returncode == 0


def main():
    parser = argparse.ArgumentParser()
    for option in ("--zip", "--arch", "--version", "--source-dir", "--linux-root", "--host", "--version-info",
                   "--wine-run", "--prefix", "--work", "--clang", "--lld-link", "--readobj"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    problems = []
    shutil.rmtree(args.work, ignore_errors=True)
    unpacked = os.path.join(args.work, "unpacked")
    with zipfile.ZipFile(args.zip) as archive:
        names = {name for name in archive.namelist() if not name.endswith("/")}
        archive.extractall(unpacked)
    missing = sorted(EXPECTED - names)
    extra = sorted(names - EXPECTED - OPTIONAL)
    if missing:
        problems.append(f"missing: {', '.join(missing)}")
    if extra:
        problems.append(f"not expected: {', '.join(extra)}")
    if not filecmp.cmp(os.path.join(unpacked, "include/tavin/tavin.h"),
                       os.path.join(args.source_dir, "include/tavin/tavin.h"), shallow=False):
        problems.append("include/tavin/tavin.h differs from the source's header")

    dll = os.path.join(unpacked, "bin", "tavin.dll")
    linux_library = os.path.join(args.linux_root, "usr/lib/x86_64-linux-gnu/libtavin.so")
    checks = [
        ("same bytes as the Linux package",
         [sys.executable, os.path.join(WIN32_TESTS, "same_bytes.py"), "--linux-library", linux_library,
          "--dll", dll, "--host", args.host, "--wine-run", args.wine_run, "--prefix", args.prefix,
          "--work", os.path.join(args.work, "same-bytes")]),
        ("version resource",
         [args.wine_run, args.prefix, args.version_info, windows_path(dll), args.version, "tavin.dll", "tavin"]),
        ("MSVC import library",
         [sys.executable, os.path.join(WIN32_TESTS, "check_msvc_implib.py"), "--arch", args.arch,
          "--readobj", args.readobj, "--library", os.path.join(unpacked, "lib", "tavin.lib"),
          "--clang", args.clang, "--lld-link", args.lld_link,
          "--source", os.path.join(WIN32_TESTS, "msvc_consumer.c"), "--include", os.path.join(unpacked, "include"),
          "--dll", dll, "--wine-run", args.wine_run, "--prefix", args.prefix,
          "--work", os.path.join(args.work, "msvc")]),
    ]
    for name, command in checks:
        print(f"-- {name}")
        if not run(command):
            problems.append(f"{name}: failed")

    tool = os.path.join(unpacked, "bin", "tavin-convert.exe")
    if os.path.exists(tool):
        print("-- bin/tavin-convert.exe against the Linux tavin-convert")
        problems += check_tool(tool, args)
    else:
        print("-- no bin/tavin-convert.exe in this package")

    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        return 1
    print(f"{os.path.basename(args.zip)}: contents as promised; works unpacked under wine")
    return 0


def check_tool(tool, args):
    work = os.path.join(args.work, "tool")
    os.makedirs(work)
    source = os.path.join(work, "scan.tif")
    with open(source, "wb") as out:
        out.write(make_tiff(321, 239, big_endian=True, rows_per_strip=9, seed=3))
    options = ["--software", "ZipCheck", "-q", "90", "-s", "4", "--scene-option", "2"]
    linux_out, windows_out = os.path.join(work, "linux.jpg"), os.path.join(work, "windows.jpg")
    linux = subprocess.run([os.path.join(args.linux_root, "usr/bin/tavin-convert"), *options, source, linux_out],
                           capture_output=True, text=True, check=False)
    windows = run_windows(args.wine_run, args.prefix, tool, *options, windows_path(source),
                          windows_path(windows_out))
    if linux.returncode != 0 or windows.returncode != 0:
        return [f"tavin-convert exited {linux.returncode} (Linux) and {windows.returncode} (Windows): "
                f"{linux.stderr.strip()} {windows.stderr.strip()}"]
    with open(linux_out, "rb") as a, open(windows_out, "rb") as b:
        if blank_dates(a.read()) != blank_dates(b.read()):
            return ["tavin-convert.exe and the Linux tavin-convert wrote different bytes"]
    print("tavin-convert.exe: same bytes as the Linux tool")
    return []


if __name__ == "__main__":
    sys.exit(main())
