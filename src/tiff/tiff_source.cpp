#include "tiff/tiff_source.h"

#include <cstring>
#include <limits>
#include <new>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include "common/status.h"

namespace tavin {
namespace {

constexpr std::uint16_t kImageWidth = 256;
constexpr std::uint16_t kImageLength = 257;
constexpr std::uint16_t kBitsPerSample = 258;
constexpr std::uint16_t kCompression = 259;
constexpr std::uint16_t kPhotometricInterpretation = 262;
constexpr std::uint16_t kStripOffsets = 273;
constexpr std::uint16_t kSamplesPerPixel = 277;
constexpr std::uint16_t kRowsPerStrip = 278;
constexpr std::uint16_t kStripByteCounts = 279;
constexpr std::uint16_t kXResolution = 282;
constexpr std::uint16_t kYResolution = 283;
constexpr std::uint16_t kPlanarConfiguration = 284;

constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeRational = 5;

constexpr std::uint16_t kTiffMagic = 42;
constexpr std::size_t kEntrySize = 12;
// The four tags that define the supported kind, each present once.
constexpr int kRequiredMatches = 4;
// The resolution TIFF 6.0 assumes when a file records none.
constexpr std::uint32_t kDefaultResolution = 72;

// Element size by type number. ASCII and UNDEFINED count 255 so that their
// values never fit the value field and are always fetched.
constexpr std::uint8_t kElementSize[13] = {0, 1, 255, 2, 4, 8, 1, 255, 2, 4, 8, 4, 8};

struct StreamCloser {
    std::FILE* file;
    ~StreamCloser() {
        if (file != nullptr) std::fclose(file);
    }
};

bool readExactly(std::FILE* file, void* bytes, std::size_t size) {
    return std::fread(bytes, 1, size, file) == size;
}

// Positions from the start of the file; offsets past 2 GiB need the wide
// calls on both systems.
bool seekTo(std::FILE* file, std::uint64_t offset) {
#if defined(_WIN32)
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<__int64>::max())) return false;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool fileLength(std::FILE* file, std::uint64_t* length) {
#if defined(_WIN32)
    if (_fseeki64(file, 0, SEEK_END) != 0) return false;
    const __int64 end = _ftelli64(file);
#else
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
#endif
    if (end < 0) return false;
    *length = static_cast<std::uint64_t>(end);
    return seekTo(file, 0);
}

// The byte order a header's mark names, 0 for anything but "II" or "MM".
ByteOrder byteOrderOf(const std::uint8_t* mark) {
    if (mark[0] == 0x49 && mark[1] == 0x49) return kLittleEndian;
    if (mark[0] == 0x4D && mark[1] == 0x4D) return kBigEndian;
    return 0;
}

// BitsPerSample and SamplesPerPixel keep a converted number in the value
// field; nothing reads it back, so host order serves.
void storeNumber(std::uint8_t* value, std::uint32_t number) { std::memcpy(value, &number, sizeof number); }

// Tests one of the tags that define the supported kind. The stream stands
// just past the entry's tag. 0 with passes set when the entry passes (other
// tags pass nothing), else the status that refuses the file.
std::uint16_t testEntry(std::FILE* file, ByteOrder order, std::uint16_t tag, bool& passes) {
    passes = false;
    std::uint16_t expected = 0;
    switch (tag) {
    case kBitsPerSample: {
        std::uint8_t typeAndCount[6];
        if (!readExactly(file, typeAndCount, sizeof typeAndCount)) return kTiffBadDirectory;
        if (readU32(order, typeAndCount + 2) != 3) return kTiffBadDirectory;
        std::uint8_t field[4];
        if (!readExactly(file, field, sizeof field)) return kTiffUnsupported;
        std::uint8_t samples[6];
        if (!seekTo(file, readU32(order, field)) || !readExactly(file, samples, sizeof samples)) {
            return kTiffUnsupported;
        }
        for (int i = 0; i < 3; ++i) {
            if (readU16(order, samples + 2 * i) != 8) return kTiffUnsupported;
        }
        passes = true;
        return kTiffOk;
    }
    case kCompression:
        expected = 1;  // none
        break;
    case kPhotometricInterpretation:
        expected = 2;  // RGB
        break;
    case kSamplesPerPixel:
        expected = 3;
        break;
    default:
        return kTiffOk;
    }
    // Type and count are skipped: the first 16 bits of the value field are
    // taken whatever the type says.
    std::uint8_t fields[8];
    if (!readExactly(file, fields, sizeof fields)) return kTiffUnsupported;
    if (readU16(order, fields + 6) != expected) return kTiffUnsupported;
    passes = true;
    return kTiffOk;
}

// Reads an entry's values into a buffer of their own. The length of the file
// is checked first, so that a hostile count cannot make a large allocation.
std::uint16_t fetchValues(const TiffFetchSource& source, std::uint32_t offset, std::uint64_t total,
                          TiffDirEntry& entry) {
    if (offset > source.fileSize || total > source.fileSize - offset) return kTiffBadEntry;
    if (total > std::numeric_limits<std::size_t>::max()) return kTiffNoMemory;
    const auto size = static_cast<std::size_t>(total);
    entry.data = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[size]());
    entry.ownsData = 1;
    entry.dataSize = size;
    if (!seekTo(source.file, offset) || !readExactly(source.file, entry.data.get(), size)) return kTiffBadEntry;
    return kTiffOk;
}

