// The fixed set of tags the output carries, recorded at three moments.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tavin {

class TagList;

// Writes the local time as "YYYY:MM:DD HH:MM:SS" and a NUL into a
// zero-filled area of 32 bytes.
void formatExifDateTime(const LocalTime& time, char* area);

// The base tags (Software, the dates from `time`, fixed strings, pointers
// recorded as 0). software may be null. Throws std::bad_alloc.
void recordBaseTags(TagList& tags, const LocalTime& time, const char* software);

// The source-dependent tags: pixel dimensions, thumbnail geometry in the
// maker note, resolutions. Throws std::bad_alloc.
void recordImageTags(TagList& tags, std::uint32_t width, std::uint32_t height,
                     std::uint32_t xResolutionNumerator, std::uint32_t xResolutionDenominator,
                     std::uint32_t yResolutionNumerator, std::uint32_t yResolutionDenominator);

// The source's orientation (1 to 8) as IFD0's Orientation, in place of the
// top left that recordBaseTags recorded; recorded anew when there is no
// entry yet. Throws std::bad_alloc.
void recordOrientation(TagList& tags, std::uint16_t orientation);

}  // namespace tavin
