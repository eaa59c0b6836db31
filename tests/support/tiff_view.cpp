/*
 * Turns offsets taken from an Exif payload into values, with contains standing before every
 * pointer access. The directory calls build on one another: entryCount gives the bound, entryAt
 * decodes one record and entry scans the records by tag. Failures are non-fatal, so a test runs on
 * with zeros after a bad read.
 */
#include "support/tiff_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/output_reader.h"

namespace tavin::test {

namespace {
// "Exif" and two zero bytes before the TIFF header.
constexpr std::size_t kExifIdentifierLength = 6;
constexpr std::uint32_t kEntryBytes = 12;
}  // namespace

// A payload shorter than the identifier gives size 0 and a pointer at its end, so the subtraction
// cannot wrap.
TiffView::TiffView(const std::vector<std::uint8_t>& payload)
    : tiff_(payload.data() + std::min(payload.size(), kExifIdentifierLength)),
      size_(payload.size() - std::min(payload.size(), kExifIdentifierLength)) {}

bool TiffView::contains(std::uint64_t offset, std::uint64_t length, const char* what) const {
    // Testing the offset first keeps size_ - offset from wrapping, and offset + length, which
    // could overflow, is never formed.
    if (offset <= size_ && length <= size_ - offset) return true;
    ADD_FAILURE() << what << ": " << length << " bytes at TIFF offset " << offset << " lie outside the "
                  << size_ << " bytes after the Exif identifier";
    return false;
}

std::uint16_t TiffView::u16(std::uint64_t offset) const {
    return contains(offset, 2) ? le16(tiff_ + offset) : 0;
}

std::uint32_t TiffView::u32(std::uint64_t offset) const {
    return contains(offset, 4) ? le32(tiff_ + offset) : 0;
}

std::vector<std::uint8_t> TiffView::bytes(std::uint64_t offset, std::uint64_t length) const {
    if (!contains(offset, length)) return {};
    return std::vector<std::uint8_t>(tiff_ + offset, tiff_ + offset + length);
}

std::uint16_t TiffView::entryCount(std::uint32_t ifd, std::uint32_t header) const {
    return u16(std::uint64_t{ifd} + header);
}

TiffView::Entry TiffView::entryAt(std::uint32_t ifd, std::uint16_t index, std::uint32_t header) const {
    // Record 2 of a directory at 8 with no header starts at 8 + 2 + 24 = 34.
    const std::uint64_t at = std::uint64_t{ifd} + header + 2 + std::uint64_t{kEntryBytes} * index;
    if (!contains(at, kEntryBytes, "IFD entry")) return {};
    return {true, le16(tiff_ + at), le16(tiff_ + at + 2), le32(tiff_ + at + 4), le32(tiff_ + at + 8)};
}

TiffView::Entry TiffView::entry(std::uint32_t ifd, std::uint16_t tag, std::uint32_t header) const {
    const std::uint16_t count = entryCount(ifd, header);
    for (std::uint16_t i = 0; i < count; ++i) {
        const Entry found = entryAt(ifd, i, header);
        // Stops at the first record outside the payload; a corrupt count could otherwise add
        // thousands of failures.
        if (!found.found) break;
        if (found.tag == tag) return found;
    }
    ADD_FAILURE() << "tag " << tag << " missing from the IFD at TIFF offset " << ifd;
    return {};
}

std::uint32_t TiffView::nextLink(std::uint32_t ifd, std::uint32_t header) const {
    const std::uint16_t count = entryCount(ifd, header);
    // An unreadable count gives 0, and the link read then fails too.
    return u32(std::uint64_t{ifd} + header + 2 + std::uint64_t{kEntryBytes} * count);
}

}  // namespace tavin::test
