// PLACEHOLDER until the recorded tag set lands.
#include "exif/recorded_tags.h"
#include "conversion/records.h"
namespace tavin {
void formatExifDateTime(const LocalTime&, char*) {}
void recordBaseTags(ExifJob& job, const Platform&, const char*, std::int32_t quality) {
    job.byteOrderMark = kByteOrderMarkLittle;
    job.imageSpec->quality = quality;
    job.imageSpec->thumbQuality = quality;
}
void recordImageTags(ImageSpec&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
}  // namespace tavin
