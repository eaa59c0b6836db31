#!/usr/bin/env python3
"""Converts a fixed set of sources with the Linux library (through ctypes)
and with tavin.dll (through the C host under wine) and requires the two
outputs to be byte-identical once the three date fields (DateTime,
DateTimeOriginal, DateTimeDigitized) are blanked: those carry each run's
local time."""

import argparse
import concurrent.futures
import ctypes
import os
import re
import shutil
import struct
import sys

from fixtures import make_tiff, run_windows, windows_path

# (name, width, height, big endian, rows per strip, x res, y res,
#  software (None: null), quality, scene, scene option)
CASES = [
    ("1x1", 1, 1, False, 0, (72, 1), (72, 1), "Scan", 75, 0, 1),
    ("2x3-be", 2, 3, True, 1, (300, 1), (300, 1), None, 90, 1, 10),
    ("7x5", 7, 5, False, 2, (600, 1), (600, 1), "", 100, 2, 5),
    ("160-square", 160, 160, False, 16, (300, 1), (300, 1), "TavinScan 1.0", 85, 3, 1),
    ("161x97-be", 161, 97, True, 7, (2400, 7), (1200, 1), "A" * 31, 50, 4, 2),
    ("97x161", 97, 161, False, 0, (300, 1), (150, 1), "Portrait", 75, 5, 3),
    ("101x67-odd-stride", 101, 67, False, 8, (96, 1), (96, 1), "Stride", 60, 6, 4),
    ("640x480", 640, 480, False, 64, (300, 1), (300, 1), "VGA", 95, 7, 6),
    ("1000x37-wide", 1000, 37, True, 5, (1200, 1), (1200, 1), "Wide", 30, 8, 7),
    ("33x1200-tall", 33, 1200, False, 100, (300, 1), (300, 1), "Tall", 10, 9, 8),
    ("321x239", 321, 239, True, 239, (400, 3), (400, 3), "Prime", 1, 10, 9),
    ("1203x901", 1203, 901, False, 37, (300, 1), (300, 1), "Large", 92, 11, 10),
    # Sizes whose thumbnail steps are not exact in binary, to catch excess
    # x87 precision in the scaler.
    ("161x159", 161, 159, False, 3, (300, 1), (300, 1), "Near", 80, 1, 1),
    ("2999x2001", 2999, 2001, True, 13, (300, 1), (300, 1), "Big", 88, 2, 2),
    ("4801x3", 4801, 3, False, 1, (300, 1), (300, 1), "Strip", 70, 3, 3),
    ("quality-0", 48, 40, False, 0, (300, 1), (300, 1), "Low", 0, 0, 1),
    ("quality-150", 48, 40, True, 0, (300, 1), (300, 1), "High", 150, 11, 1),
]

DATE_TAGS = {0x0132: "DateTime", 0x9003: "DateTimeOriginal", 0x9004: "DateTimeDigitized"}
EXIF_IFD_POINTER = 0x8769
DATE_TEXT = re.compile(rb"\d{4}:\d\d:\d\d \d\d:\d\d:\d\d\0")


def blank_dates(jpeg):
    """A copy with the three dates zeroed, found through IFD0 and the Exif
    IFD. Raises ValueError when one is missing or malformed, so a broken
    block cannot pass for equal."""
    data = bytearray(jpeg)
    if data[0:4] != b"\xff\xd8\xff\xe1" or data[6:12] != b"Exif\0\0":
        raise ValueError("no Exif APP1 block after SOI")
    tiff = 12
    order = {b"II": "<", b"MM": ">"}.get(bytes(data[tiff:tiff + 2]))
    if order is None:
        raise ValueError("bad byte-order mark")

    def u16(at):
        return struct.unpack_from(order + "H", data, tiff + at)[0]

    def u32(at):
        return struct.unpack_from(order + "I", data, tiff + at)[0]

    found = {}

    def walk(ifd):
        exif_ifd = None
        for i in range(u16(ifd)):
            at = ifd + 2 + 12 * i
            tag, type_, count = u16(at), u16(at + 2), u32(at + 4)
            if tag in DATE_TAGS:
                if type_ != 2 or count != 20:
                    raise ValueError(f"{DATE_TAGS[tag]} is not ASCII of 20")
                found[tag] = u32(at + 8)
            elif tag == EXIF_IFD_POINTER:
                exif_ifd = u32(at + 8)
        return exif_ifd

    exif_ifd = walk(u32(4))
    if exif_ifd is None:
        raise ValueError("no Exif IFD pointer in IFD0")
    walk(exif_ifd)
    for tag, name in DATE_TAGS.items():
        if tag not in found:
            raise ValueError(f"{name} missing")
        start = tiff + found[tag]
        if not DATE_TEXT.fullmatch(bytes(data[start:start + 20])):
            raise ValueError(f"{name} is not a date: {bytes(data[start:start + 20])!r}")
        data[start:start + 19] = b"\0" * 19
    return bytes(data)


