// Sources written by libtiff's tiffcp, checked against what tiffdump reads
// from the same file and, through the row reader, against the image they
// were made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tiff/tiff_source.h"
#include "tiff_cases.h"

namespace tavin {
namespace {

// The directory containing the program on PATH, or empty.
std::string findProgram(const std::string& name) {
#if defined(_WIN32)
    (void)name;
    return {};
#else
    // getenv returns null when PATH is unset, and a string cannot be built from null, so an empty
    // list is searched instead.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry, which a shell reads as the current directory, is skipped. The first
        // directory that has the file wins.
        if (!dir.empty() && test::fileExists(dir + "/" + name)) return dir;
    }
    return {};
#endif
}

// Single quotes make the shell take spaces and other special characters in a path literally. The
// text must not hold a single quote itself, which would end the quoting.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// tiffdump's listing of the first directory: tag number to its values, and
// the byte order from the magic line.
struct Dump {
    bool bigEndian = false;
    std::map<int, std::vector<std::string>> values;

    // at() throws for a tag that was not listed, so a missing tag ends the test instead of being
    // compared as 0. For an optional tag, look it up with count() first.
    std::uint32_t number(int tag) const { return static_cast<std::uint32_t>(std::stoul(values.at(tag).at(0))); }
    std::vector<std::uint32_t> numbers(int tag) const {
        std::vector<std::uint32_t> result;
        for (const std::string& v : values.at(tag)) result.push_back(static_cast<std::uint32_t>(std::stoul(v)));
        return result;
    }
};

// Keeps the lines that have the shape of a directory entry and splits the part between the angle
// brackets at blanks. "ImageWidth (256) SHORT (3) 1<13>" becomes values[256] = {"13"}; a line of
// another shape, such as the magic line, is passed over.
Dump readDump(const std::string& text) {
    Dump dump;
    dump.bigEndian = text.find("<big-endian>") != std::string::npos;
    const std::regex line(R"(^\S+ \((\d+)\) \S+ \(\d+\) \d+<([^>]*)>)");
    std::istringstream lines(text);
    std::string current;
    while (std::getline(lines, current)) {
        std::smatch match;
        if (!std::regex_search(current, match, line)) continue;
        std::istringstream items(match[2].str());
        std::vector<std::string> values;
        for (std::string item; items >> item;) values.push_back(item);
        // emplace leaves an existing key alone, so if a tag is listed again its first values
        // stand.
        dump.values.emplace(std::stoi(match[1].str()), values);
    }
    return dump;
}

class TiffcpSourceTest : public testing::Test {
protected:
    void SetUp() override {
        toolDir_ = findProgram("tiffcp");
        // tiffdump is looked for only beside tiffcp, since both commands are built from toolDir_.
        // A skip in SetUp also keeps the test body from running.
        if (toolDir_.empty() || !test::fileExists(toolDir_ + "/tiffdump")) {
            GTEST_SKIP() << "tiffcp and tiffdump (libtiff-tools) are not installed; sources written by libtiff are "
                            "not checked";
        }
        test::RgbTiffOptions options;
        // The two resolutions differ so that a reader that swapped them would be noticed.
        options.xResolution = 300;
        options.yResolution = 150;
        test::writeFile(dir_.file("original.tif"), test::makeRgbTiff(image_, options));
    }

    // Copies the original with tiffcp and these options; false if tiffcp fails.
    bool copyWith(const std::string& options, const std::string& output) {
        // The options stay unquoted because the shell has to split them into separate arguments;
        // only the paths are quoted.
        const std::string command = quoted(toolDir_ + "/tiffcp") + " " + options + " " +
                                    quoted(dir_.file("original.tif")) + " " + quoted(output) + " 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }

    // std::system hands back a status but no output, so the listing goes through a file that each
    // call overwrites. If tiffdump fails the result is an empty Dump, which the caller has to
    // check for.
    Dump dumpOf(const std::string& file) {
        const std::string listing = dir_.file("dump.txt");
        const std::string command = quoted(toolDir_ + "/tiffdump") + " " + quoted(file) + " > " + quoted(listing);
        if (std::system(command.c_str()) != 0) return {};
        const std::vector<std::uint8_t> bytes = test::readFile(listing);
        return readDump(std::string(bytes.begin(), bytes.end()));
    }

    // Odd width, so rows are not a multiple of four bytes.
    const test::RgbImage image_ = test::RgbImage::pattern(13, 10);
    test::ScratchDir dir_;
    std::string toolDir_;
};

TEST_F(TiffcpSourceTest, LayoutMatchesTiffdumpAndStripsHoldTheImage) {
    // With the image's 10 rows, -r 1 gives ten strips, -r 8 gives strips of 8 and 2 rows, -r 1000
    // a single strip, and -r 3 strips of 3, 3, 3 and 1. -B and -L choose the byte order.
    const char* optionSets[] = {
        "-c none -r 1", "-c none -r 8", "-c none -r 1000", "-c none -B -r 3", "-c none -L -r 4", "-c none -B",
        // FillOrder 2: libtiff stores every byte with its bits reversed.
        "-c none -f lsb2msb", "-c none -f lsb2msb -B -r 3",
    };
    for (const char* options : optionSets) {
        SCOPED_TRACE(options);
        const std::string path = dir_.file("copy.tif");
        ASSERT_TRUE(copyWith(options, path));
        const Dump dump = dumpOf(path);
        ASSERT_FALSE(dump.values.empty()) << "tiffdump listed nothing";

        TiffSource source;
        TiffLayout layout;
        const test::Outcome outcome = test::runReader(source, path, layout);
        // This has to be an ASSERT: the checks below read through the layout's pointers, which
        // need a run that succeeded.
        ASSERT_EQ(test::describe(outcome), test::describe({0, 0, 0, 0}));
        EXPECT_EQ(source.byteOrder(), dump.bigEndian ? kBigEndian : kLittleEndian);
        EXPECT_EQ(layout.width, dump.number(256));
        EXPECT_EQ(layout.height, dump.number(257));
        EXPECT_EQ(layout.rowsPerStrip, dump.number(278));
        // Copying stripCount elements makes the comparison below cover the number of strips as
        // well as their values.
        const std::vector<std::uint32_t> offsets(layout.stripOffsets.get(),
                                                 layout.stripOffsets.get() + layout.stripCount);
        const std::vector<std::uint32_t> byteCounts(layout.stripByteCounts.get(),
                                                    layout.stripByteCounts.get() + layout.stripCount);
        EXPECT_EQ(offsets, dump.numbers(273));
        EXPECT_EQ(byteCounts, dump.numbers(279));
        // Both denominators are checked before the divisions below use them.
        ASSERT_NE(layout.xResolutionDenominator, 0u);
        ASSERT_NE(layout.yResolutionDenominator, 0u);
        EXPECT_DOUBLE_EQ(static_cast<double>(layout.xResolutionNumerator) / layout.xResolutionDenominator,
                         std::stod(dump.values.at(282).at(0)));
        EXPECT_DOUBLE_EQ(static_cast<double>(layout.yResolutionNumerator) / layout.yResolutionDenominator,
                         std::stod(dump.values.at(283).at(0)));

        // FillOrder may be absent from a file, and number() would throw then, so count() comes
        // first. Without the tag the bits must not be reported as reversed.
        EXPECT_EQ(layout.bitsReversed, dump.values.count(266) > 0 && dump.number(266) == 2);
        // Each strip holds rows per strip rows, the last what remains.
        std::uint32_t rowsLeft = layout.height;
        for (std::uint32_t strip = 0; strip < layout.stripCount && rowsLeft > 0; ++strip) {
            const std::uint32_t rows = std::min(layout.rowsPerStrip, rowsLeft);
            // A row takes 13 * 3 = 39 bytes, with no padding. For -r 8 the strips must therefore
            // hold 8 * 39 = 312 and 2 * 39 = 78 bytes.
            ASSERT_EQ(byteCounts[strip], std::size_t{rows} * image_.width * 3) << "strip " << strip;
            rowsLeft -= rows;
        }
        // Zero here means that the strips together cover the whole height; too few strips would
        // leave rows over.
        EXPECT_EQ(rowsLeft, 0u);
        // The rows as the conversion gets them are the image's.
        TiffStatus status = TiffStatus::kGood;
        EXPECT_EQ(test::readRows(source, layout, &status), image_.pixels);
        EXPECT_EQ(status, TiffStatus::kGood);
        // Released only after the rows have been read, and before the next round has tiffcp write
        // to the same path.
        source.releaseSource();
    }
}

TEST_F(TiffcpSourceTest, RefusesWhatLibtiffWritesOfOtherKinds) {
    struct Case {
        const char* options;
        test::Outcome expected;
    };
    // Each option set departs from the accepted layout in one respect. The expected outcomes also
    // pin down which field the refusal shows in: the LZW file has kNotRun in the last one, where
    // the others have 7.
    const Case cases[] = {
        {"-c none -p separate", {0, 0, 0, 7}},  // PlanarConfiguration 2
        {"-c lzw", {7, 0, 7, test::kNotRun}},   // Compression 5
        {"-c none -t", {0, 0, 0, 7}},           // tiles: no StripOffsets
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string path = dir_.file("copy.tif");
        // Stops here if tiffcp itself fails, so that a missing copy is not mistaken for a refused
        // one.
        ASSERT_TRUE(copyWith(c.options, path));
        TiffSource source;
        TiffLayout layout;
        EXPECT_EQ(test::describe(test::runReader(source, path, layout)), test::describe(c.expected));
        source.releaseSource();
    }
}

}  // namespace
}  // namespace tavin
