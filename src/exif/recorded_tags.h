// The fixed set of tags the output carries, recorded at three moments.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tavin {

struct ExifJob;
struct ImageSpec;

// Writes the local time as "YYYY:MM:DD HH:MM:SS" and a NUL into a
// zero-filled area of 32 bytes.
void formatExifDateTime(const LocalTime& time, char* area);

// The base tags (Software, dates, fixed strings, pointers recorded as 0) and
// the qualities; sets the job's byte-order mark to "II". software may be
// null. Throws std::bad_alloc.
void recordBaseTags(ExifJob& job, const Platform& platform, const char* software,
                    std::int32_t quality);

// The source-dependent tags: pixel dimensions, thumbnail geometry in the
// maker note, resolutions. Throws std::bad_alloc.
void recordImageTags(ImageSpec& imageSpec, std::uint32_t width, std::uint32_t height,
                     std::uint32_t xResolutionNumerator, std::uint32_t xResolutionDenominator,
                     std::uint32_t yResolutionNumerator, std::uint32_t yResolutionDenominator);

}  // namespace tavin
