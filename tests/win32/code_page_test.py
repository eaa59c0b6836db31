#!/usr/bin/env python3
"""tavin-convert.exe and the names of its files under wine, in a locale whose
ANSI code page is 1252. The manifest's activeCodePage gives the program
UTF-8, so a name outside code page 1252 converts. A copy whose manifest
asks for no code page stands for a Windows older than version 1903 of
Windows 10, which ignores the setting: there such a name is refused with a
message that says why, and a name the code page spells still converts."""

import argparse
import os
import shutil
import sys

from fixtures import make_tiff, run_windows, windows_path

LOCALE = "C.UTF-8"  # wine's code page 1252
SETTING = b">UTF-8</activeCodePage>"

CASES = [
    # (program, source name, converts, words the message must hold)
    ("manifest", "テスト-καλή.tif", True, []),
    ("manifest", "café.tif", True, []),
    ("no-code-page", "テスト-καλή.tif", False, ["code page 1252 cannot spell", "version 1903"]),
    ("no-code-page", "café.tif", True, []),
]


def main():
    parser = argparse.ArgumentParser()
    for option in ("--tool", "--wine-run", "--prefix", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    programs = {}
    for name in ("manifest", "no-code-page"):
        folder = os.path.join(args.work, name)
        os.makedirs(folder)
        shutil.copy(os.path.join(os.path.dirname(args.tool), "tavin.dll"), folder)
        programs[name] = os.path.join(folder, "tavin-convert.exe")
    shutil.copy(args.tool, programs["manifest"])
    with open(args.tool, "rb") as source:
        image = source.read()
    if image.count(SETTING) != 1:
        print(f"FAIL: {args.tool} holds {image.count(SETTING)} activeCodePage UTF-8 settings, expected one")
        return 1
    with open(programs["no-code-page"], "wb") as out:
        out.write(image.replace(SETTING, b">" + b" " * (len(SETTING) - len(b"></activeCodePage>")) +
                                b"</activeCodePage>"))

    env_locale = os.environ.get("LC_ALL")
    os.environ["LC_ALL"] = LOCALE
    failures = 0
    try:
        for index, (program, name, converts, words) in enumerate(CASES):
            folder = os.path.join(args.work, f"case-{index}")
            os.makedirs(folder)
            source = os.path.join(folder, name)
            output = os.path.join(folder, "out.jpg")
            with open(source, "wb") as out:
                out.write(make_tiff(40, 30, rows_per_strip=7))
            result = run_windows(args.wine_run, args.prefix, programs[program], windows_path(source),
                                 windows_path(output))
            label = f"{program}, {name}"
            wrote = os.path.exists(output)
            if converts:
                with open(output, "rb") if wrote else open(os.devnull, "rb") as written:
                    head = written.read(4)
                if result.returncode != 0 or head != b"\xff\xd8\xff\xe1":
                    print(f"FAIL {label}: exit {result.returncode}, {result.stderr.strip()!r}; expected a conversion")
                    failures += 1
                    continue
            else:
                missing = [word for word in words if word not in result.stderr]
                if result.returncode != 1 or wrote or missing:
                    print(f"FAIL {label}: exit {result.returncode}, output {'written' if wrote else 'none'}, "
                          f"message {result.stderr.strip()!r} lacks {missing}")
                    failures += 1
                    continue
            print(f"ok   {label}: {'converted' if converts else result.stderr.strip()}")
    finally:
        if env_locale is None:
            del os.environ["LC_ALL"]
        else:
            os.environ["LC_ALL"] = env_locale
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
