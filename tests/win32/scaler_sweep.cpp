// Prints the thumbnail geometry and a digest of the sampled thumbnail for
// thousands of source sizes. Built for Linux and for 32-bit Windows, the two
// listings must be identical: x87 excess precision in the scaler's float
// steps would move a size, a column or a row somewhere in the sweep.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "jpeg/thumb_scaler.h"

namespace {

constexpr std::uint32_t kMaxSide = 2500;

std::uint64_t digest(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

// Source row y is the pattern from pixel y on, so every pixel that lands in
// the thumbnail tells its column plus its row, at no cost per source pixel.
const std::vector<std::uint8_t>& pattern() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(std::size_t{kMaxSide} * 2 * 3);
        for (std::size_t k = 0; k < b.size() / 3; ++k) {
            b[3 * k] = static_cast<std::uint8_t>(k);
            b[3 * k + 1] = static_cast<std::uint8_t>(k >> 8);
            b[3 * k + 2] = static_cast<std::uint8_t>((k * 37) >> 3);
        }
        return b;
    }();
    return bytes;
}

void sweep(std::uint32_t width, std::uint32_t height) {
    tavin::ThumbScaler scaler;
    tavin::fit(scaler, width, height);
    std::vector<std::uint8_t> thumbnail(std::size_t{scaler.thumbWidth} * scaler.thumbHeight * 3, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        tavin::sampleRow(scaler, thumbnail.data(), 1, pattern().data() + std::size_t{y} * 3);
    }
    std::uint32_t stepBits = 0;
    std::memcpy(&stepBits, &scaler.step, sizeof stepBits);
    std::printf("%" PRIu32 "x%" PRIu32 " -> %ux%u step %08" PRIx32 " %016" PRIx64 "\n", width, height,
                static_cast<unsigned>(scaler.thumbWidth), static_cast<unsigned>(scaler.thumbHeight), stepBits,
                digest(thumbnail));
}

}  // namespace

int main() {
    for (std::uint32_t width = 1; width <= kMaxSide; ++width) {
        sweep(width, (width * 7919u) % kMaxSide + 1u);
    }
    // Around the box size, both ways round.
    for (std::uint32_t side = 158; side <= 162; ++side) {
        for (std::uint32_t other = 1; other <= 200; ++other) {
            sweep(side, other);
            sweep(other, side);
        }
    }
    return 0;
}
