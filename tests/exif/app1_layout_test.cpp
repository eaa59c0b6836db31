// The APP1 payload built from the real recorded tag set, read back both by
// hand (offsets, links) and by libexif.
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
#include "exif/app1_layout.h"
#include "exif/recorded_tags.h"
#include "jpeg/jpeg_file_writer.h"
#include "jpeg/thumb_scaler.h"
#include "support/output_reader.h"
#include "support/test_support.h"
#include "tonvera/tonvera_block.h"

namespace tavin {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ParsedExif;
using test::ScratchDir;
using test::TestPlatform;

constexpr std::size_t kTiff = 6;  // payload position of TIFF offset 0

std::uint16_t u16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
std::uint32_t u32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at) | (std::uint32_t{u16(b, at + 2)} << 16));
}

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
    std::unique_ptr<ExifBuilder> builder;
    EXPECT_EQ(CreateBuilder(&builder), kOk);
    ExifJob& job = *builder->job;
    copyPath(job.temporaryPath.get(), kPathHolderSize, dir.file("Tavin_Temp").c_str());
    job.temporaryPathNamesFile = true;
    recordBaseTags(job, platform, request.software, request.quality);
    EXPECT_EQ(recordTonveraBlock(*builder, request.sceneId), kOk);
    ImageSpec& imageSpec = *job.imageSpec;
    recordImageTags(imageSpec, request.width, request.height, 300, 1, 300, 1);

    ThumbScaler scaler;
    fit(scaler, request.width, request.height);
    imageSpec.thumbWidth = scaler.thumbWidth;
    imageSpec.thumbHeight = scaler.thumbHeight;
    const test::RgbImage image = test::RgbImage::pattern(imageSpec.thumbWidth, imageSpec.thumbHeight);
    job.thumbnailPixels.reset(new std::uint8_t[image.pixels.size()]);
    std::memcpy(job.thumbnailPixels.get(), image.pixels.data(), image.pixels.size());
    return builder;
}

// The value field (or offset) of a tag in the IFD at TIFF offset `ifd`.
struct Field {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint32_t value = 0;
};

Field field(const Bytes& payload, std::uint32_t ifd, std::uint16_t tag) {
    const std::uint16_t count = u16(payload, kTiff + ifd);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = kTiff + ifd + 2 + 12u * i;
        if (u16(payload, at) == tag) return {u16(payload, at + 2), u32(payload, at + 4), u32(payload, at + 8)};
    }
    ADD_FAILURE() << "tag " << tag << " missing from the IFD at " << ifd;
    return {};
}

// Entries ascending, and every out-of-line value at an even offset inside
// the IFD's own data area.
void checkDirectory(const Bytes& payload, std::uint32_t ifd, std::uint16_t expectedCount, std::uint32_t size,
                    std::uint32_t header = 0) {
    const std::uint32_t start = ifd + header;
    const std::uint16_t count = u16(payload, kTiff + start);
    ASSERT_EQ(count, expectedCount);
    const std::uint32_t dataStart = start + 6 + 12u * count;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = kTiff + start + 2 + 12u * i;
        if (i > 0) {
            EXPECT_LT(u16(payload, at - 12), u16(payload, at));
        }
        const std::uint16_t type = u16(payload, at + 2);
        const std::uint32_t n = u32(payload, at + 4);
        const bool outOfLine = (type == 5) || (type == 2 && n > 4) || (type == 7 && n > 4 && u16(payload, at) != 37500);
        if (!outOfLine) continue;
        const std::uint32_t offset = u32(payload, at + 8);
        EXPECT_EQ(offset % 2, 0u) << "tag " << u16(payload, at);
        EXPECT_GE(offset, dataStart);
        EXPECT_LE(offset + n * (type == 5 ? 8 : 1), ifd + size);
    }
}

struct LayoutCase {
    const char* name;
    const char* software;
    std::uint16_t sceneId;
    std::uint32_t ifd0Size;
    std::uint32_t exifIfd;
    std::uint32_t makerNote;
    std::uint32_t makerNoteSize;
    std::uint32_t ifd1;
    std::uint32_t thumbnail;
};

