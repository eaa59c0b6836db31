// Every allocation of a whole conversion made to fail in turn: Create ->
// SetTmpFilePath -> SetExifBaseParam -> SetSceneID -> DoMakeTonveraFile ->
// Delete, with the Nth allocation failing, for N from 1 until a sequence no
// longer reaches a failure. The failing call must end with status 1 (or
// succeed when it could do without that allocation), nothing may leak, and
// no temporary file may outlive Tavin_Delete.
//
// The seam: this executable replaces the global operator new family, which
// catches every allocation of the library's code linked into it. libjpeg
// allocates through its memory manager with malloc inside libjpeg.so; on
// Linux without a sanitizer (which owns malloc then) malloc is replaced too,
// and the calls whose caller lies in libjpeg's code join the same count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/context.h"
#include "jpeg/jpeg_stream_writer.h"
#include "support/jpeg_paths.h"
#include "support/output_reader.h"
#include "support/test_support.h"
#include "tavin/tavin.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAVIN_MALLOC_OWNED_BY_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIN_MALLOC_OWNED_BY_SANITIZER 1
#endif
#if defined(__linux__) && defined(__GLIBC__) && !defined(TAVIN_MALLOC_OWNED_BY_SANITIZER)
#define TAVIN_FAIL_JPEG_MALLOC 1
#include <dirent.h>
#include <link.h>
#endif

// Called at the failed allocation: a place for a debugger's breakpoint
// ("break tavinAllocationFailed") to see who asked.
extern "C" __attribute__((noinline)) void tavinAllocationFailed(long long index) {
    asm volatile("" : : "r"(index) : "memory");
}

namespace {

// What the seam counts. Only allocations made while armed count and can
// fail; live blocks are counted always, so a leak shows as a difference.
// Atomic: the main image's workers allocate and free too, and end while
// the calling thread goes on.
struct Injection {
    std::atomic<bool> armed{false};
    std::atomic<long long> counted{0};
    std::atomic<long long> failAt{0};  // 1-based index of the allocation to fail; 0 never
    std::atomic<bool> injected{false};
    std::atomic<long long> liveBlocks{0};      // operator new blocks not yet deleted
    std::atomic<long long> liveJpegBlocks{0};  // libjpeg's malloc blocks not yet freed

    // Whether this allocation is the one to fail.
    bool failsNow() {
        if (!armed) return false;
        if (++counted != failAt) return false;
        injected = true;
        tavinAllocationFailed(counted);
        return true;
    }
};

Injection injection;

void* allocate(std::size_t size) noexcept {
    if (injection.failsNow()) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++injection.liveBlocks;
    return block;
}

void* allocateOrThrow(std::size_t size) {
    void* block = allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    --injection.liveBlocks;
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

#if defined(TAVIN_FAIL_JPEG_MALLOC)
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);

namespace {

struct CodeRange {
    std::uintptr_t begin;
    std::uintptr_t end;
};
CodeRange jpegCode[8];
int jpegRanges = 0;

// libjpeg's blocks, so free can tell them from everyone else's. Its memory
// manager holds a few dozen pools per compressor.
void* jpegBlocks[4096];
int jpegBlockCount = 0;

bool calledFromJpeg(const void* returnAddress) {
    const auto address = reinterpret_cast<std::uintptr_t>(returnAddress);
    for (int i = 0; i < jpegRanges; ++i) {
        if (address >= jpegCode[i].begin && address < jpegCode[i].end) return true;
    }
    return false;
}

int findJpegCode(dl_phdr_info* info, std::size_t, void*) {
    const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (name.find("libjpeg") == std::string::npos) return 0;
    for (int i = 0; i < info->dlpi_phnum && jpegRanges < 8; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
        const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        jpegCode[jpegRanges++] = CodeRange{begin, begin + segment.p_memsz};
    }
    return 0;
}

// Open descriptors of the process, so a stream the library leaves open shows.
int openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    return count;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    if (jpegRanges == 0 || !calledFromJpeg(__builtin_return_address(0))) return __libc_malloc(size);
    if (injection.failsNow()) return nullptr;
    void* block = __libc_malloc(size);
    if (block == nullptr) return nullptr;
    if (jpegBlockCount == static_cast<int>(sizeof jpegBlocks / sizeof jpegBlocks[0])) std::abort();
    jpegBlocks[jpegBlockCount++] = block;
    ++injection.liveJpegBlocks;
    return block;
}

extern "C" void free(void* block) {
    for (int i = jpegBlockCount - 1; i >= 0; --i) {
        if (jpegBlocks[i] != block) continue;
        jpegBlocks[i] = jpegBlocks[--jpegBlockCount];
        --injection.liveJpegBlocks;
        break;
    }
    __libc_free(block);
}
#else
namespace {
int openDescriptors() { return 0; }
}  // namespace
#endif

namespace {

using namespace tavin::test;

// The calls of one sequence, in order.
enum Step { kCreate, kSetSource, kSetBase, kSetScene, kMake, kDelete, kSteps };
const char* const kStepNames[kSteps] = {"Tavin_Create",   "Tavin_SetTmpFilePath",    "Tavin_SetExifBaseParam",
                                        "Tavin_SetSceneID", "Tavin_DoMakeTonveraFile", "Tavin_Delete"};

struct Sequence {
    long long allocations = 0;  // counted while armed
    bool injected = false;
    int failedStep = -1;  // the step whose allocation failed
    std::uint16_t failedStatus = 0;
    bool outputMade = false;
};

class AllocationWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#if defined(TAVIN_FAIL_JPEG_MALLOC)
        dl_iterate_phdr(findJpegCode, nullptr);
#endif
    }

