// The conversion run: the source TIFF is read strip by strip and row by row;
// every row goes to the main-image writer and to the thumbnail at once, so
// the whole image is never held in memory. The output is assembled from the
// Exif payload and the temporary main image afterwards.
#include "conversion/conversion.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "conversion/thumbnail.h"
#include "exif/app1_layout.h"
#include "exif/recorded_tags.h"
#include "tiff/row_reader.h"
#include "tiff/tiff_source.h"

namespace tavin {
namespace {

// Block size of the copy of the temporary main image into the output.
constexpr std::size_t kCopyBlockSize = 1 << 16;

constexpr std::size_t kTemporaryNameLength = 10;  // "Tavin_Temp"

// Closes a stdio stream on every way out.
struct FileCloser {
    std::FILE* file = nullptr;
    ~FileCloser() {
        if (file != nullptr) std::fclose(file);
    }
};

// The header's longest working directory is the one that leaves room for a
// separator and the thumbnail's name, one character longer than the main
// image's.
static_assert(TAVIN_MAX_WORK_DIR + 1 + kTemporaryNameLength + 1 == TAVIN_MAX_PATH,
              "TAVIN_MAX_WORK_DIR must match the temporary names");

// Whether the working directory leaves room for both temporary names within
// the path limit.
bool temporaryNamesFit(const ExifBuilder& builder) {
    const char* directory = builder.job->temporaryPath.get();
    const std::size_t length = builder.workingDirectoryLength;
    const std::size_t finalSeparator = (length > 0 && path::endsWithSeparator(directory)) ? 1 : 0;
    return length - finalSeparator <= TAVIN_MAX_WORK_DIR;
}

// Sets the temporary path back to the bare working directory.
void restoreWorkingDirectory(ExifBuilder& builder) {
    builder.job->temporaryPath[builder.workingDirectoryLength] = '\0';
    builder.job->temporaryPathNamesFile = false;
}

// Drops what a failed earlier run left in the records, so a retry produces
// the file a first successful run would.
void resetAfterFailedRun(ExifBuilder& builder, const Platform& platform) {
    ExifJob& job = *builder.job;
    builder.streamWriter.reset();
    if (job.temporaryPathNamesFile) platform.deleteFile(job.temporaryPath.get());
    restoreWorkingDirectory(builder);
    job.imageSpec->tags.removeNewerThan(builder.tagsBeforeRun);
    job.thumbnailPixels.reset();
    builder.thumbScaler = ThumbScaler{};
}

// Ends a run that failed after the writer was created: the compressor is
// destroyed and the temporary file closed; the file itself stays for the
// teardown (or a retry) to remove.
Status abandonRun(ExifBuilder& builder, Status status) {
    if (builder.streamWriter) {
        builder.streamWriter->abandon();
        builder.streamWriter.reset();
    }
    return status;
}

// The one translation of the reader's statuses: a buffer larger than the
// reader allocates is kNoMemory, any other fault of the source `fault`.
Status fromTiff(TiffStatus status, Status fault) {
    if (status == TiffStatus::kGood) return kOk;
    return status == TiffStatus::kTooLarge ? kNoMemory : fault;
}

// The source's rows for a writer that reads them on its own threads: read
// by their positions, and sampled into the thumbnail there.
class SourceRows final : public RowSource {
public:
    SourceRows(const TiffBandReader& reader, const ThumbScaler& scaler, std::uint8_t* thumbnail,
               std::uint32_t rowBytes)
        : reader_(reader), scaler_(scaler), thumbnail_(thumbnail), rowBytes_(rowBytes) {}

