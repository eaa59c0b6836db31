// The directories, field types and tags of the Exif data the library
// writes: one row per tag and directory, with the field type it is written
// with. The recorder, the layout, the Tonvera block and the tests name tags
// only through this table, so adding a tag starts with one row here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/tiff_format.h"

namespace tavin {

// Which IFD a recorded tag belongs to.
enum IfdId : std::uint16_t {
    kIfd0 = 1,
    kExifIfd = 2,
    kIfd1 = 3,
    kMakerNoteIfd = 6,
};

// The maker-note block's header before its IFD: "VARNO", a zero byte and the
// 16-bit version.
inline constexpr char kMakerNoteIdentifier[] = "VARNO";
constexpr std::uint16_t kMakerNoteVersion = 1;
constexpr std::uint32_t kMakerNoteHeaderBytes = sizeof kMakerNoteIdentifier + sizeof kMakerNoteVersion;

struct RecordedTag {
    std::uint16_t number;
    IfdId ifd;
    FieldType type;
    const char* name;
};

// IFD0
inline constexpr RecordedTag kImageDescriptionTag{270, kIfd0, kAscii, "ImageDescription"};
inline constexpr RecordedTag kMakeTag{271, kIfd0, kAscii, "Make"};
inline constexpr RecordedTag kModelTag{272, kIfd0, kAscii, "Model"};
inline constexpr RecordedTag kOrientationTag{274, kIfd0, kShort, "Orientation"};
inline constexpr RecordedTag kXResolutionTag{282, kIfd0, kRational, "XResolution"};
inline constexpr RecordedTag kYResolutionTag{283, kIfd0, kRational, "YResolution"};
inline constexpr RecordedTag kResolutionUnitTag{296, kIfd0, kShort, "ResolutionUnit"};
inline constexpr RecordedTag kSoftwareTag{305, kIfd0, kAscii, "Software"};
inline constexpr RecordedTag kDateTimeTag{306, kIfd0, kAscii, "DateTime"};
inline constexpr RecordedTag kYCbCrPositioningTag{531, kIfd0, kShort, "YCbCrPositioning"};
inline constexpr RecordedTag kExifIfdPointerTag{34665, kIfd0, kLong, "ExifIFDPointer"};
inline constexpr RecordedTag kTonveraBlockTag{50341, kIfd0, kUndefined, "TonveraBlock"};
// Exif IFD
inline constexpr RecordedTag kExifVersionTag{36864, kExifIfd, kUndefined, "ExifVersion"};
inline constexpr RecordedTag kDateTimeOriginalTag{36867, kExifIfd, kAscii, "DateTimeOriginal"};
inline constexpr RecordedTag kDateTimeDigitizedTag{36868, kExifIfd, kAscii, "DateTimeDigitized"};
inline constexpr RecordedTag kComponentsConfigurationTag{37121, kExifIfd, kUndefined, "ComponentsConfiguration"};
// Always written inline: its value is the maker-note block's offset.
inline constexpr RecordedTag kMakerNoteTag{37500, kExifIfd, kUndefined, "MakerNote"};
inline constexpr RecordedTag kFlashpixVersionTag{40960, kExifIfd, kUndefined, "FlashpixVersion"};
inline constexpr RecordedTag kColorSpaceTag{40961, kExifIfd, kShort, "ColorSpace"};
inline constexpr RecordedTag kPixelXDimensionTag{40962, kExifIfd, kLong, "PixelXDimension"};
inline constexpr RecordedTag kPixelYDimensionTag{40963, kExifIfd, kLong, "PixelYDimension"};
// IFD1
inline constexpr RecordedTag kCompressionTag{259, kIfd1, kShort, "Compression"};
inline constexpr RecordedTag kIfd1XResolutionTag{282, kIfd1, kRational, "XResolution"};
inline constexpr RecordedTag kIfd1YResolutionTag{283, kIfd1, kRational, "YResolution"};
inline constexpr RecordedTag kIfd1ResolutionUnitTag{296, kIfd1, kShort, "ResolutionUnit"};
inline constexpr RecordedTag kJpegInterchangeFormatTag{513, kIfd1, kLong, "JPEGInterchangeFormat"};
inline constexpr RecordedTag kJpegInterchangeFormatLengthTag{514, kIfd1, kLong, "JPEGInterchangeFormatLength"};
// Maker-note IFD. These numbers have no standard names; ours say what the
// entries hold.
inline constexpr RecordedTag kSourceWidthTag{523, kMakerNoteIfd, kLong, "SourceWidth"};
inline constexpr RecordedTag kSourceHeightTag{524, kMakerNoteIfd, kLong, "SourceHeight"};
inline constexpr RecordedTag kThumbnailGeometryTag{3328, kMakerNoteIfd, kUndefined, "ThumbnailGeometry"};
inline constexpr RecordedTag kTonveraMakerNoteTag{3584, kMakerNoteIfd, kUndefined, "TonveraBlock"};

// Every tag the output carries, by directory and then by number.
inline constexpr RecordedTag kRecordedTags[] = {
    kImageDescriptionTag, kMakeTag, kModelTag, kOrientationTag, kXResolutionTag, kYResolutionTag,
    kResolutionUnitTag, kSoftwareTag, kDateTimeTag, kYCbCrPositioningTag, kExifIfdPointerTag,
    kTonveraBlockTag,
    kExifVersionTag, kDateTimeOriginalTag, kDateTimeDigitizedTag, kComponentsConfigurationTag,
    kMakerNoteTag, kFlashpixVersionTag, kColorSpaceTag, kPixelXDimensionTag, kPixelYDimensionTag,
    kCompressionTag, kIfd1XResolutionTag, kIfd1YResolutionTag, kIfd1ResolutionUnitTag,
    kJpegInterchangeFormatTag, kJpegInterchangeFormatLengthTag,
    kSourceWidthTag, kSourceHeightTag, kThumbnailGeometryTag, kTonveraMakerNoteTag,
};

// The row for a tag of a directory, or null when the output has no such tag.
constexpr const RecordedTag* findRecordedTag(std::uint16_t ifd, std::uint16_t number) {
    for (const RecordedTag& tag : kRecordedTags) {
        if (tag.ifd == ifd && tag.number == number) return &tag;
    }
    return nullptr;
}

// How many tags the output carries in a directory.
constexpr std::size_t recordedTagCount(std::uint16_t ifd) {
    std::size_t count = 0;
    for (const RecordedTag& tag : kRecordedTags) count += tag.ifd == ifd ? 1 : 0;
    return count;
}

namespace exif_tags_detail {
constexpr bool strictlyAscending() {
    for (std::size_t i = 1; i < sizeof kRecordedTags / sizeof kRecordedTags[0]; ++i) {
        const RecordedTag& before = kRecordedTags[i - 1];
        const RecordedTag& after = kRecordedTags[i];
        if (before.ifd > after.ifd || (before.ifd == after.ifd && before.number >= after.number)) return false;
    }
    return true;
}
}  // namespace exif_tags_detail

// A row out of order or twice would make the lookups above ambiguous.
static_assert(exif_tags_detail::strictlyAscending(), "kRecordedTags: by directory, then by number, each once");

}  // namespace tavin
