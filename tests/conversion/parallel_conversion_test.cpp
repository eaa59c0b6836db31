// Whole conversions with the main image compressed on worker threads, the
// thread count taken from TAVIN_THREADS as a host would set it: the output
// file is byte for byte the one of the sequential path, and nothing is left
// in the working directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/jpeg_paths.h"
#include "support/test_support.h"

namespace tavin {
namespace {

using test::PreparedContext;
using test::ScratchDir;
using test::TestPlatform;

void setThreads(const char* value) {
#if defined(_WIN32)
    _putenv_s("TAVIN_THREADS", value);
#else
    ::setenv("TAVIN_THREADS", value, 1);
#endif
}

std::vector<std::uint8_t> convert(const ScratchDir& dir, const std::string& source, const char* threads,
                                  std::uint16_t* status) {
    setThreads(threads);
    ScratchDir work;
    const std::string output = dir.file(std::string("out") + threads + ".jpg");
    TestPlatform platform;
    PreparedContext prepared(work.path(), source, platform);
    *status = prepared.make(output);
    EXPECT_EQ(work.entries(), std::vector<std::string>{}) << "left in the working directory";
    prepared.release();
    return test::readFile(output);
}

TEST(ParallelConversion, SameFileWhateverTheThreadCount) {
    ScratchDir dir;
    // Strips of 16 rows, bands of more: strips and bands end in different places.
    const test::RgbImage image = test::RgbImage::pattern(1031, 403);
    const std::string source = dir.file("source.tif");
    test::writeFile(source, test::makeRgbTiff(image, test::RgbTiffOptions{false, 16}));
    const int threadsBefore = test::processThreads();

    std::uint16_t status = 0;
    const std::vector<std::uint8_t> sequential = convert(dir, source, "1", &status);
    ASSERT_EQ(status, TAVIN_STATUS_OK);
    for (const char* threads : {"2", "3", "8", "not a number"}) {
        const std::vector<std::uint8_t> parallel = convert(dir, source, threads, &status);
        ASSERT_EQ(status, TAVIN_STATUS_OK) << "TAVIN_THREADS=" << threads;
        EXPECT_EQ(test::describeDifference(sequential, parallel), "") << "TAVIN_THREADS=" << threads;
        EXPECT_EQ(test::processThreads(), threadsBefore) << "threads outlive the conversion";
    }
}

}  // namespace
}  // namespace tavin