    bool read(std::uint32_t first, std::uint32_t count, std::uint8_t* rows) const override {
        return reader_.read(first, count, rows) == TiffStatus::kGood;
    }
    void rowsRead(std::uint32_t first, std::uint32_t count, const std::uint8_t* rows) const override {
        for (std::uint32_t i = 0; i < count; ++i) {
            sampleRowAt(scaler_, thumbnail_, first + i, 1, rows + std::size_t{i} * rowBytes_);
        }
    }

private:
    const TiffBandReader& reader_;
    const ThumbScaler& scaler_;
    std::uint8_t* thumbnail_;
    std::uint32_t rowBytes_;
};

// Every row of the source to the encoders: through the reader's one open
// stream, or read by the writer's workers from its file.
Status readRows(ExifBuilder& builder, const Platform& platform, const TiffSource& source,
                const TiffLayout& layout) {
    if (builder.streamWriter->readsOwnRows()) {
        const TiffBandReader reader(source, layout, platform);
        const Status status = fromTiff(reader.check(), kBadPath);
        if (status != kOk) return status;
        const SourceRows rows(reader, builder.thumbScaler, builder.job->thumbnailPixels.get(),
                              builder.job->imageSpec->rowStride);
        switch (builder.streamWriter->writeFrom(rows)) {
            case RowsWritten::kAll:
                builder.thumbScaler.rowsSeen = layout.height;
                return kOk;
            case RowsWritten::kReadFailed:
                return kBadPath;
            case RowsWritten::kWriterFailed:
                break;
        }
        return kJpegOrSystem;
    }
    TiffRowReader rows(source, layout);
    Status status = fromTiff(rows.start(), kBadPath);
    if (status != kOk) return status;
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        const std::uint8_t* row = nullptr;
        status = fromTiff(rows.nextRow(&row), kBadPath);
        if (status != kOk) return status;
        FeedRow(builder, row);
        if (builder.streamWriter->failed()) return kJpegOrSystem;
    }
    return kOk;
}

Status runWithSource(ExifBuilder& builder, const Platform& platform, const char* sourcePath) {
    // Opened once: the rows are read from the file that was validated, even
    // if the name comes to mean another file meanwhile.
    // What openSource finds wrong, readDirectory and validateSource report
    // again, in the order the statuses rank.
    TiffSource source;
    source.openSource(platform, sourcePath);
    Status status = fromTiff(source.readDirectory(), kFileError);
    if (status == kOk) status = fromTiff(source.validateSource(), kFileError);
    if (status != kOk) return status;
    TiffLayout layout;
    status = fromTiff(source.getLayout(layout), kFileError);
    if (status != kOk) return status;
    source.releaseDirectory();

    ImageSpec& imageSpec = *builder.job->imageSpec;
    imageSpec.width = layout.width;
    imageSpec.height = layout.height;
    imageSpec.rowStride = static_cast<std::uint32_t>(3 * std::uint64_t{layout.width});

    builder.tagsBeforeRun = imageSpec.tags.head();
    builder.ranBefore = true;
    recordImageTags(imageSpec.tags, layout.width, layout.height, layout.xResolutionNumerator,
                    layout.xResolutionDenominator, layout.yResolutionNumerator,
                    layout.yResolutionDenominator);
    // Each run sets it, so a retry never keeps a value of the run before.
    // The pixels stay as stored: a viewer turns them as a camera's.
    recordOrientation(imageSpec.tags, layout.orientation);

    status = StartEncoders(builder, platform);
    if (status == kOk) status = readRows(builder, platform, source, layout);
    return status == kOk ? kOk : abandonRun(builder, status);
}

// Copies the temporary main image after its SOI marker into the output,
// reading it through the stream that wrote it (put back at its start), in
// pieces of the kCopyBlockSize bytes of block.
// kOk; kFileError when it cannot be read or is not the size bytes from SOI
// to EOI that were measured; kNoMemory when a write fails (the volume filled
// up).
Status copyMainImage(const Platform& platform, std::FILE* image, std::uint64_t size, std::uint8_t* block,
                     std::FILE* output) {
    // Whole blocks from the start, SOI included: reads the size of the
    // stream's buffer then go straight into the block, not through it.
    std::uint64_t copied = 0;
    std::uint8_t last[2] = {0, 0};
    for (;;) {
        const std::size_t got = std::fread(block, 1, kCopyBlockSize, image);
        std::size_t skip = 0;
        if (copied == 0) {
            if (got < 2 || block[0] != 0xFF || block[1] != 0xD8) return kFileError;
            skip = 2;
        }
        if (got > skip && platform.write(output, block + skip, got - skip) != got - skip) return kNoMemory;
        copied += got;
        for (std::size_t i = got >= 2 ? got - 2 : 0; i < got; ++i) {
            last[0] = last[1];
            last[1] = block[i];
        }
        if (got < kCopyBlockSize) break;
    }
    if (std::ferror(image)) return kFileError;
    return copied == size && last[0] == 0xFF && last[1] == 0xD9 ? kOk : kFileError;
}

// The directory whose volume must hold the output file: the path cut at its
// last separator; a file directly under the root keeps the separator, one
// without a separator asks about the current directory.
std::string volumeDirectory(const std::string& file) {
    const std::size_t separator = path::lastSeparator(file.c_str());
    if (separator == path::kNoSeparator) return std::string();
    return file.substr(0, separator == 0 ? 1 : separator);
}

// The main image's temporary name in the working directory, written after
// the directory's directoryLength characters at the start of holder.
void appendTemporaryName(char* holder, std::size_t directoryLength) {
    std::size_t length = directoryLength;
    holder[length] = '\0';
    if (length > 0 && !path::endsWithSeparator(holder)) holder[length++] = path::kSeparator;
    std::memcpy(holder + length, kTemporaryName, kTemporaryNameLength + 1);
}

// Whether the source is one of this working directory's temporary files,
// which the run would remove and write over.
bool sourceIsTemporaryFile(const ExifBuilder& builder, const Platform& platform, const char* sourcePath) {
    // Room for the thumbnail's suffix; temporaryNamesFit has been checked.
    char name[kPathHolderSize + 1];
    std::memcpy(name, builder.job->temporaryPath.get(), builder.workingDirectoryLength);
    appendTemporaryName(name, builder.workingDirectoryLength);
    if (platform.sameFile(sourcePath, name)) return true;
    const std::size_t length = std::strlen(name);
    name[length] = kThumbnailSuffix;
    name[length + 1] = '\0';
    return platform.sameFile(sourcePath, name);
}

}  // namespace

