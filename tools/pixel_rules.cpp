#include "pixel_rules.h"

#include <algorithm>
#include <vector>

namespace tavin_convert {

namespace {

// value / maxValue of 255, rounded half up; all in 64 bits, where
// 2 x 255 x 65535^2 fits.
std::uint8_t scaled(std::uint64_t numerator, std::uint64_t denominator) {
    return static_cast<std::uint8_t>((2 * 255 * numerator + denominator) / (2 * denominator));
}

// The colour component c of range colourMax seen through alpha a of range
// alphaMax, over white: 255 x (c a + colourMax (alphaMax - a)) / (colourMax
// alphaMax), rounded once.
std::uint8_t overWhite(std::uint64_t c, std::uint64_t colourMax, std::uint64_t a, std::uint64_t alphaMax) {
    return scaled(c * a + colourMax * (alphaMax - a), colourMax * alphaMax);
}

// scaled(v, max) for every v up to max, looked up instead of divided for
// each sample: the division was most of a 16-bit copy's time. Kept per
// thread for the last max, as the copy converts every row alike.
const std::uint8_t* scaleTable(std::uint32_t max) {
    thread_local std::vector<std::uint8_t> table;
    thread_local std::uint32_t tableMax = 0;
    if (table.empty() || tableMax != max) {
        table.resize(std::size_t{max} + 1);
        for (std::uint32_t v = 0; v <= max; ++v) table[v] = scaled(v, max);
        tableMax = max;
    }
    return table.data();
}

// Gray or RGB without alpha: each colour sample scaled on its own.
void opaqueToRgb8(const PixelFormat& format, const std::uint16_t* samples, std::size_t pixels, std::uint8_t* rgb) {
    const unsigned stride = format.samplesPerPixel();
    const bool gray = format.model == ColourModel::Gray;
    const std::uint32_t max = format.maxValue;
    const std::uint8_t* table = scaleTable(max);
    for (std::size_t pixel = 0; pixel < pixels; ++pixel, samples += stride, rgb += 3) {
        for (unsigned c = 0; c < 3; ++c) {
            std::uint32_t value = std::min<std::uint32_t>(samples[gray ? 0 : c], max);
            if (gray && format.zeroIsWhite) value = max - value;
            rgb[c] = table[value];
        }
    }
}

}  // namespace

void toRgb8(const PixelFormat& format, const std::uint16_t* samples, std::size_t pixels, std::uint8_t* rgb) {
    const unsigned stride = format.samplesPerPixel();
    const unsigned colours = format.model == ColourModel::Rgb ? 3 : 1;
    const std::uint64_t max = format.maxValue;
    if (format.alpha == AlphaKind::None && format.model != ColourModel::Palette && max > 0) {
        opaqueToRgb8(format, samples, pixels, rgb);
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
