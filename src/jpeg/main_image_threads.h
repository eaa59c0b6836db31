// How many threads compress the main image: the TAVIN_THREADS environment
// variable when it holds a whole number of at least 1, otherwise the number
// of processors, at most one per 250,000 pixels, at most 8 or one per 2
// million pixels where that is more, and at most 16; one (the sequential
// compressor) under a million pixels or when that comes to less than 2.
#pragma once

#include <cstdint>

#include "tavin/tavin.h"

namespace tavin {

// Measured with the workers reading their own rows (bench/README.md): at
// 300,000 pixels threads cost more than they save and at 750,000 they save
// little; from 1.5 to 12 million pixels 8 threads are the fastest or as
// fast as any; at 25 million 12, and at 35 and 139 million 15 (all the
// processors measured) beat 8. 16 bounds what was not measured.
constexpr std::uint64_t kSequentialBelowPixels = 1000000;
constexpr std::uint64_t kPixelsPerThread = 250000;
constexpr unsigned kThreadsAtAnySize = 8;
constexpr std::uint64_t kPixelsPerThreadBeyondEight = 2000000;
constexpr unsigned kMaxDefaultThreads = 16;
// TAVIN_THREADS above this counts as this many.
constexpr unsigned kMaxThreads = TAVIN_MAX_THREADS;

// The rule above with the variable's value (null when unset) and the
// processor count (0 when unknown) given.
unsigned chooseMainImageThreads(const char* setting, unsigned processors, std::uint32_t width,
                                std::uint32_t height);

// The rule with this process's environment and processors.
unsigned mainImageThreads(std::uint32_t width, std::uint32_t height);

}  // namespace tavin