Status StartEncoders(ExifBuilder& builder, const Platform& platform) {
    ExifJob& job = *builder.job;
    ImageSpec& imageSpec = *job.imageSpec;
    char* temporaryPath = job.temporaryPath.get();
    appendTemporaryName(temporaryPath, builder.workingDirectoryLength);
    {
        // However start ends, thrown out of too, the path names the file
        // exactly when the writer created it: whatever else holds the name
        // is not the run's to remove.
        struct NoteCreation {
            ExifJob& job;
            const std::unique_ptr<JpegStreamWriter>& writer;
            ~NoteCreation() { job.temporaryPathNamesFile = writer && writer->createdFile(); }
        } note{job, builder.streamWriter};
        const Status status = startJpegStreamWriter(&builder.streamWriter, temporaryPath, imageSpec.width,
                                                    imageSpec.height, imageSpec.quality, platform);
        if (status != kOk) return status;
    }

    fit(builder.thumbScaler, imageSpec.width, imageSpec.height);
    imageSpec.thumbWidth = builder.thumbScaler.thumbWidth;
    imageSpec.thumbHeight = builder.thumbScaler.thumbHeight;
    job.thumbnailPixels.reset(new std::uint8_t[std::size_t{imageSpec.thumbWidth} * imageSpec.thumbHeight * 3]);
    return kOk;
}

void FeedRow(ExifBuilder& builder, const std::uint8_t* row) {
    builder.streamWriter->writeRows(row, 1, builder.job->imageSpec->rowStride);
    sampleRow(builder.thumbScaler, builder.job->thumbnailPixels.get(), 1, row);
}

