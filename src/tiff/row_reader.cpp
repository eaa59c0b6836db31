#include "tiff/row_reader.h"

#include <limits>

#include "platform/file_stream.h"

namespace tavin {
namespace {

// Byte b with its bits in reverse order, for FillOrder 2.
struct BitReversal {
    std::uint8_t of[256];
    constexpr BitReversal() : of() {
        for (int b = 0; b < 256; ++b) {
            int reversed = 0;
            for (int bit = 0; bit < 8; ++bit) reversed |= ((b >> bit) & 1) << (7 - bit);
            of[b] = static_cast<std::uint8_t>(reversed);
        }
    }
};

constexpr BitReversal kBitReversal;

}  // namespace

TiffRowReader::TiffRowReader(const TiffSource& source, const TiffLayout& layout)
    : stream_(source.stream()),
      fileSize_(source.fileSize()),
      layout_(layout),
      rowStride_(3 * std::uint64_t{layout.width}) {}

TiffStatus TiffRowReader::start() {
    if (rowStride_ > fileSize_) return TiffStatus::kBadStrip;
    const std::uint64_t size = (rowStride_ + 3) & ~std::uint64_t{3};
    if (size > std::numeric_limits<std::uint32_t>::max()) return TiffStatus::kTooLarge;
    bufferSize_ = static_cast<std::size_t>(size);
    buffer_.reset(new std::uint8_t[bufferSize_]);
    return TiffStatus::kGood;
}

// Positions the stream at the next strip that holds rows and sets its row
// count and row size.
TiffStatus TiffRowReader::enterNextStrip() {
    while (nextStrip_ < layout_.stripCount) {
        const std::uint32_t strip = nextStrip_++;
        const std::uint32_t rowsLeft = layout_.height - rowsDone_;
        const std::uint32_t rowsInStrip = layout_.rowsPerStrip < rowsLeft ? layout_.rowsPerStrip : rowsLeft;
        if (rowsInStrip == 0) continue;
        if (stream_ == nullptr || !seekTo(stream_, layout_.stripOffsets[strip])) return TiffStatus::kBadStrip;
        // The rows lie one after the other from the strip's offset; what a
        // writer padded the strip with after them is never read. A strip
        // too short for its rows would hand stale bytes to the encoder.
        // start() keeps the stride below 4 GiB, so the product fits.
        if (layout_.stripByteCounts[strip] < rowStride_ * rowsInStrip) return TiffStatus::kBadStrip;
        rowsLeftInStrip_ = rowsInStrip;
        return TiffStatus::kGood;
    }
    return TiffStatus::kBadStrip;
}

TiffStatus TiffRowReader::nextRow(const std::uint8_t** row) {
    if (!buffer_ || rowsDone_ >= layout_.height) return TiffStatus::kBadStrip;
    if (rowsLeftInStrip_ == 0) {
        const TiffStatus status = enterNextStrip();
        if (status != TiffStatus::kGood) return status;
    }
    std::uint8_t* bytes = buffer_.get();
    if (!readExactly(stream_, bytes, static_cast<std::size_t>(rowStride_))) return TiffStatus::kBadStrip;
    if (layout_.bitsReversed) {
        const std::size_t pixelBytes = static_cast<std::size_t>(rowStride_);
        for (std::size_t i = 0; i < pixelBytes; ++i) bytes[i] = kBitReversal.of[bytes[i]];
    }
    --rowsLeftInStrip_;
    ++rowsDone_;
    *row = bytes;
    return TiffStatus::kGood;
}

}  // namespace tavin
