// The Exif APP1 payload: "Exif\0\0", a little-endian TIFF header, IFD0, the
// Exif IFD, the maker-note block, IFD1 and the JPEG thumbnail.
#pragma once

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "platform/platform.h"

namespace tavin {

struct ExifBuilder;

// The largest payload an APP1 segment can carry (its length field counts
// itself).
constexpr std::uint32_t kMaxApp1Payload = 65533;

// Builds the payload from the builder's tags and thumbnail pixels; the
// thumbnail goes through the temporary file "<temporary path>t", which is
// deleted again. Fills the four pointer values in the tag store.
// Returns 0; 1 when memory runs out; 3 when the thumbnail file cannot be
// written or read back; 16 for an error of the JPEG library.
Status buildApp1Payload(ExifBuilder& builder, const Platform& platform,
                        std::vector<std::uint8_t>* payload);

}  // namespace tavin