bool isShortOrLong(const TiffDirEntry& entry) { return entry.type == kTypeShort || entry.type == kTypeLong; }

// Only fetched values can be read as a fraction: decodeEntry fetches every
// resolution, and RATIONAL with a count of at least 1 holds eight bytes.
bool isRational(const TiffDirEntry& entry) {
    return entry.type == kTypeRational && entry.count >= 1 && entry.data && entry.dataSize >= 8;
}

// A single SHORT or LONG held in the value field.
std::uint32_t scalarOf(const TiffDirEntry& entry, ByteOrder order) {
    return entry.type == kTypeShort ? readU16(order, entry.value) : readU32(order, entry.value);
}

// The values of a SHORT or LONG array entry as 32-bit numbers. 0, 3 when
// the array cannot be allocated, 7 when the entry holds fewer bytes than its
// count asks for.
std::uint16_t readArray(const TiffDirEntry& entry, ByteOrder order, std::unique_ptr<std::uint32_t[]>& array) {
    if (std::uint64_t{entry.count} * sizeof(std::uint32_t) > std::numeric_limits<std::uint32_t>::max()) {
        return kTiffNoMemory;
    }
    const std::size_t elementWidth = entry.type == kTypeShort ? 2 : 4;
    const std::uint64_t bytes = std::uint64_t{elementWidth} * entry.count;
    const std::uint8_t* values = entry.value;
    if (bytes > sizeof entry.value) {
        if (!entry.data || entry.dataSize < bytes) return kTiffUnsupported;
        values = entry.data.get();
    }
    array.reset(new std::uint32_t[entry.count]);
    for (std::uint32_t k = 0; k < entry.count; ++k) {
        const std::uint8_t* at = values + elementWidth * k;
        array[k] = entry.type == kTypeShort ? readU16(order, at) : readU32(order, at);
    }
    return kTiffOk;
}

void readFraction(bool present, const TiffDirEntry& entry, ByteOrder order, std::uint32_t& numerator,
                  std::uint32_t& denominator) {
    if (!present) {
        numerator = kDefaultResolution;
        denominator = 1;
        return;
    }
    numerator = readU32(order, entry.data.get());
    denominator = readU32(order, entry.data.get() + 4);
}

}  // namespace

