// Little-endian stores: the Exif payload and the Tonvera block are
// little-endian whatever the host.
#pragma once

#include <cstdint>

namespace tavin {

inline void putU16(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value & 0xFF);
    out[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

inline void putU32(std::uint8_t* out, std::uint32_t value) {
    putU16(out, value & 0xFFFF);
    putU16(out + 2, value >> 16);
}

}  // namespace tavin
