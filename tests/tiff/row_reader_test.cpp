// The rows the row reader hands out, against the image the source was made
// from: every layout it accepts must come out as the same plain RGB rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tiff/tiff_source.h"
#include "tiff_cases.h"

namespace tavin {
namespace {

struct Rows {
    std::vector<std::uint8_t> pixels;  // the rows read, one after the other
    TiffStatus status = TiffStatus::kGood;    // of the first nextRow that failed
};

// Opens the source the way the conversion does and reads height rows.
Rows readRows(TiffSource& source, const std::string& path) {
    Rows rows;
    TiffLayout layout;
    const test::Outcome outcome = test::runReader(source, path, layout);
    EXPECT_EQ(test::describe(outcome), test::describe({0, 0, 0, 0}));
    if (outcome.layout == test::code(TiffStatus::kGood)) rows.pixels = test::readRows(source, layout, &rows.status);
    return rows;
}

test::RgbTiffOptions options(std::uint32_t rowsPerStrip, bool bigEndian, std::uint16_t fillOrder) {
    test::RgbTiffOptions o;
    o.rowsPerStrip = rowsPerStrip;
    o.bigEndian = bigEndian;
    o.fillOrder = fillOrder;
    return o;
}

struct RowCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    test::RgbTiffOptions options;
};

TEST(TiffRowReader, EveryLayoutGivesTheImageRows) {
    const RowCase cases[] = {
        {"no FillOrder, one strip", 5, 4, options(0, false, 0)},
        {"FillOrder 1", 5, 4, options(0, false, 1)},
        {"FillOrder 2, one strip", 5, 4, options(0, false, 2)},
        // 3 x 101 bytes: a row buffer rounded up past the row.
        {"FillOrder 2, odd row length, strips of 3 rows, big-endian", 101, 7, options(3, true, 2)},
        {"FillOrder 2, a row per strip", 9, 6, options(1, false, 2)},
    };
    test::ScratchDir dir;
    const std::string path = dir.file("source.tif");
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const test::RgbImage image = test::RgbImage::pattern(c.width, c.height);
        test::writeFile(path, test::makeRgbTiff(image, c.options));
        TiffSource source;
        const Rows rows = readRows(source, path);
        EXPECT_EQ(rows.status, TiffStatus::kGood);
        EXPECT_EQ(rows.pixels, image.pixels);
    }
}

test::RgbTiffOptions padded(std::uint32_t rowsPerStrip, bool bigEndian, std::uint32_t padding,
                            std::uint32_t multiple) {
    test::RgbTiffOptions o = options(rowsPerStrip, bigEndian, 0);
    o.stripPadding = padding;
    o.stripCountMultiple = multiple;
    return o;
}

// Byte counts that writers pad or round up: the rows are 3 x width bytes
// from each strip's offset on, so every such file gives the rows of the
// file whose counts are exact, and nothing of the padding.
TEST(TiffRowReader, PaddedStripsGiveTheRowsOfTheExactCountFile) {
    const RowCase cases[] = {
        // 3 x 9 x 2 = 54 bytes rounded up to 56: a row of 28 bytes when the
        // count is divided among the rows.
        {"two-row strips rounded up to a multiple of 4", 9, 7, padded(2, false, 0, 4)},
        {"strips padded by 4 bytes", 9, 7, padded(2, true, 4, 0)},
        {"strips padded by 5 bytes", 5, 6, padded(3, false, 5, 0)},
        {"strips padded by 64 bytes", 6, 5, padded(1, false, 64, 0)},
        {"strips rounded up to a multiple of 8", 101, 7, padded(3, true, 0, 8)},
        {"strips rounded up to a multiple of 16", 7, 9, padded(4, false, 0, 16)},
        {"one strip padded by a row and more", 4, 3, padded(0, false, 13, 0)},
        {"padded strips, FillOrder 2", 9, 7, [] {
             test::RgbTiffOptions o = padded(2, false, 0, 16);
             o.fillOrder = 2;
             return o;
         }()},
    };
    test::ScratchDir dir;
    const std::string path = dir.file("source.tif");
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const test::RgbImage image = test::RgbImage::pattern(c.width, c.height);
        test::RgbTiffOptions exact = c.options;
        exact.stripPadding = 0;
        exact.stripCountMultiple = 0;
        test::writeFile(path, test::makeRgbTiff(image, exact));
        TiffSource exactSource;
        const Rows exactRows = readRows(exactSource, path);
        exactSource.releaseSource();
        ASSERT_EQ(exactRows.status, TiffStatus::kGood);
        ASSERT_EQ(exactRows.pixels, image.pixels);

        const std::vector<std::uint8_t> tiff = test::makeRgbTiff(image, c.options);
        ASSERT_GT(tiff.size(), test::makeRgbTiff(image, exact).size()) << "the case pads nothing";
        test::writeFile(path, tiff);
        TiffSource source;
        const Rows rows = readRows(source, path);
        EXPECT_EQ(rows.status, TiffStatus::kGood);
        EXPECT_EQ(rows.pixels, exactRows.pixels);
    }
}

