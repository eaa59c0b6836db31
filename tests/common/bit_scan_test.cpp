#include <gtest/gtest.h>

#include <cstdint>

#include "common/bit_scan.h"

namespace tavin {
namespace {

// Every single-bit value, and each with every lower bit set too (for the
// highest bit) or every higher bit set (for the lowest), through the helper
// the build uses and through the portable form another compiler would get.
TEST(BitScan, HighestSetBitOfEveryPosition) {
    for (int bit = 0; bit < 32; ++bit) {
        SCOPED_TRACE(bit);
        const std::uint32_t single = std::uint32_t{1} << bit;
        const std::uint32_t withLowerBits = single | (single - 1);
        EXPECT_EQ(highestSetBit(single), bit);
        EXPECT_EQ(highestSetBit(withLowerBits), bit);
        EXPECT_EQ(highestSetBitPortable(single), bit);
        EXPECT_EQ(highestSetBitPortable(withLowerBits), bit);
    }
}

TEST(BitScan, LowestSetBitOfEveryPosition) {
    for (int bit = 0; bit < 64; ++bit) {
        SCOPED_TRACE(bit);
        const std::uint64_t single = std::uint64_t{1} << bit;
        const std::uint64_t withHigherBits = ~(single - 1);
        EXPECT_EQ(lowestSetBit(single), bit);
        EXPECT_EQ(lowestSetBit(withHigherBits), bit);
        EXPECT_EQ(lowestSetBitPortable(single), bit);
        EXPECT_EQ(lowestSetBitPortable(withHigherBits), bit);
    }
}

}  // namespace
}  // namespace tavin
