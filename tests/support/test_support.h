// Helpers shared by the test suites.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tavin/tavin.h"

namespace tavin::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + path::kSeparator + name; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

std::vector<std::uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
bool fileExists(const std::string& path);
bool makeDirectory(const std::string& path);

// Packed RGB pixels, rows top to bottom.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    // A smooth, asymmetric pattern with a distinct value per channel, so a
    // flip, a channel swap or a stride error shows.
    static RgbImage pattern(std::uint32_t width, std::uint32_t height);
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + std::size_t{y} * width * 3; }
};

// Writes TIFF files entry by entry, in either byte order. Values longer than
// four bytes are placed out of line automatically; entries are written in the
// order given (not sorted), so tests can make odd directories.
class TiffBuilder {
public:
    explicit TiffBuilder(bool bigEndian = false);

    // Appends bytes to the file body and returns their offset.
    std::uint32_t append(const std::vector<std::uint8_t>& bytes);
    // An entry with its value bytes already in file order.
    void entryRaw(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                  const std::vector<std::uint8_t>& valueBytes);
    // An entry whose value field holds exactly these four bytes (for
    // offsets pointing anywhere, or counts that do not match the bytes).
    void entryField(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t field);
    void entryShorts(std::uint16_t tag, const std::vector<std::uint16_t>& values);
    void entryLongs(std::uint16_t tag, const std::vector<std::uint32_t>& values);
    void entryRational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator);
    // The entries of an uncompressed 8-bit RGB image in strips, in tag
    // order: its size, samples, compression 1, RGB and the strips.
    void rgbStripEntries(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& offsets,
                         std::uint32_t rowsPerStrip, const std::vector<std::uint32_t>& counts);

    std::vector<std::uint8_t> u16(std::uint16_t value) const;
    std::vector<std::uint8_t> u32(std::uint32_t value) const;

    // Header, body, then the directory (and a zero next-IFD link).
    std::vector<std::uint8_t> build() const;

private:
    struct Entry {
        std::uint16_t tag;
        std::uint16_t type;
        std::uint32_t count;
        std::vector<std::uint8_t> field;  // 4 bytes
    };
    bool bigEndian_;
    std::vector<std::uint8_t> body_;
    std::vector<Entry> entries_;
};

struct RgbTiffOptions {
    bool bigEndian = false;
    std::uint32_t rowsPerStrip = 0;  // 0: the whole image in one strip
    bool shortStripOffsets = false;  // SHORT rather than LONG offsets and counts
    std::uint32_t xResolution = 300;
    std::uint32_t yResolution = 300;
    std::uint32_t resolutionDenominator = 1;  // of both resolutions
    std::uint16_t resolutionUnit = 2;         // 0: no ResolutionUnit entry
    // 0: no FillOrder entry; 2: every pixel byte stored with its bits
    // reversed, as FillOrder 2 says.
    std::uint16_t fillOrder = 0;
    // 0: no Orientation entry; else a SHORT of this value.
    std::uint16_t orientation = 0;
    // Bytes after every strip's rows that its byte count includes, as
    // writers that pad or align strips write them: stripPadding more, then
    // up to a multiple of stripCountMultiple (0: none). Each strip's padding
    // bytes differ from its pixels' and from the other strips'.
    std::uint32_t stripPadding = 0;
    std::uint32_t stripCountMultiple = 0;
};

// The byte with its bits in reverse order.
std::uint8_t reversedBits(std::uint8_t byte);

// An uncompressed 8-bit RGB TIFF of the image in strips.
std::vector<std::uint8_t> makeRgbTiff(const RgbImage& image, const RgbTiffOptions& options = {});

// A context taken through the calls up to the scene with the given
// platform, ready for Tavin_DoMakeTonveraFile; deleted at the end.
class PreparedContext {
public:
    PreparedContext(const std::string& workDir, const std::string& source, const Platform& platform,
                    const char* software = "tavin tests", std::uint16_t sceneId = 3,
                    std::int32_t quality = 85);
    ~PreparedContext() { release(); }
    PreparedContext(const PreparedContext&) = delete;
    PreparedContext& operator=(const PreparedContext&) = delete;

    std::uint16_t make(const std::string& output);
    ExifContext* context() { return context_; }
    void release();

private:
    ExifContext* context_ = nullptr;
};

// Delegates to the system platform, with a fixed clock and knobs for faults.
class TestPlatform : public Platform {
public:
    LocalTime fixedTime{2004, 3, 7, 9, 5, 2};
    // When set, freeBytes reports this many bytes (or fails, if failFreeSpace).
    bool overrideFreeBytes = false;
    std::uint64_t freeBytesValue = 0;
    bool failFreeSpace = false;
    // Fails every write after this many bytes have been written in total
    // (to any stream); -1 for never.
    long long failWritesAfterBytes = -1;
    mutable long long bytesWritten = 0;

    bool pathExists(const char* path) const override;
    bool sameFile(const char* path, const char* entry) const override;
    bool deleteFile(const char* path) const override;
    Status freeBytes(const char* directory, std::uint64_t* bytes) const override;
    LocalTime localTime() const override;
    std::FILE* createTemporaryFile(const char* path) const override;
    Status findOutputTarget(const char* path, std::string* target) const override;
    bool createReplacement(const char* target, Replacement* replacement) const override;
    Status commitReplacement(Replacement& replacement, const char* target) const override;
    std::FILE* openForReading(const char* path) const override;
    std::size_t write(std::FILE* file, const void* data, std::size_t size) const override;
};

// A device on which every write fails with a full disk (Linux).
constexpr char kFullDevice[] = "/dev/full";

// Hands a writer the full device as its temporary file: the system platform
// would refuse a device under the temporary name.
class FullDevicePlatform : public TestPlatform {
public:
    std::FILE* createTemporaryFile(const char*) const override { return std::fopen(kFullDevice, "w+b"); }
};

}  // namespace tavin::test
