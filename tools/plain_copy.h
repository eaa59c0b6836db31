// Inputs the library does not take as they are (other TIFFs, PNM, PNG)
// written as the uncompressed 8-bit RGB strip TIFF it does take, turned
// into RGB by toRgb8's rules.
#pragma once

#include <string>

namespace tavin_convert {

struct PlainCopy {
    enum class Result {
        Written,
        // The tool reads the file but does not make RGB of its kind (CMYK,
        // L*a*b*, floating point, ...): text says what it is and why.
        Refused,
        // Not a file the tool reads, or a damaged one: the library's own
        // verdict stands. text: what the reading library said, or "".
        Unread,
    };
    Result result = Result::Unread;
    std::string text;
    // Written: how many images the source holds; only the first is copied.
    unsigned images = 1;
};

// Whether this build of the tool reads other inputs at all.
bool readsOtherInputs();

// The help's paragraph on what inputs are read and how they become RGB.
const char* inputsHelp();

// Writes the first image of source as an uncompressed 8-bit RGB TIFF in
// strips at copy, with the source's resolution (in its own unit) and
// Orientation. Memory stays within a band of rows. A copy that fails is
// removed.
PlainCopy writePlainCopy(const std::string& source, const std::string& copy);

// How many images a TIFF holds (1 for any other file); for -v.
unsigned imageCount(const std::string& source);

}  // namespace tavin_convert
