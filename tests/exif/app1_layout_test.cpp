// The APP1 payload built from the real recorded tag set, read back both by
// hand (offsets, links) and by libexif: in memory from tags and thumbnail
// bytes, and as the conversion makes it, with the thumbnail encoded through
// its temporary file.
#include <gtest/gtest.h>

#include <libexif/exif-data.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conversion/records.h"
#include "conversion/thumbnail.h"
#include "exif/app1_layout.h"
#include "exif/exif_tags.h"
#include "exif/recorded_tags.h"
#include "jpeg/jpeg_file_writer.h"
#include "jpeg/thumb_scaler.h"
#include "support/output_reader.h"
#include "support/tiff_view.h"
#include "support/test_support.h"
#include "support/worked_offsets.h"
#include "tonvera/tonvera_block.h"

namespace tavin {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ParsedExif;
using test::ScratchDir;
using test::TestPlatform;
using test::TiffView;

constexpr std::size_t kTiff = 6;  // payload position of TIFF offset 0

struct Request {
    const char* software = "";
    std::uint16_t sceneId = 0;
    std::uint32_t width = 640;
    std::uint32_t height = 800;
    std::int32_t quality = 75;
};

// A builder as the conversion leaves it before the payload is built: every
// tag recorded, the temporary path naming "Tavin_Temp" in the scratch
// directory and the thumbnail pixels filled.
std::unique_ptr<ExifBuilder> prepare(const ScratchDir& dir, const Platform& platform, const Request& request) {
    std::unique_ptr<ExifBuilder> builder = CreateBuilder();
    ExifJob& job = *builder->job;
    copyPath(job.temporaryPath.get(), kPathHolderSize, dir.file("Tavin_Temp").c_str());
    job.temporaryPathNamesFile = true;
    RecordBaseParameters(*builder, platform, request.software, request.quality);
    RecordScene(*builder, request.sceneId);
    ImageSpec& imageSpec = *job.imageSpec;
    recordImageTags(imageSpec.tags, request.width, request.height, 300, 1, 300, 1);

    ThumbScaler scaler;
    fit(scaler, request.width, request.height);
    imageSpec.thumbWidth = scaler.thumbWidth;
    imageSpec.thumbHeight = scaler.thumbHeight;
    const test::RgbImage image = test::RgbImage::pattern(imageSpec.thumbWidth, imageSpec.thumbHeight);
    job.thumbnailPixels.reset(new std::uint8_t[image.pixels.size()]);
    std::memcpy(job.thumbnailPixels.get(), image.pixels.data(), image.pixels.size());
    return builder;
}

// Entries ascending, each a row of the table with the table's type, and
// every out-of-line value at an even offset inside the IFD's own data area,
// which ends at `end`.
void checkDirectory(const TiffView& view, IfdId ifdId, std::uint32_t ifd, std::uint32_t end,
                    std::uint32_t header = 0) {
    const std::uint16_t count = view.entryCount(ifd, header);
    ASSERT_EQ(count, recordedTagCount(ifdId));
    const std::uint32_t dataStart = ifd + header + 6 + 12u * count;
    std::uint16_t previous = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        const TiffView::Entry entry = view.entryAt(ifd, i, header);
        ASSERT_TRUE(entry.found);
        const RecordedTag* known = findRecordedTag(ifdId, entry.tag);
        ASSERT_NE(known, nullptr) << "tag " << entry.tag << " is not in the table";
        EXPECT_EQ(entry.type, known->type) << known->name;
        if (i > 0) {
            EXPECT_LT(previous, entry.tag);
        }
        previous = entry.tag;
        const std::uint16_t type = entry.type;
        const std::uint32_t n = entry.count;
        const bool outOfLine =
            (type == 5) || (type == 2 && n > 4) || (type == 7 && n > 4 && entry.tag != kMakerNoteTag.number);
        if (!outOfLine) continue;
        EXPECT_EQ(entry.value % 2, 0u) << known->name;
        EXPECT_GE(entry.value, dataStart) << known->name;
        EXPECT_LE(std::uint64_t{entry.value} + n * (type == 5 ? 8 : 1), end) << known->name;
    }
}

// The request behind a worked layout.
Request requestFor(const test::WorkedOffsets& c) {
    Request request;
    request.software = c.software;
    request.sceneId = c.sceneId;
    return request;
}

// The payload the conversion makes for a request, thumbnail file and all;
// empty when that fails. The thumbnail's file must be gone afterwards.
Bytes conversionPayload(const Request& request, const Platform& platform) {
    ScratchDir dir;
    std::unique_ptr<ExifBuilder> builder = prepare(dir, platform, request);
    Bytes payload;
    EXPECT_EQ(MakeApp1Payload(*builder, platform, &payload), kOk);
    EXPECT_TRUE(dir.entries().empty()) << "the thumbnail file is left behind";
    return payload;
}

