#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <tiffio.h>

#include "image_reader.h"
#include "tiff_kind.h"

namespace tavin_convert {

namespace {

// Samples of `bits` bits (1, 2, 4, 8 or 16), packed from the high bit of
// each byte as TIFF, PNG and PBM pack them; 16-bit ones in host order.
void unpack(const std::uint8_t* bytes, std::size_t count, unsigned bits, std::uint16_t* samples) {
    if (bits == 8) {
        for (std::size_t i = 0; i < count; ++i) samples[i] = bytes[i];
    } else if (bits == 16) {
        std::memcpy(samples, bytes, count * 2);
    } else {
        const unsigned perByte = 8 / bits;
        const unsigned mask = (1u << bits) - 1;
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned shift = 8 - bits * (1 + static_cast<unsigned>(i % perByte));
            samples[i] = static_cast<std::uint16_t>((bytes[i / perByte] >> shift) & mask);
        }
    }
}

class TiffReader : public ImageReader {
public:
    // Null with refusal or error set when the file is not one to copy.
    static std::unique_ptr<TiffReader> open(const std::string& path, PlainCopy* outcome);

    bool readRow(std::uint16_t* samples) override;

private:
    enum class Layout { Scanlines, Bands, Rgba };

    // Not mapped: libtiff then reads a strip or tile at a time, and the
    // memory used stays that of a band, not of the file.
    explicit TiffReader(const std::string& path) : tiff_(path, "rm") {}
    bool setUp(PlainCopy* outcome);
    bool readPixelFormat(const TiffFields& fields, PlainCopy* outcome);
    void chooseDecoding(const TiffFields& fields);
    void readPlacement();
    bool startRgba(PlainCopy* outcome);
    bool readBands(PlainCopy* outcome);
    bool fillBand();
    bool fail(const char* what);

    OpenTiff tiff_;
    Layout layout_ = Layout::Scanlines;
    unsigned bits_ = 8;
    unsigned samplesPerPixel_ = 1;
    bool separate_ = false;
    std::uint32_t row_ = 0;
    // Bands: the rows of one strip or one row of tiles, per plane.
    std::uint32_t bandRows_ = 0;
    std::uint32_t bandStart_ = 0;
    std::uint32_t tileWidth_ = 0;
    std::size_t planeRowBytes_ = 0;
    std::vector<std::vector<std::uint8_t>> planes_;
    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint16_t> planeSamples_;
    // Rgba: libtiff's own conversion, for YCbCr that libjpeg does not
    // decode to RGB.
    TIFFRGBAImage rgba_{};
    bool rgbaStarted_ = false;
    std::vector<std::uint32_t> rgbaBand_;

public:
    ~TiffReader() override {
        if (rgbaStarted_) TIFFRGBAImageEnd(&rgba_);
    }
};

bool TiffReader::fail(const char* what) {
    error = tiff_.error().empty() ? what : tiff_.error();
    return false;
}

std::unique_ptr<TiffReader> TiffReader::open(const std::string& path, PlainCopy* outcome) {
    std::unique_ptr<TiffReader> reader(new TiffReader(path));
    if (reader->tiff_.get() == nullptr) {
        outcome->text = reader->tiff_.error();
        return nullptr;
    }
    if (!reader->setUp(outcome)) return nullptr;
    return reader;
}

bool TiffReader::setUp(PlainCopy* outcome) {
    TIFF* tiff = tiff_.get();
    const TiffFields fields = TiffFields::of(tiff);
    const TiffTraits traits = tiffTraits(fields);
    const std::string differences = traits.differences();
    description = differences.empty() ? "a TIFF image" : "a TIFF image (" + differences + ")";
    readBy = "libtiff";
    if (!traits.refusal.empty()) {
        outcome->result = PlainCopy::Result::Refused;
        outcome->text = traits.refusal;
        return false;
    }
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    bits_ = fields.bits;
    samplesPerPixel_ = fields.samplesPerPixel;
    separate_ = fields.planarConfiguration == PLANARCONFIG_SEPARATE && fields.samplesPerPixel > 1;
    if (!readPixelFormat(fields, outcome)) return false;
    chooseDecoding(fields);
    readPlacement();
    if (layout_ == Layout::Rgba && !startRgba(outcome)) return false;
    return readBands(outcome);
}

// The colour model, depth, alpha and palette of the stored samples. False,
// refused, for a palette image without its palette.
bool TiffReader::readPixelFormat(const TiffFields& fields, PlainCopy* outcome) {
    const unsigned colours = fields.colourSamples();
    format.model = fields.photometric == PHOTOMETRIC_PALETTE ? ColourModel::Palette
                   : colours == 3                            ? ColourModel::Rgb
                                                             : ColourModel::Gray;
    format.maxValue = (1u << fields.bits) - 1;
    format.zeroIsWhite = fields.photometric == PHOTOMETRIC_MINISWHITE;
    switch (tiffAlpha(fields.extraCount, fields.extraTypes)) {
    case TiffAlpha::None: break;
    case TiffAlpha::Straight: format.alpha = AlphaKind::Straight; break;
    case TiffAlpha::Premultiplied:
        // Premultiplied indices mean nothing; a palette's alpha is taken as
        // it stands.
        format.alpha = format.model == ColourModel::Palette ? AlphaKind::Straight : AlphaKind::Premultiplied;
        break;
    }
    format.ignoredSamples = fields.samplesPerPixel - colours - (format.alpha != AlphaKind::None ? 1 : 0);
    if (format.model != ColourModel::Palette) return true;

    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(tiff_.get(), TIFFTAG_COLORMAP, &red, &green, &blue) == 0) {
        outcome->result = PlainCopy::Result::Refused;
        outcome->text = "a palette-colour image without its palette";
        return false;
    }
    const std::size_t entries = std::size_t{1} << fields.bits;
    format.palette.resize(entries);
    bool eightBit = true;
    for (std::size_t i = 0; i < entries; ++i) {
        format.palette[i] = {red[i], green[i], blue[i]};
        eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
    }
    // Some writers store 8-bit components where TIFF has 16-bit ones;
    // readers, libtiff's among them, take them as 8-bit.
    format.paletteMaxValue = eightBit ? 255 : 65535;
    return true;
}

