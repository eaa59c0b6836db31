// Reads the first image directory of a source TIFF (either byte order),
// checks that it is the one supported kind (uncompressed, RGB, three 8-bit
// samples, strips) and delivers the layout the conversion needs.
//
// The source is outside input: every size is computed in 64 bits and checked
// against the file's length before anything is allocated or read.
#pragma once

#include <cstdint>
#include <memory>

namespace tavin {

// 1 little-endian ("II"), 2 big-endian ("MM"), 0 not yet known; every value
// but 2 reads as little-endian.
using ByteOrder = std::uint16_t;
constexpr ByteOrder kLittleEndian = 1;
constexpr ByteOrder kBigEndian = 2;

std::uint16_t readU16(ByteOrder order, const std::uint8_t* bytes);
std::uint32_t readU32(ByteOrder order, const std::uint8_t* bytes);

// The reader's own status values (the conversion translates them).
enum TiffStatus : std::uint16_t {
    kTiffOk = 0,
    kTiffBadDirectory = 1,  // directory offset, entry count or a tag unreadable; no entries; BitsPerSample count not 3; readDirectory: file cannot be opened
    kTiffBadEntry = 2,      // a seek or read inside the directory failed, an entry type outside 1..12, the entry count changed
    kTiffNoMemory = 3,
    kTiffUnsupported = 7,   // cannot be opened, not a TIFF, zero directory offset, not the supported kind
};

struct TiffDirEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint8_t value[4] = {0, 0, 0, 0};
    std::uint16_t ownsData = 0;
    // The entry's values fetched from the file, bytes in file order; shared
    // with copies made by findEntry, owned by the table entry.
    std::shared_ptr<std::uint8_t[]> data;
    std::uint32_t dataSize = 0;  // bytes in data
};

struct TiffLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<std::uint32_t[]> stripOffsets;
    std::uint32_t stripCount = 0;
    std::uint32_t rowsPerStrip = 0;
    std::unique_ptr<std::uint32_t[]> stripByteCounts;  // stripCount values
    std::uint32_t xResolutionNumerator = 0;
    std::uint32_t xResolutionDenominator = 0;
    std::uint32_t yResolutionNumerator = 0;
    std::uint32_t yResolutionDenominator = 0;
};

class TiffSource {
public:
    TiffSource();
    ~TiffSource();
    TiffSource(const TiffSource&) = delete;
    TiffSource& operator=(const TiffSource&) = delete;

    // Copies the path (at most 259 characters, else 7) and validates; 0, 1,
    // 3 or 7.
    std::uint16_t openSource(const char* path);
    // 0, 1 or 7; stores byte order and entry count.
    std::uint16_t validateSource();
    // Decodes the first directory into the entries table; 0, 1, 2, 3 or 7.
    std::uint16_t readDirectory();
    // Copies the last entry bearing the tag into record; false (record
    // untouched) when there is none.
    bool findEntry(std::uint16_t tag, TiffDirEntry& record) const;
    // Fills the layout; 0, 3 for memory, 7 for a missing or mistyped tag,
    // separate colour planes, or strip arrays of different lengths.
    std::uint16_t getLayout(TiffLayout& layout);
    void releaseSource();

    std::uint16_t entryCount() const { return entryCount_; }
    ByteOrder byteOrder() const { return byteOrder_; }

private:
    struct Impl;
    std::uint16_t entryCount_ = 0;
    ByteOrder byteOrder_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavin
