// Whole conversions through the public API, checked by independent readers:
// libexif parses the APP1 payload, libjpeg decodes the main image and the
// thumbnail.
#include <gtest/gtest.h>

#include <libexif/exif-data.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/context.h"
#include "jpeg/thumb_scaler.h"
#include "support/output_reader.h"
#include "support/test_support.h"
#include "tavin/tavin.h"
#include "tonvera/tonvera_block.h"

namespace {

using namespace tavin::test;

struct Conversion {
    std::uint16_t status = 0;
    std::vector<std::uint8_t> output;
};

struct Request {
    std::string software = "tavin tests";
    bool nullSoftware = false;
    std::int32_t quality = 85;
    std::uint16_t sceneId = 0;
};

// Runs the six calls with a fixed clock; every call before the conversion
// must succeed.
Conversion convert(const ScratchDir& dir, const std::vector<std::uint8_t>& tiff, const Request& request = {},
                   const TestPlatform* platform = nullptr) {
    static const TestPlatform fixedClock;
    const std::string source = dir.file("source.tif");
    const std::string output = dir.file("out.jpg");
    writeFile(source, tiff);
    Conversion result;
    ExifContext* context = nullptr;
    EXPECT_EQ(Tavin_Create(&context, dir.path().c_str()), TAVIN_STATUS_OK);
    context->platform = platform != nullptr ? platform : &fixedClock;
    EXPECT_EQ(Tavin_SetTmpFilePath(context, source.c_str()), TAVIN_STATUS_OK);
    EXPECT_EQ(Tavin_SetExifBaseParam(context, request.nullSoftware ? nullptr : request.software.c_str(),
                                     request.quality),
              TAVIN_STATUS_OK);
    EXPECT_EQ(Tavin_SetSceneID(context, request.sceneId, 1), TAVIN_STATUS_OK);
    result.status = Tavin_DoMakeTonveraFile(context, output.c_str());
    if (result.status == TAVIN_STATUS_OK) {
        EXPECT_EQ(context->state, tavin::kStateOutputMade);
        // Only Tavin_Delete is accepted now.
        EXPECT_EQ(Tavin_DoMakeTonveraFile(context, output.c_str()), TAVIN_STATUS_BAD_STATE);
        EXPECT_EQ(Tavin_SetSceneID(context, 0, 1), TAVIN_STATUS_BAD_STATE);
        result.output = readFile(output);
    }
    EXPECT_EQ(Tavin_Delete(context), TAVIN_STATUS_OK);
    return result;
}

std::vector<std::uint8_t> ascii(const char* text) {
    return std::vector<std::uint8_t>(text, text + std::strlen(text) + 1);
}

std::vector<std::uint8_t> le(std::initializer_list<std::uint32_t> values, int width) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t v : values) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return bytes;
}

struct Source {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    RgbTiffOptions options;
};

class EndToEnd : public ::testing::TestWithParam<Source> {};

