// PLACEHOLDER until the reader lands: refuses every source.
#include "tiff/tiff_source.h"

namespace tavin {
struct TiffSource::Impl {};
std::uint16_t readU16(ByteOrder order, const std::uint8_t* b) {
    return order == kBigEndian ? static_cast<std::uint16_t>(b[0] << 8 | b[1]) : static_cast<std::uint16_t>(b[0] | b[1] << 8);
}
std::uint32_t readU32(ByteOrder order, const std::uint8_t* b) {
    return order == kBigEndian ? (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3])
                               : (std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0]);
}
TiffSource::TiffSource() = default;
TiffSource::~TiffSource() = default;
std::uint16_t TiffSource::openSource(const char*) { return kTiffUnsupported; }
std::uint16_t TiffSource::validateSource() { return kTiffUnsupported; }
std::uint16_t TiffSource::readDirectory() { return kTiffUnsupported; }
bool TiffSource::findEntry(std::uint16_t, TiffDirEntry&) const { return false; }
std::uint16_t TiffSource::getLayout(TiffLayout&) { return kTiffUnsupported; }
void TiffSource::releaseSource() {}
}  // namespace tavin
