// What each exported status means, in the words the public header documents
// it with (a test holds the two to the same text). tavin-convert reports
// these texts; the library itself shows no message.
#pragma once

#include <cstdint>

#include "tavin/tavin.h"

namespace tavin {

struct StatusText {
    std::uint16_t status;
    const char* name;
    const char* meaning;
};

inline constexpr StatusText kStatusTexts[] = {
    {TAVIN_STATUS_OK, "TAVIN_STATUS_OK", "The call completed."},
    {TAVIN_STATUS_NO_MEMORY, "TAVIN_STATUS_NO_MEMORY", "Out of memory, or too little free space on the output volume."},
    {TAVIN_STATUS_INVALID_ARGUMENT, "TAVIN_STATUS_INVALID_ARGUMENT",
     "Invalid argument: null handle pointer for Tavin_Create (no context made), null working directory (context "
     "still delivered), software name over 31 characters, scene or scene option out of range, or a source with a "
     "zero width or height."},
    {TAVIN_STATUS_FILE, "TAVIN_STATUS_FILE",
     "A file could not be created, opened, read or put in place; an output or temporary name holds something "
     "other than a regular file; or the source is not an uncompressed 8-bit RGB TIFF in strips, or is one of the "
     "temporary files."},
    {TAVIN_STATUS_BAD_PATH, "TAVIN_STATUS_BAD_PATH",
     "Bad path (null, empty, over 259 characters, missing source, working directory too long), a failed read of "
     "the source's pixels, or strips that do not fit the image."},
    {TAVIN_STATUS_BAD_STATE, "TAVIN_STATUS_BAD_STATE", "Null handle, or the call does not fit the context's state."},
    {TAVIN_STATUS_JPEG_OR_SYSTEM, "TAVIN_STATUS_JPEG_OR_SYSTEM", "The JPEG library or a system query reported an error."},
};

// The meaning of a status, null for a number the library never returns.
constexpr const char* statusMeaning(std::uint16_t status) {
    for (const StatusText& text : kStatusTexts) {
        if (text.status == status) return text.meaning;
    }
    return nullptr;
}

}  // namespace tavin
