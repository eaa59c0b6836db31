#include "conversion/thumbnail.h"

#include <cstdio>

#include "exif/app1_layout.h"
#include "exif/tag_store.h"
#include "jpeg/jpeg_file_writer.h"

namespace tavin {

namespace {

constexpr int kHighestQuality = 100;
constexpr int kLowestQuality = 1;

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

}  // namespace

// Near the top of the scale the file shrinks steeply with each step (a
// pure-noise thumbnail at 100 fits at 99), so the highest quality that fits
// is found after a few encodes of at most 160 x 160 pixels.
Status EncodeThumbnail(const ExifJob& job, const Platform& platform, const std::string& path,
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

Status MakeApp1Payload(ExifBuilder& builder, const Platform& platform, std::vector<std::uint8_t>* payload) {
    ExifJob& job = *builder.job;
    TagList& tags = job.imageSpec->tags;
    std::size_t room = 0;
    Status status = thumbnailRoom(tags, &room);
    if (status != kOk) return status;

    std::vector<std::uint8_t> thumbnail;
    const bool withThumbnail = job.thumbnailPixels != nullptr && tags.countTags(kIfd1) > 0;
    if (withThumbnail) {
        std::string path(job.temporaryPath.get());
        path += kThumbnailSuffix;
        status = EncodeThumbnail(job, platform, path, room, &thumbnail);
        if (status != kOk) return status;
    }
    return buildApp1Payload(tags, withThumbnail ? &thumbnail : nullptr, payload);
}

}  // namespace tavin
