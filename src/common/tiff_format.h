// The numbers of the TIFF format itself, shared by the reader of the source
// and the writer of the Exif payload, which is a TIFF structure too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavin {

// What follows the byte-order mark in every TIFF header.
constexpr std::uint16_t kTiffMagic = 42;
// Byte-order mark, magic number and the offset of the first directory.
constexpr std::uint32_t kTiffHeaderBytes = 8;
// A directory entry: tag, type, count and the value field, which holds the
// values when they fit and their offset otherwise.
constexpr std::uint32_t kDirectoryEntryBytes = 12;
constexpr std::uint32_t kValueFieldBytes = 4;

// TIFF 6.0 field types.
enum FieldType : std::uint16_t {
    kByte = 1,
    kAscii = 2,
    kShort = 3,
    kLong = 4,
    kRational = 5,
    kSByte = 6,
    kUndefined = 7,
    kSShort = 8,
    kSLong = 9,
    kSRational = 10,
    kFloat = 11,
    kDouble = 12,
};

// Bytes one value of the type takes; 0 for a type TIFF 6.0 does not define.
constexpr std::uint32_t fieldTypeBytes(std::uint16_t type) {
    switch (type) {
    case kByte:
    case kAscii:
    case kSByte:
    case kUndefined:
        return 1;
    case kShort:
    case kSShort:
        return 2;
    case kLong:
    case kSLong:
    case kFloat:
        return 4;
    case kRational:
    case kSRational:
    case kDouble:
        return 8;
    default:
        return 0;
    }
}

}  // namespace tavin
