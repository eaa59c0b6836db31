#include "plain_copy.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <libexif/exif-data.h>
#include <png.h>
#include <tiffio.h>
extern "C" {
#include <netpbm/pam.h>
}

#include "image_format.h"
#include "pixel_rules.h"
#include "system.h"
#include "tiff_kind.h"

namespace tavin_convert {

namespace {

// libjpeg's limit, which the library meets as status 16; refused before a
// copy of that size is written.
constexpr std::uint32_t kMaxJpegSide = 65500;
// A classic TIFF addresses 4 GiB; the copy's header and tags need little.
constexpr std::uint64_t kMaxCopyPixelBytes = 0xFFFFFFFFull - (1u << 20);
// Rows per strip of the copy: strips of about 64 KiB, as the library reads
// a strip's rows one at a time whatever their number.
constexpr std::uint64_t kCopyStripBytes = 1u << 16;

// Each value only where the source has it: the library gives a missing one
// its own default.
struct Resolution {
    bool hasX = false;
    bool hasY = false;
    bool hasUnit = false;
    std::uint16_t unit = RESUNIT_INCH;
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

// ---- TIFF through libtiff ----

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
    const std::uint16_t photometric = fields.photometric, bits = fields.bits, samplesPerPixel = fields.samplesPerPixel;
    const std::uint16_t compression = fields.compression;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    bits_ = bits;
    samplesPerPixel_ = samplesPerPixel;
    separate_ = fields.planarConfiguration == PLANARCONFIG_SEPARATE && samplesPerPixel > 1;

    const unsigned colours = fields.colourSamples();
    format.model = photometric == PHOTOMETRIC_PALETTE ? ColourModel::Palette
                   : colours == 3                     ? ColourModel::Rgb
                                                      : ColourModel::Gray;
    format.maxValue = (1u << bits) - 1;
    format.zeroIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    switch (tiffAlpha(fields.extraCount, fields.extraTypes)) {
    case TiffAlpha::None: break;
    case TiffAlpha::Straight: format.alpha = AlphaKind::Straight; break;
    case TiffAlpha::Premultiplied:
        // Premultiplied indices mean nothing; a palette's alpha is taken as
        // it stands.
        format.alpha = format.model == ColourModel::Palette ? AlphaKind::Straight : AlphaKind::Premultiplied;
        break;
    }
    format.ignoredSamples = samplesPerPixel - colours - (format.alpha != AlphaKind::None ? 1 : 0);

    if (format.model == ColourModel::Palette) {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) == 0) {
            outcome->result = PlainCopy::Result::Refused;
            outcome->text = "a palette-colour image without its palette";
            return false;
        }
        const std::size_t entries = std::size_t{1} << bits;
        format.palette.resize(entries);
        bool eightBit = true;
        for (std::size_t i = 0; i < entries; ++i) {
            format.palette[i] = {red[i], green[i], blue[i]};
            eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
        }
        // Some writers store 8-bit components where TIFF has 16-bit ones;
        // readers, libtiff's among them, take them as 8-bit.
        format.paletteMaxValue = eightBit ? 255 : 65535;
    }

    if (photometric == PHOTOMETRIC_YCBCR) {
        if (compression == COMPRESSION_JPEG && !separate_) {
            // libjpeg turns the samples into RGB.
            TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            format.model = ColourModel::Rgb;
        } else {
            layout_ = Layout::Rgba;
        }
    }
    if (compression == COMPRESSION_OJPEG) layout_ = Layout::Rgba;

