#!/usr/bin/env python3
"""A second, independent host and reader: Python's ctypes drives the shared
library the way a host program would, Pillow writes the source TIFF and reads
back the output (its own JPEG decoder and Exif parser).

usage: second_reader.py LIBTAVIN.so WORKDIR
"""
import ctypes
import io
import struct
import sys

from PIL import ExifTags, Image, ImageChops, ImageStat

WIDTH, HEIGHT = 301, 199


def make_source(path):
    # Distinct gradients per channel, so a channel swap or flip shows.
    image = Image.new("RGB", (WIDTH, HEIGHT))
    image.putdata([(20 + 200 * x // (WIDTH - 1), 30 + 190 * y // (HEIGHT - 1), 230 - 200 * (x + y) // (WIDTH + HEIGHT - 2))
                   for y in range(HEIGHT) for x in range(WIDTH)])
    image.save(path, format="TIFF", compression=None, dpi=(600, 600))
    return image


def convert(library, source, output, workdir):
    lib = ctypes.CDLL(library)
    handle = ctypes.c_void_p()
    u16 = ctypes.c_uint16
    for name, args in (("Tavin_Create", [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p]),
                       ("Tavin_SetTmpFilePath", [ctypes.c_void_p, ctypes.c_char_p]),
                       ("Tavin_SetExifBaseParam", [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32]),
                       ("Tavin_SetSceneID", [ctypes.c_void_p, u16, u16]),
                       ("Tavin_DoMakeTonveraFile", [ctypes.c_void_p, ctypes.c_char_p]),
                       ("Tavin_Delete", [ctypes.c_void_p])):
        getattr(lib, name).argtypes = args
        getattr(lib, name).restype = u16
    steps = [
        ("Tavin_Create", lambda: lib.Tavin_Create(ctypes.byref(handle), workdir.encode())),
        ("Tavin_SetTmpFilePath", lambda: lib.Tavin_SetTmpFilePath(handle, source.encode())),
        ("Tavin_SetExifBaseParam", lambda: lib.Tavin_SetExifBaseParam(handle, b"second reader", 90)),
        ("Tavin_SetSceneID", lambda: lib.Tavin_SetSceneID(handle, 3, 5)),
        ("Tavin_DoMakeTonveraFile", lambda: lib.Tavin_DoMakeTonveraFile(handle, output.encode())),
    ]
    for name, call in steps:
        status = call()
        if status != 0:
            lib.Tavin_Delete(handle)
            fail(f"{name} returned {status}")
    if lib.Tavin_Delete(handle) != 0:
        fail("Tavin_Delete failed")


failures = []


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def expect(what, actual, expected):
    if actual != expected:
        failures.append(f"{what}: {actual!r} != {expected!r}")


def main():
    library, workdir = sys.argv[1], sys.argv[2]
    source, output = f"{workdir}/source.tif", f"{workdir}/out.jpg"
    original = make_source(source)
    convert(library, source, output, workdir)

    with Image.open(output) as image:
        expect("format", image.format, "JPEG")
        expect("size", image.size, (WIDTH, HEIGHT))
        expect("JFIF segment", "jfif" in image.info, False)
        # Luma 2x1, chroma 1x1: Pillow's name for it is 4:2:2 ("1").
        expect("layer sampling", [tuple(layer[1:3]) for layer in image.layer], [(2, 1), (1, 1), (1, 1)])
        error = ImageStat.Stat(ImageChops.difference(image.convert("RGB"), original)).mean
        if max(error) > 6:
            failures.append(f"main image too far from the source: mean error {error}")
        exif = image.getexif()

        expect("ImageDescription 270", exif.get(270), "VARNO scanner image")
        expect("Make 271", exif.get(271), "TAMIR VARNO CORP.")
        expect("Model 272", exif.get(272), "VARNO scanner")
        expect("Orientation 274", exif.get(274), 1)
        expect("XResolution 282", float(exif.get(282)), 600.0)
        expect("YResolution 283", float(exif.get(283)), 600.0)
        expect("ResolutionUnit 296", exif.get(296), 2)
        expect("Software 305", exif.get(305), "second reader")
        date = exif.get(306)
        if not (isinstance(date, str) and len(date) == 19 and date[4] == ":" and date[10] == " "):
            failures.append(f"DateTime 306 malformed: {date!r}")
        expect("YCbCrPositioning 531", exif.get(531), 2)
        block = exif.get(50341)
        expect("Tonvera block 50341 length", len(block or b""), 82)
        expect("Tonvera block magic", (block or b"")[:8], b"Tonvera\0")

        sub = exif.get_ifd(ExifTags.IFD.Exif)
        expect("ExifVersion 36864", sub.get(36864), b"0210")
        expect("DateTimeOriginal 36867", sub.get(36867), date)
        expect("DateTimeDigitized 36868", sub.get(36868), date)
        expect("ComponentsConfiguration 37121", sub.get(37121), b"\x01\x02\x03\x00")
        expect("FlashpixVersion 40960", sub.get(40960), b"0100")
        expect("ColorSpace 40961", sub.get(40961), 1)
        expect("PixelXDimension 40962", sub.get(40962), WIDTH)
        expect("PixelYDimension 40963", sub.get(40963), HEIGHT)
        maker_note = sub.get(37500) or b""
        expect("MakerNote 37500 header", maker_note[:8], b"VARNO\0\x01\x00")
        expect("MakerNote 37500 length", len(maker_note), 154)

        ifd1 = exif.get_ifd(ExifTags.IFD.IFD1)
        expect("Compression 259", ifd1.get(259), 6)
        expect("IFD1 XResolution 282", float(ifd1.get(282)), 72.0)
        expect("IFD1 ResolutionUnit 296", ifd1.get(296), 2)
        # The thumbnail by its offset and length, from the raw payload.
        raw = image.info["exif"]
        offset, length = ifd1.get(513), ifd1.get(514)
        expect("thumbnail is the payload's end", offset + length, len(raw) - 6)
        with Image.open(io.BytesIO(raw[6 + offset:6 + offset + length])) as thumbnail:
            expect("thumbnail size", thumbnail.size, (160, 106))

        # The maker-note directory: its SHORT-coded geometry record (3328).
        tiff = raw[6:]
        count = struct.unpack_from("<H", maker_note, 8)[0]
        entries = {struct.unpack_from("<H", maker_note, 10 + 12 * i)[0]: maker_note[10 + 12 * i:22 + 12 * i]
                   for i in range(count)}
        expect("maker-note tags", sorted(entries), [523, 524, 3328, 3584])
        expect("tag 523", struct.unpack_from("<I", entries[523], 8)[0], WIDTH)
        expect("tag 524", struct.unpack_from("<I", entries[524], 8)[0], HEIGHT)
        geometry_offset = struct.unpack_from("<I", entries[3328], 8)[0]
        expect("tag 3328", struct.unpack_from("<5H", tiff, geometry_offset), (1, 160, 106, 0, 0))
        block_offset = struct.unpack_from("<I", entries[3584], 8)[0]
        expect("tag 3584 equals 50341", tiff[block_offset:block_offset + 82], block)

    if failures:
        for message in failures:
            print("FAIL:", message)
        sys.exit(1)
    print("second reader agrees")


if __name__ == "__main__":
    main()
