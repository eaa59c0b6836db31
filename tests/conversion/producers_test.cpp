// Sources as other programs write them (libtiff's raw2tiff, tiffcp and
// tiffset, vips, ImageMagick, tifffile, Pillow), and in-test files with the
// fill orders, units, fractions and padded strips those programs use. Each
// conversion must give the picture the same pixels give from a plain source
// of our own (the main image and the thumbnail byte for byte), IFD0
// resolutions in pixels per inch that say what the source says, and IFD0's
// Orientation the source's, read back by libexif. A producer that is not installed is
// skipped with the reason; CI installs them all.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <libexif/exif-data.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/output_reader.h"
#include "support/test_support.h"
#include "tavin/tavin.h"
#include "tiff/tiff_source.h"

namespace {

using namespace tavin::test;

constexpr std::uint32_t kWidth = 37;  // odd: rows of 111 bytes
constexpr std::uint32_t kHeight = 23;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The files a producer works with: the pixels as raw RGB, our own plain
// source of them (inch, 300/1 and 301/1), and the source it writes.
struct Files {
    const ScratchDir& dir;
    std::string raw = dir.file("image.rgb");
    std::string plain = dir.file("plain.tif");
    std::string source = dir.file("source.tif");
};

RgbTiffOptions plainOptions() {
    RgbTiffOptions options;
    options.rowsPerStrip = 5;
    options.xResolution = 300;
    options.yResolution = 301;
    return options;
}

// The expected IFD0 resolution: exactly this fraction, or (denominator 0)
// a fraction within a thousandth of this many pixels per inch.
struct Resolution {
    std::uint32_t numerator;
    std::uint32_t denominator;
    double dpi;
};

struct Producer {
    const char* name;
    const char* program;  // must exist for the case to run; null for in-test sources
    // Writes files.source; the shell command when a program writes it.
    std::function<std::string(const Files&, const RgbImage&)> write;
    bool fillOrder2;            // the source as written stores bits reversed
    bool sameOutputAsPlain;     // the whole output, not only the picture
    Resolution x;
    Resolution y;
    std::uint16_t orientation;  // expected in IFD0
};

std::string size() { return std::to_string(kWidth) + " " + std::to_string(kHeight); }

// vips reads the raw pixels into its own format first.
std::string vipsSave(const Files& files, const std::string& options) {
    const std::string image = files.dir.file("image.v");
    return "vips rawload " + quoted(files.raw) + " " + quoted(image) + " " + size() + " 3 && vips tiffsave " +
           quoted(image) + " " + quoted(files.source) + options;
}

std::string python(const std::string& program, const Files& files) {
    return "/usr/bin/python3 -c 'import sys, numpy; d = numpy.fromfile(sys.argv[1], numpy.uint8).reshape(" +
           std::to_string(kHeight) + ", " + std::to_string(kWidth) + ", 3); " + program + "' " + quoted(files.raw) +
           " " + quoted(files.source);
}

std::string inTest(const Files& files, const RgbImage& image, const RgbTiffOptions& options) {
    writeFile(files.source, makeRgbTiff(image, options));
    return {};
}

const Producer kProducers[] = {
    {"Raw2tiffFillOrder2", "/usr/bin/raw2tiff",
     [](const Files& f, const RgbImage&) {
         return "raw2tiff -w " + std::to_string(kWidth) + " -l " + std::to_string(kHeight) +
                " -b 3 -d byte -c none -p rgb " + quoted(f.raw) + " " + quoted(f.source);
     },
     true, false, {72, 1, 0}, {72, 1, 0}, 1},
    {"TiffcpLsb2msb", "/usr/bin/tiffcp",
     [](const Files& f, const RgbImage&) {
         return "tiffcp -c none -f lsb2msb " + quoted(f.plain) + " " + quoted(f.source);
     },
     true, true, {300, 1, 0}, {301, 1, 0}, 1},
    // Orientation set on our plain source afterwards: the directory is
    // written again at the end of the file.
    {"TiffsetOrientation6", "/usr/bin/tiffset",
     [](const Files& f, const RgbImage&) {
         return "cp " + quoted(f.plain) + " " + quoted(f.source) + " && tiffset -s 274 6 " + quoted(f.source);
     },
     false, false, {300, 1, 0}, {301, 1, 0}, 6},
    // --xres and --yres in pixels per millimetre: 300 and 150 dpi, stored
    // in pixels per centimetre.
    {"VipsCentimetres", "/usr/bin/vips",
     [](const Files& f, const RgbImage&) { return vipsSave(f, " --xres 11.811 --yres 5.9055"); }, false, false,
     {0, 0, 300.0}, {0, 0, 150.0}, 1},
    // vips' default, 10 pixels per centimetre: 25.4 dpi exactly.
    {"VipsDefault", "/usr/bin/vips", [](const Files& f, const RgbImage&) { return vipsSave(f, ""); }, false, false,
     {127, 5, 0}, {127, 5, 0}, 1},
    {"ImageMagickCentimetres", "/usr/bin/convert",
     [](const Files& f, const RgbImage&) {
         return "/usr/bin/convert -size " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                " -depth 8 rgb:" + quoted(f.raw) +
                " -units PixelsPerCentimeter -density 118.11x59.055 -compress none " + quoted(f.source);
     },
     false, false, {0, 0, 300.0}, {0, 0, 150.0}, 1},
    {"ImageMagickOrientLeftBottom", "/usr/bin/convert",
     [](const Files& f, const RgbImage&) {
         return "/usr/bin/convert -size " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                " -depth 8 rgb:" + quoted(f.raw) + " -orient LeftBottom -compress none " + quoted(f.source);
     },
     false, false, {72, 1, 0}, {72, 1, 0}, 8},
    // tifffile writes ResolutionUnit 1 (no unit) and 1/1 by default.
    {"TifffileDefaults", "/usr/bin/python3",
     [](const Files& f, const RgbImage&) {
         return "/usr/bin/python3 -c 'import sys, numpy, tifffile; tifffile.imwrite(sys.argv[2], "
                "numpy.fromfile(sys.argv[1], numpy.uint8).reshape(" +
                std::to_string(kHeight) + ", " + std::to_string(kWidth) + ", 3))' " + quoted(f.raw) + " " +
                quoted(f.source);
     },
     false, false, {72, 1, 0}, {72, 1, 0}, 1},
    // A SubIFDs entry of type 13 (IFD), which the reader has no use for.
    {"TifffileSubIfds", "/usr/bin/python3",
     [](const Files& f, const RgbImage&) {
         return python("import tifffile; t = tifffile.TiffWriter(sys.argv[2]); "
                       "t.write(d, subifds=1, photometric=\"rgb\"); "
                       "t.write(d[::2, ::2], subfiletype=1, photometric=\"rgb\"); t.close()",
                       f);
     },
     false, false, {72, 1, 0}, {72, 1, 0}, 1},
    {"PillowOrientation6", "/usr/bin/python3",
     [](const Files& f, const RgbImage&) {
         return python("from PIL import Image; Image.fromarray(d).save(sys.argv[2], tiffinfo={274: 6})", f);
     },
     false, false, {72, 1, 0}, {72, 1, 0}, 6},

    {"InTestFillOrder2", nullptr,
     [](const Files& f, const RgbImage& image) {
         RgbTiffOptions options = plainOptions();
         options.fillOrder = 2;
         return inTest(f, image, options);
     },
     true, true, {300, 1, 0}, {301, 1, 0}, 1},
    {"InTestNoUnit", nullptr,
     [](const Files& f, const RgbImage& image) {
         RgbTiffOptions options = plainOptions();
         options.resolutionUnit = 1;
         return inTest(f, image, options);
     },
     false, false, {72, 1, 0}, {72, 1, 0}, 1},
    {"InTestZeroDenominators", nullptr,
     [](const Files& f, const RgbImage& image) {
         RgbTiffOptions options = plainOptions();
         options.resolutionDenominator = 0;
         return inTest(f, image, options);
     },
     false, false, {72, 1, 0}, {72, 1, 0}, 1},
    // 1181.1 and 1181.2 px/cm as 11811/10 and 11812/10: exact, in lowest
    // terms.
    {"InTestCentimetres", nullptr,
     [](const Files& f, const RgbImage& image) {
         RgbTiffOptions options = plainOptions();
         options.xResolution = 11811;
         options.yResolution = 11812;
         options.resolutionDenominator = 10;
         options.resolutionUnit = 3;
         return inTest(f, image, options);
     },
     false, false, {1499997, 500, 0}, {375031, 125, 0}, 1},
    // No ResolutionUnit means inches: the fraction is kept as read, not
    // reduced.
    {"InTestNoUnitEntryUnreduced", nullptr,
     [](const Files& f, const RgbImage& image) {
         RgbTiffOptions options = plainOptions();
         options.xResolution = 3000;
         options.yResolution = 3010;
         options.resolutionDenominator = 10;
         options.resolutionUnit = 0;
         return inTest(f, image, options);
     },
     false, false, {3000, 10, 0}, {3010, 10, 0}, 1},
    // Counts padded or rounded up as libtiff reads them: the output of the
    // file whose counts are exact, byte for byte.
    {"InTestStripsPaddedBy5", nullptr,
     [](const Files& f, const RgbImage& image) {
         RgbTiffOptions options = plainOptions();
         options.stripPadding = 5;
         return inTest(f, image, options);
     },
     false, true, {300, 1, 0}, {301, 1, 0}, 1},
    {"InTestCountsRoundedTo64BigEndian", nullptr,
     [](const Files& f, const RgbImage& image) {
         RgbTiffOptions options = plainOptions();
         options.stripCountMultiple = 64;
         options.bigEndian = true;
         return inTest(f, image, options);
     },
     false, true, {300, 1, 0}, {301, 1, 0}, 1},
};

std::vector<std::uint8_t> convert(const ScratchDir& dir, const std::string& source, std::uint16_t* status) {
    static const TestPlatform fixedClock;
    const std::string output = dir.file("out.jpg");
    PreparedContext prepared(dir.path(), source, fixedClock, "tavin producers", 2, 85);
    *status = prepared.make(output);
    std::vector<std::uint8_t> bytes;
    if (*status == TAVIN_STATUS_OK) bytes = readFile(output);
    prepared.release();
    std::remove(output.c_str());
    return bytes;
}

std::uint32_t fractionTerm(const ParsedExif& exif, std::uint16_t tag, int index) {
    const std::vector<std::uint8_t> bytes = exif.bytes(EXIF_IFD_0, tag);
    return bytes.size() == 8 ? le32(&bytes[4 * index]) : 0;
}

void expectResolution(const ParsedExif& exif, std::uint16_t tag, const Resolution& expected) {
    const std::uint32_t numerator = fractionTerm(exif, tag, 0);
    const std::uint32_t denominator = fractionTerm(exif, tag, 1);
    ASSERT_NE(denominator, 0u) << "tag " << tag;
    if (expected.denominator != 0) {
        EXPECT_EQ(numerator, expected.numerator) << "tag " << tag;
        EXPECT_EQ(denominator, expected.denominator) << "tag " << tag;
    } else {
        EXPECT_NEAR(static_cast<double>(numerator) / denominator, expected.dpi, 1e-3) << "tag " << tag;
    }
}

void PrintTo(const Producer& producer, std::ostream* out) { *out << producer.name; }

class ProducedSource : public ::testing::TestWithParam<Producer> {};

TEST_P(ProducedSource, SamePictureAndResolutionInInches) {
    const Producer& producer = GetParam();
    if (producer.program != nullptr && !fileExists(producer.program)) {
        GTEST_SKIP() << producer.program << " is not installed; sources it writes are not checked";
    }
    ScratchDir dir;
    const Files files{dir};
    const RgbImage image = RgbImage::pattern(kWidth, kHeight);
    writeFile(files.raw, image.pixels);
    writeFile(files.plain, makeRgbTiff(image, plainOptions()));

    const std::string command = producer.write(files, image);
    if (!command.empty()) {
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
    {
        // What the producer wrote is what the case is about.
        tavin::TiffSource source;
        tavin::TiffLayout layout;
        ASSERT_EQ(source.openSource(tavin::systemPlatform(), files.source.c_str()), tavin::TiffStatus::kGood);
        ASSERT_EQ(source.readDirectory(), tavin::TiffStatus::kGood);
        ASSERT_EQ(source.getLayout(layout), tavin::TiffStatus::kGood);
        EXPECT_EQ(layout.bitsReversed, producer.fillOrder2);
        EXPECT_EQ(layout.orientation, producer.orientation);
    }

    std::uint16_t status = 0;
    const std::vector<std::uint8_t> plain = convert(dir, files.plain, &status);
    ASSERT_EQ(status, TAVIN_STATUS_OK);
    const std::vector<std::uint8_t> produced = convert(dir, files.source, &status);
    ASSERT_EQ(status, TAVIN_STATUS_OK);
    if (producer.sameOutputAsPlain) {
        EXPECT_EQ(produced, plain) << "not the output of the plain source";
    }

    OutputParts plainParts;
    OutputParts producedParts;
    ASSERT_TRUE(splitOutput(plain, &plainParts));
    ASSERT_TRUE(splitOutput(produced, &producedParts));
    EXPECT_EQ(producedParts.mainImage, plainParts.mainImage) << "the main image is not the plain source's";
    const ParsedExif plainExif(plainParts.payload);
    const ParsedExif producedExif(producedParts.payload);
    ASSERT_NE(producedExif.data->data, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(producedExif.data->data, producedExif.data->data + producedExif.data->size),
              std::vector<std::uint8_t>(plainExif.data->data, plainExif.data->data + plainExif.data->size))
        << "the thumbnail is not the plain source's";
    // And the picture is the image: a wrong bit order or row falls far
    // below the bound.
    DecodedJpeg decoded;
    std::string error;
    ASSERT_TRUE(decodeJpeg(producedParts.mainImage, &decoded, &error)) << error;
    EXPECT_GT(psnr(decoded.rgb, image.pixels), 30.0);

    EXPECT_EQ(producedExif.bytes(EXIF_IFD_0, 274),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(producer.orientation), 0}))
        << "Orientation";
    EXPECT_EQ(producedExif.bytes(EXIF_IFD_0, 296), (std::vector<std::uint8_t>{2, 0})) << "ResolutionUnit inch";
    expectResolution(producedExif, 282, producer.x);
    expectResolution(producedExif, 283, producer.y);
    // IFD1's stay 72/1.
    EXPECT_EQ(producedExif.bytes(EXIF_IFD_1, 282), (std::vector<std::uint8_t>{72, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(producedExif.bytes(EXIF_IFD_1, 283), (std::vector<std::uint8_t>{72, 0, 0, 0, 1, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Table, ProducedSource, ::testing::ValuesIn(kProducers),
                         [](const ::testing::TestParamInfo<Producer>& param) { return std::string(param.param.name); });

}  // namespace

#endif  // !_WIN32