    void SetUp() override {
#if defined(TAVIN_FAIL_JPEG_MALLOC)
        ASSERT_GT(jpegRanges, 0) << "libjpeg's code was not found in the process";
#else
        std::printf("note: libjpeg's own allocations are not failed in this build (malloc belongs to the sanitizer "
                    "or the system is not Linux); the library's allocations are\n");
#endif
        // 8 rows per strip and an odd width: several strips and a padded
        // row buffer, with a thumbnail enlarged from a small source.
        writeFile(source, makeRgbTiff(RgbImage::pattern(37, 21), RgbTiffOptions{true, 8}));
    }

    // One whole sequence with the failAt-th armed allocation failing. The
    // checks that hold for every N are made here.
    Sequence run(long long failAt) {
        Sequence result;
        const std::string output = files.file("out.jpg");
        std::remove(output.c_str());
        const long long liveBefore = injection.liveBlocks;
        const int descriptorsBefore = openDescriptors();
        injection.counted = 0;
        injection.failAt = failAt;
        injection.injected = false;

        ExifContext* context = nullptr;
        bool stopped = false;
        for (int step = kCreate; step < kSteps && !stopped; ++step) {
            if (step != kCreate && step != kDelete && context == nullptr) continue;
            const bool injectedBefore = injection.injected;
            injection.armed = true;
            const std::uint16_t status = call(static_cast<Step>(step), &context, output);
            injection.armed = false;
            if (step == kCreate && status == TAVIN_STATUS_OK) context->platform = &platform;
            const bool failedHere = injection.injected && !injectedBefore;
            if (failedHere) {
                result.failedStep = step;
                result.failedStatus = status;
            }
            if (step == kDelete) {
                EXPECT_EQ(status, TAVIN_STATUS_OK) << "Tavin_Delete cannot fail";
                context = nullptr;
                break;
            }
            if (failedHere && status != TAVIN_STATUS_OK) {
                EXPECT_EQ(status, TAVIN_STATUS_NO_MEMORY) << kStepNames[step] << " with allocation " << failAt
                                                          << " failing";
                if (step == kCreate) {
                    EXPECT_EQ(context, nullptr) << "a failed Tavin_Create stores no handle";
                    stopped = true;
                } else if (step == kMake && status == TAVIN_STATUS_NO_MEMORY) {
                    // The call may be repeated once memory is back.
                    EXPECT_EQ(Tavin_DoMakeTonveraFile(context, output.c_str()), TAVIN_STATUS_OK)
                        << "the retry after running out of memory at allocation " << failAt;
                } else {
                    step = kDelete - 1;  // nothing else can follow; delete
                }
                continue;
            }
            EXPECT_EQ(status, TAVIN_STATUS_OK) << kStepNames[step] << " failed without a failed allocation";
        }
        result.allocations = injection.counted;
        result.injected = injection.injected;

        EXPECT_EQ(work.entries(), std::vector<std::string>{}) << "files left in the working directory";
        // A failed expectation keeps its message allocated until the test
        // ends, so the count is only meaningful without one.
        if (!::testing::Test::HasFailure()) {
            EXPECT_EQ(injection.liveBlocks.load(), liveBefore) << "blocks leaked with allocation " << failAt << " failing";
        }
        EXPECT_EQ(injection.liveJpegBlocks.load(), 0) << "libjpeg blocks leaked with allocation " << failAt << " failing";
        EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a file left open with allocation " << failAt << " failing";
        result.outputMade = fileExists(output);
        if (result.outputMade) {
            if (reference.empty()) {
                reference = readFile(output);
                DecodedJpeg image;
                EXPECT_TRUE(decodeJpeg(reference, &image));
            } else {
                EXPECT_EQ(readFile(output), reference) << "a run that coped with the failed allocation " << failAt
                                                       << " wrote a different file";
            }
        }
        return result;
    }

