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

void reverseBits(std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes[i] = kBitReversal.of[bytes[i]];
}

// Whether a row stride is readable at all: kGood, kTooLarge for 4 GiB or
// more with padding, kBadStrip when longer than the file.
TiffStatus checkStride(std::uint64_t rowStride, std::uint64_t fileSize) {
    if (rowStride > fileSize) return TiffStatus::kBadStrip;
    const std::uint64_t size = (rowStride + 3) & ~std::uint64_t{3};
    if (size > std::numeric_limits<std::uint32_t>::max()) return TiffStatus::kTooLarge;
    return TiffStatus::kGood;
}

}  // namespace

TiffRowReader::TiffRowReader(const TiffSource& source, const TiffLayout& layout)
    : stream_(source.stream()),
      fileSize_(source.fileSize()),
      layout_(layout),
      rowStride_(3 * std::uint64_t{layout.width}) {}

TiffStatus TiffRowReader::start() {
    const TiffStatus status = checkStride(rowStride_, fileSize_);
    if (status != TiffStatus::kGood) return status;
    bufferSize_ = static_cast<std::size_t>((rowStride_ + 3) & ~std::uint64_t{3});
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
    if (layout_.bitsReversed) reverseBits(bytes, static_cast<std::size_t>(rowStride_));
    --rowsLeftInStrip_;
    ++rowsDone_;
    *row = bytes;
    return TiffStatus::kGood;
}

TiffBandReader::TiffBandReader(const TiffSource& source, const TiffLayout& layout, const Platform& platform)
    : stream_(source.stream()),
      fileSize_(source.fileSize()),
      layout_(layout),
      platform_(platform),
      rowStride_(3 * std::uint64_t{layout.width}) {}

TiffStatus TiffBandReader::check() const { return checkStride(rowStride_, fileSize_); }

TiffStatus TiffBandReader::read(std::uint32_t first, std::uint32_t count, std::uint8_t* rows) const {
    if (stream_ == nullptr) return TiffStatus::kBadStrip;
    const std::uint32_t perStrip = layout_.rowsPerStrip;
    if (perStrip == 0 || first >= layout_.height || count > layout_.height - first) return TiffStatus::kBadStrip;
    const std::size_t stride = static_cast<std::size_t>(rowStride_);
    std::uint32_t row = first;
    const std::uint32_t end = first + count;
    while (row < end) {
        // Strip s holds rows s x perStrip on, as many as the strip before
        // left of the height, at most perStrip: the row reader's order.
        const std::uint32_t strip = row / perStrip;
        if (strip >= layout_.stripCount) return TiffStatus::kBadStrip;
        const std::uint32_t stripFirst = strip * perStrip;
        const std::uint32_t rowsLeft = layout_.height - stripFirst;
        const std::uint32_t rowsInStrip = perStrip < rowsLeft ? perStrip : rowsLeft;
        if (layout_.stripByteCounts[strip] < rowStride_ * rowsInStrip) return TiffStatus::kBadStrip;
        const std::uint32_t inStrip = row - stripFirst;
        const std::uint32_t take = rowsInStrip - inStrip < end - row ? rowsInStrip - inStrip : end - row;
        const std::uint64_t offset = layout_.stripOffsets[strip] + rowStride_ * inStrip;
        std::uint8_t* into = rows + std::size_t{row - first} * stride;
        if (!platform_.readAt(stream_, offset, into, std::size_t{take} * stride)) return TiffStatus::kBadStrip;
        if (layout_.bitsReversed) reverseBits(into, std::size_t{take} * stride);
        row += take;
    }
    return TiffStatus::kGood;
}

}  // namespace tavin
