#include "support/test_support.h"

#include <gtest/gtest.h>

#include "api/context.h"

#if defined(_WIN32)
#include "support/win32_files.h"
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tavin::test {
namespace {

#if defined(_WIN32)
}  // namespace

// Under the Windows temporary directory, so the suites see drive-letter
// paths with backslashes.
ScratchDir::ScratchDir() : path_(win32::makeTemporaryDirectory("tavin-test")) {}

ScratchDir::~ScratchDir() { win32::removeTree(path_); }

std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names = win32::directoryEntries(path_);
    std::sort(names.begin(), names.end());
    return names;
}
#else
void removeTree(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir != nullptr) {
        while (dirent* item = ::readdir(dir)) {
            const std::string name = item->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat info;
            if (::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                ::chmod(child.c_str(), 0700);
                removeTree(child);
            } else {
                ::unlink(child.c_str());
            }
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

}  // namespace

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tavin-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
    ::chmod(path_.c_str(), 0700);
    removeTree(path_);
}

std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) return names;
    while (dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

#endif

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
#if defined(_WIN32)
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
#endif
}

bool makeDirectory(const std::string& path) {
#if defined(_WIN32)
    return ::CreateDirectoryA(path.c_str(), nullptr) != 0;
#else
    return ::mkdir(path.c_str(), 0700) == 0;
#endif
}

RgbImage RgbImage::pattern(std::uint32_t width, std::uint32_t height) {
    RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 3];
            // Gradients in different directions per channel; smooth so that
            // JPEG keeps them well.
            p[0] = static_cast<std::uint8_t>(width > 1 ? 20 + 200 * x / (width - 1) : 20);
            p[1] = static_cast<std::uint8_t>(height > 1 ? 30 + 190 * y / (height - 1) : 30);
            p[2] = static_cast<std::uint8_t>(
                (width + height > 2) ? 230 - 200 * (x + y) / (width + height - 2) : 230);
        }
    }
    return image;
}

TiffBuilder::TiffBuilder(bool bigEndian) : bigEndian_(bigEndian) {}

std::vector<std::uint8_t> TiffBuilder::u16(std::uint16_t value) const {
    if (bigEndian_) return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

std::vector<std::uint8_t> TiffBuilder::u32(std::uint32_t value) const {
    std::vector<std::uint8_t> bytes(4);
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian_ ? 24 - 8 * i : 8 * i;
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> shift);
    }
    return bytes;
}

std::uint32_t TiffBuilder::append(const std::vector<std::uint8_t>& bytes) {
    const auto offset = static_cast<std::uint32_t>(8 + body_.size());
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    if (body_.size() % 2 != 0) body_.push_back(0);  // keep offsets even
    return offset;
}

void TiffBuilder::entryRaw(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                           const std::vector<std::uint8_t>& valueBytes) {
    Entry entry{tag, type, count, std::vector<std::uint8_t>(4, 0)};
    if (valueBytes.size() <= 4) {
        std::copy(valueBytes.begin(), valueBytes.end(), entry.field.begin());
    } else {
        entry.field = u32(append(valueBytes));
    }
    entries_.push_back(entry);
}

void TiffBuilder::entryField(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                             std::uint32_t field) {
    entries_.push_back(Entry{tag, type, count, u32(field)});
}

void TiffBuilder::entryShorts(std::uint16_t tag, const std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t v : values) {
        const auto b = u16(v);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    entryRaw(tag, 3, static_cast<std::uint32_t>(values.size()), bytes);
}

void TiffBuilder::entryLongs(std::uint16_t tag, const std::vector<std::uint32_t>& values) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t v : values) {
        const auto b = u32(v);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    entryRaw(tag, 4, static_cast<std::uint32_t>(values.size()), bytes);
}

void TiffBuilder::entryRational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) {
    std::vector<std::uint8_t> bytes = u32(numerator);
    const auto d = u32(denominator);
    bytes.insert(bytes.end(), d.begin(), d.end());
    entryRaw(tag, 5, 1, bytes);
}

