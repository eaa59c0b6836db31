// The per-context conversion records: what one conversion accumulates across
// the exported calls.
#pragma once

#include <cstdint>
#include <memory>

#include "common/status.h"
#include "exif/tag_store.h"
#include "jpeg/jpeg_stream_writer.h"
#include "jpeg/thumb_scaler.h"
#include "platform/platform.h"

namespace tavin {

// The temporary main-image file in the working directory; the thumbnail's
// file is the same name with kThumbnailSuffix appended.
constexpr const char* kTemporaryName = "Tavin_Temp";
constexpr char kThumbnailSuffix = 't';

struct ImageSpec {
    TagList tags;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rowStride = 0;
    std::int32_t quality = 0;
    std::uint32_t thumbWidth = 0;
    std::uint32_t thumbHeight = 0;
    std::int32_t thumbQuality = 0;
};

struct ExifJob {
    std::unique_ptr<char[]> outputPath;     // holder of kPathHolderSize
    std::unique_ptr<char[]> temporaryPath;  // holder of kPathHolderSize, or none after a run
    // Whether temporaryPath names the temporary main-image file rather than
    // the bare working directory.
    bool temporaryPathNamesFile = false;
    std::unique_ptr<std::uint8_t[]> thumbnailPixels;
    std::unique_ptr<ImageSpec> imageSpec;
};

struct ExifBuilder {
    std::unique_ptr<ExifJob> job;
    // Run slots, used only while a conversion runs.
    std::unique_ptr<JpegStreamWriter> streamWriter;
    ThumbScaler thumbScaler;
    // Characters of the working directory at the start of the temporary
    // path, so the path can be set back to it after a run.
    std::size_t workingDirectoryLength = 0;
    // The newest tag before a run recorded its image tags, so that a retried
    // run can drop them.
    const TagEntry* tagsBeforeRun = nullptr;
    bool ranBefore = false;
};

// Makes the builder with an all-zero job, its two path holders, an all-zero
// ImageSpec and an empty TagList. Throws std::bad_alloc (nothing kept).
std::unique_ptr<ExifBuilder> CreateBuilder();

// Copies the working directory, terminator included, into the temporary
// path.
void AttachWorkingDirectory(ExifBuilder& builder, const char* workingDirectory);

// Copies the output path (at most 259 characters) into its holder.
void SetOutputPath(ExifBuilder& builder, const char* outputPath);

// Deletes a temporary main-image file a failed run left behind, then
// releases every record.
void DestroyBuilder(std::unique_ptr<ExifBuilder>& builder, const Platform& platform);

// The base tags recorded at the platform's local time, the byte-order mark
// ("II") and the qualities of the main image and the thumbnail. software may
// be null. Throws std::bad_alloc.
void RecordBaseParameters(ExifBuilder& builder, const Platform& platform, const char* software,
                          std::int32_t quality);

// The scene's print parameter block, in IFD0 and the maker note. Throws
// std::bad_alloc.
void RecordScene(ExifBuilder& builder, std::uint16_t sceneId);

// Copies at most holderSize - 1 characters and a terminator.
void copyPath(char* holder, std::size_t holderSize, const char* text);

}  // namespace tavin
