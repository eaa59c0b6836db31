// Compresses the main image row by row into a baseline JPEG file: RGB input,
// YCbCr with luma 2x1 and chroma 1x1, standard tables scaled by the quality,
// no JFIF segment. Two writers do it, chosen once when the stream starts:
// one libjpeg compressor on the calling thread, or bands of rows on worker
// threads written into the same bytes (parallel_jpeg_writer.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/status.h"
#include "platform/platform.h"

namespace tavin {

struct ParallelOptions;

// The rows of the image for a writer that reads them itself, on any of its
// threads.
class RowSource {
public:
    // Reads rows first to first + count - 1, one after the other, each as
    // many bytes as the writer's rows, into rows; false when they cannot be
    // read. Called on several threads at once for different rows.
    virtual bool read(std::uint32_t first, std::uint32_t count, std::uint8_t* rows) const = 0;
    // Shown the rows a read has just given, on the thread that read them,
    // before they are compressed.
    virtual void rowsRead(std::uint32_t first, std::uint32_t count, const std::uint8_t* rows) const = 0;

protected:
    ~RowSource() = default;
};

enum class RowsWritten {
    kAll,           // every row read and passed to the compressor
    kReadFailed,    // a read failed: the writer was abandoned
    kWriterFailed,  // as writeRows failing: failed() tells so
};

class JpegStreamWriter {
public:
    virtual ~JpegStreamWriter() = default;  // abandons a writer that was started and not finished

    // Passes rows to the compressor, one call per row; the number of rows it
    // accepted in its last call (0 once the height is reached, for a null
    // pointer or no rows, and after an error or a failed start).
    virtual std::uint32_t writeRows(const std::uint8_t* rows, std::uint32_t rowCount, std::uint32_t stride) = 0;

    // Whether writeFrom reads the rows on the writer's own threads, so that
    // they never pass through the calling thread; otherwise it reads them
    // one at a time on the calling thread, which a caller with its own
    // buffered reader does better itself.
    virtual bool readsOwnRows() const { return false; }

    // Every row of the image (3 x width bytes each), read from source and
    // passed to the compressor; instead of writeRows, on a started writer
    // that took no row yet. Throws std::bad_alloc.
    virtual RowsWritten writeFrom(const RowSource& source) = 0;

    // Completes the stream and flushes the file, which stays open for
    // reading back (file()); releases the compressors. True when the file
    // holds the whole stream (also when an earlier call completed it); false
    // when anything failed (failed() then tells so too) or nothing was
    // started.
    virtual bool finish() = 0;

    // Whether the start created the file, also when it failed later or
    // threw: the caller removes it. Whatever held the name when no file was
    // created is not the writer's.
    virtual bool createdFile() const = 0;

    // The file of a finished stream, open for reading and writing until the
    // writer is abandoned or destroyed; null before a successful finish.
    virtual std::FILE* file() const = 0;

    // Whether the library raised an error inside writeRows or finish (on a
    // worker thread too, or a worker ran out of memory), or the file could
    // not be written completely; the compressors are then released, the
    // workers joined and the file closed.
    virtual bool failed() const = 0;

    // Releases the compressors and closes the file of a started writer
    // without completing the stream, or the file of a finished one.
    virtual void abandon() = 0;
};

// Chooses the writer and starts it. Without options the thread count comes
// from mainImageThreads; one thread means the single compressor, and so
// does a parallel set-up that cannot get the memory of even one worker.
// *writer holds the chosen writer before anything of the stream can fail or
// throw, so that it can be asked createdFile() in every case; it is null
// only when the writer itself cannot be allocated (std::bad_alloc).
// kOk; kInvalidArgument for a zero width or height (no file created);
// kFileError when the file cannot be created (nothing created); kNoMemory
// when the library runs out of memory, kJpegOrSystem for any other error of
// the JPEG library (compressors released, file closed in both cases).
// Throws std::bad_alloc, the file closed if it was created. The file is
// created through platform.createTemporaryFile.
Status startJpegStreamWriter(std::unique_ptr<JpegStreamWriter>* writer, const char* path, std::uint32_t width,
                             std::uint32_t height, int quality, const Platform& platform,
                             const ParallelOptions* options = nullptr);

}  // namespace tavin