TEST(App1Layout, OffsetsLinksAndThumbnail) {
    const LayoutCase cases[] = {
        {"no name, short block", "", 0, 278, 286, 440, 112, 552, 646},
        {"null name, scene 1", nullptr, 1, 278, 286, 440, 112, 552, 646},
        {"no name, long block", "", 2, 320, 328, 482, 154, 636, 730},
        {"inline name, scene 11", "abc", 11, 320, 328, 482, 154, 636, 730},
        {"12-character name", "Scan Pro 7.1", 0, 292, 300, 454, 112, 566, 660},
        {"12-character name, long block", "Scan Pro 7.1", 5, 334, 342, 496, 154, 650, 744},
    };
    const TestPlatform platform;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Request request;
        request.software = c.software;
        request.sceneId = c.sceneId;
        std::unique_ptr<ExifBuilder> builder = prepare(dir, platform, request);
        Bytes payload;
        ASSERT_EQ(buildApp1Payload(*builder, platform, &payload), kOk);
        ASSERT_GT(payload.size(), c.thumbnail + kTiff);
        EXPECT_LE(payload.size(), kMaxApp1Payload);

        EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 14),
                  (Bytes{'E', 'x', 'i', 'f', 0, 0, 0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00}));

        checkDirectory(payload, 8, 12, c.ifd0Size);
        EXPECT_EQ(u32(payload, kTiff + 8 + 2 + 12 * 12), c.ifd1) << "IFD0 links to IFD1";
        EXPECT_EQ(field(payload, 8, 34665).value, c.exifIfd);
        EXPECT_EQ(c.exifIfd, 8 + c.ifd0Size);

        checkDirectory(payload, c.exifIfd, 9, c.makerNote - c.exifIfd);
        EXPECT_EQ(u32(payload, kTiff + c.exifIfd + 2 + 12 * 9), 0u);
        const Field makerNote = field(payload, c.exifIfd, 37500);
        EXPECT_EQ(makerNote.type, 7);
        EXPECT_EQ(makerNote.value, c.makerNote);
        EXPECT_EQ(makerNote.count, c.makerNoteSize);

        EXPECT_EQ(std::memcmp(payload.data() + kTiff + c.makerNote, "VARNO\0\1\0", 8), 0);
        checkDirectory(payload, c.makerNote, 4, c.makerNoteSize, 8);
        EXPECT_EQ(u32(payload, kTiff + c.makerNote + 10 + 12 * 4), 0u);
        EXPECT_EQ(c.ifd1, c.makerNote + c.makerNoteSize);

        checkDirectory(payload, c.ifd1, 6, c.thumbnail - c.ifd1);
        EXPECT_EQ(u32(payload, kTiff + c.ifd1 + 2 + 12 * 6), 0u);
        const std::uint32_t thumbnailOffset = field(payload, c.ifd1, 513).value;
        const std::uint32_t thumbnailLength = field(payload, c.ifd1, 514).value;
        EXPECT_EQ(thumbnailOffset, c.thumbnail);
        EXPECT_EQ(thumbnailOffset + thumbnailLength, payload.size() - kTiff);
        EXPECT_EQ(u16(payload, kTiff + c.thumbnail), 0xD8FF);
        EXPECT_EQ(u16(payload, payload.size() - 2), 0xD9FF);

        EXPECT_TRUE(dir.entries().empty()) << "the thumbnail file is left behind";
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
    ASSERT_EQ(buildApp1Payload(*builder, platform, &payload), kOk);

    const ParsedExif exif(payload);
    EXPECT_EQ(exif_data_get_byte_order(exif.data), EXIF_BYTE_ORDER_INTEL);
    // libexif keeps the pointer tags out of its entries: ExifIFDPointer in
    // IFD0, and JPEGInterchangeFormat and its length, which become the
    // thumbnail data.
    EXPECT_EQ(exif.count(EXIF_IFD_0), 11u);
    EXPECT_EQ(exif.count(EXIF_IFD_EXIF), 9u);
    EXPECT_EQ(exif.count(EXIF_IFD_1), 4u);
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 271), text("TAMIR VARNO CORP."));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 305), text("Scan Pro 7.1"));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 306), text("2004:03:07 09:05:02"));
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 282), (Bytes{0x2C, 0x01, 0, 0, 1, 0, 0, 0}));
    const TonveraBlock block = buildTonveraBlock(3);
    EXPECT_EQ(exif.bytes(EXIF_IFD_0, 50341), Bytes(block.bytes, block.bytes + block.length));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 36867), text("2004:03:07 09:05:02"));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 36864), (Bytes{'0', '2', '1', '0'}));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 40962), (Bytes{0x80, 0x02, 0, 0}));
    EXPECT_EQ(exif.bytes(EXIF_IFD_EXIF, 40963), (Bytes{0x20, 0x03, 0, 0}));
    EXPECT_EQ(exif.bytes(EXIF_IFD_1, 259), (Bytes{6, 0}));
    EXPECT_EQ(exif.bytes(EXIF_IFD_1, 283), (Bytes{72, 0, 0, 0, 1, 0, 0, 0}));

    // The maker note as libexif sees it: the whole block, from "VARNO".
    const Bytes makerNote = exif.bytes(EXIF_IFD_EXIF, 37500);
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
    ASSERT_EQ(buildApp1Payload(*builder, platform, &payload), kOk);
    EXPECT_EQ(payload.size(), kTiff + 552);  // ends with the maker-note block
    EXPECT_EQ(u32(payload, kTiff + 8 + 2 + 12 * 12), 0u);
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
    ASSERT_EQ(buildApp1Payload(*builder, platform, &payload), kOk);
    EXPECT_EQ(payload.size(), 652 + expected.size());
    EXPECT_EQ(Bytes(payload.begin() + 652, payload.end()), expected);
    EXPECT_EQ(u32(payload, kTiff + 552 + 2 + 12 * 5 + 8), expected.size()) << "JPEGInterchangeFormatLength";
    EXPECT_EQ(job.imageSpec->quality, 100);
    EXPECT_EQ(job.imageSpec->thumbQuality, 100);
    EXPECT_TRUE(dir.entries().empty());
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
        EXPECT_EQ(buildApp1Payload(*builder, platform, &payload), c.status);
        EXPECT_TRUE(payload.empty());
        EXPECT_TRUE(dir.entries().empty()) << "the thumbnail file is left behind";
    }
}

}  // namespace
}  // namespace tavin
