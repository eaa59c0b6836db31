// The main image written by the stream writer on the sequential path and on
// the parallel one, for the tests and the fuzz target that compare them.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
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

// How the rows reach a writer: handed to writeRows one at a time, or read
// by the writer itself (writeFrom).
enum class Feed { kRows, kSource };
const char* feedName(Feed feed);

// Packed RGB rows in memory as a writer reads them itself; a read that
// takes in row failAt fails, 20 ms late. Keeps count of the rows each thread was shown.
class MemoryRows final : public RowSource {
public:
    static constexpr std::uint32_t kNeverFails = std::numeric_limits<std::uint32_t>::max();
    MemoryRows(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
               std::uint32_t failAt = kNeverFails);
    bool read(std::uint32_t first, std::uint32_t count, std::uint8_t* rows) const override;
    void rowsRead(std::uint32_t first, std::uint32_t count, const std::uint8_t* rows) const override;
    // Empty when every row was shown exactly once, with the bytes read, and
    // never before it was read; otherwise the first row that was not.
    std::string showingFault() const;

private:
    const std::uint8_t* pixels_;
    std::size_t rowBytes_;
    std::uint32_t height_;
    std::uint32_t failAt_;
    std::unique_ptr<std::atomic<unsigned>[]> reads_;
    std::unique_ptr<std::atomic<unsigned>[]> shown_;
    mutable std::atomic<bool> wrongBytes_{false};
};

struct WrittenJpeg {
    Status started = kOk;
    bool failed = false;
    RowsWritten written = RowsWritten::kAll;  // what writeFrom said (Feed::kSource)
    std::string showingFault;                 // MemoryRows::showingFault (Feed::kSource)
    std::vector<std::uint8_t> bytes;
};

// Writes packed RGB rows through a JpegStreamWriter into `path` with the
// options (threads 1: the sequential compressor) and reads the file back.
WrittenJpeg writeMainImage(const std::string& path, const std::uint8_t* pixels, std::uint32_t width,
                           std::uint32_t height, int quality, const ParallelOptions& options,
                           Feed feed = Feed::kRows);

// Threads (once none is still exiting) and open descriptors of this process
// (Linux; -1 elsewhere), to show that nothing outlives a writer.
int processThreads();
int openDescriptors();

// Empty when equal, otherwise where the two first differ.
std::string describeDifference(const std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& actual);

}  // namespace tavin::test
