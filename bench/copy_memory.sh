#!/usr/bin/env bash
# Peak memory of tavin-convert's copy of other inputs against the height:
# the same pixels, 3000 pixels wide, at 2000 and 16000 rows, as LZW TIFFs
# with 16 and 512 rows per strip and in one strip, a tiled one, a 16-bit
# one, PNG plain and interlaced, and PPM with maxval 255 and 65535. One
# thread for the main image, so that the thread count does not follow the
# size. Needs tiffcp, netpbm (pamtotiff, pnmtopng) and numpy; the images
# (about 2.4 GB) are removed at the end.
# Usage: bench/copy_memory.sh TAVIN_CONVERT MEASURE DIR   (MEASURE: bench/measure.c, built)
set -euo pipefail
tool=$(realpath "$1") measure=$(realpath "$2") dir=$3
mkdir -p "$dir/work"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
for h in 2000 16000; do
    /usr/bin/python3 - "$h" <<'PY'
import sys
import numpy
w, h = 3000, int(sys.argv[1])
y = numpy.arange(h, dtype=numpy.uint32)[:, None]
x = numpy.arange(w, dtype=numpy.uint32)[None, :]
rng = numpy.random.default_rng(1)
image = numpy.empty((h, w, 3), numpy.uint8)
for c in range(3):  # gradients with noise: LZW makes them about 2/3 of their size
    image[:, :, c] = ((x * (c + 1) + y * (3 - c)) // 7 + rng.integers(0, 24, (h, w), dtype=numpy.uint32)) & 255
with open(f"{h}.ppm", "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    f.write(image.tobytes())
with open(f"{h}.16.ppm", "wb") as f:
    f.write(b"P6\n%d %d\n65535\n" % (w, h))
    f.write((image.astype(">u2") * 257).tobytes())
PY
    pamtotiff "$h.ppm" > "$h.raw.tif" 2>/dev/null
    pamtotiff "$h.16.ppm" > "$h.raw16.tif" 2>/dev/null
    tiffcp -c none -r 16 "$h.raw.tif" "$h.plain.tif"
    tiffcp -c lzw -r 16 "$h.raw.tif" "$h.lzw16.tif"
    tiffcp -c lzw -r 512 "$h.raw.tif" "$h.lzw512.tif"
    tiffcp -c lzw -r "$h" "$h.raw.tif" "$h.lzw1strip.tif"
    tiffcp -c lzw -t -w 256 -l 256 "$h.raw.tif" "$h.tiled.tif"
    tiffcp -c none -r 16 "$h.raw16.tif" "$h.rgb16.tif"
    pnmtopng "$h.ppm" > "$h.png"
    pnmtopng -interlace "$h.ppm" > "$h.interlaced.png"
    rm "$h.raw.tif" "$h.raw16.tif"
done
printf '%-18s%16s%16s\n' source "2000 rows KiB" "16000 rows KiB"
for kind in plain.tif lzw16.tif lzw512.tif lzw1strip.tif tiled.tif rgb16.tif png interlaced.png ppm 16.ppm; do
    line=$(printf '%-18s' "$kind")
    for h in 2000 16000; do
        TAVIN_THREADS=1 "$measure" result.txt "$tool" -f -q 85 --workdir work "$h.$kind" out.jpg
        read -r _ _ _ rss status < result.txt
        [ "$status" = 0 ] || { echo "tavin-convert failed on $h.$kind" >&2; exit 1; }
        line+=$(printf '%16s' "$rss")
    done
    echo "$line"
done
