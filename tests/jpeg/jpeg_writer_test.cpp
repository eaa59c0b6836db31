/*
 * Checks the two JPEG writers, one fed row by row and one handed the whole image, by decoding
 * their files with libjpeg and by walking the marker bytes directly. decode runs the library in
 * two guarded steps and copies what it finds into a plain Decoded, and expectWellFormed compares
 * that with the source image. The stream tests follow one order of calls: start, rows, finish,
 * then reading back, with failure or abandoning possible on the way. Counts of open descriptors
 * taken before and after show when a file is closed.
 */
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <io.h>
#elif defined(__linux__)
#include <dirent.h>
#endif

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "jpeg/jpeg_file_writer.h"
#include "jpeg/jpeg_stream_writer.h"
#include "support/test_support.h"

namespace tavin {
namespace {

using test::readFile;
using test::RgbImage;
using test::ScratchDir;

// Independent decoding by libjpeg, with the same kind of guard as the
// writers: the error routine jumps back into a function without C++ objects.
struct DecodeError {
    // Has to stay the first member: libjpeg holds only a pointer to this part, and decodeFailed
    // casts that pointer back to the whole DecodeError.
    jpeg_error_mgr manager;
    // Set anew by each guarded function, since a jump is valid only while the function that called
    // setjmp is still running.
    std::jmp_buf jump;
};

// Lives in decode's frame, outside the guarded functions, so it survives a jump. The decompressor
// points at the error member beside it, so a job must not be copied or moved once decoding has
// started.
struct DecodeJob {
    jpeg_decompress_struct decompressor;
    DecodeError error;
};

// libjpeg does not expect error_exit to return, so this leaves by jumping to the latest setjmp,
// which makes the guarded function return false.
[[noreturn]] void decodeFailed(j_common_ptr decompressor) {
    std::longjmp(reinterpret_cast<DecodeError*>(decompressor->err)->jump, 1);
}

// Reads the header and starts decompression, leaving the job ready for decodeRows. On false the
// decompressor may be half set up, and destroying it is still the caller's task.
bool startDecoding(DecodeJob* job, const std::uint8_t* data, std::size_t size) {
    job->decompressor.err = jpeg_std_error(&job->error.manager);
    // Comes after jpeg_std_error, which fills in every handler and would put back the default that
    // ends the process.
    job->error.manager.error_exit = decodeFailed;
    // Has to precede the first library call that can fail, or decodeFailed would jump through an
    // unset buffer.
    if (setjmp(job->error.jump)) return false;
    jpeg_create_decompress(&job->decompressor);
    // The library keeps this pointer instead of copying the bytes, so data must stay alive until
    // decodeRows is done.
    jpeg_mem_src(&job->decompressor, data, static_cast<unsigned long>(size));
    jpeg_read_header(&job->decompressor, TRUE);
    // Reading the header sets the default output colour space, so the choice goes between that
    // call and the start. RGB output also fixes three bytes per pixel, which the buffer size and
    // row offsets rely on.
    job->decompressor.out_color_space = JCS_RGB;
    jpeg_start_decompress(&job->decompressor);
    return true;
}

// Needs a job that startDecoding accepted and room for output_width x output_height x 3 bytes at
// pixels. After a failure the rows already decoded stay in the buffer.
bool decodeRows(DecodeJob* job, std::uint8_t* pixels) {
    // The jump set in startDecoding died when that function returned, so this one needs its own.
    if (setjmp(job->error.jump)) return false;
    jpeg_decompress_struct& d = job->decompressor;
    while (d.output_scanline < d.output_height) {
        // output_scanline advances with each row read and so gives the place of the next one: at
        // width 37, row 2 starts at byte 2 x 37 x 3 = 222.
        JSAMPROW row = pixels + std::size_t{d.output_scanline} * d.output_width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    // A library error here also jumps back, so true means that the end of the image was processed
    // too.
    jpeg_finish_decompress(&d);
    return true;
}

// Holds copies only, so it outlives the decompressor. The header fields can be filled in while ok
// is false, when the header was readable but the rows were not.
struct Decoded {
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
    int hSampling[3] = {};
    int vSampling[3] = {};
    int quantTable[3] = {};
    bool sawJfif = false;
    bool progressive = false;
    std::vector<int> quant[4];  // natural order; empty when absent
    std::vector<std::uint8_t> pixels;
};

Decoded decode(const std::vector<std::uint8_t>& bytes) {
    Decoded out;
    // Zeroed, so the destroy call at the end is valid even when starting failed early.
    DecodeJob job{};
    if (startDecoding(&job, bytes.data(), bytes.size())) {
        const jpeg_decompress_struct& d = job.decompressor;
        out.width = d.image_width;
        out.height = d.image_height;
        out.components = d.num_components;
        for (int i = 0; i < d.num_components && i < 3; ++i) {
            out.hSampling[i] = d.comp_info[i].h_samp_factor;
            out.vSampling[i] = d.comp_info[i].v_samp_factor;
            out.quantTable[i] = d.comp_info[i].quant_tbl_no;
        }
        out.sawJfif = d.saw_JFIF_marker != 0;
        out.progressive = d.progressive_mode != 0;
        // The tables belong to the decompressor and go with it, so they are copied before it is
        // destroyed. An unused slot is a null pointer and leaves its vector empty.
        for (int t = 0; t < 4; ++t) {
            if (d.quant_tbl_ptrs[t] == nullptr) continue;
            for (int k = 0; k < DCTSIZE2; ++k) out.quant[t].push_back(d.quant_tbl_ptrs[t]->quantval[k]);
        }
        // The buffer is sized here and passed as a raw pointer, because a longjmp out of
        // decodeRows must not skip the destructor of a C++ object.
        out.pixels.resize(std::size_t{d.output_width} * d.output_height * 3);
        out.ok = decodeRows(&job, out.pixels.data());
    }
    // Runs on success and on failure of either step, as both guarded functions return here instead
    // of cleaning up.
    jpeg_destroy_decompress(&job.decompressor);
    return out;
}

// The marker codes from SOI up to and including SOS.
std::vector<int> headerMarkers(const std::vector<std::uint8_t>& bytes) {
    std::vector<int> markers;
    std::size_t at = 0;
    // Every segment must begin with 0xFF where the previous one ended, so a wrong length field
    // ends the walk early and leaves something other than SOS last.
    while (at + 1 < bytes.size() && bytes[at] == 0xFF) {
        const int code = bytes[at + 1];
        markers.push_back(code);
        // SOI stands alone, with no length field to skip.
        if (code == 0xD8) {
            at += 2;
            continue;
        }
        // Entropy-coded data follows the SOS segment, where this walk would no longer make sense.
        if (code == 0xDA || at + 3 >= bytes.size()) break;
        // The length counts its own two bytes but not the marker's. For FF DB 00 43 it is 67, so
        // the next marker is 69 bytes on.
        at += 2 + (std::size_t{bytes[at + 2]} << 8 | bytes[at + 3]);
    }
    return markers;
}

// Peak signal-to-noise ratio in decibels over all channel bytes. Unequal sizes or empty input give
// 0, which fails any positive threshold, and identical data gives 99 instead of a division by
// zero. A mean squared error of 65.025 gives 10 x log10(65025 / 65.025) = 30.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Open file descriptors, to see that every path out of a writer closes its
// file.
int openFiles() {
    int count = 0;
#if defined(_WIN32)
    // The C runtime's descriptors: each open stream holds one.
    for (int fd = 0; fd < 2048; ++fd) {
        if (::_get_osfhandle(fd) != -1) ++count;
    }
#elif defined(__linux__)
    // Linux lists the process's descriptors in /proc.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
#else
#error "openFiles needs Linux's /proc or the Windows C runtime"
#endif
    // On Linux the count includes the entries "." and ".." and the descriptor of the listing
    // itself. These are the same in each call, so only the difference between two calls means
    // anything.
    return count;
}

const Platform& platform() { return systemPlatform(); }

// The one-shot writer into a file of its own at path.
Status writeJpegFileAt(const std::string& path, const RgbImage& image, int quality) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return kFileError;
    // The writer borrows the open stream, which is closed below whatever the status. The result of
    // fclose is not looked at, so a write error shows only if writeJpegFile itself reports it.
    const Status status = writeJpegFile(file, image.pixels.data(), image.width, image.height, quality);
    std::fclose(file);
    return status;
}

std::uint32_t stride(const RgbImage& image) { return image.width * 3; }

// Feeds the image one row per call and returns the file's bytes. They are read while the writer
// still exists, so finish must already have pushed everything out to the file.
std::vector<std::uint8_t> streamImage(const std::string& path, const RgbImage& image, int quality) {
    std::unique_ptr<JpegStreamWriter> writer;
    EXPECT_EQ(startJpegStreamWriter(&writer, path.c_str(), image.width, image.height, quality, platform()), kOk);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        EXPECT_EQ(writer->writeRows(image.row(y), 1, stride(image)), 1u) << "row " << y;
    }
    EXPECT_TRUE(writer->finish());
    EXPECT_FALSE(writer->failed());
    return readFile(path);
}

// The ASSERT macros leave only this function, so a caller carries on after a fatal failure here.
void expectWellFormed(const std::vector<std::uint8_t>& bytes, const RgbImage& image) {
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    // A quantization table directly after SOI means that no JFIF or other application segment
    // comes first.
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[3], 0xDB);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
    EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);

    const std::vector<int> markers = headerMarkers(bytes);
    int frames = 0;
    for (int code : markers) {
        EXPECT_FALSE(code >= 0xE0 && code <= 0xEF) << "application segment " << code;
        // The codes C1 to CF are the other frame types, apart from C4 (Huffman tables), C8
        // (reserved) and CC (arithmetic conditioning).
        EXPECT_FALSE(code >= 0xC1 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC)
            << "frame other than baseline: " << code;
        frames += code == 0xC0;
    }
    EXPECT_EQ(frames, 1);
    ASSERT_FALSE(markers.empty());
    // Reaching SOS shows that the length of each header segment led exactly to the next marker.
    EXPECT_EQ(markers.back(), 0xDA);

    const Decoded d = decode(bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, image.width);
    EXPECT_EQ(d.height, image.height);
    ASSERT_EQ(d.components, 3);
    EXPECT_FALSE(d.sawJfif);
    EXPECT_FALSE(d.progressive);
    // 4:2:2 sampling: luma has twice the horizontal resolution of chroma, which makes the coded
    // unit 16 x 8 pixels.
    const int hSampling[] = {2, 1, 1};
    const int vSampling[] = {1, 1, 1};
    const int tables[] = {0, 1, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d.hSampling[i], hSampling[i]) << "component " << i;
        EXPECT_EQ(d.vSampling[i], vSampling[i]) << "component " << i;
        EXPECT_EQ(d.quantTable[i], tables[i]) << "component " << i;
    }
    // One table for luma and one shared by both chroma components, with the other two slots never
    // defined.
    EXPECT_FALSE(d.quant[0].empty());
    EXPECT_FALSE(d.quant[1].empty());
    EXPECT_TRUE(d.quant[2].empty());
    EXPECT_TRUE(d.quant[3].empty());
    // A row-order, stride or channel fault drops this far below.
    EXPECT_GT(psnr(d.pixels, image.pixels), 30.0);
}

