// The worked offsets of the APP1 payload, shared by the layout tests and the
// end-to-end tests: where the Exif IFD, the maker-note block, IFD1 and the
// thumbnail stand (TIFF offsets; IFD0 is always at 8) for each block form and
// software-name length. They do not depend on the image size.
#pragma once

#include <cstdint>

namespace tavin::test {

struct WorkedOffsets {
    const char* name;
    const char* software;  // null: no name given
    std::uint16_t sceneId;
    std::uint32_t exifIfd;
    std::uint32_t makerNote;
    std::uint32_t makerNoteLength;
    std::uint32_t ifd1;
    std::uint32_t thumbnail;
};

// IFD0 is 278 bytes with the short block and an inline name, 42 more with
// the long block, 14 more with a 12-character name (13 bytes, padded).
inline constexpr WorkedOffsets kWorkedOffsets[] = {
    {"no name, short block", "", 0, 286, 440, 112, 552, 646},
    {"null name, scene 1", nullptr, 1, 286, 440, 112, 552, 646},
    {"inline name, short block", "abc", 0, 286, 440, 112, 552, 646},
    {"no name, long block", "", 2, 328, 482, 154, 636, 730},
    {"inline name, scene 11", "abc", 11, 328, 482, 154, 636, 730},
    {"12-character name", "Scan Pro 7.1", 0, 300, 454, 112, 566, 660},
    {"12-character name, long block", "Scan Pro 7.1", 5, 342, 496, 154, 650, 744},
};

constexpr std::uint32_t kIfd0Offset = 8;

}  // namespace tavin::test
