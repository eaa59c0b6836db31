// What every writer of JPEG files shares: a libjpeg compressor with the
// error record that turns a fatal library error into a jump back to the
// call that guards it, the compression settings, and the size of the
// output's stdio buffer.
#pragma once

// jpeglib.h needs FILE and size_t declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include <jpeglib.h>

#include "common/status.h"

namespace tavin {

// libjpeg hands its destination 4 KiB at a time, which a stdio buffer of
// the default size writes one system call each.
constexpr std::size_t kOutputBufferSize = std::size_t{1} << 16;

// One libjpeg compressor and its error record. Every call into the library
// goes through run(), the one guard: a fatal error jumps back to it, which
// destroys the compressor and returns false; failure() then says why.
class Compressor {
public:
    Compressor() = default;
    ~Compressor() { destroy(); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // A new compressor in place of any live one. False when the library
    // cannot make it (nothing is then live).
    bool create();

    // Calls steps(compressor) under the guard; false, the compressor
    // destroyed, when the library raised an error. The jump skips the
    // frames of steps and of the library, so steps may hold no object with
    // a destructor; what it needs afterwards lives outside it.
    template <typename Steps>
    bool run(Steps steps);

    // Destroys a live compressor.
    void destroy();

    bool live() const { return live_; }
    jpeg_compress_struct& get() { return compressor_; }
    const jpeg_compress_struct& get() const { return compressor_; }

    // Why the last guarded call failed: kNoMemory when the library ran out
    // of memory, kFileError when its destination could not write,
    // kJpegOrSystem for anything else.
    Status failure() const;

private:
    // The jump buffer sits right behind the error manager, so the error
    // routine, which only receives the compressor, reaches it through
    // compressor->err.
    struct ErrorRecord {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    };
    [[noreturn]] static void jumpToGuard(j_common_ptr compressor);

    jpeg_compress_struct compressor_{};
    ErrorRecord error_{};
    bool live_ = false;
};

template <typename Steps>
bool Compressor::run(Steps steps) {
    static_assert(std::is_trivially_destructible<Steps>::value, "a library error would skip its destructor");
    // Nothing between here and the jump is a local that changes after
    // setjmp: the handler reads only members.
    if (setjmp(error_.jump)) {
        destroy();
        return false;
    }
    steps(compressor_);
    return true;
}

// Size, RGB input, the standard tables scaled by quality (baseline), luma
// sampled 2x1 and chroma 1x1, no JFIF segment. May raise a library error.
void applySettings(jpeg_compress_struct& compressor, std::uint32_t width, std::uint32_t height,
                   int quality);

}  // namespace tavin
