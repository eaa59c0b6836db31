#include "jpeg/jpeg_file_writer.h"

#include "jpeg/jpeg_setup.h"

namespace tavin {

Status writeJpegFile(std::FILE* file, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                     int quality) {
    if (pixels == nullptr || width == 0 || height == 0) return kInvalidArgument;
    Compressor compressor;
    const bool written = compressor.create() && compressor.run([file, pixels, width, height, quality](
                                                                   jpeg_compress_struct& c) {
        jpeg_stdio_dest(&c, file);
        applySettings(c, width, height, quality);
        jpeg_start_compress(&c, TRUE);
        const std::size_t rowBytes = std::size_t{width} * 3;
        while (c.next_scanline < height) {
            // The library only reads the row; its interface just is not const.
            JSAMPROW row = const_cast<JSAMPROW>(pixels + c.next_scanline * rowBytes);
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
    });
    if (!written) return compressor.failure();
    compressor.destroy();
    // A full disk may only show when the stream's buffer is written.
    return std::fflush(file) == 0 && std::ferror(file) == 0 ? kOk : kFileError;
}

}  // namespace tavin
