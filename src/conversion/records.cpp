/*
 * Creates, fills and releases the builder that carries one conversion's paths, tags and qualities.
 * CreateBuilder must come first, because the setters reach through the job and its holders without
 * checking them. The setters store values in the job, while DestroyBuilder also acts on the disk,
 * using the stored path and its flag to decide whether a temporary file must go.
 */
#include "conversion/records.h"

#include <cstring>

#include "exif/recorded_tags.h"
#include "tonvera/tonvera_block.h"

namespace tavin {

// A longer text is cut without notice. holderSize must be at least 1, because the terminator is
// written in any case: with 260 bytes the loop stops at 259 and the terminator takes the last
// byte.
void copyPath(char* holder, std::size_t holderSize, const char* text) {
    std::size_t length = 0;
    while (length + 1 < holderSize && text[length] != '\0') ++length;
    std::memcpy(holder, text, length);
    holder[length] = '\0';
}

std::unique_ptr<ExifBuilder> CreateBuilder() {
    // Made in the order of the records; whatever was made is released again
    // by the owners when a later allocation throws.
    std::unique_ptr<ExifBuilder> made(new ExifBuilder());
    made->job.reset(new ExifJob());
    ExifJob& job = *made->job;
    job.outputPath.reset(new char[kPathHolderSize]());
    job.temporaryPath.reset(new char[kPathHolderSize]());
    job.imageSpec.reset(new ImageSpec());
    return made;
}

void AttachWorkingDirectory(ExifBuilder& builder, const char* workingDirectory) {
    copyPath(builder.job->temporaryPath.get(), kPathHolderSize, workingDirectory);
    builder.job->temporaryPathNamesFile = false;
    // Measured on the stored copy, so it stays right when copyPath had to cut the directory.
    builder.workingDirectoryLength = std::strlen(builder.job->temporaryPath.get());
}

void SetOutputPath(ExifBuilder& builder, const char* outputPath) {
    copyPath(builder.job->outputPath.get(), kPathHolderSize, outputPath);
}

void RecordBaseParameters(ExifBuilder& builder, const Platform& platform, const char* software,
                          std::int32_t quality) {
    ExifJob& job = *builder.job;
    ImageSpec& imageSpec = *job.imageSpec;
    recordBaseTags(imageSpec.tags, platform.localTime(), software);
    imageSpec.quality = quality;
    imageSpec.thumbQuality = quality;
}

void RecordScene(ExifBuilder& builder, std::uint16_t sceneId) {
    recordTonveraBlock(builder.job->imageSpec->tags, sceneId);
}

void DestroyBuilder(std::unique_ptr<ExifBuilder>& builder, const Platform& platform) {
    if (!builder) return;
    ExifJob* job = builder->job.get();
    // A writer still in its slot (a run abandoned half-way) closes its file
    // before the file is removed.
    builder->streamWriter.reset();
    if (job != nullptr) {
        // The flag keeps a bare working directory from being passed to deleteFile.
        if (job->temporaryPath && job->temporaryPathNamesFile) {
            platform.deleteFile(job->temporaryPath.get());
        }
        if (job->imageSpec) job->imageSpec->tags.destroyTagList();
        job->outputPath.reset();
        job->temporaryPath.reset();
        job->imageSpec.reset();
        job->thumbnailPixels.reset();
        builder->job.reset();
    }
    builder.reset();
}

}  // namespace tavin
