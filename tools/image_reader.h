// The readers of the inputs the library does not take as they are: each
// gives the first image row by row, top to bottom, as samples that
// toRgb8's PixelFormat describes, with what the copy carries over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pixel_rules.h"
#include "plain_copy.h"

namespace tavin_convert {

// Each value only where the source has it: the library gives a missing one
// its own default.
struct Resolution {
    bool hasX = false;
    bool hasY = false;
    bool hasUnit = false;
    std::uint16_t unit = 2;  // TIFF's ResolutionUnit: 2 inch, 3 centimetre
    float x = 0;
    float y = 0;
};

// An image being read row by row, top to bottom, in the samples that
// format describes.
class ImageReader {
public:
    virtual ~ImageReader() = default;
    // Fills width x format.samplesPerPixel() samples; false with error set.
    virtual bool readRow(std::uint16_t* samples) = 0;

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format;
    Resolution resolution;
    // 0 when the source has none.
    std::uint16_t orientation = 0;
    // "a TIFF image (LZW-compressed)" and which library read it, for a
    // read that fails part-way.
    std::string description;
    const char* readBy = "";
    std::string error;
};

// Each opens path; null with outcome saying why (Refused: a kind the tool
// does not convert; Unread: the library's message, or "").
std::unique_ptr<ImageReader> openTiffReader(const std::string& path, PlainCopy* outcome);
std::unique_ptr<ImageReader> openPngReader(const std::string& path, PlainCopy* outcome);
std::unique_ptr<ImageReader> openPnmReader(const std::string& path, PlainCopy* outcome);

}  // namespace tavin_convert
