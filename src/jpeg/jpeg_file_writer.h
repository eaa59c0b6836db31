// Compresses an RGB image held in memory into a JPEG file in one call, with
// the settings of the stream writer.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "platform/platform.h"

namespace tavin {

// pixels: width x height packed RGB rows, top to bottom.
// Returns 0 when the file has been written completely; 2 for a null buffer
// or a zero width or height (no file created); 3 when the file cannot be
// created (through platform.createTemporaryFile) or written completely; 1
// when the library runs out of memory, 16 for any other error of the JPEG
// library (compressor destroyed, file closed).
Status writeJpegFile(const char* path, const std::uint8_t* pixels, std::uint32_t width,
                     std::uint32_t height, int quality, const Platform& platform);

}  // namespace tavin