// YCbCr is read as RGB: by libjpeg where it decodes the file, else through
// libtiff's own RGBA conversion, as old-style JPEG always is.
void TiffReader::chooseDecoding(const TiffFields& fields) {
    if (fields.photometric == PHOTOMETRIC_YCBCR) {
        if (fields.compression == COMPRESSION_JPEG && !separate_) {
            TIFFSetField(tiff_.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            format.model = ColourModel::Rgb;
        } else {
            layout_ = Layout::Rgba;
        }
    }
    if (fields.compression == COMPRESSION_OJPEG) layout_ = Layout::Rgba;
}

// What the copy carries over beside the pixels: Orientation and resolution.
void TiffReader::readPlacement() {
    TIFF* tiff = tiff_.get();
    std::uint16_t stored = 0;
    if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &stored) != 0 && stored >= 1 && stored <= 8) orientation = stored;
    resolution.hasX = TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolution.x) != 0;
    resolution.hasY = TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &resolution.y) != 0;
    resolution.hasUnit = TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &resolution.unit) != 0;
}

bool TiffReader::startRgba(PlainCopy* outcome) {
    char message[1024] = {};
    if (TIFFRGBAImageOK(tiff_.get(), message) == 0 || TIFFRGBAImageBegin(&rgba_, tiff_.get(), 0, message) == 0) {
        outcome->text = message;
        return false;
    }
    rgbaStarted_ = true;
    // As stored: the copy carries the Orientation instead.
    rgba_.req_orientation = rgba_.orientation;
    format = PixelFormat{};
    format.ignoredSamples = 1;
    return true;
}

// How the rows come: a band is a strip or a row of tiles. False for tiles
// whose rows do not start on whole bytes (refused) or a file libtiff cannot
// size.
bool TiffReader::readBands(PlainCopy* outcome) {
    TIFF* tiff = tiff_.get();
    if (TIFFIsTiled(tiff) != 0) {
        std::uint32_t tileLength = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth_);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength);
        bandRows_ = tileLength;
        if (layout_ == Layout::Scanlines) layout_ = Layout::Bands;
        // TIFF asks for widths in multiples of 16 pixels, so that each tile
        // starts on a byte at every depth; a tile that does not cannot be
        // placed by bytes.
        const std::uint64_t tileBits = std::uint64_t{tileWidth_} * (separate_ ? 1 : samplesPerPixel_) * bits_;
        if (layout_ == Layout::Bands && (tileWidth_ == 0 || tileBits % 8 != 0)) {
            outcome->result = PlainCopy::Result::Refused;
            outcome->text = "stored in tiles " + std::to_string(tileWidth_) +
                            " pixels wide, whose rows do not start on whole bytes";
            return false;
        }
    } else {
        std::uint32_t rowsPerStrip = height;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        bandRows_ = rowsPerStrip < height ? rowsPerStrip : height;
        // Separate planes are read a strip at a time: row by row, libtiff
        // would start each plane's strip again for every row.
        if (layout_ == Layout::Scanlines && separate_) layout_ = Layout::Bands;
    }
    if (bandRows_ == 0) bandRows_ = 1;
    planeRowBytes_ = static_cast<std::size_t>(TIFFScanlineSize64(tiff));
    if (planeRowBytes_ == 0 || width == 0 || height == 0) {
        outcome->text = tiff_.error();
        return false;
    }
    return true;
}

