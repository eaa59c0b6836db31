#!/usr/bin/env python3
"""tavin-convert.exe under wine, held against the Linux tavin-convert run
with the same arguments: the same output bytes (dates aside), the same
messages and exit statuses for usage errors and failed conversions, an
existing output kept without -f and replaced with it, the batch form with
parallel jobs, the standard streams in binary, Ctrl+C during a batch, and
nothing left behind in the working directory's parent or next to the
outputs."""

import argparse
import concurrent.futures
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from fixtures import make_tiff, pattern, windows_path
from same_bytes import blank_dates

WORKDIR_LINE = re.compile(
    r"^tavin-convert: working directory (.*), (\d+) job\(s\)(?:, (\d+) main-image thread\(s\) each)?$", re.M)


class Tools:
    def __init__(self, args):
        self.args = args
        self.linux_tmp = os.path.join(args.work, "linux-tmp")
        os.makedirs(self.linux_tmp)

    def windows(self, arguments, stdin=None, locale=None):
        """Runs the .exe, in the code page of locale when given; (exit
        status, stdout bytes, stderr text)."""
        env = {**os.environ, "LC_ALL": locale} if locale else None
        # Files rather than pipes: wine's helper processes keep a pipe open
        # for seconds after the program has ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            result = subprocess.run([self.args.wine_run, self.args.prefix, self.args.tool, *arguments],
                                    input=stdin, stdout=out, stderr=err, env=env,
                                    stdin=None if stdin is not None else subprocess.DEVNULL, timeout=120, check=False)
            out.seek(0)
            err.seek(0)
            return result.returncode, out.read(), err.read().decode(errors="replace").replace("\r\n", "\n")

    def linux(self, arguments, stdin=None):
        result = subprocess.run([self.args.linux_tool, *arguments], input=stdin, capture_output=True, timeout=120,
                                check=False, env={**os.environ, "TMPDIR": self.linux_tmp})
        return result.returncode, result.stdout, result.stderr.decode(errors="replace")

    def unix_path(self, path):
        """Where a path the .exe printed lies on this machine."""
        drive, rest = path[:3].upper(), path[3:].replace("\\", "/")
        if drive == "Z:\\":
            return "/" + rest
        if drive == "C:\\":
            return os.path.join(self.args.prefix, "drive_c", rest)
        raise ValueError(f"unexpected path {path}")


def jpeg_of(path):
    with open(path, "rb") as f:
        return blank_dates(f.read())


def leftovers(directory):
    return sorted(name for name in os.listdir(directory) if name.startswith(".tavin-"))


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def report(self, name, problems):
        if problems:
            self.failed += 1
            for problem in problems:
                print(f"FAIL {name}: {problem}")
        else:
            self.passed += 1
            print(f"ok   {name}")


def working_directory_gone(tools, stderr):
    """The -v line names the run's working directory; it must be gone."""
    found = WORKDIR_LINE.search(stderr)
    if not found:
        return ["no working directory reported"]
    if os.path.exists(tools.unix_path(found.group(1))):
        return [f"working directory {found.group(1)} left behind"]
    return []


def said_stopped(err_path):
    """Whether the tool has written that a second signal stops it."""
    try:
        with open(err_path, encoding="utf-8", errors="replace") as f:
            return "stopped at once by a second signal" in f.read()
    except FileNotFoundError:
        return False


def second_conversion_running(tools, err_path):
    """The job's working directory, named by the -v line, holds a file."""
    try:
        with open(err_path, encoding="utf-8", errors="replace") as f:
            found = WORKDIR_LINE.search(f.read().replace("\r\n", "\n"))
        return found is not None and bool(os.listdir(os.path.join(tools.unix_path(found.group(1)), "0")))
    except OSError:
        return False


