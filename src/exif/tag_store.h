// The store of recorded tags: every Exif/TIFF tag of one conversion with its
// own copy of the value bytes (little-endian), and the sizes and 12-byte
// entries the APP1 layout needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "exif/exif_tags.h"

namespace tavin {

struct TagEntry {
    std::uint16_t ifdId = 0;
    std::uint16_t tag = 0;
    std::unique_ptr<std::uint8_t[]> value;
    // Bytes held by value; bounds replaceValue and the copy out, since a
    // replaced count (the MakerNote's) no longer tells the stored length.
    std::uint32_t valueSize = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::unique_ptr<TagEntry> next;  // the next older entry
};

class TagList {
public:
    TagList() = default;
    TagList(const TagList&) = delete;
    TagList& operator=(const TagList&) = delete;
    ~TagList() { destroyTagList(); }

    // Records a tag at the head of the list, copying its value bytes (see
    // the per-type byte counts in tag_store.cpp). Throws std::bad_alloc.
    void addTag(std::uint16_t ifdId, std::uint16_t tag, const void* source, std::uint16_t type,
                std::uint16_t count);

    std::uint16_t countTags(std::uint16_t ifdId) const;

    // Overwrites the start of the newest matching entry's value; 1 if found,
    // 0 (nothing changed) otherwise.
    int replaceValue(std::uint16_t ifdId, std::uint16_t tag, const void* source,
                     std::size_t byteCount);
    int replaceValueAndCount(std::uint16_t ifdId, std::uint16_t tag, const void* source,
                             std::size_t byteCount, std::uint32_t newCount);

    // Bytes one entry occupies in its IFD: 12, plus its out-of-line value
    // rounded up to even.
    static std::uint32_t entrySize(const TagEntry& entry);

    // Bytes the IFD occupies: 0 without entries, else the entry sizes plus
    // 6 (plus 8 for the maker-note header).
    std::uint32_t ifdSize(std::uint16_t ifdId) const;

    // Writes the IFD's 12-byte entries sorted by tag at entryArea and their
    // out-of-line values into dataArea, which will stand at TIFF offset
    // dataOffset. Throws std::bad_alloc.
    void writeEntries(std::uint16_t ifdId, std::uint8_t* entryArea, std::uint8_t* dataArea,
                      std::uint32_t dataOffset) const;

    // The newest entry, or null.
    const TagEntry* head() const { return head_.get(); }

    // Removes every entry recorded after `mark` (an earlier head(), or null
    // for all): a retried conversion drops the tags of the failed run. A mark
    // that is not in the list empties it.
    void removeNewerThan(const TagEntry* mark);

    // Frees every entry one at a time, so a long list cannot exhaust the
    // stack through nested destructors.
    void destroyTagList();

private:
    std::unique_ptr<TagEntry> head_;
};

}  // namespace tavin
