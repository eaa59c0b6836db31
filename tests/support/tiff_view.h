// A bounds-checked reader of the TIFF structure inside an APP1 payload, for
// tests that follow offsets read from an output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavin::test {

// Reads the TIFF structure of an APP1 payload by hand, at TIFF offsets
// (offset 0 is the byte after "Exif\0\0"), little-endian. Every read is
// bounds-checked: one outside the payload adds a test failure naming the
// offset and gives 0 or nothing, so a wrong offset read from the output is
// reported instead of followed past the end. The payload must outlive the
// view.
class TiffView {
public:
    explicit TiffView(const std::vector<std::uint8_t>& payload);

    // Whether `length` bytes at `offset` lie in the payload; false adds a
    // failure naming `what`.
    bool contains(std::uint64_t offset, std::uint64_t length, const char* what = "read") const;
    std::uint16_t u16(std::uint64_t offset) const;
    std::uint32_t u32(std::uint64_t offset) const;
    // Empty when the bytes do not all lie in the payload.
    std::vector<std::uint8_t> bytes(std::uint64_t offset, std::uint64_t length) const;

    // A directory at `ifd`, after `header` bytes of its own (8 for the
    // maker-note block): its entry count, an entry by index, by tag, and
    // the next-IFD link after the entries.
    struct Entry {
        bool found = false;
        std::uint16_t tag = 0;
        std::uint16_t type = 0;
        std::uint32_t count = 0;
        std::uint32_t value = 0;  // the value field: an inline value or an offset
    };
    std::uint16_t entryCount(std::uint32_t ifd, std::uint32_t header = 0) const;
    Entry entryAt(std::uint32_t ifd, std::uint16_t index, std::uint32_t header = 0) const;
    // A missing tag adds a failure and gives an entry with found false.
    Entry entry(std::uint32_t ifd, std::uint16_t tag, std::uint32_t header = 0) const;
    std::uint32_t nextLink(std::uint32_t ifd, std::uint32_t header = 0) const;

private:
    const std::uint8_t* tiff_;
    std::size_t size_;
};

}  // namespace tavin::test