TEST(App1Layout, OffsetsLinksAndThumbnail) {
    const TestPlatform platform;
    for (const test::WorkedOffsets& c : test::kWorkedOffsets) {
        SCOPED_TRACE(c.name);
        const Bytes payload = conversionPayload(requestFor(c), platform);
        ASSERT_GT(payload.size(), c.thumbnail + kTiff);
        EXPECT_LE(payload.size(), kMaxApp1Payload);
        const TiffView view(payload);

        EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 14),
                  (Bytes{'E', 'x', 'i', 'f', 0, 0, 0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00}));

        checkDirectory(view, kIfd0, test::kIfd0Offset, c.exifIfd);
        EXPECT_EQ(view.nextLink(test::kIfd0Offset), c.ifd1) << "IFD0 links to IFD1";
        EXPECT_EQ(view.entry(test::kIfd0Offset, kExifIfdPointerTag.number).value, c.exifIfd);

        checkDirectory(view, kExifIfd, c.exifIfd, c.makerNote);
        EXPECT_EQ(view.nextLink(c.exifIfd), 0u);
        const TiffView::Entry makerNote = view.entry(c.exifIfd, kMakerNoteTag.number);
        EXPECT_EQ(makerNote.type, 7);
        EXPECT_EQ(makerNote.value, c.makerNote);
        EXPECT_EQ(makerNote.count, c.makerNoteLength);

        EXPECT_EQ(view.bytes(c.makerNote, 8), (Bytes{'V', 'A', 'R', 'N', 'O', 0, 1, 0}));
        checkDirectory(view, kMakerNoteIfd, c.makerNote, c.ifd1, 8);
        EXPECT_EQ(view.nextLink(c.makerNote, 8), 0u);
        EXPECT_EQ(c.ifd1, c.makerNote + c.makerNoteLength);

        checkDirectory(view, kIfd1, c.ifd1, c.thumbnail);
        EXPECT_EQ(view.nextLink(c.ifd1), 0u);
        const std::uint32_t thumbnailOffset = view.entry(c.ifd1, kJpegInterchangeFormatTag.number).value;
        const std::uint32_t thumbnailLength = view.entry(c.ifd1, kJpegInterchangeFormatLengthTag.number).value;
        EXPECT_EQ(thumbnailOffset, c.thumbnail);
        EXPECT_EQ(std::uint64_t{thumbnailOffset} + thumbnailLength, payload.size() - kTiff);
        EXPECT_EQ(view.bytes(c.thumbnail, 2), (Bytes{0xFF, 0xD8}));
        EXPECT_EQ(Bytes(payload.end() - 2, payload.end()), (Bytes{0xFF, 0xD9}));
    }
}

Bytes text(const std::string& s) {
    Bytes bytes(s.begin(), s.end());
    bytes.push_back(0);
    return bytes;
}

TEST(App1Layout, ReadBackByLibexif) {
    const TestPlatform platform;
    ScratchDir dir;
    Request request;
    request.software = "Scan Pro 7.1";
    request.sceneId = 3;
    std::unique_ptr<ExifBuilder> builder = prepare(dir, platform, request);
    Bytes payload;
    ASSERT_EQ(MakeApp1Payload(*builder, platform, &payload), kOk);

    const ParsedExif exif(payload);
    EXPECT_EQ(exif_data_get_byte_order(exif.data), EXIF_BYTE_ORDER_INTEL);
    // libexif keeps the pointer tags out of its entries: ExifIFDPointer in
    // IFD0, and JPEGInterchangeFormat and its length, which become the
    // thumbnail data.
    EXPECT_EQ(exif.count(EXIF_IFD_0), recordedTagCount(kIfd0) - 1);
    EXPECT_EQ(exif.count(EXIF_IFD_EXIF), recordedTagCount(kExifIfd));
    EXPECT_EQ(exif.count(EXIF_IFD_1), recordedTagCount(kIfd1) - 2);
    EXPECT_EQ(exif.bytes(kMakeTag), text("TAMIR VARNO CORP."));
    EXPECT_EQ(exif.bytes(kSoftwareTag), text("Scan Pro 7.1"));
    EXPECT_EQ(exif.bytes(kDateTimeTag), text("2004:03:07 09:05:02"));
    EXPECT_EQ(exif.bytes(kXResolutionTag), (Bytes{0x2C, 0x01, 0, 0, 1, 0, 0, 0}));
    const TonveraBlock block = buildTonveraBlock(3);
    EXPECT_EQ(exif.bytes(kTonveraBlockTag), Bytes(block.bytes, block.bytes + block.length));
    EXPECT_EQ(exif.bytes(kDateTimeOriginalTag), text("2004:03:07 09:05:02"));
    EXPECT_EQ(exif.bytes(kExifVersionTag), (Bytes{'0', '2', '1', '0'}));
    EXPECT_EQ(exif.bytes(kPixelXDimensionTag), (Bytes{0x80, 0x02, 0, 0}));
    EXPECT_EQ(exif.bytes(kPixelYDimensionTag), (Bytes{0x20, 0x03, 0, 0}));
    EXPECT_EQ(exif.bytes(kCompressionTag), (Bytes{6, 0}));
    EXPECT_EQ(exif.bytes(kIfd1YResolutionTag), (Bytes{72, 0, 0, 0, 1, 0, 0, 0}));

    // The maker note as libexif sees it: the whole block, from "VARNO".
    const Bytes makerNote = exif.bytes(kMakerNoteTag);
    ASSERT_EQ(makerNote.size(), 154u);
    EXPECT_EQ(std::memcmp(makerNote.data(), "VARNO\0", 6), 0);

    // The thumbnail libexif finds is the tail of the payload.
    ASSERT_NE(exif.data->data, nullptr);
    ASSERT_GT(exif.data->size, 2u);
    EXPECT_EQ(Bytes(exif.data->data, exif.data->data + exif.data->size),
              Bytes(payload.end() - exif.data->size, payload.end()));
}