TEST_P(EndToEnd, IndependentReadersAgree) {
    const Source& source = GetParam();
    ScratchDir dir;
    const RgbImage image = RgbImage::pattern(source.width, source.height);
    const Conversion result = convert(dir, makeRgbTiff(image, source.options));
    ASSERT_EQ(result.status, TAVIN_STATUS_OK);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.jpg", "source.tif"})) << "temporary files left";

    OutputParts parts;
    ASSERT_TRUE(splitOutput(result.output, &parts));
    ASSERT_GE(parts.payload.size(), 6u);
    EXPECT_EQ(std::memcmp(parts.payload.data(), "Exif\0\0", 6), 0);

    const ParsedExif exif(parts.payload);
    const std::uint32_t res = source.options.xResolution;
    // IFD0.
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 270), ascii("VARNO scanner image"));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 271), ascii("TAMIR VARNO CORP."));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 272), ascii("VARNO scanner"));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 274), le({1}, 2));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 282), le({res, 1}, 4));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 283), le({source.options.yResolution, 1}, 4));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 296), le({2}, 2));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 305), ascii("tavin tests"));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 306), ascii("2004:03:07 09:05:02"));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 531), le({2}, 2));
    const tavin::TonveraBlock block = tavin::buildTonveraBlock(0);
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 50341), std::vector<std::uint8_t>(block.bytes, block.bytes + block.length));
    // Exif IFD.
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 36864), (std::vector<std::uint8_t>{'0', '2', '1', '0'}));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 36867), ascii("2004:03:07 09:05:02"));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 36868), ascii("2004:03:07 09:05:02"));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 37121), (std::vector<std::uint8_t>{1, 2, 3, 0}));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 40960), (std::vector<std::uint8_t>{'0', '1', '0', '0'}));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 40961), le({1}, 2));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 40962), le({source.width}, 4));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 40963), le({source.height}, 4));
    // IFD1.
    EXPECT_EQ(exif.bytes(EXIF_IFD_1, 259), le({6}, 2));
    EXPECT_EQ(exif.bytes(EXIF_IFD_1, 282), le({72, 1}, 4));
    EXPECT_EQ(exif.bytes(EXIF_IFD_1, 283), le({72, 1}, 4));
    EXPECT_EQ(exif.bytes(EXIF_IFD_1, 296), le({2}, 2));

    // The maker-note block: "VARNO", its own directory, offsets counted from
    // the TIFF header like everywhere else.
    const std::vector<std::uint8_t> makerNote = exif.bytes(EXIF_IFD_EXIF, 37500);
    ASSERT_GE(makerNote.size(), 14u);
    EXPECT_EQ(std::memcmp(makerNote.data(), "VARNO\0", 6), 0);
    EXPECT_EQ(le16(&makerNote[6]), 1);
    const std::uint16_t count = le16(&makerNote[8]);
    ASSERT_EQ(count, 4);
    ASSERT_GE(makerNote.size(), 14u + 12u * count);
    const std::uint8_t* tiff = parts.payload.data() + 6;
    tavin::ThumbScaler scaler;
    tavin::fit(scaler, source.width, source.height);
    const std::uint16_t expectedTags[] = {523, 524, 3328, 3584};
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &makerNote[10 + 12 * i];
        EXPECT_EQ(le16(e), expectedTags[i]);
        const std::uint32_t field = le32(e + 8);
        switch (le16(e)) {
        case 523: EXPECT_EQ(field, source.width); break;
        case 524: EXPECT_EQ(field, source.height); break;
        case 3328: {
            ASSERT_EQ(le32(e + 4), 10u);
            ASSERT_LT(field + 10, parts.payload.size());
            EXPECT_EQ(std::vector<std::uint8_t>(tiff + field, tiff + field + 10),
                      le({1, scaler.thumbWidth, scaler.thumbHeight, 0, 0}, 2));
            break;
        }
        case 3584: {
            ASSERT_EQ(le32(e + 4), block.length);
            ASSERT_LT(field + block.length, parts.payload.size());
            EXPECT_EQ(std::memcmp(tiff + field, block.bytes, block.length), 0);
            break;
        }
        }
    }

    // The thumbnail is the last thing in the payload and decodes to the
    // fitted size.
    ASSERT_NE(exif.data->data, nullptr);
    const std::vector<std::uint8_t> thumbnail(exif.data->data, exif.data->data + exif.data->size);
    DecodedJpeg thumb;
    std::string error;
    ASSERT_TRUE(decodeJpeg(thumbnail, &thumb, &error)) << error;
    EXPECT_EQ(thumb.width, scaler.thumbWidth);
    EXPECT_EQ(thumb.height, scaler.thumbHeight);
    EXPECT_EQ(std::memcmp(parts.payload.data() + parts.payload.size() - thumbnail.size(), thumbnail.data(),
                          thumbnail.size()),
              0);

    // The main image: the source's size, luma 2x1, no APP0, close to the
    // source (a wrong row order or stride falls far below the bound).
    DecodedJpeg main;
    ASSERT_TRUE(decodeJpeg(parts.mainImage, &main, &error)) << error;
    EXPECT_EQ(main.width, source.width);
    EXPECT_EQ(main.height, source.height);
    EXPECT_FALSE(main.sawJfifMarker);
    EXPECT_EQ(parts.mainImage[2], 0xFF);
    EXPECT_EQ(parts.mainImage[3], 0xDB) << "the main image's tables follow the APP1 segment directly";
    ASSERT_EQ(main.components, 3);
    EXPECT_EQ(main.hSampling[0], 2);
    EXPECT_EQ(main.vSampling[0], 1);
    EXPECT_EQ(main.hSampling[1], 1);
    EXPECT_EQ(main.vSampling[1], 1);
    EXPECT_EQ(main.hSampling[2], 1);
    EXPECT_EQ(main.vSampling[2], 1);
    EXPECT_GT(psnr(main.rgb, image.pixels), 30.0);
}

RgbTiffOptions options(std::uint32_t rowsPerStrip, bool bigEndian = false, bool shortOffsets = false,
                       std::uint32_t resolution = 300) {
    RgbTiffOptions o;
    o.rowsPerStrip = rowsPerStrip;
    o.bigEndian = bigEndian;
    o.shortStripOffsets = shortOffsets;
    o.xResolution = resolution;
    o.yResolution = resolution + 1;
    return o;
}

const Source kSources[] = {
    {"OnePixel", 1, 1, options(0)},
    {"OddSizeEightRowStrips", 101, 77, options(8)},
    {"OddSizeShortOffsetsBigEndian", 101, 77, options(8, true, true)},
    {"RowStripsBigEndian", 640, 480, options(1, true)},
    {"WholeImageStrip", 640, 480, options(0, false, false, 72)},
    {"RowsPerStripAboveHeight", 50, 40, options(1000)},
    {"Portrait", 77, 300, options(16)},
    {"Large", 3000, 2000, options(8)},
};

