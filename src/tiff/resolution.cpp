#include "tiff/resolution.h"

#include <algorithm>

namespace tavin {
namespace {

constexpr std::uint64_t kLargestTerm = 0xFFFFFFFFu;

std::uint64_t greatestCommonDivisor(std::uint64_t a, std::uint64_t b) {
    while (b != 0) {
        const std::uint64_t rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

// A 128-bit product, to compare two cross products exactly on every target
// (32-bit ones have no wider integer type).
struct Wide {
    std::uint64_t high;
    std::uint64_t low;
};

Wide multiply(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t aLow = a & 0xFFFFFFFFu;
    const std::uint64_t aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xFFFFFFFFu;
    const std::uint64_t bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow;
    const std::uint64_t lowHigh = aLow * bHigh;
    const std::uint64_t highLow = aHigh * bLow;
    const std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
    return Wide{aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32),
                (middle << 32) | (lowLow & 0xFFFFFFFFu)};
}

bool lessThan(const Wide& a, const Wide& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }

}  // namespace

Rational nearestFraction(std::uint64_t numerator, std::uint64_t denominator) {
    const std::uint64_t divisor = greatestCommonDivisor(numerator, denominator);
    const std::uint64_t p = numerator / divisor;
    const std::uint64_t q = denominator / divisor;
    if (p <= kLargestTerm && q <= kLargestTerm) {
        return Rational{static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q)};
    }

    // The continued fraction of p / q: convergents h / k, and the remainders
    // of Euclid's algorithm, which are the errors |p k - q h| of the
    // convergents. previous* is convergent n - 1, current* convergent n.
    std::uint64_t previousH = 0, previousK = 1, previousRest = p;
    std::uint64_t currentH = 1, currentK = 0, currentRest = q;
    for (;;) {
        const std::uint64_t term = previousRest / currentRest;
        // The largest step towards the next convergent whose terms still
        // fit; term itself reaches it.
        std::uint64_t step = term;
        if (currentH != 0) step = std::min(step, (kLargestTerm - previousH) / currentH);
        if (currentK != 0) step = std::min(step, (kLargestTerm - previousK) / currentK);
        if (step < term) {
            // The best fitting fraction is convergent n or the
            // semiconvergent of that step, whichever lies closer:
            // error / (q x denominator) for each.
            const std::uint64_t semiH = previousH + step * currentH;
            const std::uint64_t semiK = previousK + step * currentK;
            const std::uint64_t semiError = previousRest - step * currentRest;
            const bool semiCloser =
                currentK == 0 || (step > 0 && lessThan(multiply(semiError, currentK), multiply(currentRest, semiK)));
            if (semiCloser) return Rational{static_cast<std::uint32_t>(semiH), static_cast<std::uint32_t>(semiK)};
            return Rational{static_cast<std::uint32_t>(currentH), static_cast<std::uint32_t>(currentK)};
        }
        const std::uint64_t nextH = previousH + term * currentH;
        const std::uint64_t nextK = previousK + term * currentK;
        const std::uint64_t nextRest = previousRest - term * currentRest;
        previousH = currentH;
        previousK = currentK;
        previousRest = currentRest;
        currentH = nextH;
        currentK = nextK;
        currentRest = nextRest;
        // p / q in lowest terms does not fit, so a convergent that does is
        // never exact and the remainder never reaches 0 here.
    }
}

Rational perInchFromPerCentimetre(std::uint32_t numerator, std::uint32_t denominator) {
    // 2.54 centimetres to the inch.
    return nearestFraction(std::uint64_t{numerator} * 254, std::uint64_t{denominator} * 100);
}

}  // namespace tavin
