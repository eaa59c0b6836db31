// Whole conversions through the public API, checked by independent readers:
// libexif parses the APP1 payload, libjpeg decodes the main image and the
// thumbnail.
#include <gtest/gtest.h>

#include <libexif/exif-data.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "api/context.h"
#include "exif/exif_tags.h"
#include "jpeg/thumb_scaler.h"
#include "support/output_reader.h"
#include "support/tiff_view.h"
#include "support/test_support.h"
#include "support/worked_offsets.h"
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

// gtest prints a parameter by its name, not its bytes.
void PrintTo(const Source& row, std::ostream* out) { *out << row.name; }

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
    EXPECT_EQ(exif.bytes(tavin::kImageDescriptionTag), ascii("VARNO scanner image"));
    EXPECT_EQ(exif.bytes(tavin::kMakeTag), ascii("TAMIR VARNO CORP."));
    EXPECT_EQ(exif.bytes(tavin::kModelTag), ascii("VARNO scanner"));
    // The source's, or top left when it has none; the pixels stay as stored.
    const std::uint32_t orientation = source.options.orientation != 0 ? source.options.orientation : 1;
    EXPECT_EQ(exif.bytes(tavin::kOrientationTag), le({orientation}, 2));
    EXPECT_EQ(exif.bytes(tavin::kXResolutionTag), le({res, 1}, 4));
    EXPECT_EQ(exif.bytes(tavin::kYResolutionTag), le({source.options.yResolution, 1}, 4));
    EXPECT_EQ(exif.bytes(tavin::kResolutionUnitTag), le({2}, 2));
    EXPECT_EQ(exif.bytes(tavin::kSoftwareTag), ascii("tavin tests"));
    EXPECT_EQ(exif.bytes(tavin::kDateTimeTag), ascii("2004:03:07 09:05:02"));
    EXPECT_EQ(exif.bytes(tavin::kYCbCrPositioningTag), le({2}, 2));
    const tavin::TonveraBlock block = tavin::buildTonveraBlock(0);
    EXPECT_EQ(exif.bytes(tavin::kTonveraBlockTag), std::vector<std::uint8_t>(block.bytes, block.bytes + block.length));
    // Exif IFD.
    EXPECT_EQ(exif.bytes(tavin::kExifVersionTag), (std::vector<std::uint8_t>{'0', '2', '1', '0'}));
    EXPECT_EQ(exif.bytes(tavin::kDateTimeOriginalTag), ascii("2004:03:07 09:05:02"));
    EXPECT_EQ(exif.bytes(tavin::kDateTimeDigitizedTag), ascii("2004:03:07 09:05:02"));
    EXPECT_EQ(exif.bytes(tavin::kComponentsConfigurationTag), (std::vector<std::uint8_t>{1, 2, 3, 0}));
    EXPECT_EQ(exif.bytes(tavin::kFlashpixVersionTag), (std::vector<std::uint8_t>{'0', '1', '0', '0'}));
    EXPECT_EQ(exif.bytes(tavin::kColorSpaceTag), le({1}, 2));
    EXPECT_EQ(exif.bytes(tavin::kPixelXDimensionTag), le({source.width}, 4));
    EXPECT_EQ(exif.bytes(tavin::kPixelYDimensionTag), le({source.height}, 4));
    // IFD1.
    EXPECT_EQ(exif.bytes(tavin::kCompressionTag), le({6}, 2));
    EXPECT_EQ(exif.bytes(tavin::kIfd1XResolutionTag), le({72, 1}, 4));
    EXPECT_EQ(exif.bytes(tavin::kIfd1YResolutionTag), le({72, 1}, 4));
    EXPECT_EQ(exif.bytes(tavin::kIfd1ResolutionUnitTag), le({2}, 2));

    // The maker-note block: "VARNO", its own directory, offsets counted from
    // the TIFF header like everywhere else.
    const std::vector<std::uint8_t> makerNote = exif.bytes(tavin::kMakerNoteTag);
    ASSERT_GE(makerNote.size(), 14u);
    EXPECT_EQ(std::memcmp(makerNote.data(), "VARNO\0", 6), 0);
    EXPECT_EQ(le16(&makerNote[6]), 1);
    const std::uint16_t count = le16(&makerNote[8]);
    ASSERT_EQ(count, tavin::recordedTagCount(tavin::kMakerNoteIfd));
    ASSERT_GE(makerNote.size(), 14u + 12u * count);
    const TiffView view(parts.payload);
    tavin::ThumbScaler scaler;
    tavin::fit(scaler, source.width, source.height);
    const tavin::RecordedTag* expectedTags[] = {&tavin::kSourceWidthTag, &tavin::kSourceHeightTag,
                                                &tavin::kThumbnailGeometryTag, &tavin::kTonveraMakerNoteTag};
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &makerNote[10 + 12 * i];
        const tavin::RecordedTag& expected = *expectedTags[i];
        SCOPED_TRACE(expected.name);
        ASSERT_EQ(le16(e), expected.number);
        EXPECT_EQ(le16(e + 2), expected.type);
        const std::uint32_t field = le32(e + 8);
        if (&expected == &tavin::kSourceWidthTag) {
            EXPECT_EQ(field, source.width);
        }
        if (&expected == &tavin::kSourceHeightTag) {
            EXPECT_EQ(field, source.height);
        }
        if (&expected == &tavin::kThumbnailGeometryTag) {
            ASSERT_EQ(le32(e + 4), 10u);
            EXPECT_EQ(view.bytes(field, 10), le({1, scaler.thumbWidth, scaler.thumbHeight, 0, 0}, 2));
        }
        if (&expected == &tavin::kTonveraMakerNoteTag) {
            ASSERT_EQ(le32(e + 4), block.length);
            EXPECT_EQ(view.bytes(field, block.length),
                      std::vector<std::uint8_t>(block.bytes, block.bytes + block.length));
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

RgbTiffOptions turned(RgbTiffOptions o, std::uint16_t orientation) {
    o.orientation = orientation;
    return o;
}

// Two-row strips whose counts are rounded up to a multiple of 4, as some
// writers store them.
RgbTiffOptions roundedCounts(RgbTiffOptions o) {
    o.stripCountMultiple = 4;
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
    {"Orientation6", 101, 77, turned(options(8), 6)},
    {"Orientation3ShortOffsetsBigEndian", 77, 101, turned(options(8, true, true), 3)},
    {"StripCountsRoundedUp", 101, 77, roundedCounts(options(2))},
};

INSTANTIATE_TEST_SUITE_P(Sources, EndToEnd, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& param) { return std::string(param.param.name); });

