// Resolutions as IFD0 carries them: pixels per inch, as a fraction of two
// unsigned 32-bit terms.
#pragma once

#include <cstdint>

namespace tavin {

struct Rational {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
};

// numerator / denominator (64-bit terms, denominator not 0) as the fraction
// nearest to it whose terms both fit 32 bits: the value itself in lowest
// terms when those fit, else the closest fraction with terms up to
// 0xFFFFFFFF (a tie goes to the smaller denominator).
Rational nearestFraction(std::uint64_t numerator, std::uint64_t denominator);

// A resolution in pixels per centimetre (denominator not 0) in pixels per
// inch: numerator x 254 / (denominator x 100), in lowest terms, or the
// nearest fraction that fits.
Rational perInchFromPerCentimetre(std::uint32_t numerator, std::uint32_t denominator);

}  // namespace tavin
