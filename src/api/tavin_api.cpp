// The six exported functions: argument checks, the calling order, and the
// boundary that turns every failure into a status code.
#include <cstring>
#include <new>

#include "api/context.h"
#include "conversion/conversion.h"
#include "tavin/tavin.h"

using tavin::Status;

namespace {

// Length of a string if it is at most `limit` characters, else limit + 1;
// never reads past the limit.
std::size_t boundedLength(const char* text, std::size_t limit) {
    std::size_t length = 0;
    while (length <= limit && text[length] != '\0') ++length;
    return length;
}

bool isUsablePath(const char* path) {
    if (path == nullptr) return false;
    const std::size_t length = boundedLength(path, TAVIN_MAX_PATH);
    return length > 0 && length <= TAVIN_MAX_PATH;
}

// Runs one exported call's work; nothing thrown may cross into the host.
// Inside the library running out of memory throws std::bad_alloc; this is
// the one place that turns it into kNoMemory.
template <typename Work>
Status guarded(Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return tavin::kNoMemory;
    } catch (...) {
        return tavin::kJpegOrSystem;
    }
}

bool inState(const ExifContext* context, tavin::ContextState state) {
    return context != nullptr && context->state == state && !context->broken;
}

}  // namespace

extern "C" {

TAVIN_API uint16_t TAVIN_CALL Tavin_Create(ExifContext** handle, const char* workDir) {
    // Nowhere to deliver a context: none is made.
    if (handle == nullptr) return tavin::kInvalidArgument;
    return guarded([&]() -> Status {
        ExifContext* context = new ExifContext();
        *handle = context;
        context->state = tavin::kStateCreated;
        if (workDir == nullptr) return tavin::kInvalidArgument;
        tavin::copyPath(context->workingDirectory, sizeof context->workingDirectory, workDir);
        return tavin::kOk;
    });
}

TAVIN_API uint16_t TAVIN_CALL Tavin_SetTmpFilePath(ExifContext* context, const char* sourceTiffPath) {
    if (!inState(context, tavin::kStateCreated)) return tavin::kBadState;
    if (!isUsablePath(sourceTiffPath)) return tavin::kBadPath;
    return guarded([&]() -> Status {
        if (!context->platform->pathExists(sourceTiffPath)) return tavin::kBadPath;
        const std::size_t length = std::strlen(sourceTiffPath);
        std::unique_ptr<char[]> copy(new char[length + 1]);
        std::memcpy(copy.get(), sourceTiffPath, length + 1);
        context->sourcePath = std::move(copy);

        if (!context->builder) {
            try {
                context->builder = tavin::CreateBuilder();
            } catch (...) {
                // Without its records the context accepts only Tavin_Delete.
                context->sourcePath.reset();
                context->broken = true;
                context->state = tavin::kStateSourceNamed;
                throw;
            }
        }
        tavin::AttachWorkingDirectory(*context->builder, context->workingDirectory);
        context->state = tavin::kStateSourceNamed;
        return tavin::kOk;
    });
}

TAVIN_API uint16_t TAVIN_CALL Tavin_SetExifBaseParam(ExifContext* context, const char* software,
                                                     int32_t quality) {
    if (!inState(context, tavin::kStateSourceNamed)) return tavin::kBadState;
    if (software != nullptr && boundedLength(software, TAVIN_MAX_SOFTWARE) > TAVIN_MAX_SOFTWARE) {
        return tavin::kInvalidArgument;
    }
    return guarded([&]() -> Status {
        tavin::RecordBaseParameters(*context->builder, *context->platform, software, quality);
        context->state = tavin::kStateBaseRecorded;
        return tavin::kOk;
    });
}

TAVIN_API uint16_t TAVIN_CALL Tavin_SetSceneID(ExifContext* context, uint16_t sceneId,
                                               uint16_t sceneOption) {
    if (!inState(context, tavin::kStateBaseRecorded)) return tavin::kBadState;
    if (sceneId > TAVIN_MAX_SCENE_ID) return tavin::kInvalidArgument;
    if (sceneOption < TAVIN_MIN_SCENE_OPTION || sceneOption > TAVIN_MAX_SCENE_OPTION) {
        return tavin::kInvalidArgument;
    }
    return guarded([&]() -> Status {
        tavin::RecordScene(*context->builder, sceneId);
        context->state = tavin::kStateSceneRecorded;
        return tavin::kOk;
    });
}

TAVIN_API uint16_t TAVIN_CALL Tavin_DoMakeTonveraFile(ExifContext* context, const char* outputPath) {
    if (!inState(context, tavin::kStateSceneRecorded)) return tavin::kBadState;
    if (!isUsablePath(outputPath)) return tavin::kBadPath;
    return guarded([&]() -> Status {
        tavin::ExifBuilder& builder = *context->builder;
        tavin::SetOutputPath(builder, outputPath);
        Status status = tavin::RunConversion(builder, *context->platform, context->sourcePath.get());
        if (status == tavin::kOk) status = tavin::FinishConversion(builder, *context->platform);
        if (status == tavin::kOk) context->state = tavin::kStateOutputMade;
        return status;
    });
}

TAVIN_API uint16_t TAVIN_CALL Tavin_Delete(ExifContext* context) {
    if (context == nullptr || context->state < tavin::kStateCreated) return tavin::kBadState;
    // Whatever the clean-up meets, the context is released and the handle
    // is invalid afterwards: deleting a valid handle does not fail.
    guarded([&]() -> Status {
        context->state = tavin::kStateDeleting;
        tavin::DestroyBuilder(context->builder, *context->platform);
        return tavin::kOk;
    });
    delete context;
    return tavin::kOk;
}

}  // extern "C"
