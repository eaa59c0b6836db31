// The TIFF reader alone on arbitrary bytes, called as the conversion calls
// it. Each step runs whatever the previous one reported, so the later steps
// also meet the partial states an earlier failure leaves behind.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "platform/platform.h"
#include "tiff/row_reader.h"
#include "tiff/tiff_source.h"

namespace {

// Tags whose entries the reader decodes; looked up so every value it fetched
// is read back.
constexpr std::uint16_t kDecodedTags[] = {256, 257, 258, 259, 262, 266, 273, 274, 277, 278, 279, 282, 283, 284, 296, 339};
// Rows read back at most, so a zero width with a huge height stays quick.
constexpr std::uint32_t kMaxRows = 4096;

volatile std::uint32_t sink;

void touchEntries(const tavin::TiffSource& source) {
    std::uint32_t sum = 0;
    for (const std::uint16_t tag : kDecodedTags) {
        tavin::TiffDirEntry entry;
        if (!source.findEntry(tag, entry)) continue;
        if (entry.dataSize > 0 && !entry.data) tavin::fuzz::fail("an entry claims data it does not hold");
        for (std::size_t i = 0; i < entry.dataSize; ++i) sum += entry.data.get()[i];
    }
    sink = sum;
}

// Every element the layout claims to hold, so an array shorter than its
// count shows as an overflow.
void touchLayout(const tavin::TiffLayout& layout) {
    if (layout.stripCount > 0 && (!layout.stripOffsets || !layout.stripByteCounts)) {
        tavin::fuzz::fail("a layout with strips but no strip arrays");
    }
    if (layout.orientation < 1 || layout.orientation > 8) tavin::fuzz::fail("an orientation outside 1..8");
    std::uint32_t sum = layout.width + layout.height + layout.rowsPerStrip;
    for (std::uint32_t i = 0; i < layout.stripCount; ++i) sum += layout.stripOffsets[i] + layout.stripByteCounts[i];
    sink = sum + layout.xResolutionNumerator + layout.xResolutionDenominator + layout.yResolutionNumerator +
           layout.yResolutionDenominator;
}

// The rows the reader hands out, each byte of them.
void touchRows(const tavin::TiffSource& source, const tavin::TiffLayout& layout) {
    tavin::TiffRowReader rows(source, layout);
    const tavin::TiffStatus started = rows.start();
    if (started == tavin::TiffStatus::kBadStrip) return;
    if (started != tavin::TiffStatus::kGood) {
        tavin::fuzz::fail("TiffRowReader::start: a status outside kGood, kBadStrip");
    }
    const std::size_t rowBytes = std::size_t{layout.width} * 3;
    std::uint32_t sum = 0;
    for (std::uint32_t y = 0; y < layout.height && y < kMaxRows; ++y) {
        const std::uint8_t* row = nullptr;
        const tavin::TiffStatus status = rows.nextRow(&row);
        if (status == tavin::TiffStatus::kBadStrip) break;
        if (status != tavin::TiffStatus::kGood || row == nullptr) {
            tavin::fuzz::fail("nextRow: a status outside kGood, kBadStrip");
        }
        for (std::size_t i = 0; i < rowBytes; ++i) sum += row[i];
    }
    sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > tavin::fuzz::kMaxInputSize) return -1;
    static const std::string path = tavin::fuzz::scratchDirectory() + "/source.tif";
    tavin::fuzz::writeInput(path, data, size);

    tavin::TiffSource source;
    using tavin::TiffStatus;
    const TiffStatus opened = source.openSource(tavin::systemPlatform(), path.c_str());
    if (opened != TiffStatus::kGood && opened != TiffStatus::kBadDirectory && opened != TiffStatus::kUnsupported) {
        tavin::fuzz::fail("openSource: a status outside kGood, kBadDirectory, kUnsupported");
    }
    const TiffStatus read = source.readDirectory();
    if (read == TiffStatus::kBadStrip) tavin::fuzz::fail("readDirectory: the row reader's kBadStrip");
    touchEntries(source);
    const TiffStatus valid = source.validateSource();
    if (valid != opened) tavin::fuzz::fail("validateSource disagrees with the validation of openSource");
    tavin::TiffLayout layout;
    const TiffStatus status = source.getLayout(layout);
    if (status == TiffStatus::kGood) {
        touchLayout(layout);
        touchRows(source, layout);
    } else if (status != TiffStatus::kBadEntry && status != TiffStatus::kTooLarge &&
               status != TiffStatus::kUnsupported) {
        tavin::fuzz::fail("getLayout: a status outside kGood, kBadEntry, kTooLarge, kUnsupported");
    }
    source.releaseSource();
    return 0;
}
