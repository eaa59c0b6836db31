/*
 * Keeps tags in an owning singly linked list, newest first, and lays one directory's entries out
 * as TIFF records. Sizing and writing share the same inline and length rules, so the space ifdSize
 * reports covers what writeEntries uses. Those rules read an entry's current count, so counts must
 * be final before sizes are taken. Lookups stop at the newest match, while counting, sizing and
 * writing take in every duplicate.
 */
#include "exif/tag_store.h"

#include <cstring>
#include <vector>

#include "common/little_endian.h"

namespace tavin {

namespace {

// Entry count and next-IFD link around the entries.
constexpr std::uint32_t kDirectoryFrameBytes = 6;

// Value bytes addTag keeps. A BYTE or SBYTE value keeps only its first
// byte, which is always written inline.
std::uint32_t keptBytes(std::uint16_t type, std::uint32_t count) {
    if (type == kByte || type == kSByte) return 1;
    return fieldTypeBytes(type) * count;
}

bool isInline(const TagEntry& entry) {
    // The field of a MakerNote entry holds an offset while its count may be raised to the block's
    // length. Without this case a count of 40 would add 40 bytes to the directory's size and send
    // the offset to the data area.
    if (entry.tag == kMakerNoteTag.number && entry.type == kUndefined) return true;
    switch (entry.type) {
        case kByte:
        case kSByte:
            return true;
        case kAscii:
        case kUndefined:
            // Each limit is four bytes divided by the type's size: four characters, two SHORTs or
            // one LONG.
            return entry.count <= 4;
        case kShort:
        case kSShort:
            return entry.count <= 2;
        case kLong:
        case kSLong:
        case kFloat:
            return entry.count <= 1;
        default:
            // RATIONAL values end up here: at eight bytes, even a single one is too large for the
            // field.
            return false;
    }
}

std::uint32_t outOfLineLength(const TagEntry& entry) {
    return isInline(entry) ? 0 : keptBytes(entry.type, entry.count);
}

TagEntry* findNewest(TagEntry* entry, std::uint16_t ifdId, std::uint16_t tag) {
    for (; entry != nullptr; entry = entry->next.get()) {
        if (entry->ifdId == ifdId && entry->tag == tag) return entry;
    }
    return nullptr;
}

}  // namespace

void TagList::addTag(std::uint16_t ifdId, std::uint16_t tag, const void* source, std::uint16_t type,
                     std::uint16_t count) {
    // Owned from the start, so if allocating the value throws, the entry is freed and the list is
    // unchanged.
    std::unique_ptr<TagEntry> entry(new TagEntry());
    const std::uint32_t bytes = keptBytes(type, count);
    // At least a value field's worth, so an inline value is always readable
    // in full.
    const std::uint32_t allocated = bytes < kValueFieldBytes ? kValueFieldBytes : bytes;
    entry->value.reset(new std::uint8_t[allocated]());
    // With a count of 0 the source is not read.
    if (bytes > 0) std::memcpy(entry->value.get(), source, bytes);
    entry->valueSize = bytes;
    entry->ifdId = ifdId;
    entry->tag = tag;
    entry->type = type;
    entry->count = count;
    // The old list must move behind the new entry before head_ is assigned; the other way round,
    // the assignment would destroy it.
    entry->next = std::move(head_);
    head_ = std::move(entry);
}

std::uint16_t TagList::countTags(std::uint16_t ifdId) const {
    // Duplicates are counted too, matching the number of records writeEntries produces.
    std::uint16_t count = 0;
    for (const TagEntry* entry = head_.get(); entry != nullptr; entry = entry->next.get()) {
        if (entry->ifdId == ifdId) ++count;
    }
    return count;
}

int TagList::replaceValue(std::uint16_t ifdId, std::uint16_t tag, const void* source,
                          std::size_t byteCount) {
    TagEntry* entry = findNewest(head_.get(), ifdId, tag);
    if (entry == nullptr) return 0;
    // The shorter length wins: two bytes over a four-byte value change its first two and keep the
    // rest, and surplus source bytes are dropped. Type, count and allocation stay as they were,
    // and the result is 1 even when the source was cut.
    std::memcpy(entry->value.get(), source, byteCount < entry->valueSize ? byteCount : entry->valueSize);
    return 1;
}

int TagList::replaceValueAndCount(std::uint16_t ifdId, std::uint16_t tag, const void* source,
                                  std::size_t byteCount, std::uint32_t newCount) {
    if (replaceValue(ifdId, tag, source, byteCount) == 0) return 0;
    // This lookup needs no null check, since the replacement above just found the same entry. Only
    // the count changes; valueSize still tells how many bytes may be read.
    findNewest(head_.get(), ifdId, tag)->count = newCount;
    return 1;
}

std::uint32_t TagList::entrySize(const TagEntry& entry) {
    const std::uint32_t length = outOfLineLength(entry);
    // An odd value gets one pad byte so that the next one starts on an even offset: a 7-byte text
    // takes 12 + 7 + 1 = 20 bytes, a 4-byte one just 12.
    return kDirectoryEntryBytes + length + (length & 1);
}

std::uint32_t TagList::ifdSize(std::uint16_t ifdId) const {
    std::uint32_t size = 0;
    bool any = false;
    for (const TagEntry* entry = head_.get(); entry != nullptr; entry = entry->next.get()) {
        if (entry->ifdId != ifdId) continue;
        any = true;
        size += entrySize(*entry);
    }
    if (!any) return 0;
    // Two inline entries, for example, give 24 + 6 = 30 bytes.
    size += kDirectoryFrameBytes;
    if (ifdId == kMakerNoteIfd) size += kMakerNoteHeaderBytes;
    return size;
}

// The caller provides 12 bytes in entryArea for each entry countTags reports. dataOffset should be
// even, because padding is worked out from the start of dataArea. Without entries neither area is
// touched.
void TagList::writeEntries(std::uint16_t ifdId, std::uint8_t* entryArea, std::uint8_t* dataArea,
                           std::uint32_t dataOffset) const {
    std::vector<const TagEntry*> sorted;
    for (const TagEntry* entry = head_.get(); entry != nullptr; entry = entry->next.get()) {
        if (entry->ifdId == ifdId) sorted.push_back(entry);
    }
    if (sorted.empty()) return;

    // Selection sort taking the lowest position among equal tags: the list
    // holds about thirty entries.
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        std::size_t smallest = i;
        for (std::size_t j = i + 1; j < sorted.size(); ++j) {
            if (sorted[j]->tag < sorted[smallest]->tag) smallest = j;
        }
        if (smallest != i) std::swap(sorted[i], sorted[smallest]);
    }

