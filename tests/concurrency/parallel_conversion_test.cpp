// Several threads converting at once, each with its own context and working
// directory: every output must be the one a conversion alone writes. Built
// with ThreadSanitizer (TAVIN_TSAN) the same run also proves that the
// contexts share no unguarded state.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "support/test_support.h"
#include "tavin/tavin.h"

namespace {

using namespace tavin::test;

constexpr std::size_t kThreads = 8;
constexpr std::size_t kRunsPerThread = 4;

// Sources that differ in size, strip layout and byte order, so that outputs
// mixed up between threads would show.
const RgbImage kImages[] = {RgbImage::pattern(397, 261), RgbImage::pattern(64, 500), RgbImage::pattern(640, 17),
                            RgbImage::pattern(33, 33)};
const RgbTiffOptions kLayouts[] = {{false, 8}, {true, 1}, {false, 0}, {true, 5, true}};
constexpr std::size_t kSources = 4;

struct Result {
    std::vector<std::uint16_t> statuses;
    std::vector<std::vector<std::uint8_t>> outputs;
};

// One whole sequence; the status of the first call that fails, else of the
// conversion.
std::uint16_t convert(const std::string& work, const std::string& source, const std::string& output, std::size_t scene,
                      const TestPlatform& platform) {
    ExifContext* context = nullptr;
    std::uint16_t status = Tavin_Create(&context, work.c_str());
    if (status != TAVIN_STATUS_OK) return status;
    context->platform = &platform;
    status = Tavin_SetTmpFilePath(context, source.c_str());
    if (status == TAVIN_STATUS_OK) status = Tavin_SetExifBaseParam(context, "threads", 80 + static_cast<int>(scene));
    if (status == TAVIN_STATUS_OK) status = Tavin_SetSceneID(context, static_cast<std::uint16_t>(scene), 1);
    if (status == TAVIN_STATUS_OK) status = Tavin_DoMakeTonveraFile(context, output.c_str());
    const std::uint16_t deleted = Tavin_Delete(context);
    return status != TAVIN_STATUS_OK ? status : deleted;
}

// Releases every waiting thread at once, so the conversions overlap.
class StartLine {
public:
    explicit StartLine(std::size_t count) : waiting_(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            ready_.notify_all();
            return;
        }
        ready_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::size_t waiting_;
};

TEST(ParallelConversions, EachOutputIsTheOneAConversionAloneWrites) {
    ScratchDir dir;
    std::vector<std::string> sources;
    std::vector<std::vector<std::uint8_t>> references;
    for (std::size_t s = 0; s < kSources; ++s) {
        sources.push_back(dir.file("source" + std::to_string(s) + ".tif"));
        writeFile(sources.back(), makeRgbTiff(kImages[s], kLayouts[s]));
    }
    // The references, one conversion at a time; thread t converts source
    // t % kSources with scene t, so two threads share each source file.
    const std::string referenceWork = dir.file("reference-work");
    makeDirectory(referenceWork);
    for (std::size_t t = 0; t < kThreads; ++t) {
        const std::string output = dir.file("reference.jpg");
        TestPlatform platform;
        ASSERT_EQ(convert(referenceWork, sources[t % kSources], output, t, platform), TAVIN_STATUS_OK);
        references.push_back(readFile(output));
    }

    std::vector<Result> results(kThreads);
    std::vector<TestPlatform> platforms(kThreads);
    std::vector<std::unique_ptr<ScratchDir>> works;
    for (std::size_t t = 0; t < kThreads; ++t) works.push_back(std::make_unique<ScratchDir>());
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Result& result = results[t];
            const std::string output = dir.file("out" + std::to_string(t) + ".jpg");
            start.arriveAndWait();
            for (std::size_t run = 0; run < kRunsPerThread; ++run) {
                result.statuses.push_back(convert(works[t]->path(), sources[t % kSources], output, t, platforms[t]));
                result.outputs.push_back(fileExists(output) ? readFile(output) : std::vector<std::uint8_t>{});
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (std::size_t t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        ASSERT_EQ(results[t].statuses.size(), kRunsPerThread);
        for (std::size_t run = 0; run < kRunsPerThread; ++run) {
            EXPECT_EQ(results[t].statuses[run], TAVIN_STATUS_OK) << "run " << run;
            EXPECT_EQ(results[t].outputs[run], references[t]) << "run " << run;
        }
    }
    for (const auto& work : works) EXPECT_EQ(work->entries(), std::vector<std::string>{}) << work->path();
}

}  // namespace