struct ImageCase {
    std::uint32_t width;
    std::uint32_t height;
    int quality;
};

const ImageCase kImageCases[] = {
    {1, 1, 75},      // the library pads the coded unit
    {37, 23, 90},    // neither side a multiple of the 16 x 8 unit
    {160, 107, 75},  // a thumbnail
    {300, 200, 85},
};

// Only the streamed file is decoded and examined; the one-shot file is covered by being byte for
// byte equal to it.
TEST(JpegWriters, StreamAndOneShotWriteTheSameWellFormedFile) {
    for (const ImageCase& c : kImageCases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " q" << c.quality);
        ScratchDir dir;
        const RgbImage image = RgbImage::pattern(c.width, c.height);
        const std::vector<std::uint8_t> streamed = streamImage(dir.file("stream.jpg"), image, c.quality);
        expectWellFormed(streamed, image);

        const std::string oneShotPath = dir.file("oneshot.jpg");
        ASSERT_EQ(writeJpegFileAt(oneShotPath, image, c.quality), kOk);
        EXPECT_TRUE(readFile(oneShotPath) == streamed);
    }
}

std::vector<int> filled(int value) { return std::vector<int>(DCTSIZE2, value); }

// libjpeg scales each entry by 5000 / quality percent below 50 and by 200 - 2 x quality percent
// from there on. Quality 50 gives 100 percent, the tables as they stand. Quality 100 gives 0
// percent, and each zero is raised to 1. Quality 1 gives 5000 percent, so even the smallest entry,
// 10, becomes 500 and is capped at 255.
TEST(JpegWriters, QualityScalesTheStandardTables) {
    // In natural order, row by row, to match Decoded::quant; the file itself stores the tables in
    // zigzag order.
    const std::vector<int> annexK1 = {
        16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
    };
    const std::vector<int> annexK2 = {
        17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
        24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    };
    struct Case {
        int quality;
        std::vector<int> luma;
        std::vector<int> chroma;
    };
    // Below quality 1 counts as 1, and baseline caps every quantizer at 255.
    const Case cases[] = {
        {50, annexK1, annexK2},
        {100, filled(1), filled(1)},
        {1, filled(255), filled(255)},
        {0, filled(255), filled(255)},
    };
    // Exactly one coded unit, which is enough because the tables depend on the quality and not on
    // the pixels.
    const RgbImage image = RgbImage::pattern(16, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality);
        ScratchDir dir;
        const Decoded d = decode(streamImage(dir.file("q.jpg"), image, c.quality));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.quant[0], c.luma);
        EXPECT_EQ(d.quant[1], c.chroma);
    }
}

