// How a conversion fails: the status of each reachable failure, what is left
// on disk before and after Tavin_Delete, and that a retry starts clean.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api/context.h"
#include "support/test_support.h"
#include "tavin/tavin.h"

namespace {

using namespace tavin::test;

std::vector<std::uint8_t> goodTiff() { return makeRgbTiff(RgbImage::pattern(64, 48), RgbTiffOptions{false, 8}); }

// A one-strip RGB TIFF with 24 bytes of pixels whose size, strip offset and
// byte count are given, so each can disagree with the others; extra adds
// entries after the usual ones.
std::vector<std::uint8_t> oneStripTiff(std::uint32_t width, std::uint32_t height, std::uint32_t byteCount,
                                       bool offsetPastTheEnd = false,
                                       const std::function<void(TiffBuilder&)>& extra = {}) {
    TiffBuilder tiff;
    const std::uint32_t pixels = tiff.append(std::vector<std::uint8_t>(24, 0x80));
    tiff.rgbStripEntries(width, height, {offsetPastTheEnd ? 100000 : pixels}, 2, {byteCount});
    if (extra) extra(tiff);
    return tiff.build();
}

std::vector<std::uint8_t> stripBeyondEnd() { return oneStripTiff(4, 2, 24, true); }
// The strip holds fewer bytes than its rows need.
std::vector<std::uint8_t> shortStrip() { return oneStripTiff(4, 2, 20); }
// The one strip covers fewer rows than the image has.
std::vector<std::uint8_t> fewerRowsThanHeight() { return oneStripTiff(4, 4, 24); }
std::vector<std::uint8_t> zeroWidth() { return oneStripTiff(0, 2, 6); }
// Signed samples would be read as unsigned ones.
std::vector<std::uint8_t> signedSamples() {
    return oneStripTiff(4, 2, 24, false, [](TiffBuilder& tiff) { tiff.entryShorts(339, {2, 2, 2}); });
}
// An entry the reader needs, of a type it cannot size (16, BigTIFF's LONG8).
std::vector<std::uint8_t> sampleFormatOfAnUnknownType() {
    return oneStripTiff(4, 2, 24, false, [](TiffBuilder& tiff) { tiff.entryField(339, 16, 1, 1); });
}

struct Failure {
    const char* name;
    std::function<std::vector<std::uint8_t>()> source;
    // Changes the scene before the conversion: the work and output paths,
    // the platform's knobs, the files.
    std::function<void(const ScratchDir&, std::string& workDir, std::string& output, TestPlatform&)> arrange;
    std::uint16_t status;
    bool temporaryFileUntilDelete;
    // Runs between Tavin_SetSceneID and the conversion.
    std::function<void(const ScratchDir&)> beforeConversion = [](const ScratchDir&) {};
};

const auto kNoChange = [](const ScratchDir&, std::string&, std::string&, TestPlatform&) {};

// gtest prints a parameter by its name, not its bytes.
void PrintTo(const Failure& row, std::ostream* out) { *out << row.name; }

class ConversionFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ConversionFailure, StatusAndWhatIsLeft) {
    const Failure& failure = GetParam();
    ScratchDir dir;
    const std::string source = dir.file("source.tif");
    const std::vector<std::uint8_t> sourceBytes = failure.source();
    writeFile(source, sourceBytes);
    makeDirectory(dir.file("work"));
    std::string workDir = dir.file("work");
    std::string output = dir.file("out.jpg");
    TestPlatform platform;
    failure.arrange(dir, workDir, output, platform);

    PreparedContext prepared(workDir, source, platform);
    failure.beforeConversion(dir);
    EXPECT_EQ(prepared.make(output), failure.status);
    struct stat info;
    EXPECT_FALSE(::stat(output.c_str(), &info) == 0 && S_ISREG(info.st_mode)) << "no output after a failure";
    EXPECT_EQ(fileExists(workDir + "/Tavin_Temp"), failure.temporaryFileUntilDelete);
    EXPECT_FALSE(fileExists(workDir + "/Tavin_Tempt"));
    prepared.release();
    EXPECT_FALSE(fileExists(workDir + "/Tavin_Temp")) << "Tavin_Delete removes the temporary file";
    if (fileExists(source)) {
        EXPECT_EQ(readFile(source), sourceBytes) << "the source is never changed";
    }
}

