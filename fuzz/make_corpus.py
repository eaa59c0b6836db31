#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: small uncompressed 8-bit RGB
TIFFs of several strip layouts in both byte orders (padded strips, an
Orientation, a SubIFDs entry of a type the reader does not know among them),
a few files the reader must refuse, and truncations of some of them.

Usage: fuzz/make_corpus.py [DIRECTORY]   (default: fuzz/corpus beside this file)
The files are small on purpose (the whole corpus is a few tens of KB): the
fuzzer grows it, the repository keeps only the seeds.
"""
import os
import struct
import sys

SHORT, LONG, RATIONAL, ASCII, IFD = 3, 4, 5, 2, 13
TYPE_SIZE = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1}


def pixels(width, height):
    """An asymmetric pattern with a distinct value per channel."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes(((x * 37 + 11) & 0xFF, (y * 53 + 7) & 0xFF, ((x ^ y) * 19 + 101) & 0xFF))
    return bytes(out)


def pack_values(order, type_, values):
    if type_ == RATIONAL:
        return b"".join(struct.pack(order + "II", n, d) for n, d in values)
    if type_ in (1, 2, 7):
        return bytes(values)
    code = {SHORT: "H", LONG: "I", IFD: "I"}[type_]
    return b"".join(struct.pack(order + code, v) for v in values)


def tiff(entries, strips, big_endian=False, directory_first=False):
    """entries: (tag, type, values) with values a list, or a callable that
    receives the strip offsets; strips: the pixel bytes of each strip.
    The directory goes before or after the pixel data, so truncations cut
    either the pixels or the directory."""
    order = ">" if big_endian else "<"
    count = len(entries)
    directory_size = 2 + 12 * count + 4

    def layout(strip_offsets):
        resolved = []
        for tag, type_, values in entries:
            if callable(values):
                values = values(strip_offsets)
            resolved.append((tag, type_, pack_values(order, type_, values), len(values)))
        return resolved

    # Out-of-line values and strips are placed in two passes: sizes first.
    probe = layout([0] * len(strips))
    out_of_line = sum((len(v) + 1) & ~1 for _, _, v, _ in probe if len(v) > 4)
    pixel_bytes = sum((len(s) + 1) & ~1 for s in strips)
    if directory_first:
        directory_at = 8
        extra_at = 8 + directory_size
        strips_at = extra_at + out_of_line
    else:
        strips_at = 8
        extra_at = 8 + pixel_bytes
        directory_at = extra_at + out_of_line
    offsets = []
    position = strips_at
    for strip in strips:
        offsets.append(position)
        position += (len(strip) + 1) & ~1
    resolved = layout(offsets)

    body = bytearray()
    extra = bytearray()
    directory = bytearray(struct.pack(order + "H", count))
    for tag, type_, value, n in resolved:
        if len(value) > 4:
            field = struct.pack(order + "I", extra_at + len(extra))
            extra += value + (b"\0" if len(value) & 1 else b"")
        else:
            field = value.ljust(4, b"\0")
        directory += struct.pack(order + "HHI", tag, type_, n) + field
    directory += b"\0\0\0\0"
    for strip in strips:
        body += strip + (b"\0" if len(strip) & 1 else b"")

    header = (b"MM\0\x2a" if big_endian else b"II\x2a\0") + struct.pack(order + "I", directory_at)
    if directory_first:
        return bytes(header + directory + extra + body)
    return bytes(header + body + extra + directory)


