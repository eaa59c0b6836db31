#!/usr/bin/env python3
"""Checks one Windows release .zip: it unpacks into one folder named as the
zip and holds exactly the files a Windows developer is promised
(bin/tavin-convert.exe only when the tool was built), the header and the C
example are the source's, README.txt has Windows line endings, and
bin/tavin.dll names bin/tavin.dll.debug, which holds its debug information.
Unpacked it works under wine: the C host loads bin/tavin.dll with
LoadLibraryA and converts sources to the same bytes as the Linux package's
library, the DLL's version resource names the package's version, the CMake
package gives a project of the zip's pointer size (and no other) the import
library, DLL and header folder with which an MSVC-style program links and
calls the DLL, and bin/tavin-convert.exe, when present, carries its version
resource and manifest and writes what the Linux tavin-convert writes."""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
WIN32_TESTS = os.path.join(HERE, "..", "win32")
sys.path.insert(0, WIN32_TESTS)

from fixtures import make_tiff, run_windows, windows_path  # noqa: E402
from same_bytes import blank_dates  # noqa: E402

EXPECTED = {
    "bin/tavin.dll", "bin/tavin.dll.debug", "lib/tavin.lib", "lib/libtavin.dll.a", "lib/tavin.def",
    "lib/cmake/tavin/tavinConfig.cmake", "lib/cmake/tavin/tavinConfigVersion.cmake",
    "include/tavin/tavin.h", "include/tavin/tavin_version.h",
    "LICENSE", "THIRD-PARTY-NOTICES", "README.txt",
}
OPTIONAL = {"bin/tavin-convert.exe"}
EXAMPLE = "examples/convert.c"
POINTER_SIZES = {"x86": 4, "x64": 8}


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    sys.stdout.write(result.stdout)
    if result.returncode != 0:
        sys.stdout.write(result.stderr)
    return result.returncode == 0