const Failure kFailures[] = {
    {"SourceRemovedBeforeConversion", goodTiff, kNoChange, TAVIN_STATUS_FILE, false,
     [](const ScratchDir& dir) { ::unlink(dir.file("source.tif").c_str()); }},
    {"NotATiff", [] { return std::vector<std::uint8_t>{'P', '6', '\n', '1', ' ', '1'}; }, kNoChange, TAVIN_STATUS_FILE,
     false},
    {"CompressedTiff",
     [] {
         TiffBuilder tiff;
         tiff.entryLongs(256, {4});
         tiff.entryShorts(258, {8, 8, 8});
         tiff.entryShorts(259, {5});
         tiff.entryShorts(262, {2});
         tiff.entryShorts(277, {3});
         return tiff.build();
     },
     kNoChange, TAVIN_STATUS_FILE, false},
    {"ZeroWidth", zeroWidth, kNoChange, TAVIN_STATUS_INVALID_ARGUMENT, false},
    {"SignedSamples", signedSamples, kNoChange, TAVIN_STATUS_FILE, false},
    {"SampleFormatOfAnUnknownType", sampleFormatOfAnUnknownType, kNoChange, TAVIN_STATUS_FILE, false},
    {"WorkingDirectoryMissing", goodTiff,
     [](const ScratchDir& dir, std::string& workDir, std::string&, TestPlatform&) { workDir = dir.file("absent"); },
     TAVIN_STATUS_FILE, false},
    {"WorkingDirectoryTooLong", goodTiff,
     [](const ScratchDir&, std::string& workDir, std::string&, TestPlatform&) {
         // One more than the longest: a separator then leaves 10 characters
         // for "Tavin_Tempt" (11).
         workDir.append(TAVIN_MAX_WORK_DIR + 1 - workDir.size(), 'w');
     },
     TAVIN_STATUS_BAD_PATH, false},
    {"StripBeyondEndOfFile", stripBeyondEnd, kNoChange, TAVIN_STATUS_BAD_PATH, true},
    {"StripShorterThanItsRows", shortStrip, kNoChange, TAVIN_STATUS_BAD_PATH, true},
    {"StripsEndBeforeTheLastRow", fewerRowsThanHeight, kNoChange, TAVIN_STATUS_BAD_PATH, true},
    {"OutputIsADirectory", goodTiff,
     [](const ScratchDir& dir, std::string&, std::string& output, TestPlatform&) {
         output = dir.file("taken");
         makeDirectory(output);
     },
     TAVIN_STATUS_FILE, false},
    {"OutputDirectoryMissing", goodTiff,
     [](const ScratchDir& dir, std::string&, std::string& output, TestPlatform&) {
         output = dir.file("absent/out.jpg");
     },
     TAVIN_STATUS_FILE, false},
    {"FreeSpaceQueryFails", goodTiff,
     [](const ScratchDir&, std::string&, std::string&, TestPlatform& platform) { platform.failFreeSpace = true; },
     TAVIN_STATUS_JPEG_OR_SYSTEM, false},
    {"NoFreeSpace", goodTiff,
     [](const ScratchDir&, std::string&, std::string&, TestPlatform& platform) {
         platform.overrideFreeBytes = true;
         platform.freeBytesValue = 1000;
     },
     TAVIN_STATUS_NO_MEMORY, false},
    {"DiskFillsDuringTheWrite", goodTiff,
     [](const ScratchDir&, std::string&, std::string&, TestPlatform& platform) { platform.failWritesAfterBytes = 900; },
     TAVIN_STATUS_NO_MEMORY, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ConversionFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& param) { return std::string(param.param.name); });

