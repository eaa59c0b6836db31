/*
 * Checks the byte block that buildTonveraBlock makes for the scenes 0 to 11, and how
 * recordTonveraBlock stores it as tags. The expected bytes are kept as hex text in kScenes, and
 * expectedBlock puts the magic in front of them. Both tests walk that table: one compares the
 * block itself, the other the two entries that a new TagList holds after recording. They share
 * only constant data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exif/tag_store.h"
#include "tonvera/tonvera_block.h"

namespace tavin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Words are split at whitespace and read in base 16, so "0B" gives 11. Each word must be a hex
// number up to FF: strtoul turns other text into 0 without an error, and the cast keeps only the
// low eight bits.
Bytes hex(const std::string& text) {
    std::istringstream in(text);
    Bytes bytes;
    std::string byte;
    while (in >> byte) bytes.push_back(static_cast<std::uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
    return bytes;
}

// The bytes after the 8-byte magic, for every scene.
struct SceneCase {
    std::uint16_t sceneId;
    const char* afterMagic;
};

// Both tests loop over this table, so a scene added here is covered by both. The size check in
// BytesOfEveryScene must then fit it too.
const SceneCase kScenes[] = {
    {0, "30 32 35 30 00 00 04 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 00 00 00 00"},
    {1, "30 32 35 30 00 00 04 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 01 00 00 00"},
    {2,
     "30 32 35 30 00 00 0B 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 FF 00 00 00 02 01 82 00 00 00 03 01 84 00 00 00 04 01 83 00 00 00 05 01 81 00 00 00 06 01 82 00 00 00 07 01 80 80 80 00 10 01 80 00 00 00"},
    {3,
     "30 32 35 30 00 00 0B 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 FF 00 00 00 02 01 84 00 00 00 03 01 82 00 00 00 04 01 83 00 00 00 05 01 83 00 00 00 06 01 84 00 00 00 07 01 82 82 80 00 10 01 80 00 00 00"},
    {4,
     "30 32 35 30 00 00 0B 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 FF 00 00 00 02 01 83 00 00 00 03 01 80 00 00 00 04 01 81 00 00 00 05 01 83 00 00 00 06 01 82 00 00 00 07 01 80 80 80 00 10 01 80 00 00 00"},
    {5,
     "30 32 35 30 00 00 0B 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 FF 00 00 00 02 01 83 00 00 00 03 01 81 00 00 00 04 01 80 00 00 00 05 01 83 00 00 00 06 01 83 00 00 00 07 01 80 80 80 00 10 01 80 00 00 00"},
    {6,
     "30 32 35 30 00 00 0B 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 FF 00 00 00 02 01 82 00 00 00 03 01 84 00 00 00 04 01 82 00 00 00 05 01 83 00 00 00 06 01 83 00 00 00 07 01 80 80 80 00 10 01 80 00 00 00"},
    {7,
     "30 32 35 30 00 00 0B 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 FF 00 00 00 02 01 84 00 00 00 03 01 83 00 00 00 04 01 82 00 00 00 05 01 82 00 00 00 06 01 85 00 00 00 07 01 80 80 80 00 10 01 80 00 00 00"},
    {8,
     "30 32 35 30 00 00 0B 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 FF 00 00 00 02 01 85 00 00 00 03 01 83 00 00 00 04 01 83 00 00 00 05 01 83 00 00 00 06 01 85 00 00 00 07 01 80 80 80 00 10 01 80 00 00 00"},
    {9,
     "30 32 35 30 00 00 0B 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 FF 00 00 00 02 01 82 00 00 00 03 01 85 00 00 00 04 01 83 00 00 00 05 01 83 00 00 00 06 01 83 00 00 00 07 01 80 80 80 00 10 01 80 00 00 00"},
    {10,
     "30 32 35 30 00 00 0B 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 FF 00 00 00 02 01 83 00 00 00 03 01 83 00 00 00 04 01 83 00 00 00 05 01 83 00 00 00 06 01 84 00 00 00 07 01 80 80 80 00 10 01 80 00 00 00"},
    {11,
     "30 32 35 30 00 00 0B 00 01 00 12 00 12 00 02 00 01 00 00 00 00 01 04 00 00 00 01 01 FF 00 00 00 02 01 83 00 00 00 03 01 84 00 00 00 04 01 83 00 00 00 05 01 82 00 00 00 06 01 84 00 00 00 07 01 80 80 80 00 10 01 80 00 00 00"},
};

Bytes expectedBlock(const SceneCase& scene) {
    // The seven letters and a closing zero byte make up the eight bytes of the magic.
    Bytes block = {'T', 'o', 'n', 'v', 'e', 'r', 'a', 0};
    const Bytes rest = hex(scene.afterMagic);
    block.insert(block.end(), rest.begin(), rest.end());
    return block;
}

TEST(TonveraBlock, BytesOfEveryScene) {
    for (const SceneCase& scene : kScenes) {
        SCOPED_TRACE(testing::Message() << "scene " << scene.sceneId);
        const Bytes expected = expectedBlock(scene);
        // Checks the table before the code under test, so that a slip in the hex text is not
        // blamed on the builder: 8 + 32 = 40 bytes for scenes 0 and 1, 8 + 74 = 82 for the rest.
        ASSERT_EQ(expected.size(), scene.sceneId < 2 ? 40u : 82u);
        const TonveraBlock block = buildTonveraBlock(scene.sceneId);
        // Must hold before the next line uses length as the end of the range it copies.
        ASSERT_EQ(block.length, expected.size());
        EXPECT_EQ(Bytes(block.bytes, block.bytes + block.length), expected);
    }
}

// Walks the list from its head and returns the first entry whose directory and tag number both
// match, or null if there is none. The entry still belongs to the list, so the pointer must not
// outlive it.
const TagEntry* find(const TagList& tags, const RecordedTag& tag) {
    for (const TagEntry* entry = tags.head(); entry != nullptr; entry = entry->next.get()) {
        if (entry->ifdId == tag.ifd && entry->tag == tag.number) return entry;
    }
    return nullptr;
}

TEST(TonveraBlock, RecordedIdenticallyInIfd0AndTheMakerNote) {
    for (const SceneCase& scene : kScenes) {
        SCOPED_TRACE(testing::Message() << "scene " << scene.sceneId);
        // A new list for each scene, so that it holds nothing but what this one call records.
        TagList tags;
        recordTonveraBlock(tags, scene.sceneId);

        // IFD0 first, so the maker-note copy is the newer one.
        const TagEntry* makerNote = tags.head();
        ASSERT_NE(makerNote, nullptr);
        ASSERT_NE(makerNote->next, nullptr);
        const TagEntry* ifd0 = makerNote->next.get();
        // Together with the two checks above, this means that exactly two entries were recorded.
        EXPECT_EQ(ifd0->next, nullptr);
        // Comparing pointers shows that each tag sits at its expected place in the list, not
        // merely that it is present.
        EXPECT_EQ(find(tags, kTonveraBlockTag), ifd0);
        EXPECT_EQ(find(tags, kTonveraMakerNoteTag), makerNote);

        const Bytes expected = expectedBlock(scene);
        for (const TagEntry* entry : {ifd0, makerNote}) {
            EXPECT_EQ(entry->type, kUndefined);
            // The count of an UNDEFINED value is its length in bytes, so it must equal the block's
            // size.
            EXPECT_EQ(entry->count, expected.size());
            EXPECT_EQ(Bytes(entry->value.get(), entry->value.get() + expected.size()), expected);
        }
    }
}

}  // namespace
}  // namespace tavin
