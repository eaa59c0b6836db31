// The whole conversion through the exported functions, with the fuzzed bytes
// as the source TIFF. Any status may come back; what must hold afterwards:
// no crash or leak (the sanitizers), nothing left in the working directory
// after Tavin_Delete, no output file after a failure, and after success an
// output that libjpeg decodes and whose APP1 block libexif reads.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libexif/exif-data.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "jpeg/thumb_scaler.h"
#include "support/output_reader.h"
#include "tavin/tavin.h"

namespace {

using tavin::fuzz::fail;

constexpr std::uint32_t kBox = tavin::kThumbnailBox;

// The output sits beside the working directory, not in it, so that after Tavin_Delete anything
// found in work was left there by the library.
struct Paths {
    std::string work;
    std::string source;
    std::string output;
};

const Paths& paths() {
    // Built on the first input and kept for the whole process. Later inputs reuse the same names,
    // so mkdir runs once and an existing directory counts as a failure.
    static const Paths made = [] {
        const std::string& root = tavin::fuzz::scratchDirectory();
        Paths p{root + "/work", root + "/source.tif", root + "/out.jpg"};
        if (::mkdir(p.work.c_str(), 0700) != 0) fail("cannot make the working directory");
        return p;
    }();
    return made;
}

bool directoryIsEmpty(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) fail("the working directory has gone");
    bool empty = true;
    // An empty directory still lists "." and "..", so only other names count.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") empty = false;
    }
    ::closedir(dir);
    return empty;
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) fail("the output of a successful conversion cannot be read");
    std::uint8_t block[4096];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
    std::fclose(file);
    return bytes;
}

// Exif allows a pixel dimension as SHORT or LONG, so both are read, in the byte order the payload
// declares. The count is checked before the data is touched. No return follows the last line
// because fail does not come back.
std::uint32_t exifNumber(ExifData* exif, ExifIfd ifd, ExifTag tag) {
    ExifEntry* entry = exif_content_get_entry(exif->ifd[ifd], tag);
    if (entry == nullptr || entry->components != 1) fail("a pixel dimension is missing from the Exif IFD");
    const ExifByteOrder order = exif_data_get_byte_order(exif);
    if (entry->format == EXIF_FORMAT_SHORT) return exif_get_short(entry->data, order);
    if (entry->format == EXIF_FORMAT_LONG) return exif_get_long(entry->data, order);
    fail("a pixel dimension of an unexpected type");
}

