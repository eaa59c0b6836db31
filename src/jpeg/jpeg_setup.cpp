#include "jpeg/jpeg_setup.h"

#include <jerror.h>

namespace tavin {

namespace {

// Never returns into the library; the message it could format is not used.
[[noreturn]] void jumpToGuard(j_common_ptr compressor) {
    JpegErrorRecord* record = reinterpret_cast<JpegErrorRecord*>(compressor->err);
    std::longjmp(record->jump, 1);
}

}  // namespace

void installErrorRecord(jpeg_compress_struct& compressor, JpegErrorRecord& record) {
    compressor.err = jpeg_std_error(&record.manager);
    record.manager.error_exit = jumpToGuard;
}

bool isWriteError(const JpegErrorRecord& record) {
    return record.manager.msg_code == JERR_FILE_WRITE;
}

bool isOutOfMemory(const JpegErrorRecord& record) {
    return record.manager.msg_code == JERR_OUT_OF_MEMORY;
}

void applySettings(jpeg_compress_struct& compressor, std::uint32_t width, std::uint32_t height,
                   int quality) {
    compressor.image_width = width;
    compressor.image_height = height;
    compressor.input_components = 3;
    compressor.in_color_space = JCS_RGB;
    // The defaults reset the JFIF flag and the sampling factors, so they
    // come first.
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, quality, TRUE);
    // The Exif APP1 segment has to follow SOI directly.
    compressor.write_JFIF_header = FALSE;
    compressor.comp_info[0].h_samp_factor = 2;
    compressor.comp_info[0].v_samp_factor = 1;
}

}  // namespace tavin
