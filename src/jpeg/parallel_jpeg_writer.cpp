#include "jpeg/parallel_jpeg_writer.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "jpeg/band_coder.h"
#include "jpeg/jpeg_setup.h"
#include "platform/sync.h"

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
// Bands held beyond one per worker. Bands are joined in order, so a worker
// that is slow with the next band to join (its processor taken away for a
// while on a shared machine) holds up the others once every place is
// taken: with 4 spare places instead of 2, 4 and 8 threads were 7-9 %
// faster at 139 MP on a host busy elsewhere (bench/README.md).
constexpr std::size_t kSpareBands = 4;

// How long a thread that runs out of work looks for more before it sleeps:
// a wake-up costs the waking thread a system call (5-15 us natively, 100 us
// and more under wine), while the next band usually comes within tens of
// microseconds.
constexpr std::chrono::microseconds kSpinBeforeSleep{50};

// Yields until `done` holds or the spin's time is up.
template <typename Condition>
void spinBriefly(Condition done) {
    const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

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
    Compressor compressor;  // set up for the tallest image, given band after band
    Sink sink;              // drops the worker's own headers
    std::uint32_t rowCapacity = 0;
    std::uint32_t rowsLeft = 0;  // rows the compressor takes before it is set up again
    std::unique_ptr<JSAMPROW[]> rowPointers;
    Band* band = nullptr;  // the band being coded
    const ScanCodes* codes = nullptr;
    const ParallelTestHooks* hooks = nullptr;
};

// Writes the markers and tables, and never codes an MCU.
struct Master {
    Compressor compressor;
    Sink sink;
};

boolean dropMcu(j_compress_ptr, JBLOCKROW*) { return TRUE; }

// A worker's entropy stage: the band's first MCU is kept for the join, the
// others are coded at once.
boolean takeMcu(j_compress_ptr compressor, JBLOCKROW* blocks) {
    Worker* worker = static_cast<Worker*>(compressor->client_data);
    Band* band = worker->band;
    const ScanCodes& codes = *worker->codes;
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

// The entropy stage when the test hooks name a band that is to fail.
boolean takeMcuOrFail(j_compress_ptr compressor, JBLOCKROW* blocks) {
    const Worker* worker = static_cast<const Worker*>(compressor->client_data);
    if (worker->band->index == worker->hooks->failingBand) ERREXIT(compressor, JERR_BAD_DCT_COEF);
    return takeMcu(compressor, blocks);
}

// Starts (again) a worker's pass; inside its compressor's guard.
void beginWorkerPass(Worker* worker, jpeg_compress_struct& compressor) {
    jpeg_start_compress(&compressor, TRUE);
    const bool failing = worker->hooks != nullptr && worker->hooks->failingBand != ParallelTestHooks::kNoBand;
    compressor.entropy->encode_mcu = failing ? takeMcuOrFail : takeMcu;
    worker->rowsLeft = worker->rowCapacity;
}

Status startWorker(Worker* worker, std::uint32_t width, int quality) {
    Compressor& compressor = worker->compressor;
    if (!compressor.create()) return compressor.failure();
    compressor.get().client_data = worker;
    attachSink(compressor.get(), worker->sink, nullptr);
    if (!compressor.run([worker, width, quality](jpeg_compress_struct& c) {
            applySettings(c, width, kWorkerImageHeight, quality);
            beginWorkerPass(worker, c);
        })) {
        return compressor.failure();
    }
    return kOk;
}

// Codes a band on the worker's compressor; false, the compressor destroyed,
// when the library raised an error.
bool compressBand(Worker* worker, Band* band, std::size_t rowBytes) {
    if (!worker->compressor.live()) return false;
    const std::uint32_t padded = roundUpToMcuRows(band->rows);
    for (std::uint32_t i = 0; i < padded; ++i) {
        const std::uint32_t source = i < band->rows ? i : band->rows - 1;
        worker->rowPointers[i] = band->pixels.get() + source * rowBytes;
    }
    worker->band = band;
    band->haveFirst = false;
    band->bits.reset(band->words.get(), band->capacityWords);
    bool stalled = false;
    const bool coded = worker->compressor.run([worker, padded, &stalled](jpeg_compress_struct& c) {
        if (worker->rowsLeft < padded) {
            jpeg_abort_compress(&c);
            beginWorkerPass(worker, c);
        }
        JDIMENSION done = 0;
        while (done < padded && !stalled) {
            const JDIMENSION accepted = jpeg_write_scanlines(&c, worker->rowPointers.get() + done, padded - done);
            stalled = accepted == 0;
            done += accepted;
        }
        worker->rowsLeft -= padded;
    });
    return coded && !stalled && band->haveFirst && band->bits.fitted();
}

// The master's compressor started with the whole image's size, before the
// file exists (libjpeg writes into the sink's buffer only once rows come).
Status startMaster(Master* master, std::uint32_t width, std::uint32_t height, int quality, ScanCodes* codes) {
    Compressor& compressor = master->compressor;
    if (!compressor.create()) return compressor.failure();
    attachSink(compressor.get(), master->sink, nullptr);
    if (!compressor.run([width, height, quality](jpeg_compress_struct& c) {
            applySettings(c, width, height, quality);
            jpeg_start_compress(&c, TRUE);
            c.entropy->encode_mcu = dropMcu;
        })) {
        return compressor.failure();
    }
    if (!readScanCodes(compressor.get(), codes)) {
        compressor.destroy();
        return kJpegOrSystem;
    }
    return kOk;
}

// The first row makes libjpeg write the frame and scan headers, which go to
// the file; the master is done then.
bool writeHeaders(Master* master, const std::uint8_t* row) {
    // The library only reads the row; its interface just is not const.
    JSAMPROW rowPointer = const_cast<JSAMPROW>(row);
    const bool written = master->compressor.run(
        [&rowPointer](jpeg_compress_struct& c) { jpeg_write_scanlines(&c, &rowPointer, 1); });
    master->compressor.destroy();
    return written && flushSink(master->sink);
}

}  // namespace

std::uint32_t defaultBandRows(std::uint32_t width) {
    const std::size_t rowBytes = std::size_t{width} * 3;
    const std::size_t rows = kBandTargetBytes / (rowBytes == 0 ? 1 : rowBytes) / kMcuRowHeight * kMcuRowHeight;
    const std::size_t most = kWorkerRowCapacity;
    if (rows < kMcuRowHeight) return kMcuRowHeight;
    return static_cast<std::uint32_t>(rows < most ? rows : most);
}

// Who touches what:
// - The geometry is set in start and only read afterwards, by every thread.
// - The calling thread alone touches the rows' side: the master, the
//   counters of rows, which band is being filled, and its own flags.
// - The join's side (the file's writer, the predictors, the first MCU's
//   bits) belongs to the one thread that set `joining`: the worker that
//   finished a band when the next one to join was coded, or the calling
//   thread when no thread started. The calling thread has it before the
//   first band is handed over and once the last is joined (finish).
// - The mutex guards the queue, every band's stage, the counts of bands
//   handed over, claimed and joined, the first failure, and the flags the
//   workers read or set.
// - A band's rows and bits belong to whoever its stage names: the calling
//   thread while it is being filled; the worker that takes it off the queue
//   while it is queued and being coded; the joining thread once it is
//   coded. When the workers read the rows (writeFrom), the worker that
//   claimed a band owns it from its claim until it is coded.
// - The row source is called by the workers at once, each for its own
//   band's rows.
// - A worker's compressor, sink and row pointers belong to the thread that
//   runs it; when no thread started, the calling thread codes with the
//   first worker's.
struct ParallelJpegWriter::State {
    // The geometry.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int quality = 0;
    std::size_t rowBytes = 0;
    std::uint32_t bandRows = 0;
    std::uint32_t bandCount = 0;
    unsigned wantedWorkers = 0;
    std::uint32_t workerRowCapacity = 0;
    ScanCodes codes;
    const ParallelTestHooks* hooks = nullptr;

    // Made in start; band b lives in bands[b % slots].
    std::vector<std::unique_ptr<Band>> bands;
    std::uint32_t slots = 0;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;

    // The calling thread's.
    Master master;
    std::FILE* file = nullptr;
    std::unique_ptr<char[]> fileBuffer;
    std::uint32_t rowsIn = 0;
    std::uint32_t filling = 0;  // the band the rows go to
    std::uint32_t filled = 0;   // its rows so far
    bool streamOpen = false;    // started, neither finished nor abandoned
    bool streamFailed = false;  // writeRows or finish failed
    bool fileCreated = false;   // start created the file

    // The joining thread's.
    std::unique_ptr<StuffedWriter> writer;
    int joinDc[MAX_COMPS_IN_SCAN] = {};
    std::unique_ptr<std::uint64_t[]> firstWords;
    std::size_t firstCapacityWords = 0;
    BitString firstBits;

    // Guarded by the mutex. A wake-up is sent only to a thread that sleeps
    // (idleWorkers, callerWaiting): one that spins sees the hints.
    Mutex mutex;
    ConditionVariable workAvailable;
    ConditionVariable bandJoined;    // a place came free, or a band failed
    std::unique_ptr<Band*[]> queue;  // a ring of `slots` entries
    std::uint32_t queueHead = 0;
    std::uint32_t queueSize = 0;
    std::uint32_t submitted = 0;  // bands handed over
    std::uint32_t nextToJoin = 0;
    unsigned idleWorkers = 0;    // workers asleep, waiting for a band
    bool callerWaiting = false;  // the calling thread asleep, waiting for a join
    bool joining = false;        // a thread is joining bands
    bool workersStop = false;
    bool bandFailed = false;  // on a worker, or at its join
    // The rows come from `source`, read by the workers (writeFrom): each
    // claims the next band once its place is free.
    bool pulling = false;
    const RowSource* source = nullptr;
    std::uint32_t nextToClaim = 0;
    std::uint32_t bandsInFlight = 0;  // claimed and not yet back
    unsigned workersWaitingForPlace = 0;
    ConditionVariable placeFree;
    // The first band that failed, and whether it failed in its read.
    std::uint32_t firstFailedBand = ParallelTestHooks::kNoBand;
    bool readFailed = false;
    // Copies of queueSize and nextToJoin, stored under the mutex and read
    // without it by a thread that spins before it sleeps.
    std::atomic<std::uint32_t> queuedHint{0};
    std::atomic<std::uint32_t> joinedHint{0};
    std::atomic<bool> pullingHint{false};

    void chooseGeometry(const ParallelOptions& options);
    Status setUpWorkers();
    void allocateStream();
    void startThreads();
    void runWorker(Worker* worker);
    void pullBands(Worker* worker, std::unique_lock<Mutex>& lock);
    void noteFailure(std::uint32_t band, bool inRead);
    bool claim(std::uint32_t band);
    void beginBand(std::uint32_t band);
    void submit(Band& band);
    void bandCoded(Band& band, bool ok, std::unique_lock<Mutex>& lock);
    bool join(Band& band);
    void stopWorkers();
    void release();
};

void ParallelJpegWriter::State::chooseGeometry(const ParallelOptions& options) {
    rowBytes = std::size_t{width} * 3;
    bandRows = options.bandRows != 0 ? roundUpToMcuRows(options.bandRows) : defaultBandRows(width);
    if (bandRows > kWorkerRowCapacity) bandRows = defaultBandRows(width);
    workerRowCapacity = kWorkerRowCapacity;
    if (hooks != nullptr && hooks->workerRowCapacity != 0 && hooks->workerRowCapacity < kWorkerRowCapacity) {
        workerRowCapacity = hooks->workerRowCapacity / kMcuRowHeight * kMcuRowHeight;
    }
    if (workerRowCapacity < bandRows) workerRowCapacity = bandRows;
    bandCount = (height + bandRows - 1) / bandRows;
    const unsigned threadsWanted = options.threads < 1 ? 1 : options.threads;
    wantedWorkers = threadsWanted < bandCount ? threadsWanted : bandCount;
}

// A worker and a band each, for as many workers as get their memory, then
// kSpareBands more. kNoMemory when not even the first worker can be set up;
// another error of the library as it is.
Status ParallelJpegWriter::State::setUpWorkers() {
    const std::size_t mcus = std::size_t{master.compressor.get().MCUs_per_row} * (bandRows / kMcuRowHeight);
    const std::size_t capacityWords = (mcus * static_cast<std::size_t>(codes.blocksInMcu) * kMaxBitsPerBlock + 63) / 64;
    const auto addBand = [this, capacityWords] {
        std::unique_ptr<Band> band(new Band());
        band->pixels.reset(new std::uint8_t[bandRows * rowBytes]);
        // The worst case, so a worker never allocates; the pages a band
        // does not fill are never touched.
        band->capacityWords = capacityWords;
        band->words.reset(new std::uint64_t[capacityWords]);
        bands.push_back(std::move(band));
    };
    // A worker with its compressor started; null, *status kNoMemory or
    // another error of the library, when that fails.
    const auto newWorker = [this](Status* status) {
        std::unique_ptr<Worker> worker(new Worker());
        worker->rowCapacity = workerRowCapacity;
        worker->codes = &codes;
        worker->hooks = hooks;
        worker->rowPointers.reset(new JSAMPROW[bandRows]);
        *status = startWorker(worker.get(), width, quality);
        if (*status != kOk) worker.reset();
        return worker;
    };
    const unsigned withMemory = hooks != nullptr ? hooks->workersWithMemory : ~0u;
    bands.reserve(wantedWorkers + kSpareBands);
    workers.reserve(wantedWorkers);
    Status status = kOk;
    try {
        while (workers.size() < wantedWorkers && workers.size() < withMemory) {
            std::unique_ptr<Worker> worker = newWorker(&status);
            if (status == kNoMemory) break;
            if (status != kOk) return status;
            addBand();
            workers.push_back(std::move(worker));
        }
        while (!workers.empty() && bands.size() < workers.size() + kSpareBands && bands.size() < bandCount) addBand();
    } catch (const std::bad_alloc&) {
        // Fewer workers, or fewer spare bands.
    }
    return workers.empty() ? kNoMemory : kOk;
}

// The queue, and what the joining thread needs to put the bands into the
// file.
void ParallelJpegWriter::State::allocateStream() {
    firstCapacityWords = (static_cast<std::size_t>(codes.blocksInMcu) * kMaxBitsPerBlock + 63) / 64;
    firstWords.reset(new std::uint64_t[firstCapacityWords]);
    slots = static_cast<std::uint32_t>(bands.size());
    queue.reset(new Band*[slots]);
    fileBuffer.reset(new char[kOutputBufferSize]);
    writer.reset(new StuffedWriter());
    threads.reserve(workers.size());
}

// A thread for each worker, as many as start (fewer workers otherwise).
void ParallelJpegWriter::State::startThreads() {
    const unsigned startable = hooks != nullptr ? hooks->threadsThatStart : ~0u;
    for (std::size_t i = 0; i < workers.size() && i < startable; ++i) {
        Worker* worker = workers[i].get();
        try {
            threads.emplace_back([this, worker] { runWorker(worker); });
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;  // no memory for the thread's start
        }
    }
}

