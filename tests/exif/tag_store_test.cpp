/*
 * Checks TagList, the store behind the Exif directories: how large each entry and directory is
 * predicted to be, what bytes are written, and how entries are replaced, removed and freed. One
 * list holds the entries of several directories, newest first, and most calls pick out one
 * directory by its id. The sizes and the writer have to agree, because callers allocate from
 * ifdSize and then let writeEntries fill the buffers; writeIfd ties the two together. Values and
 * offsets are expected in little-endian order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "exif/tag_store.h"

namespace tavin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One entry to add and its expected size: the 12-byte directory entry plus any bytes stored
// outside it.
struct SizeCase {
    const char* name;
    std::uint16_t tag;
    std::uint16_t type;
    std::uint16_t count;
    std::uint32_t entrySize;
};

// A value of up to 4 bytes sits inside the 12-byte entry; a larger one adds its length, rounded up
// to even. ASCII 5 gives 12 + 6 = 18 and LONG 3 would give 12 + 12 = 24, as SLONG 3 does. BYTE and
// SBYTE stay at 12 for the count of 9 used here, and so does the MakerNote tag with count 112,
// where another tag of the same type and count takes 124.
TEST(TagStoreEntrySize, InlineOrOutOfLineByTypeAndCount) {
    const SizeCase cases[] = {
        {"BYTE of any count", 1, kByte, 9, 12},
        {"SBYTE of any count", 1, kSByte, 9, 12},
        {"ASCII 4 bytes", 1, kAscii, 4, 12},
        {"ASCII 5 bytes", 1, kAscii, 5, 18},
        {"ASCII 20 bytes", 1, kAscii, 20, 32},
        {"UNDEFINED 4", 1, kUndefined, 4, 12},
        {"UNDEFINED 10", 1, kUndefined, 10, 22},
        {"UNDEFINED 82", 1, kUndefined, 82, 94},
        {"SHORT 1", 1, kShort, 1, 12},
        {"SHORT 2", 1, kShort, 2, 12},
        {"SHORT 3", 1, kShort, 3, 18},
        {"SSHORT 3", 1, kSShort, 3, 18},
        {"LONG 1", 1, kLong, 1, 12},
        {"LONG 2", 1, kLong, 2, 20},
        {"FLOAT 1", 1, kFloat, 1, 12},
        {"SLONG 3", 1, kSLong, 3, 24},
        {"RATIONAL 1", 1, kRational, 1, 20},
        {"SRATIONAL 2", 1, kSRational, 2, 28},
        {"DOUBLE 1", 1, kDouble, 1, 20},
        {"MakerNote of 112 bytes", kMakerNoteTag.number, kUndefined, 112, 12},
        {"UNDEFINED 112 under another tag", 37501, kUndefined, 112, 124},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight bytes per element covers the widest types here, RATIONAL and DOUBLE, so the source
        // is long enough for each case.
        const Bytes value(8u * c.count, 0x5A);
        TagList tags;
        tags.addTag(kIfd0, c.tag, value.data(), c.type, c.count);
        ASSERT_NE(tags.head(), nullptr);
        EXPECT_EQ(TagList::entrySize(*tags.head()), c.entrySize);
        // A directory with entries adds a frame of 6 bytes to their sizes.
        EXPECT_EQ(tags.ifdSize(kIfd0), c.entrySize + 6);
    }
}

// Entry and data areas with a sentinel beyond their ends, so a write past
// the predicted length shows.
struct Written {
    // Twelve bytes per entry. The sentinels are already cut off in both vectors.
    Bytes entries;
    Bytes data;
};

// Needs a directory with at least one entry: ifdSize is 0 for an empty one, and the unsigned
// subtraction below would wrap. headerBytes is the part of ifdSize that is neither entry nor data:
// 6, or 14 for the maker note directory.
Written writeIfd(const TagList& tags, std::uint16_t ifdId, std::uint32_t dataOffset, std::size_t headerBytes = 6) {
    const std::size_t count = tags.countTags(ifdId);
    // With the eight entries of the sorting test this is 122 - 6 - 96 = 20 bytes.
    const std::size_t dataLength = tags.ifdSize(ifdId) - headerBytes - 12 * count;
    Bytes entries(12 * count + 4, 0xEE);
    Bytes data(dataLength + 4, 0xEE);
    // The usable part starts as zero, so a byte the writer leaves alone compares as 0, while the
    // last four keep 0xEE.
    std::fill(entries.begin(), entries.end() - 4, 0);
    std::fill(data.begin(), data.end() - 4, 0);
    tags.writeEntries(ifdId, entries.data(), data.data(), dataOffset);
    EXPECT_EQ(Bytes(entries.end() - 4, entries.end()), Bytes(4, 0xEE)) << "entries overrun";
    EXPECT_EQ(Bytes(data.end() - 4, data.end()), Bytes(4, 0xEE)) << "data overrun";
    entries.resize(entries.size() - 4);
    data.resize(data.size() - 4);
    return {entries, data};
}

TEST(TagStoreWriteEntries, SortedEntriesAndPaddedDataArea) {
    TagList tags;
    // Recorded out of order, with entries of other IFDs in between.
    const std::uint8_t rational[8] = {0x2C, 0x01, 0, 0, 0x01, 0, 0, 0};  // 300/1
    const std::uint8_t shorts[6] = {1, 0, 2, 0, 3, 0};
    const std::uint8_t twoShorts[4] = {0x34, 0x12, 0x78, 0x56};
    const std::uint8_t oneShort[2] = {0x02, 0x00};
    const std::uint8_t oneLong[4] = {0x78, 0x56, 0x34, 0x12};
    // Count 5 takes in the literal's own NUL. The entries for the other directories must show up
    // neither in the count nor in the written bytes.
    tags.addTag(kIfd0, 306, "abcd", kAscii, 5);
    tags.addTag(kExifIfd, 1, "zz", kAscii, 3);
    tags.addTag(kIfd0, 282, rational, kRational, 1);
    tags.addTag(kIfd0, 270, "ab", kAscii, 3);
    tags.addTag(kIfd0, 301, shorts, kShort, 3);
    tags.addTag(kIfd0, 296, oneShort, kShort, 1);
    tags.addTag(kIfd1, 2, oneLong, kLong, 1);
    tags.addTag(kIfd0, 290, twoShorts, kShort, 2);
    tags.addTag(kIfd0, 513, oneLong, kLong, 1);
    tags.addTag(kIfd0, 700, "xyz", kUndefined, 3);

    EXPECT_EQ(tags.countTags(kIfd0), 8);
    // 8 entries, 8 + 6 + (5 + 1) out-of-line bytes, the frame of 6.
    ASSERT_EQ(tags.ifdSize(kIfd0), 8u * 12 + 20 + 6);

    const Written written = writeIfd(tags, kIfd0, 0x100);
    // Entries come out in ascending tag order. Out-of-line values are laid down in that same
    // order, not as recorded, and each offset is dataOffset plus the position in the data area:
    // 0x100, then 0x108 after 8 bytes, then 0x10E after 6 more.
    const Bytes entries = {
        0x0E, 0x01, 2, 0, 3, 0, 0, 0, 'a', 'b', 0, 0,              // 270 ASCII 3, inline
        0x1A, 0x01, 5, 0, 1, 0, 0, 0, 0x00, 0x01, 0, 0,            // 282 RATIONAL at 0x100
        0x22, 0x01, 3, 0, 2, 0, 0, 0, 0x34, 0x12, 0x78, 0x56,      // 290 two SHORTs inline
        0x28, 0x01, 3, 0, 1, 0, 0, 0, 0x02, 0x00, 0, 0,            // 296 SHORT in bytes 8-9
        0x2D, 0x01, 3, 0, 3, 0, 0, 0, 0x08, 0x01, 0, 0,            // 301 three SHORTs at 0x108
        0x32, 0x01, 2, 0, 5, 0, 0, 0, 0x0E, 0x01, 0, 0,            // 306 ASCII 5 at 0x10E
        0x01, 0x02, 4, 0, 1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12,      // 513 LONG inline
        0xBC, 0x02, 7, 0, 3, 0, 0, 0, 'x', 'y', 'z', 0,            // 700 UNDEFINED 3 inline
    };
    const Bytes data = {
        0x2C, 0x01, 0, 0, 0x01, 0, 0, 0,  // numerator, then denominator
        1, 0, 2, 0, 3, 0,                 //
        'a', 'b', 'c', 'd', 0, 0,         // NUL, then the pad byte
    };
    EXPECT_EQ(written.entries, entries);
    EXPECT_EQ(written.data, data);
}

// Tag 10 is recorded second but written first, at offset 40. Its 7 bytes are padded to 8, so tag
// 20 starts at 48; that value's 5 bytes are padded to 6.
TEST(TagStoreWriteEntries, OddValueIsPaddedBeforeTheNext) {
    TagList tags;
    tags.addTag(kExifIfd, 20, "01234", kUndefined, 5);
    tags.addTag(kExifIfd, 10, "abcdefg", kAscii, 7);
    ASSERT_EQ(tags.ifdSize(kExifIfd), 2u * 12 + 8 + 6 + 6);
    const Written written = writeIfd(tags, kExifIfd, 40);
    // The offset fills bytes 8 to 11 of an entry, so the second entry has it at 12 + 8 = 20.
    EXPECT_EQ(Bytes(written.entries.begin() + 8, written.entries.begin() + 12), (Bytes{40, 0, 0, 0}));
    EXPECT_EQ(Bytes(written.entries.begin() + 20, written.entries.begin() + 24), (Bytes{48, 0, 0, 0}));
    EXPECT_EQ(written.data, (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 0, '0', '1', '2', '3', '4', 0}));
}

// An empty directory has size 0, without even the frame. The buffers are passed directly and
// filled with 0xEE, so a single written byte would show.
TEST(TagStoreWriteEntries, EmptyIfdWritesNothing) {
    TagList tags;
    tags.addTag(kIfd0, 1, "a", kAscii, 2);
    EXPECT_EQ(tags.countTags(kIfd1), 0);
    EXPECT_EQ(tags.ifdSize(kIfd1), 0u);
    std::uint8_t entries[16];
    std::uint8_t data[16];
    std::memset(entries, 0xEE, sizeof entries);
    std::memset(data, 0xEE, sizeof data);
    tags.writeEntries(kIfd1, entries, data, 0);
    EXPECT_EQ(Bytes(entries, entries + 16), Bytes(16, 0xEE));
    EXPECT_EQ(Bytes(data, data + 16), Bytes(16, 0xEE));
}

// Adding a tag again keeps the older entry, so IFD0 holds the tag twice here. Replacing stops at
// the newest match and returns 1; the older duplicate and the IFD1 entry keep their zeros.
TEST(TagStoreReplace, NewestEntryOfTheTagOnly) {
    TagList tags;
    const std::uint8_t zero[4] = {};
    const std::uint16_t tag = kJpegInterchangeFormatTag.number;
    tags.addTag(kIfd0, tag, zero, kLong, 1);
    tags.addTag(kIfd1, tag, zero, kLong, 1);  // same tag, other IFD
    tags.addTag(kIfd0, tag, zero, kLong, 1);
    const std::uint8_t value[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(tags.replaceValue(kIfd0, tag, value, 4), 1);

    std::vector<Bytes> ifd0Values;
    for (const TagEntry* entry = tags.head(); entry != nullptr; entry = entry->next.get()) {
        if (entry->ifdId == kIfd0) ifd0Values.emplace_back(entry->value.get(), entry->value.get() + 4);
        if (entry->ifdId == kIfd1) {
            EXPECT_EQ(Bytes(entry->value.get(), entry->value.get() + 4), Bytes(4, 0));
        }
    }
    ASSERT_EQ(ifd0Values.size(), 2u);
    EXPECT_EQ(ifd0Values[0], (Bytes{0x11, 0x22, 0x33, 0x44}));  // newest
    EXPECT_EQ(ifd0Values[1], Bytes(4, 0));
}

// Three ways to miss: a tag that was not recorded, a recorded tag looked up in another directory,
// and a MakerNote that does not exist. Each returns 0 and leaves value and count alone.
TEST(TagStoreReplace, MissingTagChangesNothing) {
    TagList tags;
    const std::uint8_t zero[4] = {};
    tags.addTag(kIfd0, kJpegInterchangeFormatTag.number, zero, kLong, 1);
    const std::uint8_t value[4] = {1, 2, 3, 4};
    EXPECT_EQ(tags.replaceValue(kIfd0, kJpegInterchangeFormatLengthTag.number, value, 4), 0);
    EXPECT_EQ(tags.replaceValue(kIfd1, kJpegInterchangeFormatTag.number, value, 4), 0);
    EXPECT_EQ(tags.replaceValueAndCount(kExifIfd, kMakerNoteTag.number, value, 4, 99), 0);
    EXPECT_EQ(Bytes(tags.head()->value.get(), tags.head()->value.get() + 4), Bytes(4, 0));
    EXPECT_EQ(tags.head()->count, 1u);
}

// The count grows from 4 to 112 while the stored value stays 4 bytes, now an offset. Sizing this
// tag by its count would reserve 112 bytes of data that the entry does not own, so both entries
// have to stay at 12 and the data area empty.
TEST(TagStoreReplace, MakerNoteKeepsItsOffsetInlineAfterItsCountGrows) {
    TagList tags;
    tags.addTag(kExifIfd, kMakerNoteTag.number, "    ", kUndefined, 4);
    tags.addTag(kExifIfd, kColorSpaceTag.number, "\x01\x00", kShort, 1);
    const std::uint8_t offset[4] = {0xB8, 0x01, 0, 0};  // 440
    EXPECT_EQ(tags.replaceValueAndCount(kExifIfd, kMakerNoteTag.number, offset, 4, 112), 1);
    EXPECT_EQ(tags.ifdSize(kExifIfd), 2u * 12 + 6);

    const Written written = writeIfd(tags, kExifIfd, 0);
    EXPECT_TRUE(written.data.empty());
    // Tag 0x927C, type 7, count 112, and the offset 440 (0x01B8) copied into the value field as it
    // is.
    EXPECT_EQ(Bytes(written.entries.begin(), written.entries.begin() + 12),
              (Bytes{0x7C, 0x92, 7, 0, 112, 0, 0, 0, 0xB8, 0x01, 0, 0}));
}

// The maker note directory counts 14 bytes besides its entries where others count 6: 12 for the
// LONG, 12 + 10 for the 10-byte value and 14 make 48. The call below therefore passes 14 and gets
// a data area of 48 - 14 - 24 = 10 bytes.
TEST(TagStoreIfdSize, MakerNoteIfdCountsItsHeader) {
    TagList tags;
    const std::uint8_t value[10] = {};
    tags.addTag(kMakerNoteIfd, kSourceWidthTag.number, value, kLong, 1);
    tags.addTag(kMakerNoteIfd, kThumbnailGeometryTag.number, value, kUndefined, 10);
    tags.addTag(kIfd0, kSourceWidthTag.number, value, kLong, 1);
    EXPECT_EQ(tags.ifdSize(kMakerNoteIfd), 12u + 22 + 14);
    EXPECT_EQ(tags.ifdSize(kIfd0), 12u + 6);
    // The data area is what the sizes say once the header is taken off.
    writeIfd(tags, kMakerNoteIfd, 0, 14);
}

// Newest first, so tags added as 1, 2 come back as 2, 1.
std::vector<std::uint16_t> tagsFromHead(const TagList& tags) {
    std::vector<std::uint16_t> result;
    for (const TagEntry* entry = tags.head(); entry != nullptr; entry = entry->next.get()) {
        result.push_back(entry->tag);
    }
    return result;
}

// Removal goes from the head down to the mark, whatever directory the entries belong to. With the
// head as mark nothing is newer and nothing goes; with null there is no entry to stop at, so the
// list is emptied.
TEST(TagStoreRemoveNewerThan, KeepsTheMarkAndOlder) {
    TagList tags;
    const std::uint8_t value[4] = {};
    tags.addTag(kIfd0, 1, value, kLong, 1);
    tags.addTag(kIfd0, 2, value, kLong, 1);
    // A plain pointer into the list. It has to stay valid while newer entries are put in front of
    // it.
    const TagEntry* mark = tags.head();
    tags.addTag(kIfd0, 3, value, kLong, 1);
    tags.addTag(kExifIfd, 4, value, kLong, 1);

    tags.removeNewerThan(mark);
    EXPECT_EQ(tagsFromHead(tags), (std::vector<std::uint16_t>{2, 1}));
    tags.removeNewerThan(tags.head());
    EXPECT_EQ(tagsFromHead(tags), (std::vector<std::uint16_t>{2, 1}));
    tags.removeNewerThan(nullptr);
    EXPECT_EQ(tags.head(), nullptr);
    EXPECT_EQ(tags.ifdSize(kIfd0), 0u);
}

TEST(TagStoreDestroy, LongListIsFreedWithoutDeepRecursion) {
    // Deep enough that freeing through nested destructors would overflow
    // a default stack.
    TagList tags;
    const std::uint8_t value[4] = {};
    // Repeated tags are kept as separate entries, so this builds a chain of a million links.
    for (int i = 0; i < 1000000; ++i) tags.addTag(kIfd0, 1, value, kLong, 1);
    tags.destroyTagList();
    // After destroyTagList the object is an ordinary empty list that can still be queried.
    EXPECT_EQ(tags.head(), nullptr);
    EXPECT_EQ(tags.countTags(kIfd0), 0);
}

}  // namespace
}  // namespace tavin