def processes_running(program, argument):
    """The processes whose command line holds program and argument."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().decode(errors="replace").split("\0")
        except (OSError, ValueError):
            continue
        if entry.isdigit() and any(word.endswith(os.path.basename(program)) for word in words) and argument in words:
            found.append(int(entry))
    return found


def stop_cases(tools, checks, scratch):
    """Ctrl+C typed into the console of a batch: wine's console on a
    terminal (script gives it one) turns the character into the console
    control event. Once: the running conversion is finished, no new one
    starts. Twice: the run ends at once. Either way only whole outputs and
    nothing else are left."""
    inputs = scratch("stop-inputs")
    # A small first input, whose output tells when to press; then inputs
    # large enough that the presses come while one of them is converted: a
    # pattern repeated down a tall image (quick to make), compressed on one
    # thread.
    names = [os.path.join(inputs, f"s{i:02d}.tif") for i in range(5)]
    large = make_tiff(1600, 6000, False, 16, pixels=pattern(1600, 1200) * 5)
    for index, name in enumerate(names):
        with open(name, "wb") as f:
            f.write(make_tiff(64, 48) if index == 0 else large)
    for presses, expected in ((1, re.compile(r"^tavin-convert: interrupted by Ctrl\+C: (\d+) converted, 0 failed, "
                                             r"(\d+) not started$", re.M)),
                              (2, re.compile(r"^tavin-convert: stopped at once by a second signal \(Ctrl\+C\); "
                                             r"unfinished conversions removed$", re.M))):
        out = scratch(f"stop-{presses}")
        err = os.path.join(out, "..", f"stop-{presses}.err")
        command = " ".join(shlex.quote(part) for part in [
            tools.args.wine_run, tools.args.prefix, tools.args.tool, "-v", "-j", "1", "--threads", "1", "-o",
            windows_path(out),
            *map(windows_path, names)]) + f" >/dev/null 2>{shlex.quote(err)}"
        with tempfile.TemporaryFile() as console:
            run = subprocess.Popen(["script", "-qefc", command, "/dev/null"], stdin=subprocess.PIPE,
                                   stdout=console, stderr=subprocess.STDOUT)
            first = os.path.join(out, "s00.jpg")
            deadline = time.monotonic() + 60
            while not os.path.exists(first) and run.poll() is None and time.monotonic() < deadline:
                time.sleep(0.002)
            # Pressed once the second conversion is under way (the library's
            # temporary main image is in the job's working directory), not
            # between the two, when a first press would leave nothing to
            # stop at once.
            while run.poll() is None and time.monotonic() < deadline and not second_conversion_running(tools, err):
                time.sleep(0.002)
            try:
                run.stdin.write(b"\x03")
                run.stdin.flush()
            except BrokenPipeError:
                pass
            if presses == 2:
                # wine's console reads a second Ctrl+C only after the first
                # has been handled; SIGINT to the program's process is the
                # same console event, delivered by wine at once. Sent until
                # the program says it stops, so that one comes while a
                # conversion still runs however long wine takes to hand the
                # first one over; not after, since wine starts a thread for
                # each event, and one still starting as the process ends
                # crashes wine itself (exit status 139).
                deadline = time.monotonic() + 60
                while run.poll() is None and time.monotonic() < deadline and not said_stopped(err):
                    for pid in processes_running(tools.args.tool, windows_path(out)):
                        try:
                            os.kill(pid, signal.SIGINT)
                        except ProcessLookupError:
                            pass
                    time.sleep(0.01)
            status = run.wait(timeout=120)
        with open(err, encoding="utf-8", errors="replace") as f:
            stderr = f.read().replace("\r\n", "\n")
        problems = [] if status == 130 else [f"exit status {status}, not 130"]
        found = expected.search(stderr)
        if not found:
            problems.append(f"no stop message in {stderr[-300:]!r}")
        elif presses == 1 and int(found.group(2)) == 0:
            problems.append("every conversion was started")
        written = sorted(os.listdir(out))
        if any(not name.endswith(".jpg") for name in written):
            problems.append(f"left next to the outputs: {[n for n in written if not n.endswith('.jpg')]}")
        if presses == 1 and found and len(written) != int(found.group(1)):
            problems.append(f"{len(written)} outputs for {found.group(1)} conversions")
        for name in written:
            try:
                jpeg = jpeg_of(os.path.join(out, name)) if name.endswith(".jpg") else b""
                if name.endswith(".jpg") and not jpeg.endswith(b"\xff\xd9"):
                    problems.append(f"{name} is cut short")
            except ValueError as error:
                problems.append(f"{name}: {error}")
        problems += working_directory_gone(tools, stderr)
        checks.report(f"Ctrl+C pressed {presses} time(s) during a batch", problems)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--tool", "--linux-tool", "--wine-run", "--prefix", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    if not os.path.exists(args.linux_tool):
        print(f"tool test: no Linux tavin-convert at {args.linux_tool}; build it first "
              "(scripts/windows/build.sh does)", file=sys.stderr)
        return 1
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    tools = Tools(args)
    checks = Checks()
    # One wine server for all the runs, which otherwise start one each; it
    # goes ten seconds after the last of them.
    tools.windows(["--version"])
    subprocess.run(["wineserver", "-p10"], env={**os.environ, "WINEPREFIX": os.path.realpath(args.prefix)},
                   check=False)

    def scratch(name):
        path = os.path.join(args.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    sources = scratch("sources")
    inputs = {}
    for name, width, height, big in (("scan", 97, 61, False), ("wide", 301, 17, True), ("tall", 13, 170, False)):
        inputs[name] = os.path.join(sources, name + ".tif")
        with open(inputs[name], "wb") as f:
            f.write(make_tiff(width, height, big, 7, seed=width + height))
    not_tiff = os.path.join(sources, "notes.tif")
    with open(not_tiff, "wb") as f:
        f.write(b"not a TIFF at all\n")
    scan = inputs["scan"]

    # Usage errors: exit status 2 and the Linux tool's message, paths
    # written the Windows way; where the message ends in the system's own
    # words for an error only the text before them is compared.
    usage_out = scratch("usage-out")
    nowhere = os.path.join(args.work, "nowhere")
    usage_cases = [
        (["-q", "0", "{scan}", "{out}/a.jpg"], False),
        (["--quality=101", "{scan}", "{out}/a.jpg"], False),
        (["-q", "8x", "{scan}", "{out}/a.jpg"], False),
        (["-q", "-5", "{scan}", "{out}/a.jpg"], False),
        (["-q", "99999999999999999999", "{scan}", "{out}/a.jpg"], False),
        (["-s", "12", "{scan}", "{out}/a.jpg"], False),
        (["--scene-option", "0", "{scan}", "{out}/a.jpg"], False),
        (["--scene", "0x10", "{scan}", "{out}/a.jpg"], False),
        (["--jobs", "1e2", "-o", "{out}", "{scan}"], False),
        (["-j", "0", "-o", "{out}", "{scan}"], False),
        (["--software", "s" * 32, "{scan}", "{out}/a.jpg"], False),
        (["-w", "{scan}", "{scan}", "{out}/a.jpg"], False),
        (["-w", "{nowhere}", "{scan}", "{out}/a.jpg"], True),
        # A missing output directory is made only once every argument is good.
        (["-o", "{nowhere}/deeper", "-q", "0", "{scan}"], False),
        (["{scan}"], False),
        (["{scan}", "{out}/a.jpg", "{out}/b.jpg"], False),
        (["-o", "{out}"], False),
        (["{scan}", "{out}"], False),
        (["--frobnicate", "{scan}", "{out}/a.jpg"], False),
        (["{scan}", "{out}/a.jpg", "-q"], False),
        (["-o", "{out}", "{scan}", "-"], False),
        (["-o", "{out}", "-", "-"], False),
    ]

    def spelled(arguments, windows):
        names = {"scan": scan, "out": usage_out, "nowhere": nowhere}
        result = []
        for argument in arguments:
            for key, path in names.items():
                argument = argument.replace("{" + key + "}", path)
            if windows and argument.startswith("/"):
                argument = windows_path(argument)
            result.append(argument)
        return result

    def windows_spelling(text):
        """The Linux tool's message with its paths as the .exe prints them."""
        for path in sorted([scan, usage_out, nowhere, os.path.join(usage_out, "a.jpg")], key=len, reverse=True):
            text = text.replace(path, windows_path(path))
        return text

    def usage_case(case):
        arguments, system_text = case
        linux = tools.linux(spelled(arguments, False))
        windows = tools.windows(spelled(arguments, True))
        return arguments, system_text, linux, windows

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        usage_results = list(pool.map(usage_case, usage_cases))
    for arguments, system_text, linux, windows in usage_results:
        problems = []
        expected = windows_spelling(linux[2])
        if windows[0] != 2 or linux[0] != 2:
            problems.append(f"exit statuses {windows[0]} (Windows) and {linux[0]} (Linux), not 2")
        if system_text:
            # "tavin-convert: --workdir: 'PATH': <the system's words>"
            expected = expected.split("\n")[0].rsplit(": ", 1)[0] + ": "
            if not windows[2].startswith(expected):
                problems.append(f"message {windows[2]!r} does not start with {expected!r}")
        elif windows[2] != expected:
            problems.append(f"message {windows[2]!r}, Linux gives {expected!r}")
        if os.listdir(usage_out):
            problems.append(f"left in the output directory: {os.listdir(usage_out)}")
        if os.path.exists(nowhere):
            problems.append(f"{nowhere} was made")
        checks.report("usage " + " ".join(arguments), problems)

    # Help and version.
    status, out, _ = tools.windows(["--help"])
    help_text = out.decode(errors="replace")
    problems = [] if status == 0 else [f"--help exited {status}"]
    for text in ("[OPTIONS] INPUT.tif OUTPUT.jpg", "-j,--jobs", "-w,--workdir", "%TEMP%", "TMP, TEMP",
                 "ANSI code page", "Ctrl+C or Ctrl+Break"):
        if text not in help_text:
            problems.append(f"--help does not mention {text!r}")
    status, out, _ = tools.windows(["--version"])
    linux_version = tools.linux(["--version"])[1]
    if status != 0 or out.replace(b"\r\n", b"\n") != linux_version:
        problems.append(f"--version printed {out!r} (status {status}), Linux {linux_version!r}")
    checks.report("help and version", problems)

    # Conversions with the settings reaching the library unchanged: the
    # Linux tool's bytes, in the file form and through the standard streams.
    settings_cases = [
        [],
        ["-q", "30", "-s", "5", "--scene-option", "10", "--software", "Scan Studio 7"],
        ["--quality", "100", "--scene", "11", "--software="],
        ["-q", "1", "-s", "0007", "--scene-option", "1"],
    ]

    def settings_case(index):
        options = settings_cases[index]
        out = scratch(f"settings-{index}")
        source = inputs[list(inputs)[index % len(inputs)]]
        linux = tools.linux([*options, source, os.path.join(out, "linux.jpg")])
        windows = tools.windows(["-v", *options, windows_path(source), windows_path(os.path.join(out, "win.jpg"))])
        with open(source, "rb") as f:
            streamed = tools.windows([*options, "-", "-"], stdin=f.read())
        return options, out, linux, windows, streamed

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        settings_results = list(pool.map(settings_case, range(len(settings_cases))))
    for options, out, linux, windows, streamed in settings_results:
        problems = []
        if (linux[0], windows[0], streamed[0]) != (0, 0, 0):
            problems.append(f"exit statuses {linux[0]} (Linux), {windows[0]} (file form), {streamed[0]} "
                            f"(streams): {windows[2]} {streamed[2]}")
        else:
            try:
                reference = jpeg_of(os.path.join(out, "linux.jpg"))
                if jpeg_of(os.path.join(out, "win.jpg")) != reference:
                    problems.append("the file form differs from the Linux tool's output")
                if blank_dates(streamed[1]) != reference:
                    problems.append(f"standard output ({len(streamed[1])} bytes) differs from the Linux tool's "
                                    "output")
            except (OSError, ValueError) as error:
                problems.append(str(error))
            problems += working_directory_gone(tools, windows[2])
            if leftovers(out):
                problems.append(f"left next to the output: {leftovers(out)}")
        checks.report("settings " + (" ".join(options) or "(defaults)"), problems)

    # Standard input that begins as no image the tool reads is refused at its
    # first bytes while the stream is still open, with the Linux tool's
    # message; nothing is left.
    not_an_image = b"not an image at all, and it goes on"
    open_out = scratch("open-stream")
    problems = []
    with tempfile.TemporaryFile() as err:
        run = subprocess.Popen([tools.args.wine_run, tools.args.prefix, tools.args.tool, "-v", "-",
                                windows_path(os.path.join(open_out, "x.jpg"))],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err)
        run.stdin.write(not_an_image)
        run.stdin.flush()
        try:
            status = run.wait(timeout=60)
        except subprocess.TimeoutExpired:
            run.kill()
            status = run.wait()
            problems.append("still reading standard input a minute later")
        run.stdin.close()
        err.seek(0)
        stderr = err.read().decode(errors="replace").replace("\r\n", "\n")
    linux = tools.linux(["-", os.path.join(open_out, "linux.jpg")], stdin=not_an_image)
    if status != 1:
        problems.append(f"exit status {status}, not 1")
    refused = [line for line in stderr.splitlines(keepends=True) if line.startswith("tavin-convert: standard input:")]
    if refused != [linux[2]]:
        problems.append(f"said {refused!r}, the Linux tool {linux[2]!r}")
    if os.listdir(open_out):
        problems.append(f"left: {os.listdir(open_out)}")
    problems += working_directory_gone(tools, stderr)
    checks.report("standard input that is no image, refused at its first bytes", problems)

    # Failed conversions: status 1, the Linux tool's message, no output and
    # no working directory. A missing input ends in the system's own words.
    failure_out = scratch("failures")
    failure_cases = [
        (not_tiff, "not-tiff.jpg", False),
        (os.path.join(sources, "missing.tif"), "missing.jpg", True),
        (sources, "directory.jpg", False),
    ]
    for source, name, system_text in failure_cases:
        output = os.path.join(failure_out, name)
        linux = tools.linux([source, output])
        windows = tools.windows(["-v", windows_path(source), windows_path(output)])
        problems = []
        if windows[0] != 1 or linux[0] != 1:
            problems.append(f"exit statuses {windows[0]} (Windows) and {linux[0]} (Linux), not 1")
        message = [line for line in windows[2].splitlines() if "working directory" not in line]
        expected = linux[2].replace(source, windows_path(source)).splitlines()
        if system_text:
            expected = [expected[0].rsplit(": ", 1)[0] + ": "] if expected else []
            if not message or not expected or not message[0].startswith(expected[0]):
                problems.append(f"message {message}, expected it to start with {expected}")
        elif message != expected:
            problems.append(f"message {message}, Linux gives {expected}")
        if os.path.exists(output):
            problems.append("an output was written")
        if os.path.exists(output):
            os.remove(output)
        if leftovers(failure_out):
            problems.append(f"left next to the output: {leftovers(failure_out)}")
        # A directory as input is refused before a working directory is made.
        if source != sources:
            problems += working_directory_gone(tools, windows[2])
        checks.report(f"failure {os.path.basename(source)}", problems)

    # Outputs that must not be replaced, whatever -f says: the input itself
    # under another spelling of its name, and a device.
    same_file = windows_path(scan).replace("\\sources\\", "\\sources/")
    for arguments, expected in (
        ([windows_path(scan), same_file],
         f"tavin-convert: {same_file}: the same file as the input {windows_path(scan)}; not replaced\n"),
        (["-f", windows_path(scan), same_file],
         f"tavin-convert: {same_file}: the same file as the input {windows_path(scan)}; not replaced\n"),
        (["-f", windows_path(scan), "NUL"], "tavin-convert: NUL: a device, not a regular file; not replaced\n"),
    ):
        with open(scan, "rb") as f:
            before = f.read()
        status, _, err = tools.windows(arguments)
        problems = [] if status == 1 else [f"exit status {status}, not 1"]
        if err != expected:
            problems.append(f"message {err!r}, not {expected!r}")
        with open(scan, "rb") as f:
            if f.read() != before:
                problems.append("the input was changed")
        checks.report("refused output " + " ".join(arguments), problems)

    # An existing output: kept without -f, replaced with it.
    existing_dir = scratch("existing")
    existing = os.path.join(existing_dir, "scan.jpg")
    with open(existing, "wb") as f:
        f.write(b"an older scan")
    problems = []
    status, _, err = tools.windows([windows_path(scan), windows_path(existing)])
    if status != 1 or err != f"tavin-convert: {windows_path(existing)}: already exists; not replaced " \
                              "(use -f to replace it)\n":
        problems.append(f"without -f: status {status}, message {err!r}")
    with open(existing, "rb") as f:
        if f.read() != b"an older scan":
            problems.append("without -f the existing output was changed")
    status, _, err = tools.windows(["-f", windows_path(scan), windows_path(existing)])
    linux_reference = os.path.join(existing_dir, "linux.jpg")
    tools.linux([scan, linux_reference])
    if status != 0:
        problems.append(f"with -f: status {status}: {err}")
    elif jpeg_of(existing) != jpeg_of(linux_reference):
        problems.append("with -f the output is not the Linux tool's")
    if leftovers(existing_dir):
        problems.append(f"left next to the output: {leftovers(existing_dir)}")
    checks.report("existing output replaced only with -f", problems)

    # -o makes a missing output directory with its parents, as on Linux.
    made_dir = os.path.join(scratch("made"), "new", "deeper")
    status, _, err = tools.windows(["-v", "-o", windows_path(made_dir), windows_path(scan)])
    problems = []
    if status != 0:
        problems.append(f"status {status}: {err}")
    elif f"made the output directory '{windows_path(made_dir)}'" not in err:
        problems.append(f"-v does not say the directory was made: {err!r}")
    if not os.path.isfile(os.path.join(made_dir, "scan.jpg")):
        problems.append("no scan.jpg in the made directory")
    checks.report("-o makes a missing directory and its parents", problems)

    # The batch form with two jobs, a bad input among the good ones and a
    # working directory given with --workdir; the inputs named one by one,
    # or by a pattern that the tool expands itself, as Windows' shells leave
    # that to the program.
    batch_inputs = [scan, not_tiff, inputs["wide"], inputs["tall"]]
    for label, windows_inputs in (("inputs named", list(map(windows_path, batch_inputs))),
                                  ("inputs by pattern", [windows_path(sources) + "\\*.tif"])):
        linux_batch, windows_batch = scratch(f"batch-linux-{label}"), scratch(f"batch-windows-{label}")
        work_dir = scratch(f"batch-work-{label}")
        linux = tools.linux(["-j", "2", "-o", linux_batch, *batch_inputs])
        windows = tools.windows(["-v", "-j", "2", "-w", windows_path(work_dir), "-o", windows_path(windows_batch),
                                 *windows_inputs])
        problems = []
        if windows[0] != 1 or linux[0] != 1:
            problems.append(f"exit statuses {windows[0]} (Windows) and {linux[0]} (Linux), not 1")
        if not windows[2].rstrip("\n").endswith("tavin-convert: 3 converted, 1 failed"):
            problems.append(f"summary missing: {windows[2]!r}")
        workdir_line = WORKDIR_LINE.search(windows[2])
        # Two jobs side by side: one main-image thread each.
        if not workdir_line or workdir_line.group(2) != "2" or workdir_line.group(3) != "1" or \
                not workdir_line.group(1).startswith(windows_path(work_dir) + "\\tavin-convert-"):
            problems.append(f"working directory line: {workdir_line and workdir_line.group(0)}")
        if os.listdir(work_dir):
            problems.append(f"left in --workdir: {os.listdir(work_dir)}")
        if sorted(os.listdir(windows_batch)) != sorted(os.listdir(linux_batch)):
            problems.append(f"outputs {sorted(os.listdir(windows_batch))}, Linux {sorted(os.listdir(linux_batch))}")
        else:
            for name in os.listdir(linux_batch):
                if jpeg_of(os.path.join(windows_batch, name)) != jpeg_of(os.path.join(linux_batch, name)):
                    problems.append(f"{name} differs from the Linux tool's")
        checks.report(f"batch -j 2 -w DIR -o DIR, {label}", problems)

    # In code page 932 the second byte of 表 is 0x5C, a backslash: the
    # output's name comes from the whole base name all the same.
    kanji_dir, kanji_out = scratch("kanji"), scratch("kanji-out")
    kanji_input = os.path.join(kanji_dir, "\u8868.tif")
    shutil.copyfile(scan, kanji_input)
    status, _, err = tools.windows(["-o", windows_path(kanji_out), windows_path(kanji_input)], locale="ja_JP.UTF-8")
    problems = [] if status == 0 else [f"exit status {status}: {err}"]
    expected = ["\u8868.jpg"]
    if os.listdir(kanji_out) != expected:
        problems.append(f"outputs {os.listdir(kanji_out)}, not {expected}")
    checks.report("batch output named after a Shift-JIS name ending in 0x5C", problems)

    stop_cases(tools, checks, scratch)
    shutil.rmtree(scratch("stop-inputs"))

    print(f"tool test: {checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
