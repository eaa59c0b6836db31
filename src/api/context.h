// The object behind a handle.
#pragma once

#include <cstdint>
#include <memory>

#include "common/status.h"
#include "conversion/records.h"
#include "platform/platform.h"

namespace tavin {

// The states of the calling order; 0 before Tavin_Create has set one.
enum ContextState : std::int16_t {
    kStateCreated = 1,
    kStateSourceNamed = 2,
    kStateBaseRecorded = 3,
    kStateSceneRecorded = 4,
    kStateOutputMade = 5,
    kStateDeleting = 6,
};

}  // namespace tavin

struct ExifContext {
    char workingDirectory[tavin::kPathHolderSize] = {};
    std::unique_ptr<tavin::ExifBuilder> builder;
    tavin::ContextState state{};
    // The source TIFF path, kept per context so contexts stay independent.
    std::unique_ptr<char[]> sourcePath;
    // Set when the conversion records could not be made: only Tavin_Delete
    // is accepted afterwards.
    bool broken = false;
    // The operating-system services; tests substitute their own.
    const tavin::Platform* platform = &tavin::systemPlatform();
};