TEST(TiffRowReader, RowsThatCannotBeReadGiveStatus4) {
    struct Case {
        const char* name;
        std::vector<test::Entry> entries;
        std::size_t rowsRead;  // before the failure
    };
    using test::kLong;
    // The standard 4 x 3 source holds its 36 pixel bytes at offset 8.
    const Case cases[] = {
        {"RowsPerStrip 0: no strip holds rows", test::with(test::standardEntries(), {278, kLong, {0}}), 0},
        {"the strip past the end of the file", test::with(test::standardEntries(), {273, kLong, {100000}}), 0},
        {"a strip shorter than its rows", test::with(test::standardEntries(), {279, kLong, {35}}), 0},
        // 4 x 3 in strips of 2 rows: 24 and 12 bytes needed.
        {"the second strip a byte short of its row",
         test::with(test::with(test::with(test::standardEntries(), {273, kLong, {8, 32}}), {279, kLong, {24, 11}}),
                    {278, kLong, {2}}),
         2},
        {"a strip count that holds fewer rows than the strip, however padded the others",
         test::with(test::with(test::with(test::standardEntries(), {273, kLong, {8, 32}}), {279, kLong, {23, 400}}),
                    {278, kLong, {2}}),
         0},
        {"the strips end before the last row",
         test::with(test::with(test::with(test::standardEntries(), {273, kLong, {8, 20}}), {279, kLong, {12, 12}}),
                    {278, kLong, {1}}),
         2},
    };
    test::ScratchDir dir;
    const std::string path = dir.file("source.tif");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(path, test::buildTiff(c.entries, false));
        TiffSource source;
        const Rows rows = readRows(source, path);
        EXPECT_EQ(rows.status, TiffStatus::kBadStrip);
        EXPECT_EQ(rows.pixels.size(), c.rowsRead * 4 * 3);
    }
}

// POSIX renames a file over one that is open; the Windows C runtime opens
// without the sharing that would allow it.
#if !defined(_WIN32)
TEST(TiffRowReader, ANameReplacedAfterTheOpenStillReadsTheFileOpened) {
    test::ScratchDir dir;
    const std::string path = dir.file("source.tif");
    const test::RgbImage image = test::RgbImage::pattern(6, 5);
    test::writeFile(path, test::makeRgbTiff(image, options(2, false, 0)));

    TiffSource source;
    ASSERT_EQ(source.openSource(systemPlatform(), path.c_str()), TiffStatus::kGood);
    const std::string other = dir.file("other.tif");
    test::writeFile(other, test::makeRgbTiff(test::RgbImage::pattern(9, 3), options(1, true, 0)));
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);

    ASSERT_EQ(source.readDirectory(), TiffStatus::kGood);
    ASSERT_EQ(source.validateSource(), TiffStatus::kGood);
    TiffLayout layout;
    ASSERT_EQ(source.getLayout(layout), TiffStatus::kGood);
    EXPECT_EQ(layout.width, 6u);
    EXPECT_EQ(layout.height, 5u);
    TiffStatus status = TiffStatus::kGood;
    const std::vector<std::uint8_t> pixels = test::readRows(source, layout, &status);
    EXPECT_EQ(status, TiffStatus::kGood);
    EXPECT_EQ(pixels, image.pixels);
}
#endif

}  // namespace
}  // namespace tavin