Status RunConversion(ExifBuilder& builder, const Platform& platform, const char* sourcePath) {
    if (builder.ranBefore) resetAfterFailedRun(builder, platform);
    if (!temporaryNamesFit(builder)) return kBadPath;
    try {
        // Refused before anything is created or removed: a source the run
        // would overwrite, an output that cannot be replaced by a file (or
        // made at all: its directory is missing, or a link there may not be
        // followed).
        if (sourceIsTemporaryFile(builder, platform, sourcePath)) return kFileError;
        std::string target;
        if (platform.findOutputTarget(builder.job->outputPath.get(), &target) != kOk) return kFileError;
        return runWithSource(builder, platform, sourcePath);
    } catch (...) {
        abandonRun(builder, kNoMemory);
        throw;
    }
}

Status FinishConversion(ExifBuilder& builder, const Platform& platform) {
    // However the run ends, thrown out of too, the temporary main image
    // goes: the writer closes the file first (Windows removes no open file).
    struct EndOfRun {
        ExifBuilder& builder;
        const Platform& platform;
        ~EndOfRun() {
            builder.streamWriter.reset();
            platform.deleteFile(builder.job->temporaryPath.get());
            restoreWorkingDirectory(builder);
        }
    } end{builder, platform};
    if (!builder.streamWriter->finish()) return kJpegOrSystem;
    std::vector<std::uint8_t> payload;
    const Status status = MakeApp1Payload(builder, platform, &payload);
    if (status != kOk) return status;
    return WriteOutputFile(builder, platform, payload);
}

Status WriteOutputFile(ExifBuilder& builder, const Platform& platform,
                       const std::vector<std::uint8_t>& payload) {
    const ExifJob& job = *builder.job;
    std::FILE* image = builder.streamWriter ? builder.streamWriter->file() : nullptr;
    std::uint64_t mainImageSize = 0;
    if (image == nullptr || !platform.rewindForReading(image, &mainImageSize) || mainImageSize < 2) {
        return kFileError;
    }
    if (payload.size() > kMaxApp1Payload) return kNoMemory;

    // A link as output path: the file it names is replaced, on its volume.
    std::string target;
    if (platform.findOutputTarget(job.outputPath.get(), &target) != kOk) return kFileError;
    // Replacing the main image's own file would leave no output once the
    // temporary file is removed.
    if (platform.sameFile(target.c_str(), job.temporaryPath.get())) return kFileError;

    // Two more than the output takes.
    const std::uint64_t needed = payload.size() + mainImageSize + 6;
    std::uint64_t available = 0;
    if (platform.freeBytes(volumeDirectory(target).c_str(), &available) != kOk) return kJpegOrSystem;
    if (available < needed) return kNoMemory;

    // Made before the new file, so that nothing is thrown while it is open.
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kCopyBlockSize]);

    // Written whole under a new name, then put in the old file's place: a
    // failure leaves the old output as it was.
    Replacement replacement;
    if (!platform.createReplacement(target.c_str(), &replacement)) return kFileError;
    std::FILE* output = replacement.file;
    const auto segmentLength = static_cast<std::uint16_t>(payload.size() + 2);
    const std::uint8_t header[6] = {0xFF, 0xD8, 0xFF, 0xE1, static_cast<std::uint8_t>(segmentLength >> 8),
                                    static_cast<std::uint8_t>(segmentLength & 0xFF)};
    Status status = kOk;
    if (platform.write(output, header, sizeof header) != sizeof header ||
        platform.write(output, payload.data(), payload.size()) != payload.size()) {
        status = kNoMemory;
    }
    if (status == kOk) status = copyMainImage(platform, image, mainImageSize, block.get(), output);
    if (status == kOk) {
        status = platform.commitReplacement(replacement, target.c_str());
    } else {
        platform.flushAndClose(output);
    }
    if (status != kOk) platform.deleteFile(replacement.name.c_str());
    return status;
}

}  // namespace tavin
