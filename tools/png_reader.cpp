/*
 * Decodes a PNG through libpng into rows of 16-bit samples for the ImageReader interface. Opening
 * a reader parses everything up to the pixel data and fills in size, pixel format, resolution and
 * orientation, after which readRow gives the rows from top to bottom. libpng reports errors by
 * jumping, so each method that starts libpng work sets its own jump target first and turns a jump
 * into false, with the message left in the reader's error.
 */
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <libexif/exif-data.h>
#include <png.h>

#include "image_reader.h"
#include "system.h"

namespace tavin_convert {

namespace {

// TIFF's ResolutionUnit for centimetres.
constexpr std::uint16_t kCentimetre = 3;

// Orientation (274) of IFD0 in an eXIf chunk, read by libexif; 0 if none.
std::uint16_t exifOrientation(const std::uint8_t* bytes, std::size_t length) {
    // The literal plus two zero bytes makes six, the length used in the comparison and the copy
    // below.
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
    // One SHORT takes two bytes, so the size check keeps exif_get_short inside the entry's data.
    // The value is stored in the byte order of the Exif data, not the machine's.
    if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components == 1 && entry->size >= 2) {
        const std::uint16_t value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
        // TIFF defines orientations 1 to 8; a stored 0 or 9 gives 0, the same as no tag.
        if (value >= 1 && value <= 8) orientation = value;
    }
    exif_data_unref(exif);
    return orientation;
}

class PngReader : public ImageReader {
public:
    static std::unique_ptr<PngReader> open(const std::string& path, PlainCopy* outcome);
    // Also cleans up after an open that failed halfway, so either pointer may still be null here.
    ~PngReader() override {
        if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
        if (file_ != nullptr) std::fclose(file_);
    }
    bool readRow(std::uint16_t* samples) override;

private:
    PngReader() = default;
    bool setUp();
    bool readWholeImage();

    // libpng requires that an error handler does not return, hence the jump. Only the first
    // message is kept.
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
    // Index of the next row to give; it picks the row out of image_ when the file is interlaced.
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
    // The reader's address becomes libpng's error pointer, which onError casts back. Moving the
    // unique_ptr to the caller leaves that address unchanged.
    reader->png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader.get(), onError, onWarning);
    if (reader->png_ != nullptr) reader->info_ = png_create_info_struct(reader->png_);
    // info_ stays null when png_ could not be made, so this one test covers both allocations.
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
    // Gives 1 for a plain image and 7 for Adam7. It has to come before png_read_update_info, as
    // does the expansion, so that the getters below describe the converted rows.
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
    // After expansion 1 channel is gray, 2 gray with alpha, 3 RGB and 4 RGB with alpha.
    format.alpha = channels == 2 || channels == 4 ? AlphaKind::Straight : AlphaKind::None;
    interlaced_ = passes > 1;
    rowBytes_ = png_get_rowbytes(png_, info_);

    png_uint_32 x = 0, y = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
    // An unknown unit gives only an aspect ratio, so it sets no resolution. For example, 11811
    // pixels per metre become 118.11 per centimetre, which is 300 per inch.
    if (png_get_pHYs(png_, info_, &x, &y, &unit) != 0 && unit == PNG_RESOLUTION_METER && x > 0 && y > 0) {
        // Pixels per metre: the centimetre is the TIFF unit that holds it.
        resolution = {true, true, true, kCentimetre, static_cast<float>(x / 100.0), static_cast<float>(y / 100.0)};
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
    // libpng fills the rows through these pointers, so image_ must already have its full size and
    // must not be reallocated afterwards.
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
        // Armed again for every row: the target set in setUp died when that function returned, and
        // jumping to it would be undefined.
        if (setjmp(png_jmpbuf(png_)) != 0) return false;
        png_read_row(png_, rowBuffer_.data(), nullptr);
        bytes = rowBuffer_.data();
    }
    // Counts samples, not pixels: 10 pixels of 16-bit RGB with alpha are 80 bytes and 40 samples,
    // and samples must have room for them all.
    const std::size_t count = rowBytes_ / bytesPerSample_;
    for (std::size_t i = 0; i < count; ++i) {
        // PNG stores 16-bit samples high byte first, so 0x12 0x34 becomes 0x1234 on any machine.
        // 8-bit samples keep their 0 to 255 range, matching format.maxValue.
        samples[i] = static_cast<std::uint16_t>(bytesPerSample_ == 2 ? (bytes[2 * i] << 8) | bytes[2 * i + 1]
                                                                     : bytes[i]);
    }
    ++row_;
    return true;
}

}  // namespace

std::unique_ptr<ImageReader> openPngReader(const std::string& path, PlainCopy* outcome) {
    return PngReader::open(path, outcome);
}

}  // namespace tavin_convert
