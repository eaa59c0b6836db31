/*
 * Rewrites an image as an uncompressed 8-bit RGB TIFF in strips, and counts the images in a
 * source. writePlainCopy runs copyOf and turns a failed allocation into an ordinary outcome.
 * copyOf opens the reader that suits the source's format, refuses sizes the copy or the JPEG could
 * not hold, and lets copyRows pull each row from the reader, convert it with toRgb8 and write it.
 * The PlainCopy carries the result, the message and the image count back to the caller, and a copy
 * that fails part-way is removed first.
 */
#include "plain_copy.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include <tiffio.h>

#include "image_format.h"
#include "image_reader.h"
#include "pixel_rules.h"
#include "system.h"
#include "tiff_kind.h"

namespace tavin_convert {

namespace {

// A classic TIFF addresses 4 GiB; the copy's header and tags need little.
constexpr std::uint64_t kMaxCopyPixelBytes = 0xFFFFFFFFull - (1u << 20);
// Rows per strip of the copy: strips of about 64 KiB, as the library reads
// a strip's rows one at a time whatever their number.
constexpr std::uint64_t kCopyStripBytes = 1u << 16;

// Expects a reader at its first row and a width above 0, as the strip size is divided by the row's
// bytes. On false the file may be half written; copyOf removes it.
bool copyRows(ImageReader& reader, const std::string& path, std::string* error) {
    OpenTiff writer(path, "w");
    TIFF* out = writer.get();
    // libtiff says nothing of a failed create; the system does.
    const auto why = [&] { return writer.error().empty() ? lastSystemError() : writer.error(); };
    if (out == nullptr) {
        *error = "cannot create the copy in the working directory: " + why();
        return false;
    }
    const std::uint64_t rowBytes = std::uint64_t{reader.width} * 3;
    // A row of 1,000 pixels takes 3,000 bytes, so a strip gets 65,536 / 3,000 = 21 rows. A row of
    // 30,000 pixels is larger than a strip and the division gives 0, hence the minimum of 1.
    const std::uint64_t rowsPerStrip = std::max<std::uint64_t>(1, kCopyStripBytes / rowBytes);
    // The layout has to be complete before the first scanline is written, as libtiff fixes it
    // then.
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, reader.width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, reader.height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // A short image becomes a single strip of its own height. The cast matters because
    // TIFFSetField takes variable arguments: it reads 32 bits for this tag, and a 64-bit value
    // would not match.
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(std::min<std::uint64_t>(rowsPerStrip, reader.height)));
    const Resolution& resolution = reader.resolution;
    if (resolution.hasX) TIFFSetField(out, TIFFTAG_XRESOLUTION, resolution.x);
    if (resolution.hasY) TIFFSetField(out, TIFFTAG_YRESOLUTION, resolution.y);
    if (resolution.hasUnit) TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, resolution.unit);
    if (reader.orientation != 0) TIFFSetField(out, TIFFTAG_ORIENTATION, reader.orientation);

    // Both buffers hold one row and are reused, so the memory needed here grows with the width and
    // not with the height.
    std::vector<std::uint16_t> samples(std::size_t{reader.width} * reader.format.samplesPerPixel());
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(rowBytes));
    for (std::uint32_t row = 0; row < reader.height; ++row) {
        if (!reader.readRow(samples.data())) {
            *error = "cannot read " + reader.description + ": " + reader.readBy + ": " + reader.error;
            return false;
        }
        toRgb8(reader.format, samples.data(), reader.width, rgb.data());
        // Rows are written in increasing order, which is also the order in which the reader
        // delivers them.
        if (TIFFWriteScanline(out, rgb.data(), row, 0) < 0) {
            *error = "cannot write the copy in the working directory: " + why();
            return false;
        }
    }
    // Closed explicitly because libtiff writes what it still holds, the tags included, at this
    // point: a full disk may show up only here.
    if (!writer.close()) {
        *error = "cannot write the copy in the working directory: " + why();
        return false;
    }
    return true;
}