def linux_convert(library, source, work_dir, output, software, quality, scene, option):
    handle = ctypes.c_void_p()
    calls = [
        ("Tavin_Create", lambda: library.Tavin_Create(ctypes.byref(handle), work_dir.encode())),
        ("Tavin_SetTmpFilePath", lambda: library.Tavin_SetTmpFilePath(handle, source.encode())),
        ("Tavin_SetExifBaseParam",
         lambda: library.Tavin_SetExifBaseParam(handle, None if software is None else software.encode(), quality)),
        ("Tavin_SetSceneID", lambda: library.Tavin_SetSceneID(handle, scene, option)),
        ("Tavin_DoMakeTonveraFile", lambda: library.Tavin_DoMakeTonveraFile(handle, output.encode())),
    ]
    try:
        for name, call in calls:
            status = call()
            if status != 0:
                return f"{name} returned {status}"
    finally:
        if handle.value:
            library.Tavin_Delete(handle)
    return None


def load_linux(path):
    library = ctypes.CDLL(path)
    u16, ptr, text = ctypes.c_uint16, ctypes.c_void_p, ctypes.c_char_p
    signatures = {
        "Tavin_Create": [ctypes.POINTER(ptr), text],
        "Tavin_SetTmpFilePath": [ptr, text],
        "Tavin_SetExifBaseParam": [ptr, text, ctypes.c_int32],
        "Tavin_SetSceneID": [ptr, u16, u16],
        "Tavin_DoMakeTonveraFile": [ptr, text],
        "Tavin_Delete": [ptr],
    }
    for name, args in signatures.items():
        function = getattr(library, name)
        function.argtypes = args
        function.restype = u16
    return library


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-library", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    if not os.path.exists(args.linux_library):
        print(f"same-bytes: no Linux library at {args.linux_library}; build it first "
              "(scripts/windows/build.sh does)", file=sys.stderr)
        return 1
    library = load_linux(args.linux_library)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    jobs = []
    for name, width, height, big, rows, xres, yres, software, quality, scene, option in CASES:
        case_dir = os.path.join(args.work, name)
        for side in ("linux-work", "windows-work"):
            os.makedirs(os.path.join(case_dir, side))
        source = os.path.join(case_dir, "source.tif")
        with open(source, "wb") as out:
            out.write(make_tiff(width, height, big, rows, xres, yres, seed=width * 31 + height))
        problem = linux_convert(library, source, os.path.join(case_dir, "linux-work"),
                                os.path.join(case_dir, "linux.jpg"), software, quality, scene, option)
        jobs.append((name, case_dir, source, software, quality, scene, option, problem))

    def windows_convert(job):
        name, case_dir, source, software, quality, scene, option, _ = job
        result = run_windows(args.wine_run, args.prefix, args.host, windows_path(args.dll), windows_path(source),
                             windows_path(os.path.join(case_dir, "windows-work")),
                             windows_path(os.path.join(case_dir, "windows.jpg")),
                             "-" if software is None else software, str(quality), str(scene), str(option))
        return result

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        results = list(pool.map(windows_convert, jobs))

    passed = failed = 0
    for job, result in zip(jobs, results):
        name, case_dir, problem = job[0], job[1], job[7]
        try:
            if problem:
                raise ValueError(f"Linux conversion: {problem}")
            if result.returncode != 0:
                raise ValueError(f"host exited {result.returncode}: {result.stderr.strip()}")
            with open(os.path.join(case_dir, "linux.jpg"), "rb") as f:
                linux = blank_dates(f.read())
            with open(os.path.join(case_dir, "windows.jpg"), "rb") as f:
                windows = blank_dates(f.read())
            if linux != windows:
                at = first_difference(linux, windows)
                raise ValueError(f"outputs differ at byte {at} (sizes {len(linux)} and {len(windows)})")
        except ValueError as error:
            failed += 1
            print(f"FAIL {name}: {error}")
            continue
        passed += 1
        print(f"ok   {name}: {len(linux)} bytes identical")
    print(f"same-bytes: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
