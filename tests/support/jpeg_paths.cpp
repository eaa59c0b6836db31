/*
 * Makes test pixels, runs them through one stream writer and returns the finished file's bytes, so
 * that results from different options can be compared. makePixels supplies the input.
 * writeMainImage either hands rows to the writer or lets it pull them from a MemoryRows, whose
 * atomic per-row counters can be updated from several threads. describeDifference turns two byte
 * results into a message. The thread and descriptor counts are raw directory listings, meant to be
 * compared with an earlier count.
 */
#include "support/jpeg_paths.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#if defined(__linux__)
#include <dirent.h>
#endif

#include "jpeg/jpeg_stream_writer.h"

namespace tavin::test {

namespace {

// Here rather than the shared helpers', so the fuzz target links without
// GoogleTest.
std::vector<std::uint8_t> readWholeFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened gives the same empty result as an empty file.
    if (file == nullptr) return bytes;
    std::uint8_t block[1 << 16];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
    std::fclose(file);
    return bytes;
}

// "." and ".." are counted too, and for /proc/self/fd also the descriptor that opendir holds: 3
// open files give 6. The extra is the same on each call, so a difference between two counts is
// exact.
int countEntries(const char* directory) {
#if defined(__linux__)
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) return -1;
    int count = 0;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    return count;
#else
    (void)directory;
    return -1;
#endif
}

}  // namespace

const char* pixelKindName(PixelKind kind) {
    switch (kind) {
    case PixelKind::kPhoto:
        return "photo";
    case PixelKind::kFlat:
        return "flat";
    case PixelKind::kNoise:
        return "noise";
    case PixelKind::kExtreme:
    default:
        return "extreme";
    }
}

std::vector<std::uint8_t> makePixels(PixelKind kind, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t seed) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3);
    // Seed 0 starts from state 1, because an xorshift generator whose state is 0 returns 0
    // forever. The product wraps modulo 2^32.
    std::uint32_t state = seed * 2654435761u + 1u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c, ++i) {
                int value = 0;
                switch (kind) {
                case PixelKind::kPhoto: {
                    // The two waves stay within 100 of zero and the texture adds -8 to 8, so
                    // samples lie between 20 and 236 and the clamp below never cuts them. One draw
                    // is taken per sample, so the loop order is part of what a seed produces.
                    const double wave = std::sin(x * (0.031 + 0.007 * c) + y * 0.017) * 60.0 +
                                        std::cos(y * (0.023 + 0.005 * c) - x * 0.011) * 40.0;
                    value = 128 + static_cast<int>(wave) + static_cast<int>(next() % 17) - 8;
                    break;
                }
                case PixelKind::kFlat:
                    // The channels are 90, 130 and 170; the seed has no effect here.
                    value = 90 + 40 * c;
                    break;
                case PixelKind::kNoise:
                    value = static_cast<int>(next() & 0xFF);
                    break;
                case PixelKind::kExtreme:
                    // Red and blue form a one-pixel checkerboard, since twice x / 3 never changes
                    // the parity. Green flips against them in every second group of three columns:
                    // at x = 3, y = 0 the sums are 3, 4 and 5, which gives 255, 0, 255.
                    value = ((x + y + static_cast<std::uint32_t>(c) * (x / 3)) & 1) ? 255 : 0;
                    break;
                }
                pixels[i] = static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
            }
        }
    }
    return pixels;
}

const char* feedName(Feed feed) { return feed == Feed::kRows ? "rows" : "source"; }

// The pixels are borrowed, not copied, and must outlive this object.
MemoryRows::MemoryRows(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t failAt)
    : pixels_(pixels),
      rowBytes_(std::size_t{width} * 3),
      height_(height),
      failAt_(failAt),
      reads_(new std::atomic<unsigned>[height]),
      shown_(new std::atomic<unsigned>[height]) {
    // Before C++20 a default-constructed atomic has no defined value, so each counter is set here.
    for (std::uint32_t y = 0; y < height; ++y) {
        reads_[y] = 0;
        shown_[y] = 0;
    }
}

