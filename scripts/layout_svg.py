#!/usr/bin/env python3
"""Draws the layout of one output file as an SVG picture: each part with
its byte offset and size, read from the file itself (the JPEG markers, the
TIFF directories of the Exif payload and the blocks their entries point to).

usage: scripts/layout_svg.py OUTPUT.jpg PICTURE.svg
The README's picture: scripts/demo.sh, then
    scripts/layout_svg.py build-demo/sample.jpg docs/output-layout.svg
"""
import html
import os
import struct
import sys

EXIF_IFD_POINTER = 0x8769
MAKER_NOTE = 0x927C
TONVERA_BLOCK = 0xC4A5
THUMBNAIL_OFFSET = 0x0201
THUMBNAIL_LENGTH = 0x0202
TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 9: 4, 10: 8}
MARKER_NAMES = {0xD8: "SOI", 0xD9: "EOI", 0xDB: "DQT", 0xC0: "SOF0 (baseline)", 0xC4: "DHT", 0xDA: "SOS",
                0xDD: "DRI", 0xE1: "APP1"}


class Layout:
    def __init__(self, data):
        self.data = data
        self.parts = []  # (depth, offset, size, name, kind)

    def add(self, depth, offset, size, name, kind):
        self.parts.append((depth, offset, size, name, kind))


def read_ifd(payload, base, offset, order):
    """The entries of the directory at offset: {tag: (type, count, value offset or inline value)}."""
    count = struct.unpack_from(order + "H", payload, offset)[0]
    entries = {}
    for index in range(count):
        tag, kind, number, value = struct.unpack_from(order + "HHII", payload, offset + 2 + 12 * index)
        entries[tag] = (kind, number, value)
    next_ifd = struct.unpack_from(order + "I", payload, offset + 2 + 12 * count)[0]
    return entries, 2 + 12 * count + 4, next_ifd


def value_range(entry):
    kind, count, value = entry
    size = TYPE_SIZES.get(kind, 1) * count
    return (value, size) if size > 4 else None


def exif_parts(layout, payload_at, payload_size):
    data = layout.data
    tiff_at = payload_at + 6
    order = "<" if data[tiff_at:tiff_at + 2] == b"II" else ">"
    tiff = data[tiff_at:payload_at + payload_size]
    layout.add(1, payload_at, 6, '"Exif\\0\\0"', "header")
    layout.add(1, tiff_at, 8, "TIFF header (%s, offsets count from here)" % ("II, little-endian" if order == "<" else "MM"),
               "header")
    blocks = []  # (offset in tiff, size, name, kind)
    ifd0_at = struct.unpack_from(order + "I", tiff, 4)[0]
    ifd0, ifd0_size, ifd1_at = read_ifd(tiff, tiff_at, ifd0_at, order)
    blocks.append((ifd0_at, ifd0_size, "IFD0: %d entries" % len(ifd0), "ifd"))
    if TONVERA_BLOCK in ifd0:
        at, size = value_range(ifd0[TONVERA_BLOCK])
        blocks.append((at, size, "TonveraBlock (0xC4A5), print parameters", "block"))
    if EXIF_IFD_POINTER in ifd0:
        exif_at = ifd0[EXIF_IFD_POINTER][2]
        exif, exif_size, _ = read_ifd(tiff, tiff_at, exif_at, order)
        blocks.append((exif_at, exif_size, "Exif IFD: %d entries" % len(exif), "ifd"))
        if MAKER_NOTE in exif:
            at, size = value_range(exif[MAKER_NOTE])
            blocks.append((at, size, "maker note (its own directory, the TonveraBlock again)", "block"))
    if ifd1_at:
        ifd1, ifd1_size, _ = read_ifd(tiff, tiff_at, ifd1_at, order)
        blocks.append((ifd1_at, ifd1_size, "IFD1: %d entries" % len(ifd1), "ifd"))
        if THUMBNAIL_OFFSET in ifd1 and THUMBNAIL_LENGTH in ifd1:
            at, size = ifd1[THUMBNAIL_OFFSET][2], ifd1[THUMBNAIL_LENGTH][2]
            blocks.append((at, size, "thumbnail: JPEG, longer side 160 pixels", "thumbnail"))
    # What lies between the directories and blocks is their entries' values.
    blocks.sort()
    position = 8
    for at, size, name, kind in blocks:
        if at > position:
            layout.add(1, tiff_at + position, at - position, "tag values", "values")
        layout.add(1, tiff_at + at, size, name, kind)
        position = max(position, at + size)
    if position < len(tiff):
        layout.add(1, tiff_at + position, len(tiff) - position, "padding", "values")


def jpeg_parts(layout):
    data = layout.data
    position = 0
    main_image = False
    while position < len(data):
        if data[position] != 0xFF:
            raise SystemExit("no marker at offset %d" % position)
        marker = data[position + 1]
        name = MARKER_NAMES.get(marker, "marker 0x%02X" % marker)
        if marker in (0xD8, 0xD9):
            layout.add(0, position, 2, name, "marker")
            position += 2
            continue
        length = struct.unpack_from(">H", data, position + 2)[0]
        if marker == 0xE1:
            layout.add(0, position, 2 + length, "APP1: the Exif block", "app1")
            exif_parts(layout, position + 4, length - 2)
        else:
            if not main_image:
                layout.add(0, position, len(data) - 2 - position, "main image: baseline JPEG, luma sampled 2×1",
                           "app1")
                main_image = True
            layout.add(1, position, 2 + length, name, "marker")
        position += 2 + length
        if marker == 0xDA:
            end = data.rfind(b"\xff\xd9")
            layout.add(1, position, end - position, "entropy-coded main image", "scan")
            position = end


COLOURS = {"marker": "#d9d9d9", "app1": "#c6dbef", "header": "#eeeeee", "ifd": "#9ecae1", "values": "#f7fbff",
           "block": "#fdd0a2", "thumbnail": "#c7e9c0", "scan": "#a1d99b"}


def draw(layout, path, title):
    row, indent, width = 24, 22, 760
    rows = layout.parts
    height = 60 + row * len(rows) + 30
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="DejaVu Sans, Verdana, sans-serif" font-size="13">' % (width, height, width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="22" font-size="15" font-weight="bold">%s</text>' % html.escape(title),
           '<text x="10" y="44" fill="#555">offset (bytes from the start of the file)</text>',
           '<text x="%d" y="44" fill="#555" text-anchor="end">size</text>' % (width - 10)]
    for index, (depth, offset, size, name, kind) in enumerate(rows):
        y = 56 + row * index
        x = 110 + indent * depth
        out.append('<text x="10" y="%d">%d</text>' % (y + 16, offset))
        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s" stroke="#555" stroke-width="0.6"/>'
                   % (x, y, width - 100 - x, row - 3, COLOURS[kind]))
        out.append('<text x="%d" y="%d">%s</text>' % (x + 6, y + 16, html.escape(name)))
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (width - 10, y + 16, "{:,}".format(size)))
    out.append('<text x="10" y="%d" fill="#555">%s</text>'
               % (height - 10, html.escape("%s bytes in all; drawn by scripts/layout_svg.py" % "{:,}".format(len(layout.data)))))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        layout = Layout(f.read())
    jpeg_parts(layout)
    draw(layout, sys.argv[2], "The output file: %s" % os.path.basename(sys.argv[1]))


if __name__ == "__main__":
    main()
