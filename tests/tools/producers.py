#!/usr/bin/python3
"""tavin-convert against sources that Debian's own programs write.

Every source of the table is written at test time by a real producer
(SANE's scanimage with its test device, libtiff's tiffcp, ImageMagick,
GraphicsMagick, vips, netpbm, Pillow) and converted by the tool. Each output
is held against the source as other programs decode it: tifffile or netpbm's
tifftopnm (libtiff), pngtopam (libpng) and pamtopam (libnetpbm) give its
samples, which
this script turns into 8-bit RGB by the tool's rules (exact for 8-bit, gray
replicated, other depths scaled v x 255 / maxval with rounding, alpha
composited onto white). Those pixels, written as a plain RGB TIFF and
converted by the same tool, are the reference: the output's main image must
be the reference's byte for byte where the rules are exact, and within a
PSNR where the decoders may differ (JPEG-compressed TIFF). IFD0's
Orientation and resolution must say what the source says (tiffdump for TIFF,
Pillow for PNG; PNM has none: 1 and 72 dpi).

It also prints the table with and without --strict: before, only the
library's own kind of TIFF was converted.

usage: producers.py TAVIN_CONVERT WORK_DIR
"""

import io
import math
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys

import numpy
import tifffile
from PIL import Image

WIDTH, HEIGHT = 61, 37  # odd: rows of 183 bytes, and no tile or strip fits evenly
# Below this the decoders differ by more than a rounding step.
MIN_PSNR = 40.0
QUALITY = "95"


# A producer that has not finished by then has hung (SANE's test device now
# and then deadlocks under load) and is started again, at most ATTEMPTS times.
PRODUCER_SECONDS = 60
ATTEMPTS = 3


def run(command, **kwargs):
    return subprocess.run(command, shell=True, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=PRODUCER_SECONDS, **kwargs)


