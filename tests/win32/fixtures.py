"""Source TIFFs and Windows-side helpers shared by the wine test drivers."""

import os
import struct
import subprocess


def pattern(width, height, seed=1):
    """Packed RGB rows: gradients in different directions per channel plus a
    little deterministic noise, so the DCT and the thumbnail's sampling both
    have detail to get wrong."""
    state = seed & 0xFFFFFFFF
    pixels = bytearray(width * height * 3)
    i = 0
    for y in range(height):
        for x in range(width):
            state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
            noise = (state >> 24) & 0x1F
            pixels[i] = (20 + (200 * x) // max(width - 1, 1) + noise) & 0xFF
            pixels[i + 1] = (30 + (190 * y) // max(height - 1, 1) + (noise >> 1)) & 0xFF
            pixels[i + 2] = (230 - (200 * (x + y)) // max(width + height - 2, 1)) & 0xFF
            i += 3
    return bytes(pixels)


def make_tiff(width, height, big_endian=False, rows_per_strip=0, x_resolution=(300, 1),
              y_resolution=(300, 1), seed=1, pixels=None):
    """An uncompressed 8-bit RGB TIFF in strips, in either byte order; the
    pattern's pixels unless packed RGB rows are given."""
    order = ">" if big_endian else "<"
    if pixels is None:
        pixels = pattern(width, height, seed)
    rows_per_strip = rows_per_strip or max(height, 1)
    row_bytes = width * 3

    body = bytearray()

    def append(data):
        offset = 8 + len(body)
        body.extend(data)
        if len(body) % 2:
            body.append(0)
        return offset

    offsets, counts = [], []
    for first in range(0, height, rows_per_strip):
        rows = min(rows_per_strip, height - first)
        strip = pixels[first * row_bytes:(first + rows) * row_bytes]
        offsets.append(append(strip))
        counts.append(len(strip))

    entries = []

    def entry(tag, type_, values):
        fmt = {3: "H", 4: "I"}[type_]
        data = struct.pack(order + fmt * len(values), *values)
        if len(data) > 4:
            field = struct.pack(order + "I", append(data))
        else:
            field = data.ljust(4, b"\0")
        entries.append((tag, type_, len(values), field))

    def rational(tag, value):
        field = struct.pack(order + "I", append(struct.pack(order + "II", *value)))
        entries.append((tag, 5, 1, field))

    entry(256, 4, [width])
    entry(257, 4, [height])
    entry(258, 3, [8, 8, 8])
    entry(259, 3, [1])
    entry(262, 3, [2])
    entry(273, 4, offsets)
    entry(277, 3, [3])
    entry(278, 4, [rows_per_strip])
    entry(279, 4, counts)
    rational(282, x_resolution)
    rational(283, y_resolution)
    entry(284, 3, [1])
    entry(296, 3, [2])

    directory = struct.pack(order + "H", len(entries))
    for tag, type_, count, field in entries:
        directory += struct.pack(order + "HHI", tag, type_, count) + field
    directory += struct.pack(order + "I", 0)
    header = (b"MM" if big_endian else b"II") + struct.pack(order + "HI", 42, 8 + len(body))
    return header + bytes(body) + directory


def windows_path(path):
    """The path as wine's Z: drive (the Unix root) shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_windows(wine_run, prefix, program, *args, timeout=120):
    return subprocess.run([wine_run, prefix, program, *args], capture_output=True, text=True,
                          timeout=timeout, check=False)
