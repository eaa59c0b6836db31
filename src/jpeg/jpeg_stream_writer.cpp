#include "jpeg/jpeg_stream_writer.h"

#include <csetjmp>

#include "jpeg/jpeg_setup.h"
#include "jpeg/main_image_threads.h"

namespace tavin {

namespace {

struct Compression {
    jpeg_compress_struct compressor;
    JpegErrorRecord error;
    std::FILE* file;  // open from start until released, also after a successful finish
    bool started;     // compressor live, file open
    bool failed;
    bool created;     // the last start created the file
    char fileBuffer[kOutputBufferBytes];
};

void release(Compression* s) {
    jpeg_destroy_compress(&s->compressor);
    if (s->file != nullptr) {
        std::fclose(s->file);
        s->file = nullptr;
    }
    s->started = false;
}

// Each guard below is the whole region that a library error can jump back
// into: it holds no object with a destructor, and what the handler reads
// lives in the Compression record, not in locals the jump could leave stale.

Status startGuarded(Compression* s, const char* path, std::uint32_t width, std::uint32_t height,
                    int quality, const Platform* platform) {
    s->file = nullptr;
    installErrorRecord(s->compressor, s->error);
    if (setjmp(s->error.jump)) {
        release(s);
        return isOutOfMemory(s->error) ? kNoMemory : kJpegOrSystem;
    }
    jpeg_create_compress(&s->compressor);
    s->file = platform->createTemporaryFile(path);
    s->created = s->file != nullptr;
    if (s->file == nullptr) {
        release(s);
        return kFileError;
    }
    std::setvbuf(s->file, s->fileBuffer, _IOFBF, sizeof s->fileBuffer);
    jpeg_stdio_dest(&s->compressor, s->file);
    applySettings(s->compressor, width, height, quality);
    jpeg_start_compress(&s->compressor, TRUE);
    s->started = true;
    return kOk;
}

std::uint32_t writeGuarded(Compression* s, const std::uint8_t* rows, std::uint32_t rowCount,
                           std::uint32_t stride) {
    if (setjmp(s->error.jump)) {
        release(s);
        s->failed = true;
        return 0;
    }
    JDIMENSION accepted = 0;
    for (std::uint32_t i = 0; i < rowCount; ++i) {
        // The library only reads the row; its interface just is not const.
        JSAMPROW row = const_cast<JSAMPROW>(rows + std::size_t{i} * stride);
        accepted = jpeg_write_scanlines(&s->compressor, &row, 1);
    }
    return accepted;
}

bool finishGuarded(Compression* s) {
    if (setjmp(s->error.jump)) {
        release(s);
        return false;
    }
    jpeg_finish_compress(&s->compressor);
    return true;
}

}  // namespace

struct JpegStreamWriter::State {
    Compression sequential{};
    ParallelJpegWriter parallel;
    bool useParallel = false;
    bool parallelFailed = false;
};

JpegStreamWriter::JpegStreamWriter() = default;

JpegStreamWriter::~JpegStreamWriter() { abandon(); }

Status JpegStreamWriter::start(const char* path, std::uint32_t width, std::uint32_t height,
                               int quality, const Platform& platform, const ParallelOptions* options) {
    if (width == 0 || height == 0) return kInvalidArgument;
    abandon();
    if (!state_) state_.reset(new State());
    state_->sequential.failed = false;
    state_->sequential.created = false;
    state_->parallelFailed = false;
    ParallelOptions chosen;
    if (options != nullptr) {
        chosen = *options;
    } else {
        chosen.threads = mainImageThreads(width, height);
    }
    state_->useParallel = chosen.threads > 1;
    if (state_->useParallel) return state_->parallel.start(path, width, height, quality, platform, chosen);
    return startGuarded(&state_->sequential, path, width, height, quality, &platform);
}

std::uint32_t JpegStreamWriter::writeRows(const std::uint8_t* rows, std::uint32_t rowCount,
                                          std::uint32_t stride) {
    if (rows == nullptr || !state_) return 0;
    if (state_->useParallel) {
        std::uint32_t accepted = 0;
        for (std::uint32_t i = 0; i < rowCount && state_->parallel.started(); ++i) {
            accepted = state_->parallel.writeRow(rows + std::size_t{i} * stride) ? 1 : 0;
        }
        if (!state_->parallel.started()) {
            state_->parallelFailed = true;
            return 0;
        }
        return accepted;
    }
    if (!state_->sequential.started) return 0;
    return writeGuarded(&state_->sequential, rows, rowCount, stride);
}

bool JpegStreamWriter::finish() {
    if (!state_) return false;
    if (state_->useParallel) {
        if (state_->parallel.started()) state_->parallelFailed = !state_->parallel.finish();
        return !state_->parallelFailed && state_->parallel.file() != nullptr;
    }
    Compression* s = &state_->sequential;
    if (!s->started) return !s->failed && s->file != nullptr;
    if (!finishGuarded(s)) {
        s->failed = true;
        return false;
    }
    // The destination flushes on finishing, but the stream's own buffer
    // holds the rest; a full disk shows when that is written.
    const bool written = std::fflush(s->file) == 0 && std::ferror(s->file) == 0;
    jpeg_destroy_compress(&s->compressor);
    s->started = false;
    s->failed = !written;
    if (s->failed) release(s);
    return written;
}

bool JpegStreamWriter::createdFile() const {
    if (!state_) return false;
    return state_->useParallel ? state_->parallel.createdFile() : state_->sequential.created;
}

std::FILE* JpegStreamWriter::file() const {
    if (!state_) return nullptr;
    if (state_->useParallel) return state_->parallel.file();
    return !state_->sequential.started ? state_->sequential.file : nullptr;
}

bool JpegStreamWriter::failed() const { return state_ && (state_->sequential.failed || state_->parallelFailed); }

void JpegStreamWriter::abandon() {
    if (!state_) return;
    state_->parallel.abandon();
    Compression& sequential = state_->sequential;
    if (sequential.started || sequential.file != nullptr) release(&sequential);
}

}  // namespace tavin