TEST(App1Layout, WithoutThumbnailPixelsIfd0LinksNowhere) {
    const TestPlatform platform;
    ScratchDir dir;
    std::unique_ptr<ExifBuilder> builder = prepare(dir, platform, Request{});
    builder->job->thumbnailPixels.reset();
    Bytes payload;
    ASSERT_EQ(MakeApp1Payload(*builder, platform, &payload), kOk);
    const test::WorkedOffsets& offsets = test::kWorkedOffsets[0];
    EXPECT_EQ(payload.size(), kTiff + offsets.ifd1);  // ends with the maker-note block
    EXPECT_EQ(TiffView(payload).nextLink(test::kIfd0Offset), 0u);
}

// A noisy thumbnail at the highest quality does not fit the segment.
TEST(App1Layout, OversizedThumbnailIsEncodedAgainAtTheHighestQualityThatFits) {
    const TestPlatform platform;
    ScratchDir dir;
    Request request;
    request.width = 1000;
    request.height = 1000;
    request.quality = 100;
    std::unique_ptr<ExifBuilder> builder = prepare(dir, platform, request);
    ExifJob& job = *builder->job;
    ASSERT_EQ(job.imageSpec->thumbWidth, 160u);
    ASSERT_EQ(job.imageSpec->thumbHeight, 160u);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < 160u * 160 * 3; ++i) job.thumbnailPixels[i] = static_cast<std::uint8_t>(random());

    // Room after the 652 bytes in front of the thumbnail.
    const std::size_t room = kMaxApp1Payload - 652;
    auto encodeAt = [&](int quality) {
        const std::string path = dir.file("reference.jpg");
        std::FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(writeJpegFile(file, job.thumbnailPixels.get(), 160, 160, quality), kOk);
        std::fclose(file);
        const Bytes bytes = test::readFile(path);
        platform.deleteFile(path.c_str());
        return bytes;
    };
    ASSERT_GT(encodeAt(100).size(), room) << "the fixture no longer needs a second encode";
    const Bytes expected = encodeAt(99);
    ASSERT_LE(expected.size(), room);

    Bytes payload;
    ASSERT_EQ(MakeApp1Payload(*builder, platform, &payload), kOk);
    EXPECT_EQ(payload.size(), 652 + expected.size());
    EXPECT_EQ(Bytes(payload.begin() + 652, payload.end()), expected);
    const std::uint32_t ifd1 = test::kWorkedOffsets[0].ifd1;
    EXPECT_EQ(TiffView(payload).entry(ifd1, kJpegInterchangeFormatLengthTag.number).value, expected.size());
    EXPECT_EQ(job.imageSpec->quality, 100);
    EXPECT_EQ(job.imageSpec->thumbQuality, 100);
    EXPECT_TRUE(dir.entries().empty());
}

// The tags of a request recorded straight into a store, without a builder
// or a platform.
void recordAll(TagList& tags, const Request& request) {
    recordBaseTags(tags, LocalTime{2004, 3, 7, 9, 5, 2}, request.software);
    recordTonveraBlock(tags, request.sceneId);
    recordImageTags(tags, request.width, request.height, 300, 1, 300, 1);
}

