// The source named by a path that changes meaning: a symbolic link flipped
// between the TIFF and another readable file while conversions run, and
// names that are no regular file at all. What must hold: status 0 with the
// true picture, or a refusal (3) that never blocks; never another file's
// bytes reported as success.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tavin/tavin.h"

namespace {

using namespace tavin::test;

std::vector<std::uint8_t> trueTiff() { return makeRgbTiff(RgbImage::pattern(64, 48), RgbTiffOptions{false, 8}); }

std::uint16_t convert(const std::string& work, const std::string& source, const std::string& output) {
    static const TestPlatform fixedClock;
    PreparedContext prepared(work, source, fixedClock, "swap", 4, 90);
    return prepared.make(output);
}

// Points the link at target in one step, so the name always exists.
void pointLink(const std::string& link, const std::string& target) {
    const std::string fresh = link + ".new";
    ::unlink(fresh.c_str());
    ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(::rename(fresh.c_str(), link.c_str()), 0);
}

TEST(SourceLinkFlipped, EveryConversionGivesTheTruePictureOrARefusal) {
    ScratchDir dir;
    const std::string work = dir.file("work");
    ASSERT_TRUE(makeDirectory(work));
    const std::string tiff = dir.file("true.tif");
    const std::string other = dir.file("other.bin");
    const std::string link = dir.file("source.tif");
    const std::vector<std::uint8_t> tiffBytes = trueTiff();
    writeFile(tiff, tiffBytes);
    // Long enough that every strip of the TIFF could be read from it.
    const std::vector<std::uint8_t> otherBytes(tiffBytes.size() * 2, 0x5E);
    writeFile(other, otherBytes);

    const std::string output = dir.file("out.jpg");
    ASSERT_EQ(convert(work, tiff, output), TAVIN_STATUS_OK);
    const std::vector<std::uint8_t> reference = readFile(output);
    ::unlink(output.c_str());

    pointLink(link, tiff);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (bool toOther = true; !stop; toOther = !toOther) pointLink(link, toOther ? other : tiff);
    });
    int succeeded = 0;
    for (int run = 0; run < 300; ++run) {
        const std::uint16_t status = convert(work, link, output);
        if (status == TAVIN_STATUS_OK) {
            ++succeeded;
            ASSERT_EQ(readFile(output), reference) << "run " << run << ": success with another output";
            ::unlink(output.c_str());
        } else {
            ASSERT_EQ(status, TAVIN_STATUS_FILE) << "run " << run;
            ASSERT_FALSE(fileExists(output)) << "run " << run;
        }
        ASSERT_FALSE(fileExists(work + "/Tavin_Temp")) << "run " << run;
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(readFile(other), otherBytes);
    EXPECT_EQ(readFile(tiff), tiffBytes);
    std::printf("%d of 300 conversions met the TIFF\n", succeeded);
}

struct Unreadable {
    const char* name;
    bool needsRoot;
    // Makes the thing at the path; false when it cannot be made.
    std::function<bool(const std::string& path)> make;
};

const Unreadable kUnreadable[] = {
    {"Fifo", false, [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
    {"Directory", false, [](const std::string& path) { return makeDirectory(path); }},
    // The null device's numbers, made in the test's own directory.
    {"CharacterDevice", true,
     [](const std::string& path) { return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
};

void PrintTo(const Unreadable& row, std::ostream* out) { *out << row.name; }

class SourceNotARegularFile : public ::testing::TestWithParam<Unreadable> {};

TEST_P(SourceNotARegularFile, IsRefusedWithoutBlocking) {
    const Unreadable& row = GetParam();
    if (row.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    ScratchDir dir;
    const std::string work = dir.file("work");
    ASSERT_TRUE(makeDirectory(work));
    const std::string source = dir.file("source.tif");
    ASSERT_TRUE(row.make(source));
    const std::string output = dir.file("out.jpg");

    auto conversion = std::async(std::launch::async, [&] { return convert(work, source, output); });
    if (conversion.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Release a reader waiting for a writer, so the test can end.
        const int fd = ::open(source.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "the conversion blocked on the source";
    }
    EXPECT_EQ(conversion.get(), TAVIN_STATUS_FILE);
    EXPECT_FALSE(fileExists(output));
    EXPECT_FALSE(fileExists(work + "/Tavin_Temp"));
}

INSTANTIATE_TEST_SUITE_P(Table, SourceNotARegularFile, ::testing::ValuesIn(kUnreadable),
                         [](const ::testing::TestParamInfo<Unreadable>& param) { return std::string(param.param.name); });

}  // namespace

#endif  // !_WIN32
