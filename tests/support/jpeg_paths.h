// The main image written by the stream writer on the sequential path and on
// the parallel one, for the tests and the fuzz target that compare them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jpeg/parallel_jpeg_writer.h"

namespace tavin::test {

// Pixels that stress the coder in different ways.
enum class PixelKind {
    kPhoto,    // smooth gradients with texture, as a scan
    kFlat,     // one colour: the shortest codes, long zero runs
    kNoise,    // random bytes: long codes everywhere
    kExtreme,  // saturated colours alternating per pixel: the largest coefficients
};
const char* pixelKindName(PixelKind kind);
std::vector<std::uint8_t> makePixels(PixelKind kind, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t seed);

struct WrittenJpeg {
    Status started = kOk;
    bool failed = false;
    std::vector<std::uint8_t> bytes;
};

// Writes packed RGB rows through a JpegStreamWriter into `path` with the
// options (threads 1: the sequential compressor) and reads the file back.
WrittenJpeg writeMainImage(const std::string& path, const std::uint8_t* pixels, std::uint32_t width,
                           std::uint32_t height, int quality, const ParallelOptions& options);

// Threads (once none is still exiting) and open descriptors of this process
// (Linux; -1 elsewhere), to show that nothing outlives a writer.
int processThreads();
int openDescriptors();

// Empty when equal, otherwise where the two first differ.
std::string describeDifference(const std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& actual);

}  // namespace tavin::test