std::uint16_t readU16(ByteOrder order, const std::uint8_t* b) {
    if (order == kBigEndian) return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::uint32_t readU32(ByteOrder order, const std::uint8_t* b) {
    if (order == kBigEndian) {
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    }
    return std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
}

std::uint16_t decodeEntry(const TiffFetchSource& source, const std::uint8_t* raw, TiffDirEntry& entry) {
    const ByteOrder order = source.order;
    entry.type = readU16(order, raw + 2);
    if (entry.type < 1 || entry.type > 12) return kTiffBadEntry;
    const std::uint32_t elementSize = kElementSize[entry.type];
    entry.count = readU32(order, raw + 4);
    entry.tag = readU16(order, raw);
    const std::uint64_t total = std::uint64_t{elementSize} * entry.count;
    const std::uint8_t* field = raw + 8;
    std::memset(entry.value, 0, sizeof entry.value);

    bool fetch = false;
    switch (entry.tag) {
    case kImageWidth:
    case kImageLength:
    case kRowsPerStrip:
    case kPlanarConfiguration:
        std::memcpy(entry.value, field, elementSize < 4 ? elementSize : 4);
        break;
    case kBitsPerSample:
        fetch = total > 4;
        storeNumber(entry.value, fetch ? readU32(order, field) : readU16(order, field));
        break;
    case kStripOffsets:
    case kStripByteCounts:
        fetch = total > 4;
        if (!fetch) std::memcpy(entry.value, field, static_cast<std::size_t>(total));
        break;
    case kSamplesPerPixel:
        storeNumber(entry.value, readU16(order, field));
        break;
    case kXResolution:
    case kYResolution:
        fetch = true;
        break;
    default:
        break;
    }
    if (!fetch) return kTiffOk;
    try {
        return fetchValues(source, readU32(order, field), total, entry);
    } catch (const std::bad_alloc&) {
        return kTiffNoMemory;
    }
}

std::uint16_t TiffSource::openSource(const char* path) {
    if (path == nullptr) return kTiffUnsupported;
    std::size_t length = 0;
    while (length < kPathHolderSize && path[length] != '\0') ++length;
    if (length == kPathHolderSize) {
        // A later operation must not go on with the path of an earlier call.
        if (path_) path_[0] = '\0';
        return kTiffUnsupported;
    }
    if (!path_) {
        path_.reset(new (std::nothrow) char[kPathHolderSize]);
        if (!path_) return kTiffNoMemory;
    }
    std::memcpy(path_.get(), path, length + 1);
    return validateSource();
}

std::uint16_t TiffSource::validateSource() {
    if (!path_) return kTiffUnsupported;
    const StreamCloser stream{std::fopen(path_.get(), "rb")};
    std::FILE* file = stream.file;
    if (file == nullptr) return kTiffUnsupported;

    std::uint8_t header[4];
    if (!readExactly(file, header, sizeof header)) return kTiffUnsupported;
    const ByteOrder order = byteOrderOf(header);
    if (order == 0) return kTiffUnsupported;
    byteOrder_ = order;
    if (readU16(order, header + 2) != kTiffMagic) return kTiffUnsupported;

    std::uint8_t offsetBytes[4];
    if (!readExactly(file, offsetBytes, sizeof offsetBytes)) return kTiffBadDirectory;
    const std::uint32_t directoryOffset = readU32(order, offsetBytes);
    if (directoryOffset == 0) return kTiffUnsupported;
    if (!seekTo(file, directoryOffset)) return kTiffUnsupported;

    std::uint8_t countBytes[2];
    if (!readExactly(file, countBytes, sizeof countBytes)) return kTiffBadDirectory;
    entryCount_ = readU16(order, countBytes);
    if (entryCount_ == 0) return kTiffBadDirectory;

    int matches = 0;
    for (std::uint32_t i = 0; i < entryCount_; ++i) {
        std::uint8_t tagBytes[2];
        const std::uint64_t entryStart = std::uint64_t{directoryOffset} + 2 + std::uint64_t{kEntrySize} * i;
        if (!seekTo(file, entryStart) || !readExactly(file, tagBytes, sizeof tagBytes)) {
            return kTiffBadDirectory;
        }
        bool passes = false;
        const std::uint16_t status = testEntry(file, order, readU16(order, tagBytes), passes);
        if (status != kTiffOk) return status;
        if (passes) ++matches;
    }
    return matches == kRequiredMatches ? kTiffOk : kTiffUnsupported;
}

std::uint16_t TiffSource::readDirectory() {
    entries_.reset();
    tableSize_ = 0;
    if (!path_) return kTiffBadDirectory;
    const StreamCloser stream{std::fopen(path_.get(), "rb")};
    std::FILE* file = stream.file;
    if (file == nullptr) return kTiffBadDirectory;

    std::uint64_t fileSize = 0;
    if (!fileLength(file, &fileSize)) return kTiffBadEntry;
    std::uint8_t header[8];
    if (!readExactly(file, header, sizeof header)) return kTiffUnsupported;
    const ByteOrder order = byteOrderOf(header);
    if (order == 0) return kTiffUnsupported;
    byteOrder_ = order;
    if (readU16(order, header + 2) != kTiffMagic) return kTiffUnsupported;
    const std::uint32_t directoryOffset = readU32(order, header + 4);
    if (directoryOffset == 0) return kTiffUnsupported;
    try {
        return readEntries(file, fileSize, directoryOffset);
    } catch (const std::bad_alloc&) {
        return kTiffNoMemory;
    }
}

std::uint16_t TiffSource::readEntries(std::FILE* file, std::uint64_t fileSize, std::uint32_t directoryOffset) {
    std::uint8_t countBytes[2];
    if (!seekTo(file, directoryOffset) || !readExactly(file, countBytes, sizeof countBytes)) return kTiffBadEntry;
    const std::uint16_t count = readU16(byteOrder_, countBytes);
    // A count that changed since validateSource would not fit the table it
    // sized.
    if (count == 0 || count != entryCount_) return kTiffBadEntry;
    const std::size_t tableBytes = kEntrySize * count;
    if (std::uint64_t{directoryOffset} + 2 + tableBytes > fileSize) return kTiffBadEntry;

    // Made only now, when the file has been seen to hold the whole directory.
    entries_.reset(new TiffDirEntry[count]);
    tableSize_ = count;
    std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[tableBytes]);
    if (!seekTo(file, std::uint64_t{directoryOffset} + 2) || !readExactly(file, raw.get(), tableBytes)) {
        return kTiffBadEntry;
    }
    const TiffFetchSource source{file, byteOrder_, fileSize};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t status = decodeEntry(source, raw.get() + kEntrySize * i, entries_[i]);
        if (status != kTiffOk) return status;
    }
    return kTiffOk;
}

