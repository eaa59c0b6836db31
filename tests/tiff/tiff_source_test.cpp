/*
 * Checks the TIFF reader at three depths: byte assembly, single directory entries handed to
 * decodeEntry, and whole files taken from opening to the finished layout. The larger tests are
 * tables of cases; a loop turns each case into bytes, writes them to a scratch file, runs the
 * reader and compares the statuses of its steps, then the layout if that step succeeded. Values
 * that depend on byte order are encoded both ways and must decode to the same result. The
 * remaining tests call the source directly to pin its state: openSource comes first, findEntry
 * finds nothing until readDirectory has succeeded, and releaseSource empties the table again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
#else
#include <sys/stat.h>
#endif

#include "support/test_support.h"
#include "tiff/tiff_source.h"
#include "tiff_cases.h"

namespace tavin {
namespace {

using test::Entry;
using test::forcedEntry;
using test::kAscii;
using test::kByte;
using test::kLong;
using test::kNotRun;
using test::kRational;
using test::kShort;
using test::kUndefined;
using test::Outcome;
using test::plus;
using test::standardEntries;
using test::with;
using test::without;

// What getLayout should report, with the strip arrays as vectors whose length also gives the
// expected strip count. The last two members have defaults, so a case can stop after the
// resolutions and still expect unreversed bits and orientation 1.
struct Layout {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint32_t> stripOffsets;
    std::uint32_t rowsPerStrip;
    std::vector<std::uint32_t> stripByteCounts;
    std::uint32_t xNumerator;
    std::uint32_t xDenominator;
    std::uint32_t yNumerator;
    std::uint32_t yDenominator;
    bool bitsReversed = false;
    std::uint16_t orientation = 1;
};

// Four by three pixels of three one-byte samples are 36 bytes, held in a single strip at offset 8,
// directly behind the 8-byte header.
const Layout kStandardLayout{4, 3, {8}, 3, {36}, 300, 1, 300, 1};

// Compares field by field, so that one failure does not hide the others. The three ASSERTs are the
// exception: the vectors further down are built from raw pointers and stripCount, and must not be
// formed from a null pointer or a wrong count. An ASSERT leaves only this helper; the calling test
// goes on to its next case.
void expectLayout(const TiffLayout& actual, const Layout& expected) {
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    ASSERT_EQ(actual.stripCount, expected.stripOffsets.size());
    // Both arrays must exist even when no strip holds rows: the RowsPerStrip 0 case expects a
    // count of 0 and still passes through here.
    ASSERT_TRUE(actual.stripOffsets);
    ASSERT_TRUE(actual.stripByteCounts);
    EXPECT_EQ(std::vector<std::uint32_t>(actual.stripOffsets.get(), actual.stripOffsets.get() + actual.stripCount),
              expected.stripOffsets);
    EXPECT_EQ(std::vector<std::uint32_t>(actual.stripByteCounts.get(),
                                         actual.stripByteCounts.get() + actual.stripCount),
              expected.stripByteCounts);
    EXPECT_EQ(actual.rowsPerStrip, expected.rowsPerStrip);
    EXPECT_EQ(actual.xResolutionNumerator, expected.xNumerator);
    EXPECT_EQ(actual.xResolutionDenominator, expected.xDenominator);
    EXPECT_EQ(actual.yResolutionNumerator, expected.yNumerator);
    EXPECT_EQ(actual.yResolutionDenominator, expected.yDenominator);
    EXPECT_EQ(actual.bitsReversed, expected.bitsReversed);
    EXPECT_EQ(actual.orientation, expected.orientation);
}

// The standard layout with the given orientation.
Layout turned(std::uint16_t orientation) {
    Layout layout = kStandardLayout;
    layout.orientation = orientation;
    return layout;
}

// Compares the described forms of both outcomes, so one failure shows the statuses of all steps
// and not just the first that differs.
void expectOutcome(const Outcome& actual, const Outcome& expected) {
    EXPECT_EQ(test::describe(actual), test::describe(expected));
}

// Moves the first entry with the given tag to either end of the list and keeps the order of the
// rest. The tag must be present, since the search result is used unchecked. The list comes in by
// value, so the caller's entries stay as they were.
std::vector<Entry> moved(std::vector<Entry> entries, std::uint16_t tag, bool toFront) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.tag == tag; });
    // Copied before the erase, which destroys the element that found points to.
    const Entry entry = *found;
    entries.erase(found);
    entries.insert(toFront ? entries.begin() : entries.end(), entry);
    return entries;
}

TEST(ByteOrderReaders, AssembleBytesInEitherOrder) {
    // Four different bytes, so that a swapped or repeated position changes the result: 12 34 reads
    // as 0x1234 with the first byte high and as 0x3412 with it low.
    const std::uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(readU16(kBigEndian, bytes), 0x1234);
    EXPECT_EQ(readU16(kLittleEndian, bytes), 0x3412);
    EXPECT_EQ(readU32(kBigEndian, bytes), 0x12345678u);
    EXPECT_EQ(readU32(kLittleEndian, bytes), 0x78563412u);
    // Every order but 2 reads as little-endian, the undetermined 0 included.
    EXPECT_EQ(readU16(0, bytes), 0x3412);
    EXPECT_EQ(readU32(7, bytes), 0x78563412u);
    // Each of these bytes has its top bit set. If one were widened as a signed value, its ones
    // would spill into the higher bytes of the result.
    const std::uint8_t high[] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(readU32(kBigEndian, high), 0xFFFEFDFCu);
    EXPECT_EQ(readU32(kLittleEndian, high), 0xFCFDFEFFu);
}

// One directory and what the reader must make of it. The entries are kept as values and not as
// bytes, because each case is encoded twice, once per byte order. Cases that expect a refusal
// leave the layout empty.
struct SourceCase {
    const char* name;
    std::vector<Entry> entries;
    Outcome expected;
    Layout layout;  // checked when getLayout succeeds
};

// Each directory is written in both byte orders; both must give the same
// statuses and the same layout.
TEST(TiffSourceDirectory, StatusesAndLayoutInBothByteOrders) {
    // The last status belongs to getLayout. A directory of the wrong kind is refused before that
    // step, so it is marked as not run; a bad entry stops directory reading with 2 and leaves both
    // later steps unrun. Strip arrays and SampleFormat values past the end of the file give 0, 0,
    // 0, 2 instead, because getLayout is the step that fetches them.
    const Outcome ok{0, 0, 0, 0};
    const Outcome refusedLayout{0, 0, 0, 7};
    const Outcome refusedKind{7, 0, 7, kNotRun};
    const Outcome badEntry{0, 2, kNotRun, kNotRun};
    // The number of strips follows from the rows: height 3 with RowsPerStrip 2 needs two, so of
    // three offsets and four byte counts only the first two of each are kept. Either array holding
    // fewer than needed is a refusal. Centimetre resolutions are multiplied by 127/50 and reduced:
    // 11811/100 becomes 1499997/5000, 10/1 becomes 127/5 and 300/10 becomes 381/5. A zero
    // denominator gives 72/1 before any unit is applied, so it is not scaled.
    const SourceCase cases[] = {
        {"standard: one LONG strip taken from the value field", standardEntries(), ok, kStandardLayout},
        {"tested tag as first entry", moved(standardEntries(), 259, true), ok, kStandardLayout},
        {"tested tag as last entry", moved(standardEntries(), 277, false), ok, kStandardLayout},
        {"SHORT dimensions", with(with(standardEntries(), {256, kShort, {4}}), {257, kShort, {3}}), ok,
         kStandardLayout},
        {"two SHORT strips, both in the value field",
         with(with(with(standardEntries(), {273, kShort, {8, 26}}), {279, kShort, {18, 18}}),
              {278, kShort, {2}}),
         ok, {4, 3, {8, 26}, 2, {18, 18}, 300, 1, 300, 1}},
        {"three LONG strips, fetched",
         with(with(with(standardEntries(), {273, kLong, {8, 20, 32}}), {279, kLong, {12, 12, 12}}),
              {278, kLong, {1}}),
         ok, {4, 3, {8, 20, 32}, 1, {12, 12, 12}, 300, 1, 300, 1}},
        {"fractions in inches kept as read; a zero denominator reads as 72/1",
         with(with(standardEntries(), {282, kRational, {3000, 10}}), {283, kRational, {300, 0}}), ok,
         {4, 3, {8}, 3, {36}, 3000, 10, 72, 1}},
        {"RATIONAL resolution with two values takes the first",
         with(standardEntries(), {282, kRational, {200, 2, 9, 9}}), ok, {4, 3, {8}, 3, {36}, 200, 2, 300, 1}},
        {"last occurrence of a tag wins", plus(standardEntries(), {256, kLong, {5}}), ok,
         {5, 3, {8}, 3, {36}, 300, 1, 300, 1}},
        {"RowsPerStrip 0 passed on: no strip holds rows", with(standardEntries(), {278, kLong, {0}}), ok,
         {4, 3, {}, 0, {}, 300, 1, 300, 1}},
        {"RowsPerStrip above the height: one strip", with(standardEntries(), {278, kLong, {1000}}), ok,
         {4, 3, {8}, 1000, {36}, 300, 1, 300, 1}},
        {"strips past the last row are not read",
         with(with(with(standardEntries(), {273, kShort, {8, 20, 32}}), {279, kLong, {24, 12, 7, 7}}),
              {278, kShort, {2}}),
         ok, {4, 3, {8, 20}, 2, {24, 12}, 300, 1, 300, 1}},
        {"no RowsPerStrip: the whole image is one strip", without(standardEntries(), 278), ok, kStandardLayout},
        {"no resolutions: 72/1", without(without(standardEntries(), 282), 283), ok,
         {4, 3, {8}, 3, {36}, 72, 1, 72, 1}},
        {"no PlanarConfiguration", without(standardEntries(), 284), ok, kStandardLayout},
        {"FillOrder 1", plus(standardEntries(), {266, kShort, {1}}), ok, kStandardLayout},
        {"FillOrder 2: bits reversed", plus(standardEntries(), {266, kShort, {2}}), ok,
         {4, 3, {8}, 3, {36}, 300, 1, 300, 1, true}},
        {"FillOrder 2 as LONG", plus(standardEntries(), {266, kLong, {2}}), ok,
         {4, 3, {8}, 3, {36}, 300, 1, 300, 1, true}},
        // Resolutions in pixels per inch: inches as read (not reduced),
        // centimetres times 2.54 in lowest terms, no unit or an unknown one
        // as none at all.
        {"ResolutionUnit inch keeps the fraction as read",
         plus(with(standardEntries(), {282, kRational, {3000, 10}}), {296, kShort, {2}}), ok,
         {4, 3, {8}, 3, {36}, 3000, 10, 300, 1}},
        {"ResolutionUnit centimetre",
         plus(with(with(standardEntries(), {282, kRational, {11811, 100}}), {283, kRational, {10, 1}}),
              {296, kShort, {3}}),
         ok, {4, 3, {8}, 3, {36}, 1499997, 5000, 127, 5}},
        {"ResolutionUnit centimetre as LONG, unreduced fraction",
         plus(with(standardEntries(), {282, kRational, {300, 10}}), {296, kLong, {3}}), ok,
         {4, 3, {8}, 3, {36}, 381, 5, 762, 1}},
        {"ResolutionUnit centimetre with a zero denominator",
         plus(with(standardEntries(), {283, kRational, {118, 0}}), {296, kShort, {3}}), ok,
         {4, 3, {8}, 3, {36}, 762, 1, 72, 1}},
        {"ResolutionUnit none", plus(standardEntries(), {296, kShort, {1}}), ok, {4, 3, {8}, 3, {36}, 72, 1, 72, 1}},
        {"ResolutionUnit 4, unknown", plus(standardEntries(), {296, kShort, {4}}), ok,
         {4, 3, {8}, 3, {36}, 72, 1, 72, 1}},
        {"ResolutionUnit RATIONAL", plus(standardEntries(), {296, kRational, {3, 1}}), ok,
         {4, 3, {8}, 3, {36}, 72, 1, 72, 1}},
        // Orientation: a single SHORT of 1 to 8 is passed on; anything else
        // is top left, never a refusal.
        {"Orientation 6", plus(standardEntries(), {274, kShort, {6}}), ok, turned(6)},
        {"Orientation 3", plus(standardEntries(), {274, kShort, {3}}), ok, turned(3)},
        {"Orientation 8", plus(standardEntries(), {274, kShort, {8}}), ok, turned(8)},
        {"Orientation 1", plus(standardEntries(), {274, kShort, {1}}), ok, kStandardLayout},
        {"Orientation 0", plus(standardEntries(), {274, kShort, {0}}), ok, kStandardLayout},
        {"Orientation 9", plus(standardEntries(), {274, kShort, {9}}), ok, kStandardLayout},
        {"Orientation 0x0106: the high byte is not dropped", plus(standardEntries(), {274, kShort, {0x0106}}), ok,
         kStandardLayout},
        {"Orientation LONG", plus(standardEntries(), {274, kLong, {6}}), ok, kStandardLayout},
        {"Orientation BYTE", plus(standardEntries(), {274, kByte, {6}}), ok, kStandardLayout},
        {"Orientation with two values", plus(standardEntries(), {274, kShort, {6, 6}}), ok, kStandardLayout},
        {"Orientation with count 0", plus(standardEntries(), forcedEntry(274, kShort, 0, 6)), ok, kStandardLayout},
        {"Orientation of type 13", plus(standardEntries(), forcedEntry(274, 13, 1, 6)), ok, kStandardLayout},
        {"Orientation twice: the last wins",
         plus(plus(standardEntries(), {274, kShort, {5}}), {274, kShort, {7}}), ok, turned(7)},
        // SampleFormat: only unsigned integers (1) in every sample.
        {"SampleFormat 1, 1, 1 fetched", plus(standardEntries(), {339, kShort, {1, 1, 1}}), ok, kStandardLayout},
        {"SampleFormat 1 once", plus(standardEntries(), {339, kShort, {1}}), ok, kStandardLayout},
        {"SampleFormat 1 as LONG", plus(standardEntries(), {339, kLong, {1}}), ok, kStandardLayout},
        {"SampleFormat with a fourth value: three samples count",
         plus(standardEntries(), {339, kShort, {1, 1, 1, 2}}), ok, kStandardLayout},
        {"SampleFormat 2, 2, 2 (signed)", plus(standardEntries(), {339, kShort, {2, 2, 2}}), refusedLayout, {}},
        {"SampleFormat 2 once", plus(standardEntries(), {339, kShort, {2}}), refusedLayout, {}},
        {"SampleFormat 3 (floating point) in the last sample", plus(standardEntries(), {339, kShort, {1, 1, 3}}),
         refusedLayout, {}},
        {"SampleFormat 4 (undefined)", plus(standardEntries(), {339, kShort, {4, 4, 4}}), refusedLayout, {}},
        {"SampleFormat 0x0101 inline", plus(standardEntries(), {339, kShort, {0x0101}}), refusedLayout, {}},
        {"SampleFormat with count 0", plus(standardEntries(), forcedEntry(339, kShort, 0, 1)), refusedLayout, {}},
        {"SampleFormat RATIONAL", plus(standardEntries(), {339, kRational, {1, 1}}), refusedLayout, {}},
        {"SampleFormat values past the end", plus(standardEntries(), forcedEntry(339, kShort, 3, 100000)),
         {0, 0, 0, 2}, {}},
        // A type the reader does not know: skipped in an entry it does not
        // read, a refusal in one it does.
        {"SubIFDs of type 13 (IFD)", plus(standardEntries(), forcedEntry(330, 13, 1, 100000)), ok, kStandardLayout},
        {"an unread entry of type 0", plus(standardEntries(), {305, 0, {1}}), ok, kStandardLayout},
        {"an unread entry of type 0xFFFF first",
         moved(plus(standardEntries(), forcedEntry(700, 0xFFFF, 0xFFFFFFFFu, 8)), 700, true), ok, kStandardLayout},

        {"BitsPerSample with one value", with(standardEntries(), {258, kShort, {8}}), {1, 0, 1, kNotRun}, {}},
        {"BitsPerSample 8, 8, 16", with(standardEntries(), {258, kShort, {8, 8, 16}}), refusedKind, {}},
        {"BitsPerSample values past the end", with(standardEntries(), forcedEntry(258, kShort, 3, 100000)),
         {7, 2, kNotRun, kNotRun}, {}},
        {"Compression 5", with(standardEntries(), {259, kShort, {5}}), refusedKind, {}},
        {"PhotometricInterpretation 1", with(standardEntries(), {262, kShort, {1}}), refusedKind, {}},
        {"SamplesPerPixel 4", with(standardEntries(), {277, kShort, {4}}), refusedKind, {}},
        {"no PhotometricInterpretation", without(standardEntries(), 262), refusedKind, {}},
        {"Compression twice", plus(standardEntries(), {259, kShort, {1}}), refusedKind, {}},
        // 0x00010001: the 1 that validateSource takes from the first 16
        // bits, in either byte order.
        {"Compression of type 13", with(standardEntries(), forcedEntry(259, 13, 1, 0x00010001)), badEntry, {}},
        {"StripOffsets of type 0", with(standardEntries(), forcedEntry(273, 0, 1, 8)), badEntry, {}},
        {"XResolution of type 13", with(standardEntries(), forcedEntry(282, 13, 1, 8)), badEntry, {}},
        {"SampleFormat of type 16 (LONG8)", plus(standardEntries(), forcedEntry(339, 16, 1, 1)), badEntry, {}},
        {"ResolutionUnit of type 13", plus(standardEntries(), forcedEntry(296, 13, 1, 2)), badEntry, {}},

        {"no ImageWidth", without(standardEntries(), 256), refusedLayout, {}},
        {"no ImageLength", without(standardEntries(), 257), refusedLayout, {}},
        {"no StripOffsets", without(standardEntries(), 273), refusedLayout, {}},
        {"no StripByteCounts", without(standardEntries(), 279), refusedLayout, {}},
        {"ImageWidth RATIONAL", with(standardEntries(), {256, kRational, {4, 1}}), refusedLayout, {}},
        {"ImageLength BYTE", with(standardEntries(), {257, kByte, {3}}), refusedLayout, {}},
        {"RowsPerStrip RATIONAL", with(standardEntries(), {278, kRational, {3, 1}}), refusedLayout, {}},
        {"StripOffsets BYTE", with(standardEntries(), {273, kByte, {8}}), refusedLayout, {}},
        {"StripByteCounts UNDEFINED", with(standardEntries(), {279, kUndefined, {36}}), refusedLayout, {}},
        {"XResolution LONG", with(standardEntries(), {282, kLong, {300, 1}}), refusedLayout, {}},
        {"YResolution RATIONAL with count 0", with(standardEntries(), forcedEntry(283, kRational, 0, 8)),
         refusedLayout, {}},
        {"PlanarConfiguration 2", with(standardEntries(), {284, kShort, {2}}), refusedLayout, {}},
        {"PlanarConfiguration BYTE", with(standardEntries(), {284, kByte, {1}}), refusedLayout, {}},
        {"FillOrder 0", plus(standardEntries(), {266, kShort, {0}}), refusedLayout, {}},
        {"FillOrder 3", plus(standardEntries(), {266, kShort, {3}}), refusedLayout, {}},
        {"FillOrder BYTE", plus(standardEntries(), {266, kByte, {1}}), refusedLayout, {}},
        {"fewer StripByteCounts than StripOffsets",
         with(with(with(standardEntries(), {273, kLong, {8, 20, 32}}), {279, kLong, {12, 12}}), {278, kLong, {1}}),
         refusedLayout, {}},
        {"more StripByteCounts than StripOffsets",
         with(with(with(standardEntries(), {273, kLong, {8, 20}}), {279, kShort, {12, 12, 12}}), {278, kLong, {1}}),
         refusedLayout, {}},

        {"StripOffsets ASCII", with(standardEntries(), {273, kAscii, {8}}), refusedLayout, {}},
        // The one strip the image needs is read at offset 8, where the
        // BitsPerSample values 8, 8 stand.
        {"0x40000000 StripOffsets: only the first is read",
         with(standardEntries(), forcedEntry(273, kLong, 0x40000000, 8)), ok,
         {4, 3, {0x00080008}, 3, {36}, 300, 1, 300, 1}},
        {"StripOffsets past the end", with(standardEntries(), forcedEntry(273, kLong, 2, 100000)),
         {0, 0, 0, 2}, {}},
        {"0x20000000 XResolution fractions", with(standardEntries(), forcedEntry(282, kRational, 0x20000000, 8)),
         badEntry, {}},
        {"StripByteCounts at an offset that wraps 32 bits",
         with(standardEntries(), forcedEntry(279, kLong, 2, 0xFFFFFFFCu)), {0, 0, 0, 2}, {}},
    };

    // One path serves all rounds and is overwritten each time, while source and layout are made
    // anew inside the loops, so nothing read from one case can carry over into the next.
    test::ScratchDir dir;
    const std::string path = dir.file("source.tif");
    for (const SourceCase& c : cases) {
        for (const bool bigEndian : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (bigEndian ? ", big-endian" : ", little-endian"));
            test::writeFile(path, test::buildTiff(c.entries, bigEndian));
            TiffSource source;
            TiffLayout layout;
            const Outcome outcome = test::runReader(source, path, layout);
            expectOutcome(outcome, c.expected);
            // A step that was not run does not count as good either, so the layout is compared
            // only where getLayout filled it. The byte order is checked here as well, because a
            // symmetrical value could read correctly in the wrong order.
            if (outcome.layout == test::code(TiffStatus::kGood)) {
                expectLayout(layout, c.layout);
                EXPECT_EQ(source.byteOrder(), bigEndian ? kBigEndian : kLittleEndian);
            }
            source.releaseSource();
        }
    }
}

// A whole file given byte by byte, which allows headers and directories that end in the middle of
// a field.
struct HeaderCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Outcome expected;
};

// The bytes are a two-byte mark, the number 42, a four-byte directory offset, then a two-byte
// entry count and entries of 12 bytes each. The second status tells two kinds of damage apart: 7
// where the mark, the 42 or the directory offset cannot be used, 2 where the offset is usable but
// the directory is empty or not wholly in the file. Ten entries at offset 8, for example, need 8 +
// 2 + 120 = 130 bytes, and the file has 22.
TEST(TiffSourceHeader, RefusesBrokenHeadersAndDirectories) {
    const HeaderCase cases[] = {
        {"empty file", {}, {7, 7, kNotRun, kNotRun}},
        {"three bytes", {'I', 'I', 42}, {7, 7, kNotRun, kNotRun}},
        {"little-endian header and nothing else", {'I', 'I', 42, 0}, {1, 7, kNotRun, kNotRun}},
        {"big-endian header and nothing else", {'M', 'M', 0, 42}, {1, 7, kNotRun, kNotRun}},
        {"mark II read as big-endian 42", {'I', 'I', 0, 42, 8, 0, 0, 0, 0, 0}, {7, 7, kNotRun, kNotRun}},
        {"mixed mark IM", {'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0}, {7, 7, kNotRun, kNotRun}},
        {"mixed mark MI", {'M', 'I', 0, 42, 0, 0, 0, 8, 0, 0}, {7, 7, kNotRun, kNotRun}},
        {"43 for 42", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}, {7, 7, kNotRun, kNotRun}},
        {"directory offset 0", {'I', 'I', 42, 0, 0, 0, 0, 0, 1, 0}, {7, 7, kNotRun, kNotRun}},
        {"directory offset past the end", {'I', 'I', 42, 0, 0xE8, 3, 0, 0}, {1, 2, kNotRun, kNotRun}},
        {"directory offset at 4 GiB - 1", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 2, kNotRun, kNotRun}},
        {"no entries", {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, {1, 2, kNotRun, kNotRun}},
        {"ten entries announced, one present",
         {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0, 0, 1, 4, 0, 1, 0, 0, 0, 4, 0, 0, 0},
         {1, 2, kNotRun, kNotRun}},
        {"65535 entries announced in 30 bytes",
         {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF, 0, 1, 4, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {1, 2, kNotRun, kNotRun}},
        {"BitsPerSample count cut off", {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 2, 1, 3, 0, 3, 0},
         {1, 2, kNotRun, kNotRun}},
        {"Compression value cut off", {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 3, 1, 3, 0, 1, 0, 0, 0},
         {7, 2, kNotRun, kNotRun}},
    };
    test::ScratchDir dir;
    const std::string path = dir.file("source.tif");
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(path, c.bytes);
        TiffSource source;
        TiffLayout layout;
        expectOutcome(test::runReader(source, path, layout), c.expected);
        source.releaseSource();
    }
}

// Opening alone must already make the entry count and byte order available; readDirectory is not
// called here.
TEST(TiffSourceHeader, ValidateStoresByteOrderAndEntryCount) {
    test::ScratchDir dir;
    const std::string path = dir.file("source.tif");
    test::writeFile(path, test::buildTiff(standardEntries(), true));
    TiffSource source;
    // Before the first open both values are 0, which is neither of the two byte orders.
    EXPECT_EQ(source.entryCount(), 0);
    EXPECT_EQ(source.byteOrder(), 0);
    ASSERT_EQ(source.openSource(systemPlatform(), path.c_str()), TiffStatus::kGood);
    EXPECT_EQ(source.entryCount(), standardEntries().size());
    EXPECT_EQ(source.byteOrder(), kBigEndian);

    // Opening again, here another file, reads afresh.
    const std::string other = dir.file("other.tif");
    // Differs from the first file in both stored values, one more entry and the other byte order,
    // so a value left over from the first open would show.
    test::writeFile(other, test::buildTiff(plus(standardEntries(), {305, kAscii, {'x', 0}}), false));
    EXPECT_EQ(source.openSource(systemPlatform(), other.c_str()), TiffStatus::kGood);
    EXPECT_EQ(source.entryCount(), standardEntries().size() + 1);
    EXPECT_EQ(source.byteOrder(), kLittleEndian);
}

// Creates a single directory level, whose parent must exist. The result is false for a directory
// that is already there, too, so callers that may meet one have to check for it themselves.
bool makeDirectory(const std::string& path) {
#if defined(_WIN32)
    return _mkdir(path.c_str()) == 0;
#else
    return ::mkdir(path.c_str(), 0700) == 0;
#endif
}

// A path of exactly the given length naming a supported source, made with
// nested directories so that no name exceeds a file system's limit.
std::string sourceAtPathOfLength(const test::ScratchDir& dir, std::size_t length) {
    // The length must exceed the scratch directory's own path by at least 2, one character for the
    // slash and one for the file name, because the differences below are unsigned. Each round adds
    // 81 characters and the loop stops with 100 or fewer to go, which leaves room for a file name.
    // With a scratch path of 40 characters and a length of 259, two rounds reach 202, the slash
    // makes 203, and the name is 56 characters long.
    std::string path = dir.path();
    while (length - path.size() > 100) {
        path += "/" + std::string(80, 'd');
        // A second call with another length builds the same leading directories, so one that
        // exists already is no failure. If a directory can neither be made nor found, the empty
        // result fails the caller's length check.
        if (!makeDirectory(path) && !test::fileExists(path)) return {};
    }
    path += "/";
    path += std::string(length - path.size(), 'f');
    test::writeFile(path, test::buildTiff(standardEntries(), false));
    return path;
}

// Covers both sides of the limit, 259 characters accepted and 260 refused, first with a source
// that has never opened anything and then with one that has just read a file successfully.
TEST(TiffSourcePath, LongestPathReadsAndOneMoreIsRefused) {
    test::ScratchDir dir;
    const std::string longest = sourceAtPathOfLength(dir, 259);
    const std::string tooLong = sourceAtPathOfLength(dir, 260);
    // Confirms that the helper could build both paths at their exact lengths; otherwise a refusal
    // below might have another cause than the length.
    ASSERT_EQ(longest.size(), 259u);
    ASSERT_EQ(tooLong.size(), 260u);

    // The file at the longer path exists and is a supported TIFF, so its length is the only reason
    // to refuse it. After the refusal readDirectory must fail as well, with no path to fall back
    // on.
    TiffSource fresh;
    EXPECT_EQ(fresh.openSource(systemPlatform(), tooLong.c_str()), TiffStatus::kUnsupported);
    EXPECT_EQ(fresh.readDirectory(), TiffStatus::kBadDirectory);

    TiffSource source;
    TiffLayout layout;
    expectOutcome(test::runReader(source, longest, layout), {0, 0, 0, 0});
    expectLayout(layout, kStandardLayout);
    // A refused path must not leave the earlier one in use.
    EXPECT_EQ(source.openSource(systemPlatform(), tooLong.c_str()), TiffStatus::kUnsupported);
    // The directory read a moment ago came from the longer-lived path of 259 characters, which is
    // still on disk. Success here would mean that the source had gone back to it, and the same
    // holds for validateSource on the next line.
    EXPECT_EQ(source.readDirectory(), TiffStatus::kBadDirectory);
    EXPECT_EQ(source.validateSource(), TiffStatus::kUnsupported);
    source.releaseSource();
}

// The directory status is 1 here, apart from the 7 and 2 that broken headers and directories give,
// so a file that cannot be opened remains distinguishable from one that is damaged.
TEST(TiffSourcePath, MissingFile) {
    test::ScratchDir dir;
    TiffSource source;
    TiffLayout layout;
    expectOutcome(test::runReader(source, dir.file("absent.tif"), layout), {7, 1, kNotRun, kNotRun});
    source.releaseSource();
}

// Follows one record through the life of the table: not yet read, tag absent, tag found, table
// released.
TEST(TiffSourceFindEntry, LeavesRecordUntouchedWhenAbsent) {
    test::ScratchDir dir;
    const std::string path = dir.file("source.tif");
    test::writeFile(path, test::buildTiff(standardEntries(), false));
    TiffSource source;
    ASSERT_EQ(source.openSource(systemPlatform(), path.c_str()), TiffStatus::kGood);
    TiffDirEntry record;
    EXPECT_FALSE(source.findEntry(256, record)) << "nothing is found before the directory is read";
    ASSERT_EQ(source.readDirectory(), TiffStatus::kGood);
    // Marker values that the file does not supply for this tag. A search that cleared or partly
    // filled the record before giving up would change them.
    record.tag = 999;
    record.count = 17;
    EXPECT_FALSE(source.findEntry(305, record));
    EXPECT_EQ(record.tag, 999);
    EXPECT_EQ(record.count, 17u);
    ASSERT_TRUE(source.findEntry(282, record));
    EXPECT_EQ(record.tag, 282);
    EXPECT_EQ(record.type, kRational);
    // A RATIONAL takes eight bytes and cannot fit in the four-byte value field, so this entry has
    // fetched bytes and suits the lifetime check below.
    ASSERT_TRUE(record.data);
    source.releaseSource();
    // The failed search must leave the record alone here too, because its data is read right
    // after.
    EXPECT_FALSE(source.findEntry(282, record));
    // The copy keeps the fetched bytes alive after the table is gone.
    EXPECT_EQ(readU32(kLittleEndian, record.data.get()), 300u);
}

// decodeEntry against a file of 300 bytes whose byte i is i.
class DecodeEntryTest : public testing::Test {
protected:
    // Since each byte equals its own offset modulo 256, the fetched bytes themselves reveal where
    // they were read from. The file is opened once and stays open for all cases.
    void SetUp() override {
        std::vector<std::uint8_t> bytes(kFileSize);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        test::writeFile(dir_.file("values.bin"), bytes);
        file_ = std::fopen(dir_.file("values.bin").c_str(), "rb");
        ASSERT_NE(file_, nullptr);
    }
    // GoogleTest calls this even when SetUp ends in a fatal failure, so the file may never have
    // been opened, and fclose must not be given a null pointer.
    void TearDown() override {
        if (file_ != nullptr) std::fclose(file_);
    }

    // Also handed to decodeEntry as the size of the file, so the range checks work against this
    // number.
    static constexpr std::size_t kFileSize = 300;
    test::ScratchDir dir_;
    std::FILE* file_ = nullptr;
};

// How a case writes the value field: its bytes as they stand, or a number
// in the file's order.
enum class Field { bytes, shortNumber, longNumber };

// One raw entry and the expected result of decoding it. The member number has up to three uses: it
// is written to the value field, it is the converted value expected for tags 258 and 277, and it
// is the offset from which the expected fetched bytes are worked out. For Field::bytes the four
// bytes are written unchanged in either byte order.
struct DecodeCase {
    const char* name;
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    Field field;
    std::uint32_t number;             // shortNumber, longNumber: the number; fetched values start there
    std::array<std::uint8_t, 4> bytes;  // bytes
    int status;
    // Replaced in the loop for tags 258 and 277, and for strip arrays and SampleFormat of a known
    // type, so those cases may leave it empty.
    std::array<std::uint8_t, 4> value;  // expected, where the bytes are kept unconverted
    std::size_t fetchedSize;            // 0 and not a resolution: nothing fetched
};

// Builds the 12 bytes of an entry by hand and passes them straight to decodeEntry, so each tag's
// treatment is seen without the directory and layout steps around it.
TEST_F(DecodeEntryTest, ValueFieldOrFetchedBytesByTag) {
    using Bytes = std::array<std::uint8_t, 4>;
    // The range cases sit on the edge of the 300 bytes: four SHORTs at 292 end exactly at 300, at
    // 293 they would need 301. Others defeat 32-bit arithmetic: 0x20000000 fractions of 8 bytes
    // are 2^32 bytes, and 0xFFFFFFF8 + 8 is 2^32 as well, so both would wrap to 0 and appear to
    // fit. The ASCII case at offset 46 is out of range with a count of 1, so a single ASCII value
    // is reckoned as more than 254 bytes.
    const DecodeCase cases[] = {
        {"ImageWidth SHORT: two bytes, unconverted", 256, kShort, 1, Field::bytes, 0, {0x80, 0x02, 0xAA, 0xBB}, 0,
         {0x80, 0x02, 0, 0}, 0},
        {"ImageLength LONG: four bytes", 257, kLong, 1, Field::bytes, 0, {1, 2, 3, 4}, 0, {1, 2, 3, 4}, 0},
        {"RowsPerStrip BYTE: one byte", 278, kByte, 1, Field::bytes, 0, {9, 8, 7, 6}, 0, {9, 0, 0, 0}, 0},
        {"RowsPerStrip ASCII: four bytes at most", 278, kAscii, 1, Field::bytes, 0, {9, 8, 7, 6}, 0, {9, 8, 7, 6},
         0},
        {"PlanarConfiguration SHORT", 284, kShort, 1, Field::bytes, 0, {2, 0, 5, 5}, 0, {2, 0, 0, 0}, 0},
        {"StripOffsets one LONG inline", 273, kLong, 1, Field::bytes, 0, {0x10, 0x20, 0x30, 0x40}, 0,
         {0x10, 0x20, 0x30, 0x40}, 0},
        {"StripOffsets two SHORTs inline", 273, kShort, 2, Field::bytes, 0, {1, 2, 3, 4}, 0, {1, 2, 3, 4}, 0},
        {"StripByteCounts one SHORT inline: the whole field kept", 279, kShort, 1, Field::bytes, 0, {1, 2, 3, 4}, 0,
         {1, 2, 3, 4}, 0},
        {"FillOrder SHORT", 266, kShort, 1, Field::bytes, 0, {2, 0, 7, 7}, 0, {2, 0, 0, 0}, 0},
        {"Orientation SHORT", 274, kShort, 1, Field::bytes, 0, {6, 0, 7, 7}, 0, {6, 0, 0, 0}, 0},
        {"SampleFormat one SHORT inline: the whole field kept", 339, kShort, 1, Field::bytes, 0, {1, 0, 7, 7}, 0,
         {1, 0, 7, 7}, 0},
        {"ResolutionUnit SHORT", 296, kShort, 1, Field::bytes, 0, {0, 3, 7, 7}, 0, {0, 3, 0, 0}, 0},
        {"other tags keep nothing", 305, kAscii, 1000, Field::longNumber, 0xFFFF, {}, 0, {}, 0},
        // BitsPerSample and SamplesPerPixel keep a converted number.
        {"BitsPerSample one value", 258, kShort, 1, Field::shortNumber, 8, {}, 0, {}, 0},
        {"BitsPerSample three values: the offset, and fetched", 258, kShort, 3, Field::longNumber, 40, {}, 0, {}, 6},
        {"SamplesPerPixel", 277, kLong, 1, Field::shortNumber, 3, {}, 0, {}, 0},
        // The strip arrays keep the field (values or offset) and fetch
        // nothing: getLayout reads only the values that count.
        {"StripOffsets two LONGs: the offset kept", 273, kLong, 2, Field::longNumber, 100, {}, 0, {}, 0},
        {"StripOffsets ASCII at count 1", 273, kAscii, 1, Field::longNumber, 20, {}, 0, {}, 0},
        {"SampleFormat three SHORTs: the offset kept", 339, kShort, 3, Field::longNumber, 40, {}, 0, {}, 0},
        {"StripByteCounts UNDEFINED at count 1", 279, kUndefined, 1, Field::longNumber, 44, {}, 0, {}, 0},
        {"0x40000000 StripOffsets past the end: nothing read", 273, kLong, 0x40000000, Field::longNumber, 8, {}, 0,
         {}, 0},
        {"XResolution fetched", 282, kRational, 1, Field::longNumber, 16, {}, 0, {}, 8},
        {"YResolution BYTE fetched all the same", 283, kByte, 2, Field::longNumber, 30, {}, 0, {}, 2},
        {"XResolution count 0: nothing to read", 282, kRational, 0, Field::longNumber, 16, {}, 0, {}, 0},
        {"values ending at the last byte", 258, kShort, 4, Field::longNumber, 292, {}, 0, {}, 8},

        // Types the reader does not know: an entry it reads refuses, any
        // other keeps tag, type and count and nothing of its value.
        {"type 13 in a tag not read (SubIFDs)", 330, 13, 2, Field::longNumber, 40, {}, 0, {}, 0},
        {"type 0 in a tag not read", 305, 0, 1000, Field::longNumber, 0xFFFF, {}, 0, {}, 0},
        {"type 0xFFFF in a tag not read", 0xFFFF, 0xFFFF, 0xFFFFFFFFu, Field::longNumber, 8, {}, 0, {}, 0},
        {"Orientation of type 13: kept, to read as top left", 274, 13, 1, Field::bytes, 0, {6, 0, 0, 0}, 0, {}, 0},
        {"type 0", 256, 0, 1, Field::longNumber, 1, {}, 2, {}, 0},
        {"type 13", 256, 13, 1, Field::longNumber, 1, {}, 2, {}, 0},
        {"type 13 in Compression", 259, 13, 1, Field::shortNumber, 1, {}, 2, {}, 0},
        {"type 16 in SampleFormat", 339, 16, 1, Field::shortNumber, 1, {}, 2, {}, 0},
        {"type 13 in XResolution", 282, 13, 1, Field::longNumber, 16, {}, 2, {}, 0},
        {"values one byte past the end", 258, kShort, 4, Field::longNumber, 293, {}, 2, {}, 0},
        {"offset past the end", 282, kRational, 1, Field::longNumber, 4096, {}, 2, {}, 0},
        {"0x20000000 fractions", 282, kRational, 0x20000000, Field::longNumber, 8, {}, 2, {}, 0},
        {"offset and size wrapping 32 bits", 258, kShort, 4, Field::longNumber, 0xFFFFFFF8u, {}, 2, {}, 0},
        {"ASCII YResolution near the end", 283, kAscii, 1, Field::longNumber, 46, {}, 2, {}, 0},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // These two tags keep a number in the machine's own order, whatever the file's order. The
        // expected bytes are therefore copied from the number in memory and are the same in both
        // rounds. With three BitsPerSample values that number is the offset, 40.
        const bool converted = c.tag == 258 || c.tag == 277;
        // A resolution of a known type has a data block even when its count is 0. Such a case
        // expects a block that exists and has size 0, which fetchedSize alone could not express.
        const bool fetched = c.fetchedSize > 0 || ((c.tag == 282 || c.tag == 283) && c.type <= 12);
        Bytes expectedValue = c.value;
        if (converted) std::memcpy(expectedValue.data(), &c.number, 4);  // host order

        for (const bool bigEndian : {false, true}) {
            SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
            // Used only to encode numbers in the order of this round; no file is built with it.
            const test::TiffBuilder order(bigEndian);
            std::vector<std::uint8_t> raw;
            // Tag, type and count take 2 + 2 + 4 bytes, and the value field appended below
            // completes the 12 bytes of an entry.
            for (const auto& part : {order.u16(c.tag), order.u16(c.type), order.u32(c.count)}) {
                raw.insert(raw.end(), part.begin(), part.end());
            }
            std::vector<std::uint8_t> field(c.bytes.begin(), c.bytes.end());
            if (c.field == Field::longNumber) field = order.u32(c.number);
            // A SHORT stands at the start of the value field, with the padding behind it. In
            // big-endian order 3 becomes 00 03 00 00, where a LONG would be 00 00 00 03; reading
            // the wrong width would give 0x00030000.
            if (c.field == Field::shortNumber) {
                field = order.u16(static_cast<std::uint16_t>(c.number));
                field.resize(4, 0);
            }
            raw.insert(raw.end(), field.begin(), field.end());
            // For these tags the field is kept as it stands in the file, so the expectation
            // differs between the rounds: offset 100 is 64 00 00 00 in little-endian and 00 00 00
            // 64 in big-endian order. It can be set only after the field is encoded, and all four
            // bytes are replaced each time.
            if ((c.tag == 273 || c.tag == 279 || c.tag == 339) && c.type >= 1 && c.type <= 12) {
                std::copy(field.begin(), field.end(), expectedValue.begin());
            }

            TiffDirEntry entry;
            // The same open file is used in every round, so a fetch has to position itself by the
            // entry's offset and cannot rely on where an earlier read stopped.
            const TiffFetchSource fetch{file_, bigEndian ? kBigEndian : kLittleEndian, kFileSize};
            ASSERT_EQ(test::code(decodeEntry(fetch, raw.data(), entry)), c.status);
            // The type is recorded even when the entry is refused, so it is checked before the
            // cases part.
            EXPECT_EQ(entry.type, c.type);
            if (c.status != test::code(TiffStatus::kGood)) {
                EXPECT_FALSE(entry.data) << "nothing may be kept of a value that cannot be read";
                // An entry refused for its type must not keep its tag or count. For a known type
                // whose values lie outside the file the two are left unchecked.
                if (c.type == 0 || c.type > 12) {
                    EXPECT_EQ(entry.tag, 0);
                    EXPECT_EQ(entry.count, 0u);
                }
                continue;
            }
            EXPECT_EQ(entry.tag, c.tag);
            EXPECT_EQ(entry.count, c.count);
            // Bytes behind a short value must be zero and not copied from the field: 80 02 AA BB
            // as one SHORT gives 80 02 00 00.
            EXPECT_EQ(Bytes({entry.value[0], entry.value[1], entry.value[2], entry.value[3]}), expectedValue);
            // No data block may appear where nothing is fetched, even if the field holds an
            // offset, as with two LONG StripOffsets at 100.
            if (!fetched) {
                EXPECT_FALSE(entry.data);
                continue;
            }
            ASSERT_TRUE(entry.data);
            // Fatal, because the loop below indexes data up to the expected size and a shorter
            // block would be read past its end.
            ASSERT_EQ(entry.dataSize, c.fetchedSize);
            for (std::size_t i = 0; i < c.fetchedSize; ++i) {
                // The cast repeats the wrap in the file's contents: the eight bytes fetched from
                // offset 292 are 36 to 43, as 292 - 256 = 36.
                ASSERT_EQ(entry.data[i], static_cast<std::uint8_t>(c.number + i)) << "byte " << i;
            }
        }
    }
}

}  // namespace
}  // namespace tavin
