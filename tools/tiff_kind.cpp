/*
 * Puts into words what kind of image a TIFF holds and, where no 8-bit RGB is made of it, why.
 * OpenTiff supplies the libtiff handle and keeps its first error, TiffFields::of reads the tags
 * through that handle, and tiffTraits judges the fields without going back to the file. Empty
 * strings carry meaning on the way: an empty kind, samples or compression is no difference from
 * plain 8-bit RGB, and an empty refusal lets the conversion go on.
 */
#include "tiff_kind.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <vector>

namespace tavin_convert {

namespace {

// userData is the string OpenTiff registered. Later errors leave the first one in place, and text
// beyond 511 characters is cut. Returning 1 tells libtiff the message is dealt with, so its global
// handler does not print it as well.
int keepFirstError(TIFF*, void* userData, const char*, const char* format, va_list arguments) {
    auto* kept = static_cast<std::string*>(userData);
    if (kept->empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        *kept = text;
    }
    return 1;
}

int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Gives "LZW-compressed" for a known scheme and "compressed (scheme 40000)" for an unlisted 40000.
// An uncompressed image must not come here, as it would be called compressed too; tiffTraits
// checks for that first.
std::string compressionName(std::uint16_t scheme) {
    static const std::map<std::uint16_t, const char*> names = {
        {COMPRESSION_CCITTRLE, "CCITT RLE"},    {COMPRESSION_CCITTFAX3, "CCITT Group 3"},
        {COMPRESSION_CCITTFAX4, "CCITT Group 4"}, {COMPRESSION_LZW, "LZW"},
        {COMPRESSION_OJPEG, "old-style JPEG"},  {COMPRESSION_JPEG, "JPEG"},
        {COMPRESSION_ADOBE_DEFLATE, "Deflate"}, {COMPRESSION_DEFLATE, "Deflate"},
        {COMPRESSION_PACKBITS, "PackBits"},     {COMPRESSION_JP2000, "JPEG 2000"},
        {COMPRESSION_LZMA, "LZMA"},             {COMPRESSION_ZSTD, "Zstandard"},
        {COMPRESSION_WEBP, "WebP"},             {COMPRESSION_JBIG, "JBIG"},
    };
    const auto found = names.find(scheme);
    if (found != names.end()) return std::string(found->second) + "-compressed";
    return "compressed (scheme " + std::to_string(scheme) + ")";
}

// What the colour samples are; refusal says why no RGB is made of them.
void describeColours(std::uint16_t photometric, unsigned colourSamples, bool alpha, std::uint16_t inkSet,
                     TiffTraits* traits) {
    const char* const noProfile = ", which has no one right RGB without a colour profile";
    // Cases that return have settled the refusal themselves, by leaving it empty or by naming the
    // missing profile. Cases that break get the general refusal below the switch, so a new
    // readable kind must return. Plain RGB leaves kind empty.
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK: traits->kind = alpha ? "gray with alpha" : "a grayscale image"; return;
    case PHOTOMETRIC_RGB:
        if (alpha) traits->kind = "an RGBA image";
        return;
    case PHOTOMETRIC_PALETTE: traits->kind = alpha ? "a palette-colour image with alpha" : "a palette-colour image"; return;
    case PHOTOMETRIC_YCBCR: traits->kind = "a YCbCr image"; return;
    case PHOTOMETRIC_MASK: traits->kind = "a transparency mask"; break;
    case PHOTOMETRIC_SEPARATED:
        // The ink set alone is not enough, since CMYK is also its default: an image with only
        // three colour samples is called colour-separated.
        traits->kind = inkSet == INKSET_CMYK && colourSamples >= 4 ? "a CMYK image" : "a colour-separated image";
        traits->refusal = traits->kind + noProfile;
        return;
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
        traits->kind = "a CIE L*a*b* image";
        traits->refusal = traits->kind + noProfile;
        return;
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV: traits->kind = "a LogLuv high-dynamic-range image"; break;
    case PHOTOMETRIC_CFA: traits->kind = "a raw colour-filter-array image"; break;
    default: traits->kind = "an image of photometric interpretation " + std::to_string(photometric); break;
    }
    traits->refusal = traits->kind + ", not an image the tool reads";
}

}  // namespace

