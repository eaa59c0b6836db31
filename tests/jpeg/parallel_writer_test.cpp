// The parallel main-image path against the sequential one: every output
// byte for byte the same, over sizes around the band boundaries, qualities,
// pixels that make short and long codes, thread counts, and both ways the
// rows come in (handed over one at a time, or read by the workers).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jpeg/jpeg_stream_writer.h"
#include "jpeg/main_image_threads.h"
#include "support/jpeg_paths.h"
#include "support/test_support.h"

namespace tavin {
namespace {

using test::PixelKind;

struct IdentityCase {
    std::uint32_t width;
    std::uint32_t height;
    int quality;
    PixelKind kind;
    unsigned threads;
    std::uint32_t bandRows;  // 0: the default for the width
};

std::string caseName(const ::testing::TestParamInfo<IdentityCase>& info) {
    const IdentityCase& c = info.param;
    return std::to_string(c.width) + "x" + std::to_string(c.height) + "_q" + std::to_string(c.quality) + "_" +
           test::pixelKindName(c.kind) + "_threads" + std::to_string(c.threads) + "_band" +
           (c.bandRows == 0 ? std::string("default") : std::to_string(c.bandRows));
}

class ParallelIdentity : public ::testing::TestWithParam<IdentityCase> {
protected:
    test::ScratchDir dir;
};

TEST_P(ParallelIdentity, SameBytesAsTheSequentialPath) {
    const IdentityCase& c = GetParam();
    const std::vector<std::uint8_t> pixels = test::makePixels(c.kind, c.width, c.height, c.width * 31 + c.height);
    ParallelOptions sequential;
    sequential.threads = 1;
    const test::WrittenJpeg expected =
        test::writeMainImage(dir.file("sequential.jpg"), pixels.data(), c.width, c.height, c.quality, sequential);
    ASSERT_EQ(expected.started, kOk);
    ASSERT_FALSE(expected.failed);

    ParallelOptions parallel;
    parallel.threads = c.threads;
    parallel.bandRows = c.bandRows;
    for (const test::Feed feed : {test::Feed::kRows, test::Feed::kSource}) {
        SCOPED_TRACE(test::feedName(feed));
        const test::WrittenJpeg actual = test::writeMainImage(dir.file("parallel.jpg"), pixels.data(), c.width,
                                                              c.height, c.quality, parallel, feed);
        ASSERT_EQ(actual.started, kOk);
        ASSERT_FALSE(actual.failed);
        EXPECT_EQ(actual.showingFault, "");
        EXPECT_EQ(test::describeDifference(expected.bytes, actual.bytes), "");
    }
}

// Every width and height around the MCU size, with a join after every MCU
// row; the kinds, qualities and thread counts cycle through the table.
std::vector<IdentityCase> boundaryCases() {
    const std::uint32_t widths[] = {1, 2, 3, 15, 16, 17};
    const std::uint32_t heights[] = {1, 7, 8, 9, 15, 16, 17};
    const int qualities[] = {1, 50, 85, 100};
    const PixelKind kinds[] = {PixelKind::kPhoto, PixelKind::kFlat, PixelKind::kNoise, PixelKind::kExtreme};
    const unsigned threads[] = {2, 3, 4, 7, 8};
    std::vector<IdentityCase> cases;
    unsigned n = 0;
    for (std::uint32_t width : widths) {
        for (std::uint32_t height : heights) {
            cases.push_back({width, height, qualities[n % 4], kinds[(n / 4 + n) % 4], threads[n % 5], 8});
            ++n;
        }
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Boundaries, ParallelIdentity, ::testing::ValuesIn(boundaryCases()), caseName);

// Every quality with every kind of pixels on an odd size, bands of two MCU
// rows.
std::vector<IdentityCase> contentCases() {
    const int qualities[] = {1, 50, 85, 100};
    const PixelKind kinds[] = {PixelKind::kPhoto, PixelKind::kFlat, PixelKind::kNoise, PixelKind::kExtreme};
    std::vector<IdentityCase> cases;
    for (int quality : qualities) {
        for (PixelKind kind : kinds) cases.push_back({67, 45, quality, kind, 3, 16});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Content, ParallelIdentity, ::testing::ValuesIn(contentCases()), caseName);

INSTANTIATE_TEST_SUITE_P(
    ThreadCounts, ParallelIdentity,
    ::testing::Values(IdentityCase{301, 203, 85, PixelKind::kPhoto, 1, 16},
                      IdentityCase{301, 203, 85, PixelKind::kPhoto, 2, 16},
                      IdentityCase{301, 203, 85, PixelKind::kPhoto, 3, 16},
                      IdentityCase{301, 203, 85, PixelKind::kPhoto, 4, 16},
                      IdentityCase{301, 203, 100, PixelKind::kNoise, 7, 8},
                      IdentityCase{301, 203, 100, PixelKind::kNoise, 8, 8},
                      // More workers than bands left at any time: every
                      // worker joins in turn, and most of them sleep.
                      IdentityCase{301, 203, 50, PixelKind::kExtreme, 15, 8},
                      IdentityCase{301, 203, 50, PixelKind::kExtreme, kMaxThreads, 8}),
    caseName);

// The default band height (for a width of 1024: 80 rows), one band and
// one band plus one row; the widest and tallest images libjpeg takes.
INSTANTIATE_TEST_SUITE_P(
    LargeBands, ParallelIdentity,
    ::testing::Values(IdentityCase{1024, 80, 85, PixelKind::kPhoto, 2, 0},
                      IdentityCase{1024, 81, 85, PixelKind::kPhoto, 2, 0},
                      IdentityCase{1024, 161, 50, PixelKind::kExtreme, 4, 0},
                      IdentityCase{65500, 8, 85, PixelKind::kPhoto, 4, 0},
                      IdentityCase{65500, 17, 100, PixelKind::kNoise, 2, 8},
                      IdentityCase{8, 65500, 85, PixelKind::kPhoto, 4, 0},
                      IdentityCase{8, 65500, 1, PixelKind::kNoise, 3, 64}),
    caseName);

// Fewer workers than asked for, none at all (the calling thread codes the
// bands), compressors set up again every band or two on the workers, and
// workers whose set-up gets no memory (none at all: the single compressor):
// the same bytes still.
struct DegradedCase {
    const char* name;
    unsigned threadsThatStart;
    std::uint32_t workerRowCapacity;
    unsigned workersWithMemory;
};

class ParallelDegraded : public ::testing::TestWithParam<DegradedCase> {
protected:
    test::ScratchDir dir;
};

TEST_P(ParallelDegraded, SameBytesAsTheSequentialPath) {
    const DegradedCase& c = GetParam();
    const std::uint32_t width = 45;
    const std::uint32_t height = 83;
    const std::vector<std::uint8_t> pixels = test::makePixels(PixelKind::kPhoto, width, height, 5);
    ParallelOptions sequential;
    sequential.threads = 1;
    const test::WrittenJpeg expected =
        test::writeMainImage(dir.file("sequential.jpg"), pixels.data(), width, height, 75, sequential);
    ParallelOptions options;
    options.threads = 3;
    options.bandRows = 8;
    ParallelTestHooks hooks;
    hooks.threadsThatStart = c.threadsThatStart;
    hooks.workerRowCapacity = c.workerRowCapacity;
    hooks.workersWithMemory = c.workersWithMemory;
    options.hooks = &hooks;
    const int threadsBefore = test::processThreads();
    for (const test::Feed feed : {test::Feed::kRows, test::Feed::kSource}) {
        SCOPED_TRACE(test::feedName(feed));
        const test::WrittenJpeg actual =
            test::writeMainImage(dir.file("parallel.jpg"), pixels.data(), width, height, 75, options, feed);
        ASSERT_EQ(actual.started, kOk);
        ASSERT_FALSE(actual.failed);
        EXPECT_EQ(actual.showingFault, "");
        EXPECT_EQ(test::describeDifference(expected.bytes, actual.bytes), "");
        EXPECT_EQ(test::processThreads(), threadsBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, ParallelDegraded,
                         ::testing::Values(DegradedCase{"NoThreadStarts", 0, 0, ~0u},
                                           DegradedCase{"OneThreadStarts", 1, 0, ~0u},
                                           DegradedCase{"CompressorEveryBand", ~0u, 8, ~0u},
                                           DegradedCase{"CompressorEveryOtherBand", 2, 16, ~0u},
                                           DegradedCase{"OneWorkerGetsMemory", ~0u, 0, 1},
                                           DegradedCase{"TwoWorkersGetMemoryOneThreadStarts", 1, 0, 2},
                                           DegradedCase{"NoWorkerGetsMemory", ~0u, 0, 0}),
                         [](const ::testing::TestParamInfo<DegradedCase>& param) { return std::string(param.param.name); });

// A library error in a worker, in the first, a middle or the last band, or
// (rows read by the workers) a read that fails there: the writer reports a
// library error as failed (the conversion's status 16, as for any library
// error while rows are written) and a read as such (the conversion's
// status 4, as for a failed row read), every worker is joined, no file is
// left open, and the temporary file stays for the caller to remove, as the
// sequential writer leaves it.
struct FaultCase {
    const char* name;
    std::uint32_t failingBand;
    unsigned threadsThatStart;
    test::Feed feed = test::Feed::kRows;
    std::uint32_t failingRead = test::MemoryRows::kNeverFails;  // the row whose read fails
};

class ParallelFault : public ::testing::TestWithParam<FaultCase> {
protected:
    test::ScratchDir dir;
};

TEST_P(ParallelFault, LibraryErrorInAWorkerFailsTheWriter) {
    const FaultCase& c = GetParam();
    const std::uint32_t width = 40;
    const std::uint32_t height = 100;  // 13 bands of 8 rows
    const std::vector<std::uint8_t> pixels = test::makePixels(PixelKind::kNoise, width, height, 9);
    const int threadsBefore = test::processThreads();
    const int descriptorsBefore = test::openDescriptors();
    const std::string path = dir.file("main.jpg");
    {
        std::unique_ptr<JpegStreamWriter> writer;
        ParallelOptions options;
        options.threads = 4;
        options.bandRows = 8;
        ParallelTestHooks hooks;
        hooks.failingBand = c.failingBand;
        hooks.threadsThatStart = c.threadsThatStart;
        options.hooks = &hooks;
        ASSERT_EQ(startJpegStreamWriter(&writer, path.c_str(), width, height, 85, systemPlatform(), &options), kOk);
        if (c.feed == test::Feed::kSource) {
            const test::MemoryRows rows(pixels.data(), width, height, c.failingRead);
            // Bands of 8 rows; the first failing band's cause is the one told.
            const bool readFails = c.failingRead != test::MemoryRows::kNeverFails && c.failingRead / 8 < c.failingBand;
            EXPECT_EQ(writer->writeFrom(rows), readFails ? RowsWritten::kReadFailed : RowsWritten::kWriterFailed);
            EXPECT_FALSE(writer->finish());
            EXPECT_EQ(writer->failed(), !readFails);
            EXPECT_EQ(writer->file(), nullptr);
        } else {
            std::uint32_t y = 0;
            for (; y < height && !writer->failed(); ++y) {
                writer->writeRows(pixels.data() + std::size_t{y} * width * 3, 1, width * 3);
            }
            writer->finish();
            EXPECT_TRUE(writer->failed());
        }
        EXPECT_EQ(test::processThreads(), threadsBefore) << "workers still running after the failure";
        EXPECT_EQ(test::openDescriptors(), descriptorsBefore) << "the temporary file left open";
    }
    EXPECT_TRUE(test::fileExists(path));
}

INSTANTIATE_TEST_SUITE_P(Bands, ParallelFault,
                         ::testing::Values(FaultCase{"FirstBand", 0, ~0u}, FaultCase{"MiddleBand", 6, ~0u},
                                           FaultCase{"LastBand", 12, ~0u}, FaultCase{"NoThreadStarts", 3, 0},
                                           FaultCase{"ReadBandsFirstBand", 0, ~0u, test::Feed::kSource},
                                           FaultCase{"ReadBandsLastBand", 12, ~0u, test::Feed::kSource},
                                           FaultCase{"ReadBandsNoThreadStarts", 3, 0, test::Feed::kSource},
                                           FaultCase{"FirstRowUnreadable", ParallelTestHooks::kNoBand, ~0u,
                                                     test::Feed::kSource, 0},
                                           FaultCase{"MiddleRowUnreadable", ParallelTestHooks::kNoBand, ~0u,
                                                     test::Feed::kSource, 53},
                                           FaultCase{"LastRowUnreadable", ParallelTestHooks::kNoBand, ~0u,
                                                     test::Feed::kSource, 99},
                                           FaultCase{"UnreadableWithNoThread", ParallelTestHooks::kNoBand, 0,
                                                     test::Feed::kSource, 40},
                                           FaultCase{"LibraryErrorBeforeAnUnreadableBand", 2, ~0u,
                                                     test::Feed::kSource, 72},
                                           FaultCase{"UnreadableBeforeALibraryError", 4, ~0u, test::Feed::kSource,
                                                     16}),
                         [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// A full disk: the joined bands or the end of the stream cannot be written,
// and the writer fails as the sequential one does, workers joined and the
// file closed.
TEST(ParallelFullDisk, WriterFails) {
    using test::kFullDevice;
    if (!test::fileExists(kFullDevice)) GTEST_SKIP() << "no " << kFullDevice;
    for (const std::uint32_t side : {8u, 1200u}) {
        SCOPED_TRACE(testing::Message() << side << " x " << side);
        const std::vector<std::uint8_t> pixels = test::makePixels(PixelKind::kNoise, side, side, 1);
        const int threadsBefore = test::processThreads();
        const int descriptorsBefore = test::openDescriptors();
        std::unique_ptr<JpegStreamWriter> writer;
        ParallelOptions options;
        options.threads = 3;
        options.bandRows = 16;
        const test::FullDevicePlatform full;
        ASSERT_EQ(startJpegStreamWriter(&writer, kFullDevice, side, side, 95, full, &options), kOk);
        for (std::uint32_t y = 0; y < side && !writer->failed(); ++y) {
            writer->writeRows(pixels.data() + std::size_t{y} * side * 3, 1, side * 3);
        }
        writer->finish();
        EXPECT_TRUE(writer->failed());
        EXPECT_EQ(test::processThreads(), threadsBefore);
        EXPECT_EQ(test::openDescriptors(), descriptorsBefore);
    }
}

TEST(ParallelBands, DefaultBandIsWholeMcuRowsOfAQuarterMegabyte) {
    EXPECT_EQ(defaultBandRows(1024), 80u);
    EXPECT_EQ(defaultBandRows(65500), 8u);
    EXPECT_EQ(defaultBandRows(1), 65496u);
    for (std::uint32_t width : {1u, 17u, 1024u, 9920u, 65500u}) EXPECT_EQ(defaultBandRows(width) % 8, 0u) << width;
}

struct ThreadChoice {
    const char* setting;
    unsigned processors;
    std::uint32_t width;
    std::uint32_t height;
    unsigned threads;
};

TEST(MainImageThreads, EnvironmentOverridesTheSizeRule) {
    const ThreadChoice cases[] = {
        {nullptr, 64, 4960, 7016, 16},      // one per 2 million pixels beyond 8 (17), at most 16
        {nullptr, 64, 5000, 5000, 12},
        {nullptr, 64, 4000, 4000, 8},       // 8 up to 16 million pixels
        {nullptr, 64, 3000, 2000, 8},
        {nullptr, 64, 65500, 65500, 16},
        {nullptr, 4, 4960, 7016, 4},        // at most the processors
        {nullptr, 1, 4960, 7016, 1},
        {nullptr, 0, 4960, 7016, 1},        // processors unknown
        {nullptr, 16, 1500, 1000, 6},       // one per 250,000 pixels
        {nullptr, 16, 1000, 999, 1},        // under a million pixels: sequential
        {nullptr, 16, 1000, 1000, 4},
        {nullptr, 16, 10, 10, 1},
        {"1", 16, 4960, 7016, 1},         // the sequential path forced
        {"3", 16, 10, 10, 3},             // whatever the size
        {"12", 4, 4960, 7016, 12},        // above the processors and the default cap
        {"99999999999", 4, 10, 10, kMaxThreads},
        {"0", 4, 4960, 7016, 4},          // ignored
        {"", 4, 4960, 7016, 4},
        {"-2", 4, 4960, 7016, 4},
        {"2x", 4, 4960, 7016, 4},
        {" 2", 4, 4960, 7016, 4},
        {"two", 4, 10, 10, 1},
    };
    for (const ThreadChoice& c : cases) {
        EXPECT_EQ(chooseMainImageThreads(c.setting, c.processors, c.width, c.height), c.threads)
            << (c.setting ? c.setting : "(unset)") << " with " << c.processors << " processors, " << c.width << "x"
            << c.height;
    }
}

}  // namespace
}  // namespace tavin
