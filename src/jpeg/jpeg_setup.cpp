#include "jpeg/jpeg_setup.h"

#include <jerror.h>

namespace tavin {

// Never returns into the library; the message it could format is not used.
void Compressor::jumpToGuard(j_common_ptr compressor) {
    std::longjmp(reinterpret_cast<ErrorRecord*>(compressor->err)->jump, 1);
}

bool Compressor::create() {
    destroy();
    // The library's standard routines, except that a fatal error jumps to
    // the guard instead of exiting; warnings keep the standard routine.
    compressor_.err = jpeg_std_error(&error_.manager);
    error_.manager.error_exit = jumpToGuard;
    // Live from here: a creation that fails halfway is destroyed by the
    // guard, which libjpeg allows.
    live_ = true;
    return run([](jpeg_compress_struct& compressor) { jpeg_create_compress(&compressor); });
}

void Compressor::destroy() {
    if (live_) jpeg_destroy_compress(&compressor_);
    live_ = false;
}

Status Compressor::failure() const {
    if (error_.manager.msg_code == JERR_OUT_OF_MEMORY) return kNoMemory;
    return error_.manager.msg_code == JERR_FILE_WRITE ? kFileError : kJpegOrSystem;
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