INSTANTIATE_TEST_SUITE_P(Sources, EndToEnd, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& param) { return std::string(param.param.name); });

// The worked offsets of the payload: where IFD0, the Exif IFD, the
// maker-note block, IFD1 and the thumbnail stand for each block form and
// software length.
TEST(EndToEndLayout, WorkedOffsets) {
    struct Case {
        const char* software;
        std::uint16_t scene;
        std::uint32_t exifIfd, makerNote, makerNoteLength, ifd1, thumbnail;
    };
    const Case cases[] = {
        {"", 0, 286, 440, 112, 552, 646},
        {"", 1, 286, 440, 112, 552, 646},
        {"abc", 0, 286, 440, 112, 552, 646},
        {"", 2, 328, 482, 154, 636, 730},
        {"", 11, 328, 482, 154, 636, 730},
        {"twelve chars", 0, 300, 454, 112, 566, 660},
    };
    const std::vector<std::uint8_t> tiff = makeRgbTiff(RgbImage::pattern(33, 20));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("software '") + c.software + "' scene " + std::to_string(c.scene));
        ScratchDir dir;
        Request request;
        request.software = c.software;
        request.sceneId = c.scene;
        const Conversion result = convert(dir, tiff, request);
        ASSERT_EQ(result.status, TAVIN_STATUS_OK);
        OutputParts parts;
        ASSERT_TRUE(splitOutput(result.output, &parts));
        const std::uint8_t* t = parts.payload.data() + 6;
        EXPECT_EQ(std::vector<std::uint8_t>(t, t + 8), (std::vector<std::uint8_t>{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0}));
        const std::uint16_t ifd0Count = le16(t + 8);
        // IFD0's link points at IFD1; the Exif pointer at the Exif IFD.
        EXPECT_EQ(le32(t + 8 + 2 + 12 * ifd0Count), c.ifd1);
        std::uint32_t exifPointer = 0;
        for (std::uint16_t i = 0; i < ifd0Count; ++i) {
            if (le16(t + 10 + 12 * i) == 34665) exifPointer = le32(t + 10 + 12 * i + 8);
        }
        EXPECT_EQ(exifPointer, c.exifIfd);
        const std::uint16_t exifCount = le16(t + c.exifIfd);
        EXPECT_EQ(exifCount, 9);
        EXPECT_EQ(le32(t + c.exifIfd + 2 + 12 * exifCount), 0u);
        std::uint32_t makerNoteOffset = 0, makerNoteCount = 0;
        for (std::uint16_t i = 0; i < exifCount; ++i) {
            const std::uint8_t* e = t + c.exifIfd + 2 + 12 * i;
            if (le16(e) == 37500) {
                makerNoteCount = le32(e + 4);
                makerNoteOffset = le32(e + 8);
            }
        }
        EXPECT_EQ(makerNoteOffset, c.makerNote);
        EXPECT_EQ(makerNoteCount, c.makerNoteLength);
        EXPECT_EQ(std::memcmp(t + c.makerNote, "VARNO\0", 6), 0);
        const std::uint16_t ifd1Count = le16(t + c.ifd1);
        EXPECT_EQ(ifd1Count, 6);
        EXPECT_EQ(le32(t + c.ifd1 + 2 + 12 * ifd1Count), 0u);
        std::uint32_t thumbOffset = 0, thumbLength = 0;
        for (std::uint16_t i = 0; i < ifd1Count; ++i) {
            const std::uint8_t* e = t + c.ifd1 + 2 + 12 * i;
            if (le16(e) == 513) thumbOffset = le32(e + 8);
            if (le16(e) == 514) thumbLength = le32(e + 8);
        }
        EXPECT_EQ(thumbOffset, c.thumbnail);
        EXPECT_EQ(thumbOffset + thumbLength, parts.payload.size() - 6) << "the thumbnail ends the payload";
        EXPECT_EQ(t[thumbOffset], 0xFF);
        EXPECT_EQ(t[thumbOffset + 1], 0xD8);
    }
}

TEST(EndToEndLayout, NoSoftwareNameGivesASingleNul) {
    ScratchDir dir;
    Request request;
    request.nullSoftware = true;
    const Conversion result = convert(dir, makeRgbTiff(RgbImage::pattern(8, 8)), request);
    ASSERT_EQ(result.status, TAVIN_STATUS_OK);
    OutputParts parts;
    ASSERT_TRUE(splitOutput(result.output, &parts));
    const ParsedExif exif(parts.payload);
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 305), (std::vector<std::uint8_t>{0}));
}

}  // namespace
