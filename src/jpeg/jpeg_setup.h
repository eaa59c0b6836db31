// What the stream writer and the one-shot writer share: the error record
// that turns a fatal libjpeg error into a jump back to the caller's guard,
// and the compression settings.
#pragma once

// jpeglib.h needs FILE and size_t declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace tavin {

// The stdio buffer of the main image's temporary file: libjpeg hands over
// 4 KiB at a time, which a buffer of the default size writes one system
// call each.
constexpr std::size_t kOutputBufferBytes = 1 << 16;

// The jump buffer sits right behind the error manager, so the error routine,
// which only receives the compressor, reaches it through compressor->err.
struct JpegErrorRecord {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The library's standard routines, except that a fatal error jumps (value 1)
// to record.jump instead of exiting; warnings keep the standard routine.
void installErrorRecord(jpeg_compress_struct& compressor, JpegErrorRecord& record);

// Whether the error that jumped back was a failed write to the output file.
bool isWriteError(const JpegErrorRecord& record);

// Whether the error that jumped back was the library running out of memory,
// which the caller reports as any other allocation failure.
bool isOutOfMemory(const JpegErrorRecord& record);

// Size, RGB input, the standard tables scaled by quality (baseline), luma
// sampled 2x1 and chroma 1x1, no JFIF segment. May raise a library error.
void applySettings(jpeg_compress_struct& compressor, std::uint32_t width, std::uint32_t height,
                   int quality);

}  // namespace tavin
