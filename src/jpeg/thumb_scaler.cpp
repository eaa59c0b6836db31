// PLACEHOLDER until the scaler lands.
#include "jpeg/thumb_scaler.h"
namespace tavin {
std::uint16_t fit(ThumbScaler& s, std::uint32_t, std::uint32_t) { s.thumbWidth = 1; s.thumbHeight = 1; return 0; }
std::uint16_t sampleRow(ThumbScaler&, std::uint8_t*, std::uint32_t, const std::uint8_t*) { return 0; }
}  // namespace tavin
