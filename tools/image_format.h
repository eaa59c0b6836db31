// What kind of file an input is, by its first bytes, never by its name.
#pragma once

#include <string>

namespace tavin_convert {

enum class ImageFormat { Unreadable, Unknown, Tiff, BigTiff, Png, Pnm };

// Reads at most the first eight bytes; a file shorter than a format's
// signature is Unknown. Unreadable: the file cannot be opened or read.
ImageFormat imageFormat(const std::string& path);

// "a PNG image", "a PNM image", ... as it follows a file name.
const char* imageFormatText(ImageFormat format);

}  // namespace tavin_convert
