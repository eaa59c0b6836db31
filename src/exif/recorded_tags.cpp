#include "exif/recorded_tags.h"

#include <cstdio>
#include <cstring>

#include "common/little_endian.h"
#include "conversion/records.h"
#include "exif/tag_store.h"
#include "jpeg/thumb_scaler.h"

namespace tavin {

namespace {

constexpr std::size_t kDateTimeArea = 32;
constexpr std::uint16_t kDateTimeCount = 20;  // 19 characters and the NUL
// A software name of up to 31 characters and its NUL.
constexpr std::size_t kSoftwareArea = 32;

// IFD0
constexpr std::uint16_t kImageDescription = 270;
constexpr std::uint16_t kMake = 271;
constexpr std::uint16_t kModel = 272;
constexpr std::uint16_t kOrientation = 274;
constexpr std::uint16_t kXResolution = 282;
constexpr std::uint16_t kYResolution = 283;
constexpr std::uint16_t kResolutionUnit = 296;
constexpr std::uint16_t kSoftware = 305;
constexpr std::uint16_t kDateTime = 306;
constexpr std::uint16_t kYCbCrPositioning = 531;
constexpr std::uint16_t kExifIfdPointer = 34665;
// Exif IFD
constexpr std::uint16_t kExifVersion = 36864;
constexpr std::uint16_t kDateTimeOriginal = 36867;
constexpr std::uint16_t kDateTimeDigitized = 36868;
constexpr std::uint16_t kComponentsConfiguration = 37121;
constexpr std::uint16_t kFlashpixVersion = 40960;
constexpr std::uint16_t kColorSpace = 40961;
constexpr std::uint16_t kPixelXDimension = 40962;
constexpr std::uint16_t kPixelYDimension = 40963;
// IFD1
constexpr std::uint16_t kCompression = 259;
constexpr std::uint16_t kJpegInterchangeFormat = 513;
constexpr std::uint16_t kJpegInterchangeFormatLength = 514;
// Maker-note IFD
constexpr std::uint16_t kMakerNoteWidth = 523;
constexpr std::uint16_t kMakerNoteHeight = 524;
constexpr std::uint16_t kMakerNoteThumbnail = 3328;

constexpr std::uint16_t kInch = 2;
constexpr std::uint16_t kCoSited = 2;
constexpr std::uint16_t kTopLeft = 1;
constexpr std::uint16_t kSrgb = 1;
constexpr std::uint16_t kJpegThumbnail = 6;
constexpr std::uint32_t kThumbnailResolution = 72;

void addShort(TagList& tags, std::uint16_t ifdId, std::uint16_t tag, std::uint16_t value) {
    std::uint8_t bytes[2];
    putU16(bytes, value);
    tags.addTag(ifdId, tag, bytes, kShort, 1);
}

void addLong(TagList& tags, std::uint16_t ifdId, std::uint16_t tag, std::uint32_t value) {
    std::uint8_t bytes[4];
    putU32(bytes, value);
    tags.addTag(ifdId, tag, bytes, kLong, 1);
}

void addRational(TagList& tags, std::uint16_t ifdId, std::uint16_t tag, std::uint32_t numerator,
                 std::uint32_t denominator) {
    std::uint8_t bytes[8];
    putU32(bytes, numerator);
    putU32(bytes + 4, denominator);
    tags.addTag(ifdId, tag, bytes, kRational, 1);
}

// A fixed text with its NUL.
void addText(TagList& tags, std::uint16_t ifdId, std::uint16_t tag, const char* text) {
    tags.addTag(ifdId, tag, text, kAscii, static_cast<std::uint16_t>(std::strlen(text) + 1));
}

void addUndefined4(TagList& tags, std::uint16_t ifdId, std::uint16_t tag, const void* bytes) {
    tags.addTag(ifdId, tag, bytes, kUndefined, 4);
}

}  // namespace

void formatExifDateTime(const LocalTime& time, char* area) {
    std::snprintf(area, kDateTimeArea, "%4d:%02d:%02d %02d:%02d:%02d", time.year, time.month, time.day,
                  time.hour, time.minute, time.second);
}

void recordBaseTags(ExifJob& job, const Platform& platform, const char* software,
                    std::int32_t quality) {
    job.byteOrderMark = kByteOrderMarkLittle;
    ImageSpec& imageSpec = *job.imageSpec;
    TagList& tags = imageSpec.tags;

    char dateTime[kDateTimeArea] = {};
    formatExifDateTime(platform.localTime(), dateTime);

    addLong(tags, kIfd0, kExifIfdPointer, 0);
    addShort(tags, kIfd0, kYCbCrPositioning, kCoSited);
    addShort(tags, kIfd0, kOrientation, kTopLeft);
    tags.addTag(kIfd0, kDateTime, dateTime, kAscii, kDateTimeCount);
    addShort(tags, kIfd0, kResolutionUnit, kInch);

    // Longer names are refused by the caller; cutting here only keeps the
    // area's bounds.
    char name[kSoftwareArea] = {};
    std::size_t length = 0;
    while (software != nullptr && length + 1 < kSoftwareArea && software[length] != '\0') {
        name[length] = software[length];
        ++length;
    }
    tags.addTag(kIfd0, kSoftware, name, kAscii, static_cast<std::uint16_t>(length + 1));

    addText(tags, kIfd0, kMake, "TAMIR VARNO CORP.");
    addText(tags, kIfd0, kModel, "VARNO scanner");
    addText(tags, kIfd0, kImageDescription, "VARNO scanner image");

    addShort(tags, kExifIfd, kColorSpace, kSrgb);
    // Four spaces until the layout stores the maker-note block's offset.
    addUndefined4(tags, kExifIfd, kMakerNoteTag, "    ");
    tags.addTag(kExifIfd, kDateTimeDigitized, dateTime, kAscii, kDateTimeCount);
    tags.addTag(kExifIfd, kDateTimeOriginal, dateTime, kAscii, kDateTimeCount);
    addUndefined4(tags, kExifIfd, kExifVersion, "0210");
    const std::uint8_t yCbCr[4] = {1, 2, 3, 0};
    addUndefined4(tags, kExifIfd, kComponentsConfiguration, yCbCr);
    addUndefined4(tags, kExifIfd, kFlashpixVersion, "0100");

    addShort(tags, kIfd1, kCompression, kJpegThumbnail);
    addLong(tags, kIfd1, kJpegInterchangeFormatLength, 0);
    addLong(tags, kIfd1, kJpegInterchangeFormat, 0);
    addShort(tags, kIfd1, kResolutionUnit, kInch);

    imageSpec.quality = quality;
    imageSpec.thumbQuality = quality;
}

void recordImageTags(ImageSpec& imageSpec, std::uint32_t width, std::uint32_t height,
                     std::uint32_t xResolutionNumerator, std::uint32_t xResolutionDenominator,
                     std::uint32_t yResolutionNumerator, std::uint32_t yResolutionDenominator) {
    TagList& tags = imageSpec.tags;
    addLong(tags, kExifIfd, kPixelXDimension, width);
    addLong(tags, kMakerNoteIfd, kMakerNoteWidth, width);
    addLong(tags, kExifIfd, kPixelYDimension, height);
    addLong(tags, kMakerNoteIfd, kMakerNoteHeight, height);

    // The same sizing the conversion applies to the thumbnail it encodes.
    ThumbScaler scaler;
    fit(scaler, width, height);
    std::uint8_t thumbnail[10];
    putU16(thumbnail, 1);
    putU16(thumbnail + 2, scaler.thumbWidth);
    putU16(thumbnail + 4, scaler.thumbHeight);
    putU16(thumbnail + 6, scaler.reserved1);
    putU16(thumbnail + 8, scaler.reserved2);
    tags.addTag(kMakerNoteIfd, kMakerNoteThumbnail, thumbnail, kUndefined, sizeof thumbnail);

    addRational(tags, kIfd0, kXResolution, xResolutionNumerator, xResolutionDenominator);
    addRational(tags, kIfd1, kXResolution, kThumbnailResolution, 1);
    addRational(tags, kIfd0, kYResolution, yResolutionNumerator, yResolutionDenominator);
    addRational(tags, kIfd1, kYResolution, kThumbnailResolution, 1);
}

}  // namespace tavin