void TiffBuilder::rgbStripEntries(std::uint32_t width, std::uint32_t height,
                                  const std::vector<std::uint32_t>& offsets, std::uint32_t rowsPerStrip,
                                  const std::vector<std::uint32_t>& counts) {
    entryLongs(256, {width});
    entryLongs(257, {height});
    entryShorts(258, {8, 8, 8});
    entryShorts(259, {1});
    entryShorts(262, {2});
    entryLongs(273, offsets);
    entryShorts(277, {3});
    entryLongs(278, {rowsPerStrip});
    entryLongs(279, counts);
}

std::vector<std::uint8_t> TiffBuilder::build() const {
    std::vector<std::uint8_t> file;
    file.push_back(bigEndian_ ? 'M' : 'I');
    file.push_back(bigEndian_ ? 'M' : 'I');
    const auto magic = u16(42);
    file.insert(file.end(), magic.begin(), magic.end());
    const auto directoryOffset = u32(static_cast<std::uint32_t>(8 + body_.size()));
    file.insert(file.end(), directoryOffset.begin(), directoryOffset.end());
    file.insert(file.end(), body_.begin(), body_.end());
    const auto count = u16(static_cast<std::uint16_t>(entries_.size()));
    file.insert(file.end(), count.begin(), count.end());
    for (const Entry& entry : entries_) {
        for (const auto& part : {u16(entry.tag), u16(entry.type), u32(entry.count)}) {
            file.insert(file.end(), part.begin(), part.end());
        }
        file.insert(file.end(), entry.field.begin(), entry.field.end());
    }
    const auto next = u32(0);
    file.insert(file.end(), next.begin(), next.end());
    return file;
}

std::uint8_t reversedBits(std::uint8_t byte) {
    std::uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit) reversed = static_cast<std::uint8_t>(reversed | ((byte >> bit) & 1) << (7 - bit));
    return reversed;
}

std::vector<std::uint8_t> makeRgbTiff(const RgbImage& image, const RgbTiffOptions& options) {
    TiffBuilder tiff(options.bigEndian);
    const std::uint32_t rowsPerStrip =
        options.rowsPerStrip == 0 ? std::max<std::uint32_t>(image.height, 1) : options.rowsPerStrip;
    const std::size_t rowBytes = std::size_t{image.width} * 3;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> counts;
    for (std::uint32_t first = 0; first < image.height; first += rowsPerStrip) {
        const std::uint32_t rows = std::min(rowsPerStrip, image.height - first);
        std::vector<std::uint8_t> strip(image.pixels.begin() + static_cast<std::ptrdiff_t>(first * rowBytes),
                                        image.pixels.begin() + static_cast<std::ptrdiff_t>((first + rows) * rowBytes));
        if (options.fillOrder == 2) {
            for (std::uint8_t& byte : strip) byte = reversedBits(byte);
        }
        std::size_t padded = strip.size() + options.stripPadding;
        if (options.stripCountMultiple != 0) {
            padded = (padded + options.stripCountMultiple - 1) / options.stripCountMultiple * options.stripCountMultiple;
        }
        strip.resize(padded, static_cast<std::uint8_t>(0xA5 ^ offsets.size()));
        offsets.push_back(tiff.append(strip));
        counts.push_back(static_cast<std::uint32_t>(strip.size()));
    }
    tiff.entryLongs(256, {image.width});
    tiff.entryLongs(257, {image.height});
    tiff.entryShorts(258, {8, 8, 8});
    tiff.entryShorts(259, {1});
    tiff.entryShorts(262, {2});
    if (options.fillOrder != 0) tiff.entryShorts(266, {options.fillOrder});
    if (options.shortStripOffsets) {
        std::vector<std::uint16_t> o(offsets.begin(), offsets.end());
        std::vector<std::uint16_t> c(counts.begin(), counts.end());
        tiff.entryShorts(273, o);
        if (options.orientation != 0) tiff.entryShorts(274, {options.orientation});
        tiff.entryShorts(277, {3});
        tiff.entryShorts(278, {static_cast<std::uint16_t>(rowsPerStrip)});
        tiff.entryShorts(279, c);
    } else {
        tiff.entryLongs(273, offsets);
        if (options.orientation != 0) tiff.entryShorts(274, {options.orientation});
        tiff.entryShorts(277, {3});
        tiff.entryLongs(278, {rowsPerStrip});
        tiff.entryLongs(279, counts);
    }
    tiff.entryRational(282, options.xResolution, options.resolutionDenominator);
    tiff.entryRational(283, options.yResolution, options.resolutionDenominator);
    tiff.entryShorts(284, {1});
    if (options.resolutionUnit != 0) tiff.entryShorts(296, {options.resolutionUnit});
    return tiff.build();
}

