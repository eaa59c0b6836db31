"""Tests of the tavin module against a built library: Pillow writes the
sources and decodes what the library wrote.

    TAVIN_LIBRARY=build/libtavin.so PYTHONPATH=examples/python \
        /usr/bin/python3 -m unittest discover -s examples/python
"""
import os
import tempfile
import unittest

from PIL import Image, ImageChops, ImageStat

import tavin

SOFTWARE_TAG = 0x0131


def gradient(width, height):
    # A different ramp per channel, so that a swap or a flip shows.
    image = Image.new("RGB", (width, height))
    image.putdata([(40 + 180 * x // (width - 1), 30 + 190 * y // (height - 1), 220 - 180 * (x + y) // (width + height - 2))
                   for y in range(height) for x in range(width)])
    return image


class TavinModule(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        self.source = os.path.join(self.dir, "scan.tif")
        self.image = gradient(123, 77)
        self.image.save(self.source, format="TIFF", compression=None, dpi=(300, 300))
        self.output = os.path.join(self.dir, "scan.jpg")

    def tearDown(self):
        self.scratch.cleanup()

    def decoded(self, path):
        with Image.open(path) as jpeg:
            jpeg.load()
            return jpeg

    def assertLooksLikeTheSource(self, path):
        jpeg = self.decoded(path)
        self.assertEqual(jpeg.format, "JPEG")
        self.assertEqual(jpeg.size, self.image.size)
        difference = ImageStat.Stat(ImageChops.difference(jpeg.convert("RGB"), self.image)).mean
        self.assertLess(max(difference), 6, difference)
        return jpeg

    def test_convert_writes_the_source_as_an_exif_jpeg(self):
        tavin.convert(self.source, self.output, quality=92, scene=3, software="unit test 1.0")
        jpeg = self.assertLooksLikeTheSource(self.output)
        self.assertEqual(jpeg.getexif()[SOFTWARE_TAG], "unit test 1.0")
        # Its own temporary directory is gone again.
        self.assertEqual(sorted(os.listdir(self.dir)), ["scan.jpg", "scan.tif"])

    def test_converter_makes_the_calls_one_by_one_in_a_given_workdir(self):
        work = os.path.join(self.dir, "work")
        os.mkdir(work)
        with tavin.Converter(work) as conversion:
            conversion.set_source(self.source)
            conversion.set_base(None, 85)
            conversion.set_scene(11, 10)
            conversion.make(self.output)
        self.assertLooksLikeTheSource(self.output)
        self.assertEqual(os.listdir(work), [])

    def test_failures_raise_the_status_and_its_name(self):
        not_a_tiff = os.path.join(self.dir, "notes.txt")
        with open(not_a_tiff, "w") as text:
            text.write("not a TIFF\n")
        cases = [
            ("missing source", dict(source=os.path.join(self.dir, "missing.tif")), "Tavin_SetTmpFilePath", 4,
             "TAVIN_STATUS_BAD_PATH"),
            ("not a TIFF", dict(source=not_a_tiff), "Tavin_DoMakeTonveraFile", 3, "TAVIN_STATUS_FILE"),
            ("software too long", dict(software="s" * 32), "Tavin_SetExifBaseParam", 2,
             "TAVIN_STATUS_INVALID_ARGUMENT"),
            ("scene out of range", dict(scene=12), "Tavin_SetSceneID", 2, "TAVIN_STATUS_INVALID_ARGUMENT"),
            ("scene option out of range", dict(scene_option=0), "Tavin_SetSceneID", 2,
             "TAVIN_STATUS_INVALID_ARGUMENT"),
            ("output in a missing directory", dict(output=os.path.join(self.dir, "no", "such", "out.jpg")),
             "Tavin_DoMakeTonveraFile", 3, "TAVIN_STATUS_FILE"),
        ]
        for label, arguments, function, status, name in cases:
            with self.subTest(label):
                call = dict(source=self.source, output=self.output)
                call.update(arguments)
                with self.assertRaises(tavin.Error) as raised:
                    tavin.convert(**call)
                self.assertEqual((raised.exception.function, raised.exception.status, raised.exception.name),
                                 (function, status, name))
                self.assertIn("(%s)" % name, str(raised.exception))
                self.assertFalse(os.path.exists(self.output))

    def test_calls_out_of_order_are_refused_and_the_context_still_closes(self):
        with tavin.Converter(self.dir) as conversion:
            with self.assertRaises(tavin.Error) as raised:
                conversion.make(self.output)
            self.assertEqual((raised.exception.status, raised.exception.name), (5, "TAVIN_STATUS_BAD_STATE"))
            # The refused call changed nothing: the order still works.
            conversion.set_source(self.source)
            conversion.set_base("again", 70)
            conversion.set_scene()
            conversion.make(self.output)
        conversion.close()
        self.assertLooksLikeTheSource(self.output)

    def test_an_existing_output_is_kept_when_the_conversion_fails(self):
        with open(self.output, "wb") as old:
            old.write(b"old bytes")
        with self.assertRaises(tavin.Error):
            tavin.convert(self.source, self.output, scene=12)
        with open(self.output, "rb") as kept:
            self.assertEqual(kept.read(), b"old bytes")


if __name__ == "__main__":
    unittest.main()
