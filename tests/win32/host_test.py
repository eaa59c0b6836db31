#!/usr/bin/env python3
"""Runs the C host (LoadLibraryA + GetProcAddress) under wine on Windows
paths and checks the result with Pillow, a decoder of its own: the picture
matches the source, and the Exif block names the software."""

import argparse
import os
import shutil
import sys

from PIL import Image

from fixtures import make_tiff, pattern, run_windows, windows_path

WIDTH, HEIGHT = 161, 97


def mean_difference(jpeg_path):
    with Image.open(jpeg_path) as image:
        if image.size != (WIDTH, HEIGHT) or image.mode != "RGB":
            raise ValueError(f"decoded as {image.mode} {image.size}")
        decoded = image.tobytes()
        software = image.getexif().get(0x0131)
    source = pattern(WIDTH, HEIGHT, seed=5)
    return sum(abs(a - b) for a, b in zip(decoded, source)) / len(source), software


def main():
    parser = argparse.ArgumentParser()
    for option in ("--dll", "--host", "--wine-run", "--prefix", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(os.path.join(args.work, "work"))
    tiff = make_tiff(WIDTH, HEIGHT, big_endian=True, rows_per_strip=7, seed=5)
    source = os.path.join(args.work, "scan.tif")
    with open(source, "wb") as out:
        out.write(tiff)

    # Any run makes the prefix; its C: drive is then there to put files on.
    run_windows(args.wine_run, args.prefix, args.host)
    # The prefix's C: drive, as the host application would see its disk.
    drive_c = os.path.join(args.prefix, "drive_c")
    c_dir = os.path.join(drive_c, "tavin-host-test")
    shutil.rmtree(c_dir, ignore_errors=True)
    os.makedirs(c_dir)
    shutil.copy(source, os.path.join(c_dir, "scan.tif"))

    cases = [
        # name, source, working directory, output (Windows), output (here)
        ("unix-drive-no-trailing-backslash", windows_path(source), windows_path(os.path.join(args.work, "work")),
         windows_path(os.path.join(args.work, "out.jpg")), os.path.join(args.work, "out.jpg")),
        ("c-drive-trailing-backslash-root-output", "C:\\tavin-host-test\\scan.tif", "C:\\tavin-host-test\\",
         "C:\\tavin-host-test.jpg", os.path.join(drive_c, "tavin-host-test.jpg")),
    ]
    passed = failed = 0
    for name, win_source, win_work, win_output, local_output in cases:
        try:
            if os.path.exists(local_output):
                os.remove(local_output)
            result = run_windows(args.wine_run, args.prefix, args.host, windows_path(args.dll), win_source,
                                 win_work, win_output, "HostTest", "90", "4", "2")
            if result.returncode != 0:
                raise ValueError(f"host exited {result.returncode}: {result.stderr.strip()}")
            difference, software = mean_difference(local_output)
            if difference > 8:
                raise ValueError(f"decoded picture is {difference:.1f} levels off the source on average")
            if software != "HostTest":
                raise ValueError(f"Software tag reads {software!r}")
        except (ValueError, OSError) as error:
            failed += 1
            print(f"FAIL {name}: {error}")
            continue
        finally:
            if os.path.exists(local_output) and local_output.startswith(drive_c):
                os.remove(local_output)
        passed += 1
        print(f"ok   {name}")
    shutil.rmtree(c_dir, ignore_errors=True)
    print(f"c-host: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
