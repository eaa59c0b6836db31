#!/usr/bin/python3
"""Makes the benchmark's source images: for each size a binary PPM and an
uncompressed RGB TIFF of the same pixels, the TIFF rewritten by libtiff's
tiffcp with a usual rows-per-strip.

Content is photographic where Debian's lomiri-wallpapers package is installed
(a crop of one photo where one is large enough, else a mosaic of photos, so
that detail stays at camera density instead of being upscaled), else fractal
noise. Files already made with the same settings are kept.

Usage: make_images.py DIR ROWS_PER_STRIP WxH[:name] ...
Prints one line per image: name width height content ppm tiff
"""
import glob
import json
import os
import subprocess
import sys

import numpy
from PIL import Image

Image.MAX_IMAGE_PIXELS = None

PHOTO_DIR = "/usr/share/backgrounds"
# Changing how images are made must change this, so old files are remade.
GENERATOR_VERSION = 3


def photos():
    found = []
    for path in sorted(glob.glob(os.path.join(PHOTO_DIR, "*.jpg"))):
        with Image.open(path) as image:
            if image.width * image.height >= 2_000_000:
                found.append((path, image.size))
    return found


def cover(image, width, height):
    """Scales the image to cover width x height and cuts out the middle."""
    scale = max(width / image.width, height / image.height)
    if scale > 1.0 or scale < 0.999:
        size = (max(width, round(image.width * scale)), max(height, round(image.height * scale)))
        image = image.resize(size, Image.Resampling.LANCZOS)
    left = (image.width - width) // 2
    top = (image.height - height) // 2
    return image.crop((left, top, left + width, top + height))


def photographic(width, height, available):
    # The smallest photo that holds the size, cut out without resampling.
    fitting = [p for p in available if p[1][0] >= width and p[1][1] >= height]
    if fitting:
        with Image.open(min(fitting, key=lambda p: p[1][0] * p[1][1])[0]) as image:
            return cover(image.convert("RGB"), width, height)
    # Else a mosaic of tiles about the size of the photos themselves.
    columns = max(1, round(width / 2600))
    rows = max(1, round(height / 2400))
    canvas = Image.new("RGB", (width, height))
    index = 0
    for row in range(rows):
        top = height * row // rows
        bottom = height * (row + 1) // rows
        for column in range(columns):
            left = width * column // columns
            right = width * (column + 1) // columns
            path = available[index % len(available)][0]
            index += 1
            with Image.open(path) as image:
                canvas.paste(cover(image.convert("RGB"), right - left, bottom - top), (left, top))
    return canvas


def noise_field(width, height, rng):
    """1/f noise in [0, 1]: octaves of random grids, each scaled up smoothly,
    the finer ones weaker."""
    total = numpy.zeros((height, width), dtype=numpy.float32)
    weight, weight_sum = 1.0, 0.0
    cell = max(width, height) // 2
    while cell >= 1:
        grid_w, grid_h = width // cell + 2, height // cell + 2
        grid = rng.random((grid_h, grid_w), dtype=numpy.float32)
        layer = Image.fromarray(grid, mode="F").resize((grid_w * cell, grid_h * cell), Image.Resampling.BICUBIC)
        total += numpy.asarray(layer, dtype=numpy.float32)[:height, :width] * weight
        weight_sum += weight
        weight *= 0.6
        cell //= 2
    total /= weight_sum
    low, high = numpy.percentile(total[::7, ::7], [0.5, 99.5])
    return numpy.clip((total - low) / (high - low), 0.0, 1.0)


def fractal(width, height, seed=1):
    """A shared brightness field plus a weaker one per channel, as the
    channels of a photograph share most of their structure."""
    rng = numpy.random.default_rng(seed)
    brightness = noise_field(width, height, rng)
    channels = []
    for _ in range(3):
        mixed = brightness * 0.75 + noise_field(width, height, rng) * 0.25
        channels.append((mixed * 255.0 + 0.5).astype(numpy.uint8))
    return Image.fromarray(numpy.dstack(channels), mode="RGB")


def write_ppm(image, path):
    with open(path, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % image.size)
        out.write(image.tobytes())


def main():
    directory, rows_per_strip = sys.argv[1], int(sys.argv[2])
    os.makedirs(directory, exist_ok=True)
    available = photos()
    content = "photo" if available else "fractal"
    for request in sys.argv[3:]:
        size, _, name = request.partition(":")
        width, height = (int(v) for v in size.split("x"))
        name = name or size
        ppm = os.path.join(directory, name + ".ppm")
        tiff = os.path.join(directory, name + ".tif")
        stamp_path = os.path.join(directory, name + ".json")
        stamp = {"version": GENERATOR_VERSION, "width": width, "height": height,
                 "content": content, "rows_per_strip": rows_per_strip,
                 "photos": [p[0] for p in available]}
        made = None
        if os.path.exists(stamp_path):
            with open(stamp_path) as f:
                made = json.load(f)
        if made != stamp or not (os.path.exists(ppm) and os.path.exists(tiff)):
            image = photographic(width, height, available) if available else fractal(width, height)
            write_ppm(image, ppm)
            plain = tiff + ".plain.tif"
            image.save(plain, format="TIFF", compression=None)
            del image
            subprocess.run(["tiffcp", "-c", "none", "-r", str(rows_per_strip), plain, tiff], check=True)
            os.remove(plain)
            with open(stamp_path, "w") as f:
                json.dump(stamp, f)
        print(name, width, height, content, ppm, tiff)


if __name__ == "__main__":
    main()
