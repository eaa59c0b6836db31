/*
 * Builds the print parameter block for a scene as a 16-byte header followed by 6-byte entries, and
 * stores the same bytes under two tags. The scene number picks one of two forms: scenes 0 and 1
 * get 4 entries, later ones 11, with the extra values taken from a constant table. The entry count
 * goes into the header before the entries are written, so the writes that follow must match it
 * exactly.
 */
#include "tonvera/tonvera_block.h"

#include <cstring>

#include "common/little_endian.h"
#include "exif/exif_tags.h"
#include "exif/tag_store.h"
#include "tavin/tavin.h"

namespace tavin {

namespace {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kEntryBytes = 6;
constexpr std::uint16_t kShortEntryCount = 4;
constexpr std::uint16_t kLongEntryCount = 11;
constexpr std::uint16_t kFirstLongScene = 2;

// Values of entries 0x0102 to 0x0106 and the four bytes of 0x0107, for
// scenes 2 to 11.
struct SceneValues {
    std::uint32_t values[5];
    std::uint8_t entry0107[4];
};

// Indexed by scene minus kFirstLongScene, so row order matters: scene 7 reads row 5.
constexpr SceneValues kSceneValues[] = {
    {{0x82, 0x84, 0x83, 0x81, 0x82}, {0x80, 0x80, 0x80, 0x00}},  // 2
    {{0x84, 0x82, 0x83, 0x83, 0x84}, {0x82, 0x82, 0x80, 0x00}},  // 3
    {{0x83, 0x80, 0x81, 0x83, 0x82}, {0x80, 0x80, 0x80, 0x00}},  // 4
    {{0x83, 0x81, 0x80, 0x83, 0x83}, {0x80, 0x80, 0x80, 0x00}},  // 5
    {{0x82, 0x84, 0x82, 0x83, 0x83}, {0x80, 0x80, 0x80, 0x00}},  // 6
    {{0x84, 0x83, 0x82, 0x82, 0x85}, {0x80, 0x80, 0x80, 0x00}},  // 7
    {{0x85, 0x83, 0x83, 0x83, 0x85}, {0x80, 0x80, 0x80, 0x00}},  // 8
    {{0x82, 0x85, 0x83, 0x83, 0x83}, {0x80, 0x80, 0x80, 0x00}},  // 9
    {{0x83, 0x83, 0x83, 0x83, 0x84}, {0x80, 0x80, 0x80, 0x00}},  // 10
    {{0x83, 0x84, 0x83, 0x82, 0x84}, {0x80, 0x80, 0x80, 0x00}},  // 11
};

// Every scene the interface accepts has its block.
static_assert(kFirstLongScene + sizeof kSceneValues / sizeof kSceneValues[0] == TAVIN_MAX_SCENE_ID + 1,
              "one row of kSceneValues per long-form scene");

// Appends 6-byte entries; every number little-endian whatever the order of
// the surrounding Exif data.
class EntryWriter {
public:
    // Nothing here checks bounds; the caller must leave six bytes at the cursor for each entry.
    explicit EntryWriter(std::uint8_t* at) : at_(at) {}

    void bytes(std::uint16_t id, const std::uint8_t value[4]) {
        putU16(at_, id);
        std::memcpy(at_ + 2, value, 4);
        at_ += kEntryBytes;
    }

    void number(std::uint16_t id, std::uint32_t value) {
        putU16(at_, id);
        putU32(at_ + 2, value);
        at_ += kEntryBytes;
    }

private:
    std::uint8_t* at_;
};

}  // namespace

TonveraBlock buildTonveraBlock(std::uint16_t sceneId) {
    TonveraBlock block{};
    const bool longForm = sceneId >= kFirstLongScene;
    const std::uint16_t entryCount = longForm ? kLongEntryCount : kShortEntryCount;
    // 16 + 6 * 4 = 40 bytes for the short form, 16 + 6 * 11 = 82 for the long one, which fills the
    // array exactly.
    block.length = static_cast<std::uint16_t>(kHeaderBytes + kEntryBytes * entryCount);

    // Eight bytes take in the terminating null; the four version digits below go in without one.
    // Bytes 12 and 13 keep the zeros from the block's initialisation.
    std::memcpy(block.bytes, "Tonvera", 8);
    std::memcpy(block.bytes + 8, "0250", 4);
    putU16(block.bytes + 14, entryCount);

    EntryWriter entries(block.bytes + kHeaderBytes);
    const std::uint8_t twice0x12[4] = {0x12, 0x00, 0x12, 0x00};
    entries.bytes(0x0001, twice0x12);
    entries.number(0x0002, 1);
    entries.number(0x0100, 4);
    // The long form holds 0xFF here whatever the scene, so only the table values tell scenes 2 and
    // up apart.
    entries.number(0x0101, longForm ? 0xFF : sceneId);
    if (longForm) {
        const SceneValues& scene = kSceneValues[sceneId - kFirstLongScene];
        for (std::uint16_t i = 0; i < 5; ++i) {
            entries.number(static_cast<std::uint16_t>(0x0102 + i), scene.values[i]);
        }
        entries.bytes(0x0107, scene.entry0107);
        entries.number(0x0110, 0x80);
    }
    return block;
}

void recordTonveraBlock(TagList& tags, std::uint16_t sceneId) {
    const TonveraBlock block = buildTonveraBlock(sceneId);
    tags.addTag(kTonveraBlockTag.ifd, kTonveraBlockTag.number, block.bytes, kTonveraBlockTag.type, block.length);
    tags.addTag(kTonveraMakerNoteTag.ifd, kTonveraMakerNoteTag.number, block.bytes, kTonveraMakerNoteTag.type,
                block.length);
}

}  // namespace tavin
