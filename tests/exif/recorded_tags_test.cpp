/*
 * Exercises the functions that record Exif tags into a TagList and checks the exact entries they
 * leave. Each list is flattened by recorded() into plain Recorded values, oldest first, and
 * compared with expected entries whose bytes come from the small little-endian and text helpers.
 * Because whole vectors are compared, a changed order, count, type or value byte fails the test.
 * The last test compares what the recording steps leave with kRecordedTags itself, so the table
 * and the recording code have to change together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conversion/records.h"
#include "exif/exif_tags.h"
#include "exif/recorded_tags.h"
#include "exif/tag_store.h"
#include "support/test_support.h"
#include "tonvera/tonvera_block.h"

namespace tavin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A flat copy of one TagEntry, without the link to the next, so lists can be compared with == and
// kept after the TagList changes.
struct Recorded {
    std::uint16_t ifdId;
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    // Holds exactly valueSize bytes: the NUL of a text is included, a pad byte is not.
    Bytes value;
};

// An expected entry: the tag (its directory and number) from the table, the
// type written out so that a wrong type in the table shows.
Recorded entry(const RecordedTag& tag, std::uint16_t type, std::uint32_t count, Bytes value) {
    return {tag.ifd, tag.number, type, count, std::move(value)};
}

// Needed by the vector comparisons in EXPECT_EQ. All five fields take part, so a right value under
// the wrong directory still fails.
bool operator==(const Recorded& a, const Recorded& b) {
    return a.ifdId == b.ifdId && a.tag == b.tag && a.type == b.type && a.count == b.count && a.value == b.value;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print entries when a
// comparison fails, so it has to stay in the same namespace as Recorded.
std::ostream& operator<<(std::ostream& out, const Recorded& r) {
    const RecordedTag* known = findRecordedTag(r.ifdId, r.tag);
    out << "{ifd " << r.ifdId << ", tag " << r.tag << " " << (known != nullptr ? known->name : "(not in the table)")
        << ", type " << r.type << ", count " << r.count << ",";
    // The cast makes the stream print a number; a uint8_t would come out as a character.
    for (std::uint8_t b : r.value) out << ' ' << static_cast<int>(b);
    return out << '}';
}

// The entries in the order they were recorded, oldest first.
std::vector<Recorded> recorded(const TagList& tags) {
    std::vector<Recorded> result;
    for (const TagEntry* e = tags.head(); e != nullptr; e = e->next.get()) {
        // The bytes are copied, so a result taken before a later recording step stays as it was.
        // The orientation test relies on this.
        result.push_back({e->ifdId, e->tag, e->type, e->count, Bytes(e->value.get(), e->value.get() + e->valueSize)});
    }
    // The list runs from the newest entry to the oldest, hence the reversal.
    std::reverse(result.begin(), result.end());
    return result;
}

// Appends the NUL because ASCII counts include it: "tavin" has 5 characters and is recorded with
// count 6.
Bytes text(const std::string& s) {
    Bytes bytes(s.begin(), s.end());
    bytes.push_back(0);
    return bytes;
}

// Built by shifts, so the expected bytes do not depend on the host's byte order: 300 (0x012C)
// gives 2C 01.
Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)}; }
Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>((v >> 8) & 0xFF),
            static_cast<std::uint8_t>((v >> 16) & 0xFF), static_cast<std::uint8_t>(v >> 24)};
}
// Eight bytes, numerator first: 300/1 gives 2C 01 00 00 01 00 00 00.
Bytes rational(std::uint32_t numerator, std::uint32_t denominator) {
    Bytes bytes = le32(numerator);
    const Bytes d = le32(denominator);
    bytes.insert(bytes.end(), d.begin(), d.end());
    return bytes;
}

TEST(FormatExifDateTime, FixedWidthFieldsAndNul) {
    struct Case {
        LocalTime time;
        const char* expected;
    };
    const Case cases[] = {
        {{2004, 3, 7, 9, 5, 2}, "2004:03:07 09:05:02"},
        {{1999, 12, 31, 23, 59, 59}, "1999:12:31 23:59:59"},
        {{987, 1, 1, 0, 0, 0}, " 987:01:01 00:00:00"},  // the year is padded with spaces
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The text takes 19 characters and a NUL, 20 bytes in all. The other 12 start as zero and
        // are compared too, so a nonzero byte written after the text shows.
        char area[32] = {};
        formatExifDateTime(c.time, area);
        EXPECT_EQ(Bytes(area, area + 32), [&] {
            Bytes bytes = text(c.expected);
            bytes.resize(32, 0);
            return bytes;
        }());
    }
}

TEST(RecordBaseTags, EntriesInRecordingOrderAndQualities) {
    const test::TestPlatform platform;  // 2004-03-07 09:05:02
    std::unique_ptr<ExifBuilder> builder = CreateBuilder();
    ExifJob& job = *builder->job;
    RecordBaseParameters(*builder, platform, "tavin", 85);

    const Bytes date = text("2004:03:07 09:05:02");
    // The order of the rows is part of the expectation. The directory pointer and the two JPEG
    // interchange entries hold 0 at this point, and the date appears three times with the same
    // text.
    const std::vector<Recorded> expected = {
        entry(kExifIfdPointerTag, kLong, 1, le32(0)),
        entry(kYCbCrPositioningTag, kShort, 1, le16(2)),
        entry(kOrientationTag, kShort, 1, le16(1)),
        entry(kDateTimeTag, kAscii, 20, date),
        entry(kResolutionUnitTag, kShort, 1, le16(2)),
        entry(kSoftwareTag, kAscii, 6, text("tavin")),
        entry(kMakeTag, kAscii, 18, text("TAMIR VARNO CORP.")),
        entry(kModelTag, kAscii, 14, text("VARNO scanner")),
        entry(kImageDescriptionTag, kAscii, 20, text("VARNO scanner image")),
        entry(kColorSpaceTag, kShort, 1, le16(1)),
        entry(kMakerNoteTag, kUndefined, 4, {0x20, 0x20, 0x20, 0x20}),
        entry(kDateTimeDigitizedTag, kAscii, 20, date),
        entry(kDateTimeOriginalTag, kAscii, 20, date),
        entry(kExifVersionTag, kUndefined, 4, {0x30, 0x32, 0x31, 0x30}),
        entry(kComponentsConfigurationTag, kUndefined, 4, {1, 2, 3, 0}),
        entry(kFlashpixVersionTag, kUndefined, 4, {0x30, 0x31, 0x30, 0x30}),
        entry(kCompressionTag, kShort, 1, le16(6)),
        entry(kJpegInterchangeFormatLengthTag, kLong, 1, le32(0)),
        entry(kJpegInterchangeFormatTag, kLong, 1, le32(0)),
        entry(kIfd1ResolutionUnitTag, kShort, 1, le16(2)),
    };
    EXPECT_EQ(recorded(job.imageSpec->tags), expected);
    EXPECT_EQ(job.imageSpec->quality, 85);
    // The single quality argument has to reach both the main image and the thumbnail.
    EXPECT_EQ(job.imageSpec->thumbQuality, 85);
}

// A missing name and an empty one both give a lone NUL with count 1. Longer names are cut to 31
// characters so that the NUL still fits in 32 bytes.
TEST(RecordBaseTags, SoftwareName) {
    struct Case {
        const char* name;
        const char* software;
        std::uint32_t count;
        std::uint32_t entrySize;  // inline up to 3 characters
    };
    const std::string twelve = "Scan Pro 7.1";
    const std::string thirtyOne(31, 'w');
    const std::string forty(40, 'x');
    // The entry size is 12 plus the value's bytes, rounded up to even, once they exceed 4. Twelve
    // characters make 13 bytes, padded to 14, so 26; 31 characters make 32 bytes, so 44.
    const Case cases[] = {
        {"none", nullptr, 1, 12},
        {"empty", "", 1, 12},
        {"3 characters", "abc", 4, 12},
        {"12 characters", twelve.c_str(), 13, 26},
        {"31 characters", thirtyOne.c_str(), 32, 44},
        {"longer than the area", forty.c_str(), 32, 44},
    };
    const test::TestPlatform platform;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TagList tags;
        recordBaseTags(tags, platform.localTime(), c.software);
        const TagEntry* software = nullptr;
        for (const TagEntry* e = tags.head(); e != nullptr; e = e->next.get()) {
            if (e->ifdId == kSoftwareTag.ifd && e->tag == kSoftwareTag.number) software = e;
        }
        // An assertion that stops the test, since the pointer is dereferenced below.
        ASSERT_NE(software, nullptr);
        EXPECT_EQ(software->type, kAscii);
        EXPECT_EQ(software->count, c.count);
        // The null check has to come first, because a std::string must not be built from a null
        // pointer. For names of up to 31 characters substr changes nothing.
        Bytes expected = text(c.software == nullptr ? "" : std::string(c.software).substr(0, 31));
        EXPECT_EQ(Bytes(software->value.get(), software->value.get() + software->valueSize), expected);
        EXPECT_EQ(TagList::entrySize(*software), c.entrySize);
    }
}

TEST(RecordImageTags, EntriesInRecordingOrder) {
    struct Case {
        std::uint32_t width, height;
        std::uint32_t xNumerator, xDenominator, yNumerator, yDenominator;
        Bytes thumbnail;  // kThumbnailGeometryTag
    };
    // Bytes 2 to 5 of the thumbnail value are two little-endian 16-bit sizes. The longer side
    // becomes 160 and the other follows the ratio: 640 x 800 gives 128 x 160, and 3000 x 2000
    // gives 160 x 107 (from 106.67). For 10000 x 10 the height would be 0.16 and is held at 1.
    const Case cases[] = {
        {640, 800, 300, 1, 300, 1, {0x01, 0x00, 0x80, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {3000, 2000, 400, 3, 600, 7, {0x01, 0x00, 0xA0, 0x00, 0x6B, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // A sliver still gets a thumbnail row.
        {10000, 10, 72, 1, 72, 1, {0x01, 0x00, 0xA0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        TagList tags;
        recordImageTags(tags, c.width, c.height, c.xNumerator, c.xDenominator, c.yNumerator,
                        c.yDenominator);
        // Width and height are each recorded under two tags. The source resolution goes to one
        // directory only; the IFD1 entries stay 72/1 whatever the source has. The 400/3 and 600/7
        // case would reveal swapped axes.
        const std::vector<Recorded> expected = {
            entry(kPixelXDimensionTag, kLong, 1, le32(c.width)),
            entry(kSourceWidthTag, kLong, 1, le32(c.width)),
            entry(kPixelYDimensionTag, kLong, 1, le32(c.height)),
            entry(kSourceHeightTag, kLong, 1, le32(c.height)),
            entry(kThumbnailGeometryTag, kUndefined, 10, c.thumbnail),
            entry(kXResolutionTag, kRational, 1, rational(c.xNumerator, c.xDenominator)),
            entry(kIfd1XResolutionTag, kRational, 1, rational(72, 1)),
            entry(kYResolutionTag, kRational, 1, rational(c.yNumerator, c.yDenominator)),
            entry(kIfd1YResolutionTag, kRational, 1, rational(72, 1)),
        };
        EXPECT_EQ(recorded(tags), expected);
    }
}

// The source's orientation takes the place of the base tags' top left: one
// Orientation entry, where the base tags put it, with the new value; a
// store without one gets it.
TEST(RecordOrientation, ReplacesTheBaseValue) {
    const test::TestPlatform platform;
    const std::uint16_t orientations[] = {1, 3, 6, 8};
    for (const std::uint16_t orientation : orientations) {
        SCOPED_TRACE(testing::Message() << "orientation " << orientation);
        TagList tags;
        recordBaseTags(tags, platform.localTime(), "tavin");
        // Taken before the replacement and then patched in place, so the comparison also proves
        // that no other entry moved or changed.
        std::vector<Recorded> expected = recorded(tags);
        for (Recorded& r : expected) {
            if (r.ifdId == kOrientationTag.ifd && r.tag == kOrientationTag.number) r.value = le16(orientation);
        }
        recordOrientation(tags, orientation);
        EXPECT_EQ(recorded(tags), expected);

        // With nothing to replace, the entry has to be added with its full type and count.
        TagList alone;
        recordOrientation(alone, orientation);
        EXPECT_EQ(recorded(alone), (std::vector<Recorded>{entry(kOrientationTag, kShort, 1, le16(orientation))}));
    }
}

// After the three recording steps and the source's orientation the store
// holds every row of the table once, with the table's type, and nothing else: a row added without
// recording it, or a tag recorded without a row, shows here.
TEST(RecordedTagSet, AllThreeStepsRecordExactlyTheTable) {
    const test::TestPlatform platform;
    TagList tags;
    recordBaseTags(tags, platform.localTime(), "tavin");
    recordTonveraBlock(tags, 2);
    recordImageTags(tags, 640, 800, 300, 1, 300, 1);
    // Has to replace the base orientation and not add to it; a second entry would give one row
    // more than the table has.
    recordOrientation(tags, 6);

    std::vector<std::string> recordedRows;
    for (const Recorded& r : recorded(tags)) {
        recordedRows.push_back((testing::Message() << "ifd " << r.ifdId << " tag " << r.tag << " type " << r.type).GetString());
    }
    std::vector<std::string> tableRows;
    for (const RecordedTag& tag : kRecordedTags) {
        tableRows.push_back((testing::Message() << "ifd " << tag.ifd << " tag " << tag.number << " type " << tag.type).GetString());
    }
    // The table's order differs from the recording order, so both sides are sorted. Duplicates
    // survive sorting, which is how a tag recorded twice shows.
    std::sort(recordedRows.begin(), recordedRows.end());
    std::sort(tableRows.begin(), tableRows.end());
    EXPECT_EQ(recordedRows, tableRows);
}

}  // namespace
}  // namespace tavin
