#include "pixel_rules.h"

#include <algorithm>

namespace tavin_convert {

namespace {

// value / maxValue of 255, rounded half up. In 64 bits, where
// 2 x 255 x 65535^2 fits; one sample's own scale fits in 32.
template <typename Unsigned = std::uint64_t>
std::uint8_t scaled(Unsigned numerator, Unsigned denominator) {
    return static_cast<std::uint8_t>((2 * 255 * numerator + denominator) / (2 * denominator));
}

// The colour component c of range colourMax seen through alpha a of range
// alphaMax, over white: 255 x (c a + colourMax (alphaMax - a)) / (colourMax
// alphaMax), rounded once.
std::uint8_t overWhite(std::uint64_t c, std::uint64_t colourMax, std::uint64_t a, std::uint64_t alphaMax) {
    return scaled(c * a + colourMax * (alphaMax - a), colourMax * alphaMax);
}

// Gray or RGB without alpha: each colour sample scaled on its own. The
// usual depths get their maximum as a constant, so that the compiler
// multiplies instead of dividing: the division was most of a 16-bit copy's
// time.
template <std::uint32_t kMax>
void opaqueToRgb8(const PixelFormat& format, const std::uint16_t* samples, std::size_t pixels, std::uint8_t* rgb) {
    const unsigned stride = format.samplesPerPixel();
    const bool gray = format.model == ColourModel::Gray;
    const std::uint32_t max = kMax != 0 ? kMax : format.maxValue;
    for (std::size_t pixel = 0; pixel < pixels; ++pixel, samples += stride, rgb += 3) {
        for (unsigned c = 0; c < 3; ++c) {
            std::uint32_t value = std::min<std::uint32_t>(samples[gray ? 0 : c], max);
            if (gray && format.zeroIsWhite) value = max - value;
            rgb[c] = scaled<std::uint32_t>(value, max);
        }
    }
}

}  // namespace

void toRgb8(const PixelFormat& format, const std::uint16_t* samples, std::size_t pixels, std::uint8_t* rgb) {
    const unsigned stride = format.samplesPerPixel();
    const unsigned colours = format.model == ColourModel::Rgb ? 3 : 1;
    const std::uint64_t max = format.maxValue;
    if (format.alpha == AlphaKind::None && format.model != ColourModel::Palette) {
        if (max == 255) {
            opaqueToRgb8<255>(format, samples, pixels, rgb);
        } else if (max == 65535) {
            opaqueToRgb8<65535>(format, samples, pixels, rgb);
        } else {
            opaqueToRgb8<0>(format, samples, pixels, rgb);
        }
        return;
    }
    for (std::size_t pixel = 0; pixel < pixels; ++pixel, samples += stride, rgb += 3) {
        std::uint64_t colour[3];
        std::uint64_t colourMax = max;
        if (format.model == ColourModel::Palette) {
            const PaletteColour entry =
                samples[0] < format.palette.size() ? format.palette[samples[0]] : PaletteColour{};
            colour[0] = entry.red;
            colour[1] = entry.green;
            colour[2] = entry.blue;
            colourMax = format.paletteMaxValue;
        } else {
            for (unsigned c = 0; c < 3; ++c) colour[c] = std::min<std::uint64_t>(samples[colours == 3 ? c : 0], max);
            if (format.model == ColourModel::Gray && format.zeroIsWhite) {
                for (std::uint64_t& c : colour) c = max - c;
            }
        }
        const std::uint64_t alpha =
            format.alpha == AlphaKind::None ? max : std::min<std::uint64_t>(samples[colours], max);
        for (unsigned c = 0; c < 3; ++c) {
            switch (format.alpha) {
            case AlphaKind::None: rgb[c] = scaled(colour[c], colourMax); break;
            case AlphaKind::Straight: rgb[c] = overWhite(colour[c], colourMax, alpha, max); break;
            case AlphaKind::Premultiplied:
                // White shows through by 1 - alpha; a colour sample above
                // its alpha is out of range and clipped. (The readers give
                // a palette's alpha as straight.)
                rgb[c] = scaled(std::min(max, colour[c] + max - alpha), max);
                break;
            }
        }
    }
}

}  // namespace tavin_convert
