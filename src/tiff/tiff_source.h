// Reads the first image directory of a source TIFF (either byte order),
// checks that it is the one supported kind (uncompressed, RGB, three 8-bit
// samples, strips) and delivers the layout the conversion needs.
//
// The source is outside input: every size is computed in 64 bits and checked
// against the file's length before anything is allocated or read. It is
// opened once, and header, directory, values and pixels are all read through
// that one stream, so a name that comes to mean another file while the
// conversion runs cannot mix two files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/tiff_format.h"
#include "platform/platform.h"

namespace tavin {

// 1 little-endian ("II"), 2 big-endian ("MM"), 0 not yet known; every value
// but 2 reads as little-endian.
using ByteOrder = std::uint16_t;
constexpr ByteOrder kLittleEndian = 1;
constexpr ByteOrder kBigEndian = 2;

std::uint16_t readU16(ByteOrder order, const std::uint8_t* bytes);
std::uint32_t readU32(ByteOrder order, const std::uint8_t* bytes);

// The reader's own statuses, a type apart from the exported Status so the
// two cannot be mixed; the conversion translates them in one place. Running
// out of memory is no status: allocations throw std::bad_alloc.
enum class TiffStatus : std::uint16_t {
    kGood = 0,
    kBadDirectory = 1,  // directory offset, entry count or a tag unreadable; no entries; BitsPerSample count not 3; readDirectory: no file open
    kBadEntry = 2,      // a seek or read inside the directory failed, a value past the end of the file, a type outside 1..12 in an entry the reader reads
    kTooLarge = 3,      // a buffer the file asks for is larger than the reader allocates
    kBadStrip = 4,      // row reader: a row longer than the file, a strip cannot be positioned or read, its rows do not fit, the strips end before the last row
    kUnsupported = 7,   // cannot be opened, not a TIFF, zero directory offset, not the supported kind; openSource: path too long
};

struct TiffDirEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint8_t value[4] = {0, 0, 0, 0};
    // The entry's values fetched from the file, bytes in file order; shared
    // with copies made by findEntry, owned by the table entry.
    std::shared_ptr<std::uint8_t[]> data;
    std::size_t dataSize = 0;  // bytes in data
};

// What decodeEntry needs to fetch values that lie outside an entry: the open
// source, its byte order, and its length, which bounds every fetch.
struct TiffFetchSource {
    std::FILE* file = nullptr;
    ByteOrder order = 0;
    std::uint64_t fileSize = 0;
};

// Decodes one raw 12-byte directory entry into entry. kGood; kBadEntry for a
// type outside 1..12 in an entry whose tag the reader reads (tag and count
// then stay zero), for a value that would extend past the end of the file,
// or a failed seek or read; kTooLarge for a value larger than memory can
// address. An entry of such a type that the reader has no use for is kept
// with its tag, type and count and nothing else, as TIFF readers skip fields
// of types they do not know; so is an Orientation of such a type, which
// reads as 1. Throws std::bad_alloc. The strip arrays and SampleFormat are
// not fetched here: how many of their values count is known only once the
// whole directory is decoded (getLayout reads them).
TiffStatus decodeEntry(const TiffFetchSource& source, const std::uint8_t* raw, TiffDirEntry& entry);

struct TiffLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<std::uint32_t[]> stripOffsets;
    std::uint32_t stripCount = 0;
    std::uint32_t rowsPerStrip = 0;
    std::unique_ptr<std::uint32_t[]> stripByteCounts;  // stripCount values
    // In pixels per inch, as IFD0 records them.
    std::uint32_t xResolutionNumerator = 0;
    std::uint32_t xResolutionDenominator = 0;
    std::uint32_t yResolutionNumerator = 0;
    std::uint32_t yResolutionDenominator = 0;
    // FillOrder 2: every pixel byte is stored with its bits reversed.
    bool bitsReversed = false;
    // The source's Orientation, 1 to 8; 1 (top left) when it has none or
    // one that is not a single SHORT of that range. The pixels are read as
    // stored whatever it says.
    std::uint16_t orientation = 1;
};

