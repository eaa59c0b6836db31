#!/usr/bin/env bash
# The main job: builds the library and the tool in build-demo/, makes a
# scan-like sample TIFF (a 6 x 4 inch print at 300 dpi, cut from a photo that
# Debian's lomiri-wallpapers-16.04 package ships), converts it with
# tavin-convert into build-demo/sample.jpg and prints its size and what it
# carries, read back with exiftool when it is installed, and draws its layout
# (scripts/layout_svg.py). Its own build tree,
# without the tests, so that scripts/test.sh configures build/ from scratch.
# Usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-demo
jobs=$(nproc 2>/dev/null || echo 2)
say() { echo "demo: $*"; }

say "checking the build packages"
scripts/deps.sh build
# The photo, the TIFF writer and the independent reader; the demo still runs
# without them (with a generated image, and a shorter summary).
optional=(python3-pil libtiff-tools libimage-exiftool-perl lomiri-wallpapers-16.04)
missing=()
for package in "${optional[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        say "installing the optional packages ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q >/dev/null
        for package in "${missing[@]}"; do
            apt-get install -y -q --no-install-recommends "$package" >/dev/null ||
                echo "demo: could not install $package; going on without it" >&2
        done
    else
        echo "demo: optional packages missing (sudo apt-get install -y ${missing[*]})" >&2
    fi
fi

log=$build/build.log
mkdir -p "$build"
say "configuring $build (the library and tavin-convert)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIN_BUILD_TESTS=OFF -DTAVIN_BUILD_TOOLS=ON \
    >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
say "building with $jobs jobs (log in $log)"
start=$SECONDS
cmake --build "$build" -j"$jobs" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
say "built in $((SECONDS - start)) s"
tool=$build/tools/tavin-convert

sample_tif=$build/sample.tif
sample_jpg=$build/sample.jpg
say "making the sample TIFF $sample_tif"
/usr/bin/python3 - "$sample_tif" <<'PY'
import glob
import struct
import sys

WIDTH, HEIGHT, DPI = 1800, 1200, 300
out = sys.argv[1]
photos = sorted(glob.glob("/usr/share/backgrounds/*.jpg"))
preferred = [p for p in photos if "Bridge_by_Sander_Klootwijk" in p]
try:
    from PIL import Image
except ImportError:
    Image = None

if Image is not None and photos:
    path = (preferred or photos)[0]
    with Image.open(path) as photo:
        photo = photo.convert("RGB")
        scale = max(WIDTH / photo.width, HEIGHT / photo.height)
        photo = photo.resize((max(WIDTH, round(photo.width * scale)), max(HEIGHT, round(photo.height * scale))),
                             Image.Resampling.LANCZOS)
        left, top = (photo.width - WIDTH) // 2, (photo.height - HEIGHT) // 2
        pixels = photo.crop((left, top, left + WIDTH, top + HEIGHT)).tobytes()
    print("sample: %dx%d at %d dpi from %s" % (WIDTH, HEIGHT, DPI, path))
else:
    # No photo or no Pillow: smooth colour fields, so the demo still runs.
    import math
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            row += bytes((int(127 + 120 * math.sin(x / 97 + y / 211)), int(127 + 120 * math.sin(y / 73)),
                          int(127 + 120 * math.cos((x + y) / 151))))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    print("sample: %dx%d at %d dpi, generated (install lomiri-wallpapers-16.04 and python3-pil for a photo)"
          % (WIDTH, HEIGHT, DPI))

# An uncompressed RGB TIFF in strips of 16 rows, as scanners write them.
ROWS = 16
strips = [(y, min(ROWS, HEIGHT - y)) for y in range(0, HEIGHT, ROWS)]
row_bytes = WIDTH * 3
entries = 12
ifd_size = 2 + entries * 12 + 4
data_at = 8 + ifd_size
bits_at = data_at
xres_at = bits_at + 6
yres_at = xres_at + 8
offsets_at = yres_at + 8
counts_at = offsets_at + 4 * len(strips)
pixels_at = counts_at + 4 * len(strips)
offsets = [pixels_at + y * row_bytes for y, _ in strips]
counts = [n * row_bytes for _, n in strips]
tags = [
    (256, 4, 1, WIDTH), (257, 4, 1, HEIGHT), (258, 3, 3, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
    (273, 4, len(strips), offsets_at), (277, 3, 1, 3), (278, 4, 1, ROWS), (279, 4, len(strips), counts_at),
    (282, 5, 1, xres_at), (283, 5, 1, yres_at), (296, 3, 1, 2),
]
with open(out, "wb") as f:
    f.write(b"II" + struct.pack("<HI", 42, 8))
    f.write(struct.pack("<H", entries))
    for tag, kind, count, value in tags:
        field = struct.pack("<HH", value, 0) if kind == 3 and count == 1 else struct.pack("<I", value)
        f.write(struct.pack("<HHI", tag, kind, count) + field)
    f.write(struct.pack("<I", 0))
    f.write(struct.pack("<HHH", 8, 8, 8) + struct.pack("<II", DPI, 1) * 2)
    f.write(struct.pack("<%dI" % len(offsets), *offsets) + struct.pack("<%dI" % len(counts), *counts))
    f.write(pixels)
PY

say "converting: tavin-convert --force --quality 90 --scene 3 $sample_tif $sample_jpg"
"$tool" --force --quality 90 --scene 3 "$sample_tif" "$sample_jpg"
echo "wrote $sample_jpg: $(stat -c %s "$sample_jpg") bytes (from a $(stat -c %s "$sample_tif")-byte TIFF)"
/usr/bin/python3 scripts/layout_svg.py "$sample_jpg" "$build/sample-layout.svg"
say "its layout, drawn with the byte offsets of each part: $build/sample-layout.svg"

if command -v exiftool >/dev/null; then
    # -q -q: exiftool's own interpretation of tag 0xC4A5 expects another
    # format there and would warn about the TonveraBlock.
    x() { exiftool -q -q -s -s -s "$@"; }
    verbose=$(exiftool -v2 "$sample_jpg")
    entries() { sed -n "s/.*\[$1 directory with \([0-9]*\) entries\].*/\1/p" <<<"$verbose"; }
    block=$(sed -n 's/.*Tag 0xc4a5 (\([0-9]*\) bytes.*/\1/p' <<<"$verbose")
    echo "read back with exiftool $(exiftool -ver):"
    x -p '  image      $ImageWidth x $ImageHeight, $EncodingProcess, $YCbCrSubSampling' "$sample_jpg"
    thumb=$(exiftool -q -q -b -ThumbnailImage "$sample_jpg" | x -p '$ImageWidth x $ImageHeight' -)
    x -p "  thumbnail  $thumb, \$ThumbnailLength bytes" "$sample_jpg"
    x -p '  camera     $Make / $Model / $ImageDescription' "$sample_jpg"
    x -p '  software   $Software, taken $DateTimeOriginal' "$sample_jpg"
    x -p '  resolution $XResolution x $YResolution dpi, Exif $ExifVersion, $ColorSpace' "$sample_jpg"
    echo "  tags       IFD0 $(entries IFD0), Exif IFD $(entries ExifIFD), maker note $(entries MakerNotes)," \
        "IFD1 $(entries IFD1); TonveraBlock (0xC4A5) ${block:-?} bytes"
else
    echo "install libimage-exiftool-perl to see what the file carries"
fi
