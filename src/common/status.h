// Status codes shared by every internal step. Each caller passes the first
// nonzero status up unchanged; the public header documents what they mean.
#pragma once

#include <cstdint>

#include "tavin/tavin.h"

namespace tavin {

using Status = std::uint16_t;

constexpr Status kOk = TAVIN_STATUS_OK;
constexpr Status kNoMemory = TAVIN_STATUS_NO_MEMORY;
constexpr Status kInvalidArgument = TAVIN_STATUS_INVALID_ARGUMENT;
constexpr Status kFileError = TAVIN_STATUS_FILE;
constexpr Status kBadPath = TAVIN_STATUS_BAD_PATH;
constexpr Status kBadState = TAVIN_STATUS_BAD_STATE;
constexpr Status kJpegOrSystem = TAVIN_STATUS_JPEG_OR_SYSTEM;

// Every path the library keeps fits a holder of this many characters,
// terminator included.
constexpr std::size_t kPathHolderSize = TAVIN_MAX_PATH + 1;

}  // namespace tavin