// Built from tags and thumbnail bytes alone: no file is made, the bytes land
// behind IFD1 unchanged, and a thumbnail one byte larger than the room is
// refused.
TEST(App1Layout, BuiltInMemoryFromTagsAndThumbnailBytes) {
    const test::WorkedOffsets& offsets = test::kWorkedOffsets[0];
    const std::size_t room = kMaxApp1Payload - (kTiff + offsets.thumbnail);
    struct Case {
        const char* name;
        std::size_t thumbnailSize;
        Status status;
    };
    const Case cases[] = {
        {"a small thumbnail", 300, kOk},
        {"a thumbnail that fills the room", room, kOk},
        {"a thumbnail one byte too large", room + 1, kNoMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TagList tags;
        recordAll(tags, Request{});
        std::size_t measured = 0;
        ASSERT_EQ(thumbnailRoom(tags, &measured), kOk);
        EXPECT_EQ(measured, room);

        Bytes thumbnail(c.thumbnailSize);
        for (std::size_t i = 0; i < thumbnail.size(); ++i) thumbnail[i] = static_cast<std::uint8_t>(i * 7 + 1);
        Bytes payload;
        ASSERT_EQ(buildApp1Payload(tags, &thumbnail, &payload), c.status);
        if (c.status != kOk) continue;
        ASSERT_EQ(payload.size(), kTiff + offsets.thumbnail + thumbnail.size());
        const TiffView view(payload);
        EXPECT_EQ(view.nextLink(test::kIfd0Offset), offsets.ifd1);
        EXPECT_EQ(view.entry(offsets.ifd1, kJpegInterchangeFormatTag.number).value, offsets.thumbnail);
        EXPECT_EQ(view.entry(offsets.ifd1, kJpegInterchangeFormatLengthTag.number).value, thumbnail.size());
        EXPECT_EQ(Bytes(payload.end() - static_cast<std::ptrdiff_t>(thumbnail.size()), payload.end()), thumbnail);
    }

    // Without a thumbnail the payload ends with the maker-note block.
    TagList tags;
    recordAll(tags, Request{});
    Bytes payload;
    ASSERT_EQ(buildApp1Payload(tags, nullptr, &payload), kOk);
    EXPECT_EQ(payload.size(), kTiff + offsets.ifd1);
    EXPECT_EQ(TiffView(payload).nextLink(test::kIfd0Offset), 0u);
}

// The conversion's payload is the in-memory build around the thumbnail it
// encoded, for every worked layout.
TEST(App1Layout, ConversionPayloadIsTheInMemoryBuild) {
    const TestPlatform platform;
    for (const test::WorkedOffsets& c : test::kWorkedOffsets) {
        SCOPED_TRACE(c.name);
        const Request request = requestFor(c);
        const Bytes made = conversionPayload(request, platform);
        ASSERT_LT(kTiff + c.thumbnail, made.size());
        const Bytes thumbnail(made.begin() + static_cast<std::ptrdiff_t>(kTiff + c.thumbnail), made.end());

        TagList tags;
        recordAll(tags, request);
        Bytes built;
        ASSERT_EQ(buildApp1Payload(tags, &thumbnail, &built), kOk);
        EXPECT_EQ(built, made);
    }
}

// Reports a failure of the file services the thumbnail goes through.
class FailingPlatform : public TestPlatform {
public:
    bool failRewind = false;
    bool rewindForReading(std::FILE* file, std::uint64_t* size) const override {
        return !failRewind && TestPlatform::rewindForReading(file, size);
    }
};

TEST(App1Layout, ThumbnailFailuresAreReportedAndLeaveNoFile) {
    struct Case {
        const char* name;
        bool missingDirectory;
        bool tooWideForLibjpeg;
        bool failRewind;
        Status status;
    };
    const Case cases[] = {
        {"file cannot be created", true, false, false, kFileError},
        {"libjpeg refuses the width", false, true, false, kJpegOrSystem},
        {"file cannot be put back for reading", false, false, true, kFileError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailingPlatform platform;
        platform.failRewind = c.failRewind;
        ScratchDir dir;
        std::unique_ptr<ExifBuilder> builder = prepare(dir, platform, Request{});
        ExifJob& job = *builder->job;
        if (c.missingDirectory) {
            copyPath(job.temporaryPath.get(), kPathHolderSize, dir.file("missing/Tavin_Temp").c_str());
        }
        if (c.tooWideForLibjpeg) {
            job.imageSpec->thumbWidth = 70000;
            job.imageSpec->thumbHeight = 1;
            job.thumbnailPixels.reset(new std::uint8_t[70000 * 3]());
        }
        Bytes payload;
        EXPECT_EQ(MakeApp1Payload(*builder, platform, &payload), c.status);
        EXPECT_TRUE(payload.empty());
        EXPECT_TRUE(dir.entries().empty()) << "the thumbnail file is left behind";
    }
}

}  // namespace
}  // namespace tavin