def rgb(width, height, rows_per_strip=None, short_strips=False, resolution=((300, 1), (300, 1)),
        big_endian=False, directory_first=False, rows_per_strip_tag=True, extra=(), count_multiple=0):
    """extra: more entries; count_multiple: each strip padded up to a
    multiple of it, the padding counted in its byte count."""
    data = pixels(width, height)
    row = width * 3
    rps = rows_per_strip or height
    strips = [data[y * row:(y + rps) * row] for y in range(0, height, rps)] or [b""]
    if count_multiple:
        strips = [s + bytes([0xA5]) * (-len(s) % count_multiple) for s in strips]
    strip_type = SHORT if short_strips else LONG
    entries = [
        (256, LONG, [width]),
        (257, LONG, [height]),
        (258, SHORT, [8, 8, 8]),
        (259, SHORT, [1]),
        (262, SHORT, [2]),
        (273, strip_type, lambda offsets: offsets),
        (277, SHORT, [3]),
        (279, strip_type, [len(s) for s in strips]),
        (282, RATIONAL, [resolution[0]]),
        (283, RATIONAL, [resolution[1]]),
        (284, SHORT, [1]),
    ]
    if rows_per_strip_tag:
        entries.insert(7, (278, LONG, [rps]))
    entries = sorted(entries + list(extra), key=lambda entry: entry[0])
    return tiff(entries, strips, big_endian, directory_first)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    os.makedirs(target, exist_ok=True)
    files = {}

    for big in (False, True):
        bo = "mm" if big else "ii"
        files[f"one_strip_4x3_{bo}"] = rgb(4, 3, big_endian=big)
        files[f"two_row_strips_9x7_{bo}"] = rgb(9, 7, rows_per_strip=2, big_endian=big)
        files[f"short_strips_9x7_{bo}"] = rgb(9, 7, rows_per_strip=4, short_strips=True, big_endian=big)
        files[f"row_strips_33x2_{bo}"] = rgb(33, 2, rows_per_strip=1, big_endian=big)
        files[f"rows_per_strip_above_height_5x4_{bo}"] = rgb(5, 4, rows_per_strip=100, big_endian=big)
        files[f"directory_first_6x5_{bo}"] = rgb(6, 5, rows_per_strip=2, big_endian=big, directory_first=True)
        files[f"orientation_6_5x4_{bo}"] = rgb(5, 4, rows_per_strip=2, big_endian=big, extra=[(274, SHORT, [6])])
        files[f"counts_rounded_to_16_9x7_{bo}"] = rgb(9, 7, rows_per_strip=2, big_endian=big, count_multiple=16)
    files["single_pixel"] = rgb(1, 1)
    files["wider_than_thumbnail_161x2"] = rgb(161, 2, rows_per_strip=1)
    files["taller_than_thumbnail_2x170"] = rgb(2, 170, rows_per_strip=16, big_endian=True)
    files["no_rows_per_strip_7x3"] = rgb(7, 3, rows_per_strip_tag=False)
    files["unreduced_resolution_3x3"] = rgb(3, 3, resolution=((3000, 10), (7200, 100)))
    files["zero_width"] = rgb(0, 3)
    files["unsigned_sample_format_3x2"] = rgb(3, 2, extra=[(339, SHORT, [1, 1, 1])])
    files["sub_ifds_of_type_ifd_4x3"] = rgb(4, 3, extra=[(330, IFD, [8])])

    # Kinds the reader refuses.
    compressed = rgb(4, 3)
    files["compressed"] = compressed.replace(struct.pack("<HHIHH", 259, SHORT, 1, 1, 0),
                                             struct.pack("<HHIHH", 259, SHORT, 1, 5, 0))
    files["grey"] = tiff([(256, LONG, [2]), (257, LONG, [2]), (258, SHORT, [8]), (259, SHORT, [1]),
                          (262, SHORT, [1]), (273, LONG, lambda o: o), (277, SHORT, [1]),
                          (278, LONG, [2]), (279, LONG, [4])], [bytes(4)])
    files["ascii_strip_offsets"] = tiff(
        [(256, LONG, [2]), (257, LONG, [1]), (258, SHORT, [8, 8, 8]), (259, SHORT, [1]), (262, SHORT, [2]),
         (273, ASCII, lambda o: list(struct.pack("<I", o[0]))), (277, SHORT, [3]), (278, LONG, [1]),
         (279, LONG, [6])], [pixels(2, 1)])
    files["signed_samples"] = rgb(3, 2, extra=[(339, SHORT, [2, 2, 2])])
    files["empty_directory"] = b"II\x2a\0\x08\0\0\0\0\0\0\0\0\0"
    files["header_only"] = b"MM\0\x2a"

    # Truncations: inside the header, the directory, the values, the pixels.
    for name in ("two_row_strips_9x7_ii", "directory_first_6x5_mm"):
        data = files[name]
        for cut in (6, 20, len(data) // 2, len(data) - 1):
            files[f"{name}_cut_{cut}"] = data[:cut]

    for name, data in sorted(files.items()):
        with open(os.path.join(target, name + ".tif"), "wb") as out:
            out.write(data)
    print(f"{len(files)} files, {sum(len(d) for d in files.values())} bytes in {target}")


if __name__ == "__main__":
    main()
