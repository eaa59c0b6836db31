// Whole conversions with the main image compressed on worker threads, the
// thread count taken from TAVIN_THREADS as a host would set it: the output
// file is byte for byte the one of the sequential path, and nothing is left
// in the working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/jpeg_paths.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIN_SANITIZED 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAVIN_SANITIZED 1
#endif
#endif
#if defined(__linux__) && !defined(TAVIN_SANITIZED)
#define TAVIN_ADDRESS_SPACE_LIMITS 1
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#endif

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

// The status of a conversion on the platform, its working directory
// checked to be left empty.
std::uint16_t conversionStatus(const std::string& source, const std::string& output, const Platform& platform) {
    ScratchDir work;
    std::uint16_t status = 0;
    {
        PreparedContext prepared(work.path(), source, platform);
        status = prepared.make(output);
    }
    EXPECT_EQ(work.entries(), std::vector<std::string>{}) << "left in the working directory";
    return status;
}

// A striped RGB source of 700 x 500 (bands of 120 rows, strips of 16), its
// strip arrays changed by `change` before the directory is written.
std::vector<std::uint8_t> stripedTiff(
    const std::function<void(std::vector<std::uint32_t>& offsets, std::vector<std::uint32_t>& counts,
                             std::uint32_t fileEnd)>& change) {
    const test::RgbImage image = test::RgbImage::pattern(700, 500);
    const std::uint32_t rowsPerStrip = 16;
    const std::uint32_t rowBytes = image.width * 3;
    test::TiffBuilder tiff;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> counts;
    for (std::uint32_t y = 0; y < image.height; y += rowsPerStrip) {
        const std::uint32_t rows = std::min(rowsPerStrip, image.height - y);
        const std::uint8_t* first = image.row(y);
        offsets.push_back(tiff.append(std::vector<std::uint8_t>(first, first + std::size_t{rows} * rowBytes)));
        counts.push_back(rows * rowBytes);
    }
    // The directory and its arrays follow the pixels: well within 4 KiB.
    const std::uint32_t fileEnd = offsets.back() + counts.back() + 4096;
    change(offsets, counts, fileEnd);
    tiff.rgbStripEntries(image.width, image.height, offsets, rowsPerStrip, counts);
    return tiff.build();
}

// Whatever thread reads a row that cannot be read, the status is the one a
// failed row read gives on one thread, and nothing is left behind.
TEST(ParallelConversion, UnreadableRowsGiveTheStatusOfOneThread) {
    using Arrays = std::vector<std::uint32_t>;
    struct Broken {
        const char* name;
        std::function<void(Arrays&, Arrays&, std::uint32_t)> change;
    };
    const Broken cases[] = {
        {"a middle strip shorter than its rows", [](Arrays&, Arrays& counts, std::uint32_t) { counts[17] -= 1; }},
        {"a middle strip past the end of the file",
         [](Arrays& offsets, Arrays&, std::uint32_t fileEnd) { offsets[12] = fileEnd + 100000; }},
        {"a middle strip running past the end of the file",
         [](Arrays& offsets, Arrays& counts, std::uint32_t fileEnd) { offsets[20] = fileEnd - counts[20] / 2; }},
        {"the strips end before the last row",
         [](Arrays& offsets, Arrays& counts, std::uint32_t) {
             offsets.pop_back();
             counts.pop_back();
         }},
        {"the last strip past the end of the file",
         [](Arrays& offsets, Arrays&, std::uint32_t fileEnd) { offsets.back() = fileEnd + 1; }},
    };
    ScratchDir dir;
    const int threadsBefore = test::processThreads();
    for (const Broken& broken : cases) {
        SCOPED_TRACE(broken.name);
        const std::string source = dir.file("broken.tif");
        test::writeFile(source, stripedTiff(broken.change));
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE(std::string("TAVIN_THREADS=") + threads);
            setThreads(threads);
            const std::string output = dir.file("out.jpg");
            EXPECT_EQ(conversionStatus(source, output, TestPlatform()), TAVIN_STATUS_BAD_PATH);
            EXPECT_FALSE(test::fileExists(output));
            EXPECT_EQ(test::processThreads(), threadsBefore) << "threads outlive the conversion";
        }
    }
}

// Reads the source's rows as the system does, and fails the read numbered
// failAt (from 1; 0: none), counting them all, on whatever thread.
class FailingReadPlatform : public TestPlatform {
public:
    unsigned failAt = 0;
    mutable std::atomic<unsigned> reads{0};

    bool readAt(std::FILE* file, std::uint64_t offset, void* bytes, std::size_t size) const override {
        if (++reads == failAt) return false;
        return TestPlatform::readAt(file, offset, bytes, size);
    }
};

