// The Exif APP1 payload: "Exif\0\0", a little-endian TIFF header, IFD0, the
// Exif IFD, the maker-note block, IFD1 and the JPEG thumbnail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/status.h"
#include "platform/platform.h"

namespace tavin {

struct ExifBuilder;
class TagList;

// The largest payload an APP1 segment can carry (its length field counts
// itself).
constexpr std::uint32_t kMaxApp1Payload = 65533;

// "Exif" and two zero bytes before the TIFF header; TIFF offsets count from
// the header, payload positions from the identifier.
constexpr std::size_t kExifIdentifierLength = 6;

// Builds the payload from the builder's tags and thumbnail pixels; the
// thumbnail goes through the temporary file "<temporary path>t", created new
// (Platform::createTemporaryFile), read back through the stream that wrote
// it and deleted again on every path. Fills the four pointer values in the tag
// store. A thumbnail too large for the payload is encoded again at lower
// qualities until it fits.
// Returns 0; 1 when memory runs out or nothing fits; 3 when the thumbnail
// file cannot be created, written or read back; 16 for an error of the JPEG library.
Status buildApp1Payload(ExifBuilder& builder, const Platform& platform,
                        std::vector<std::uint8_t>* payload);

// The steps of the build. Each writes at `position` (counted from the start
// of the payload) into a zero-filled area that has room for it, and returns
// the position after what it wrote.

// "II" (from the byte-order mark), 42 and the offset 8 of IFD0.
std::size_t writeTiffHeader(std::uint8_t* payload, std::size_t position, std::uint16_t byteOrderMark);

// Fills ExifIFDPointer; the next-IFD link points past the maker-note block,
// where IFD1 goes, or is 0 when no IFD1 follows.
std::size_t writeIfd0(TagList& tags, std::uint8_t* payload, std::size_t position, bool ifd1Follows);

// Fills the MakerNote entry with the offset and length of the block that
// follows the Exif IFD.
std::size_t writeExifIfd(TagList& tags, std::uint8_t* payload, std::size_t position);

// "VARNO", a zero byte, 1, then the maker-note IFD.
std::size_t writeMakerNoteBlock(const TagList& tags, std::uint8_t* payload, std::size_t position);

// Encodes the thumbnail, fills JPEGInterchangeFormat and its length, writes
// IFD1 and the thumbnail behind it, within areaSize bytes of payload.
// *position advances past the thumbnail. Status as buildApp1Payload.
Status writeIfd1(ExifBuilder& builder, const Platform& platform, std::uint8_t* payload,
                 std::size_t areaSize, std::size_t* position);

// Whether IFD1 and a thumbnail will be written.
bool hasIfd1(const ExifBuilder& builder);

}  // namespace tavin