    std::uint16_t stored = 0;
    if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &stored) != 0 && stored >= 1 && stored <= 8) orientation = stored;
    resolution.hasX = TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolution.x) != 0;
    resolution.hasY = TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &resolution.y) != 0;
    resolution.hasUnit = TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &resolution.unit) != 0;

    if (layout_ == Layout::Rgba) {
        char message[1024] = {};
        if (TIFFRGBAImageOK(tiff, message) == 0 || TIFFRGBAImageBegin(&rgba_, tiff, 0, message) == 0) {
            outcome->text = message;
            return false;
        }
        rgbaStarted_ = true;
        // As stored: the copy carries the Orientation instead.
        rgba_.req_orientation = rgba_.orientation;
        format = PixelFormat{};
        format.ignoredSamples = 1;
    }
    if (TIFFIsTiled(tiff) != 0) {
        std::uint32_t tileLength = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth_);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength);
        bandRows_ = tileLength;
        if (layout_ == Layout::Scanlines) layout_ = Layout::Bands;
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
    // A tile's width is a multiple of 16 pixels, so every tile starts on a
    // byte at any depth.
    const std::size_t tileStep = tileRowBytes;
    for (unsigned plane = 0; plane < planeCount; ++plane) {
        for (std::uint32_t x = 0, column = 0; x < width; x += tileWidth_, ++column) {
            if (TIFFReadTile(tiff, chunk_.data(), x, bandStart_, 0, static_cast<std::uint16_t>(plane)) < 0) {
                return fail("cannot read a tile");
            }
            const std::size_t offset = column * tileStep;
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

// ---- PNG through libpng ----

// Orientation (274) of IFD0 in an eXIf chunk, read by libexif; 0 if none.
std::uint16_t exifOrientation(const std::uint8_t* bytes, std::size_t length) {
    static const std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<std::uint8_t> data;
    // libexif expects the header a JPEG's APP1 has; the chunk starts with
    // the TIFF header itself.
    if (length < 6 || std::memcmp(bytes, kExifHeader, 6) != 0) data.assign(kExifHeader, kExifHeader + 6);
    data.insert(data.end(), bytes, bytes + length);
    ExifData* exif = exif_data_new();
    if (exif == nullptr) return 0;
    // Read as written: no tags added or corrected.
    exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(exif, data.data(), static_cast<unsigned>(data.size()));
    std::uint16_t orientation = 0;
    const ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components == 1 && entry->size >= 2) {
        const std::uint16_t value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
        if (value >= 1 && value <= 8) orientation = value;
    }
    exif_data_unref(exif);
    return orientation;
}

class PngReader : public ImageReader {
public:
    static std::unique_ptr<PngReader> open(const std::string& path, PlainCopy* outcome);
    ~PngReader() override {
        if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
        if (file_ != nullptr) std::fclose(file_);
    }
    bool readRow(std::uint16_t* samples) override;

private:
    PngReader() = default;
    bool setUp();
    bool readWholeImage();

    static void onError(png_structp png, png_const_charp message) {
        auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
        if (reader->error.empty()) reader->error = message;
        png_longjmp(png, 1);
    }
    static void onWarning(png_structp, png_const_charp) {}

    std::FILE* file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    bool interlaced_ = false;
    unsigned bytesPerSample_ = 1;
    std::size_t rowBytes_ = 0;
    std::uint32_t row_ = 0;
    std::vector<std::uint8_t> rowBuffer_;
    // Interlaced images: every pass touches every row, so the whole image
    // is decoded before the first row is given.
    std::vector<std::uint8_t> image_;
    std::vector<png_bytep> imageRows_;
};

std::unique_ptr<PngReader> PngReader::open(const std::string& path, PlainCopy* outcome) {
    std::unique_ptr<PngReader> reader(new PngReader);
    reader->file_ = std::fopen(path.c_str(), "rb");
    if (reader->file_ == nullptr) {
        outcome->text = lastSystemError();
        return nullptr;
    }
    reader->png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader.get(), onError, onWarning);
    if (reader->png_ != nullptr) reader->info_ = png_create_info_struct(reader->png_);
    if (reader->info_ == nullptr || !reader->setUp()) {
        outcome->text = reader->error.empty() ? "out of memory" : reader->error;
        return nullptr;
    }
    return reader;
}

bool PngReader::setUp() {
    // Only plain locals between here and libpng's jump back.
    if (setjmp(png_jmpbuf(png_)) != 0) return false;
    png_init_io(png_, file_);
    png_read_info(png_, info_);
    // Palettes become RGB, gray below 8 bits 8-bit gray (both exactly), a
    // tRNS chunk an alpha channel; 16-bit samples stay 16-bit.
    png_set_expand(png_);
    const int passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);

    description = "a PNG image";
    readBy = "libpng";
    width = png_get_image_width(png_, info_);
    height = png_get_image_height(png_, info_);
    const unsigned channels = png_get_channels(png_, info_);
    const unsigned depth = png_get_bit_depth(png_, info_);
    bytesPerSample_ = depth == 16 ? 2 : 1;
    format.model = channels >= 3 ? ColourModel::Rgb : ColourModel::Gray;
    format.maxValue = depth == 16 ? 65535 : 255;
    format.alpha = channels == 2 || channels == 4 ? AlphaKind::Straight : AlphaKind::None;
    interlaced_ = passes > 1;
    rowBytes_ = png_get_rowbytes(png_, info_);

    png_uint_32 x = 0, y = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
    if (png_get_pHYs(png_, info_, &x, &y, &unit) != 0 && unit == PNG_RESOLUTION_METER && x > 0 && y > 0) {
        // Pixels per metre: the centimetre is the TIFF unit that holds it.
        resolution = {true, true, true, RESUNIT_CENTIMETER, static_cast<float>(x / 100.0), static_cast<float>(y / 100.0)};
    }
    png_uint_32 exifLength = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png_, info_, &exifLength, &exif) != 0 && exif != nullptr) {
        orientation = exifOrientation(exif, exifLength);
    }
    return true;
}

