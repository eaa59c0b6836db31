#include "jpeg/parallel_jpeg_writer.h"

#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "jpeg/band_coder.h"
#include "jpeg/jpeg_setup.h"

#include <jerror.h>

// libjpeg declares its entropy stage opaque to applications; these are the
// stage's public methods, the same in every libjpeg since 6b. The workers
// replace encode_mcu after the compressor has started, which is how the
// quantised blocks are taken instead of coded.
struct jpeg_entropy_encoder {
    void (*start_pass)(j_compress_ptr compressor, boolean gatherStatistics);
    boolean (*encode_mcu)(j_compress_ptr compressor, JBLOCKROW* blocks);
    void (*finish_pass)(j_compress_ptr compressor);
};

namespace tavin {

namespace {

// Luma 2x1 and chroma 1x1: an MCU row is one block row of every component.
constexpr std::uint32_t kMcuRowHeight = DCTSIZE;
// A worker's compressor is set up for the tallest image libjpeg takes and
// given band after band; it is set up again before it would run out.
constexpr std::uint32_t kWorkerImageHeight = JPEG_MAX_DIMENSION;
// The whole MCU rows that fit.
constexpr std::uint32_t kWorkerRowCapacity = kWorkerImageHeight / kMcuRowHeight * kMcuRowHeight;
constexpr std::size_t kBandTargetBytes = 256 * 1024;

std::uint32_t roundUpToMcuRows(std::uint32_t rows) {
    return (rows + kMcuRowHeight - 1) / kMcuRowHeight * kMcuRowHeight;
}

// A libjpeg destination into a small buffer: written to the file when it
// fills, or dropped when there is no file (the workers' own headers).
struct Sink {
    jpeg_destination_mgr manager;  // first, so the compressor's dest is the Sink
    std::FILE* file;
    JOCTET buffer[4096];
};

void sinkStart(j_compress_ptr compressor) {
    Sink* sink = reinterpret_cast<Sink*>(compressor->dest);
    sink->manager.next_output_byte = sink->buffer;
    sink->manager.free_in_buffer = sizeof sink->buffer;
}

boolean sinkFull(j_compress_ptr compressor) {
    Sink* sink = reinterpret_cast<Sink*>(compressor->dest);
    if (sink->file != nullptr && std::fwrite(sink->buffer, 1, sizeof sink->buffer, sink->file) != sizeof sink->buffer) {
        ERREXIT(compressor, JERR_FILE_WRITE);
    }
    sinkStart(compressor);
    return TRUE;
}

void sinkEnd(j_compress_ptr) {}

void attachSink(jpeg_compress_struct& compressor, Sink& sink, std::FILE* file) {
    sink.file = file;
    sink.manager.init_destination = sinkStart;
    sink.manager.empty_output_buffer = sinkFull;
    sink.manager.term_destination = sinkEnd;
    compressor.dest = &sink.manager;
}

// Writes what the sink holds to its file.
bool flushSink(Sink& sink) {
    const std::size_t used = sizeof sink.buffer - sink.manager.free_in_buffer;
    const bool written = std::fwrite(sink.buffer, 1, used, sink.file) == used;
    sink.manager.next_output_byte = sink.buffer;
    sink.manager.free_in_buffer = sizeof sink.buffer;
    return written;
}

enum class Stage { kFree, kFilling, kQueued, kDone, kFailed };

struct Band {
    std::unique_ptr<std::uint8_t[]> pixels;
    std::unique_ptr<std::uint64_t[]> words;
    std::size_t capacityWords = 0;
    BitString bits;  // every MCU but the first, coded from the first one's DC values
    JBLOCK first[C_MAX_BLOCKS_IN_MCU];
    bool haveFirst = false;
    int lastDc[MAX_COMPS_IN_SCAN] = {};
    std::uint32_t index = 0;
    std::uint32_t rows = 0;  // source rows, the last band's may be short
    Stage stage = Stage::kFree;
};

struct Worker {
    jpeg_compress_struct compressor;
    JpegErrorRecord error;
    Sink sink;
    bool live;  // compressor started
    std::uint32_t rowCapacity;
    std::uint32_t rowsLeft;
    std::unique_ptr<JSAMPROW[]> rowPointers;
    Band* band;
    const ScanCodes* codes;
    std::uint32_t failingBand;
};

struct Master {
    jpeg_compress_struct compressor;
    JpegErrorRecord error;
    Sink sink;
    bool live;
};

// The master compressor never codes an MCU: it only writes the headers.
boolean dropMcu(j_compress_ptr, JBLOCKROW*) { return TRUE; }

// A worker's entropy stage: the band's first MCU is kept for the join, the
// others are coded at once.
boolean takeMcu(j_compress_ptr compressor, JBLOCKROW* blocks) {
    Worker* worker = static_cast<Worker*>(compressor->client_data);
    Band* band = worker->band;
    const ScanCodes& codes = *worker->codes;
    if (band->index == worker->failingBand) ERREXIT(compressor, JERR_BAD_DCT_COEF);
    if (!band->haveFirst) {
        for (int b = 0; b < codes.blocksInMcu; ++b) {
            std::memcpy(band->first[b], blocks[b][0], sizeof(JBLOCK));
            band->lastDc[codes.componentOfBlock[b]] = blocks[b][0][0];
        }
        band->haveFirst = true;
        return TRUE;
    }
    // libjpeg's own coder rejects such a coefficient the same way.
    if (!codeMcu(codes, blocks, band->lastDc, &band->bits)) ERREXIT(compressor, JERR_BAD_DCT_COEF);
    return TRUE;
}

// Each guard below is the whole region that a library error can jump back
// into: it holds no object with a destructor.

// Starts (again) a worker's pass; inside a guard.
void beginWorkerPass(Worker* worker) {
    jpeg_start_compress(&worker->compressor, TRUE);
    worker->compressor.entropy->encode_mcu = takeMcu;
    worker->rowsLeft = worker->rowCapacity;
}

Status startWorkerGuarded(Worker* worker, std::uint32_t width, int quality) {
    installErrorRecord(worker->compressor, worker->error);
    if (setjmp(worker->error.jump)) {
        jpeg_destroy_compress(&worker->compressor);
        worker->live = false;
        return isOutOfMemory(worker->error) ? kNoMemory : kJpegOrSystem;
    }
    jpeg_create_compress(&worker->compressor);
    worker->compressor.client_data = worker;
    attachSink(worker->compressor, worker->sink, nullptr);
    applySettings(worker->compressor, width, kWorkerImageHeight, quality);
    beginWorkerPass(worker);
    worker->live = true;
    return kOk;
}

bool compressBandGuarded(Worker* worker, Band* band, std::size_t rowBytes) {
    if (setjmp(worker->error.jump)) {
        jpeg_destroy_compress(&worker->compressor);
        worker->live = false;
        return false;
    }
    const std::uint32_t padded = roundUpToMcuRows(band->rows);
    if (worker->rowsLeft < padded) {
        jpeg_abort_compress(&worker->compressor);
        beginWorkerPass(worker);
    }
    for (std::uint32_t i = 0; i < padded; ++i) {
        const std::uint32_t source = i < band->rows ? i : band->rows - 1;
        worker->rowPointers[i] = band->pixels.get() + source * rowBytes;
    }
    worker->band = band;
    band->haveFirst = false;
    band->bits.reset(band->words.get(), band->capacityWords);
    JDIMENSION done = 0;
    while (done < padded) {
        const JDIMENSION accepted = jpeg_write_scanlines(&worker->compressor, worker->rowPointers.get() + done, padded - done);
        if (accepted == 0) return false;
        done += accepted;
    }
    worker->rowsLeft -= padded;
    return band->haveFirst && band->bits.fitted();
}

Status startMasterGuarded(Master* master, std::FILE** file, const char* path, std::uint32_t width,
                          std::uint32_t height, int quality, const Platform* platform, ScanCodes* codes) {
    installErrorRecord(master->compressor, master->error);
    if (setjmp(master->error.jump)) {
        jpeg_destroy_compress(&master->compressor);
        master->live = false;
        return isOutOfMemory(master->error) ? kNoMemory : kJpegOrSystem;
    }
    jpeg_create_compress(&master->compressor);
    *file = platform->createTemporaryFile(path);
    if (*file == nullptr) {
        jpeg_destroy_compress(&master->compressor);
        return kFileError;
    }
    attachSink(master->compressor, master->sink, *file);
    applySettings(master->compressor, width, height, quality);
    jpeg_start_compress(&master->compressor, TRUE);
    master->compressor.entropy->encode_mcu = dropMcu;
    master->live = true;
    if (!readScanCodes(master->compressor, codes)) {
        jpeg_destroy_compress(&master->compressor);
        master->live = false;
        return kJpegOrSystem;
    }
    return kOk;
}

// The first row makes libjpeg write the frame and scan headers.
bool writeHeadersGuarded(Master* master, const std::uint8_t* row) {
    if (setjmp(master->error.jump)) {
        jpeg_destroy_compress(&master->compressor);
        master->live = false;
        return false;
    }
    // The library only reads the row; its interface just is not const.
    JSAMPROW rowPointer = const_cast<JSAMPROW>(row);
    jpeg_write_scanlines(&master->compressor, &rowPointer, 1);
    return true;
}

}  // namespace

std::uint32_t defaultBandRows(std::uint32_t width) {
    const std::size_t rowBytes = std::size_t{width} * 3;
    const std::size_t rows = kBandTargetBytes / (rowBytes == 0 ? 1 : rowBytes) / kMcuRowHeight * kMcuRowHeight;
    const std::size_t most = kWorkerRowCapacity;
    if (rows < kMcuRowHeight) return kMcuRowHeight;
    return static_cast<std::uint32_t>(rows < most ? rows : most);
}

struct ParallelJpegWriter::State {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t rowBytes = 0;
    std::uint32_t bandRows = 0;
    std::uint32_t bandCount = 0;
    ScanCodes codes;
    Master master{};
    std::FILE* file = nullptr;
    std::unique_ptr<char[]> fileBuffer;
    std::unique_ptr<StuffedWriter> writer;