bool TiffReader::fillBand() {
    TIFF* tiff = tiff_.get();
    bandStart_ = row_ - row_ % bandRows_;
    const std::uint32_t rows = bandRows_ < height - bandStart_ ? bandRows_ : height - bandStart_;
    if (layout_ == Layout::Rgba) {
        rgbaBand_.resize(std::size_t{width} * bandRows_);
        rgba_.row_offset = static_cast<int>(bandStart_);
        rgba_.col_offset = 0;
        if (TIFFRGBAImageGet(&rgba_, rgbaBand_.data(), width, rows) == 0) return fail("cannot decode the image");
        return true;
    }
    const unsigned planeCount = separate_ ? samplesPerPixel_ : 1;
    planes_.resize(planeCount);
    for (auto& plane : planes_) plane.resize(planeRowBytes_ * bandRows_);
    if (TIFFIsTiled(tiff) == 0) {
        for (unsigned plane = 0; plane < planeCount; ++plane) {
            const tstrip_t strip = TIFFComputeStrip(tiff, bandStart_, static_cast<std::uint16_t>(plane));
            if (TIFFReadEncodedStrip(tiff, strip, planes_[plane].data(),
                                     static_cast<tmsize_t>(planeRowBytes_ * rows)) < 0) {
                return fail("cannot read a strip");
            }
        }
        return true;
    }
    chunk_.resize(static_cast<std::size_t>(TIFFTileSize64(tiff)));
    const std::size_t tileRowBytes = static_cast<std::size_t>(TIFFTileRowSize64(tiff));
    // Every tile starts on a byte (setUp checked its width).
    const std::size_t tileStep = tileRowBytes;
    for (unsigned plane = 0; plane < planeCount; ++plane) {
        for (std::uint32_t x = 0, column = 0; x < width; x += tileWidth_, ++column) {
            if (TIFFReadTile(tiff, chunk_.data(), x, bandStart_, 0, static_cast<std::uint16_t>(plane)) < 0) {
                return fail("cannot read a tile");
            }
            const std::size_t offset = column * tileStep;
            if (offset >= planeRowBytes_) break;
            const std::size_t length = std::min(tileRowBytes, planeRowBytes_ - offset);
            for (std::uint32_t r = 0; r < rows; ++r) {
                std::memcpy(planes_[plane].data() + r * planeRowBytes_ + offset, chunk_.data() + r * tileRowBytes,
                            length);
            }
        }
    }
    return true;
}

bool TiffReader::readRow(std::uint16_t* samples) {
    if (layout_ == Layout::Scanlines) {
        chunk_.resize(planeRowBytes_);
        if (TIFFReadScanline(tiff_.get(), chunk_.data(), row_, 0) < 0) return fail("cannot read a row");
        unpack(chunk_.data(), std::size_t{width} * samplesPerPixel_, bits_, samples);
        ++row_;
        return true;
    }
    if (planes_.empty() && rgbaBand_.empty()) {
        if (!fillBand()) return false;
    } else if (row_ >= bandStart_ + bandRows_) {
        if (!fillBand()) return false;
    }
    const std::size_t inBand = row_ - bandStart_;
    if (layout_ == Layout::Rgba) {
        const std::uint32_t* pixel = rgbaBand_.data() + inBand * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            samples[4 * x] = static_cast<std::uint16_t>(TIFFGetR(pixel[x]));
            samples[4 * x + 1] = static_cast<std::uint16_t>(TIFFGetG(pixel[x]));
            samples[4 * x + 2] = static_cast<std::uint16_t>(TIFFGetB(pixel[x]));
            samples[4 * x + 3] = 0;
        }
    } else if (!separate_) {
        unpack(planes_[0].data() + inBand * planeRowBytes_, std::size_t{width} * samplesPerPixel_, bits_, samples);
    } else {
        planeSamples_.resize(width);
        for (unsigned plane = 0; plane < samplesPerPixel_; ++plane) {
            unpack(planes_[plane].data() + inBand * planeRowBytes_, width, bits_, planeSamples_.data());
            for (std::uint32_t x = 0; x < width; ++x) samples[std::size_t{x} * samplesPerPixel_ + plane] = planeSamples_[x];
        }
    }
    ++row_;
    return true;
}

}  // namespace

std::unique_ptr<ImageReader> openTiffReader(const std::string& path, PlainCopy* outcome) {
    return TiffReader::open(path, outcome);
}

}  // namespace tavin_convert
