// The conversion run: source TIFF -> temporary main image and thumbnail ->
// output file.
#pragma once

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "conversion/records.h"
#include "platform/platform.h"

namespace tavin {

// Validates and reads the source, records the image tags, streams every row
// into the main-image writer (left started in the builder for
// FinishConversion) and the thumbnail. Before anything is created or
// removed, refuses with kFileError a source that is one of the working
// directory's temporary files and an output path naming something other
// than a regular file the caller may write. Throws std::bad_alloc (the
// writer abandoned).
Status RunConversion(ExifBuilder& builder, const Platform& platform, const char* sourcePath);

// Starts the main-image writer on "<working directory>/Tavin_Temp", fits the
// thumbnail and allocates its pixels.
Status StartEncoders(ExifBuilder& builder, const Platform& platform);

// One source row to the writer and the thumbnail.
void FeedRow(ExifBuilder& builder, const std::uint8_t* row);

// Finishes the main image, builds the APP1 payload, writes the output file
// and removes the temporary main-image file.
Status FinishConversion(ExifBuilder& builder, const Platform& platform);

// SOI, APP1 marker, length, payload, then the temporary main image after its
// SOI, read back through the writer's own stream. The output path's links
// are followed to the file to replace; the free space of that file's volume
// is checked first; the whole output is written under a new name in its
// directory, then renamed over it. On failure the old file is as it was and
// the new name is removed.
Status WriteOutputFile(ExifBuilder& builder, const Platform& platform,
                       const std::vector<std::uint8_t>& payload);

}  // namespace tavin