    std::uint16_t call(Step step, ExifContext** context, const std::string& output) {
        switch (step) {
        case kCreate:
            return Tavin_Create(context, work.path().c_str());
        case kSetSource:
            return Tavin_SetTmpFilePath(*context, source.c_str());
        case kSetBase:
            return Tavin_SetExifBaseParam(*context, "allocation walk", 90);
        case kSetScene:
            return Tavin_SetSceneID(*context, 7, 2);
        case kMake:
            return Tavin_DoMakeTonveraFile(*context, output.c_str());
        case kDelete:
        default:
            return Tavin_Delete(*context);
        }
    }

    // Fails each allocation of the whole sequence in turn.
    void walk() {
        const Sequence clean = run(0);
        ASSERT_TRUE(clean.outputMade) << "the sequence does not succeed without failures";
        ASSERT_GT(clean.allocations, 0);

        long long failAt = 1;
        long long failuresByStep[kSteps] = {};
        for (;; ++failAt) {
            SCOPED_TRACE("allocation " + std::to_string(failAt) + " failing");
            const Sequence sequence = run(failAt);
            if (!sequence.injected) break;
            if (sequence.failedStep >= 0 && sequence.failedStatus != TAVIN_STATUS_OK) ++failuresByStep[sequence.failedStep];
            // The first broken N is the one to read; TAVIN_WALK_ALL=1 walks on
            // and lists them all.
            if (::testing::Test::HasFailure() && std::getenv("TAVIN_WALK_ALL") == nullptr) break;
        }
        EXPECT_EQ(failAt, clean.allocations + 1) << "the walk ended before the last allocation";
        std::printf("%lld allocations walked; calls ended by a failure:", clean.allocations);
        for (int step = 0; step < kSteps; ++step) std::printf(" %s %lld", kStepNames[step], failuresByStep[step]);
        std::printf("\n");
        // Every call that allocates must have been reached and failed.
        for (int step = kCreate; step <= kMake; ++step) {
            EXPECT_GT(failuresByStep[step], 0) << kStepNames[step] << " never met a failed allocation";
        }
    }

    ScratchDir work;
    ScratchDir files;
    std::string source = files.file("source.tif");
    TestPlatform platform;
    std::vector<std::uint8_t> reference;
};

TEST_F(AllocationWalk, EveryAllocationOfAWholeConversion) { walk(); }

// The same with the main image on two workers that read their own rows, so
// the walk reaches their set-up, their reads and the thumbnail they sample.
TEST_F(AllocationWalk, EveryAllocationOfAWholeConversionOnWorkers) {
    struct Threads {
#if defined(_WIN32)
        Threads() { _putenv_s("TAVIN_THREADS", "2"); }
        ~Threads() { _putenv_s("TAVIN_THREADS", ""); }
#else
        Threads() { ::setenv("TAVIN_THREADS", "2", 1); }
        ~Threads() { ::unsetenv("TAVIN_THREADS"); }
#endif
    } threads;
    walk();
}

// The same walk over the main image on worker threads, with one worker
// whose compressor is set up again for every band, so libjpeg allocates on
// the worker while rows arrive, handed over or read by the worker. A
// failure in start is status 1; one on the worker fails the writer (the
// conversion's status 16, as for any library error while rows are
// written). Either way every block is freed, the worker joined and the file
// closed.
class ParallelAllocationWalk : public ::testing::TestWithParam<Feed> {};

