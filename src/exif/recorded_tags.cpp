/*
 * Encodes the output's fixed set of tags as little-endian bytes and adds them to a TagList, which
 * copies them, so the local buffers here need to last only for the call. Small templates take a
 * tag's directory, number and type from the table, leaving just the value to the three public
 * recording functions. Base tags must come before the orientation: addTag does not look for
 * duplicates, so a later recordBaseTags would put a second Orientation entry in front of the
 * source's one.
 */
#include "exif/recorded_tags.h"

#include <cstdio>
#include <cstring>

#include "common/little_endian.h"
#include "exif/exif_tags.h"
#include "exif/tag_store.h"
#include "jpeg/thumb_scaler.h"

namespace tavin {

namespace {

constexpr std::size_t kDateTimeArea = 32;
constexpr std::uint16_t kDateTimeCount = 20;  // 19 characters and the NUL
// A software name of up to 31 characters and its NUL.
constexpr std::size_t kSoftwareArea = 32;

constexpr std::uint16_t kInch = 2;
constexpr std::uint16_t kCoSited = 2;
constexpr std::uint16_t kTopLeft = 1;
constexpr std::uint16_t kSrgb = 1;
constexpr std::uint16_t kJpegThumbnail = 6;
constexpr std::uint32_t kThumbnailResolution = 72;

// Each helper takes its tag as a template argument, so a tag whose type in
// the table differs from the value it is given does not compile.
template <const RecordedTag& tag>
void addShort(TagList& tags, std::uint16_t value) {
    static_assert(tag.type == kShort, "the table gives this tag another type");
    std::uint8_t bytes[2];
    putU16(bytes, value);
    // The count is in values, not bytes: addTag multiplies it by the type's size, so one SHORT
    // copies both bytes of the array.
    tags.addTag(tag.ifd, tag.number, bytes, kShort, 1);
}

template <const RecordedTag& tag>
void addLong(TagList& tags, std::uint32_t value) {
    static_assert(tag.type == kLong, "the table gives this tag another type");
    std::uint8_t bytes[4];
    putU32(bytes, value);
    tags.addTag(tag.ifd, tag.number, bytes, kLong, 1);
}

template <const RecordedTag& tag>
void addRational(TagList& tags, std::uint32_t numerator, std::uint32_t denominator) {
    static_assert(tag.type == kRational, "the table gives this tag another type");
    std::uint8_t bytes[8];
    putU32(bytes, numerator);
    // The numerator comes first, as TIFF stores a RATIONAL: 72/1 becomes 48 00 00 00 01 00 00 00.
    putU32(bytes + 4, denominator);
    tags.addTag(tag.ifd, tag.number, bytes, kRational, 1);
}

// count characters including the NUL.
template <const RecordedTag& tag>
void addAscii(TagList& tags, const char* text, std::uint16_t count) {
    static_assert(tag.type == kAscii, "the table gives this tag another type");
    tags.addTag(tag.ifd, tag.number, text, kAscii, count);
}

// A fixed text with its NUL.
template <const RecordedTag& tag>
void addText(TagList& tags, const char* text) {
    // The NUL belongs to an ASCII count, so a text of 13 characters is recorded with count 14.
    addAscii<tag>(tags, text, static_cast<std::uint16_t>(std::strlen(text) + 1));
}

template <const RecordedTag& tag>
void addUndefined(TagList& tags, const void* bytes, std::uint16_t count) {
    static_assert(tag.type == kUndefined, "the table gives this tag another type");
    // Here the count is plain bytes and no NUL is added; the caller decides exactly how much of
    // the source is kept.
    tags.addTag(tag.ifd, tag.number, bytes, kUndefined, count);
}

}  // namespace

void formatExifDateTime(const LocalTime& time, char* area) {
    // With a four-digit year the padded fields give 19 characters (month 3 prints as 03), which is
    // what kDateTimeCount relies on. The bound passed is the full 32 bytes, so area must be at
    // least that large.
    std::snprintf(area, kDateTimeArea, "%4d:%02d:%02d %02d:%02d:%02d", time.year, time.month, time.day,
                  time.hour, time.minute, time.second);
}

void recordBaseTags(TagList& tags, const LocalTime& time, const char* software) {
    // Zeroed first because 20 bytes are copied from it whatever length the text came to.
    char dateTime[kDateTimeArea] = {};
    formatExifDateTime(time, dateTime);

    // Recorded as 0 so that the entry already counts in ifdSize; replaceValue can overwrite its
    // four inline bytes later without changing any size.
    addLong<kExifIfdPointerTag>(tags, 0);
    addShort<kYCbCrPositioningTag>(tags, kCoSited);
    addShort<kOrientationTag>(tags, kTopLeft);
    addAscii<kDateTimeTag>(tags, dateTime, kDateTimeCount);
    addShort<kResolutionUnitTag>(tags, kInch);

    // Longer names are refused by the caller; cutting here only keeps the
    // area's bounds.
    char name[kSoftwareArea] = {};
    // Stops at 31 characters so that the last zero of the area stays as the NUL. A null or empty
    // name leaves length 0 and records a lone NUL with count 1.
    std::size_t length = 0;
    while (software != nullptr && length + 1 < kSoftwareArea && software[length] != '\0') {
        name[length] = software[length];
        ++length;
    }
    addAscii<kSoftwareTag>(tags, name, static_cast<std::uint16_t>(length + 1));

    addText<kMakeTag>(tags, "TAMIR VARNO CORP.");
    addText<kModelTag>(tags, "VARNO scanner");
    addText<kImageDescriptionTag>(tags, "VARNO scanner image");

    addShort<kColorSpaceTag>(tags, kSrgb);
    // Four spaces until the layout stores the maker-note block's offset.
    addUndefined<kMakerNoteTag>(tags, "    ", 4);
    addAscii<kDateTimeDigitizedTag>(tags, dateTime, kDateTimeCount);
    addAscii<kDateTimeOriginalTag>(tags, dateTime, kDateTimeCount);
    // The count of 4 leaves out the literal's NUL: the value is exactly four digits and fits
    // inside the entry.
    addUndefined<kExifVersionTag>(tags, "0210", 4);
    const std::uint8_t yCbCr[4] = {1, 2, 3, 0};
    addUndefined<kComponentsConfigurationTag>(tags, yCbCr, 4);
    addUndefined<kFlashpixVersionTag>(tags, "0100", 4);

    addShort<kCompressionTag>(tags, kJpegThumbnail);
    addLong<kJpegInterchangeFormatLengthTag>(tags, 0);
    addLong<kJpegInterchangeFormatTag>(tags, 0);
    addShort<kIfd1ResolutionUnitTag>(tags, kInch);
}

void recordImageTags(TagList& tags, std::uint32_t width, std::uint32_t height,
                     std::uint32_t xResolutionNumerator, std::uint32_t xResolutionDenominator,
                     std::uint32_t yResolutionNumerator, std::uint32_t yResolutionDenominator) {
    addLong<kPixelXDimensionTag>(tags, width);
    addLong<kSourceWidthTag>(tags, width);
    addLong<kPixelYDimensionTag>(tags, height);
    addLong<kSourceHeightTag>(tags, height);

    // The same sizing the conversion applies to the thumbnail it encodes.
    ThumbScaler scaler;
    fit(scaler, width, height);
    // Five 16-bit values at offsets 0 to 8. Ten bytes exceed the entry's four-byte field, so
    // writeEntries places them in the data area.
    std::uint8_t thumbnail[10];
    putU16(thumbnail, 1);
    putU16(thumbnail + 2, scaler.thumbWidth);
    putU16(thumbnail + 4, scaler.thumbHeight);
    putU16(thumbnail + 6, scaler.reserved1);
    putU16(thumbnail + 8, scaler.reserved2);
    addUndefined<kThumbnailGeometryTag>(tags, thumbnail, sizeof thumbnail);

    // The source's fractions are stored as given, without reducing them: 600/2 stays 600/2. The
    // IFD1 resolutions are 72/1 whatever the source has.
    addRational<kXResolutionTag>(tags, xResolutionNumerator, xResolutionDenominator);
    addRational<kIfd1XResolutionTag>(tags, kThumbnailResolution, 1);
    addRational<kYResolutionTag>(tags, yResolutionNumerator, yResolutionDenominator);
    addRational<kIfd1YResolutionTag>(tags, kThumbnailResolution, 1);
}

void recordOrientation(TagList& tags, std::uint16_t orientation) {
    // Repeated here because replaceValue takes raw bytes and checks no type; the two-byte array is
    // right only while the tag is a SHORT.
    static_assert(kOrientationTag.type == kShort, "the table gives Orientation another type");
    std::uint8_t bytes[2];
    putU16(bytes, orientation);
    // Replacing comes first so that the directory keeps one Orientation entry. A return of 0 means
    // no entry was found and nothing was written, the one case where adding cannot create a
    // duplicate.
    if (tags.replaceValue(kOrientationTag.ifd, kOrientationTag.number, bytes, sizeof bytes) == 0) {
        addShort<kOrientationTag>(tags, orientation);
    }
}

}  // namespace tavin