class TiffSource {
public:
    TiffSource() = default;
    ~TiffSource() { releaseSource(); }
    TiffSource(const TiffSource&) = delete;
    TiffSource& operator=(const TiffSource&) = delete;

    // Opens the file once through the platform (buffered for the strips,
    // which are read through the same stream), reads its header and first
    // directory, and validates them. kGood, kBadDirectory or kUnsupported as
    // validateSource; kUnsupported also for a path of more than 259
    // characters or a file that cannot be opened. Throws std::bad_alloc. An
    // earlier source is released first.
    TiffStatus openSource(const Platform& platform, const char* path);
    // Tests the kind of the directory openSource read; kGood, kBadDirectory or
    // kUnsupported. Stores byte order and entry count.
    TiffStatus validateSource();
    // Decodes the directory openSource read into the entries table; kGood,
    // kBadDirectory (nothing open), kBadEntry, kTooLarge or kUnsupported.
    // Throws std::bad_alloc.
    TiffStatus readDirectory();
    // Copies the last entry bearing the tag into record; false (record
    // untouched) when there is none.
    bool findEntry(std::uint16_t tag, TiffDirEntry& record) const;
    // Fills the layout; kGood; kBadEntry when the strip arrays or the
    // SampleFormat values cannot be read, kTooLarge for arrays of more than
    // 4 GiB, kUnsupported for a missing or mistyped tag, separate colour
    // planes, a FillOrder other than 1 or 2, a SampleFormat other than 1
    // (unsigned integers) for any of the three samples, or strip arrays of
    // different lengths. Throws std::bad_alloc. A missing
    // RowsPerStrip makes the whole image one strip. Only the strips that can
    // hold rows are read: no more than ceil(height / rows per strip) values
    // of each array. Resolutions are given in pixels per inch (converted
    // from centimetres); a missing one, one with a zero denominator, or one
    // in no absolute unit reads as 72/1.
    TiffStatus getLayout(TiffLayout& layout);
    // Frees the directory (raw bytes and entries) but keeps the stream for
    // the rows.
    void releaseDirectory();
    // Frees everything and closes the stream.
    void releaseSource();

    std::uint16_t entryCount() const { return entryCount_; }
    ByteOrder byteOrder() const { return byteOrder_; }
    // The open source, null when none is open; positioned anywhere.
    std::FILE* stream() const { return stream_; }
    // Its length in bytes, 0 when unknown.
    std::uint64_t fileSize() const { return fileSize_; }

private:
    void readHeaderAndDirectory();
    TiffStatus testEntry(std::size_t entryStart, bool& passes) const;
    TiffStatus readArray(const TiffDirEntry& entry, std::uint32_t keep,
                         std::unique_ptr<std::uint32_t[]>& array) const;
    TiffStatus testSampleFormat(const TiffDirEntry& entry) const;

    std::uint16_t entryCount_ = 0;
    ByteOrder byteOrder_ = 0;

    // The stream's buffer is ours, freed only after the stream is closed.
    std::unique_ptr<char[]> streamBuffer_;
    std::FILE* stream_ = nullptr;
    std::uint64_t fileSize_ = 0;
    bool fileSizeKnown_ = false;
    // What openSource read: header bytes, the entry count if it could be
    // read, and as much of the raw directory as the file holds.
    std::uint8_t header_[kTiffHeaderBytes] = {};
    std::size_t headerSize_ = 0;
    bool countRead_ = false;
    std::unique_ptr<std::uint8_t[]> rawDirectory_;
    std::size_t rawSize_ = 0;

    std::unique_ptr<TiffDirEntry[]> entries_;
    std::size_t tableSize_ = 0;  // entries in entries_
};

}  // namespace tavin
