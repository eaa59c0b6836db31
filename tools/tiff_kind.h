// A TIFF as libtiff reads it: opened with its messages kept for ours, and
// what kind of image it holds in words, for the reader of other TIFFs and
// for explaining what the library refuses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <tiffio.h>

namespace tavin_convert {

// A TIFF open for reading ("r", or "rm" unmapped) or writing ("w").
// libtiff's messages are not printed: the first error is kept for ours,
// warnings are dropped.
class OpenTiff {
public:
    explicit OpenTiff(const std::string& path, const char* mode = "r");
    ~OpenTiff();
    OpenTiff(const OpenTiff&) = delete;
    OpenTiff& operator=(const OpenTiff&) = delete;

    // Null when libtiff cannot read the file's header or first directory.
    TIFF* get() const { return tiff_; }
    // libtiff's first error message, or "".
    const std::string& error() const { return *error_; }
    // Writes what is buffered and closes; false if that or anything before
    // it failed.
    bool close();

private:
    // Where libtiff's handler writes; its address must not change.
    std::unique_ptr<std::string> error_;
    TIFF* tiff_ = nullptr;
};

// The fields of a TIFF's current directory that say what its samples are,
// with TIFF's defaults where they are absent.
struct TiffFields {
    bool hasPhotometric = false;
    std::uint16_t photometric = 0;
    std::uint16_t bits = 1;
    std::uint16_t samplesPerPixel = 1;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t planarConfiguration = PLANARCONFIG_CONTIG;
    std::uint16_t inkSet = INKSET_CMYK;
    std::uint16_t extraCount = 0;
    const std::uint16_t* extraTypes = nullptr;  // libtiff's, while the TIFF is open
    bool tiled = false;

    static TiffFields of(TIFF* tiff);
    // 3 for RGB and YCbCr, 1 for the others.
    unsigned colourSamples() const;
};

// Whether libtiff's message tells of a read that came up short: in a file
// on disk, one that ends before what its directory points to, as a TIFF
// whose directory comes first does when it is cut short.
bool tiffReadCameShort(const std::string& libtiffError);

// What to say of a TIFF cut short, libtiff's own message attached.
std::string tiffCutShortText(const std::string& libtiffError);

// How the first image of a TIFF differs from an uncompressed 8-bit RGB
// image in strips, each part in words ("" where it does not differ).
struct TiffTraits {
    std::string kind;         // "a palette-colour image", "gray with alpha", ...
    std::string samples;      // "16-bit samples", "floating-point samples", ...
    std::string compression;  // "LZW-compressed", ...
    bool tiled = false;
    bool planar = false;
    // Why the tool does not make 8-bit RGB of it, or "" when it does.
    std::string refusal;

    // The differences, joined: "a palette-colour image, LZW-compressed".
    std::string differences() const;
};

TiffTraits tiffTraits(const TiffFields& fields);

// What the first of a TIFF's ExtraSamples is.
enum class TiffAlpha { None, Straight, Premultiplied };
TiffAlpha tiffAlpha(std::uint16_t extraCount, const std::uint16_t* extraTypes);

}  // namespace tavin_convert
