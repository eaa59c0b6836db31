// The Exif APP1 payload: "Exif\0\0", a little-endian TIFF header, IFD0, the
// Exif IFD, the maker-note block, IFD1 and the JPEG thumbnail. Built from
// plain values, without files: the thumbnail comes encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/status.h"

namespace tavin {

class TagList;

// The largest payload an APP1 segment can carry (its length field counts
// itself).
constexpr std::uint32_t kMaxApp1Payload = 65533;

// "Exif" and two zero bytes before the TIFF header; TIFF offsets count from
// the header, payload positions from the identifier.
constexpr std::size_t kExifIdentifierLength = 6;

// The bytes left for the thumbnail behind the directories the tags make, in
// *room. kOk; kNoMemory when the directories alone do not fit the payload.
Status thumbnailRoom(const TagList& tags, std::size_t* room);

// Builds the payload from the tags and the encoded thumbnail, in memory:
// IFD1 and the thumbnail are written when a thumbnail is given and the tags
// hold IFD1 entries; without them IFD0 links nowhere. Fills the four pointer
// values in the tag store. kOk; kNoMemory when the directories and the
// thumbnail do not fit (thumbnailRoom tells the room beforehand). Throws
// std::bad_alloc.
Status buildApp1Payload(TagList& tags, const std::vector<std::uint8_t>* thumbnail,
                        std::vector<std::uint8_t>* payload);

// The steps of the build. Each writes at `position` (counted from the start
// of the payload) into a zero-filled area that has room for it, and returns
// the position after what it wrote.

// "II" (every value of the payload is little-endian), 42 and the offset 8
// of IFD0.
std::size_t writeTiffHeader(std::uint8_t* payload, std::size_t position);

// Fills ExifIFDPointer; the next-IFD link points past the maker-note block,
// where IFD1 goes, or is 0 when no IFD1 follows.
std::size_t writeIfd0(TagList& tags, std::uint8_t* payload, std::size_t position, bool ifd1Follows);

// Fills the MakerNote entry with the offset and length of the block that
// follows the Exif IFD.
std::size_t writeExifIfd(TagList& tags, std::uint8_t* payload, std::size_t position);

// "VARNO", a zero byte, 1, then the maker-note IFD.
std::size_t writeMakerNoteBlock(const TagList& tags, std::uint8_t* payload, std::size_t position);

// Fills JPEGInterchangeFormat and its length, writes IFD1 and the thumbnail
// behind it, within areaSize bytes of payload. *position advances past the
// thumbnail. kOk; kNoMemory when they do not fit.
Status writeIfd1(TagList& tags, const std::vector<std::uint8_t>& thumbnail, std::uint8_t* payload,
                 std::size_t areaSize, std::size_t* position);

}  // namespace tavin
