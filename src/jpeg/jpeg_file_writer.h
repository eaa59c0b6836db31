// Compresses an RGB image held in memory into a JPEG file in one call, with
// the settings of the stream writer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/status.h"

namespace tavin {

// pixels: width x height packed RGB rows, top to bottom, compressed into the
// open file, which the caller keeps: it stays open and is flushed.
// Returns 0 when the file has been written completely; 2 for a null buffer
// or a zero width or height (nothing written); 3 when the file cannot be
// written completely; 1 when the library runs out of memory, 16 for any
// other error of the JPEG library (compressor destroyed).
Status writeJpegFile(std::FILE* file, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                     int quality);

}  // namespace tavin