// Only the first entry counts: an alpha listed second, after an entry of another type, is not
// found. The reader and tiffTraits both ask here, so they agree on which images have alpha.
TiffAlpha tiffAlpha(std::uint16_t extraCount, const std::uint16_t* extraTypes) {
    if (extraCount == 0 || extraTypes == nullptr) return TiffAlpha::None;
    switch (extraTypes[0]) {
    case EXTRASAMPLE_ASSOCALPHA: return TiffAlpha::Premultiplied;
    // GraphicsMagick writes its gray and colour alpha as "unspecified":
    // the first extra sample is alpha in what writers mean by it.
    case EXTRASAMPLE_UNSPECIFIED:
    case EXTRASAMPLE_UNASSALPHA: return TiffAlpha::Straight;
    default: return TiffAlpha::None;
    }
}

OpenTiff::OpenTiff(const std::string& path, const char* mode) : error_(std::make_unique<std::string>()) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        *error_ = "out of memory";
        return;
    }
    // The handlers must be in the options before the open, because reading the header and first
    // directory can already fail. libtiff keeps its own copy of them, so the options can be freed
    // right after.
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepFirstError, error_.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropWarning, nullptr);
    tiff_ = TIFFOpenExt(path.c_str(), mode, options);
    TIFFOpenOptionsFree(options);
}

OpenTiff::~OpenTiff() {
    if (tiff_ != nullptr) TIFFClose(tiff_);
}

bool OpenTiff::close() {
    // TIFFClose returns nothing, so the flush is done separately to get a result. error_ is read
    // after the close to catch what the close itself reports. The TIFF must be open when this is
    // called, and the null pointer set here keeps the destructor from closing it twice.
    const bool flushed = TIFFFlush(tiff_) != 0;
    TIFFClose(tiff_);
    tiff_ = nullptr;
    return flushed && error_->empty();
}

TiffFields TiffFields::of(TIFF* tiff) {
    TiffFields fields;
    // Read without defaulting, so that an absent tag can be told from a stored 0, which is a valid
    // value (MINISWHITE).
    fields.hasPhotometric = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &fields.photometric) != 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &fields.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &fields.samplesPerPixel);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &fields.sampleFormat);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &fields.compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &fields.planarConfiguration);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &fields.inkSet);
    std::uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &fields.extraCount, &extraTypes);
    fields.extraTypes = extraTypes;
    fields.tiled = TIFFIsTiled(tiff) != 0;
    return fields;
}

unsigned TiffFields::colourSamples() const {
    return photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ? 3 : 1;
}

bool tiffReadCameShort(const std::string& libtiffError) {
    // libtiff's words when a read of a directory, or of the values it
    // points to, gets fewer bytes than it asked for.
    for (const char* shortRead : {"IO error during reading of", "Can not read TIFF directory",
                                  "Cannot read TIFF directory"}) {
        // Any other wording, or no message, gives false, and examineTiff then calls the file
        // damaged instead of cut short.
        if (libtiffError.find(shortRead) != std::string::npos) return true;
    }
    return false;
}

std::string tiffCutShortText(const std::string& libtiffError) {
    return "cut short: the file ends inside its image directory or the values it points to (libtiff: " +
           libtiffError + ")";
}

std::string TiffTraits::differences() const {
    std::string text;
    for (const std::string& part : {kind, samples, compression, std::string(tiled ? "stored in tiles" : ""),
                                    std::string(planar ? "stored in separate colour planes" : "")}) {
        // Skipping empty parts avoids stray commas: 4-bit palette data with LZW gives "a
        // palette-colour image, 4-bit samples, LZW-compressed", and plain RGB gives "".
        if (part.empty()) continue;
        if (!text.empty()) text += ", ";
        text += part;
    }
    return text;
}

