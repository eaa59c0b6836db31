#!/usr/bin/python3
"""The Pillow peer: the TIFF to a 2x1-sampled JPEG at quality 85 carrying the
usual camera tags. Usage: pillow_convert.py SOURCE.tif OUTPUT.jpg"""
import sys

from PIL import Image

Image.MAX_IMAGE_PIXELS = None

with Image.open(sys.argv[1]) as image:
    exif = Image.Exif()
    exif[0x010F] = "Tonvera"          # Make
    exif[0x0110] = "Scanner"          # Model
    exif[0x0131] = "tavin bench"      # Software
    exif[0x0132] = "2004:03:07 09:05:02"  # DateTime
    # subsampling=1 is 4:2:2, libjpeg's 2x1 luma sampling.
    image.save(sys.argv[2], "JPEG", quality=85, subsampling=1, exif=exif.tobytes())
