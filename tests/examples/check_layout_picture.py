#!/usr/bin/env python3
"""Checks scripts/layout_svg.py, which draws the README's picture of the
output file, on a real output of the tool: the top-level parts tile the
file, the parts inside the Exif block tile it, the thumbnail it locates is a
whole JPEG and the TonveraBlock is where IFD0 says, and the SVG names them.

usage: check_layout_picture.py SOURCE_DIR TAVIN_CONVERT SCRATCH_DIR
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

from PIL import Image

source_dir, tool, scratch = sys.argv[1:4]
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(source_dir, "scripts"))
import layout_svg  # noqa: E402

source = os.path.join(scratch, "source.tif")
output = os.path.join(scratch, "output.jpg")
image = Image.new("RGB", (211, 97))
image.putdata([(x, 2 * y, (x * y) % 256) for y in range(97) for x in range(211)])
image.save(source, format="TIFF", compression=None, dpi=(300, 300))
subprocess.run([tool, "-s", "3", source, output], check=True)

with open(output, "rb") as f:
    data = f.read()
layout = layout_svg.Layout(data)
layout_svg.jpeg_parts(layout)
problems = []


def tiles(parts, start, end, what):
    position = start
    for _, offset, size, name, _ in parts:
        if offset != position:
            problems.append("%s: %s at %d, expected %d" % (what, name, offset, position))
        position = offset + size
    if position != end:
        problems.append("%s end at %d, expected %d" % (what, position, end))


top = [part for part in layout.parts if part[0] == 0]
tiles(top, 0, len(data), "the file")
app1 = next(part for part in top if part[3].startswith("APP1"))
inside = [part for part in layout.parts if part[0] == 1 and app1[1] < part[1] < app1[1] + app1[2]]
tiles(inside, app1[1] + 4, app1[1] + app1[2], "the APP1 payload")
named = {part[3].split(":")[0].split(" (")[0]: part for part in layout.parts}
for name in ("SOI", "IFD0", "TonveraBlock", "Exif IFD", "maker note", "IFD1", "thumbnail", "main image", "SOS",
             "EOI"):
    if name not in named:
        problems.append("no part named %s" % name)
if "thumbnail" in named:
    _, offset, size, _, _ = named["thumbnail"]
    thumbnail = data[offset:offset + size]
    if not (thumbnail.startswith(b"\xff\xd8") and thumbnail.endswith(b"\xff\xd9")):
        problems.append("the thumbnail part is not a whole JPEG")
if "TonveraBlock" in named and named["TonveraBlock"][2] != 82:
    problems.append("scene 3's TonveraBlock is %d bytes, not 82" % named["TonveraBlock"][2])

picture = os.path.join(scratch, "layout.svg")
layout_svg.draw(layout, picture, "test")
texts = [element.text or "" for element in ElementTree.parse(picture).iter() if element.tag.endswith("text")]
for _, offset, size, name, _ in layout.parts:
    if name not in texts or str(offset) not in texts:
        problems.append("the picture lacks %s at %d" % (name, offset))
if problems:
    sys.exit("\n".join(problems))
print("%d parts, tiling the file and its Exif block" % len(layout.parts))