TiffTraits tiffTraits(const TiffFields& fields) {
    TiffTraits traits;
    if (!fields.hasPhotometric) {
        // libtiff supplies one where it can guess; otherwise the image has
        // no defined colours.
        traits.kind = "an image without a PhotometricInterpretation";
        traits.refusal = traits.kind;
        return traits;
    }
    const std::uint16_t photometric = fields.photometric, bits = fields.bits;
    const std::uint16_t samplesPerPixel = fields.samplesPerPixel, sampleFormat = fields.sampleFormat;
    const std::uint16_t extraCount = fields.extraCount;
    const bool alpha = tiffAlpha(extraCount, fields.extraTypes) != TiffAlpha::None;
    // More extra samples than samples would wrap the unsigned subtraction, so that case counts as
    // 0 colours and is refused below as too few.
    const unsigned colourSamples = samplesPerPixel > extraCount ? samplesPerPixel - extraCount : 0;
    describeColours(photometric, colourSamples, alpha, fields.inkSet, &traits);
    // Samples beyond the colours and alpha that no ExtraSamples entry
    // declares: carried, but not colour.
    const unsigned colours = fields.colourSamples();
    // An RGB image of five samples with alpha gives 5 - 3 - 1 = 1, "an RGBA image with 1 extra
    // sample". The comparison guards against wrapping here as well.
    const unsigned undeclared = samplesPerPixel > colours + (alpha ? 1u : 0u) ? samplesPerPixel - colours - (alpha ? 1u : 0u) : 0;
    if (traits.refusal.empty() && undeclared > 0) {
        traits.kind = (traits.kind.empty() ? std::string("an RGB image") : traits.kind) + " with " +
                      std::to_string(undeclared) + (undeclared == 1 ? " extra sample" : " extra samples");
    }

    if (fields.compression != COMPRESSION_NONE) traits.compression = compressionName(fields.compression);
    traits.tiled = fields.tiled;
    // With one sample per pixel both planar configurations store the same bytes, so it is no
    // difference.
    traits.planar = fields.planarConfiguration == PLANARCONFIG_SEPARATE && samplesPerPixel > 1;

    switch (sampleFormat) {
    case SAMPLEFORMAT_IEEEFP: traits.samples = std::to_string(bits) + "-bit floating-point samples"; break;
    case SAMPLEFORMAT_INT: traits.samples = "signed " + std::to_string(bits) + "-bit samples"; break;
    case SAMPLEFORMAT_COMPLEXINT:
    case SAMPLEFORMAT_COMPLEXIEEEFP: traits.samples = "complex samples"; break;
    default:
        if (bits != 8) traits.samples = std::to_string(bits) + "-bit samples";
        break;
    }
    // A refusal over the colours stands. The checks below run in order and the first that applies
    // gives the text; they quote samples and kind, which must be filled in by now.
    if (!traits.refusal.empty()) return traits;
    if (sampleFormat == SAMPLEFORMAT_IEEEFP) {
        traits.refusal = traits.samples + ", which have no one right 8-bit value without knowing their range";
    } else if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID) {
        traits.refusal = traits.samples + ", not unsigned ones as images have";
    } else if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) {
        // The reader's unpack relies on this list: it divides 8 by the depth, and copies 16-bit
        // samples whole.
        traits.refusal = traits.samples + "; the tool reads 1-, 2-, 4-, 8- and 16-bit samples";
    } else if (colourSamples < colours) {
        // RGB with three samples, one of them alpha, has 3 - 1 = 2 colours and is refused. This
        // also keeps the reader's count of ignored samples from going below zero.
        traits.refusal = traits.kind.empty() ? "an RGB image with too few samples per pixel" : traits.kind +
                                                                                                " with too few samples per pixel";
    } else if (photometric == PHOTOMETRIC_YCBCR && bits != 8) {
        traits.refusal = "a YCbCr image with " + traits.samples + "; the tool reads 8-bit YCbCr";
    }
    return traits;
}

}  // namespace tavin_convert