void checkOutput(const std::string& path) {
    const std::vector<std::uint8_t> file = readBytes(path);
    tavin::test::OutputParts parts;
    if (!tavin::test::splitOutput(file, &parts)) fail("the output does not start with SOI and APP1");

    // The decoded size is the reference for the Exif dimensions checked below.
    tavin::test::DecodedJpeg image;
    std::string error;
    if (!tavin::test::decodeJpeg(file, &image, &error)) fail(("libjpeg cannot decode the output: " + error).c_str());

    ExifData* exif = exif_data_new_from_data(parts.payload.data(), static_cast<unsigned int>(parts.payload.size()));
    if (exif == nullptr) fail("libexif cannot read the APP1 payload");
    const bool hasIfd0 = exif->ifd[EXIF_IFD_0] != nullptr && exif->ifd[EXIF_IFD_0]->count > 0;
    // Whatever the source's Orientation holds, IFD0's is one a viewer knows.
    ExifEntry* orientation = hasIfd0 ? exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION) : nullptr;
    bool orientationKnown = false;
    // Format and count come first: exif_get_short reads two bytes, which only a SHORT entry is
    // known to hold.
    if (orientation != nullptr && orientation->format == EXIF_FORMAT_SHORT && orientation->components == 1) {
        const ExifShort value = exif_get_short(orientation->data, exif_data_get_byte_order(exif));
        orientationKnown = value >= 1 && value <= 8;
    }
    const std::uint32_t width = exifNumber(exif, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION);
    const std::uint32_t height = exifNumber(exif, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION);
    std::vector<std::uint8_t> thumbnail;
    // The thumbnail bytes belong to exif, so they are copied before exif_data_unref releases them.
    if (exif->data != nullptr) thumbnail.assign(exif->data, exif->data + exif->size);
    exif_data_unref(exif);

    if (!hasIfd0) fail("libexif finds no IFD0 entries");
    if (!orientationKnown) fail("IFD0's Orientation is not a single SHORT of 1 to 8");
    if (width != image.width || height != image.height) fail("the pixel dimensions disagree with the image");
    if (thumbnail.empty()) {
        // Only a source so elongated that its short side scales to no
        // pixel at all can have no thumbnail.
        const std::uint32_t longSide = width > height ? width : height;
        const std::uint32_t shortSide = width > height ? height : width;
        // The short side scales to shortSide * kBox / longSide, and a thumbnail is required once
        // that exceeds half a pixel. With a box of 160, a 320x1 image may lack one (320 > 320 is
        // false), but 319x1 may not (320 > 319). The 64-bit product cannot wrap for large
        // dimensions.
        if (std::uint64_t{shortSide} * 2 * kBox > longSide) fail("the payload carries no thumbnail");
        return;
    }
    tavin::test::DecodedJpeg thumb;
    if (!tavin::test::decodeJpeg(thumbnail, &thumb, &error)) fail(("the thumbnail does not decode: " + error).c_str());
    // Neither side may exceed the box and at least one must equal it. With a box of 160, 160x107
    // passes, while 120x107 and 161x160 fail.
    if (thumb.width > kBox || thumb.height > kBox || (thumb.width != kBox && thumb.height != kBox)) {
        fail("the thumbnail does not fill the thumbnail box along its longer side");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer takes -1 as a request to keep the input out of the corpus.
    if (size > tavin::fuzz::kMaxInputSize) return -1;
    const Paths& p = paths();
    // The source must exist before Tavin_SetTmpFilePath, which refuses a path that names nothing.
    tavin::fuzz::writeInput(p.source, data, size);
    ::unlink(p.output.c_str());

    ExifContext* context = nullptr;
    // The fuzzed bytes are first read by Tavin_DoMakeTonveraFile, so the setup calls must succeed
    // for every input; only the conversion's status may vary.
    if (Tavin_Create(&context, p.work.c_str()) != TAVIN_STATUS_OK) fail("Tavin_Create");
    if (Tavin_SetTmpFilePath(context, p.source.c_str()) != TAVIN_STATUS_OK) fail("Tavin_SetTmpFilePath");
    if (Tavin_SetExifBaseParam(context, "fuzz", 85) != TAVIN_STATUS_OK) fail("Tavin_SetExifBaseParam");
    // The scene only selects a fixed block; vary it without spending input bytes.
    if (Tavin_SetSceneID(context, static_cast<std::uint16_t>(size % (TAVIN_MAX_SCENE_ID + 1)), 1) != TAVIN_STATUS_OK) fail("Tavin_SetSceneID");
    const std::uint16_t status = Tavin_DoMakeTonveraFile(context, p.output.c_str());
    switch (status) {
    case TAVIN_STATUS_OK:
        checkOutput(p.output);
        break;
    case TAVIN_STATUS_NO_MEMORY:
    case TAVIN_STATUS_INVALID_ARGUMENT:
    case TAVIN_STATUS_FILE:
    case TAVIN_STATUS_BAD_PATH:
    case TAVIN_STATUS_JPEG_OR_SYSTEM:
        // The old output was unlinked before the conversion, so a file found here came from this
        // failed call.
        if (::access(p.output.c_str(), F_OK) == 0) fail("a failed conversion left an output file");
        break;
    // TAVIN_STATUS_BAD_STATE lands here too: the calls above ran in order, so the conversion has
    // no reason to return it.
    default:
        fail("Tavin_DoMakeTonveraFile: a status outside its table");
    }
    // Must precede the directory check, since a failed conversion may leave its temporary file
    // until the context is deleted.
    if (Tavin_Delete(context) != TAVIN_STATUS_OK) fail("Tavin_Delete");
    if (!directoryIsEmpty(p.work)) fail("files are left in the working directory after Tavin_Delete");
    return 0;
}
