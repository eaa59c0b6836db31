// Status codes shared by every internal step. Each caller passes the first
// nonzero status up unchanged; the public header documents what they mean.
//
// Running out of memory is not a status inside the library: every
// allocation throws std::bad_alloc, owners release what was made, and only
// the exported functions' boundary (guarded in api/tavin_api.cpp) turns it
// into kNoMemory. libjpeg reports its own allocation failures through its
// error handler, which the guards around each libjpeg call turn into
// kNoMemory; the parallel writer's worker threads let nothing be thrown out
// of them and hand a failure over as a failed band. The TIFF reader's own
// statuses have their own type (TiffStatus), translated by the conversion.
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
