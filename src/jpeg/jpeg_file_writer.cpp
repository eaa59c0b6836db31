// PLACEHOLDER until the one-shot writer lands.
#include "jpeg/jpeg_file_writer.h"
namespace tavin {
Status writeJpegFile(const char*, const std::uint8_t*, std::uint32_t, std::uint32_t, int, const Platform&) { return kJpegOrSystem; }
}  // namespace tavin
