/*
 * Finds the reason to report for a TIFF by testing it in steps and returning the first finding. It
 * opens the file with libtiff, compares its traits with plain 8-bit RGB in strips, then checks the
 * size and where each strip ends. The order matters: the last finding describes the file as plain
 * RGB, which holds only because the earlier steps have ruled out the rest.
 */
#include "source_probe.h"

#include "image_format.h"
#include "tiff_kind.h"

namespace tavin_convert {

namespace {

SourceReport found(SourceFinding finding, std::string detail) { return {finding, std::move(detail)}; }

// Beyond this many strips the ends are not checked; a scan has far fewer.
constexpr std::uint32_t kMaxCheckedStrips = 1u << 20;

}  // namespace

SourceReport examineTiff(const std::string& path, bool big, std::uint64_t fileSize) {
    const OpenTiff tiff(path);
    if (tiff.get() == nullptr && tiffReadCameShort(tiff.error())) {
        return found(SourceFinding::CutShort, tiffCutShortText(tiff.error()));
    }
    if (tiff.get() == nullptr) {
        return found(SourceFinding::NotTiff, "a damaged TIFF file (libtiff: " +
                                                 (tiff.error().empty() ? std::string("unreadable") : tiff.error()) + ")");
    }
    // The traits' refusal is not consulted: an LZW image gets a finding here although the tool can
    // make RGB of it.
    const TiffTraits traits = tiffTraits(TiffFields::of(tiff.get()));
    std::string differences = traits.differences();
    if (big) differences = "a BigTIFF file" + (differences.empty() ? "" : ", " + differences);
    if (!differences.empty()) {
        // Tiles or separate planes decide the finding even when there are other differences; the
        // text still lists them all.
        return found(traits.tiled || traits.planar ? SourceFinding::UnsupportedLayout : SourceFinding::Unsupported,
                     differences);
    }
    // A missing tag leaves its zero in place and so ends as ZeroSize.
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0) return found(SourceFinding::ZeroSize, "an image with a zero width or height");
    if (width > kMaxJpegSide || height > kMaxJpegSide) {
        return found(SourceFinding::TooLarge, std::to_string(width) + " x " + std::to_string(height) +
                                                  " pixels: JPEG cannot hold an image wider or taller than 65,500 pixels");
    }
    const std::uint32_t strips = TIFFNumberOfStrips(tiff.get());
    for (std::uint32_t strip = 0; strip < strips && strip < kMaxCheckedStrips; ++strip) {
        const std::uint64_t offset = TIFFGetStrileOffset(tiff.get(), strip);
        const std::uint64_t count = TIFFGetStrileByteCount(tiff.get(), strip);
        // Comparing with what is left after the offset avoids the sum offset + count, which could
        // overflow. In a file of 1000 bytes, a strip at 900 may have 100 bytes; 200 is cut short.
        // The first test keeps the subtraction from wrapping.
        if (offset > fileSize || count > fileSize - offset) {
            return found(SourceFinding::Truncated, "cut short: its pixel data ends before the image does");
        }
    }
    return found(SourceFinding::DirectoryNotRead,
                 "an uncompressed 8-bit RGB TIFF in strips as libtiff reads it, but with a directory the library "
                 "does not read (without --strict the tool converts it)");
}

}  // namespace tavin_convert
