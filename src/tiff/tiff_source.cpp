#include "tiff/tiff_source.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "common/status.h"
#include "common/tiff_format.h"
#include "platform/file_stream.h"
#include "tiff/resolution.h"

namespace tavin {
namespace {

constexpr std::uint16_t kImageWidth = 256;
constexpr std::uint16_t kImageLength = 257;
constexpr std::uint16_t kBitsPerSample = 258;
constexpr std::uint16_t kCompression = 259;
constexpr std::uint16_t kPhotometricInterpretation = 262;
constexpr std::uint16_t kFillOrder = 266;
constexpr std::uint16_t kStripOffsets = 273;
constexpr std::uint16_t kOrientation = 274;
constexpr std::uint16_t kSamplesPerPixel = 277;
constexpr std::uint16_t kRowsPerStrip = 278;
constexpr std::uint16_t kStripByteCounts = 279;
constexpr std::uint16_t kXResolution = 282;
constexpr std::uint16_t kYResolution = 283;
constexpr std::uint16_t kPlanarConfiguration = 284;
constexpr std::uint16_t kResolutionUnit = 296;
constexpr std::uint16_t kSampleFormat = 339;

// The four tags that define the supported kind, each present once.
constexpr int kRequiredMatches = 4;
// The resolution TIFF 6.0 assumes when a file records none.
constexpr std::uint32_t kDefaultResolution = 72;
// FillOrder 1: the first pixel of a byte in its high-order bit, as every
// 8-bit sample is read; 2: the bits of each byte stored in reverse.
constexpr std::uint32_t kFillOrderNormal = 1;
constexpr std::uint32_t kFillOrderReversed = 2;
constexpr std::uint32_t kUnitInch = 2;
constexpr std::uint32_t kUnitCentimetre = 3;
// Orientation 1: the first row at the top, the first column at the left;
// 1 to 8 are the ways a picture can be turned or mirrored.
constexpr std::uint16_t kTopLeft = 1;
constexpr std::uint16_t kLastOrientation = 8;
// SampleFormat 1: unsigned integers, the only samples the rows are read as.
constexpr std::uint32_t kUnsignedSamples = 1;
constexpr std::uint32_t kRgbSamples = 3;

// Large enough that small rows are read with few system calls, small
// enough to stay in the cache beside libjpeg's working set: 256 KiB and more
// measured slower, the kernel's copy into the buffer missing the cache.
constexpr std::size_t kStreamBufferSize = 1 << 16;
// Strip array values are converted through a block of this many bytes.
constexpr std::size_t kArrayBlockSize = 1024;

// The element size decodeEntry reckons with: a type's own, except that
// ASCII and UNDEFINED count 255 so that their values never fit the value
// field and are always fetched.
std::uint32_t reckonedElementSize(std::uint16_t type) {
    return type == kAscii || type == kUndefined ? 255 : fieldTypeBytes(type);
}

bool isKnownType(std::uint16_t type) { return fieldTypeBytes(type) != 0; }

// What decodeEntry keeps of an entry, by tag. Every tag the reader looks at
// is here, those validateSource tests too (it reads them from the raw
// directory, so nothing is kept of them); every other tag is skipped.
enum class Keep { skipped, nothing, leadingBytes, field, number, bitsPerSample, fetched };

Keep keepOf(std::uint16_t tag) {
    switch (tag) {
    case kImageWidth:
    case kImageLength:
    case kFillOrder:
    case kOrientation:
    case kRowsPerStrip:
    case kPlanarConfiguration:
    case kResolutionUnit:
        return Keep::leadingBytes;
    case kBitsPerSample:
        return Keep::bitsPerSample;
    case kStripOffsets:
    case kStripByteCounts:
    case kSampleFormat:
        return Keep::field;
    case kSamplesPerPixel:
        return Keep::number;
    case kXResolution:
    case kYResolution:
        return Keep::fetched;
    case kCompression:
    case kPhotometricInterpretation:
        return Keep::nothing;
    default:
        return Keep::skipped;
    }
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

// Reads an entry's values into a buffer of their own. The length of the file
// is checked first, so that a hostile count cannot make a large allocation.
TiffStatus fetchValues(const TiffFetchSource& source, std::uint32_t offset, std::uint64_t total,
                       TiffDirEntry& entry) {
    if (offset > source.fileSize || total > source.fileSize - offset) return TiffStatus::kBadEntry;
    if (total > std::numeric_limits<std::size_t>::max()) return TiffStatus::kTooLarge;
    const auto size = static_cast<std::size_t>(total);
    entry.data = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[size]());
    entry.dataSize = size;
    if (!seekTo(source.file, offset) || !readExactly(source.file, entry.data.get(), size)) return TiffStatus::kBadEntry;
    return TiffStatus::kGood;
}

bool isShortOrLong(const TiffDirEntry& entry) { return entry.type == kShort || entry.type == kLong; }

// Only fetched values can be read as a fraction: decodeEntry fetches every
// resolution, and RATIONAL with a count of at least 1 holds eight bytes.
bool isRational(const TiffDirEntry& entry) {
    return entry.type == kRational && entry.count >= 1 && entry.data && entry.dataSize >= 8;
}

// A single SHORT or LONG held in the value field.
std::uint32_t scalarOf(const TiffDirEntry& entry, ByteOrder order) {
    return entry.type == kShort ? readU16(order, entry.value) : readU32(order, entry.value);
}

enum class Unit { inch, centimetre, none };

// A missing ResolutionUnit means inches (the TIFF default); 1 (no absolute
// unit) and anything unknown leave the resolution without meaning.
Unit unitOf(bool present, const TiffDirEntry& entry, ByteOrder order) {
    if (!present) return Unit::inch;
    if (!isShortOrLong(entry)) return Unit::none;
    switch (scalarOf(entry, order)) {
    case kUnitInch:
        return Unit::inch;
    case kUnitCentimetre:
        return Unit::centimetre;
    default:
        return Unit::none;
    }
}

// A resolution in pixels per inch. Inches keep the fraction as read; a
// missing resolution, a zero denominator or no absolute unit give 72/1.
Rational resolutionOf(bool present, const TiffDirEntry& entry, Unit unit, ByteOrder order) {
    const Rational standard{kDefaultResolution, 1};
    if (!present || unit == Unit::none) return standard;
    const Rational read{readU32(order, entry.data.get()), readU32(order, entry.data.get() + 4)};
    if (read.denominator == 0) return standard;
    if (unit == Unit::centimetre) return perInchFromPerCentimetre(read.numerator, read.denominator);
    return read;
}

// A single SHORT of 1 to 8 is the source's Orientation; anything else,
// a missing entry included, reads as top left.
std::uint16_t orientationOf(bool present, const TiffDirEntry& entry, ByteOrder order) {
    if (!present || entry.type != kShort || entry.count != 1) return kTopLeft;
    const std::uint16_t value = readU16(order, entry.value);
    return value >= kTopLeft && value <= kLastOrientation ? value : kTopLeft;
}

// How many strips can hold rows: ceil(height / rows per strip); none when
// rows per strip is 0.
std::uint32_t stripsHoldingRows(std::uint32_t height, std::uint32_t rowsPerStrip) {
    if (rowsPerStrip == 0) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{height} + rowsPerStrip - 1) / rowsPerStrip);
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

TiffStatus decodeEntry(const TiffFetchSource& source, const std::uint8_t* raw, TiffDirEntry& entry) {
    const ByteOrder order = source.order;
    entry.type = readU16(order, raw + 2);
    const std::uint16_t tag = readU16(order, raw);
    const Keep keep = keepOf(tag);
    std::memset(entry.value, 0, sizeof entry.value);
    if (!isKnownType(entry.type)) {
        // A value of a type without a size cannot be read: an entry the
        // reader needs refuses the file, any other is skipped, as TIFF
        // readers skip fields of types they do not know (SubIFDs as type
        // 13, IFD). An Orientation that cannot be read is top left.
        if (keep != Keep::skipped && tag != kOrientation) return TiffStatus::kBadEntry;
        entry.tag = tag;
        entry.count = readU32(order, raw + 4);
        return TiffStatus::kGood;
    }
    const std::uint32_t elementSize = reckonedElementSize(entry.type);
    entry.count = readU32(order, raw + 4);
    entry.tag = tag;
    const std::uint64_t total = std::uint64_t{elementSize} * entry.count;
    const std::uint8_t* field = raw + 8;

    bool fetch = false;
    switch (keep) {
    case Keep::leadingBytes:
        std::memcpy(entry.value, field, elementSize < 4 ? elementSize : 4);
        break;
    case Keep::bitsPerSample:
        fetch = total > 4;
        storeNumber(entry.value, fetch ? readU32(order, field) : readU16(order, field));
        break;
    case Keep::field:
        // The values themselves, or the offset where they start.
        std::memcpy(entry.value, field, 4);
        break;
    case Keep::number:
        storeNumber(entry.value, readU16(order, field));
        break;
    case Keep::fetched:
        fetch = true;
        break;
    case Keep::skipped:
    case Keep::nothing:
        break;
    }
    if (!fetch) return TiffStatus::kGood;
    return fetchValues(source, readU32(order, field), total, entry);
}

TiffStatus TiffSource::openSource(const Platform& platform, const char* path) {
    releaseSource();
    entryCount_ = 0;
    byteOrder_ = 0;
    if (path == nullptr) return TiffStatus::kUnsupported;
    std::size_t length = 0;
    while (length < kPathHolderSize && path[length] != '\0') ++length;
    if (length == kPathHolderSize) return TiffStatus::kUnsupported;

    streamBuffer_.reset(new char[kStreamBufferSize]);
    stream_ = platform.openForReading(path);
    if (stream_ == nullptr) return TiffStatus::kUnsupported;
    // Given no buffer, glibc ignores the size and reads 4 KiB at a time.
    std::setvbuf(stream_, streamBuffer_.get(), _IOFBF, kStreamBufferSize);
    readHeaderAndDirectory();
    return validateSource();
}

// Reads what validateSource and readDirectory look at, once: the header,
// the entry count and as much of the raw directory as the file holds. What
// could not be read is left for them to report, each with its own status.
// Throws std::bad_alloc.
void TiffSource::readHeaderAndDirectory() {
    fileSizeKnown_ = lengthAndRewind(stream_, &fileSize_);
    if (!fileSizeKnown_) return;
    headerSize_ = std::fread(header_, 1, kTiffHeaderBytes, stream_);
    if (headerSize_ < kTiffHeaderBytes) return;
    const ByteOrder order = byteOrderOf(header_);
    const std::uint32_t directoryOffset = readU32(order, header_ + 4);
    if (order == 0 || readU16(order, header_ + 2) != kTiffMagic || directoryOffset == 0) return;

    std::uint8_t countBytes[2];
    countRead_ = seekTo(stream_, directoryOffset) && readExactly(stream_, countBytes, sizeof countBytes);
    if (!countRead_) return;
    entryCount_ = readU16(order, countBytes);
    const std::uint64_t entriesStart = std::uint64_t{directoryOffset} + 2;
    const std::uint64_t held = fileSize_ > entriesStart ? fileSize_ - entriesStart : 0;
    // At most 12 x 65535 bytes, and never more than the file holds.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kDirectoryEntryBytes * entryCount_, held));
    if (wanted == 0) return;
    rawDirectory_.reset(new std::uint8_t[wanted]);
    rawSize_ = std::fread(rawDirectory_.get(), 1, wanted, stream_);
}

TiffStatus TiffSource::validateSource() {
    if (stream_ == nullptr || headerSize_ < 4) return TiffStatus::kUnsupported;
    const ByteOrder order = byteOrderOf(header_);
    if (order == 0) return TiffStatus::kUnsupported;
    byteOrder_ = order;
    if (readU16(order, header_ + 2) != kTiffMagic) return TiffStatus::kUnsupported;
    if (headerSize_ < kTiffHeaderBytes) return TiffStatus::kBadDirectory;
    if (readU32(order, header_ + 4) == 0) return TiffStatus::kUnsupported;
    if (!countRead_ || entryCount_ == 0) return TiffStatus::kBadDirectory;

    int matches = 0;
    for (std::size_t i = 0; i < entryCount_; ++i) {
        bool passes = false;
        const TiffStatus status = testEntry(kDirectoryEntryBytes * i, passes);
        if (status != TiffStatus::kGood) return status;
        if (passes) ++matches;
    }
    return matches == kRequiredMatches ? TiffStatus::kGood : TiffStatus::kUnsupported;
}

// Tests one entry of the raw directory for the tags that define the
// supported kind. kGood with passes set when the entry passes (other tags
// pass nothing), else the status that refuses the file. Bytes the file does
// not hold fail the test: kBadDirectory for the tag and the BitsPerSample
// count, kUnsupported for everything else.
TiffStatus TiffSource::testEntry(std::size_t entryStart, bool& passes) const {
    passes = false;
    const std::uint8_t* entry = rawDirectory_.get() + entryStart;
    const std::size_t held = rawSize_ > entryStart ? rawSize_ - entryStart : 0;
    if (held < 2) return TiffStatus::kBadDirectory;
    std::uint16_t expected = 0;
    switch (readU16(byteOrder_, entry)) {
    case kBitsPerSample: {
        if (held < 8 || readU32(byteOrder_, entry + 4) != 3) return TiffStatus::kBadDirectory;
        if (held < kDirectoryEntryBytes) return TiffStatus::kUnsupported;
        std::uint8_t samples[6];
        if (!seekTo(stream_, readU32(byteOrder_, entry + 8)) || !readExactly(stream_, samples, sizeof samples)) {
            return TiffStatus::kUnsupported;
        }
        for (int i = 0; i < 3; ++i) {
            if (readU16(byteOrder_, samples + 2 * i) != 8) return TiffStatus::kUnsupported;
        }
        passes = true;
        return TiffStatus::kGood;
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
        return TiffStatus::kGood;
    }
    // The type is not looked at: the first 16 bits of the value field are
    // taken whatever the type says.
    if (held < 10) return TiffStatus::kUnsupported;
    if (readU16(byteOrder_, entry + 8) != expected) return TiffStatus::kUnsupported;
    passes = true;
    return TiffStatus::kGood;
}

TiffStatus TiffSource::readDirectory() {
    entries_.reset();
    tableSize_ = 0;
    if (stream_ == nullptr) return TiffStatus::kBadDirectory;
    if (!fileSizeKnown_) return TiffStatus::kBadEntry;
    if (headerSize_ < kTiffHeaderBytes) return TiffStatus::kUnsupported;
    const ByteOrder order = byteOrderOf(header_);
    if (order == 0) return TiffStatus::kUnsupported;
    byteOrder_ = order;
    if (readU16(order, header_ + 2) != kTiffMagic || readU32(order, header_ + 4) == 0) return TiffStatus::kUnsupported;
    if (!countRead_ || entryCount_ == 0 || rawSize_ < kDirectoryEntryBytes * entryCount_) return TiffStatus::kBadEntry;
    // Made only now, when the file has been seen to hold the whole
    // directory.
    entries_.reset(new TiffDirEntry[entryCount_]);
    tableSize_ = entryCount_;
    const TiffFetchSource source{stream_, byteOrder_, fileSize_};
    for (std::size_t i = 0; i < tableSize_; ++i) {
        const TiffStatus status = decodeEntry(source, rawDirectory_.get() + kDirectoryEntryBytes * i, entries_[i]);
        if (status != TiffStatus::kGood) return status;
    }
    return TiffStatus::kGood;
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

// The first keep values of a SHORT or LONG strip array as 32-bit numbers:
// from the value field when the whole declared array fits there, else from
// the file at the offset the field holds. kGood; kBadEntry when the file does
// not hold them or a read fails; kTooLarge for more than 4 GiB of values.
// Throws std::bad_alloc.
TiffStatus TiffSource::readArray(const TiffDirEntry& entry, std::uint32_t keep,
                                 std::unique_ptr<std::uint32_t[]>& array) const {
    if (std::uint64_t{keep} * sizeof(std::uint32_t) > std::numeric_limits<std::uint32_t>::max()) {
        return TiffStatus::kTooLarge;
    }
    const std::size_t elementWidth = entry.type == kShort ? 2 : 4;
    if (std::uint64_t{elementWidth} * entry.count <= sizeof entry.value) {
        array.reset(new std::uint32_t[keep]);
        for (std::uint32_t k = 0; k < keep; ++k) {
            const std::uint8_t* at = entry.value + elementWidth * k;
            array[k] = entry.type == kShort ? readU16(byteOrder_, at) : readU32(byteOrder_, at);
        }
        return TiffStatus::kGood;
    }
    const std::uint32_t offset = readU32(byteOrder_, entry.value);
    const std::uint64_t bytes = std::uint64_t{elementWidth} * keep;
    if (keep > 0 && (offset > fileSize_ || bytes > fileSize_ - offset)) return TiffStatus::kBadEntry;
    array.reset(new std::uint32_t[keep]);
    if (keep > 0 && !seekTo(stream_, offset)) return TiffStatus::kBadEntry;
    std::uint8_t block[kArrayBlockSize];
    const std::size_t perBlock = kArrayBlockSize / elementWidth;
    for (std::uint32_t first = 0; first < keep;) {
        const std::size_t values = std::min<std::size_t>(perBlock, keep - first);
        if (!readExactly(stream_, block, values * elementWidth)) return TiffStatus::kBadEntry;
        for (std::size_t k = 0; k < values; ++k) {
            const std::uint8_t* at = block + elementWidth * k;
            array[first + k] = entry.type == kShort ? readU16(byteOrder_, at) : readU32(byteOrder_, at);
        }
        first += static_cast<std::uint32_t>(values);
    }
    return TiffStatus::kGood;
}

// Signed or floating-point samples would be read as unsigned ones: each of
// the values that describe the three samples must be 1. One that describes
// none (count 0) says nothing it could be trusted for either.
TiffStatus TiffSource::testSampleFormat(const TiffDirEntry& entry) const {
    if (!isShortOrLong(entry) || entry.count == 0) return TiffStatus::kUnsupported;
    const std::uint32_t described = std::min(entry.count, kRgbSamples);
    std::unique_ptr<std::uint32_t[]> formats;
    const TiffStatus status = readArray(entry, described, formats);
    if (status != TiffStatus::kGood) return status;
    for (std::uint32_t k = 0; k < described; ++k) {
        if (formats[k] != kUnsignedSamples) return TiffStatus::kUnsupported;
    }
    return TiffStatus::kGood;
}

TiffStatus TiffSource::getLayout(TiffLayout& layout) {
    // Every tag is checked before anything is allocated, so a refused source
    // leaves the layout as it was.
    TiffDirEntry width;
    TiffDirEntry height;
    TiffDirEntry offsets;
    TiffDirEntry byteCounts;
    TiffDirEntry rows;
    TiffDirEntry xResolution;
    TiffDirEntry yResolution;
    TiffDirEntry unit;
    TiffDirEntry planar;
    TiffDirEntry fillOrder;
    TiffDirEntry sampleFormat;
    TiffDirEntry orientation;
    if (!findEntry(kImageWidth, width) || !isShortOrLong(width)) return TiffStatus::kUnsupported;
    if (!findEntry(kImageLength, height) || !isShortOrLong(height)) return TiffStatus::kUnsupported;
    if (!findEntry(kStripOffsets, offsets) || !isShortOrLong(offsets)) return TiffStatus::kUnsupported;
    if (!findEntry(kStripByteCounts, byteCounts) || !isShortOrLong(byteCounts)) return TiffStatus::kUnsupported;
    const bool hasRows = findEntry(kRowsPerStrip, rows);
    if (hasRows && !isShortOrLong(rows)) return TiffStatus::kUnsupported;
    const bool hasX = findEntry(kXResolution, xResolution);
    if (hasX && !isRational(xResolution)) return TiffStatus::kUnsupported;
    const bool hasY = findEntry(kYResolution, yResolution);
    if (hasY && !isRational(yResolution)) return TiffStatus::kUnsupported;
    // Separate colour planes would be read as interleaved pixels.
    if (findEntry(kPlanarConfiguration, planar) && (!isShortOrLong(planar) || scalarOf(planar, byteOrder_) != 1)) {
        return TiffStatus::kUnsupported;
    }
    std::uint32_t fill = kFillOrderNormal;
    if (findEntry(kFillOrder, fillOrder)) {
        if (!isShortOrLong(fillOrder)) return TiffStatus::kUnsupported;
        fill = scalarOf(fillOrder, byteOrder_);
        if (fill != kFillOrderNormal && fill != kFillOrderReversed) return TiffStatus::kUnsupported;
    }
    if (findEntry(kSampleFormat, sampleFormat)) {
        const TiffStatus status = testSampleFormat(sampleFormat);
        if (status != TiffStatus::kGood) return status;
    }

    const std::uint32_t imageHeight = scalarOf(height, byteOrder_);
    // Without RowsPerStrip the image is one strip (the TIFF default).
    const std::uint32_t rowsPerStrip = hasRows ? scalarOf(rows, byteOrder_) : imageHeight;
    // Strips past these hold no rows; their entries are never read, so the
    // declared counts cost nothing.
    const std::uint32_t needed = stripsHoldingRows(imageHeight, rowsPerStrip);
    const std::uint32_t stripCount = std::min(offsets.count, needed);
    // The driver walks both arrays with the one strip count.
    if (std::min(byteCounts.count, needed) != stripCount) return TiffStatus::kUnsupported;

    layout.width = scalarOf(width, byteOrder_);
    layout.height = imageHeight;
    TiffStatus status = readArray(offsets, stripCount, layout.stripOffsets);
    if (status != TiffStatus::kGood) return status;
    layout.stripCount = stripCount;
    status = readArray(byteCounts, stripCount, layout.stripByteCounts);
    if (status != TiffStatus::kGood) return status;
    layout.rowsPerStrip = rowsPerStrip;
    const Unit resolutionUnit = unitOf(findEntry(kResolutionUnit, unit), unit, byteOrder_);
    const Rational x = resolutionOf(hasX, xResolution, resolutionUnit, byteOrder_);
    const Rational y = resolutionOf(hasY, yResolution, resolutionUnit, byteOrder_);
    layout.xResolutionNumerator = x.numerator;
    layout.xResolutionDenominator = x.denominator;
    layout.yResolutionNumerator = y.numerator;
    layout.yResolutionDenominator = y.denominator;
    layout.bitsReversed = fill == kFillOrderReversed;
    layout.orientation = orientationOf(findEntry(kOrientation, orientation), orientation, byteOrder_);
    return TiffStatus::kGood;
}

void TiffSource::releaseDirectory() {
    entries_.reset();
    tableSize_ = 0;
    rawDirectory_.reset();
    rawSize_ = 0;
}

void TiffSource::releaseSource() {
    releaseDirectory();
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    streamBuffer_.reset();
    fileSize_ = 0;
    fileSizeKnown_ = false;
    headerSize_ = 0;
    countRead_ = false;
}

}  // namespace tavin