    std::unique_ptr<Band[]> bands;
    std::uint32_t slots = 0;  // band b lives in bands[b % slots]
    std::unique_ptr<Worker[]> workers;
    unsigned workerCount = 0;
    std::vector<std::thread> threads;

    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable bandFinished;
    std::unique_ptr<Band*[]> queue;  // a ring of `slots` entries
    std::uint32_t queueHead = 0;
    std::uint32_t queueSize = 0;
    bool stopping = false;
    bool anyFailed = false;

    // The calling thread's side.
    std::uint32_t rowsIn = 0;
    std::uint32_t filling = 0;  // the band the rows go to
    std::uint32_t filled = 0;   // its rows so far
    std::uint32_t submitted = 0;  // bands handed to the workers
    std::uint32_t nextToJoin = 0;
    int joinDc[MAX_COMPS_IN_SCAN] = {};
    std::unique_ptr<std::uint64_t[]> firstWords;
    std::size_t firstCapacityWords = 0;
    BitString firstBits;
    bool headersWritten = false;
    bool started = false;
    bool failed = false;
    bool created = false;  // start created the file

    void runWorker(Worker* worker);
    bool claim(std::uint32_t band);
    void fill(std::uint32_t band);
    void submit(Band& band);
    bool join(Band& band);
    bool joinCoded(std::unique_lock<std::mutex>& lock);
    template <typename Condition>
    bool joinUntil(Condition done);
    void stopWorkers();
    void release();
};

void ParallelJpegWriter::State::runWorker(Worker* worker) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        workAvailable.wait(lock, [this] { return stopping || queueSize > 0; });
        if (stopping) return;
        Band* band = queue[queueHead];
        queueHead = (queueHead + 1) % slots;
        --queueSize;
        lock.unlock();
        // Nothing thrown may leave the thread: a failure is handed over as
        // a failed band.
        bool ok = false;
        try {
            ok = worker->live && compressBandGuarded(worker, band, rowBytes);
        } catch (...) {
            ok = false;
        }
        lock.lock();
        band->stage = ok ? Stage::kDone : Stage::kFailed;
        if (!ok) anyFailed = true;
        bandFinished.notify_one();
    }
}

// Hands a full band to the workers, or codes it here when none started.
void ParallelJpegWriter::State::submit(Band& band) {
    ++submitted;
    if (threads.empty()) {
        const bool ok = workers[0].live && compressBandGuarded(&workers[0], &band, rowBytes);
        band.stage = ok ? Stage::kDone : Stage::kFailed;
        if (!ok) anyFailed = true;
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    band.stage = Stage::kQueued;
    queue[(queueHead + queueSize) % slots] = &band;
    ++queueSize;
    workAvailable.notify_one();
}

// Appends a coded band to the stream: its first MCU coded now with the
// predictors the band before left, then its other MCUs as coded.
bool ParallelJpegWriter::State::join(Band& band) {
    JBLOCKROW firstBlocks[C_MAX_BLOCKS_IN_MCU];
    for (int b = 0; b < codes.blocksInMcu; ++b) firstBlocks[b] = &band.first[b];
    firstBits.reset(firstWords.get(), firstCapacityWords);
    if (!codeMcu(codes, firstBlocks, joinDc, &firstBits) || !firstBits.fitted()) return false;
    writer->append(firstBits);
    writer->append(band.bits);
    std::memcpy(joinDc, band.lastDc, sizeof joinDc);
    return writer->ok();
}

// Joins, in order, the bands handed over so far that are coded. False once
// anything failed.
bool ParallelJpegWriter::State::joinCoded(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (anyFailed) return false;
        if (nextToJoin >= submitted) return true;
        Band& band = bands[nextToJoin % slots];
        if (band.stage != Stage::kDone) return true;
        lock.unlock();
        const bool joined = join(band);
        lock.lock();
        if (!joined) {
            anyFailed = true;
            return false;
        }
        band.stage = Stage::kFree;
        ++nextToJoin;
    }
}

// Waits, joining what is coded meanwhile, until `done` holds. False once
// anything failed.
template <typename Condition>
bool ParallelJpegWriter::State::joinUntil(Condition done) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!joinCoded(lock)) return false;
        if (done()) return true;
        bandFinished.wait(lock);
    }
}

// Makes band number `index` the one being filled, once the band that had
// its place is joined.
bool ParallelJpegWriter::State::claim(std::uint32_t index) {
    Band& band = bands[index % slots];
    if (!joinUntil([&band] { return band.stage == Stage::kFree; })) return false;
    fill(index);
    return true;
}

// Makes band number `index` the one being filled; its place must be free.
void ParallelJpegWriter::State::fill(std::uint32_t index) {
    Band& band = bands[index % slots];
    band.stage = Stage::kFilling;
    band.index = index;
    const std::uint32_t first = index * bandRows;
    band.rows = height - first < bandRows ? height - first : bandRows;
    filling = index;
}

void ParallelJpegWriter::State::stopWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    workAvailable.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
}

void ParallelJpegWriter::State::release() {
    stopWorkers();
    for (unsigned i = 0; workers && i < workerCount; ++i) {
        if (workers[i].live) jpeg_destroy_compress(&workers[i].compressor);
        workers[i].live = false;
    }
    if (master.live) jpeg_destroy_compress(&master.compressor);
    master.live = false;
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    started = false;
}

ParallelJpegWriter::ParallelJpegWriter() = default;

ParallelJpegWriter::~ParallelJpegWriter() { abandon(); }

bool ParallelJpegWriter::started() const { return state_ && state_->started; }

