/*
 * Picks the thread count for compressing an image: a usable setting wins outright, otherwise the
 * pixel count, fixed limits and the processor count bound it.
 */
#include "jpeg/main_image_threads.h"

#include <cstdlib>
#include <thread>

namespace tavin {

namespace {

// The whole number the setting holds (digits only), 0 for anything else.
unsigned parseThreads(const char* setting) {
    if (setting == nullptr || *setting == '\0') return 0;
    unsigned value = 0;
    for (const char* c = setting; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        // Once the cap is reached, digits are checked but not added, which stops a long number
        // growing while a trailing letter still gives 0.
        if (value < kMaxThreads) value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    return value < kMaxThreads ? value : kMaxThreads;
}

}  // namespace

unsigned chooseMainImageThreads(const char* setting, unsigned processors, std::uint32_t width,
                                std::uint32_t height) {
    const unsigned forced = parseThreads(setting);
    if (forced > 0) return forced;
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels < kSequentialBelowPixels) return 1;
    // With 16 processors, 12 million pixels give 48, capped to 8; 25 million give 100, capped to
    // 12.
    std::uint64_t threads = pixels / kPixelsPerThread;
    const std::uint64_t beyondEight = pixels / kPixelsPerThreadBeyondEight;
    const std::uint64_t cap = beyondEight > kThreadsAtAnySize ? beyondEight : kThreadsAtAnySize;
    if (threads > cap) threads = cap;
    if (threads > kMaxDefaultThreads) threads = kMaxDefaultThreads;
    // An unknown processor count of 0 ends as one thread.
    if (threads > processors) threads = processors;
    return threads < 2 ? 1 : static_cast<unsigned>(threads);
}

unsigned mainImageThreads(std::uint32_t width, std::uint32_t height) {
    return chooseMainImageThreads(std::getenv("TAVIN_THREADS"), std::thread::hardware_concurrency(), width, height);
}

}  // namespace tavin