// Every read the workers make, failed in turn: each gives the status of a
// failed row read, with the working directory left empty, no output and no
// thread left running.
TEST(ParallelConversion, EachFailedReadOfAWorker) {
    ScratchDir dir;
    const std::string source = dir.file("source.tif");
    test::writeFile(source, stripedTiff([](std::vector<std::uint32_t>&, std::vector<std::uint32_t>&, std::uint32_t) {}));
    const std::string output = dir.file("out.jpg");
    const int threadsBefore = test::processThreads();
    setThreads("4");
    const auto run = [&](unsigned failAt, unsigned* reads) {
        FailingReadPlatform platform;
        platform.failAt = failAt;
        const std::uint16_t status = conversionStatus(source, output, platform);
        *reads = platform.reads;
        return status;
    };
    unsigned reads = 0;
    ASSERT_EQ(run(0, &reads), TAVIN_STATUS_OK);
    std::remove(output.c_str());
    // 32 strips in 5 bands: a read for each strip a band takes in.
    EXPECT_GE(reads, 32u) << "the rows were not read by the workers";
    const unsigned total = reads;
    for (unsigned failAt = 1; failAt <= total; ++failAt) {
        SCOPED_TRACE("read " + std::to_string(failAt) + " of " + std::to_string(total) + " failing");
        EXPECT_EQ(run(failAt, &reads), TAVIN_STATUS_BAD_PATH);
        EXPECT_FALSE(test::fileExists(output));
        EXPECT_EQ(test::processThreads(), threadsBefore) << "threads outlive the conversion";
    }
}

#if defined(TAVIN_ADDRESS_SPACE_LIMITS)

// An uncompressed RGB TIFF in one strip, written row by row: a source whose
// pixels would not fit the test's memory twice.
void writeTallTiff(const std::string& path, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t rowBytes = width * 3;
    const std::uint32_t dataBytes = rowBytes * height;
    const std::uint32_t directory = 8 + dataBytes;
    const std::uint16_t entryCount = 10;
    const std::uint32_t bitsPerSample = directory + 2 + entryCount * 12 + 4;
    std::vector<std::uint8_t> bytes;
    const auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    std::ofstream out(path, std::ios::binary);
    put(0x002A4949u, 4);
    put(directory, 4);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::vector<std::uint8_t> row(rowBytes);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < rowBytes; ++x) row[x] = static_cast<std::uint8_t>(x * 7 + y * 13 + (x % 3) * 50);
        out.write(reinterpret_cast<const char*>(row.data()), rowBytes);
    }
    bytes.clear();
    put(entryCount, 2);
    const std::uint32_t entries[entryCount][4] = {
        {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 3, bitsPerSample}, {259, 3, 1, 1},
        {262, 3, 1, 2},     {273, 4, 1, 8},      {277, 3, 1, 3},             {278, 4, 1, height},
        {279, 4, 1, dataBytes}, {284, 3, 1, 1}};
    for (const auto& entry : entries) {
        put(entry[0], 2);
        put(entry[1], 2);
        put(entry[2], 4);
        put(entry[3], entry[1] == 3 && entry[2] == 1 ? 2 : 4);
        if (entry[1] == 3 && entry[2] == 1) put(0, 2);
    }
    put(0, 4);
    for (int sample = 0; sample < 3; ++sample) put(8, 2);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// The address space this process has mapped, in bytes.
std::uint64_t mappedBytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long long kilobytes = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %llu kB", &kilobytes) == 1) break;
    }
    std::fclose(status);
    return std::uint64_t{kilobytes} * 1024;
}

// The conversion's status in a child whose address space may grow by
// `budget` bytes from what it has mapped at the fork; -1 when the child
// did not end normally.
int convertUnderLimit(const std::string& source, const std::string& output, const char* threads,
                      std::uint64_t budget) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(120);
        setThreads(threads);
        ScratchDir work;
        TestPlatform platform;
        PreparedContext prepared(work.path(), source, platform);
        const rlimit limit{mappedBytes() + budget, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(200);
        const int status = prepared.make(output);
        ::_exit(status);
    }
    if (child < 0) return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The widest source libjpeg takes, in 17 bands, so that 64 threads want 17
// workers with a band each, some 100 MB together. A worker's set-up that
// finds no memory leaves the work to the workers that have it, down to the
// single compressor: the status is one thread's status under the same
// limit, and the file the same when that is 0.
TEST(ParallelConversion, AddressSpaceLimitFailsOnlyWhereOneThreadWould) {
    ScratchDir dir;
    const std::string source = dir.file("wide.tif");
    writeTallTiff(source, 65500, 136);
    struct Budget {
        const char* name;
        std::uint64_t bytes;
        bool enoughForOne;  // measured: one thread converts the source within it
    };
    const Budget budgets[] = {
        {"nothing more", 0, false},
        {"32 MB", 32u << 20, true},
        {"300 MB", 300u << 20, true},
    };
    for (const Budget& budget : budgets) {
        SCOPED_TRACE(budget.name);
        const std::string one = dir.file("one.jpg");
        const std::string many = dir.file("many.jpg");
        const int oneStatus = convertUnderLimit(source, one, "1", budget.bytes);
        const int manyStatus = convertUnderLimit(source, many, "64", budget.bytes);
        if (budget.enoughForOne) {
            EXPECT_EQ(oneStatus, TAVIN_STATUS_OK);
        }
        EXPECT_EQ(manyStatus, oneStatus);
        if (oneStatus == TAVIN_STATUS_OK && manyStatus == TAVIN_STATUS_OK) {
            EXPECT_EQ(test::describeDifference(test::readFile(one), test::readFile(many)), "");
        }
        std::remove(one.c_str());
        std::remove(many.c_str());
    }
}

#endif

}  // namespace
}  // namespace tavin
