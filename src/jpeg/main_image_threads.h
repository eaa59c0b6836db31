// How many threads compress the main image: the TAVIN_THREADS environment
// variable when it holds a whole number of at least 1, otherwise one for
// small images and the number of processors, at most 8, for the others.
#pragma once

#include <cstdint>

namespace tavin {

// Images with fewer pixels are compressed on the calling thread alone: below
// this size, starting workers costs more than they save.
constexpr std::uint64_t kParallelMinPixels = 1000000;
constexpr unsigned kMaxDefaultThreads = 8;
// TAVIN_THREADS above this counts as this many.
constexpr unsigned kMaxThreads = 64;

// The rule above with the variable's value (null when unset) and the
// processor count (0 when unknown) given.
unsigned chooseMainImageThreads(const char* setting, unsigned processors, std::uint32_t width,
                                std::uint32_t height);

// The rule with this process's environment and processors.
unsigned mainImageThreads(std::uint32_t width, std::uint32_t height);

}  // namespace tavin