TEST(JpegStreamWriter, StartRefusals) {
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        bool missingDirectory;
        Status status;
        bool fileCreated;
    };
    // Zero sizes and an unusable path are refused before a file exists. A side of 65501 is one
    // more than libjpeg's limit of 65500, and that refusal leaves a created file behind.
    const Case cases[] = {
        {"zero width", 0, 10, false, kInvalidArgument, false},
        {"zero height", 10, 0, false, kInvalidArgument, false},
        {"zero both", 0, 0, false, kInvalidArgument, false},
        {"missing directory", 10, 10, true, kFileError, false},
        {"too wide", 65501, 1, false, kJpegOrSystem, true},
        {"too high", 1, 65501, false, kJpegOrSystem, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = c.missingDirectory ? dir.file("missing/out.jpg") : dir.file("out.jpg");
        const int filesBefore = openFiles();
        std::unique_ptr<JpegStreamWriter> writer;
        EXPECT_EQ(startJpegStreamWriter(&writer, path.c_str(), c.width, c.height, 75, platform()), c.status);
        // The writer object still exists here, so the refusal itself must have closed the file,
        // not the destructor.
        EXPECT_EQ(openFiles(), filesBefore);
        EXPECT_EQ(test::fileExists(path), c.fileCreated);
        // The writer is set even when starting is refused, so the caller can ask whether a file
        // was left behind.
        EXPECT_EQ(writer->createdFile(), c.fileCreated);
        const std::uint8_t row[3] = {1, 2, 3};
        EXPECT_EQ(writer->writeRows(row, 1, 3), 0u);
    }
}

TEST(JpegStreamWriter, RowCallsThatAddNothing) {
    ScratchDir dir;
    const std::string path = dir.file("out.jpg");
    const RgbImage image = RgbImage::pattern(40, 12);
    std::unique_ptr<JpegStreamWriter> writer;
    ASSERT_EQ(startJpegStreamWriter(&writer, path.c_str(), image.width, image.height, 90, platform()), kOk);
    // Neither null pixels nor a count of zero may use up a row or mark the writer as failed. Had
    // one of them counted, the last of the 12 real rows below would be past the height and return
    // 0.
    EXPECT_EQ(writer->writeRows(nullptr, 1, stride(image)), 0u);
    EXPECT_EQ(writer->writeRows(image.row(0), 0, stride(image)), 0u);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        ASSERT_EQ(writer->writeRows(image.row(y), 1, stride(image)), 1u) << "row " << y;
    }
    // Past the height the library drops the row with a warning.
    EXPECT_EQ(writer->writeRows(image.row(0), 1, stride(image)), 0u);
    EXPECT_FALSE(writer->failed());
    EXPECT_TRUE(writer->finish());
    EXPECT_FALSE(writer->failed());
    expectWellFormed(readFile(path), image);
}

TEST(JpegStreamWriter, SeveralRowsInOneCallFollowTheStride) {
    ScratchDir dir;
    const std::string path = dir.file("out.jpg");
    const RgbImage image = RgbImage::pattern(33, 17);
    // 33 x 3 + 5 = 104 bytes from one row to the next. A writer that ignored the stride would
    // drift by 5 bytes with each row, and the comparison with the source would show it.
    const std::uint32_t padded = stride(image) + 5;
    std::vector<std::uint8_t> rows(std::size_t{padded} * image.height, 0);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::copy(image.row(y), image.row(y) + stride(image), rows.begin() + std::ptrdiff_t{padded} * y);
    }
    std::unique_ptr<JpegStreamWriter> writer;
    ASSERT_EQ(startJpegStreamWriter(&writer, path.c_str(), image.width, image.height, 90, platform()), kOk);
    // The result is 1 although 17 rows go in, so it tells success and is not a count of rows.
    EXPECT_EQ(writer->writeRows(rows.data(), image.height, padded), 1u);
    EXPECT_TRUE(writer->finish());
    EXPECT_FALSE(writer->failed());
    expectWellFormed(readFile(path), image);
}

