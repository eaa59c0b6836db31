/*
 * Compresses rows into a JPEG file with one libjpeg compressor on the calling thread, and picks
 * between that writer and the parallel one when a stream starts. A stream runs through start, then
 * writeRows or writeFrom, then finish. The compressor and the file pointer together hold its
 * state: a live compressor means rows are still taken, an open file without one means a finished
 * stream. Errors while rows are written or the stream is completed end in abandon, which leaves
 * the flags behind failed() and createdFile() alone.
 */
#include "jpeg/jpeg_stream_writer.h"

#include <new>

#include "jpeg/jpeg_setup.h"
#include "jpeg/main_image_threads.h"
#include "jpeg/parallel_jpeg_writer.h"

namespace tavin {

namespace {

// One libjpeg compressor on the calling thread, writing through stdio.
class SequentialJpegWriter final : public JpegStreamWriter {
public:
    SequentialJpegWriter() = default;
    ~SequentialJpegWriter() override { abandon(); }

    Status start(const char* path, std::uint32_t width, std::uint32_t height, int quality,
                 const Platform& platform);

    std::uint32_t writeRows(const std::uint8_t* rows, std::uint32_t rowCount, std::uint32_t stride) override;
    RowsWritten writeFrom(const RowSource& source) override;
    bool finish() override;
    bool createdFile() const override { return created_; }
    std::FILE* file() const override { return compressor_.live() ? nullptr : file_; }
    bool failed() const override { return failed_; }
    void abandon() override;

private:
    // Live from a successful start until the stream is finished; the file
    // stays open from start until abandoned, also after a successful finish.
    Compressor compressor_;
    std::FILE* file_ = nullptr;
    bool failed_ = false;
    bool created_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    // stdio uses this until the file is closed, so it has to live as long as file_ is open; the
    // destructor closes the file before the members go.
    char fileBuffer_[kOutputBufferSize];
};

Status SequentialJpegWriter::start(const char* path, std::uint32_t width, std::uint32_t height, int quality,
                                   const Platform& platform) {
    width_ = width;
    height_ = height;
    if (!compressor_.create()) return compressor_.failure();
    file_ = platform.createTemporaryFile(path);
    created_ = file_ != nullptr;
    if (file_ == nullptr) {
        compressor_.destroy();
        return kFileError;
    }
    std::setvbuf(file_, fileBuffer_, _IOFBF, sizeof fileBuffer_);
    std::FILE* file = file_;
    if (!compressor_.run([file, width, height, quality](jpeg_compress_struct& c) {
            jpeg_stdio_dest(&c, file);
            applySettings(c, width, height, quality);
            jpeg_start_compress(&c, TRUE);
        })) {
        // The guard has destroyed the compressor already, so this closes the file; the error
        // record that failure() reads is a member and stays.
        abandon();
        return compressor_.failure();
    }
    return kOk;
}

// The result is the last row's count, not a total: with 98 of 100 rows taken, passing 3 more gives
// 1, 1, 0 and returns 0.
std::uint32_t SequentialJpegWriter::writeRows(const std::uint8_t* rows, std::uint32_t rowCount,
                                              std::uint32_t stride) {
    if (rows == nullptr || !compressor_.live()) return 0;
    JDIMENSION accepted = 0;
    const bool written = compressor_.run([&accepted, rows, rowCount, stride](jpeg_compress_struct& c) {
        for (std::uint32_t i = 0; i < rowCount; ++i) {
            // The library only reads the row; its interface just is not const.
            JSAMPROW row = const_cast<JSAMPROW>(rows + std::size_t{i} * stride);
            accepted = jpeg_write_scanlines(&c, &row, 1);
        }
    });
    if (written) return accepted;
    abandon();
    failed_ = true;
    return 0;
}

RowsWritten SequentialJpegWriter::writeFrom(const RowSource& source) {
    const std::size_t rowBytes = std::size_t{width_} * 3;
    const std::unique_ptr<std::uint8_t[]> row(new std::uint8_t[rowBytes]);
    for (std::uint32_t y = 0; y < height_; ++y) {
        if (!source.read(y, 1, row.get())) {
            // failed_ stays false here, which tells a source that could not be read from a
            // compressor error.
            abandon();
            return RowsWritten::kReadFailed;
        }
        source.rowsRead(y, 1, row.get());
        // One row per call, so the stride is multiplied by zero and never moves the pointer.
        if (writeRows(row.get(), 1, static_cast<std::uint32_t>(rowBytes)) == 0) return RowsWritten::kWriterFailed;
    }
    return RowsWritten::kAll;
}

bool SequentialJpegWriter::finish() {
    // On a repeated call the file is still open after success, and null after a failure or when
    // nothing was started.
    if (!compressor_.live()) return !failed_ && file_ != nullptr;
    // libjpeg raises an error here when fewer rows than the height came in, so a short image fails
    // instead of being completed.
    if (!compressor_.run([](jpeg_compress_struct& c) { jpeg_finish_compress(&c); })) {
        abandon();
        failed_ = true;
        return false;
    }
    compressor_.destroy();
    // The destination flushes on finishing, but the stream's own buffer
    // holds the rest; a full disk shows when that is written.
    const bool written = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    failed_ = !written;
    if (failed_) abandon();
    return written;
}

void SequentialJpegWriter::abandon() {
    compressor_.destroy();
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace

Status startJpegStreamWriter(std::unique_ptr<JpegStreamWriter>* writer, const char* path, std::uint32_t width,
                             std::uint32_t height, int quality, const Platform& platform,
                             const ParallelOptions* options) {
    writer->reset();
    ParallelOptions chosen;
    if (options != nullptr) {
        chosen = *options;
    } else {
        chosen.threads = mainImageThreads(width, height);
    }
    if (chosen.threads > 1 && width > 0 && height > 0) {
        ParallelJpegWriter* parallel = new ParallelJpegWriter(chosen);
        writer->reset(parallel);
        // Starts as kNoMemory so that a bad_alloc caught below counts like the library running out
        // of memory and leads to the single compressor.
        Status status = kNoMemory;
        try {
            status = parallel->start(path, width, height, quality, platform);
        } catch (const std::bad_alloc&) {
            if (parallel->createdFile()) throw;
        }
        // Out of memory before the file: not even one worker could be set
        // up, and the single compressor may still fit.
        if (status != kNoMemory || parallel->createdFile()) return status;
        // Frees the parallel writer's memory before the single one is allocated.
        writer->reset();
    }
    SequentialJpegWriter* sequential = new SequentialJpegWriter();
    writer->reset(sequential);
    if (width == 0 || height == 0) return kInvalidArgument;
    return sequential->start(path, width, height, quality, platform);
}

}  // namespace tavin