// Converts the good source with the platform and returns the status and the
// output's bytes.
std::uint16_t convertOnce(const ScratchDir& dir, const TestPlatform& platform, std::vector<std::uint8_t>* bytes) {
    const std::string output = dir.file("out.jpg");
    PreparedContext prepared(dir.path(), dir.file("source.tif"), platform);
    const std::uint16_t status = prepared.make(output);
    if (status == TAVIN_STATUS_OK) *bytes = readFile(output);
    return status;
}

TEST(ConversionSpace, ExactlyTheNeededBytesSuffice) {
    ScratchDir dir;
    writeFile(dir.file("source.tif"), goodTiff());
    TestPlatform platform;
    std::vector<std::uint8_t> reference;
    ASSERT_EQ(convertOnce(dir, platform, &reference), TAVIN_STATUS_OK);
    // The test asks for two bytes more than the file takes.
    platform.overrideFreeBytes = true;
    platform.freeBytesValue = reference.size() + 2;
    std::vector<std::uint8_t> again;
    EXPECT_EQ(convertOnce(dir, platform, &again), TAVIN_STATUS_OK);
    EXPECT_EQ(again, reference);
    ::unlink(dir.file("out.jpg").c_str());
    platform.freeBytesValue = reference.size() + 1;
    EXPECT_EQ(convertOnce(dir, platform, &again), TAVIN_STATUS_NO_MEMORY);
    EXPECT_FALSE(fileExists(dir.file("out.jpg")));
}

// A retry gives the file a first successful run would, also when the failed
// run read a source of another orientation: each run records its own.
TEST(ConversionRetry, SecondCallAfterAFailureGivesTheSameFile) {
    RgbTiffOptions turned{false, 8};
    turned.orientation = 6;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> failedRunSource;
    };
    const Case cases[] = {
        {"the same source", goodTiff()},
        {"a source with Orientation 6 before", makeRgbTiff(RgbImage::pattern(64, 48), turned)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        writeFile(dir.file("source.tif"), goodTiff());
        TestPlatform platform;
        std::vector<std::uint8_t> reference;
        ASSERT_EQ(convertOnce(dir, platform, &reference), TAVIN_STATUS_OK);
        ::unlink(dir.file("out.jpg").c_str());

        writeFile(dir.file("source.tif"), c.failedRunSource);
        platform.overrideFreeBytes = true;
        platform.freeBytesValue = 10;
        PreparedContext prepared(dir.path(), dir.file("source.tif"), platform);
        ASSERT_EQ(prepared.make(dir.file("out.jpg")), TAVIN_STATUS_NO_MEMORY);
        writeFile(dir.file("source.tif"), goodTiff());
        platform.overrideFreeBytes = false;  // space freed
        ASSERT_EQ(prepared.make(dir.file("out.jpg")), TAVIN_STATUS_OK);
        EXPECT_EQ(readFile(dir.file("out.jpg")), reference);
    }
}

TEST(ConversionOutput, AnExistingOutputIsReplaced) {
    ScratchDir dir;
    writeFile(dir.file("source.tif"), goodTiff());
    writeFile(dir.file("out.jpg"), std::vector<std::uint8_t>(200000, 0x55));
    TestPlatform platform;
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(convertOnce(dir, platform, &bytes), TAVIN_STATUS_OK);
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
    EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);
}

TEST(ConversionPaths, EmptyWorkingDirectoryMeansTheCurrentDirectory) {
    ScratchDir dir;
    writeFile(dir.file("source.tif"), goodTiff());
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    TestPlatform platform;
    // A tight free-space figure is asked about the current directory for an
    // output path without a separator.
    {
        PreparedContext prepared("", "source.tif", platform);
        EXPECT_EQ(prepared.make("out.jpg"), TAVIN_STATUS_OK);
    }
    EXPECT_EQ(::chdir(previous), 0);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.jpg", "source.tif"}));
}

}  // namespace
