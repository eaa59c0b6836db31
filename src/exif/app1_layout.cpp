/*
 * Lays out the Exif payload in memory from the tag store and an already encoded thumbnail.
 * buildApp1Payload first checks that the directories fit, then runs the writers in payload order,
 * each starting where the previous one ended. Offsets to later blocks are computed from ifdSize
 * before those blocks are written, so sizes and order must agree with what the writers do. Pointer
 * values go into the tag store before the directory holding them is written.
 */
#include "exif/app1_layout.h"

#include <cstring>

#include "common/little_endian.h"
#include "exif/tag_store.h"

namespace tavin {

namespace {

constexpr std::uint16_t kByteOrderMarkLittle = 0x4949;  // "II"
// IFD0 follows the header at once.
constexpr std::uint32_t kIfd0Offset = kTiffHeaderBytes;

constexpr std::uint16_t kExifIfdPointer = kExifIfdPointerTag.number;
constexpr std::uint16_t kJpegInterchangeFormat = kJpegInterchangeFormatTag.number;
constexpr std::uint16_t kJpegInterchangeFormatLength = kJpegInterchangeFormatLengthTag.number;

// Position 14, just behind the identifier and the TIFF header, becomes offset 8.
std::uint32_t tiffOffset(std::size_t position) {
    return static_cast<std::uint32_t>(position - kExifIdentifierLength);
}

void replaceLong(TagList& tags, std::uint16_t ifdId, std::uint16_t tag, std::uint32_t value) {
    std::uint8_t bytes[4];
    putU32(bytes, value);
    tags.replaceValue(ifdId, tag, bytes, sizeof bytes);
}

// One directory at `position`, after headerLength bytes of header that the
// caller writes: entry count, sorted entries, next-IFD link, data area.
std::size_t writeDirectory(const TagList& tags, std::uint16_t ifdId, std::uint8_t* payload,
                           std::size_t position, std::size_t headerLength, std::uint32_t nextLink) {
    const std::size_t count = tags.countTags(ifdId);
    if (count == 0) return position;
    // This size must include headerLength, the count, the entries and the link, since what remains
    // is the data area. With two 12-byte entries at position 14 and no header, the link is at 40
    // and the data at 44.
    const std::size_t size = tags.ifdSize(ifdId);
    const std::size_t countAt = position + headerLength;
    const std::size_t linkAt = countAt + 2 + kDirectoryEntryBytes * count;
    const std::size_t dataAt = linkAt + 4;
    std::vector<std::uint8_t> data(position + size - dataAt, 0);

    putU16(payload + countAt, static_cast<std::uint32_t>(count));
    tags.writeEntries(ifdId, payload + countAt + 2, data.data(), tiffOffset(dataAt));
    putU32(payload + linkAt, nextLink);
    if (!data.empty()) std::memcpy(payload + dataAt, data.data(), data.size());
    return position + size;
}

}  // namespace

std::size_t writeTiffHeader(std::uint8_t* payload, std::size_t position) {
    std::uint8_t* header = payload + position;
    putU16(header, kByteOrderMarkLittle);
    putU16(header + 2, kTiffMagic);
    putU32(header + 4, kIfd0Offset);
    return position + kTiffHeaderBytes;
}

std::size_t writeIfd0(TagList& tags, std::uint8_t* payload, std::size_t position, bool ifd1Follows) {
    const std::uint32_t offset = tiffOffset(position);
    // With IFD0 at offset 8 and sizes of 100, 200 and 50 for IFD0, the Exif IFD and the maker
    // note, the Exif pointer is 108 and the IFD1 link 358.
    const std::uint32_t exifIfdOffset = offset + tags.ifdSize(kIfd0);
    const std::uint32_t ifd1Offset = exifIfdOffset + tags.ifdSize(kExifIfd) + tags.ifdSize(kMakerNoteIfd);
    replaceLong(tags, kIfd0, kExifIfdPointer, exifIfdOffset);
    return writeDirectory(tags, kIfd0, payload, position, 0, ifd1Follows ? ifd1Offset : 0);
}

std::size_t writeExifIfd(TagList& tags, std::uint8_t* payload, std::size_t position) {
    const std::uint32_t makerNoteOffset = tiffOffset(position) + tags.ifdSize(kExifIfd);
    std::uint8_t bytes[4];
    putU32(bytes, makerNoteOffset);
    // The count is the length of the whole maker-note block, while the value is just its four-byte
    // offset.
    tags.replaceValueAndCount(kExifIfd, kMakerNoteTag.number, bytes, sizeof bytes, tags.ifdSize(kMakerNoteIfd));
    return writeDirectory(tags, kExifIfd, payload, position, 0, 0);
}

std::size_t writeMakerNoteBlock(const TagList& tags, std::uint8_t* payload, std::size_t position) {
    if (tags.countTags(kMakerNoteIfd) == 0) return position;
    // The array's size includes its terminating zero, so the version lands at byte 6 and the IFD
    // starts at byte 8.
    std::memcpy(payload + position, kMakerNoteIdentifier, sizeof kMakerNoteIdentifier);
    putU16(payload + position + sizeof kMakerNoteIdentifier, kMakerNoteVersion);
    return writeDirectory(tags, kMakerNoteIfd, payload, position, kMakerNoteHeaderBytes, 0);
}

Status writeIfd1(TagList& tags, const std::vector<std::uint8_t>& thumbnail, std::uint8_t* payload,
                 std::size_t areaSize, std::size_t* position) {
    const std::size_t size = tags.ifdSize(kIfd1);
    const std::size_t thumbnailAt = *position + size;
    // The first test keeps the subtraction from wrapping. With an area of 65533 and the thumbnail
    // at 1000, up to 64533 bytes fit. On failure neither the tags nor *position have changed.
    if (thumbnailAt > areaSize || thumbnail.size() > areaSize - thumbnailAt) return kNoMemory;

    replaceLong(tags, kIfd1, kJpegInterchangeFormat, tiffOffset(thumbnailAt));
    replaceLong(tags, kIfd1, kJpegInterchangeFormatLength, static_cast<std::uint32_t>(thumbnail.size()));
    writeDirectory(tags, kIfd1, payload, *position, 0, 0);
    if (!thumbnail.empty()) std::memcpy(payload + thumbnailAt, thumbnail.data(), thumbnail.size());
    *position = thumbnailAt + thumbnail.size();
    return kOk;
}

Status thumbnailRoom(const TagList& tags, std::size_t* room) {
    // Everything before the thumbnail must fit, so the writers stay inside
    // the area.
    const std::size_t directories = kExifIdentifierLength + kTiffHeaderBytes + tags.ifdSize(kIfd0) +
                                    tags.ifdSize(kExifIfd) + tags.ifdSize(kMakerNoteIfd) +
                                    tags.ifdSize(kIfd1);
    // Directories that fill the payload exactly still pass, with a room of 0. IFD1 is counted even
    // when no thumbnail will be written.
    if (directories > kMaxApp1Payload) return kNoMemory;
    *room = kMaxApp1Payload - directories;
    return kOk;
}

Status buildApp1Payload(TagList& tags, const std::vector<std::uint8_t>* thumbnail,
                        std::vector<std::uint8_t>* payload) {
    std::size_t room = 0;
    Status status = thumbnailRoom(tags, &room);
    if (status != kOk) return status;
    const bool ifd1Follows = thumbnail != nullptr && tags.countTags(kIfd1) > 0;

    std::vector<std::uint8_t> area(kMaxApp1Payload, 0);
    std::uint8_t* start = area.data();
    // The literal's own terminator supplies the second zero byte.
    std::memcpy(start, "Exif\0", kExifIdentifierLength);
    std::size_t position = writeTiffHeader(start, kExifIdentifierLength);
    position = writeIfd0(tags, start, position, ifd1Follows);
    position = writeExifIfd(tags, start, position);
    position = writeMakerNoteBlock(tags, start, position);
    if (ifd1Follows) {
        status = writeIfd1(tags, *thumbnail, start, area.size(), &position);
        if (status != kOk) return status;
    }

    // Drops the unused tail of the area. A failed build returns earlier and leaves the caller's
    // payload as it was.
    payload->assign(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(position));
    return kOk;
}

}  // namespace tavin
