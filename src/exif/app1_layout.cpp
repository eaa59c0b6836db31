// PLACEHOLDER until the APP1 layout lands.
#include "exif/app1_layout.h"
namespace tavin {
Status buildApp1Payload(ExifBuilder&, const Platform&, std::vector<std::uint8_t>*) { return kJpegOrSystem; }
}  // namespace tavin