TEST_P(ParallelAllocationWalk, EveryAllocationOfTheWriterAndItsWorker) {
#if defined(TAVIN_FAIL_JPEG_MALLOC)
    if (jpegRanges == 0) dl_iterate_phdr(findJpegCode, nullptr);
    ASSERT_GT(jpegRanges, 0) << "libjpeg's code was not found in the process";
#endif
    ScratchDir dir;
    const std::string path = dir.file("main.jpg");
    const std::uint32_t width = 33;
    const std::uint32_t height = 40;  // 5 bands
    const std::vector<std::uint8_t> pixels = makePixels(PixelKind::kPhoto, width, height, 3);
    tavin::ParallelOptions options;
    options.threads = 2;
    options.bandRows = 8;
    tavin::ParallelTestHooks hooks;
    hooks.threadsThatStart = 1;
    hooks.workerRowCapacity = 8;
    options.hooks = &hooks;
    const int threadsBefore = processThreads();
    const MemoryRows rows(pixels.data(), width, height);
    long long workerFailures = 0;
    long long failAt = 1;
    for (;; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " failing");
        const long long liveBefore = injection.liveBlocks;
        const int descriptorsBefore = openDescriptors();
        injection.counted = 0;
        injection.failAt = failAt;
        injection.injected = false;
        bool startedOk = false;
        bool failed = false;
        {
            std::unique_ptr<tavin::JpegStreamWriter> writer;
            injection.armed = true;
            tavin::Status status = tavin::kNoMemory;
            try {
                status = tavin::startJpegStreamWriter(&writer, path.c_str(), width, height, 80, tavin::systemPlatform(), &options);
            } catch (const std::bad_alloc&) {
                // The writer's own record; the library's entry points turn this into status 1.
            }
            startedOk = status == tavin::kOk;
            bool thrown = false;
            if (startedOk) {
                if (GetParam() == Feed::kSource) {
                    try {
                        EXPECT_NE(writer->writeFrom(rows), tavin::RowsWritten::kReadFailed);
                    } catch (const std::bad_alloc&) {
                        // The sequential writer's row (no worker got its
                        // memory); the entry points make it status 1.
                        thrown = true;
                        writer->abandon();
                    }
                } else {
                    for (std::uint32_t y = 0; y < height && !writer->failed(); ++y) {
                        writer->writeRows(pixels.data() + std::size_t{y} * width * 3, 1, width * 3);
                    }
                }
                failed = !writer->finish();
                if (!thrown) {
                    EXPECT_EQ(failed, writer->failed()) << "finish and failed() disagree";
                }
            }
            injection.armed = false;
            if (!startedOk) {
                EXPECT_EQ(status, tavin::kNoMemory);
            }
            // Thrown out of or not, the writer knows whether the file it
            // leaves for its caller to remove is there; when the writer
            // itself could not be made, nothing is.
            EXPECT_EQ(writer != nullptr && writer->createdFile(), fileExists(path));
        }
        const bool injected = injection.injected;
        std::remove(path.c_str());
        EXPECT_EQ(processThreads(), threadsBefore) << "a worker outlives the writer";
        EXPECT_EQ(openDescriptors(), descriptorsBefore) << "the file left open";
        EXPECT_EQ(injection.liveJpegBlocks.load(), 0) << "libjpeg blocks leaked";
        if (!::testing::Test::HasFailure()) {
            EXPECT_EQ(injection.liveBlocks.load(), liveBefore) << "blocks leaked";
        }
        if (!injected) {
            EXPECT_TRUE(startedOk && !failed) << "failed without a failed allocation";
            break;
        }
        if (startedOk && failed) ++workerFailures;
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("%lld allocations walked, %lld failed on the worker\n", failAt - 1, workerFailures);
#if defined(TAVIN_FAIL_JPEG_MALLOC)
    EXPECT_GT(workerFailures, 0) << "no allocation on the worker was reached";
#endif
}

INSTANTIATE_TEST_SUITE_P(Feeds, ParallelAllocationWalk, ::testing::Values(Feed::kRows, Feed::kSource),
                         [](const ::testing::TestParamInfo<Feed>& param) { return std::string(feedName(param.param)); });

}  // namespace