bool PngReader::readWholeImage() {
    imageRows_.resize(height);
    for (std::uint32_t r = 0; r < height; ++r) imageRows_[r] = image_.data() + std::size_t{r} * rowBytes_;
    // Only plain locals between here and libpng's jump back.
    if (setjmp(png_jmpbuf(png_)) != 0) return false;
    png_read_image(png_, imageRows_.data());
    return true;
}

bool PngReader::readRow(std::uint16_t* samples) {
    const std::uint8_t* bytes = nullptr;
    if (interlaced_) {
        if (image_.empty()) {
            image_.resize(rowBytes_ * height);
            if (!readWholeImage()) return false;
        }
        bytes = image_.data() + row_ * rowBytes_;
    } else {
        rowBuffer_.resize(rowBytes_);
        if (setjmp(png_jmpbuf(png_)) != 0) return false;
        png_read_row(png_, rowBuffer_.data(), nullptr);
        bytes = rowBuffer_.data();
    }
    const std::size_t count = rowBytes_ / bytesPerSample_;
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::uint16_t>(bytesPerSample_ == 2 ? (bytes[2 * i] << 8) | bytes[2 * i + 1]
                                                                     : bytes[i]);
    }
    ++row_;
    return true;
}

// ---- PNM through libnetpbm ----

// libnetpbm keeps its error jump and message routine in globals: one
// reader at a time, and they are set only while it holds this lock.
std::mutex netpbmLock;
std::string* netpbmError = nullptr;

void keepNetpbmError(const char* message) {
    if (netpbmError != nullptr && netpbmError->empty()) *netpbmError = message;
}
void dropNetpbmMessage(const char*) {}

class PnmReader : public ImageReader {
public:
    static std::unique_ptr<PnmReader> open(const std::string& path, PlainCopy* outcome);
    ~PnmReader() override {
        if (row_ != nullptr) pnm_freepamrow(row_);
        if (file_ != nullptr) std::fclose(file_);
        netpbmError = nullptr;
    }
    bool readRow(std::uint16_t* samples) override;

private:
    PnmReader() : lock_(netpbmLock) {}
    bool readHeader();

    std::unique_lock<std::mutex> lock_;
    std::FILE* file_ = nullptr;
    struct pam pam_ {};
    tuple* row_ = nullptr;
};

bool PnmReader::readHeader() {
    std::jmp_buf jump;
    if (setjmp(jump) != 0) {
        pm_setjmpbuf(nullptr);
        return false;
    }
    pm_setjmpbuf(&jump);
    pnm_readpaminit(file_, &pam_, PAM_STRUCT_SIZE(tuple_type));
    row_ = pnm_allocpamrow(&pam_);
    pm_setjmpbuf(nullptr);
    return true;
}

std::unique_ptr<PnmReader> PnmReader::open(const std::string& path, PlainCopy* outcome) {
    static std::once_flag started;
    std::call_once(started, [] {
        pm_init("tavin-convert", 0);
        pm_setusermessagefn(dropNetpbmMessage);
        pm_setusererrormsgfn(keepNetpbmError);
    });
    std::unique_ptr<PnmReader> reader(new PnmReader);
    netpbmError = &reader->error;
    reader->file_ = std::fopen(path.c_str(), "rb");
    if (reader->file_ == nullptr) {
        outcome->text = lastSystemError();
        return nullptr;
    }
    if (!reader->readHeader()) {
        outcome->text = reader->error;
        return nullptr;
    }
    const struct pam& pam = reader->pam_;
    const std::string type = pam.tuple_type;
    PixelFormat& format = reader->format;
    const bool gray = type == PAM_PBM_TUPLETYPE || type == PAM_PGM_TUPLETYPE || type == "BLACKANDWHITE_ALPHA" ||
                      type == "GRAYSCALE_ALPHA";
    const bool rgb = type == PAM_PPM_TUPLETYPE || type == "RGB_ALPHA";
    const bool alpha = type.size() > 6 && type.compare(type.size() - 6, 6, "_ALPHA") == 0;
    const unsigned depth = (rgb ? 3u : 1u) + (alpha ? 1u : 0u);
    if ((!gray && !rgb) || pam.depth != depth) {
        outcome->result = PlainCopy::Result::Refused;
        outcome->text = "a PAM image of tuple type '" + type + "' with " + std::to_string(pam.depth) +
                        " samples per pixel; the tool reads GRAYSCALE, RGB, BLACKANDWHITE and their _ALPHA forms";
        return nullptr;
    }
    reader->description = "a PNM image";
    reader->readBy = "libnetpbm";
    reader->width = static_cast<std::uint32_t>(pam.width);
    reader->height = static_cast<std::uint32_t>(pam.height);
    format.model = rgb ? ColourModel::Rgb : ColourModel::Gray;
    format.maxValue = static_cast<std::uint32_t>(pam.maxval);
    format.alpha = alpha ? AlphaKind::Straight : AlphaKind::None;
    return reader;
}

