// How many threads compress the main image: the TAVIN_THREADS environment
// variable when it holds a whole number of at least 1, otherwise the number
// of processors, at most 8 and at most one per 1.5 million pixels, and one
// (the sequential compressor) when that comes to less than 2.
#pragma once

#include <cstdint>

#include "tavin/tavin.h"

namespace tavin {

// Measured (bench/README.md): under about 3 million pixels the workers'
// start and hand-over cost what they save, at 6 million 8 threads were no
// faster than 4, and at 35 and 139 million 12 or 15 no faster than 8 on a
// quiet machine.
constexpr std::uint64_t kPixelsPerThread = 1500000;
constexpr unsigned kMaxDefaultThreads = 8;
// TAVIN_THREADS above this counts as this many.
constexpr unsigned kMaxThreads = TAVIN_MAX_THREADS;

// The rule above with the variable's value (null when unset) and the
// processor count (0 when unknown) given.
unsigned chooseMainImageThreads(const char* setting, unsigned processors, std::uint32_t width,
                                std::uint32_t height);

// The rule with this process's environment and processors.
unsigned mainImageThreads(std::uint32_t width, std::uint32_t height);

}  // namespace tavin