bool TiffSource::findEntry(std::uint16_t tag, TiffDirEntry& record) const {
    bool found = false;
    for (std::size_t i = 0; i < tableSize_; ++i) {
        if (entries_[i].tag == tag) {
            record = entries_[i];
            found = true;
        }
    }
    return found;
}

std::uint16_t TiffSource::getLayout(TiffLayout& layout) {
    // Every tag is checked before anything is allocated, so a refused source
    // leaves the layout as it was.
    TiffDirEntry width;
    TiffDirEntry height;
    TiffDirEntry offsets;
    TiffDirEntry byteCounts;
    TiffDirEntry rows;
    TiffDirEntry xResolution;
    TiffDirEntry yResolution;
    TiffDirEntry planar;
    if (!findEntry(kImageWidth, width) || !isShortOrLong(width)) return kTiffUnsupported;
    if (!findEntry(kImageLength, height) || !isShortOrLong(height)) return kTiffUnsupported;
    if (!findEntry(kStripOffsets, offsets) || !isShortOrLong(offsets)) return kTiffUnsupported;
    if (!findEntry(kStripByteCounts, byteCounts) || !isShortOrLong(byteCounts)) return kTiffUnsupported;
    // The driver walks both arrays with the one strip count.
    if (byteCounts.count != offsets.count) return kTiffUnsupported;
    const bool hasRows = findEntry(kRowsPerStrip, rows);
    if (hasRows && !isShortOrLong(rows)) return kTiffUnsupported;
    const bool hasX = findEntry(kXResolution, xResolution);
    if (hasX && !isRational(xResolution)) return kTiffUnsupported;
    const bool hasY = findEntry(kYResolution, yResolution);
    if (hasY && !isRational(yResolution)) return kTiffUnsupported;
    // Separate colour planes would be read as interleaved pixels.
    if (findEntry(kPlanarConfiguration, planar) && (!isShortOrLong(planar) || scalarOf(planar, byteOrder_) != 1)) {
        return kTiffUnsupported;
    }

    try {
        layout.width = scalarOf(width, byteOrder_);
        layout.height = scalarOf(height, byteOrder_);
        std::uint16_t status = readArray(offsets, byteOrder_, layout.stripOffsets);
        if (status != kTiffOk) return status;
        layout.stripCount = offsets.count;
        status = readArray(byteCounts, byteOrder_, layout.stripByteCounts);
        if (status != kTiffOk) return status;
        // Without RowsPerStrip the image is one strip (the TIFF default).
        layout.rowsPerStrip = hasRows ? scalarOf(rows, byteOrder_) : layout.height;
        readFraction(hasX, xResolution, byteOrder_, layout.xResolutionNumerator, layout.xResolutionDenominator);
        readFraction(hasY, yResolution, byteOrder_, layout.yResolutionNumerator, layout.yResolutionDenominator);
    } catch (const std::bad_alloc&) {
        return kTiffNoMemory;
    }
    return kTiffOk;
}

void TiffSource::releaseSource() {
    path_.reset();
    entries_.reset();
    tableSize_ = 0;
}

}  // namespace tavin
