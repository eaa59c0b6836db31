// What kind of file an input is, by its first bytes, never by its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavin_convert {

// The largest width or height libjpeg writes (its JPEG_MAX_DIMENSION): the
// library refuses more with status 16, and the tool makes no copy of more.
constexpr std::uint32_t kMaxJpegSide = 65500;

enum class ImageFormat { Unreadable, Unknown, Tiff, BigTiff, Png, Pnm };

// The longest signature looked at.
constexpr std::size_t kSignatureLength = 8;

// The format whose signature the first length bytes of a file begin with;
// fewer bytes than a signature give Unknown.
ImageFormat imageFormatOf(const unsigned char* head, std::size_t length);

// The same for the file at path; Unreadable: it cannot be opened or read.
ImageFormat imageFormat(const std::string& path);

// "a PNG image", "a PNM image", ... as it follows a file name.
const char* imageFormatText(ImageFormat format);

}  // namespace tavin_convert
