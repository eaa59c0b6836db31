// The main image compressed on several threads into exactly the bytes the
// single compressor of JpegStreamWriter writes. Rows still arrive one at a
// time and in order; they are gathered into bands of whole MCU rows that
// worker threads transform and code, and the calling thread joins the coded
// bands into the file in order.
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
#include "platform/platform.h"

namespace tavin {

struct ParallelOptions {
    unsigned threads = 2;        // worker threads to start; at least 1
    std::uint32_t bandRows = 0;  // rows per band, rounded up to whole MCU rows; 0: chosen by width
    // For the tests: a band whose coding fails as with a library error, the
    // rows a worker's compressor takes before it is set up again (which
    // allocates on the worker), and how many threads manage to start.
    static constexpr std::uint32_t kNoBand = 0xFFFFFFFFu;
    std::uint32_t failingBand = kNoBand;
    std::uint32_t workerRowCapacity = 0;  // 0: as many as libjpeg takes
    unsigned threadsThatStart = ~0u;
};

// Rows per band when the options leave it open: whole MCU rows of about
// 256 KiB of pixels.
std::uint32_t defaultBandRows(std::uint32_t width);

class ParallelJpegWriter {
public:
    ParallelJpegWriter();
    ~ParallelJpegWriter();  // abandons a writer that was started and not finished
    ParallelJpegWriter(const ParallelJpegWriter&) = delete;
    ParallelJpegWriter& operator=(const ParallelJpegWriter&) = delete;

    // The statuses of JpegStreamWriter::start (width and height already
    // checked); workers started. A thread that cannot start means fewer
    // workers; with none, the calling thread codes each band itself.
    Status start(const char* path, std::uint32_t width, std::uint32_t height, int quality,
                 const Platform& platform, const ParallelOptions& options);

    // One row of width x 3 bytes. False once anything has failed (the
    // writer is then abandoned).
    bool writeRow(const std::uint8_t* row);

    // Waits for the last bands, completes the stream and flushes the file,
    // which stays open for reading back (file()), joins the workers. False
    // when anything failed (the file is then closed).
    bool finish();

    // The file of a finished stream, open until the writer is abandoned or
    // destroyed; null before a successful finish.
    std::FILE* file() const;

    // Stops and joins the workers, destroys the compressors, closes the file
    // (also that of a finished stream).
    void abandon();

    bool started() const;

    // Whether the last start created the file (closed again since, or not).
    bool createdFile() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavin
