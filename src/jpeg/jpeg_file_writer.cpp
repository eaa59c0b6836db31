#include "jpeg/jpeg_file_writer.h"

#include <csetjmp>

#include "jpeg/jpeg_setup.h"

namespace tavin {

namespace {

struct OneShotJob {
    jpeg_compress_struct compressor;
    JpegErrorRecord error;
};

// The whole compression in one guard; it holds no object with a destructor,
// and what the handler reads lives in the job, not in locals the jump could
// leave stale. On kOk the compressor is still live.
Status compressGuarded(OneShotJob* job, std::FILE* file, const std::uint8_t* pixels,
                       std::uint32_t width, std::uint32_t height, int quality) {
    installErrorRecord(job->compressor, job->error);
    if (setjmp(job->error.jump)) {
        jpeg_destroy_compress(&job->compressor);
        if (isOutOfMemory(job->error)) return kNoMemory;
        return isWriteError(job->error) ? kFileError : kJpegOrSystem;
    }
    jpeg_create_compress(&job->compressor);
    jpeg_stdio_dest(&job->compressor, file);
    applySettings(job->compressor, width, height, quality);
    jpeg_start_compress(&job->compressor, TRUE);
    const std::size_t rowBytes = std::size_t{width} * 3;
    while (job->compressor.next_scanline < height) {
        // The library only reads the row; its interface just is not const.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + job->compressor.next_scanline * rowBytes);
        jpeg_write_scanlines(&job->compressor, &row, 1);
    }
    jpeg_finish_compress(&job->compressor);
    return kOk;
}

}  // namespace

Status writeJpegFile(std::FILE* file, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                     int quality) {
    if (pixels == nullptr || width == 0 || height == 0) return kInvalidArgument;
    OneShotJob job{};
    const Status status = compressGuarded(&job, file, pixels, width, height, quality);
    if (status != kOk) return status;
    jpeg_destroy_compress(&job.compressor);
    // A full disk may only show when the stream's buffer is written.
    return std::fflush(file) == 0 && std::ferror(file) == 0 ? kOk : kFileError;
}

}  // namespace tavin
