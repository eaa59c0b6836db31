#!/usr/bin/python3
"""Makes COUNT distinct small uncompressed RGB TIFFs for the -j benchmark.

Each is a different crop of one of Debian's wallpaper photos where the
lomiri-wallpapers-16.04 package is installed, else smooth colour fields with
noise, so that the encoder sees photographic detail rather than flat colour.

Usage: make_tiffs.py DIR COUNT WIDTH HEIGHT
"""
import glob
import os
import sys

import numpy
from PIL import Image


def sources():
    for path in sorted(glob.glob("/usr/share/backgrounds/*.jpg")):
        with Image.open(path) as image:
            yield image.convert("RGB")


def synthetic(index, width, height):
    rng = numpy.random.default_rng(index)
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float32)
    phase = rng.uniform(0, 6.28, 3)
    channels = [127 + 100 * numpy.sin(x / (13 + 7 * c) + y / (29 + 5 * c) + phase[c]) for c in range(3)]
    pixels = numpy.stack(channels, axis=-1) + rng.normal(0, 12, (height, width, 3))
    return Image.fromarray(numpy.clip(pixels, 0, 255).astype(numpy.uint8), "RGB")


def main():
    directory, count, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    os.makedirs(directory, exist_ok=True)
    photos = list(sources())
    for index in range(count):
        if photos:
            photo = photos[index % len(photos)]
            columns = max(1, photo.width // width)
            rows = max(1, photo.height // height)
            cell = index // len(photos)
            left = (cell % columns) * width % max(1, photo.width - width + 1)
            top = (cell // columns % rows) * height % max(1, photo.height - height + 1)
            image = photo.crop((left, top, left + width, top + height))
        else:
            image = synthetic(index, width, height)
        image.save(os.path.join(directory, "scan%03d.tif" % index), compression=None, dpi=(300, 300))
    print("photographic" if photos else "synthetic")


main()
