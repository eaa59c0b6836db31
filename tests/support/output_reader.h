// Independent readers for what the library writes: libjpeg decodes the JPEG
// streams, libexif parses the APP1 payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libexif/exif-data.h>

#include "exif/exif_tags.h"

namespace tavin::test {

struct DecodedJpeg {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
    int hSampling[3] = {0, 0, 0};
    int vSampling[3] = {0, 0, 0};
    bool sawJfifMarker = false;
    bool progressive = false;
    std::vector<std::uint8_t> rgb;  // width x height x 3
};

// Decodes a JPEG stream to RGB; false (with a message) on any libjpeg error.
bool decodeJpeg(const std::vector<std::uint8_t>& bytes, DecodedJpeg* image, std::string* error = nullptr);

// Peak signal-to-noise ratio of two equally sized 8-bit buffers, in dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// The parts of an output file: the APP1 payload (starting with "Exif\0\0")
// and the main image as its own JPEG stream (SOI plus what follows the APP1
// segment). False when the file does not start SOI, APP1.
struct OutputParts {
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> mainImage;
};
bool splitOutput(const std::vector<std::uint8_t>& file, OutputParts* parts);

// An APP1 payload parsed by libexif, told to keep tags it does not know
// (the Tonvera block) and to change nothing.
class ParsedExif {
public:
    explicit ParsedExif(const std::vector<std::uint8_t>& payload);
    ~ParsedExif();
    ParsedExif(const ParsedExif&) = delete;
    ParsedExif& operator=(const ParsedExif&) = delete;

    // The entry's value bytes, empty when the IFD has no such tag.
    std::vector<std::uint8_t> bytes(ExifIfd ifd, std::uint16_t tag) const;
    // The same for a tag of the table, in its directory; empty for a tag of
    // the maker-note IFD, which libexif does not parse.
    std::vector<std::uint8_t> bytes(const RecordedTag& tag) const;
    unsigned int count(ExifIfd ifd) const;
    ExifData* data = nullptr;
};

std::uint16_t le16(const std::uint8_t* bytes);
std::uint32_t le32(const std::uint8_t* bytes);

}  // namespace tavin::test
