// Compresses the main image row by row into a baseline JPEG file: RGB input,
// YCbCr with luma 2x1 and chroma 1x1, standard tables scaled by the quality,
// no JFIF segment. With more than one thread (main_image_threads.h) the
// rows are compressed in bands on worker threads, into the same bytes
// (parallel_jpeg_writer.h); the workers live from start to finish or
// abandon.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/status.h"
#include "jpeg/parallel_jpeg_writer.h"
#include "platform/platform.h"

namespace tavin {

class JpegStreamWriter {
public:
    JpegStreamWriter();
    ~JpegStreamWriter();  // abandons a writer that was started and not finished
    JpegStreamWriter(const JpegStreamWriter&) = delete;
    JpegStreamWriter& operator=(const JpegStreamWriter&) = delete;

    // kOk; kInvalidArgument for a zero width or height (no file created);
    // kFileError when the file cannot be created (nothing created);
    // kNoMemory when the library runs out of memory, kJpegOrSystem for any
    // other error of the JPEG library (compressor destroyed, file closed in
    // both cases). Throws std::bad_alloc, the file closed if it was
    // created (createdFile). The file is created through
    // platform.createTemporaryFile. Without options the thread count comes
    // from mainImageThreads; options with one thread mean the sequential
    // compressor.
    Status start(const char* path, std::uint32_t width, std::uint32_t height, int quality,
                 const Platform& platform, const ParallelOptions* options = nullptr);

    // Passes rows to the library, one call per row; the number of rows it
    // accepted in its last call (0 once the height is reached, for a null
    // pointer or no rows, and after an error).
    std::uint32_t writeRows(const std::uint8_t* rows, std::uint32_t rowCount,
                            std::uint32_t stride);

    // Completes the stream and flushes the file, which stays open for
    // reading back (file()); destroys the compressor. True when the file
    // holds the whole stream (also when an earlier call completed it); false
    // when anything failed (failed() then tells so too) or nothing was
    // started.
    bool finish();

    // Whether the last start created the file, also when it failed later
    // or threw: the caller removes it. Whatever held the name when no file
    // was created is not the writer's.
    bool createdFile() const;

    // The file of a finished stream, open for reading and writing until the
    // writer is abandoned or destroyed; null before a successful finish.
    std::FILE* file() const;

    // Whether the library raised an error inside writeRows or finish (on a
    // worker thread too, or a worker ran out of memory), or the file could
    // not be written completely; the compressor is then destroyed,
    // the workers joined and the file closed.
    bool failed() const;

    // Destroys the compressor and closes the file of a started writer
    // without completing the stream, or the file of a finished one.
    void abandon();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavin
