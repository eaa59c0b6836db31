// PLACEHOLDER until the tag store lands.
#include "exif/tag_store.h"
namespace tavin {
void TagList::addTag(std::uint16_t, std::uint16_t, const void*, std::uint16_t, std::uint16_t) {}
std::uint16_t TagList::countTags(std::uint16_t) const { return 0; }
int TagList::replaceValue(std::uint16_t, std::uint16_t, const void*, std::size_t) { return 0; }
int TagList::replaceValueAndCount(std::uint16_t, std::uint16_t, const void*, std::size_t, std::uint32_t) { return 0; }
std::uint32_t TagList::entrySize(const TagEntry&) { return 12; }
std::uint32_t TagList::ifdSize(std::uint16_t) const { return 0; }
void TagList::writeEntries(std::uint16_t, std::uint8_t*, std::uint8_t*, std::uint32_t) const {}
void TagList::removeNewerThan(const TagEntry*) {}
void TagList::destroyTagList() { head_.reset(); }
}  // namespace tavin
