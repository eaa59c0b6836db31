// The thumbnail encoded for the APP1 payload, through a temporary file of
// its own, and the payload built around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "conversion/records.h"
#include "platform/platform.h"

namespace tavin {

// Encodes the job's thumbnail pixels into a file created new at `path`
// (Platform::createTemporaryFile), reads it back through the stream that
// wrote it and deletes it again on every path, lowering the quality one step
// at a time while it does not fit `room`. kOk; kNoMemory when nothing fits;
// kFileError when the file cannot be created, written or read back;
// kJpegOrSystem for an error of the JPEG library. Throws std::bad_alloc (the
// file removed).
Status EncodeThumbnail(const ExifJob& job, const Platform& platform, const std::string& path,
                       std::size_t room, std::vector<std::uint8_t>* thumbnail);

// The payload from the job's tags and its thumbnail, encoded through
// "<temporary path>t" into the room the directories leave. Statuses as
// thumbnailRoom and EncodeThumbnail; throws std::bad_alloc.
Status MakeApp1Payload(ExifBuilder& builder, const Platform& platform, std::vector<std::uint8_t>* payload);

}  // namespace tavin