TEST(JpegStreamWriter, TooFewRowsFailsOnFinish) {
    ScratchDir dir;
    const std::string path = dir.file("out.jpg");
    const RgbImage image = RgbImage::pattern(40, 12);
    const int filesBefore = openFiles();
    std::unique_ptr<JpegStreamWriter> writer;
    ASSERT_EQ(startJpegStreamWriter(&writer, path.c_str(), image.width, image.height, 75, platform()), kOk);
    // Stops after 11 of the 12 rows. Nothing is wrong until finish, where libjpeg refuses to
    // complete an image with rows missing.
    for (std::uint32_t y = 0; y + 1 < image.height; ++y) writer->writeRows(image.row(y), 1, stride(image));
    EXPECT_FALSE(writer->failed());
    EXPECT_FALSE(writer->finish());
    EXPECT_TRUE(writer->failed());
    // The failed finish closes the file at once, while the writer is still alive.
    EXPECT_EQ(openFiles(), filesBefore);
    // Once failed, the writer takes no more rows and finishing again is harmless.
    EXPECT_EQ(writer->writeRows(image.row(0), 1, stride(image)), 0u);
    EXPECT_FALSE(writer->finish());
    // Abandoning after a failure is allowed and does not clear the failed state.
    writer->abandon();
    EXPECT_TRUE(writer->failed());
}

// The finished file is read back through the writer's own stream, so it
// stays open until the writer goes.
TEST(JpegStreamWriter, FinishedFileStaysOpenForReadingBack) {
    ScratchDir dir;
    const RgbImage image = RgbImage::pattern(40, 12);
    const int filesBefore = openFiles();
    {
        std::unique_ptr<JpegStreamWriter> writer;
        ASSERT_EQ(startJpegStreamWriter(&writer, dir.file("a.jpg").c_str(), image.width, image.height, 75, platform()), kOk);
        EXPECT_EQ(writer->file(), nullptr) << "not before the stream is finished";
        for (std::uint32_t y = 0; y < image.height; ++y) writer->writeRows(image.row(y), 1, stride(image));
        EXPECT_TRUE(writer->finish());
        ASSERT_FALSE(writer->failed());
        ASSERT_NE(writer->file(), nullptr);
        std::uint64_t size = 0;
        // Writing left the stream at its end, so it has to be rewound before the fread; the size
        // reported here also sets how much is read.
        ASSERT_TRUE(platform().rewindForReading(writer->file(), &size));
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), writer->file()), bytes.size());
        // Reading by path through a second stream gives the same bytes, so nothing is still held
        // back in the writer's buffer.
        EXPECT_EQ(bytes, readFile(dir.file("a.jpg")));
        expectWellFormed(bytes, image);
        EXPECT_EQ(openFiles(), filesBefore + 1);
    }
    EXPECT_EQ(openFiles(), filesBefore);
}

