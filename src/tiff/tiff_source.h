// Reads the first image directory of a source TIFF (either byte order),
// checks that it is the one supported kind (uncompressed, RGB, three 8-bit
// samples, strips) and delivers the layout the conversion needs.
//
// The source is outside input: every size is computed in 64 bits and checked
// against the file's length before anything is allocated or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
    kTiffBadEntry = 2,      // a seek or read inside the directory failed, a value past the end of the file, an entry type outside 1..12, the entry count changed
    kTiffNoMemory = 3,
    kTiffUnsupported = 7,   // cannot be opened, not a TIFF, zero directory offset, not the supported kind; openSource: path too long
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
    std::size_t dataSize = 0;  // bytes in data
};

// What decodeEntry needs to fetch values that lie outside an entry: the open
// source, its byte order, and its length, which bounds every fetch.
struct TiffFetchSource {
    std::FILE* file = nullptr;
    ByteOrder order = 0;
    std::uint64_t fileSize = 0;
};

// Decodes one raw 12-byte directory entry into entry. 0; 2 for a type
// outside 1..12 (tag and count then stay zero), for a value that would
// extend past the end of the file, or a failed seek or read; 3 when the
// buffer for a fetched value cannot be allocated.
std::uint16_t decodeEntry(const TiffFetchSource& source, const std::uint8_t* raw, TiffDirEntry& entry);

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
    TiffSource() = default;
    TiffSource(const TiffSource&) = delete;
    TiffSource& operator=(const TiffSource&) = delete;

    // Copies the path (at most 259 characters, else 7) and validates; 0, 1,
    // 3 or 7.
    std::uint16_t openSource(const char* path);
    // 0, 1 or 7; stores byte order and entry count.
    std::uint16_t validateSource();
    // Decodes the first directory into the entries table; 0, 1, 2, 3 or 7.
    // An entry count other than the one validateSource stored gives 2.
    std::uint16_t readDirectory();
    // Copies the last entry bearing the tag into record; false (record
    // untouched) when there is none.
    bool findEntry(std::uint16_t tag, TiffDirEntry& record) const;
    // Fills the layout; 0, 3 for memory, 7 for a missing or mistyped tag,
    // separate colour planes, or strip arrays of different lengths. A
    // missing RowsPerStrip makes the whole image one strip, a missing
    // resolution reads as 72/1.
    std::uint16_t getLayout(TiffLayout& layout);
    void releaseSource();

    std::uint16_t entryCount() const { return entryCount_; }
    ByteOrder byteOrder() const { return byteOrder_; }

private:
    std::uint16_t readEntries(std::FILE* file, std::uint64_t fileSize, std::uint32_t directoryOffset);

    std::uint16_t entryCount_ = 0;
    ByteOrder byteOrder_ = 0;
    std::unique_ptr<char[]> path_;  // kPathHolderSize bytes once allocated
    std::unique_ptr<TiffDirEntry[]> entries_;
    std::size_t tableSize_ = 0;  // entries in entries_
};

}  // namespace tavin