void ParallelJpegWriter::State::runWorker(Worker* worker) {
    std::unique_lock<Mutex> lock(mutex);
    for (;;) {
        if (!workersStop && queueSize == 0 && !pulling) {
            lock.unlock();
            spinBriefly([this] {
                return queuedHint.load(std::memory_order_acquire) > 0 || pullingHint.load(std::memory_order_acquire);
            });
            lock.lock();
        }
        ++idleWorkers;
        workAvailable.wait(lock, [this] { return workersStop || queueSize > 0 || pulling; });
        --idleWorkers;
        if (workersStop) return;
        if (pulling) {
            pullBands(worker, lock);
            return;
        }
        Band* band = queue[queueHead];
        queueHead = (queueHead + 1) % slots;
        queuedHint.store(--queueSize, std::memory_order_release);
        lock.unlock();
        // Nothing thrown may leave the thread: a failure is handed over as
        // a failed band.
        bool ok = false;
        try {
            ok = compressBand(worker, band, rowBytes);
        } catch (...) {
            ok = false;
        }
        lock.lock();
        bandCoded(*band, ok, lock);
    }
}

// The worker's part of writeFrom, under the lock: claims the next band as
// soon as its place is free, reads and codes it, and joins what is ready,
// until every band is claimed or one failed.
void ParallelJpegWriter::State::pullBands(Worker* worker, std::unique_lock<Mutex>& lock) {
    for (;;) {
        if (bandFailed || workersStop || nextToClaim == bandCount) return;
        Band& band = *bands[nextToClaim % slots];
        if (band.stage != Stage::kFree) {
            // The band that holds the place is joined soon: its turn came
            // or it is being coded.
            const std::uint32_t joined = nextToJoin;
            lock.unlock();
            spinBriefly([this, joined] { return joinedHint.load(std::memory_order_acquire) != joined; });
            lock.lock();
            if (nextToJoin != joined || bandFailed || workersStop) continue;
            ++workersWaitingForPlace;
            placeFree.wait(lock);
            --workersWaitingForPlace;
            continue;
        }
        const std::uint32_t index = nextToClaim++;
        band.stage = Stage::kFilling;
        band.index = index;
        const std::uint32_t first = index * bandRows;
        band.rows = height - first < bandRows ? height - first : bandRows;
        ++submitted;
        ++bandsInFlight;
        lock.unlock();
        // Nothing thrown may leave the thread: a failure is handed over as
        // a failed band.
        bool read = false;
        bool ok = false;
        try {
            read = source->read(first, band.rows, band.pixels.get());
            if (read) {
                source->rowsRead(first, band.rows, band.pixels.get());
                ok = compressBand(worker, &band, rowBytes);
            }
        } catch (...) {
            ok = false;
        }
        lock.lock();
        --bandsInFlight;
        if (!ok) noteFailure(index, !read);
        bandCoded(band, ok, lock);
    }
}

// Keeps the first failing band's cause; under the lock.
void ParallelJpegWriter::State::noteFailure(std::uint32_t band, bool inRead) {
    if (firstFailedBand != ParallelTestHooks::kNoBand && firstFailedBand <= band) return;
    firstFailedBand = band;
    readFailed = inRead;
}

// Hands a full band to the workers, or codes it here when none started.
void ParallelJpegWriter::State::submit(Band& band) {
    if (threads.empty()) {
        const bool ok = compressBand(workers[0].get(), &band, rowBytes);
        std::unique_lock<Mutex> lock(mutex);
        ++submitted;
        bandCoded(band, ok, lock);
        return;
    }
    bool wake = false;
    {
        std::lock_guard<Mutex> lock(mutex);
        band.stage = Stage::kQueued;
        queue[(queueHead + queueSize) % slots] = &band;
        queuedHint.store(++queueSize, std::memory_order_release);
        ++submitted;
        // A busy worker looks at the queue before it waits again: only an
        // idle one needs the wake-up, which is what costs.
        wake = idleWorkers > 0;
    }
    if (wake) workAvailable.notify_one();
}