TEST(JpegStreamWriter, AbandonAndDestructionCloseTheFile) {
    ScratchDir dir;
    const RgbImage image = RgbImage::pattern(40, 12);
    const int filesBefore = openFiles();
    {
        std::unique_ptr<JpegStreamWriter> writer;
        ASSERT_EQ(startJpegStreamWriter(&writer, dir.file("a.jpg").c_str(), image.width, image.height, 75, platform()), kOk);
        writer->writeRows(image.row(0), 1, stride(image));
        // Abandoning closes the file straight away but is not a failure. From then on rows are
        // refused, and a second abandon has no effect.
        writer->abandon();
        EXPECT_EQ(openFiles(), filesBefore);
        EXPECT_FALSE(writer->failed());
        EXPECT_EQ(writer->writeRows(image.row(1), 1, stride(image)), 0u);
        writer->abandon();
    }
    {
        std::unique_ptr<JpegStreamWriter> writer;
        ASSERT_EQ(startJpegStreamWriter(&writer, dir.file("b.jpg").c_str(), image.width, image.height, 75, platform()), kOk);
        // Neither finished nor abandoned: leaving the scope has to close the file through the
        // destructor.
        writer->writeRows(image.row(0), 1, stride(image));
    }
    EXPECT_EQ(openFiles(), filesBefore);
    // Both incomplete files remain on disk, as neither abandon nor the destructor removes them.
    EXPECT_TRUE(test::fileExists(dir.file("a.jpg")));
    EXPECT_TRUE(test::fileExists(dir.file("b.jpg")));
}

using test::FullDevicePlatform;
using test::kFullDevice;

TEST(JpegStreamWriter, FullDiskSetsFailed) {
    if (!test::fileExists(kFullDevice)) GTEST_SKIP() << "no " << kFullDevice;
    // The small image fits the library's output buffer and fails on
    // finishing; the large one outgrows the temporary file's 64 KiB stdio
    // buffer too, and fails while its rows are written.
    const RgbImage small = RgbImage::pattern(8, 8);
    const RgbImage large = RgbImage::pattern(1600, 1200);
    for (const RgbImage* image : {&small, &large}) {
        SCOPED_TRACE(testing::Message() << image->width << " x " << image->height);
        const int filesBefore = openFiles();
        std::unique_ptr<JpegStreamWriter> writer;
        const FullDevicePlatform full;
        ASSERT_EQ(startJpegStreamWriter(&writer, kFullDevice, image->width, image->height, 95, full), kOk);
        bool failedWhileWriting = false;
        for (std::uint32_t y = 0; y < image->height; ++y) {
            writer->writeRows(image->row(y), 1, stride(*image));
            // Accumulated over the rows, so it records a failure at any point before finish. The
            // loop goes on after one, which also exercises writeRows on a failed writer.
            failedWhileWriting = failedWhileWriting || writer->failed();
        }
        // Compares addresses to tell the two images apart: only the large one is expected to fail
        // before finish.
        EXPECT_EQ(failedWhileWriting, image == &large);
        EXPECT_FALSE(writer->finish());
        EXPECT_TRUE(writer->failed());
        EXPECT_EQ(openFiles(), filesBefore);
    }
}

TEST(WriteJpegFile, Refusals) {
    const RgbImage image = RgbImage::pattern(4, 4);
    // A full row of real pixels, 196503 bytes, so the width alone is the reason for the refusal.
    const std::vector<std::uint8_t> wide(std::size_t{65501} * 3, 0x80);
    struct Case {
        const char* name;
        const std::uint8_t* pixels;
        std::uint32_t width;
        std::uint32_t height;
        Status status;
    };
    const Case cases[] = {
        {"null pixels", nullptr, 4, 4, kInvalidArgument},
        {"zero width", image.pixels.data(), 0, 4, kInvalidArgument},
        {"zero height", image.pixels.data(), 4, 0, kInvalidArgument},
        {"too wide", wide.data(), 65501, 1, kJpegOrSystem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.file("t.jpg");
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(writeJpegFile(file, c.pixels, c.width, c.height, 75), c.status);
        // The file stays the caller's, open and with nothing in it.
        EXPECT_EQ(std::fclose(file), 0);
        // Holds for the refusal by libjpeg as well, so no header bytes may reach the file before
        // the size is checked.
        EXPECT_TRUE(readFile(path).empty());
    }
}

// A failed write must come back as kFileError and not as kJpegOrSystem, the status for images that
// libjpeg itself refuses.
TEST(WriteJpegFile, FullDiskIsAFileError) {
    if (!test::fileExists(kFullDevice)) GTEST_SKIP() << "no " << kFullDevice;
    const RgbImage image = RgbImage::pattern(160, 107);
    EXPECT_EQ(writeJpegFileAt(kFullDevice, image, 75), kFileError);
}

}  // namespace
}  // namespace tavin
