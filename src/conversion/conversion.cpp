// PLACEHOLDER until the conversion lands.
#include "conversion/conversion.h"
namespace tavin {
Status RunConversion(ExifBuilder&, const Platform&, const char*) { return kFileError; }
Status StartEncoders(ExifBuilder&, const Platform&) { return kFileError; }
void FeedRow(ExifBuilder&, const std::uint8_t*) {}
Status FinishConversion(ExifBuilder&, const Platform&) { return kFileError; }
Status WriteOutputFile(ExifBuilder&, const Platform&, const std::vector<std::uint8_t>&) { return kFileError; }
}  // namespace tavin