def produce(command):
    """Runs a producer's shell command; one that hangs is ended with all it
    started, and started again."""
    for attempt in range(1, ATTEMPTS + 1):
        process = subprocess.Popen(command, shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        try:
            out, err = process.communicate(timeout=PRODUCER_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            if attempt == ATTEMPTS:
                raise
            print(f"note: {command!r} hung; started again", file=sys.stderr)
            continue
        if process.returncode != 0:
            raise subprocess.CalledProcessError(process.returncode, command, out, err)
        return out
    return None


def pattern16():
    """A smooth, asymmetric 16-bit RGB picture: a distinct ramp per channel."""
    y, x = numpy.mgrid[0:HEIGHT, 0:WIDTH]
    red = x * 65535 // (WIDTH - 1)
    green = y * 65535 // (HEIGHT - 1)
    blue = (x * 3 + y * 5) * 65535 // ((WIDTH - 1) * 3 + (HEIGHT - 1) * 5)
    return numpy.stack([red, green, 65535 - blue // 2], axis=2).astype(numpy.uint16)


def write_pnm(path, samples, maxval, tupltype=None):
    """PPM/PGM (P6/P5) or, with a tuple type, PAM; big-endian 16-bit above 255."""
    depth = samples.shape[2]
    data = samples.astype(">u2" if maxval > 255 else "u1").tobytes()
    with open(path, "wb") as f:
        if tupltype:
            f.write(f"P7\nWIDTH {WIDTH}\nHEIGHT {HEIGHT}\nDEPTH {depth}\nMAXVAL {maxval}\n"
                    f"TUPLTYPE {tupltype}\nENDHDR\n".encode())
        else:
            f.write(f"{'P6' if depth == 3 else 'P5'}\n{WIDTH} {HEIGHT}\n{maxval}\n".encode())
        f.write(data)


def read_pam(data):
    """A P7 file as pamtopam writes it: (samples H x W x D, maxval, tuple type)."""
    header_end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = {}
    for line in data[:header_end].decode().splitlines()[1:-1]:
        if line and not line.startswith("#"):
            key, _, value = line.partition(" ")
            fields[key] = value.strip()
    width, height, depth = int(fields["WIDTH"]), int(fields["HEIGHT"]), int(fields["DEPTH"])
    maxval = int(fields["MAXVAL"])
    count = width * height * depth
    samples = numpy.frombuffer(data, ">u2" if maxval > 255 else "u1", count, header_end)
    return samples.reshape(height, width, depth).astype(numpy.int64), maxval, fields.get("TUPLTYPE", "")


def scaled(numerator, denominator):
    """numerator / denominator of 255, rounded half up, in integers."""
    return (2 * 255 * numerator + denominator) // (2 * denominator)


def rules(samples, maxval, alpha=None, alpha_max=None, premultiplied=False):
    """The tool's rules, written again: 8-bit RGB of colour samples (1 or 3)
    and an optional alpha plane."""
    colour = samples if samples.shape[2] == 3 else numpy.repeat(samples[:, :, :1], 3, axis=2)
    if alpha is None:
        return scaled(colour, maxval).astype(numpy.uint8)
    a = alpha[:, :, None]
    if premultiplied:
        return scaled(numpy.minimum(maxval, colour + maxval - a), maxval).astype(numpy.uint8)
    return scaled(colour * a + maxval * (alpha_max - a), maxval * alpha_max).astype(numpy.uint8)


def tiff_tags(path):
    """The first directory's numeric values by tag, as libtiff's tiffdump shows them."""
    text = run(f"tiffdump {shlex.quote(path)}").stdout.decode(errors="replace")
    first = text.split("Directory 1:")[0]
    tags = {}
    for match in re.finditer(r"\((\d+)\) (\w+) \(\d+\) (\d+)<([^>]*)>", first):
        values = [v for v in match.group(4).split() if v]
        tags[int(match.group(1))] = values
    return tags


def tiff_expectations(path):
    """(Orientation, x dpi, y dpi) the output must carry for a TIFF source."""
    tags = tiff_tags(path)
    orientation = int(tags.get(274, ["1"])[0])
    if not 1 <= orientation <= 8:
        orientation = 1
    unit = int(tags.get(296, ["2"])[0])

    def dpi(tag):
        if tag not in tags or unit not in (2, 3):
            return 72.0
        value = float(tags[tag][0])
        if value <= 0:
            return 72.0
        return value * 2.54 if unit == 3 else value

    return orientation, dpi(282), dpi(283)


def tifffile_oracle(path):
    """The source's samples as tifffile reads them, by the rules; None where
    it needs codecs Debian's tifffile lacks (LZW, JPEG, CCITT)."""
    try:
        page = tifffile.TiffFile(path).pages[0]
        samples = page.asarray()
    except (ValueError, NotImplementedError, KeyError, tifffile.TiffFileError):
        return None
    if page.planarconfig == tifffile.PLANARCONFIG.SEPARATE and samples.ndim == 3:
        samples = numpy.moveaxis(samples, 0, 2)
    if samples.ndim == 2:
        samples = samples[:, :, None]
    samples = samples.astype(numpy.int64)
    maxval = (1 << page.bitspersample) - 1
    photometric = page.photometric
    if photometric == tifffile.PHOTOMETRIC.PALETTE:
        colormap = page.colormap.astype(numpy.int64)
        # Writers that store 8-bit components are read as 8-bit.
        colour_max = 255 if colormap.max() < 256 else 65535
        colour = numpy.moveaxis(colormap[:, samples[:, :, 0]], 0, 2)
    else:
        colours = 3 if photometric == tifffile.PHOTOMETRIC.RGB else 1
        colour = samples[:, :, :colours]
        if photometric == tifffile.PHOTOMETRIC.MINISWHITE:
            colour = maxval - colour
        colour_max = maxval
    extra = tuple(page.extrasamples)
    if not extra or extra[0] not in (0, 1, 2):
        return rules(colour, colour_max)
    alpha = samples[:, :, 3 if photometric == tifffile.PHOTOMETRIC.RGB else 1]
    if extra[0] == 1 and photometric != tifffile.PHOTOMETRIC.PALETTE:
        return rules(colour, colour_max, alpha, maxval, premultiplied=True)
    return rules(colour, colour_max, alpha, maxval)


def tiff_oracle(path, scratch):
    """The source's pixels by the rules, as tifffile or else netpbm's
    tifftopnm (libtiff) decodes them."""
    pixels = tifffile_oracle(path)
    if pixels is not None:
        return pixels
    colour_file = os.path.join(scratch, "colour.pnm")
    # As stored: the Orientation goes to IFD0, the pixels are not turned.
    raw = "-orientraw " if int(tiff_tags(path).get(274, ["1"])[0]) != 1 else ""
    decode = f"tifftopnm -respectfillorder {raw}"
    quoted, out = shlex.quote(path), shlex.quote(colour_file)
    # Row by row keeps 16-bit samples; tiles need the whole-image way, and
    # YCbCr that libjpeg does not turn into RGB libtiff's own conversion.
    rgba = shlex.quote(os.path.join(scratch, "rgba.tif"))
    run(f"{decode} -byrow {quoted} > {out} 2>/dev/null || {decode} {quoted} > {out} 2>/dev/null || "
        f"(tiff2rgba -n {quoted} {rgba} && {decode} {rgba} > {out})")
    colour, maxval, _ = read_pam(run(f"pamtopam < {out}").stdout)
    return rules(colour, maxval)


def pam_oracle(data):
    samples, maxval, tupltype = read_pam(data)
    if tupltype.endswith("_ALPHA"):
        return rules(samples[:, :, :-1], maxval, samples[:, :, -1], maxval)
    return rules(samples, maxval)


def png_oracle(path, _scratch):
    return pam_oracle(run(f"pngtopam -alphapam {shlex.quote(path)}").stdout)


def pnm_oracle(path, _scratch):
    return pam_oracle(run(f"pamtopam < {shlex.quote(path)}").stdout)


def png_expectations(path):
    with Image.open(path) as image:
        orientation = image.getexif().get(274, 1)
        dpi = image.info.get("dpi")
    if dpi is None:
        return orientation, 72.0, 72.0
    return orientation, float(dpi[0]), float(dpi[1])


KINDS = {
    "tiff": (tiff_oracle, tiff_expectations),
    "png": (png_oracle, png_expectations),
    "pnm": (pnm_oracle, lambda path: (1, 72.0, 72.0)),
}


def producer_cases(files):
    """(name, program that must exist, shell command writing {out}, kind, exact)."""
    q = {name: shlex.quote(path) for name, path in files.items()}
    scan = "scanimage -d test --resolution 75"
    tiffcp = f"tiffcp -c none {q['rgb_ppm']}"
    cases = [
        # SANE's test device: its default mode is Gray, its default format PNM.
        ("scanimage gray (default)", "scanimage", f"{scan} > {{out}}", "pnm", True),
        ("scanimage gray tiff", "scanimage", f"{scan} --format=tiff > {{out}}", "tiff", True),
        ("scanimage color tiff", "scanimage", f"{scan} --mode Color --format=tiff > {{out}}", "tiff", True),
        ("scanimage color pnm", "scanimage", f"{scan} --mode Color > {{out}}", "pnm", True),
        ("scanimage lineart tiff", "scanimage", f"{scan} --depth 1 --format=tiff > {{out}}", "tiff", True),
        ("scanimage lineart pnm", "scanimage", f"{scan} --depth 1 > {{out}}", "pnm", True),
        ("scanimage 16-bit tiff", "scanimage", f"{scan} --mode Color --depth 16 --format=tiff > {{out}}", "tiff",
         True),
        ("scanimage 16-bit gray pnm", "scanimage", f"{scan} --depth 16 > {{out}}", "pnm", True),
        ("scanimage color png", "scanimage", f"{scan} --mode Color --format=png > {{out}}", "png", True),
        ("scanimage 16-bit png", "scanimage", f"{scan} --mode Color --depth 16 --format=png > {{out}}", "png",
         True),
    ]
    for compression, exact in (("lzw", True), ("zip", True), ("packbits", True), ("jpeg", False)):
        strips = " -r 16" if compression == "jpeg" else ""
        cases.append((f"tiffcp -c {compression}", "tiffcp",
                      f"pnmtotiff -none {q['rgb_ppm']} > {{out}}.in && tiffcp -c {compression}{strips} "
                      f"{{out}}.in {{out}}", "tiff", exact))
    cases += [
        ("tiffcp -p separate", "tiffcp",
         f"pnmtotiff -none {q['rgb_ppm']} > {{out}}.in && tiffcp -p separate {{out}}.in {{out}}", "tiff", True),
        ("tiffcp tiles", "tiffcp",
         f"pnmtotiff -none {q['rgb_ppm']} > {{out}}.in && tiffcp -t -w 16 -l 16 {{out}}.in {{out}}", "tiff", True),
        ("tiffcp tiles, lzw, 16-bit", "tiffcp",
         f"pnmtotiff -none {q['rgb16_ppm']} > {{out}}.in && tiffcp -c lzw -t -w 32 -l 16 {{out}}.in {{out}}",
         "tiff", True),
        ("ImageMagick default", "convert", f"/usr/bin/convert {q['rgb_ppm']} TIFF:{{out}}", "tiff", True),
        ("ImageMagick 16-bit deflate", "convert",
         f"/usr/bin/convert {q['rgb16_ppm']} -compress zip -density 300 TIFF:{{out}}", "tiff", True),
        ("ImageMagick palette", "convert", f"/usr/bin/convert {q['rgb_ppm']} -type Palette TIFF:{{out}}", "tiff", True),
        ("ImageMagick gray+alpha", "convert",
         f"/usr/bin/convert {q['gray_alpha_pam']} -type GrayscaleAlpha TIFF:{{out}}", "tiff", True),
        ("ImageMagick RGBA", "convert", f"/usr/bin/convert {q['rgba_pam']} TIFF:{{out}}", "tiff", True),
        ("ImageMagick -orient right-top", "convert",
         f"/usr/bin/convert {q['rgb_ppm']} -orient right-top TIFF:{{out}}", "tiff", True),
        ("ImageMagick min-is-white bilevel", "convert",
         f"/usr/bin/convert {q['gray_pgm']} -monochrome -compress group4 TIFF:{{out}}", "tiff", True),
        ("GraphicsMagick default", "gm", f"gm convert {q['rgb_ppm']} TIFF:{{out}}", "tiff", True),
        ("GraphicsMagick lzw", "gm", f"gm convert {q['rgb_ppm']} -compress lzw TIFF:{{out}}", "tiff", True),
        ("GraphicsMagick palette", "gm", f"gm convert {q['rgb_ppm']} -type Palette TIFF:{{out}}", "tiff", True),
        ("GraphicsMagick gray+alpha", "gm",
         f"gm convert {q['gray_alpha_pam']} -type GrayscaleMatte TIFF:{{out}}", "tiff", True),
        ("GraphicsMagick -orient left-bottom", "gm",
         f"gm convert {q['rgb_ppm']} -orient left-bottom TIFF:{{out}}", "tiff", True),
        ("vips default", "vips", f"vips copy {q['rgb_ppm']} {{out}}.v && vips tiffsave {{out}}.v {{out}}", "tiff",
         True),
        ("vips deflate, tiles, 16-bit", "vips",
         f"vips copy {q['rgb16_ppm']} {{out}}.v && vips tiffsave {{out}}.v {{out}} --compression deflate --tile",
         "tiff", True),
        ("pnmtotiff", "pnmtotiff", f"pnmtotiff {q['rgb_ppm']} > {{out}}", "tiff", True),
        ("pnmtotiff 16-bit gray", "pnmtotiff", f"pnmtotiff {q['gray16_pgm']} > {{out}}", "tiff", True),
        ("pnmtotiff min-is-white", "pnmtotiff", f"pnmtotiff -miniswhite {q['gray_pgm']} > {{out}}", "tiff", True),
        ("pnmtotiff orientation", "pnmtotiff",
         f"pnmtotiff -tag=orientation=lefttop -lzw {q['rgb_ppm']} > {{out}}", "tiff", True),
        ("pnmtopng", "pnmtopng", f"pnmtopng {q['rgb_ppm']} > {{out}}", "png", True),
        ("pnmtopng 16-bit interlaced", "pnmtopng", f"pnmtopng -interlace {q['rgb16_ppm']} > {{out}}", "png", True),
        ("pnmtopng palette, transparent", "pnmtopng",
         f"pnmquant 16 {q['rgb_ppm']} 2>/dev/null | pnmtopng -transparent =rgb:ff/00/ff > {{out}}", "png", True),
        ("pnmtopng gray+alpha", "pnmtopng", f"pamtopng {q['gray_alpha_pam']} > {{out}}", "png", True),
        ("pamditherbw PBM", "pamditherbw", f"pamditherbw {q['gray_pgm']} | pamtopnm > {{out}}", "pnm", True),
        ("PAM RGB_ALPHA", None, f"cp {q['rgba_pam']} {{out}}", "pnm", True),
        ("PNM maxval 1000", "pamdepth", f"pamdepth 1000 {q['rgb16_ppm']} > {{out}}", "pnm", True),
        ("PNM plain (P3)", "pamtopnm", f"pamtopnm -plain {q['rgb_ppm']} > {{out}}", "pnm", True),
        ("ImageMagick 4-bit gray", "convert", f"/usr/bin/convert {q['gray_pgm']} -depth 4 TIFF:{{out}}", "tiff", True),
        ("ImageMagick 2-bit gray", "convert", f"/usr/bin/convert {q['gray_pgm']} -depth 2 TIFF:{{out}}", "tiff", True),
        ("ImageMagick 4-bit palette", "convert",
         f"/usr/bin/convert {q['rgb_ppm']} -colors 16 -depth 4 -type Palette TIFF:{{out}}", "tiff", True),
        ("tiffcp BigTIFF", "tiffcp",
         f"pnmtotiff -none {q['rgb_ppm']} > {{out}}.in && tiffcp -8 -c zip {{out}}.in {{out}}", "tiff", True),
        ("tiffcp tiles, planes, packbits", "tiffcp",
         f"pnmtotiff -none {q['rgb_ppm']} > {{out}}.in && tiffcp -t -p separate -c packbits {{out}}.in {{out}}",
         "tiff", True),
        # Refused with a message that names them: no colour profile, no
        # right answer.
        ("ImageMagick CMYK", "convert", f"/usr/bin/convert {q['rgb_ppm']} -colorspace CMYK TIFF:{{out}}",
         "refused:a CMYK image", True),
        ("ImageMagick L*a*b*", "convert", f"/usr/bin/convert {q['rgb_ppm']} -colorspace Lab TIFF:{{out}}",
         "refused:a CIE L*a*b* image", True),
        ("tifffile floating point", None,
         "/usr/bin/python3 -c 'import sys, numpy, tifffile; "
         "tifffile.imwrite(sys.argv[1], numpy.linspace(0, 1, 61 * 37 * 3, dtype=numpy.float32).reshape(37, 61, 3))' "
         "{out}", "refused:32-bit floating-point samples", True),
    ]
    pillow = "/usr/bin/python3 -c " + shlex.quote(
        "import sys; from PIL import Image; "
        "image = Image.open(sys.argv[1]); mode = sys.argv[3]; "
        "image = image.convert(mode) if mode != '-' else image; "
        "extra = {'dpi': (300, 150)} if sys.argv[2].endswith('.png') else {}; "
        "exif = Image.Exif(); exif[274] = 6; "
        "extra.update({'exif': exif} if 'orient' in sys.argv[4:] else {}); "
        "extra.update({a.split('=')[0]: eval(a.split('=')[1]) for a in sys.argv[4:] if '=' in a}); "
        "image.save(sys.argv[2], format=sys.argv[2].rsplit('.', 1)[1].replace('pnm', 'ppm').upper(), **extra)")
    for label, mode, suffix, kind, more in (
            ("Pillow PNG RGB", "RGB", "png", "png", ""),
            ("Pillow PNG RGBA", "RGBA", "png", "png", ""),
            ("Pillow PNG palette", "P", "png", "png", ""),
            ("Pillow PNG gray", "L", "png", "png", ""),
            ("Pillow PNG 1-bit", "1", "png", "png", ""),
            ("Pillow PNG eXIf orientation", "RGB", "png", "png", "orient"),
            ("Pillow PPM", "RGB", "pnm", "pnm", ""),
            ("Pillow PGM", "L", "pnm", "pnm", ""),
            ("Pillow PNG gray, tRNS", "L", "png", "png", "transparency=128"),
            ("Pillow PNG RGB, tRNS", "RGB", "png", "png", "transparency=(255,0,0)")):
        source = q["rgba_png"] if mode == "RGBA" else q["rgb_ppm"]
        cases.append((label, None,
                      f"{pillow} {source} {{out}}.{suffix} {mode} {shlex.quote(more)} && mv {{out}}.{suffix} {{out}}",
                      kind, True))
    return cases


def main_image(jpeg):
    """The decoded main image of an output."""
    with Image.open(io.BytesIO(jpeg)) as image:
        return numpy.asarray(image.convert("RGB"), dtype=numpy.float64)


def psnr(a, b):
    if a.shape != b.shape:
        return 0.0
    error = numpy.mean((a - b) ** 2)
    return math.inf if error == 0 else 10 * math.log10(255.0 ** 2 / error)


def ifd0(jpeg):
    with Image.open(io.BytesIO(jpeg)) as image:
        exif = image.getexif()
        return (exif.get(274), float(exif.get(282, 0)), float(exif.get(283, 0)))


def write_plain_tiff(path, rgb):
    Image.fromarray(rgb, "RGB").save(path, format="TIFF", compression=None)


def main():
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    rgb16 = pattern16()
    rgb8 = (rgb16 // 257).astype(numpy.uint16)
    gray8 = (rgb8[:, :, :1] * 3 + rgb8[:, :, 1:2] * 5 + rgb8[:, :, 2:] * 2) // 10
    alpha8 = (numpy.arange(WIDTH)[None, :, None] * 255 // (WIDTH - 1)).repeat(HEIGHT, axis=0)
    files = {name: os.path.join(work, name.replace("_", ".")) for name in
             ("rgb_ppm", "rgb16_ppm", "gray_pgm", "gray16_pgm", "gray_alpha_pam", "rgba_pam")}
    write_pnm(files["rgb_ppm"], rgb8, 255)
    write_pnm(files["rgb16_ppm"], rgb16, 65535)
    write_pnm(files["gray_pgm"], gray8, 255)
    write_pnm(files["gray16_pgm"], rgb16[:, :, 1:2], 65535)
    write_pnm(files["gray_alpha_pam"], numpy.concatenate([gray8, alpha8], axis=2), 255, "GRAYSCALE_ALPHA")
    write_pnm(files["rgba_pam"], numpy.concatenate([rgb8, alpha8], axis=2), 255, "RGB_ALPHA")
    files["rgba_png"] = os.path.join(work, "rgba.png")
    run(f"pamtopng {shlex.quote(files['rgba_pam'])} > {shlex.quote(files['rgba_png'])}")

    failures, rows = [], []
    for index, (name, program, command, kind, exact) in enumerate(producer_cases(files)):
        if program and shutil.which(program) is None:
            failures.append(f"{name}: {program} is not installed (scripts/deps.sh test installs it)")
            continue
        case_dir = os.path.join(work, f"case{index}")
        os.makedirs(case_dir)
        source = os.path.join(case_dir, "source")
        try:
            produce(command.replace("{out}", shlex.quote(source)))
        except subprocess.CalledProcessError as error:
            failures.append(f"{name}: the producer failed: {error.stderr.decode(errors='replace').strip()}")
            continue
        except subprocess.TimeoutExpired:
            failures.append(f"{name}: the producer hung {ATTEMPTS} times")
            continue
        before = subprocess.run([tool, "--strict", "-q", QUALITY, source, os.path.join(case_dir, "strict.jpg")],
                                stderr=subprocess.PIPE, timeout=PRODUCER_SECONDS)
        result = subprocess.run([tool, "-q", QUALITY, source, os.path.join(case_dir, "out.jpg")],
                                stderr=subprocess.PIPE, timeout=PRODUCER_SECONDS)
        before_text = "converted" if before.returncode == 0 else before.stderr.decode().strip().split(": ", 2)[-1]
        if kind.startswith("refused:"):
            message = result.stderr.decode().strip()
            if result.returncode != 1 or kind[len("refused:"):] not in message:
                failures.append(f"{name}: exit status {result.returncode} and {message!r}, not a refusal naming "
                                f"{kind[len('refused:'):]!r}")
            rows.append((name, before_text, "refused: " + message.split(": ", 2)[-1]))
            continue
        oracle, expectations = KINDS[kind]
        if result.returncode != 0:
            failures.append(f"{name}: {result.stderr.decode().strip()}")
            rows.append((name, before_text, "refused"))
            continue
        try:
            expected = oracle(source, case_dir)
        except subprocess.CalledProcessError as error:
            failures.append(f"{name}: the reference decoder failed: {error.stderr.decode(errors='replace').strip()}")
            continue
        reference = os.path.join(case_dir, "reference.tif")
        write_plain_tiff(reference, expected)
        subprocess.run([tool, "-q", QUALITY, reference, os.path.join(case_dir, "reference.jpg")], check=True,
                       timeout=PRODUCER_SECONDS)
        with open(os.path.join(case_dir, "out.jpg"), "rb") as f:
            output = f.read()
        with open(os.path.join(case_dir, "reference.jpg"), "rb") as f:
            reference_output = f.read()
        decoded, wanted = main_image(output), main_image(reference_output)
        quality = psnr(decoded, wanted)
        problems = []
        if decoded.shape != wanted.shape:
            problems.append(f"size {decoded.shape[1]} x {decoded.shape[0]}, the source's is "
                            f"{wanted.shape[1]} x {wanted.shape[0]}")
        elif exact and quality != math.inf:
            problems.append(f"main image differs from the reference's (PSNR {quality:.1f} dB)")
        elif quality < MIN_PSNR:
            problems.append(f"PSNR {quality:.1f} dB against the reference, below {MIN_PSNR}")
        orientation, x_dpi, y_dpi = expectations(source)
        got_orientation, got_x, got_y = ifd0(output)
        if got_orientation != orientation:
            problems.append(f"Orientation {got_orientation}, the source's is {orientation}")
        if abs(got_x - x_dpi) > 0.01 or abs(got_y - y_dpi) > 0.01:
            problems.append(f"resolution {got_x:g} x {got_y:g} dpi, the source's is {x_dpi:g} x {y_dpi:g}")
        failures += [f"{name}: {problem}" for problem in problems]
        after = "wrong: " + "; ".join(problems) if problems else (
            "right" + ("" if quality == math.inf else f" ({quality:.1f} dB)"))
        rows.append((name, before_text, after))

    width = max(len(row[0]) for row in rows) if rows else 0
    print(f"{'producer':<{width}}  --strict (the library as it is)  |  default")
    for name, before_text, after in rows:
        print(f"{name:<{width}}  {before_text}  |  {after}")
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