Status ParallelJpegWriter::start(const char* path, std::uint32_t width, std::uint32_t height, int quality,
                                 const Platform& platform, const ParallelOptions& options) {
    abandon();
    // Dropped first, so that nothing of an earlier start (its created file)
    // answers for this one when the new state cannot be made.
    state_.reset();
    state_.reset(new State());
    State& s = *state_;
    s.width = width;
    s.height = height;
    s.rowBytes = std::size_t{width} * 3;
    s.fileBuffer.reset(new char[kOutputBufferBytes]);

    const Status status = startMasterGuarded(&s.master, &s.file, path, width, height, quality, &platform, &s.codes);
    s.created = s.file != nullptr;
    if (status != kOk) {
        if (s.file != nullptr) std::fclose(s.file);
        s.file = nullptr;
        return status;
    }
    s.started = true;
    std::setvbuf(s.file, s.fileBuffer.get(), _IOFBF, kOutputBufferBytes);

    std::uint32_t capacity = options.workerRowCapacity != 0 && options.workerRowCapacity < kWorkerRowCapacity
                                 ? options.workerRowCapacity / kMcuRowHeight * kMcuRowHeight
                                 : kWorkerRowCapacity;
    s.bandRows = options.bandRows != 0 ? roundUpToMcuRows(options.bandRows) : defaultBandRows(width);
    if (s.bandRows > kWorkerRowCapacity) s.bandRows = defaultBandRows(width);
    if (capacity < s.bandRows) capacity = s.bandRows;
    s.bandCount = (height + s.bandRows - 1) / s.bandRows;
    const unsigned wanted = options.threads < 1 ? 1 : options.threads;
    s.workerCount = wanted < s.bandCount ? wanted : s.bandCount;
    s.slots = s.workerCount + 2;
    if (s.slots > s.bandCount) s.slots = s.bandCount;

    {
        // Started from here on: whatever is thrown below, the owner's
        // abandon (or the destructor) releases what was made.
        const std::size_t mcus = std::size_t{s.master.compressor.MCUs_per_row} * (s.bandRows / kMcuRowHeight);
        const std::size_t blocks = mcus * static_cast<std::size_t>(s.codes.blocksInMcu);
        s.bands.reset(new Band[s.slots]);
        for (std::uint32_t i = 0; i < s.slots; ++i) {
            Band& band = s.bands[i];
            band.pixels.reset(new std::uint8_t[s.bandRows * s.rowBytes]);
            // The worst case, so a worker never allocates; the pages a band
            // does not fill are never touched.
            band.capacityWords = (blocks * kMaxBitsPerBlock + 63) / 64;
            band.words.reset(new std::uint64_t[band.capacityWords]);
        }
        s.firstCapacityWords = (static_cast<std::size_t>(s.codes.blocksInMcu) * kMaxBitsPerBlock + 63) / 64;
        s.firstWords.reset(new std::uint64_t[s.firstCapacityWords]);
        s.queue.reset(new Band*[s.slots]);
        s.writer.reset(new StuffedWriter(s.file));
        s.workers.reset(new Worker[s.workerCount]());
        for (unsigned i = 0; i < s.workerCount; ++i) {
            Worker& worker = s.workers[i];
            worker.rowCapacity = capacity;
            worker.codes = &s.codes;
            worker.failingBand = options.failingBand;
            worker.rowPointers.reset(new JSAMPROW[s.bandRows]);
            const Status workerStatus = startWorkerGuarded(&worker, width, quality);
            if (workerStatus != kOk) {
                s.release();
                return workerStatus;
            }
        }
        s.threads.reserve(s.workerCount);
    }
    for (unsigned i = 0; i < s.workerCount && i < options.threadsThatStart; ++i) {
        try {
            s.threads.emplace_back([&s, i] { s.runWorker(&s.workers[i]); });
        } catch (const std::system_error&) {
            break;  // fewer workers
        } catch (const std::bad_alloc&) {
            break;  // no memory for the thread's start: fewer workers too
        }
    }
    // Every place is free before the first band.
    s.fill(0);
    return kOk;
}

bool ParallelJpegWriter::writeRow(const std::uint8_t* row) {
    if (!state_ || !state_->started || state_->failed) return false;
    State& s = *state_;
    if (s.rowsIn >= s.height) return false;
    if (!s.headersWritten) {
        if (!writeHeadersGuarded(&s.master, row) || !flushSink(s.master.sink)) {
            s.failed = true;
            s.release();
            return false;
        }
        jpeg_destroy_compress(&s.master.compressor);
        s.master.live = false;
        s.headersWritten = true;
    }
    Band& band = s.bands[s.filling % s.slots];
    std::memcpy(band.pixels.get() + s.filled * s.rowBytes, row, s.rowBytes);
    ++s.rowsIn;
    if (++s.filled == band.rows) {
        s.submit(band);
        s.filled = 0;
        const bool more = s.filling + 1 < s.bandCount;
        if (more && !s.claim(s.filling + 1)) {
            s.failed = true;
            s.release();
            return false;
        }
    }
    return true;
}

bool ParallelJpegWriter::finish() {
    if (!state_ || !state_->started) return false;
    State& s = *state_;
    bool ok = !s.failed && s.rowsIn == s.height;
    if (ok) ok = s.joinUntil([&s] { return s.nextToJoin == s.bandCount; });
    if (ok) {
        static const std::uint8_t kEndOfImage[2] = {0xFF, 0xD9};
        s.writer->finish();
        ok = s.writer->ok() && std::fwrite(kEndOfImage, 1, 2, s.file) == 2;
    }
    s.stopWorkers();
    // The file stays open for reading back; a full disk shows when the
    // stream's own buffer is written.
    std::FILE* kept = nullptr;
    if (ok) {
        ok = std::fflush(s.file) == 0 && std::ferror(s.file) == 0;
        if (ok) std::swap(kept, s.file);
    }
    s.release();
    s.file = kept;
    s.failed = !ok;
    return ok;
}

bool ParallelJpegWriter::createdFile() const { return state_ && state_->created; }

std::FILE* ParallelJpegWriter::file() const { return state_ && !state_->started ? state_->file : nullptr; }

void ParallelJpegWriter::abandon() {
    if (!state_) return;
    if (state_->started) {
        state_->release();
    } else if (state_->file != nullptr) {
        std::fclose(state_->file);
        state_->file = nullptr;
    }
}

}  // namespace tavin