// Takes a coded (or failed) band back, under the lock, and joins in order
// every band that is ready, unless another thread is joining already: that
// one sees this band too before it stops.
void ParallelJpegWriter::State::bandCoded(Band& band, bool ok, std::unique_lock<Mutex>& lock) {
    band.stage = ok ? Stage::kDone : Stage::kFailed;
    if (!ok) bandFailed = true;
    if (!joining) {
        joining = true;
        while (!bandFailed && nextToJoin < submitted) {
            Band& next = *bands[nextToJoin % slots];
            if (next.stage != Stage::kDone) break;
            lock.unlock();
            const bool joined = join(next);
            lock.lock();
            if (!joined) {
                noteFailure(next.index, false);
                bandFailed = true;
                break;
            }
            next.stage = Stage::kFree;
            joinedHint.store(++nextToJoin, std::memory_order_release);
            // A writeFrom waits for the last band only.
            if (callerWaiting && (!pulling || nextToJoin == bandCount)) bandJoined.notify_one();
            if (workersWaitingForPlace > 0) placeFree.notify_one();
        }
        joining = false;
    }
    if (bandFailed) {
        bandJoined.notify_one();
        placeFree.notify_all();
    }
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

// Makes band number `index` the one being filled, once the band that had
// its place is joined. False once anything failed.
bool ParallelJpegWriter::State::claim(std::uint32_t index) {
    Band& band = *bands[index % slots];
    std::unique_lock<Mutex> lock(mutex);
    for (;;) {
        if (bandFailed) return false;
        if (band.stage == Stage::kFree) break;
        const std::uint32_t joined = nextToJoin;
        lock.unlock();
        spinBriefly([this, joined] { return joinedHint.load(std::memory_order_acquire) != joined; });
        lock.lock();
        if (nextToJoin != joined || bandFailed) continue;
        callerWaiting = true;
        bandJoined.wait(lock);
        callerWaiting = false;
    }
    beginBand(index);
    return true;
}

// Band number `index` in its free place, to be filled; under the lock
// once threads run.
void ParallelJpegWriter::State::beginBand(std::uint32_t index) {
    Band& band = *bands[index % slots];
    band.stage = Stage::kFilling;
    band.index = index;
    const std::uint32_t first = index * bandRows;
    band.rows = height - first < bandRows ? height - first : bandRows;
    filling = index;
    filled = 0;
}

void ParallelJpegWriter::State::stopWorkers() {
    {
        std::lock_guard<Mutex> lock(mutex);
        workersStop = true;
    }
    workAvailable.notify_all();
    placeFree.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
}

// Joins the workers, releases every compressor and closes the file.
void ParallelJpegWriter::State::release() {
    stopWorkers();
    for (std::unique_ptr<Worker>& worker : workers) worker->compressor.destroy();
    master.compressor.destroy();
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    streamOpen = false;
}

ParallelJpegWriter::ParallelJpegWriter(const ParallelOptions& options) : options_(options) {}

ParallelJpegWriter::~ParallelJpegWriter() { abandon(); }

Status ParallelJpegWriter::start(const char* path, std::uint32_t width, std::uint32_t height, int quality,
                                 const Platform& platform) {
    abandon();
    state_.reset(new State());
    State& s = *state_;
    s.width = width;
    s.height = height;
    s.quality = quality;
    s.hooks = options_.hooks;
    s.chooseGeometry(options_);

    // Everything that takes memory comes before the file, so that a set-up
    // short of it leaves nothing behind for the single compressor to meet.
    Status status = startMaster(&s.master, width, height, quality, &s.codes);
    if (status == kOk) status = s.setUpWorkers();
    if (status == kOk) s.allocateStream();
    if (status == kOk) {
        s.file = platform.createTemporaryFile(path);
        s.fileCreated = s.file != nullptr;
        if (s.file == nullptr) status = kFileError;
    }
    if (status != kOk) {
        s.release();
        return status;
    }
    std::setvbuf(s.file, s.fileBuffer.get(), _IOFBF, kOutputBufferSize);
    s.master.sink.file = s.file;
    s.writer->setFile(s.file);
    // The markers and tables do not depend on the pixels: any row makes
    // libjpeg write them.
    std::uint8_t* anyRow = s.bands[0]->pixels.get();
    std::memset(anyRow, 0, s.rowBytes);
    if (!writeHeaders(&s.master, anyRow)) {
        s.release();
        return kJpegOrSystem;
    }
    s.streamOpen = true;
    s.beginBand(0);
    s.startThreads();
    return kOk;
}

std::uint32_t ParallelJpegWriter::writeRows(const std::uint8_t* rows, std::uint32_t rowCount, std::uint32_t stride) {
    if (rows == nullptr || !state_ || !state_->streamOpen) return 0;
    State& s = *state_;
    std::uint32_t accepted = 0;
    for (std::uint32_t i = 0; i < rowCount; ++i) {
        const std::uint8_t* row = rows + std::size_t{i} * stride;
        accepted = 0;
        if (s.rowsIn >= s.height || s.pulling) continue;
        Band& band = *s.bands[s.filling % s.bands.size()];
        std::memcpy(band.pixels.get() + s.filled * s.rowBytes, row, s.rowBytes);
        ++s.rowsIn;
        accepted = 1;
        if (++s.filled < band.rows) continue;
        s.submit(band);
        if (s.filling + 1 < s.bandCount && !s.claim(s.filling + 1)) {
            s.streamFailed = true;
            s.release();
            return 0;
        }
    }
    return accepted;
}

RowsWritten ParallelJpegWriter::writeFrom(const RowSource& source) {
    if (!state_ || !state_->streamOpen || state_->rowsIn != 0) return RowsWritten::kWriterFailed;
    State& s = *state_;
    bool failed = false;
    bool inRead = false;
    {
        std::unique_lock<Mutex> lock(s.mutex);
        // The band start() made ready to be filled is claimed again.
        s.bands[0]->stage = Stage::kFree;
        s.source = &source;
        s.pulling = true;
        s.pullingHint.store(true, std::memory_order_release);
        if (s.threads.empty()) {
            // No thread started: this one reads and codes every band.
            s.pullBands(s.workers[0].get(), lock);
        } else {
            if (s.idleWorkers > 0) {
                lock.unlock();
                s.workAvailable.notify_all();
                lock.lock();
            }
            s.callerWaiting = true;
            // After a failure, until every band claimed before it is back:
            // the first failing band's cause is the one told.
            s.bandJoined.wait(lock, [&s] {
                return (s.bandFailed && s.bandsInFlight == 0 && !s.joining) ||
                       (s.nextToJoin == s.bandCount && !s.joining);
            });
            s.callerWaiting = false;
        }
        failed = s.bandFailed;
        inRead = s.readFailed;
    }
    if (!failed) {
        s.rowsIn = s.height;
        return RowsWritten::kAll;
    }
    if (!inRead) s.streamFailed = true;
    s.release();
    return inRead ? RowsWritten::kReadFailed : RowsWritten::kWriterFailed;
}

bool ParallelJpegWriter::finish() {
    if (!state_) return false;
    State& s = *state_;
    if (!s.streamOpen) return !s.streamFailed && s.file != nullptr;
    bool ok = s.rowsIn == s.height;
    if (ok) {
        // The workers join the bands; once the last is joined, the file and
        // its writer are this thread's again.
        std::unique_lock<Mutex> lock(s.mutex);
        s.callerWaiting = true;
        s.bandJoined.wait(lock, [&s] { return s.bandFailed || (s.nextToJoin == s.bandCount && !s.joining); });
        s.callerWaiting = false;
        ok = !s.bandFailed;
    }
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
    s.streamFailed = !ok;
    return ok;
}

bool ParallelJpegWriter::createdFile() const { return state_ && state_->fileCreated; }

std::FILE* ParallelJpegWriter::file() const { return state_ && !state_->streamOpen ? state_->file : nullptr; }

bool ParallelJpegWriter::failed() const { return state_ && state_->streamFailed; }

void ParallelJpegWriter::abandon() {
    if (!state_) return;
    state_->release();
}

}  // namespace tavin
