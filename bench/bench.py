#!/usr/bin/python3
"""The benchmark: times the conversion (command-line tool and API program)
against cjpeg and the usual peers, run by run interleaved, measures peak
resident memory, and counts instructions under callgrind. bench/run builds
what it needs and calls this; see bench/README.md."""
import argparse
import atexit
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import callgrind_profile  # noqa: E402

PYTHON = "/usr/bin/python3"
QUALITY = "85"
# The API program's Software text, so the tool's output can be compared with its.
SOFTWARE = "tavin bench"
EXIF_TAGS = ["-Make=Tonvera", "-Model=Scanner", "-Software=tavin bench",
             "-DateTime=2004:03:07 09:05:02", "-XResolution=300", "-YResolution=300",
             "-ResolutionUnit=inches"]


def log(*parts):
    print(*parts, flush=True)


# --- tools -----------------------------------------------------------------

class Tool:
    """One way of making a JPEG from a source image: a list of commands run
    one after the other; time and memory cover all of them."""

    def __init__(self, name, commands, output, source_kind, note="", env=None):
        self.name = name
        self.commands = commands
        self.output = output
        self.source_kind = source_kind
        self.note = note
        self.env = env


def thread_tools(args, image, out_dir, levels):
    """The API program (and each --compare program) with the main image on
    each thread count (forced with TAVIN_THREADS; 0 leaves it unset, the
    library's default), and cjpeg on the same pixels."""
    out = lambda tag: os.path.join(out_dir, f"{image['name']}.{tag}.jpg")  # noqa: E731
    programs = [("api_convert", "", args.api)] + [(f"api_convert {name}", f"-{name}", program)
                                                  for name, program in args.compare]
    tools = []
    for label, suffix, program in programs:
        for t in levels:
            tag = f"t{t}{suffix}"
            if t == 0:
                tool = Tool(f"{label} default", [[program, image["tiff"], out(tag), args.workdir, QUALITY]],
                            out(tag), "tiff", "TAVIN_THREADS unset")
            else:
                tool = Tool(f"{label} {t} thr", [[program, image["tiff"], out(tag), args.workdir, QUALITY]],
                            out(tag), "tiff", f"TAVIN_THREADS={t}", env={"TAVIN_THREADS": str(t)})
            tool.threads = t
            tools.append(tool)
    tools.append(Tool("cjpeg", [["cjpeg", "-quality", QUALITY, "-sample", "2x1", "-dct", "int", "-baseline",
                                 "-outfile", out("cjpeg"), image["ppm"]]], out("cjpeg"), "ppm"))
    return tools


def make_tools(args, image, out_dir, include_peers):
    tiff, ppm = image["tiff"], image["ppm"]
    out = lambda tag: os.path.join(out_dir, f"{image['name']}.{tag}.jpg")  # noqa: E731
    tools = []
    if args.cli:
        tools.append(Tool("tavin-convert", [[args.cli, "-q", QUALITY, "--software", SOFTWARE,
                                             "--workdir", args.workdir, tiff, out("cli")]], out("cli"), "tiff"))
    tools.append(Tool("api_convert", [[args.api, tiff, out("api"), args.workdir, QUALITY]], out("api"), "tiff"))
    for name, program in args.compare:
        tools.append(Tool(f"api_convert {name}", [[program, tiff, out(f"api-{name}"), args.workdir, QUALITY]],
                          out(f"api-{name}"), "tiff"))
    tools += copy_tools(args, image, out)
    tools.append(Tool("cjpeg", [["cjpeg", "-quality", QUALITY, "-sample", "2x1", "-dct", "int", "-baseline",
                                 "-outfile", out("cjpeg"), ppm]], out("cjpeg"), "ppm"))
    if not include_peers:
        return tools
    if shutil.which("convert") and shutil.which("exiftool") and is_imagemagick():
        tools.append(Tool("convert+exiftool",
                          [["convert", tiff, "-quality", QUALITY, "-sampling-factor", "2x1", out("im")],
                           ["exiftool", "-q", "-overwrite_original"] + EXIF_TAGS + [out("im")]],
                          out("im"), "tiff", "no thumbnail"))
    if shutil.which("vips"):
        tools.append(Tool("vips", [["vips", "jpegsave", tiff, out("vips"), "--Q", QUALITY]], out("vips"), "tiff",
                          "no 2x1 mode; threads"))
    if pillow_available():
        tools.append(Tool("Pillow", [[PYTHON, os.path.join(HERE, "pillow_convert.py"), tiff, out("pil")]],
                          out("pil"), "tiff", "no thumbnail; includes interpreter start"))
    return tools


# --- sources the tool copies first ------------------------------------------

