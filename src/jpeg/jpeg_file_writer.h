// Compresses an RGB image held in memory into a JPEG file in one call, with
// the settings of the stream writer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/status.h"

namespace tavin {

// pixels: width x height packed RGB rows, top to bottom, compressed into the
// open file, which the caller keeps: it stays open and is flushed.
// Returns kOk when the file has been written completely; kInvalidArgument
// for a null buffer or a zero width or height (nothing written); kFileError
// when the file cannot be written completely; kNoMemory when the library
// runs out of memory, kJpegOrSystem for any other error of the JPEG library
// (compressor destroyed).
Status writeJpegFile(std::FILE* file, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                     int quality);

}  // namespace tavin
