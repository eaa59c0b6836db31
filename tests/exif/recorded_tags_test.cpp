#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conversion/records.h"
#include "exif/recorded_tags.h"
#include "exif/tag_store.h"
#include "support/test_support.h"

namespace tavin {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Recorded {
    std::uint16_t ifdId;
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    Bytes value;
};

bool operator==(const Recorded& a, const Recorded& b) {
    return a.ifdId == b.ifdId && a.tag == b.tag && a.type == b.type && a.count == b.count && a.value == b.value;
}

std::ostream& operator<<(std::ostream& out, const Recorded& r) {
    out << "{ifd " << r.ifdId << ", tag " << r.tag << ", type " << r.type << ", count " << r.count << ",";
    for (std::uint8_t b : r.value) out << ' ' << static_cast<int>(b);
    return out << '}';
}

// The entries in the order they were recorded, oldest first.
std::vector<Recorded> recorded(const TagList& tags) {
    std::vector<Recorded> result;
    for (const TagEntry* e = tags.head(); e != nullptr; e = e->next.get()) {
        result.push_back({e->ifdId, e->tag, e->type, e->count, Bytes(e->value.get(), e->value.get() + e->valueSize)});
    }
    std::reverse(result.begin(), result.end());
    return result;
}

Bytes text(const std::string& s) {
    Bytes bytes(s.begin(), s.end());
    bytes.push_back(0);
    return bytes;
}

Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)}; }
Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>((v >> 8) & 0xFF),
            static_cast<std::uint8_t>((v >> 16) & 0xFF), static_cast<std::uint8_t>(v >> 24)};
}
Bytes rational(std::uint32_t numerator, std::uint32_t denominator) {
    Bytes bytes = le32(numerator);
    const Bytes d = le32(denominator);
    bytes.insert(bytes.end(), d.begin(), d.end());
    return bytes;
}

std::unique_ptr<ExifBuilder> makeBuilder() {
    std::unique_ptr<ExifBuilder> builder;
    EXPECT_EQ(CreateBuilder(&builder), kOk);
    return builder;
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
    std::unique_ptr<ExifBuilder> builder = makeBuilder();
    ExifJob& job = *builder->job;
    recordBaseTags(job, platform, "tavin", 85);

    const Bytes date = text("2004:03:07 09:05:02");
    const std::vector<Recorded> expected = {
        {kIfd0, 34665, kLong, 1, le32(0)},
        {kIfd0, 531, kShort, 1, le16(2)},
        {kIfd0, 274, kShort, 1, le16(1)},
        {kIfd0, 306, kAscii, 20, date},
        {kIfd0, 296, kShort, 1, le16(2)},
        {kIfd0, 305, kAscii, 6, text("tavin")},
        {kIfd0, 271, kAscii, 18, text("TAMIR VARNO CORP.")},
        {kIfd0, 272, kAscii, 14, text("VARNO scanner")},
        {kIfd0, 270, kAscii, 20, text("VARNO scanner image")},
        {kExifIfd, 40961, kShort, 1, le16(1)},
        {kExifIfd, 37500, kUndefined, 4, {0x20, 0x20, 0x20, 0x20}},
        {kExifIfd, 36868, kAscii, 20, date},
        {kExifIfd, 36867, kAscii, 20, date},
        {kExifIfd, 36864, kUndefined, 4, {0x30, 0x32, 0x31, 0x30}},
        {kExifIfd, 37121, kUndefined, 4, {1, 2, 3, 0}},
        {kExifIfd, 40960, kUndefined, 4, {0x30, 0x31, 0x30, 0x30}},
        {kIfd1, 259, kShort, 1, le16(6)},
        {kIfd1, 514, kLong, 1, le32(0)},
        {kIfd1, 513, kLong, 1, le32(0)},
        {kIfd1, 296, kShort, 1, le16(2)},
    };
    EXPECT_EQ(recorded(job.imageSpec->tags), expected);
    EXPECT_EQ(job.byteOrderMark, 0x4949);
    EXPECT_EQ(job.imageSpec->quality, 85);
    EXPECT_EQ(job.imageSpec->thumbQuality, 85);
}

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
        std::unique_ptr<ExifBuilder> builder = makeBuilder();
        recordBaseTags(*builder->job, platform, c.software, 50);
        const TagList& tags = builder->job->imageSpec->tags;
        const TagEntry* software = nullptr;
        for (const TagEntry* e = tags.head(); e != nullptr; e = e->next.get()) {
            if (e->ifdId == kIfd0 && e->tag == 305) software = e;
        }
        ASSERT_NE(software, nullptr);
        EXPECT_EQ(software->type, kAscii);
        EXPECT_EQ(software->count, c.count);
        Bytes expected = text(c.software == nullptr ? "" : std::string(c.software).substr(0, 31));
        EXPECT_EQ(Bytes(software->value.get(), software->value.get() + software->valueSize), expected);
        EXPECT_EQ(TagList::entrySize(*software), c.entrySize);
    }
}

TEST(RecordImageTags, EntriesInRecordingOrder) {
    struct Case {
        std::uint32_t width, height;
        std::uint32_t xNumerator, xDenominator, yNumerator, yDenominator;
        Bytes thumbnail;  // maker-note tag 3328
    };
    const Case cases[] = {
        {640, 800, 300, 1, 300, 1, {0x01, 0x00, 0x80, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {3000, 2000, 400, 3, 600, 7, {0x01, 0x00, 0xA0, 0x00, 0x6B, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // A sliver still gets a thumbnail row.
        {10000, 10, 72, 1, 72, 1, {0x01, 0x00, 0xA0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        std::unique_ptr<ExifBuilder> builder = makeBuilder();
        recordImageTags(*builder->job->imageSpec, c.width, c.height, c.xNumerator, c.xDenominator, c.yNumerator,
                        c.yDenominator);
        const std::vector<Recorded> expected = {
            {kExifIfd, 40962, kLong, 1, le32(c.width)},
            {kMakerNoteIfd, 523, kLong, 1, le32(c.width)},
            {kExifIfd, 40963, kLong, 1, le32(c.height)},
            {kMakerNoteIfd, 524, kLong, 1, le32(c.height)},
            {kMakerNoteIfd, 3328, kUndefined, 10, c.thumbnail},
            {kIfd0, 282, kRational, 1, rational(c.xNumerator, c.xDenominator)},
            {kIfd1, 282, kRational, 1, rational(72, 1)},
            {kIfd0, 283, kRational, 1, rational(c.yNumerator, c.yDenominator)},
            {kIfd1, 283, kRational, 1, rational(72, 1)},
        };
        EXPECT_EQ(recorded(builder->job->imageSpec->tags), expected);
    }
}

}  // namespace
}  // namespace tavin
