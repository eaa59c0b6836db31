// Bit scans, the one place that names compiler builtins: another compiler
// needs a change here only, and without the builtins the portable loops
// below give the same answers.
#pragma once

#include <cstdint>

namespace tavin {

// Portable forms, also what the builtins are tested against.
constexpr int highestSetBitPortable(std::uint32_t value) {
    int index = 0;
    while (value >>= 1) ++index;
    return index;
}

constexpr int lowestSetBitPortable(std::uint64_t value) {
    int index = 0;
    while ((value & 1u) == 0) {
        value >>= 1;
        ++index;
    }
    return index;
}

// Index of the highest set bit of a nonzero value, 0..31.
inline int highestSetBit(std::uint32_t value) {
#if defined(__GNUC__)
    static_assert(sizeof(unsigned) == sizeof(std::uint32_t), "__builtin_clz takes 32 bits here");
    return 31 - __builtin_clz(value);
#else
    return highestSetBitPortable(value);
#endif
}

// Index of the lowest set bit of a nonzero value, 0..63.
inline int lowestSetBit(std::uint64_t value) {
#if defined(__GNUC__) && defined(__i386__)
    // In halves: on 32-bit x86 the compiler makes the 64-bit builtin a call
    // into its runtime, once per coefficient in the band coder.
    const auto low = static_cast<std::uint32_t>(value);
    return low != 0 ? __builtin_ctz(low) : 32 + __builtin_ctz(static_cast<std::uint32_t>(value >> 32));
#elif defined(__GNUC__)
    return __builtin_ctzll(value);
#else
    return lowestSetBitPortable(value);
#endif
}

}  // namespace tavin