// Every entry of IFD0, the Exif IFD and IFD1 as libexif reads them back is a
// row of the tag table with the table's type, and every row is there.
TEST(EndToEndLayout, EntriesAreTheTagTable) {
    ScratchDir dir;
    const Conversion result = convert(dir, makeRgbTiff(RgbImage::pattern(20, 10)));
    ASSERT_EQ(result.status, TAVIN_STATUS_OK);
    OutputParts parts;
    ASSERT_TRUE(splitOutput(result.output, &parts));
    const ParsedExif exif(parts.payload);
    struct Directory {
        ExifIfd libexif;
        tavin::IfdId ifd;
    };
    const Directory directories[] = {
        {EXIF_IFD_0, tavin::kIfd0}, {EXIF_IFD_EXIF, tavin::kExifIfd}, {EXIF_IFD_1, tavin::kIfd1}};
    // libexif turns these into its own structure instead of entries.
    const tavin::RecordedTag* const pointers[] = {&tavin::kExifIfdPointerTag, &tavin::kJpegInterchangeFormatTag,
                                                  &tavin::kJpegInterchangeFormatLengthTag};
    for (const Directory& directory : directories) {
        SCOPED_TRACE(testing::Message() << "IfdId " << directory.ifd);
        const ExifContent* content = exif.data->ifd[directory.libexif];
        std::size_t pointersHere = 0;
        for (const tavin::RecordedTag* pointer : pointers) pointersHere += pointer->ifd == directory.ifd ? 1 : 0;
        EXPECT_EQ(content->count + pointersHere, tavin::recordedTagCount(directory.ifd));
        for (unsigned int i = 0; i < content->count; ++i) {
            const ExifEntry* entry = content->entries[i];
            const tavin::RecordedTag* known = tavin::findRecordedTag(directory.ifd, entry->tag);
            ASSERT_NE(known, nullptr) << "tag " << entry->tag << " is not in the table";
            EXPECT_EQ(entry->format, known->type) << known->name;
        }
    }
}

// The worked offsets of the payload (the table the layout tests use too),
// read by hand with every offset checked before it is followed.
TEST(EndToEndLayout, WorkedOffsets) {
    const std::vector<std::uint8_t> tiff = makeRgbTiff(RgbImage::pattern(33, 20));
    for (const WorkedOffsets& c : kWorkedOffsets) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Request request;
        request.nullSoftware = c.software == nullptr;
        request.software = c.software != nullptr ? c.software : "";
        request.sceneId = c.sceneId;
        const Conversion result = convert(dir, tiff, request);
        ASSERT_EQ(result.status, TAVIN_STATUS_OK);
        OutputParts parts;
        ASSERT_TRUE(splitOutput(result.output, &parts));
        const TiffView view(parts.payload);
        EXPECT_EQ(view.bytes(0, 8), (std::vector<std::uint8_t>{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0}));
        // IFD0's link points at IFD1; the Exif pointer at the Exif IFD.
        EXPECT_EQ(view.nextLink(kIfd0Offset), c.ifd1);
        EXPECT_EQ(view.entry(kIfd0Offset, tavin::kExifIfdPointerTag.number).value, c.exifIfd);

        EXPECT_EQ(view.entryCount(c.exifIfd), tavin::recordedTagCount(tavin::kExifIfd));
        EXPECT_EQ(view.nextLink(c.exifIfd), 0u);
        const TiffView::Entry makerNote = view.entry(c.exifIfd, tavin::kMakerNoteTag.number);
        EXPECT_EQ(makerNote.value, c.makerNote);
        EXPECT_EQ(makerNote.count, c.makerNoteLength);
        EXPECT_EQ(view.bytes(c.makerNote, 6), (std::vector<std::uint8_t>{'V', 'A', 'R', 'N', 'O', 0}));

        EXPECT_EQ(view.entryCount(c.ifd1), tavin::recordedTagCount(tavin::kIfd1));
        EXPECT_EQ(view.nextLink(c.ifd1), 0u);
        const std::uint32_t thumbOffset = view.entry(c.ifd1, tavin::kJpegInterchangeFormatTag.number).value;
        const std::uint32_t thumbLength = view.entry(c.ifd1, tavin::kJpegInterchangeFormatLengthTag.number).value;
        EXPECT_EQ(thumbOffset, c.thumbnail);
        EXPECT_EQ(std::uint64_t{thumbOffset} + thumbLength, parts.payload.size() - 6) << "the thumbnail ends the payload";
        EXPECT_EQ(view.bytes(thumbOffset, 2), (std::vector<std::uint8_t>{0xFF, 0xD8}));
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
    EXPECT_EQ(exif.bytes(tavin::kSoftwareTag), (std::vector<std::uint8_t>{0}));
}

}  // namespace
