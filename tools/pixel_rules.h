// How the tool turns the samples of any image it reads into the 8-bit RGB
// the library takes: the one place these rules live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavin_convert {

enum class ColourModel { Gray, Rgb, Palette };

enum class AlphaKind {
    None,
    // Colour samples as they are, alpha beside them.
    Straight,
    // Colour samples already multiplied by alpha (TIFF's associated alpha).
    Premultiplied,
};

struct PaletteColour {
    std::uint16_t red = 0;
    std::uint16_t green = 0;
    std::uint16_t blue = 0;
};

// The samples of one pixel: the colour samples (one index for a palette),
// then alpha when there is one, then ignoredSamples that carry no colour.
struct PixelFormat {
    ColourModel model = ColourModel::Rgb;
    // The largest value of a colour sample, an index or alpha: 2^bits - 1,
    // or a PNM's maxval.
    std::uint32_t maxValue = 255;
    // Gray only: 0 is white (TIFF's MinIsWhite, a PBM's bits).
    bool zeroIsWhite = false;
    AlphaKind alpha = AlphaKind::None;
    unsigned ignoredSamples = 0;
    // Palette only: the colours, and the largest value of their components.
    std::vector<PaletteColour> palette;
    std::uint32_t paletteMaxValue = 65535;

    unsigned samplesPerPixel() const {
        return (model == ColourModel::Rgb ? 3u : 1u) + (alpha != AlphaKind::None ? 1u : 0u) + ignoredSamples;
    }
};

// Turns `pixels` pixels of samples (samplesPerPixel() each, every value at
// most maxValue) into 8-bit RGB. Exact where 8 bits hold the value: gray
// is replicated, an index looked up, 8-bit samples kept; other depths are
// scaled to 0..255 with rounding (v x 255 / maxValue). White is 255 in
// every model. Alpha is composited onto white, so a transparent pixel is
// white. An index beyond the palette gives black.
void toRgb8(const PixelFormat& format, const std::uint16_t* samples, std::size_t pixels, std::uint8_t* rgb);

}  // namespace tavin_convert
