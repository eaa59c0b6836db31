#include "source_probe.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/file_stream.h"
#include "system.h"

namespace tavin_convert {

namespace {

// A list longer than this is not read; a scan has far fewer strips.
constexpr std::uint32_t kMaxValues = 1u << 20;

enum : std::uint16_t {
    kImageWidth = 256,
    kImageLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kPhotometric = 262,
    kStripOffsets = 273,
    kSamplesPerPixel = 277,
    kStripByteCounts = 279,
    kPlanarConfiguration = 284,
    kTileWidth = 322,
    kTileOffsets = 324,
};

constexpr std::uint16_t kShortType = 3;
// The largest width or height libjpeg writes.
constexpr std::uint32_t kMaxJpegSide = 65500;

struct Entry {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint8_t field[4] = {};
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

class TiffFile {
public:
    TiffFile(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}

    bool read(std::uint64_t offset, void* buffer, std::size_t length) const {
        if (offset > size_ || length > size_ - offset) return false;
        if (!tavin::seekTo(file_, offset)) return false;
        return std::fread(buffer, 1, length, file_) == length;
    }

    void setBigEndian(bool bigEndian) { bigEndian_ = bigEndian; }

    std::uint16_t u16(const std::uint8_t* bytes) const {
        return static_cast<std::uint16_t>(bigEndian_ ? (bytes[0] << 8) | bytes[1] : bytes[0] | (bytes[1] << 8));
    }
    std::uint32_t u32(const std::uint8_t* bytes) const {
        const std::uint32_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
        return bigEndian_ ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3 : b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
    }

