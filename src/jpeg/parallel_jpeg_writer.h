// The main image compressed on several threads into exactly the bytes the
// single compressor of the sequential writer writes. The image is cut into
// bands of whole MCU rows that worker threads transform and code, and
// whichever worker finishes the band that is next in order joins it and the
// coded ones after it into the file. The rows come either from the calling
// thread, one at a time and in order (writeRows: it copies them into bands
// and hands the bands over), or from a RowSource that the workers read
// themselves (writeFrom: each claims the next band, reads its rows and codes
// them, so no row passes through the calling thread, which only waits).
//
// Why the bytes are the same:
// - The markers and tables are written by a libjpeg compressor set up
//   exactly as the sequential one; it is given the first row only, which is
//   when libjpeg writes everything up to the scan's data.
// - Each worker runs a libjpeg compressor with the same settings. With every
//   component sampled once vertically and no smoothing, libjpeg transforms
//   each MCU row from its own 8 source rows alone, so a band's quantised
//   blocks are those the sequential compressor hands its entropy stage. A
//   short last band is filled up with copies of its last row, which is what
//   libjpeg does at the bottom of the image.
// - The blocks are taken from the entropy stage and coded with the Huffman
//   tables libjpeg set up, with baseline coding, which leaves no choice: the
//   same blocks and predictors give the same bits. Only the DC differences
//   of a band's first MCU depend on the band before; that MCU is kept and
//   coded at the join, when the predictors are known.
// - The join puts the bit strings end to end, stuffs a 0x00 after every
//   0xFF byte, pads the end with 1-bits and writes EOI, as libjpeg does
//   without restart markers.
#pragma once

#include <cstdint>
#include <memory>

#include "common/status.h"
#include "jpeg/jpeg_stream_writer.h"
#include "platform/platform.h"

namespace tavin {

// For the tests only, through ParallelOptions::hooks (null otherwise): the
// failures and limits the writer is to meet.
struct ParallelTestHooks {
    static constexpr std::uint32_t kNoBand = 0xFFFFFFFFu;
    // A band whose coding fails as with a library error.
    std::uint32_t failingBand = kNoBand;
    // The rows a worker's compressor takes before it is set up again, which
    // allocates on the worker; 0: as many as libjpeg takes.
    std::uint32_t workerRowCapacity = 0;
    // How many workers' set-up gets its memory, and how many of their
    // threads start.
    unsigned workersWithMemory = ~0u;
    unsigned threadsThatStart = ~0u;
};

struct ParallelOptions {
    unsigned threads = 2;        // worker threads to start; at least 1
    std::uint32_t bandRows = 0;  // rows per band, rounded up to whole MCU rows; 0: chosen by width
    const ParallelTestHooks* hooks = nullptr;
};

// Rows per band when the options leave it open: whole MCU rows of about
// 256 KiB of pixels.
std::uint32_t defaultBandRows(std::uint32_t width);

// What one worker costs, set up for a width of W pixels with bands of R rows
// (R = defaultBandRows(W) by default: at least 8, and R x W x 3 about
// 256 KiB once W is at most 10,922):
// - its libjpeg compressor, about 19 x W bytes (the colour-converted and
//   downsampled rows of one MCU row) and some 20 KiB of tables and state;
// - one band: R x W x 3 bytes of pixels and room for the worst case of the
//   coded bits, R x W x 6.5 bytes, of which only what the coded band
//   takes (typically a tenth of the pixels' size) is ever touched;
// - R row pointers and about 5 KiB of the writer's own.
// For W = 65,500 that is about 1.3 MB of compressor and 5 MB of band
// (1.6 MB touched at most by the pixels). Four bands more than workers are
// kept; a worker whose set-up cannot get its memory is not used, and the
// ones set up before it do the work.
class ParallelJpegWriter final : public JpegStreamWriter {
public:
    explicit ParallelJpegWriter(const ParallelOptions& options);
    ~ParallelJpegWriter() override;  // abandons a writer that was started and not finished
    ParallelJpegWriter(const ParallelJpegWriter&) = delete;
    ParallelJpegWriter& operator=(const ParallelJpegWriter&) = delete;

    // The statuses of startJpegStreamWriter for a width and height that are
    // not 0. kNoMemory comes only before the file is created: then not even
    // one worker could be set up. A worker whose set-up cannot get memory,
    // or a thread that cannot start, means fewer workers; with no thread,
    // the calling thread codes each band itself.
    Status start(const char* path, std::uint32_t width, std::uint32_t height, int quality,
                 const Platform& platform);

    std::uint32_t writeRows(const std::uint8_t* rows, std::uint32_t rowCount, std::uint32_t stride) override;
    // The workers read the bands themselves, each its own rows, and join
    // them in order; the calling thread waits (or, when no thread started,
    // does it all).
    bool readsOwnRows() const override { return true; }
    RowsWritten writeFrom(const RowSource& source) override;
    bool finish() override;
    bool createdFile() const override;
    std::FILE* file() const override;
    bool failed() const override;
    void abandon() override;

private:
    struct State;
    ParallelOptions options_;
    std::unique_ptr<State> state_;
};

}  // namespace tavin