def main():
    parser = argparse.ArgumentParser()
    for option in ("--zip", "--arch", "--version", "--source-dir", "--linux-root", "--host", "--version-info",
                   "--manifest-info", "--wine-run", "--prefix", "--work", "--clang", "--lld-link", "--readobj"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    problems = []
    shutil.rmtree(args.work, ignore_errors=True)
    extracted = os.path.join(args.work, "unpacked")
    folder = os.path.basename(args.zip)[:-len(".zip")]
    with zipfile.ZipFile(args.zip) as archive:
        entries = archive.namelist()
        archive.extractall(extracted)
    outside = sorted(name for name in entries if not name.startswith(folder + "/"))
    if outside:
        problems.append(f"outside the folder {folder}/: {', '.join(outside[:5])}")
    unpacked = os.path.join(extracted, folder)
    names = {name[len(folder) + 1:] for name in entries if name.startswith(folder + "/") and not name.endswith("/")}
    expected = set(EXPECTED)
    if os.path.exists(os.path.join(args.source_dir, EXAMPLE)):
        expected.add(EXAMPLE)
    missing = sorted(expected - names)
    extra = sorted(names - expected - OPTIONAL)
    if missing:
        problems.append(f"missing: {', '.join(missing)}")
    if extra:
        problems.append(f"not expected: {', '.join(extra)}")
    for name in ("include/tavin/tavin.h", EXAMPLE):
        if name in expected and name in names and not filecmp.cmp(
                os.path.join(unpacked, name), os.path.join(args.source_dir, name), shallow=False):
            problems.append(f"{name} differs from the source's")
    if "README.txt" in names:
        with open(os.path.join(unpacked, "README.txt"), "rb") as readme:
            text = readme.read()
        if not text.endswith(b"\r\n") or text.count(b"\n") != text.count(b"\r\n"):
            problems.append("README.txt has lines that do not end in CR LF")
    if "bin/tavin.dll" in names and "bin/tavin.dll.debug" in names:
        problems += check_debug_link(unpacked, args.readobj)

    dll = os.path.join(unpacked, "bin", "tavin.dll")
    linux_library = os.path.join(args.linux_root, "usr/lib/x86_64-linux-gnu/libtavin.so")
    checks = [
        ("same bytes as the Linux package",
         [sys.executable, os.path.join(WIN32_TESTS, "same_bytes.py"), "--linux-library", linux_library,
          "--dll", dll, "--host", args.host, "--wine-run", args.wine_run, "--prefix", args.prefix,
          "--work", os.path.join(args.work, "same-bytes")]),
        ("version resource",
         [args.wine_run, args.prefix, args.version_info, windows_path(dll), args.version, "tavin.dll", "tavin"]),
    ]
    found = find_package_paths(unpacked, args.arch, os.path.join(args.work, "find-package"), problems)
    if found:
        checks.append(
            ("MSVC import library, as find_package(tavin) names it",
             [sys.executable, os.path.join(WIN32_TESTS, "check_msvc_implib.py"), "--arch", args.arch,
              "--readobj", args.readobj, "--library", found["implib"],
              "--clang", args.clang, "--lld-link", args.lld_link,
              "--source", os.path.join(WIN32_TESTS, "msvc_consumer.c"), "--include", found["include"],
              "--dll", found["dll"], "--wine-run", args.wine_run, "--prefix", args.prefix,
              "--work", os.path.join(args.work, "msvc")]))
    for name, command in checks:
        print(f"-- {name}")
        if not run(command):
            problems.append(f"{name}: failed")

    tool = os.path.join(unpacked, "bin", "tavin-convert.exe")
    if os.path.exists(tool):
        for name, command in (
                ("bin/tavin-convert.exe: version resource",
                 [args.wine_run, args.prefix, args.version_info, windows_path(tool), args.version,
                  "tavin-convert.exe", "tavin"]),
                ("bin/tavin-convert.exe: manifest", [args.wine_run, args.prefix, args.manifest_info,
                                                     windows_path(tool)])):
            print(f"-- {name}")
            if not run(command):
                problems.append(f"{name}: failed")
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


def check_debug_link(unpacked, readobj):
    """bin/tavin.dll carries no DWARF of its own and a .gnu_debuglink naming
    tavin.dll.debug with that file's CRC-32; tavin.dll.debug carries it."""
    dll = os.path.join(unpacked, "bin", "tavin.dll")
    debug = os.path.join(unpacked, "bin", "tavin.dll.debug")
    # GNU objcopy reads PE files; llvm-objcopy dumps no COFF section.
    link = os.path.join(os.path.dirname(unpacked), "debuglink")
    dumped = subprocess.run(["objcopy", f"--dump-section=.gnu_debuglink={link}", dll, link + ".dll"],
                            capture_output=True, text=True, check=False)
    if dumped.returncode != 0:
        return [f"bin/tavin.dll has no .gnu_debuglink: {dumped.stderr.strip()}"]
    with open(link, "rb") as section, open(debug, "rb") as info:
        content, debug_bytes = section.read(), info.read()
    name = content.split(b"\0", 1)[0]
    crc = int.from_bytes(content[-4:], "little")
    problems = []
    if name != b"tavin.dll.debug" or crc != zlib.crc32(debug_bytes):
        problems.append(f"bin/tavin.dll links {name!r} with CRC {crc:08x}; "
                        f"tavin.dll.debug has {zlib.crc32(debug_bytes):08x}")
    def sections(path):
        listing = subprocess.run([readobj, "--sections", path], capture_output=True, text=True, check=True).stdout
        return {line.split(":", 1)[1].split("(")[0].strip() for line in listing.splitlines()
                if line.strip().startswith("Name:")}
    if any(name.startswith(".debug_") for name in sections(dll)):
        problems.append("bin/tavin.dll still holds debug sections")
    if ".debug_info" not in sections(debug):
        problems.append("bin/tavin.dll.debug holds no .debug_info")
    if not problems:
        print("-- bin/tavin.dll: its debug information in tavin.dll.debug, named with its CRC")
    return problems


def find_package_paths(unpacked, arch, work, problems):
    """Configures tests/package/find_package_msvc against the unpacked folder:
    the zip's pointer size finds tavin::tavin inside the folder, the other
    pointer size finds nothing. The paths it names, or None."""
    project = os.path.join(HERE, "find_package_msvc")
    results = {}
    for size in sorted(set(POINTER_SIZES.values())):
        build = os.path.join(work, f"pointer-{size}")
        results[size] = subprocess.run(
            ["cmake", "-S", project, "-B", build, "-DCMAKE_SYSTEM_NAME=Windows", f"-DTAVIN_POINTER_SIZE={size}",
             f"-DCMAKE_PREFIX_PATH={unpacked}"], capture_output=True, text=True, check=False)
    own = POINTER_SIZES[arch]
    for size, result in results.items():
        if size != own and result.returncode == 0:
            problems.append(f"find_package(tavin) accepted the {arch} package for a {size * 8}-bit project")
    if results[own].returncode != 0:
        problems.append(f"find_package(tavin) failed: {results[own].stdout[-400:]} {results[own].stderr[-800:]}")
        return None
    with open(os.path.join(work, f"pointer-{own}", "tavin-paths.txt")) as listing:
        found = dict(line.split("=", 1) for line in listing.read().splitlines() if "=" in line)
    expected = {"implib": os.path.join(unpacked, "lib", "tavin.lib"),
                "dll": os.path.join(unpacked, "bin", "tavin.dll"),
                "include": os.path.join(unpacked, "include")}
    for key, path in expected.items():
        if os.path.realpath(found.get(key, "")) != os.path.realpath(path):
            problems.append(f"find_package(tavin) gives {key} {found.get(key)!r}, expected {path}")
            return None
    print(f"-- find_package(tavin): tavin::tavin from the folder, refused by a project of the other pointer size")
    return found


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