bool PnmReader::readRow(std::uint16_t* samples) {
    std::jmp_buf jump;
    if (setjmp(jump) != 0) {
        pm_setjmpbuf(nullptr);
        return false;
    }
    pm_setjmpbuf(&jump);
    pnm_readpamrow(&pam_, row_);
    pm_setjmpbuf(nullptr);
    const unsigned depth = pam_.depth;
    for (std::uint32_t x = 0; x < width; ++x) {
        for (unsigned plane = 0; plane < depth; ++plane) {
            samples[std::size_t{x} * depth + plane] = static_cast<std::uint16_t>(row_[x][plane]);
        }
    }
    return true;
}

// ---- the copy ----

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
    const std::uint64_t rowsPerStrip = std::max<std::uint64_t>(1, kCopyStripBytes / rowBytes);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, reader.width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, reader.height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(std::min<std::uint64_t>(rowsPerStrip, reader.height)));
    const Resolution& resolution = reader.resolution;
    if (resolution.hasX) TIFFSetField(out, TIFFTAG_XRESOLUTION, resolution.x);
    if (resolution.hasY) TIFFSetField(out, TIFFTAG_YRESOLUTION, resolution.y);
    if (resolution.hasUnit) TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, resolution.unit);
    if (reader.orientation != 0) TIFFSetField(out, TIFFTAG_ORIENTATION, reader.orientation);

    std::vector<std::uint16_t> samples(std::size_t{reader.width} * reader.format.samplesPerPixel());
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(rowBytes));
    for (std::uint32_t row = 0; row < reader.height; ++row) {
        if (!reader.readRow(samples.data())) {
            *error = "cannot read " + reader.description + ": " + reader.readBy + ": " + reader.error;
            return false;
        }
        toRgb8(reader.format, samples.data(), reader.width, rgb.data());
        if (TIFFWriteScanline(out, rgb.data(), row, 0) < 0) {
            *error = "cannot write the copy in the working directory: " + why();
            return false;
        }
    }
    if (!writer.close()) {
        *error = "cannot write the copy in the working directory: " + why();
        return false;
    }
    return true;
}

std::unique_ptr<ImageReader> openReader(const std::string& source, PlainCopy* outcome) {
    const ImageFormat format = imageFormat(source);
    std::unique_ptr<ImageReader> reader;
    const char* readBy = "";
    switch (format) {
    case ImageFormat::Tiff:
    case ImageFormat::BigTiff:
        reader = TiffReader::open(source, outcome);
        readBy = "libtiff";
        break;
    case ImageFormat::Png:
        reader = PngReader::open(source, outcome);
        readBy = "libpng";
        break;
    case ImageFormat::Pnm:
        reader = PnmReader::open(source, outcome);
        readBy = "libnetpbm";
        break;
    case ImageFormat::Unreadable:
    case ImageFormat::Unknown: return nullptr;
    }
    if (!reader && outcome->result == PlainCopy::Result::Unread && !outcome->text.empty()) {
        outcome->text = std::string("cannot read ") + imageFormatText(format) + ": " + readBy + ": " + outcome->text;
    }
    return reader;
}

}  // namespace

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
    PlainCopy outcome;
    std::unique_ptr<ImageReader> reader = openReader(source, &outcome);
    if (!reader) return outcome;
    if (reader->width > kMaxJpegSide || reader->height > kMaxJpegSide) {
        outcome.result = PlainCopy::Result::Refused;
        outcome.text = std::to_string(reader->width) + " x " + std::to_string(reader->height) +
                       " pixels: JPEG cannot hold an image wider or taller than 65,500 pixels";
        return outcome;
    }
    if (std::uint64_t{reader->width} * reader->height * 3 > kMaxCopyPixelBytes) {
        outcome.result = PlainCopy::Result::Refused;
        outcome.text = std::to_string(reader->width) + " x " + std::to_string(reader->height) +
                       " pixels: more than an uncompressed TIFF copy can hold";
        return outcome;
    }
    std::string error;
    if (!copyRows(*reader, copy, &error)) {
        removeTree(copy.c_str());
        outcome.result = PlainCopy::Result::Unread;
        outcome.text = error;
        return outcome;
    }
    reader.reset();
    outcome.result = PlainCopy::Result::Written;
    outcome.images = imageCount(source);
    return outcome;
}

unsigned imageCount(const std::string& source) {
    const ImageFormat format = imageFormat(source);
    if (format != ImageFormat::Tiff && format != ImageFormat::BigTiff) return 1;
    const OpenTiff tiff(source);
    return tiff.get() != nullptr ? TIFFNumberOfDirectories(tiff.get()) : 1;
}

}  // namespace tavin_convert
