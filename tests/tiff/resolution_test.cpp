#include <gtest/gtest.h>

#include <cstdint>

#include "tiff/resolution.h"

namespace tavin {
namespace {

struct FractionCase {
    const char* name;
    std::uint64_t numerator;
    std::uint64_t denominator;
    std::uint32_t expectedNumerator;
    std::uint32_t expectedDenominator;
};

TEST(NearestFraction, LowestTermsWhenTheyFitElseTheClosestThatFits) {
    const FractionCase cases[] = {
        {"already in lowest terms", 300, 1, 300, 1},
        {"reduced", 762000, 1000, 762, 1},
        {"zero", 0, 12345, 0, 1},
        {"largest terms that fit", 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFEu},
        {"fits once reduced", 2 * std::uint64_t{0xFFFFFFFFu}, 2 * std::uint64_t{0xFFFFFFFEu}, 0xFFFFFFFFu,
         0xFFFFFFFEu},
        // 2^32 / 3 is 1431655765.33: 2863311531 / 2 (.5) is nearer than
        // 1431655765 / 1, and no fitting fraction over 3 or more comes closer.
        {"numerator too large", std::uint64_t{1} << 32, 3, 2863311531u, 2},
        // Below 1 / 2^32 the nearest fitting fraction is 0.
        {"too small for any fitting denominator", 1, std::uint64_t{1} << 34, 0, 1},
        {"larger than every fitting fraction", std::uint64_t{1} << 40, 1, 0xFFFFFFFFu, 1},
        // 1 / (2^32 + 1) is nearer to 1 / (2^32 - 1) than to 0.
        {"just below the smallest fitting step", 2, (std::uint64_t{1} << 33) + 2, 1, 0xFFFFFFFFu},
        // 1 + 2^-32: 1 + 1 / (2^32 - 2) is off by about 2^-63, 1 / 1 by 2^-32.
        {"just above 1", (std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 32, 0xFFFFFFFFu, 0xFFFFFFFEu},
    };
    for (const FractionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Rational r = nearestFraction(c.numerator, c.denominator);
        EXPECT_EQ(r.numerator, c.expectedNumerator);
        EXPECT_EQ(r.denominator, c.expectedDenominator);
    }
}

TEST(PerInchFromPerCentimetre, ExactWhereItFitsNearestElse) {
    const FractionCase cases[] = {
        {"10 px/cm is 25.4 dpi", 10, 1, 127, 5},
        {"118.11 px/cm as 11811/100", 11811, 100, 1499997, 5000},
        {"1 px/cm", 1, 1, 127, 50},
        {"zero", 0, 7, 0, 1},
        {"unreduced source fraction: 30 px/cm is 76.2 dpi", 300, 10, 381, 5},
        // 0xFFFFFFFF x 2.54 does not fit: the largest numerator over 1 is
        // nearest.
        {"beyond 32 bits", 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1},
        // 0xFFFFFFFF / 3 px/cm is 3636405643.1 dpi, whose lowest terms
        // (127 x 0xFFFFFFFF / 15 over 10) do not fit; above 0xFFFFFFFF / 2
        // only fractions over 1 fit, and 3636405643 is the nearest.
        {"terms beyond 32 bits, nearest over 1", 0xFFFFFFFFu, 3, 3636405643u, 1},
    };
    for (const FractionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Rational r = perInchFromPerCentimetre(static_cast<std::uint32_t>(c.numerator),
                                                    static_cast<std::uint32_t>(c.denominator));
        EXPECT_EQ(r.numerator, c.expectedNumerator);
        EXPECT_EQ(r.denominator, c.expectedDenominator);
    }
}

}  // namespace
}  // namespace tavin
