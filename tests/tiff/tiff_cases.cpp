/*
 * Turns lists of directory entries into TIFF bytes and runs the reader over the resulting files. A
 * case starts from standardEntries, changes it through with, without or plus, each of which works
 * on its own copy, and passes the list to buildTiff. runReader then takes a source as far as its
 * layout, which readRows needs to fetch pixels.
 */
#include "tiff_cases.h"

#include <algorithm>
#include <sstream>

#include "tiff/row_reader.h"

namespace tavin::test {

// values stays empty because buildTiff never looks at it once forced is set.
Entry forcedEntry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t field) {
    Entry entry{tag, type, {}};
    entry.forced = true;
    entry.forcedCount = count;
    entry.forcedField = field;
    return entry;
}

// The fields depend on each other: 4 x 3 pixels of 3 samples make the 36 bytes of tag 279, so a
// case that changes one alone makes the directory inconsistent. buildTiff adds no pixel data; the
// strip covers whatever follows the header.
std::vector<Entry> standardEntries() {
    return {
        {256, kLong, {4}},
        {257, kLong, {3}},
        {258, kShort, {8, 8, 8}},
        {259, kShort, {1}},
        {262, kShort, {2}},
        {273, kLong, {8}},
        {277, kShort, {3}},
        {278, kLong, {3}},
        {279, kLong, {36}},
        {282, kRational, {300, 1}},
        {283, kRational, {300, 1}},
        {284, kShort, {1}},
    };
}

std::vector<Entry> with(std::vector<Entry> entries, const Entry& entry) {
    // Only the first entry of the tag is replaced, in its own position, so the tag order survives.
    auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.tag == entry.tag; });
    if (found == entries.end()) {
        entries.push_back(entry);
    } else {
        *found = entry;
    }
    return entries;
}

std::vector<Entry> without(std::vector<Entry> entries, std::uint16_t tag) {
    // Removes duplicates of the tag as well.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.tag == tag; }),
                  entries.end());
    return entries;
}

std::vector<Entry> plus(std::vector<Entry> entries, const Entry& entry) {
    // Appends even when the tag is present, which is how a case gets a duplicate or an
    // out-of-order entry.
    entries.push_back(entry);
    return entries;
}

std::vector<std::uint8_t> buildTiff(const std::vector<Entry>& entries, bool bigEndian) {
    TiffBuilder tiff(bigEndian);
    for (const Entry& entry : entries) {
        if (entry.forced) {
            tiff.entryField(entry.tag, entry.type, entry.forcedCount, entry.forcedField);
            continue;
        }
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t v : entry.values) {
            std::vector<std::uint8_t> encoded;
            switch (entry.type) {
            case kShort:
                // The cast keeps the low 16 bits, so a larger value is silently cut.
                encoded = tiff.u16(static_cast<std::uint16_t>(v));
                break;
            case kLong:
            case kRational:
                encoded = tiff.u32(v);
                break;
            default:
                // Every other type is written as one byte per value.
                encoded = {static_cast<std::uint8_t>(v)};
                break;
            }
            bytes.insert(bytes.end(), encoded.begin(), encoded.end());
        }
        // A rational takes two values: {300, 1} counts as 1 and fills 8 bytes, while {8, 8, 8} as
        // shorts counts as 3 and fills 6.
        const auto count = static_cast<std::uint32_t>(entry.type == kRational ? entry.values.size() / 2
                                                                              : entry.values.size());
        tiff.entryRaw(entry.tag, entry.type, count, bytes);
    }
    return tiff.build();
}

Outcome runReader(TiffSource& source, const std::string& path, TiffLayout& layout) {
    Outcome outcome;
    outcome.open = code(source.openSource(systemPlatform(), path.c_str()));
    // Runs even after a failed open, so a case sees both statuses; only the later steps depend on
    // the one before.
    outcome.read = code(source.readDirectory());
    if (outcome.read != code(TiffStatus::kGood)) return outcome;
    outcome.validate = code(source.validateSource());
    if (outcome.validate != code(TiffStatus::kGood)) return outcome;
    outcome.layout = code(source.getLayout(layout));
    return outcome;
}

std::string describe(const Outcome& outcome) {
    std::ostringstream text;
    text << "open " << outcome.open << ", read " << outcome.read << ", validate " << outcome.validate
         << ", layout " << outcome.layout;
    return text.str();
}

std::vector<std::uint8_t> readRows(const TiffSource& source, const TiffLayout& layout, TiffStatus* status) {
    std::vector<std::uint8_t> pixels;
    TiffRowReader reader(source, layout);
    *status = reader.start();
    // A failed start skips the loop and leaves the result empty with that status.
    for (std::uint32_t y = 0; y < layout.height && *status == TiffStatus::kGood; ++y) {
        const std::uint8_t* row = nullptr;
        *status = reader.nextRow(&row);
        // Copies just width x 3 bytes, before the next call can change what row points to.
        if (*status == TiffStatus::kGood) pixels.insert(pixels.end(), row, row + std::size_t{layout.width} * 3);
    }
    return pixels;
}

}  // namespace tavin::test