# The same pixels as another kind of TIFF, which tavin-convert first copies
# as an uncompressed 8-bit RGB strip TIFF into its working directory.
COPY_SOURCES = {"lzw": "LZW", "rgb16": "16-bit"}


def copy_tools(args, image, out):
    """tavin-convert on each of the image's copied sources; the time of the
    copy is theirs less that of tavin-convert on the plain TIFF."""
    if not args.cli:
        return []
    tools = []
    for kind in args.copy_sources:
        tools.append(Tool(f"tavin-convert {COPY_SOURCES[kind]}",
                          [[args.cli, "-q", QUALITY, "--software", SOFTWARE, "--workdir", args.workdir,
                            image[kind], out(f"cli-{kind}")]],
                          out(f"cli-{kind}"), kind, "copied first"))
        tools[-1].copy_of = "tavin-convert"
    return tools


def write_rgb16_tiff(ppm, path, rows_per_strip):
    """The 8-bit PPM's pixels as an uncompressed 16-bit RGB strip TIFF, each
    sample v stored as v x 257, which the copy's rounding takes back to v
    exactly. Written strip by strip: the sources are up to 420 MB."""
    import struct
    import numpy
    with open(ppm, "rb") as f:
        header = f.read(64)
    magic, width, height, maxval = header.split(maxsplit=4)[:4]
    width, height = int(width), int(height)
    data_start = len(b" ".join([magic, str(width).encode(), str(height).encode(), maxval])) + 1
    row_bytes = width * 6
    strips = (height + rows_per_strip - 1) // rows_per_strip
    counts = [min(rows_per_strip, height - i * rows_per_strip) * row_bytes for i in range(strips)]
    offsets, position = [], 8
    for count in counts:
        offsets.append(position)
        position += count
    ifd = position
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, None), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, strips, None), (274, 3, 1, 1), (277, 3, 1, 3), (278, 4, 1, rows_per_strip),
               (279, 4, strips, None), (284, 3, 1, 1)]
    extra = ifd + 2 + 12 * len(entries) + 4
    blocks = {258: struct.pack("<3H", 16, 16, 16), 273: struct.pack(f"<{strips}I", *offsets),
              279: struct.pack(f"<{strips}I", *counts)}
    with open(ppm, "rb") as source, open(path, "wb") as out:
        out.write(b"II*\x00" + struct.pack("<I", ifd))
        source.seek(data_start)
        for count in counts:
            band = numpy.frombuffer(source.read(count // 2), dtype=numpy.uint8)
            out.write((band.astype("<u2") * 257).tobytes())
        out.write(struct.pack("<H", len(entries)))
        tail = b""
        for tag, kind, n, value in entries:
            if tag in blocks and len(blocks[tag]) > 4:
                out.write(struct.pack("<HHII", tag, kind, n, extra + len(tail)))
                tail += blocks[tag]
            elif tag in blocks:
                out.write(struct.pack("<HHI", tag, kind, n) + blocks[tag].ljust(4, b"\x00"))
            elif kind == 3:
                out.write(struct.pack("<HHIHH", tag, kind, n, value, 0))
            else:
                out.write(struct.pack("<HHII", tag, kind, n, value))
        out.write(struct.pack("<I", 0) + tail)


def make_copy_sources(images, kinds, rows_per_strip):
    """Each image's LZW (tiffcp -c lzw) and 16-bit sources beside its plain
    TIFF, remade when the plain one is newer."""
    for image in images.values():
        for kind in kinds:
            path = image["tiff"][:-len(".tif")] + f".{kind}.tif"
            image[kind] = path
            if os.path.exists(path) and os.path.getmtime(path) >= os.path.getmtime(image["tiff"]):
                continue
            if kind == "lzw":
                subprocess.run(["tiffcp", "-c", "lzw", "-r", str(rows_per_strip), image["tiff"], path], check=True)
            else:
                write_rgb16_tiff(image["ppm"], path, rows_per_strip)


def report_copies(tools, summary):
    """The copy's time beside the conversion's; and the output of a copied
    source must be the plain TIFF's, dates aside: the same pixels and fields.
    Returns whether it is."""
    by_name = {t.name: t for t in tools}
    passed = True
    for tool in tools:
        plain = getattr(tool, "copy_of", None)
        if not plain:
            continue
        conversion = summary[plain]["median_ms"]
        copy = summary[tool.name]["median_ms"] - conversion
        same = without_dates(tool.output) == without_dates(by_name[plain].output)
        summary[tool.name].update({"copy_ms": copy, "conversion_ms": conversion, "same_as_plain": same})
        log(f"  {tool.name}: the copy {copy:.1f} ms beside the conversion's {conversion:.1f} ms; "
            f"output identical to the plain TIFF's (dates aside): {'yes' if same else 'NO'}")
        passed = passed and same
    return passed


def is_imagemagick():
    try:
        text = subprocess.run(["convert", "-version"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return False
    return "ImageMagick" in text


def pillow_available():
    return subprocess.run([PYTHON, "-c", "import PIL"], capture_output=True).returncode == 0


def run_once(tool, scratch, measure):
    """Runs the tool's commands through the measuring launcher; returns wall
    seconds, CPU seconds and the peak resident set (KiB) of the largest of
    its processes."""
    if os.path.exists(tool.output):
        os.remove(tool.output)
    wall = cpu = 0.0
    peak = 0
    result_path = os.path.join(scratch, "measure.txt")
    stderr_path = os.path.join(scratch, "stderr.txt")
    for command in tool.commands:
        with open(stderr_path, "wb") as err:
            env = dict(os.environ, **tool.env) if tool.env else None
            subprocess.run([measure, result_path] + command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=err, check=True, env=env)
        with open(result_path) as f:
            wall_ns, user_us, system_us, maxrss, status = (int(v) for v in f.read().split())
        if status != 0:
            with open(stderr_path, errors="replace") as err:
                raise RuntimeError(f"{tool.name} failed ({status}): {' '.join(command)}\n{err.read()}")
        wall += wall_ns / 1e9
        cpu += (user_us + system_us) / 1e6
        peak = max(peak, maxrss)
    return wall, cpu, peak


# --- JPEG inspection --------------------------------------------------------

def segments(data):
    """(marker, start, end) of each marker segment up to and including SOS."""
    position = 2
    found = []
    while position + 4 <= len(data) and data[position] == 0xFF:
        marker = data[position + 1]
        length = int.from_bytes(data[position + 2:position + 4], "big")
        found.append((marker, position, position + 2 + length))
        position += 2 + length
        if marker == 0xDA:
            break
    return found


def chroma_sampling(path):
    with open(path, "rb") as f:
        data = f.read(1 << 20)
    for marker, start, _ in segments(data):
        if marker in (0xC0, 0xC1, 0xC2):
            components = data[start + 9]
            factors = [(data[start + 11 + 3 * i] >> 4, data[start + 11 + 3 * i] & 15) for i in range(components)]
            luma, chroma = factors[0], factors[1:]
            if components == 1:
                return "grey"
            if all(c == (1, 1) for c in chroma):
                names = {(1, 1): "4:4:4", (2, 1): "4:2:2 (2x1)", (2, 2): "4:2:0 (2x2)", (4, 1): "4:1:1"}
                return names.get(luma, f"{luma[0]}x{luma[1]}")
            return str(factors)
    return "?"


def image_stream(path):
    """The bytes from the first segment that is neither APPn nor COM to the
    end: tables, frame header, scan."""
    with open(path, "rb") as f:
        data = f.read()
    for marker, start, _ in segments(data):
        if not (0xE0 <= marker <= 0xEF or marker == 0xFE):
            return data[start:]
    return b""


def without_dates(path):
    """The file with every "YYYY:MM:DD HH:MM:SS" date text zeroed, so two
    runs at different times compare equal."""
    import re
    with open(path, "rb") as f:
        data = f.read()
    return re.sub(rb"\d{4}:\d\d:\d\d \d\d:\d\d:\d\d\x00", b"0" * 19 + b"\x00", data)


# --- measurements ----------------------------------------------------------

def timed_runs(tools, runs, scratch, measure):
    results = {t.name: {"wall": [], "cpu": [], "rss": []} for t in tools}
    for tool in tools:  # warm-up: page cache, dynamic loader
        run_once(tool, scratch, measure)
    for _ in range(runs):
        for tool in tools:
            wall, cpu, rss = run_once(tool, scratch, measure)
            results[tool.name]["wall"].append(wall)
            results[tool.name]["cpu"].append(cpu)
            results[tool.name]["rss"].append(rss)
    return results


def callgrind(command, out_file):
    # One thread: the profile by stage follows the sequential compressor,
    # and callgrind would run the workers one after the other anyway.
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}"] + command,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   env=dict(os.environ, TAVIN_THREADS="1"))
    return callgrind_profile.Profile(out_file)


STREAM_WRITER = r"JpegStreamWriter::|writeGuarded|startGuarded|finishGuarded"
# The driver's functions that the compiler may merge into one another.
RUNNER = r"tavin::RunConversion|readRows|TiffRowReader::|runWithSource"
# What the driver calls that belongs to another stage.
STAGES = (r"tavin::FeedRow|JpegStreamWriter::|tavin::sampleRow|tavin::fit\(|TiffSource::|tavin::record|"
          r"tavin::StartEncoders|abandonRun|resetAfterFailedRun|temporaryNamesFit|TagList::")


def conversion_breakdown(profile):
    """Where the conversion's instructions go, by stage. The main image's
    encoding is libjpeg's work, the same as cjpeg's; everything else is what
    the conversion adds. Stages are found by function name, and what the
    compiler merged is split at its calls, so the rows add up to the total."""
    p = profile
    thumb_jpeg = p.inclusive_of(r"tavin::writeJpegFile")
    sampling = p.inclusive_of(r"tavin::sampleRow|tavin::fit\(")
    rows = [
        ("main image, libjpeg", p.calls_between(STREAM_WRITER, r"^jpeg_")),
        ("TIFF open, directory and validation (TiffSource)", p.inclusive_of(r"TiffSource::")),
        ("strip reading (TiffRowReader: seek, fread, loop)",
         p.self_of(RUNNER) + p.calls_between(RUNNER, r"^(?!.*(" + STAGES + "|" + RUNNER + r"))")),
        ("row hand-over (FeedRow, writeRows)",
         p.self_of(r"tavin::FeedRow|JpegStreamWriter::writeRows|writeGuarded") +
         p.calls_between(r"tavin::FeedRow|JpegStreamWriter::writeRows|writeGuarded",
                         r"^(?!(jpeg_|.*tavin::sampleRow|.*JpegStreamWriter::writeRows|.*writeGuarded))")),
        ("thumbnail sampling (sampleRow, fit)", sampling),
        ("thumbnail JPEG (writeJpegFile)", thumb_jpeg),
        ("Exif records and APP1 payload",
         p.inclusive_of(r"tavin::MakeApp1Payload|tavin::[Rr]ecord|TagList::") - thumb_jpeg -
         p.calls_between(r"tavin::record", r"tavin::fit\(")),
        ("output file (free space, header, copy of the main image)",
         p.inclusive_of(r"tavin::WriteOutputFile|copyMainImage")),
    ]
    api = p.inclusive_of(r"^Tavin_")
    rows.append(("rest inside the six calls", api - sum(cost for _, cost in rows)))
    rows.append(("process start, exit, loader (outside the six calls)", p.total - api))
    return rows


def cjpeg_breakdown(profile):
    p = profile
    encode = p.inclusive_of(r"^jpeg_write_scanlines") + p.inclusive_of(r"^jpeg_finish_compress")
    reading = p.inclusive_of(r"^fread$")
    return [("libjpeg (write_scanlines, finish)", encode),
            ("fread of the PPM", reading),
            ("rest (start, setup, exit)", p.total - encode - reading)]


# --- the DLLs under wine -----------------------------------------------------

def windows_path(path):
    """The name wine's Z: drive gives a path of this machine."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Build:
    """repeat_convert of one build, with the main image on a given number
    of threads (None: the library's default)."""

    def __init__(self, name, command_prefix, to_path, env, threads):
        self.name = name
        self.command_prefix = command_prefix
        self.to_path = to_path
        self.env = dict(env)
        self.threads = threads
        if threads is not None:
            self.env["TAVIN_THREADS"] = str(threads)
        self.label = f"{name} {threads if threads is not None else 'default'}"

    def run(self, image, output, workdir, conversions):
        """Microseconds of each conversion in one process, the first (the
        loading and the first touch of every page) left out."""
        env = {k: v for k, v in os.environ.items() if k != "TAVIN_THREADS"}
        env.update(self.env)
        command = self.command_prefix + [self.to_path(image["tiff"]), self.to_path(output), self.to_path(workdir),
                                         QUALITY, str(conversions + 1)]
        # Files, not pipes: the wineserver a run starts would hold a pipe open.
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
            out.seek(0)
            err.seek(0)
            text, errors = out.read(), err.read()
        if done.returncode != 0:
            raise RuntimeError(f"{self.label} failed ({done.returncode}): {' '.join(command)}\n{errors}")
        times = [int(line) for line in text.split()]
        if len(times) != conversions + 1:
            raise RuntimeError(f"{self.label}: expected {conversions + 1} timings, got {text!r}")
        return times[1:]


def wine_builds(args, levels):
    builds = []
    for t in levels:
        builds.append(Build("native", [args.repeat], os.path.abspath, {}, t))
    # The wine suites' launcher: it makes the prefix 32- or 64-bit after the program.
    wine_run = os.path.join(os.path.dirname(HERE), "scripts", "windows", "wine-run.sh")
    for name, program, prefix in args.wine:
        for t in levels:
            builds.append(Build(name, [wine_run, prefix, program], windows_path, {}, t))
    return builds


def wine_section(args):
    """The native library and each DLL under wine, each on 1, 4 and the
    default threads, round by round interleaved on the same image, each
    process timing its own conversions. Returns the figures and whether
    every main image is the native one's."""
    levels = [None if t == "default" else int(t) for t in args.wine_threads.split(",") if t]
    listing = subprocess.run([PYTHON, os.path.join(HERE, "make_images.py"), os.path.join(args.data, "images"),
                              str(args.rows_per_strip), args.wine_size], check=True, capture_output=True,
                             text=True).stdout
    name, width, height, content, ppm, tiff = listing.split()
    image = {"name": name, "tiff": tiff, "content": content}
    out_dir = os.path.join(args.data, "out")
    load_before = os.getloadavg()
    log(f"machine: {cpu_name()}, nproc {os.cpu_count()}, load average {load_before[0]:.2f} "
        f"{load_before[1]:.2f} {load_before[2]:.2f}; {args.runs} rounds, each build once a round, "
        f"{args.wine_conversions} timed conversions a process after one left out")

    builds = wine_builds(args, levels)
    prefixes = sorted({prefix for _, _, prefix in args.wine})
    times = {b.label: [] for b in builds}
    outputs = {b.label: os.path.join(out_dir, f"{name}.wine.{b.label.replace(' ', '-')}.jpg") for b in builds}
    try:
        for build in builds:  # a warm-up, which also makes each prefix
            build.run(image, outputs[build.label], args.workdir, 1)
        for prefix in prefixes:
            # One server for all the runs, not one started by each: the
            # warm-up's is replaced by one that stays.
            env = dict(os.environ, WINEPREFIX=prefix)
            subprocess.run(["wineserver", "-k"], env=env, check=False)
            subprocess.run(["wineserver", "-w"], env=env, check=False)
            subprocess.run(["wineserver", "-p"], env=env, check=True)
        for _ in range(args.runs):
            for build in builds:
                times[build.label] += build.run(image, outputs[build.label], args.workdir, args.wine_conversions)
    finally:
        for prefix in prefixes:
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix), check=False)
    load_after = os.getloadavg()

    reference = image_stream(outputs[builds[0].label])
    log(f"\n{args.wine_size} ({content}): one conversion in-process, median of {len(times[builds[0].label])}")
    log(f"  {'build':<10}{'threads':>9}{'median ms':>11}{'min ms':>9}{'/ its 1 thread':>16}{'/ native':>10}"
        f"{'speed-up':>10}  main image")
    figures = {"size": args.wine_size, "nproc": os.cpu_count(), "load_before": load_before,
               "load_after": load_after, "builds": {}}
    same_everywhere = True
    median = {b.label: statistics.median(times[b.label]) / 1000 for b in builds}
    for build in builds:
        one = next((b for b in builds if b.name == build.name and b.threads == 1), None)
        native = next(b for b in builds if b.name == "native" and b.threads == build.threads)
        ms = median[build.label]
        to_one = ms / median[one.label] if one else None
        same = image_stream(outputs[build.label]) == reference
        same_everywhere = same_everywhere and same
        figures["builds"][build.label] = {"median_ms": ms, "min_ms": min(times[build.label]) / 1000,
                                         "ratio_to_one_thread": to_one, "ratio_to_native": ms / median[native.label],
                                         "main_image_equals_native": same}
        threads = "default" if build.threads is None else str(build.threads)
        log(f"  {build.name:<10}{threads:>9}{ms:>11.1f}{min(times[build.label]) / 1000:>9.1f}"
            f"{to_one if to_one else 0:>16.3f}{ms / median[native.label]:>10.3f}"
            f"{1 / to_one if to_one else 0:>9.2f}x  {'same' if same else 'DIFFERS'}")
    log(f"  (/ its 1 thread: that build's time against its own one-thread time; speed-up is the inverse; "
        f"/ native: against the native library on as many threads)")
    log(f"  load average after: {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f}")
    return figures, same_everywhere


# --- report ----------------------------------------------------------------

def fmt_ms(seconds):
    return f"{seconds * 1000:8.1f}"


def print_timing(title, tools, results, reference="cjpeg"):
    log(f"\n{title}")
    log(f"  {'tool':<28}{'median ms':>10}{'min ms':>9}{'cpu ms':>9}{'/ cjpeg':>9}{'by round':>9}"
        f"{'peak RSS KiB':>14}  sampling  note")
    ref = statistics.median(results[reference]["wall"])
    ref_walls = results[reference]["wall"]
    ref_rss = max(results[reference]["rss"])
    summary = {}
    for tool in tools:
        r = results[tool.name]
        median = statistics.median(r["wall"])
        rss = max(r["rss"])
        sampling = chroma_sampling(tool.output)
        # Each round runs every tool once, one after the other: the median
        # of the rounds' own ratios leaves out most of what a slow spell of
        # a shared machine does to both.
        by_round = statistics.median(w / c for w, c in zip(r["wall"], ref_walls))
        summary[tool.name] = {"median_ms": median * 1000, "min_ms": min(r["wall"]) * 1000,
                              "cpu_ms": statistics.median(r["cpu"]) * 1000, "ratio": median / ref,
                              "ratio_by_round": by_round,
                              "peak_rss_kib": rss, "rss_minus_cjpeg_kib": rss - ref_rss,
                              "sampling": sampling, "runs": len(r["wall"])}
        log(f"  {tool.name:<28}{fmt_ms(median):>10}{fmt_ms(min(r['wall'])):>9}"
            f"{fmt_ms(statistics.median(r['cpu'])):>9}{median / ref:>9.3f}{by_round:>9.3f}{rss:>14}  {sampling:<9} {tool.note}")
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--api", required=True, help="the API program (bench/api_convert.c, built)")
    parser.add_argument("--measure", required=True, help="the measuring launcher (bench/measure.c, built)")
    parser.add_argument("--cli", help="tavin-convert; left out when not given")
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=PROGRAM",
                        help="another build of the API program (an earlier version, say), timed, profiled and "
                             "checked to give the same bytes")
    parser.add_argument("--data", required=True, help="directory for images, outputs and profiles")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--rows-per-strip", type=int, default=16)
    parser.add_argument("--sizes", default="3000x2000,10000x7000",
                        help="sizes timed against cjpeg and the peers")
    parser.add_argument("--thread-sizes", default="3000x2000,4960x7016,9920x14032",
                        help="sizes timed with the main image on each of --threads against cjpeg")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts for --thread-sizes; 0: the default")
    parser.add_argument("--thread-memory-size", default="9920x700",
                        help="the short image whose peak memory on each thread count must equal the tall one's")
    parser.add_argument("--memory-size", default="10000x700",
                        help="the short image whose peak memory must equal the tall one's")
    parser.add_argument("--copy-sources", default="lzw,rgb16",
                        help="other TIFFs of the --sizes images that tavin-convert copies first: lzw (tiffcp -c lzw), "
                             "rgb16 (16-bit samples); empty for none")
    parser.add_argument("--clean", action="store_true",
                        help="remove the images, outputs and working directory from --data at the end, "
                             "whatever the outcome (figures and profiles stay)")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--json", help="write all figures here")
    parser.add_argument("--wine", action="append", default=[], metavar="NAME=PROGRAM=PREFIX",
                        help="only the wine comparison: a Windows build of bench/repeat_convert.c (its tavin.dll "
                             "beside it) run in that wine prefix, against --repeat natively; may be repeated")
    parser.add_argument("--repeat", help="bench/repeat_convert.c built against the native library")
    parser.add_argument("--wine-size", default="4960x7016", help="the image the wine comparison converts")
    parser.add_argument("--wine-threads", default="1,4,default",
                        help="thread counts of the wine comparison; 'default' leaves TAVIN_THREADS unset")
    parser.add_argument("--wine-conversions", type=int, default=2,
                        help="timed conversions in each process of the wine comparison")
    args = parser.parse_args()
    args.compare = [tuple(item.split("=", 1)) for item in args.compare]
    args.wine = [tuple(item.split("=", 2)) for item in args.wine]
    args.copy_sources = [k for k in args.copy_sources.split(",") if k]
    unknown = [k for k in args.copy_sources if k not in COPY_SOURCES]
    if unknown:
        parser.error(f"--copy-sources: unknown {', '.join(unknown)}")
    if args.wine and not args.repeat:
        parser.error("--wine needs --repeat")

    os.makedirs(args.data, exist_ok=True)
    if args.clean:
        atexit.register(clean_data, args.data)
    images_dir = os.path.join(args.data, "images")
    out_dir = os.path.join(args.data, "out")
    args.workdir = os.path.join(args.data, "work")
    for d in (out_dir, args.workdir):
        os.makedirs(d, exist_ok=True)

    if args.wine:
        figures, same = wine_section(args)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"wine": figures}, f, indent=1)
            log(f"\nfigures written to {args.json}")
        if not same:
            log("\nFAILED: a main image differs from the native library's")
            sys.exit(1)
        return

    sizes = [s for s in args.sizes.split(",") if s]
    thread_sizes = [s for s in args.thread_sizes.split(",") if s]
    levels = [int(t) for t in args.threads.split(",") if t]
    wanted = list(dict.fromkeys(sizes + thread_sizes + ([args.memory_size] if args.memory_size else []) +
                                ([args.thread_memory_size] if args.thread_memory_size else [])))
    listing = subprocess.run([PYTHON, os.path.join(HERE, "make_images.py"), images_dir, str(args.rows_per_strip)]
                             + wanted, check=True, capture_output=True, text=True).stdout
    images = {}
    for line in listing.splitlines():
        name, width, height, content, ppm, tiff = line.split()
        images[name] = {"name": name, "width": int(width), "height": int(height), "content": content,
                        "ppm": ppm, "tiff": tiff}
    if args.cli:
        make_copy_sources({s: images[s] for s in sizes + ([args.memory_size] if args.memory_size else [])},
                          args.copy_sources, args.rows_per_strip)

    report = {"machine": {"cpu": cpu_name(), "cores": os.cpu_count(), "kernel": platform.release(),
                          "load_average_at_start": os.getloadavg()[0]},
              "date": time.strftime("%Y-%m-%d"), "runs": args.runs, "rows_per_strip": args.rows_per_strip,
              "sizes": sizes, "thread_sizes": thread_sizes, "images": images, "timing": {}}
    log(f"machine: {report['machine']['cpu']}, {os.cpu_count()} cores; {args.runs} runs each after a warm-up, "
        f"interleaved; sources: uncompressed TIFF from tiffcp -r {args.rows_per_strip}, same pixels as PPM for cjpeg")
    log("load average at the start: %.2f %.2f %.2f" % os.getloadavg())

    checks_passed = True
    for size in sizes:
        image = images[size]
        tools = make_tools(args, image, out_dir, not args.no_peers)
        results = timed_runs(tools, args.runs, args.data, args.measure)
        title = f"{size} ({image['content']}): wall time, median of {args.runs}"
        report["timing"][size] = print_timing(title, tools, results)
        checks_passed = check_outputs(tools, report["timing"][size]) and checks_passed
        checks_passed = report_copies(tools, report["timing"][size]) and checks_passed

    report["threads"] = {}
    for size in thread_sizes:
        image = images[size]
        tools = thread_tools(args, image, out_dir, levels)
        results = timed_runs(tools, args.runs, args.data, args.measure)
        title = f"{size} ({image['content']}): the main image on {args.threads} threads, median of {args.runs}"
        summary = print_timing(title, tools, results)
        report["threads"][size] = summary
        reference = image_stream(tools[-1].output)
        for tool in tools[:-1]:
            extra = summary[tool.name]["rss_minus_cjpeg_kib"]
            same = image_stream(tool.output) == reference
            summary[tool.name]["main_image_equals_cjpeg"] = same
            per_thread = f"{extra / tool.threads:+7.0f} KiB per thread" if tool.threads else "default threads"
            log(f"  {tool.name:<26} peak RSS over cjpeg {extra:+7} KiB ({per_thread}); "
                f"main image identical to cjpeg's: {'yes' if same else 'NO'}")
            checks_passed = checks_passed and same

    tall = next((s for s in thread_sizes if args.thread_memory_size and
                 s.split("x")[0] == args.thread_memory_size.split("x")[0]), None)
    if tall:
        image = images[args.thread_memory_size]
        tools = thread_tools(args, image, out_dir, levels)
        results = timed_runs(tools, max(3, args.runs // 3), args.data, args.measure)
        title = f"{args.thread_memory_size} ({image['content']}): the short image on each thread count, for memory"
        report["threads"][args.thread_memory_size] = print_timing(title, tools, results)
        log(f"\n  peak RSS, {args.thread_memory_size} vs {tall} (must not grow with the height):")
        for tool in tools:
            short_rss = report["threads"][args.thread_memory_size][tool.name]["peak_rss_kib"]
            tall_rss = report["threads"][tall][tool.name]["peak_rss_kib"]
            log(f"    {tool.name:<20}{short_rss:>9} KiB {tall_rss:>9} KiB   difference {tall_rss - short_rss:+} KiB")

    if args.memory_size:
        image = images[args.memory_size]
        tools = make_tools(args, image, out_dir, False)
        results = timed_runs(tools, max(3, args.runs // 3), args.data, args.measure)
        title = f"{args.memory_size} ({image['content']}): the short image, for memory"
        report["timing"][args.memory_size] = print_timing(title, tools, results)
        tall = next((s for s in sizes if s.split("x")[0] == args.memory_size.split("x")[0]), None)
        if tall:
            log(f"\n  peak RSS, {args.memory_size} vs {tall} (must not grow with the height):")
            for tool in tools:
                short_rss = report["timing"][args.memory_size][tool.name]["peak_rss_kib"]
                tall_rss = report["timing"][tall][tool.name]["peak_rss_kib"]
                log(f"    {tool.name:<16}{short_rss:>9} KiB {tall_rss:>9} KiB   difference {tall_rss - short_rss:+} KiB")

    if not args.no_callgrind and shutil.which("valgrind"):
        report["callgrind"] = profile_run(args, images[sizes[0]], out_dir)

    report["machine"]["load_average_at_end"] = os.getloadavg()[0]
    log("\nload average at the end: %.2f %.2f %.2f" % os.getloadavg())
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
        log(f"\nfigures written to {args.json}")
    if not checks_passed:
        log("\nFAILED: the outputs compared above differ")
        sys.exit(1)


def clean_data(data):
    """What a run leaves in the data directory besides its figures: the
    images (some hundred MB each at the default sizes), outputs and working
    directory, and what older runs with other sizes left there."""
    for name in ("images", "out", "work"):
        shutil.rmtree(os.path.join(data, name), ignore_errors=True)


def check_outputs(tools, summary):
    """The tool and the API program must produce the same file (dates
    aside), and the main image must be libjpeg's for the same settings, that
    is cjpeg's stream without its JFIF segment: otherwise the timings would
    compare different work. Returns whether both hold."""
    by_name = {t.name: t for t in tools}
    api = by_name["api_convert"].output
    passed = True
    for tool in tools:
        if tool.name == "tavin-convert" or tool.name.startswith("api_convert "):
            same = without_dates(tool.output) == without_dates(api)
            log(f"  {tool.name} and api_convert outputs identical (dates aside): {'yes' if same else 'NO'}")
            summary[tool.name]["same_as_api"] = same
            passed = passed and same
    same_stream = image_stream(api) == image_stream(by_name["cjpeg"].output)
    log(f"  main image identical to cjpeg's (tables, frame, scan): {'yes' if same_stream else 'NO'}")
    summary["api_convert"]["main_image_equals_cjpeg"] = same_stream
    return passed and same_stream


def profile_run(args, image, out_dir):
    size = image["name"]
    log(f"\ninstruction counts under callgrind, {size} (Ir)")
    runs = [("api_convert", [args.api, image["tiff"], os.path.join(out_dir, "cg.api.jpg"), args.workdir, QUALITY])]
    for name, program in args.compare:
        runs.append((f"api_convert {name}", [program, image["tiff"], os.path.join(out_dir, f"cg.api-{name}.jpg"),
                                             args.workdir, QUALITY]))
    if args.cli:
        runs.append(("tavin-convert", [args.cli, "-q", QUALITY, "--software", SOFTWARE, "--workdir", args.workdir, "--force", image["tiff"],
                                       os.path.join(out_dir, "cg.cli.jpg")]))
    runs.append(("cjpeg", ["cjpeg", "-quality", QUALITY, "-sample", "2x1", "-dct", "int", "-baseline",
                           "-outfile", os.path.join(out_dir, "cg.cjpeg.jpg"), image["ppm"]]))
    profiles = {}
    for name, command in runs:
        profiles[name] = callgrind(command, os.path.join(args.data, f"callgrind.{name.replace(' ', '-')}.out"))
    reference = profiles["cjpeg"].total
    figures = {"size": size}
    for name, profile in profiles.items():
        log(f"  {name:<16}{profile.total:>15,}   / cjpeg {profile.total / reference:.3f}")
        figures[name] = {"instructions": profile.total, "ratio": profile.total / reference}
    for name in profiles:
        if not name.startswith("api_convert"):
            continue
        log(f"\n  where {name}'s instructions go ({size}):")
        breakdown = conversion_breakdown(profiles[name])
        total = profiles[name].total
        # glibc's memcpy moves large blocks with rep movsb, which callgrind
        # counts once per byte: a cheap copy that looks like many instructions.
        copy_out = profiles[name].calls_between(r"^_IO_file_xsgetn", r"memcpy")
        for label, cost in breakdown:
            log(f"    {label:<56}{cost:>14,} {100.0 * cost / total:7.3f}%")
            if label.startswith("strip reading"):
                sub = "of which memcpy by fread (all stdio reads)"
                log(f"      {sub:<54}{copy_out:>14,} {100.0 * copy_out / total:7.3f}%  (rep movsb: one per byte)")
        figures[name]["breakdown"] = dict(breakdown)
        figures[name]["stdio_memcpy"] = copy_out
    log("\n  where cjpeg's instructions go:")
    for label, cost in cjpeg_breakdown(profiles["cjpeg"]):
        log(f"    {label:<56}{cost:>14,} {100.0 * cost / reference:7.3f}%")
    figures["cjpeg"]["breakdown"] = dict(cjpeg_breakdown(profiles["cjpeg"]))
    log(f"\n  profiles kept in {args.data}/callgrind.*.out "
        f"(bench/callgrind_profile.py FILE lists the largest functions)")
    return figures


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


if __name__ == "__main__":
    main()
