// The main image on worker threads against the sequential compressor: the
// bytes choose a size, a quality, a thread count, a band height, how many
// workers manage to start or get memory, how often their compressors are set
// up again, and the pixels; both paths must write the same file.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "support/jpeg_paths.h"

namespace {

// Small enough that one input takes milliseconds, large enough for bands on
// several workers.
constexpr std::uint32_t kMaxWidth = 300;
constexpr std::uint32_t kMaxHeight = 200;
constexpr std::size_t kHeaderBytes = 9;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeaderBytes + 1 || size > tavin::fuzz::kMaxInputSize) return 0;
    const std::uint32_t width = 1 + (data[0] | std::uint32_t{data[1]} << 8) % kMaxWidth;
    const std::uint32_t height = 1 + (data[2] | std::uint32_t{data[3]} << 8) % kMaxHeight;
    const int quality = 1 + data[4] % 100;
    tavin::ParallelOptions options;
    options.threads = 2 + data[5] % 7;
    options.bandRows = 8 * (1 + data[6] % 4);
    tavin::ParallelTestHooks hooks;
    hooks.threadsThatStart = data[7] % 8 == 0 ? 0 : ~0u;
    hooks.workerRowCapacity = data[7] % 8 == 1 ? options.bandRows : 0;
    hooks.workersWithMemory = data[7] % 8 == 2 ? 1 : ~0u;
    options.hooks = &hooks;
    const int pixelMode = data[8] % 3;

    // The rest of the bytes, repeated over the image: as they are, pushed to
    // the extremes (the largest coefficients), or as small steps on a smooth
    // ramp (long zero runs).
    const std::uint8_t* source = data + kHeaderBytes;
    const std::size_t sourceSize = size - kHeaderBytes;
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::uint8_t byte = source[i % sourceSize];
        switch (pixelMode) {
        case 0:
            pixels[i] = byte;
            break;
        case 1:
            pixels[i] = (byte & 1) ? 255 : 0;
            break;
        default:
            pixels[i] = static_cast<std::uint8_t>((i / 3 % width) * 255 / width + (byte & 7));
            break;
        }
    }

    const std::string& root = tavin::fuzz::scratchDirectory();
    tavin::ParallelOptions sequential;
    sequential.threads = 1;
    const tavin::test::WrittenJpeg expected =
        tavin::test::writeMainImage(root + "/sequential.jpg", pixels.data(), width, height, quality, sequential);
    if (expected.started != tavin::kOk || expected.failed) tavin::fuzz::fail("the sequential compressor failed");
    const tavin::test::WrittenJpeg actual =
        tavin::test::writeMainImage(root + "/parallel.jpg", pixels.data(), width, height, quality, options);
    if (actual.started != tavin::kOk || actual.failed) tavin::fuzz::fail("the parallel compressor failed");
    const std::string difference = tavin::test::describeDifference(expected.bytes, actual.bytes);
    if (!difference.empty()) tavin::fuzz::fail(("the parallel path wrote other bytes: " + difference).c_str());
    return 0;
}
