/*
 * Reads PBM, PGM, PPM and PAM images through libnetpbm and gives their rows as interleaved 16-bit
 * samples. Opening takes the global lock, reads the header and accepts only gray or RGB tuple
 * types, with or without alpha; readRow then decodes one row per call. The lock is held for the
 * reader's whole life, so a second open waits until the first reader is destroyed.
 */
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <netpbm/pam.h>
}

#include "image_reader.h"
#include "system.h"

namespace tavin_convert {

namespace {

// libnetpbm keeps its error jump and message routine in globals: one
// reader at a time, and they are set only while it holds this lock.
std::mutex netpbmLock;
// Points at the error string of the reader holding the lock, or is null when there is none.
std::string* netpbmError = nullptr;

void keepNetpbmError(const char* message) {
    if (netpbmError != nullptr && netpbmError->empty()) *netpbmError = message;
}
void dropNetpbmMessage(const char*) {}

class PnmReader : public ImageReader {
public:
    static std::unique_ptr<PnmReader> open(const std::string& path, PlainCopy* outcome);
    // The body runs before lock_ is released, so netpbmError is cleared while this reader still
    // owns the globals and never points at a destroyed string.
    ~PnmReader() override {
        if (row_ != nullptr) pnm_freepamrow(row_);
        if (file_ != nullptr) std::fclose(file_);
        netpbmError = nullptr;
    }
    bool readRow(std::uint16_t* samples) override;

private:
    PnmReader() : lock_(netpbmLock) {}
    bool readHeader();

    std::unique_lock<std::mutex> lock_;
    std::FILE* file_ = nullptr;
    struct pam pam_ {};
    // Allocated once with the header and reused for each row.
    tuple* row_ = nullptr;
};

bool PnmReader::readHeader() {
    // The jump buffer lives in this frame, so every way out unsets it. Without one set, libnetpbm
    // ends the process on an error.
    std::jmp_buf jump;
    if (setjmp(jump) != 0) {
        pm_setjmpbuf(nullptr);
        return false;
    }
    pm_setjmpbuf(&jump);
    // The size tells the library that the struct reaches as far as tuple_type, which open relies
    // on.
    pnm_readpaminit(file_, &pam_, PAM_STRUCT_SIZE(tuple_type));
    row_ = pnm_allocpamrow(&pam_);
    pm_setjmpbuf(nullptr);
    return true;
}

std::unique_ptr<PnmReader> PnmReader::open(const std::string& path, PlainCopy* outcome) {
    // These settings hold for the whole process, so they are made once, before the first reader.
    static std::once_flag started;
    std::call_once(started, [] {
        pm_init("tavin-convert", 0);
        pm_setusermessagefn(dropNetpbmMessage);
        pm_setusererrormsgfn(keepNetpbmError);
    });
    std::unique_ptr<PnmReader> reader(new PnmReader);
    netpbmError = &reader->error;
    reader->file_ = std::fopen(path.c_str(), "rb");
    if (reader->file_ == nullptr) {
        outcome->text = lastSystemError();
        return nullptr;
    }
    if (!reader->readHeader()) {
        outcome->text = reader->error;
        return nullptr;
    }
    const struct pam& pam = reader->pam_;
    const std::string type = pam.tuple_type;
    PixelFormat& format = reader->format;
    const bool gray = type == PAM_PBM_TUPLETYPE || type == PAM_PGM_TUPLETYPE || type == "BLACKANDWHITE_ALPHA" ||
                      type == "GRAYSCALE_ALPHA";
    const bool rgb = type == PAM_PPM_TUPLETYPE || type == "RGB_ALPHA";
    const bool alpha = type.size() > 6 && type.compare(type.size() - 6, 6, "_ALPHA") == 0;
    // GRAYSCALE_ALPHA must have 2 samples and RGB_ALPHA 4. A header whose depth disagrees with its
    // type is refused, so the format set below always matches the sample count readRow gives.
    const unsigned depth = (rgb ? 3u : 1u) + (alpha ? 1u : 0u);
    if ((!gray && !rgb) || pam.depth != depth) {
        outcome->result = PlainCopy::Result::Refused;
        outcome->text = "a PAM image of tuple type '" + type + "' with " + std::to_string(pam.depth) +
                        " samples per pixel; the tool reads GRAYSCALE, RGB, BLACKANDWHITE and their _ALPHA forms";
        return nullptr;
    }
    reader->description = "a PNM image";
    reader->readBy = "libnetpbm";
    reader->width = static_cast<std::uint32_t>(pam.width);
    reader->height = static_cast<std::uint32_t>(pam.height);
    format.model = rgb ? ColourModel::Rgb : ColourModel::Gray;
    format.maxValue = static_cast<std::uint32_t>(pam.maxval);
    format.alpha = alpha ? AlphaKind::Straight : AlphaKind::None;
    return reader;
}

bool PnmReader::readRow(std::uint16_t* samples) {
    std::jmp_buf jump;
    if (setjmp(jump) != 0) {
        pm_setjmpbuf(nullptr);
        return false;
    }
    pm_setjmpbuf(&jump);
    pnm_readpamrow(&pam_, row_);
    pm_setjmpbuf(nullptr);
    const unsigned depth = pam_.depth;
    for (std::uint32_t x = 0; x < width; ++x) {
        for (unsigned plane = 0; plane < depth; ++plane) {
            // With depth 4, plane 1 of pixel 2 lands at index 9. The format limits maxval to
            // 65535, so the cast loses nothing; samples are not scaled, and format.maxValue tells
            // their range.
            samples[std::size_t{x} * depth + plane] = static_cast<std::uint16_t>(row_[x][plane]);
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<ImageReader> openPnmReader(const std::string& path, PlainCopy* outcome) {
    return PnmReader::open(path, outcome);
}

}  // namespace tavin_convert
