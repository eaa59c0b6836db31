// Fits the source into a 160 x 160 box and samples the streamed source rows
// into the thumbnail by nearest neighbour.
#pragma once

#include <cstdint>

namespace tavin {

constexpr std::uint32_t kThumbnailBox = 160;

struct ThumbScaler {
    std::uint16_t thumbWidth = 0;
    std::uint16_t thumbHeight = 0;
    std::uint16_t reserved1 = 0;
    std::uint16_t reserved2 = 0;
    float step = 0.0f;           // source pixels per thumbnail pixel
    std::uint32_t rowsSeen = 0;  // source rows accounted for so far
    std::uint32_t sourceHeight = 0;  // as given to fit: tells the last row
};

// Sets the thumbnail size (long side 160, short side at least 1) and the
// step; resets the counters.
void fit(ThumbScaler& scaler, std::uint32_t width, std::uint32_t height);

// Samples the first of `rows` source rows into the thumbnail buffer
// (thumbWidth x thumbHeight x 3 bytes) and advances the row counter by rows.
// The finished buffer equals that of rewriting every thumbnail row from the
// row's index to the bottom on every call, at the cost of writing each
// thumbnail row about once.
void sampleRow(ThumbScaler& scaler, std::uint8_t* thumbnail, std::uint32_t rows,
               const std::uint8_t* sourceRow);

// What sampleRow does for source row y when rowsSeen is y, with the scaler
// left as it is: each call writes thumbnail rows no other row's call
// writes, so the rows may be sampled on several threads, in any order.
void sampleRowAt(const ThumbScaler& scaler, std::uint8_t* thumbnail, std::uint32_t y, std::uint32_t rows,
                 const std::uint8_t* sourceRow);

}  // namespace tavin
