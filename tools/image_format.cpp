/*
 * Tells image formats apart by comparing a file's first bytes with known signatures. imageFormat
 * reads up to kSignatureLength bytes and passes them with the count it really got to
 * imageFormatOf, which tests each length before it touches the bytes.
 */
#include "image_format.h"

#include <cstdio>
#include <cstring>

#include "common/tiff_format.h"

namespace tavin_convert {

ImageFormat imageFormatOf(const unsigned char* head, std::size_t length) {
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (length >= 8 && std::memcmp(head, kPng, 8) == 0) return ImageFormat::Png;
    if (length >= 4 && head[0] == head[1] && (head[0] == 'I' || head[0] == 'M')) {
        const unsigned version = head[0] == 'I' ? head[2] | (head[3] << 8) : (head[2] << 8) | head[3];
        if (version == tavin::kTiffMagic) return ImageFormat::Tiff;
        // BigTIFF's, which the library does not read.
        if (version == 43) return ImageFormat::BigTiff;
    }
    // P1 to P6 (PBM, PGM, PPM, plain or raw) and P7 (PAM), then white space.
    if (length >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
        (head[2] == ' ' || head[2] == '\t' || head[2] == '\r' || head[2] == '\n')) {
        return ImageFormat::Pnm;
    }
    return ImageFormat::Unknown;
}

ImageFormat imageFormat(const std::string& path) {
    // Binary mode matters on Windows, where text mode would turn \r\n into \n and take 0x1A as the
    // end of the file; the PNG signature contains both.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return ImageFormat::Unreadable;
    unsigned char head[kSignatureLength] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    // A short count alone is no failure: an empty file gives 0 bytes and so Unknown. The error
    // flag has to be read before fclose ends the stream's life.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return ImageFormat::Unreadable;
    return imageFormatOf(head, got);
}

const char* imageFormatText(ImageFormat format) {
    switch (format) {
    case ImageFormat::Unreadable: return "an unreadable file";
    case ImageFormat::Unknown: return "not an image the tool reads";
    case ImageFormat::Tiff: return "a TIFF image";
    case ImageFormat::BigTiff: return "a BigTIFF image";
    case ImageFormat::Png: return "a PNG image";
    case ImageFormat::Pnm: return "a PNM image";
    }
    // Reached only by a value outside the enumerators; it reads like Unknown.
    return "not an image the tool reads";
}

}  // namespace tavin_convert