// Null when there is no reader; outcome then says why, or stays as it was passed in when the
// format is unknown or the source unreadable.
std::unique_ptr<ImageReader> openReader(const std::string& source, PlainCopy* outcome) {
    const ImageFormat format = imageFormat(source);
    std::unique_ptr<ImageReader> reader;
    const char* readBy = "";
    switch (format) {
    case ImageFormat::Tiff:
    case ImageFormat::BigTiff:
        reader = openTiffReader(source, outcome);
        readBy = "libtiff";
        break;
    case ImageFormat::Png:
        reader = openPngReader(source, outcome);
        readBy = "libpng";
        break;
    case ImageFormat::Pnm:
        reader = openPnmReader(source, outcome);
        readBy = "libnetpbm";
        break;
    case ImageFormat::Unreadable:
    case ImageFormat::Unknown: return nullptr;
    }
    // Only a library's own message is put into a sentence. A refusal already has its final text,
    // and an empty message stays empty.
    if (!reader && outcome->result == PlainCopy::Result::Unread && !outcome->text.empty()) {
        // A classic TIFF that ends too early gets a text of its own; other failures name the kind
        // of image, the library and its message.
        outcome->text = format == ImageFormat::Tiff && tiffReadCameShort(outcome->text)
                            ? tiffCutShortText(outcome->text)
                            : std::string("cannot read ") + imageFormatText(format) + ": " + readBy + ": " + outcome->text;
    }
    return reader;
}

PlainCopy copyOf(const std::string& source, const std::string& copy) {
    PlainCopy outcome;
    std::unique_ptr<ImageReader> reader = openReader(source, &outcome);
    if (!reader) return outcome;
    // Tested before any row is read, so an image that could not become a JPEG costs no copying.
    if (reader->width > kMaxJpegSide || reader->height > kMaxJpegSide) {
        outcome.result = PlainCopy::Result::Refused;
        outcome.text = std::to_string(reader->width) + " x " + std::to_string(reader->height) +
                       " pixels: JPEG cannot hold an image wider or taller than 65,500 pixels";
        return outcome;
    }
    // Sides within the JPEG limit can still be too much together: 40,000 x 40,000 x 3 is 4.8
    // billion bytes, above the limit of about 4.29 billion. Widening the first factor keeps the
    // product from wrapping in 32 bits.
    if (std::uint64_t{reader->width} * reader->height * 3 > kMaxCopyPixelBytes) {
        outcome.result = PlainCopy::Result::Refused;
        outcome.text = std::to_string(reader->width) + " x " + std::to_string(reader->height) +
                       " pixels: more than an uncompressed TIFF copy can hold";
        return outcome;
    }
    std::string error;
    // The writer is local to copyRows, so it is gone by the time the partial file is removed.
    if (!copyRows(*reader, copy, &error)) {
        removeTree(copy.c_str());
        outcome.result = PlainCopy::Result::Unread;
        outcome.text = error;
        return outcome;
    }
    // Lets go of the source and the reader's buffers before imageCount() opens the same file
    // again.
    reader.reset();
    outcome.result = PlainCopy::Result::Written;
    outcome.images = imageCount(source);
    return outcome;
}


}  // namespace

// Also selects the wording of --strict in the help.
bool readsOtherInputs() { return true; }

const char* inputsHelp() {
    return "Inputs, told apart by their first bytes: uncompressed 8-bit RGB TIFF in strips\n"
           "goes to the library as it is. Any other TIFF libtiff reads (compressed, tiled,\n"
           "planar, 1- to 16-bit, gray, palette, YCbCr, with alpha, BigTIFF), PNM (PBM, PGM,\n"
           "PPM and PAM, maxval up to 65535) and PNG (every colour type and depth) is first\n"
           "copied as such a TIFF into the working directory: gray and palette colours\n"
           "exactly, 16-bit and other depths scaled to 8 bits with rounding, white as white\n"
           "whatever the photometric interpretation, alpha composited onto white; the\n"
           "resolution (PNG: pHYs, else 72 dpi) and the Orientation (PNG: eXIf) are kept.\n"
           "Only the first image of a multi-page TIFF is converted. CMYK, L*a*b* and\n"
           "floating-point images are refused. --strict takes only the library's kind.\n";
}

PlainCopy writePlainCopy(const std::string& source, const std::string& copy) {
    try {
        return copyOf(source, copy);
    } catch (const std::bad_alloc&) {
        // Rows, bands or a whole interlaced PNG too large for memory.
        removeTree(copy.c_str());
        // The outcome inside copyOf was lost with the exception, so a new one is made; its result
        // keeps the default and only the text is set. Unwinding has already destroyed the reader
        // and the writer.
        PlainCopy outcome;
        outcome.text = "out of memory while reading it";
        return outcome;
    }
}

// Gives 1 for formats other than TIFF and for a TIFF that libtiff cannot open, so the caller never
// gets a failure from here.
unsigned imageCount(const std::string& source) {
    const ImageFormat format = imageFormat(source);
    if (format != ImageFormat::Tiff && format != ImageFormat::BigTiff) return 1;
    const OpenTiff tiff(source);
    return tiff.get() != nullptr ? TIFFNumberOfDirectories(tiff.get()) : 1;
}

}  // namespace tavin_convert