    // Counts bytes used in dataArea. With dataOffset 100 and values of 20 and 7 bytes, the fields
    // get 100 and 120, and the next value starts at 128.
    std::uint32_t position = 0;
    std::uint8_t* record = entryArea;
    for (const TagEntry* entry : sorted) {
        putU16(record, entry->tag);
        putU16(record + 2, entry->type);
        putU32(record + 4, entry->count);
        std::uint8_t* field = record + 8;
        if (isInline(*entry)) {
            // The copy is zero beyond the stored bytes, so the whole field
            // comes out right for every inline form, the MakerNote's offset
            // included.
            std::memcpy(field, entry->value.get(), kValueFieldBytes);
        } else {
            const std::uint32_t length = outOfLineLength(*entry);
            // Limits the read to the bytes really held when the count was raised after recording;
            // position still advances by the full length, keeping offsets in step with ifdSize.
            const std::uint32_t stored = entry->valueSize < length ? entry->valueSize : length;
            std::memcpy(dataArea + position, entry->value.get(), stored);
            putU32(field, dataOffset + position);
            position += length;
        }
        // Skips the pad byte without writing it, so it keeps whatever the caller's area held.
        position += position & 1;
        record += kDirectoryEntryBytes;
    }
}

void TagList::removeNewerThan(const TagEntry* mark) {
    while (head_ && head_.get() != mark) {
        // The rest of the list is detached first, so freeing the old head has no chain behind it
        // to destroy. The mark is only compared by address, never dereferenced.
        std::unique_ptr<TagEntry> next = std::move(head_->next);
        head_ = std::move(next);
    }
}

// Null matches no entry, so the loop runs until the list is empty; calling this on an empty list
// does nothing.
void TagList::destroyTagList() { removeNewerThan(nullptr); }

}  // namespace tavin
