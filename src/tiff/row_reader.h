// The rows of a source image, one at a time, top to bottom: strip by strip
// in the order of the strip arrays, and within a strip in file order, read
// through the source's one open stream. Every layout the reader accepts is
// turned into plain RGB rows here, so the conversion sees one kind of row.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "tiff/tiff_source.h"

namespace tavin {

class TiffRowReader {
public:
    // The source and the layout it delivered; both must outlive the reader.
    TiffRowReader(const TiffSource& source, const TiffLayout& layout);

    // Allocates the row buffer: 3 x width bytes rounded up to a multiple of
    // 4. kGood; kTooLarge for a buffer of 4 GiB or more; kBadStrip when a row
    // would be longer than the whole file (no row could be read, so no such
    // buffer is made). Throws std::bad_alloc.
    TiffStatus start();

    // The next row, 3 x width bytes of RGB, valid until the next call. kGood;
    // kBadStrip when a strip cannot be positioned or a row read comes back
    // short, when a strip's byte count is smaller than its rows need, or
    // when the strips end before the last row. Each strip holds rows per
    // strip rows, the last what remains of the height, read from its offset
    // on; bytes its count holds beyond them are ignored. Rows per strip 0
    // gives strips without rows.
    TiffStatus nextRow(const std::uint8_t** row);

private:
    TiffStatus enterNextStrip();

    std::FILE* stream_;
    std::uint64_t fileSize_;
    const TiffLayout& layout_;
    std::uint64_t rowStride_;
    std::size_t bufferSize_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint32_t nextStrip_ = 0;
    std::uint32_t rowsDone_ = 0;
    std::uint32_t rowsLeftInStrip_ = 0;
};

// The same rows read by their index instead, from any thread: each call
// reads its rows at their positions in the strips, through the source's
// file but not its stream (Platform::readAt), so several threads may read
// at once while no one uses the stream.
class TiffBandReader {
public:
    // The source, layout and platform must outlive the reader.
    TiffBandReader(const TiffSource& source, const TiffLayout& layout, const Platform& platform);

    // What TiffRowReader::start says of the same source, without a buffer:
    // kGood, kTooLarge or kBadStrip.
    TiffStatus check() const;

    // Rows first to first + count - 1, 3 x width bytes each, one after the
    // other into rows; only once check() gave kGood. kGood; kBadStrip where
    // TiffRowReader::nextRow would give it for one of these rows.
    TiffStatus read(std::uint32_t first, std::uint32_t count, std::uint8_t* rows) const;

private:
    std::FILE* stream_;
    std::uint64_t fileSize_;
    const TiffLayout& layout_;
    const Platform& platform_;
    std::uint64_t rowStride_;
};

}  // namespace tavin