bool TestPlatform::pathExists(const char* path) const { return systemPlatform().pathExists(path); }
bool TestPlatform::sameFile(const char* path, const char* entry) const {
    return systemPlatform().sameFile(path, entry);
}
bool TestPlatform::deleteFile(const char* path) const { return systemPlatform().deleteFile(path); }
Status TestPlatform::freeBytes(const char* directory, std::uint64_t* bytes) const {
    if (failFreeSpace) return kJpegOrSystem;
    if (overrideFreeBytes) {
        *bytes = freeBytesValue;
        return kOk;
    }
    return systemPlatform().freeBytes(directory, bytes);
}
LocalTime TestPlatform::localTime() const { return fixedTime; }
std::FILE* TestPlatform::createTemporaryFile(const char* path) const {
    return systemPlatform().createTemporaryFile(path);
}
Status TestPlatform::findOutputTarget(const char* path, std::string* target) const {
    return systemPlatform().findOutputTarget(path, target);
}
bool TestPlatform::createReplacement(const char* target, Replacement* replacement) const {
    return systemPlatform().createReplacement(target, replacement);
}
Status TestPlatform::commitReplacement(Replacement& replacement, const char* target) const {
    return systemPlatform().commitReplacement(replacement, target);
}
std::FILE* TestPlatform::openForReading(const char* path) const {
    return systemPlatform().openForReading(path);
}
std::size_t TestPlatform::write(std::FILE* file, const void* data, std::size_t size) const {
    if (failWritesAfterBytes >= 0 && bytesWritten + static_cast<long long>(size) > failWritesAfterBytes) {
        const auto room = static_cast<std::size_t>(std::max<long long>(0, failWritesAfterBytes - bytesWritten));
        const std::size_t done = room > 0 ? Platform::write(file, data, room) : 0;
        bytesWritten += static_cast<long long>(done);
        return done;
    }
    const std::size_t done = Platform::write(file, data, size);
    bytesWritten += static_cast<long long>(done);
    return done;
}

PreparedContext::PreparedContext(const std::string& workDir, const std::string& source, const Platform& platform,
                                 const char* software, std::uint16_t sceneId, std::int32_t quality) {
    EXPECT_EQ(Tavin_Create(&context_, workDir.c_str()), TAVIN_STATUS_OK);
    context_->platform = &platform;
    EXPECT_EQ(Tavin_SetTmpFilePath(context_, source.c_str()), TAVIN_STATUS_OK);
    EXPECT_EQ(Tavin_SetExifBaseParam(context_, software, quality), TAVIN_STATUS_OK);
    EXPECT_EQ(Tavin_SetSceneID(context_, sceneId, 1), TAVIN_STATUS_OK);
}

std::uint16_t PreparedContext::make(const std::string& output) {
    return Tavin_DoMakeTonveraFile(context_, output.c_str());
}

void PreparedContext::release() {
    if (context_ != nullptr) {
        EXPECT_EQ(Tavin_Delete(context_), TAVIN_STATUS_OK);
    }
    context_ = nullptr;
}

}  // namespace tavin::test