    // The values of a BYTE, SHORT or LONG entry; empty for other types or
    // values that cannot be read.
    std::vector<std::uint32_t> values(const Entry& entry) const {
        const std::size_t width = entry.type == 1 ? 1 : entry.type == 3 ? 2 : entry.type == 4 ? 4 : 0;
        if (width == 0 || entry.count == 0 || entry.count > kMaxValues) return {};
        std::vector<std::uint8_t> bytes(width * entry.count);
        if (bytes.size() <= 4) {
            std::copy(entry.field, entry.field + bytes.size(), bytes.begin());
        } else if (!read(u32(entry.field), bytes.data(), bytes.size())) {
            return {};
        }
        std::vector<std::uint32_t> result(entry.count);
        for (std::size_t i = 0; i < entry.count; ++i) {
            const std::uint8_t* at = bytes.data() + i * width;
            result[i] = width == 1 ? at[0] : width == 2 ? u16(at) : u32(at);
        }
        return result;
    }

private:
    std::FILE* file_;
    std::uint64_t size_;
    bool bigEndian_ = false;
};

std::string compressionName(std::uint32_t scheme) {
    static const std::map<std::uint32_t, const char*> names = {
        {2, "CCITT RLE"},     {3, "CCITT Group 3"}, {4, "CCITT Group 4"}, {5, "LZW"},
        {6, "old-style JPEG"}, {7, "JPEG"},          {8, "Deflate"},       {32773, "PackBits"},
        {32946, "Deflate"},   {34712, "JPEG 2000"}, {34925, "LZMA"},      {50000, "Zstandard"},
        {50001, "WebP"},
    };
    const auto found = names.find(scheme);
    if (found != names.end()) return std::string(found->second) + "-compressed";
    return "compressed (scheme " + std::to_string(scheme) + ")";
}

std::string photometricName(std::uint32_t interpretation) {
    switch (interpretation) {
    case 0:
    case 1: return "a grayscale image";
    case 3: return "a palette-colour image";
    case 4: return "a transparency mask";
    case 5: return "a CMYK image";
    case 6: return "a YCbCr image";
    case 8:
    case 9:
    case 10: return "a CIE L*a*b* image";
    default: return "not RGB (photometric interpretation " + std::to_string(interpretation) + ")";
    }
}

const char* typeName(std::uint16_t type) {
    static const char* const names[] = {"BYTE",  "ASCII", "SHORT",  "LONG",      "RATIONAL", "SBYTE",
                                        "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE"};
    return type >= 1 && type <= 12 ? names[type - 1] : nullptr;
}

SourceReport found(SourceFinding finding, std::string detail) { return {finding, std::move(detail)}; }

SourceReport examine(TiffFile& tiff, std::uint64_t fileSize) {
    std::uint8_t header[8];
    if (!tiff.read(0, header, sizeof header)) return found(SourceFinding::NotTiff, "not a TIFF file (too short)");
    if (header[0] != header[1] || (header[0] != 'I' && header[0] != 'M')) {
        return found(SourceFinding::NotTiff, "not a TIFF file");
    }
    tiff.setBigEndian(header[0] == 'M');
    const std::uint16_t magic = tiff.u16(header + 2);
    if (magic == 43) return found(SourceFinding::NotTiff, "a BigTIFF file, not a classic TIFF");
    if (magic != 42) return found(SourceFinding::NotTiff, "not a TIFF file");

    const std::uint32_t directory = tiff.u32(header + 4);
    std::uint8_t countBytes[2];
    if (directory == 0 || !tiff.read(directory, countBytes, 2)) {
        return found(SourceFinding::NotTiff, "a damaged TIFF file (its image directory cannot be read)");
    }
    const std::uint16_t entryCount = tiff.u16(countBytes);
    std::vector<std::uint8_t> raw(std::size_t{entryCount} * 12);
    if (entryCount == 0 || !tiff.read(std::uint64_t{directory} + 2, raw.data(), raw.size())) {
        return found(SourceFinding::NotTiff, "a damaged TIFF file (its image directory cannot be read)");
    }
    std::map<std::uint16_t, Entry> entries;
    for (std::size_t i = 0; i < entryCount; ++i) {
        const std::uint8_t* at = raw.data() + i * 12;
        Entry entry;
        entry.type = tiff.u16(at + 2);
        entry.count = tiff.u32(at + 4);
        std::copy(at + 8, at + 12, entry.field);
        entries[tiff.u16(at)] = entry;
    }
    const auto valuesOf = [&](std::uint16_t tag) {
        const auto entry = entries.find(tag);
        return entry == entries.end() ? std::vector<std::uint32_t>{} : tiff.values(entry->second);
    };
    const auto single = [&](std::uint16_t tag, std::uint32_t absent) {
        const std::vector<std::uint32_t> values = valuesOf(tag);
        return values.empty() ? absent : values.front();
    };

    // The library takes the first 16 bits of these entries' value fields,
    // whatever their type; stored as anything but a SHORT they usually read
    // as something else.
    for (const auto& [tag, name, wanted] : {std::make_tuple(kCompression, "Compression", 1u),
                                            std::make_tuple(kPhotometric, "PhotometricInterpretation", 2u),
                                            std::make_tuple(kSamplesPerPixel, "SamplesPerPixel", 3u)}) {
        const auto entry = entries.find(tag);
        if (entry == entries.end() || entry->second.type == kShortType || tiff.u16(entry->second.field) == wanted) {
            continue;
        }
        const char* known = typeName(entry->second.type);
        const std::string type = known != nullptr ? known : "type " + std::to_string(entry->second.type);
        return found(SourceFinding::WrongType,
                     std::string("its ") + name + " tag is stored as " + type + ", not as the SHORT that TIFF requires");
    }

    const std::uint32_t compression = single(kCompression, 0);
    if (compression == 0) return found(SourceFinding::Compressed, "a TIFF without a Compression tag");
    if (compression != 1) return found(SourceFinding::Compressed, compressionName(compression));

    if (entries.count(kTileWidth) != 0 || entries.count(kTileOffsets) != 0) {
        return found(SourceFinding::Tiled, "stored in tiles, not strips");
    }

    const std::vector<std::uint32_t> bits = valuesOf(kBitsPerSample);
    const auto notEight = std::find_if(bits.begin(), bits.end(), [](std::uint32_t b) { return b != 8; });
    if (notEight != bits.end()) {
        return found(SourceFinding::NotEightBit, std::to_string(*notEight) + "-bit samples, not 8-bit");
    }

    // TIFF's default when the tag is absent.
    const std::uint32_t samples = single(kSamplesPerPixel, 1);
    const std::uint32_t photometric = single(kPhotometric, 0xFFFF);
    if (samples == 4 && photometric == 2) {
        return found(SourceFinding::WrongSampleCount, "an RGBA image (4 samples per pixel), not RGB");
    }
    if (samples != 3 && !(samples == 1 && photometric <= 1)) {
        return found(SourceFinding::WrongSampleCount,
                     std::to_string(samples) + (samples == 1 ? " sample" : " samples") + " per pixel, not 3");
    }
    if (photometric != 2) {
        return found(SourceFinding::NotRgb, photometric == 0xFFFF ? "a TIFF without a PhotometricInterpretation tag"
                                                                  : photometricName(photometric));
    }
    if (bits.size() != 3) {
        return found(SourceFinding::WrongSampleCount,
                     "BitsPerSample gives " + std::to_string(bits.size()) + " value(s), not 3");
    }

    if (single(kPlanarConfiguration, 1) == 2) {
        return found(SourceFinding::Planar, "stored in separate colour planes (planar), not interleaved");
    }
    if (single(kImageWidth, 0) == 0 || single(kImageLength, 0) == 0) {
        return found(SourceFinding::ZeroSize, "an image with a zero width or height");
    }

    const std::vector<std::uint32_t> offsets = valuesOf(kStripOffsets);
    const std::vector<std::uint32_t> counts = valuesOf(kStripByteCounts);
    if (offsets.empty()) return found(SourceFinding::MissingTag, "a TIFF without StripOffsets");
    if (counts.empty()) {
        return found(SourceFinding::MissingTag, entries.count(kStripByteCounts) == 0
                                                    ? "a TIFF without StripByteCounts"
                                                    : "its StripByteCounts cannot be read");
    }
    const std::uint32_t width = single(kImageWidth, 0);
    const std::uint32_t height = single(kImageLength, 0);
    if (width > kMaxJpegSide || height > kMaxJpegSide) {
        return found(SourceFinding::TooLarge,
                     std::to_string(width) + " x " + std::to_string(height) +
                         " pixels: JPEG cannot hold an image wider or taller than 65,500 pixels");
    }
    for (std::size_t i = 0; i < offsets.size() && i < counts.size(); ++i) {
        if (std::uint64_t{offsets[i]} + counts[i] > fileSize) {
            return found(SourceFinding::Truncated, "cut short: its pixel data ends before the image does");
        }
    }
    return {};
}

}  // namespace

SourceReport probeSource(const std::string& path) {
    const FileKind kind = fileKind(path, true);
    if (kind == FileKind::Missing) return found(SourceFinding::Unreadable, lastSystemError());
    if (kind == FileKind::Directory) return found(SourceFinding::Unreadable, "a directory, not a file");
    // Opening a FIFO would wait for a writer.
    if (kind != FileKind::Regular) return found(SourceFinding::Unreadable, "not a regular file");
    const long long size = fileSize(path);
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file || size < 0) return found(SourceFinding::Unreadable, lastSystemError());
    TiffFile tiff(file.get(), static_cast<std::uint64_t>(size));
    return examine(tiff, static_cast<std::uint64_t>(size));
}

}  // namespace tavin_convert
