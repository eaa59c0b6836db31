#include "exif/app1_layout.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/little_endian.h"
#include "conversion/records.h"
#include "exif/tag_store.h"
#include "jpeg/jpeg_file_writer.h"

namespace tavin {

namespace {

constexpr std::uint16_t kTiffMagic = 42;
constexpr std::uint32_t kIfd0Offset = 8;
constexpr std::size_t kTiffHeaderLength = 8;
constexpr std::size_t kEntryBytes = 12;
constexpr std::size_t kMakerNoteHeaderLength = 8;  // "VARNO", a zero byte, 1
constexpr std::uint16_t kMakerNoteVersion = 1;

constexpr std::uint16_t kExifIfdPointer = kExifIfdPointerTag.number;
constexpr std::uint16_t kJpegInterchangeFormat = kJpegInterchangeFormatTag.number;
constexpr std::uint16_t kJpegInterchangeFormatLength = kJpegInterchangeFormatLengthTag.number;

constexpr int kHighestQuality = 100;
constexpr int kLowestQuality = 1;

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
    const std::size_t size = tags.ifdSize(ifdId);
    const std::size_t countAt = position + headerLength;
    const std::size_t linkAt = countAt + 2 + kEntryBytes * count;
    const std::size_t dataAt = linkAt + 4;
    std::vector<std::uint8_t> data(position + size - dataAt, 0);

    putU16(payload + countAt, static_cast<std::uint32_t>(count));
    tags.writeEntries(ifdId, payload + countAt + 2, data.data(), tiffOffset(dataAt));
    putU32(payload + linkAt, nextLink);
    if (!data.empty()) std::memcpy(payload + dataAt, data.data(), data.size());
    return position + size;
}

// A temporary file created new, then closed and removed again on every way
// out (closed first: Windows removes no open file). When it cannot be
// created nothing is removed: what holds the name then is not ours.
class TemporaryFile {
public:
    TemporaryFile(const Platform& platform, const std::string& path)
        : platform_(platform), path_(path), file_(platform.createTemporaryFile(path.c_str())) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (file_ == nullptr) return;
        std::fclose(file_);
        platform_.deleteFile(path_.c_str());
    }
    std::FILE* get() const { return file_; }

private:
    const Platform& platform_;
    const std::string& path_;
    std::FILE* file_;
};

// The whole thumbnail, read back through the stream that wrote it: a file
// put under its name meanwhile cannot reach the payload.
Status readBack(std::FILE* file, std::uint64_t size, std::vector<std::uint8_t>* thumbnail) {
    thumbnail->resize(static_cast<std::size_t>(size));
    if (std::fread(thumbnail->data(), 1, thumbnail->size(), file) == thumbnail->size()) return kOk;
    thumbnail->clear();
    return kFileError;
}

// Encodes the thumbnail into a new file at `path` and reads it back,
// lowering the quality one step at a time while it does not fit `room`.
// Near the top of the scale the file shrinks steeply with each step (a
// pure-noise thumbnail at 100 fits at 99), so the highest quality that fits
// is found after a few encodes of at most 160 x 160 pixels.
Status encodeThumbnail(const ExifJob& job, const Platform& platform, const std::string& path,
                       std::size_t room, std::vector<std::uint8_t>* thumbnail) {
    const ImageSpec& imageSpec = *job.imageSpec;
    int quality = imageSpec.thumbQuality;
    for (;;) {
        // Each encode in a file of its own, gone before the next one takes
        // the name.
        const TemporaryFile file(platform, path);
        if (file.get() == nullptr) return kFileError;
        Status status = writeJpegFile(file.get(), job.thumbnailPixels.get(), imageSpec.thumbWidth,
                                      imageSpec.thumbHeight, quality);
        if (status != kOk) return status;
        std::uint64_t size = 0;
        if (!platform.rewindForReading(file.get(), &size)) return kFileError;
        if (size <= room) return readBack(file.get(), size, thumbnail);
        if (quality <= kLowestQuality) return kNoMemory;
        // The library clamps qualities above its scale to its highest.
        quality = (quality > kHighestQuality ? kHighestQuality : quality) - 1;
    }
}

}  // namespace

std::size_t writeTiffHeader(std::uint8_t* payload, std::size_t position, std::uint16_t byteOrderMark) {
    std::uint8_t* header = payload + position;
    putU16(header, byteOrderMark);
    putU16(header + 2, kTiffMagic);
    putU32(header + 4, kIfd0Offset);
    return position + kTiffHeaderLength;
}

