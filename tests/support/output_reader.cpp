/*
 * Takes written files apart so that tests can check their pieces. splitOutput separates the APP1
 * payload, which ParsedExif parses, from the main image, which decodeJpeg turns into RGB for psnr
 * to compare. A fatal libjpeg error jumps from onError back into decodeGuarded, while the message
 * lives in the caller's frame and survives the jump.
 */
#include "support/output_reader.h"

#include <csetjmp>
#include <cmath>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
}

namespace tavin::test {
namespace {

// The libjpeg manager must stay the first member: onError casts info->err, which points to it,
// back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    info->err->format_message(info, errors->message);
    // libjpeg requires that error_exit does not return, so control leaves by the jump once the
    // message is stored.
    std::longjmp(errors->jump, 1);
}

// Plain locals only between setjmp and the jump.
bool decodeGuarded(const std::vector<std::uint8_t>& bytes, DecodedJpeg* image, ErrorManager* errors) {
    jpeg_decompress_struct info;
    info.err = jpeg_std_error(&errors->manager);
    errors->manager.error_exit = onError;
    // Armed before jpeg_create_decompress, because creation can itself report an error through
    // error_exit.
    if (setjmp(errors->jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Stored before the pixels are decoded, so a false result can still leave these fields filled
    // in.
    image->width = info.image_width;
    image->height = info.image_height;
    image->components = info.num_components;
    image->sawJfifMarker = info.saw_JFIF_marker != 0;
    image->progressive = info.progressive_mode != 0;
    for (int c = 0; c < info.num_components && c < 3; ++c) {
        image->hSampling[c] = info.comp_info[c].h_samp_factor;
        image->vSampling[c] = info.comp_info[c].v_samp_factor;
    }
    // Must come after jpeg_read_header, which sets the default, and before jpeg_start_decompress,
    // which fixes the output format and size used below.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image->rgb.resize(std::size_t{info.output_width} * info.output_height * 3);
    // jpeg_read_scanlines advances output_scanline. At width 100, row 5 is written from byte 1500.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image->rgb.data() + std::size_t{info.output_scanline} * info.output_width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

bool decodeJpeg(const std::vector<std::uint8_t>& bytes, DecodedJpeg* image, std::string* error) {
    ErrorManager errors{};
    const bool ok = decodeGuarded(bytes, image, &errors);
    if (!ok && error != nullptr) *error = errors.message;
    return ok;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // Buffers that cannot be compared score 0, so a minimum-quality check fails on them.
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Identical buffers would divide by zero, so they get a fixed 99. For scale, a difference of 1
    // in every byte gives about 48.1 dB.
    if (sum == 0.0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

bool splitOutput(const std::vector<std::uint8_t>& file, OutputParts* parts) {
    if (file.size() < 6 || file[0] != 0xFF || file[1] != 0xD8 || file[2] != 0xFF || file[3] != 0xE1) return false;
    // The big-endian segment length counts its own two bytes but not the marker. A length of 10
    // means 8 payload bytes at offsets 6 to 13, with the rest of the stream from offset 14.
    const std::size_t length = std::size_t{file[4]} << 8 | file[5];
    if (length < 2 || 4 + length > file.size()) return false;
    parts->payload.assign(file.begin() + 6, file.begin() + static_cast<std::ptrdiff_t>(4 + length));
    parts->mainImage = {0xFF, 0xD8};
    parts->mainImage.insert(parts->mainImage.end(), file.begin() + static_cast<std::ptrdiff_t>(4 + length), file.end());
    return true;
}

ParsedExif::ParsedExif(const std::vector<std::uint8_t>& payload) : data(exif_data_new()) {
    // The options must be set before loading, since libexif applies them while it parses.
    exif_data_unset_option(data, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_set_option(data, EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
    exif_data_load_data(data, payload.data(), static_cast<unsigned int>(payload.size()));
}

ParsedExif::~ParsedExif() { exif_data_unref(data); }

std::vector<std::uint8_t> ParsedExif::bytes(ExifIfd ifd, std::uint16_t tag) const {
    const ExifEntry* entry = exif_content_get_entry(data->ifd[ifd], static_cast<::ExifTag>(tag));
    if (entry == nullptr) return {};
    // A copy, so the result stays valid after the ParsedExif is destroyed.
    return std::vector<std::uint8_t>(entry->data, entry->data + entry->size);
}

std::vector<std::uint8_t> ParsedExif::bytes(const RecordedTag& tag) const {
    // With no default case, a compiler can warn when the enum gains a directory that is not mapped
    // here.
    switch (tag.ifd) {
        case kIfd0: return bytes(EXIF_IFD_0, tag.number);
        case kExifIfd: return bytes(EXIF_IFD_EXIF, tag.number);
        case kIfd1: return bytes(EXIF_IFD_1, tag.number);
        case kMakerNoteIfd: break;
    }
    return {};
}

unsigned int ParsedExif::count(ExifIfd ifd) const { return data->ifd[ifd]->count; }

std::uint16_t le16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t le32(const std::uint8_t* bytes) {
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would not
    // fit after moving 24 bits. The bytes 78 56 34 12 give 0x12345678.
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

}  // namespace tavin::test