bool MemoryRows::read(std::uint32_t first, std::uint32_t count, std::uint8_t* rows) const {
    // Subtracting from the height avoids the wrap that first + count could have. With height 10
    // and first 8, a count of 3 is refused because only 2 rows are left.
    if (first >= height_ || count > height_ - first) return false;
    // True when failAt_ lies in [first, first + count): for failAt 5, a read of 2 rows from row 4
    // fails. kNeverFails cannot match, as the check above keeps the range below it.
    if (first <= failAt_ && failAt_ - first < count) {
        // Late, as a disk's failing read is: whatever fails on the other
        // threads meanwhile must not hide it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    }
    std::memcpy(rows, pixels_ + first * rowBytes_, count * rowBytes_);
    // Counted only after the copy, so a nonzero counter means the row's bytes have been delivered.
    // A failed read leaves the counters alone.
    for (std::uint32_t i = 0; i < count; ++i) ++reads_[first + i];
    return true;
}

void MemoryRows::rowsRead(std::uint32_t first, std::uint32_t count, const std::uint8_t* rows) const {
    for (std::uint32_t i = 0; i < count && first + i < height_; ++i) {
        const std::uint32_t y = first + i;
        // Compared with the original pixels, so a buffer altered after the read is noticed too.
        // The flag is never cleared, and the row still counts as shown.
        if (reads_[y] == 0 || std::memcmp(rows + i * rowBytes_, pixels_ + y * rowBytes_, rowBytes_) != 0) {
            wrongBytes_ = true;
        }
        ++shown_[y];
    }
}

// Wrong bytes take precedence over wrong counts. A row that was never shown is reported as shown 0
// times, so this is for use once the writer has taken all rows.
std::string MemoryRows::showingFault() const {
    if (wrongBytes_) return "a row shown before it was read, or with other bytes";
    for (std::uint32_t y = 0; y < height_; ++y) {
        if (shown_[y] != 1) return "row " + std::to_string(y) + " shown " + std::to_string(shown_[y]) + " times";
    }
    return "";
}

WrittenJpeg writeMainImage(const std::string& path, const std::uint8_t* pixels, std::uint32_t width,
                           std::uint32_t height, int quality, const ParallelOptions& options, Feed feed) {
    WrittenJpeg result;
    {
        // The inner scope destroys the writer before the file is read back and removed.
        std::unique_ptr<JpegStreamWriter> writer;
        result.started = startJpegStreamWriter(&writer, path.c_str(), width, height, quality, systemPlatform(), &options);
        // Here failed is still false and bytes is empty, so callers must look at started first.
        if (result.started != kOk) return result;
        const std::uint32_t stride = width * 3;
        if (feed == Feed::kSource) {
            // The source is destroyed at the end of this branch, before finish: the writer must
            // not use it after writeFrom returns.
            const MemoryRows rows(pixels, width, height);
            result.written = writer->writeFrom(rows);
            result.showingFault = rows.showingFault();
            result.failed = result.written != RowsWritten::kAll;
        } else {
            for (std::uint32_t y = 0; y < height && !writer->failed(); ++y) {
                writer->writeRows(pixels + std::size_t{y} * stride, 1, stride);
            }
        }
        // The short circuit keeps finish from being called on a writer that has already failed.
        result.failed = result.failed || writer->failed() || !writer->finish();
    }
    if (!result.failed) result.bytes = readWholeFile(path);
    std::remove(path.c_str());
    return result;
}

int processThreads() {
    // ThreadSanitizer starts a thread of its own along with the process's
    // first one: one thread started and joined first keeps it out of the
    // difference.
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    // A joined thread can still be listed for a moment while the kernel
    // tears it down: the count is taken once it holds for 5 ms.
    int count = countEntries("/proc/self/task");
    // Gives up after 200 rounds, about a second, and returns the latest count. Where the listing
    // is unavailable both counts are -1 and the first round ends the loop.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int now = countEntries("/proc/self/task");
        if (now == count) break;
        count = now;
    }
    return count;
}
int openDescriptors() { return countEntries("/proc/self/fd"); }

std::string describeDifference(const std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& actual) {
    if (expected == actual) return {};
    // If one buffer is a prefix of the other, this stops at the shorter length: 10 bytes against
    // 12 reports byte 10.
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    char text[160];
    std::snprintf(text, sizeof text, "%zu bytes expected, %zu written, first difference at byte %zu", expected.size(),
                  actual.size(), at);
    return text;
}

}  // namespace tavin::test