std::size_t writeIfd0(TagList& tags, std::uint8_t* payload, std::size_t position, bool ifd1Follows) {
    const std::uint32_t offset = tiffOffset(position);
    const std::uint32_t exifIfdOffset = offset + tags.ifdSize(kIfd0);
    const std::uint32_t ifd1Offset = exifIfdOffset + tags.ifdSize(kExifIfd) + tags.ifdSize(kMakerNoteIfd);
    replaceLong(tags, kIfd0, kExifIfdPointer, exifIfdOffset);
    return writeDirectory(tags, kIfd0, payload, position, 0, ifd1Follows ? ifd1Offset : 0);
}

std::size_t writeExifIfd(TagList& tags, std::uint8_t* payload, std::size_t position) {
    const std::uint32_t makerNoteOffset = tiffOffset(position) + tags.ifdSize(kExifIfd);
    std::uint8_t bytes[4];
    putU32(bytes, makerNoteOffset);
    tags.replaceValueAndCount(kExifIfd, kMakerNoteTag.number, bytes, sizeof bytes, tags.ifdSize(kMakerNoteIfd));
    return writeDirectory(tags, kExifIfd, payload, position, 0, 0);
}

std::size_t writeMakerNoteBlock(const TagList& tags, std::uint8_t* payload, std::size_t position) {
    if (tags.countTags(kMakerNoteIfd) == 0) return position;
    std::memcpy(payload + position, "VARNO", 6);
    putU16(payload + position + 6, kMakerNoteVersion);
    return writeDirectory(tags, kMakerNoteIfd, payload, position, kMakerNoteHeaderLength, 0);
}

bool hasIfd1(const ExifBuilder& builder) {
    return builder.job->thumbnailPixels != nullptr && builder.job->imageSpec->tags.countTags(kIfd1) > 0;
}

Status writeIfd1(ExifBuilder& builder, const Platform& platform, std::uint8_t* payload,
                 std::size_t areaSize, std::size_t* position) {
    if (!hasIfd1(builder)) return kOk;
    ExifJob& job = *builder.job;
    TagList& tags = job.imageSpec->tags;
    const std::size_t size = tags.ifdSize(kIfd1);
    const std::size_t thumbnailAt = *position + size;
    if (thumbnailAt > areaSize) return kNoMemory;

    std::string path(job.temporaryPath.get());
    path += kThumbnailSuffix;
    std::vector<std::uint8_t> thumbnail;
    const Status status = encodeThumbnail(job, platform, path, areaSize - thumbnailAt, &thumbnail);
    if (status != kOk) return status;

    replaceLong(tags, kIfd1, kJpegInterchangeFormat, tiffOffset(thumbnailAt));
    replaceLong(tags, kIfd1, kJpegInterchangeFormatLength, static_cast<std::uint32_t>(thumbnail.size()));
    writeDirectory(tags, kIfd1, payload, *position, 0, 0);
    if (!thumbnail.empty()) std::memcpy(payload + thumbnailAt, thumbnail.data(), thumbnail.size());
    *position = thumbnailAt + thumbnail.size();
    return kOk;
}

Status buildApp1Payload(ExifBuilder& builder, const Platform& platform,
                        std::vector<std::uint8_t>* payload) {
    TagList& tags = builder.job->imageSpec->tags;
    // Everything before the thumbnail must fit, so the writers below stay
    // inside the area.
    const std::size_t directories = kExifIdentifierLength + kTiffHeaderLength + tags.ifdSize(kIfd0) +
                                    tags.ifdSize(kExifIfd) + tags.ifdSize(kMakerNoteIfd) +
                                    tags.ifdSize(kIfd1);
    if (directories > kMaxApp1Payload) return kNoMemory;

    std::vector<std::uint8_t> area(kMaxApp1Payload, 0);
    std::uint8_t* start = area.data();
    std::memcpy(start, "Exif\0", kExifIdentifierLength);
    std::size_t position = writeTiffHeader(start, kExifIdentifierLength, builder.job->byteOrderMark);
    position = writeIfd0(tags, start, position, hasIfd1(builder));
    position = writeExifIfd(tags, start, position);
    position = writeMakerNoteBlock(tags, start, position);
    const Status status = writeIfd1(builder, platform, start, area.size(), &position);
    if (status != kOk) return status;

    payload->assign(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(position));
    return kOk;
}

}  // namespace tavin
