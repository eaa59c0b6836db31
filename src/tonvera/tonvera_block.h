// The print parameter block recorded for a scene.
#pragma once

#include <cstdint>

namespace tavin {

class TagList;

constexpr std::uint16_t kTonveraShortLength = 40;       // scenes 0 and 1
constexpr std::uint16_t kTonveraLongLength = 82;        // scenes 2 to 11

struct TonveraBlock {
    std::uint8_t bytes[kTonveraLongLength];
    std::uint16_t length;  // 40 or 82
};

// The block for a scene (0..11; the caller has checked the range).
TonveraBlock buildTonveraBlock(std::uint16_t sceneId);

// Records the block in IFD0 and in the maker-note IFD. Throws
// std::bad_alloc.
void recordTonveraBlock(TagList& tags, std::uint16_t sceneId);

}  // namespace tavin
