#include "jpeg/thumb_scaler.h"

#include <cstddef>
#include <cstring>

namespace tavin {

namespace {

// The thumbnail's sizes and samples must come out the same on every build,
// including 32-bit x87 code, where intermediates carry excess precision
// unless they are stored. Each rounding step therefore goes through a
// volatile store of the exact width named.
float single(double x) {
    volatile float rounded = static_cast<float>(x);
    return rounded;
}

double toDouble(double x) {
    volatile double rounded = x;
    return rounded;
}

std::uint16_t atLeastOne(double roundedLength) {
    return roundedLength < 1.0 ? std::uint16_t{1} : static_cast<std::uint16_t>(roundedLength);
}

// Thumbnail row that a source row lands on, capped at the thumbnail height
// (also keeps the conversion of a huge quotient defined).
std::uint32_t rowIndex(std::uint32_t rowsSeen, float step, std::uint32_t height) {
    const float index = single(toDouble(static_cast<double>(rowsSeen) / static_cast<double>(step)));
    if (!(index < static_cast<float>(height))) {
        return height;
    }
    return static_cast<std::uint32_t>(index);
}

// First source pixel of every thumbnail column, by the running single
// precision accumulator that defines the horizontal sampling.
void columnOffsets(float step, std::uint32_t width, std::size_t* offsets) {
    std::size_t pixel = 0;
    float accumulator = 0.0f;
    for (std::uint32_t j = 0; j < width; ++j) {
        offsets[j] = pixel;
        accumulator = single(static_cast<double>(step) + static_cast<double>(accumulator));
        const std::uint32_t whole = static_cast<std::uint32_t>(accumulator);
        pixel += whole;
        accumulator = single(static_cast<double>(accumulator) - static_cast<double>(whole));
    }
}

}  // namespace

void fit(ThumbScaler& scaler, std::uint32_t width, std::uint32_t height) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const float box = static_cast<float>(kThumbnailBox);

    const float stepW = single(static_cast<double>(w) / static_cast<double>(box));
    const double q = toDouble(static_cast<double>(h) / static_cast<double>(stepW));
    if (q <= static_cast<double>(kThumbnailBox)) {
        scaler.thumbWidth = static_cast<std::uint16_t>(kThumbnailBox);
        scaler.thumbHeight = atLeastOne(toDouble(q + 0.5));
        scaler.step = stepW;
    } else {
        // Also a zero width, where q is infinite or not a number.
        const float stepH = single(static_cast<double>(h) / static_cast<double>(box));
        scaler.thumbHeight = static_cast<std::uint16_t>(kThumbnailBox);
        scaler.thumbWidth =
            width == 0 ? std::uint16_t{1}
                       : atLeastOne(toDouble(
                             toDouble(static_cast<double>(w) / static_cast<double>(stepH)) + 0.5));
        scaler.step = stepH;
    }
    scaler.reserved1 = 0;
    scaler.reserved2 = 0;
    scaler.rowsSeen = 0;
    scaler.sourceHeight = height;
}

// Thumbnail row r must end up with the last source row whose index is at
// most r. So a call writes only the rows up to the next row's index, which
// no later row reaches; the last source row also fills every row below it.
void sampleRow(ThumbScaler& scaler, std::uint8_t* thumbnail, std::uint32_t rows,
               const std::uint8_t* sourceRow) {
    const std::uint32_t y = scaler.rowsSeen;
    scaler.rowsSeen = y + rows;
    sampleRowAt(scaler, thumbnail, y, rows, sourceRow);
}

void sampleRowAt(const ThumbScaler& scaler, std::uint8_t* thumbnail, std::uint32_t y, std::uint32_t rows,
                 const std::uint8_t* sourceRow) {
    const std::uint32_t height = scaler.thumbHeight;
    const std::uint32_t index = rowIndex(y, scaler.step, height);
    const std::uint32_t next = y + rows;
    if (index >= height) {
        return;
    }

    const bool lastRow = next >= scaler.sourceHeight;
    const std::uint32_t end = lastRow ? height : rowIndex(next, scaler.step, height);
    if (end <= index) {
        return;
    }

    const std::uint32_t width = scaler.thumbWidth;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    std::size_t offsets[kThumbnailBox];
    columnOffsets(scaler.step, width, offsets);

    std::uint8_t* first = thumbnail + static_cast<std::size_t>(index) * rowBytes;
    for (std::uint32_t j = 0; j < width; ++j) {
        std::memcpy(first + static_cast<std::size_t>(j) * 3, sourceRow + offsets[j] * 3, 3);
    }
    for (std::uint32_t r = index + 1; r < end; ++r) {
        std::memcpy(thumbnail + static_cast<std::size_t>(r) * rowBytes, first, rowBytes);
    }
}

}  // namespace tavin
