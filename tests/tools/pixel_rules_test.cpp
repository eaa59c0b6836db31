// The rules that make 8-bit RGB of every other input, case by case: one
// pixel's samples in, the RGB that must come out.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pixel_rules.h"

namespace {

using tavin_convert::AlphaKind;
using tavin_convert::ColourModel;
using tavin_convert::PaletteColour;
using tavin_convert::PixelFormat;
using tavin_convert::toRgb8;

PixelFormat gray(std::uint32_t maxValue, bool zeroIsWhite = false, AlphaKind alpha = AlphaKind::None) {
    PixelFormat format;
    format.model = ColourModel::Gray;
    format.maxValue = maxValue;
    format.zeroIsWhite = zeroIsWhite;
    format.alpha = alpha;
    return format;
}

PixelFormat rgb(std::uint32_t maxValue, AlphaKind alpha = AlphaKind::None, unsigned ignored = 0) {
    PixelFormat format;
    format.maxValue = maxValue;
    format.alpha = alpha;
    format.ignoredSamples = ignored;
    return format;
}

PixelFormat palette(std::uint32_t indexMax, std::uint32_t colourMax, std::vector<PaletteColour> colours,
                    AlphaKind alpha = AlphaKind::None) {
    PixelFormat format;
    format.model = ColourModel::Palette;
    format.maxValue = indexMax;
    format.palette = std::move(colours);
    format.paletteMaxValue = colourMax;
    format.alpha = alpha;
    return format;
}

struct Case {
    const char* name;
    PixelFormat format;
    std::vector<std::uint16_t> samples;  // one pixel
    std::array<std::uint8_t, 3> expected;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // 8-bit samples are kept, gray replicated.
        {"Rgb8Kept", rgb(255), {1, 128, 254}, {1, 128, 254}},
        {"Gray8Replicated", gray(255), {77}, {77, 77, 77}},
        // MinIsWhite and a PBM's bits: 0 is white.
        {"Gray8ZeroIsWhite", gray(255, true), {0}, {255, 255, 255}},
        {"Gray8ZeroIsWhiteDark", gray(255, true), {200}, {55, 55, 55}},
        {"Bilevel", gray(1), {1}, {255, 255, 255}},
        {"BilevelZeroIsWhite", gray(1, true), {1}, {0, 0, 0}},
        // Lower depths scale exactly: 2-bit 1 is 85, 4-bit 7 is 119.
        {"Gray2", gray(3), {1}, {85, 85, 85}},
        {"Gray4", gray(15), {7}, {119, 119, 119}},
        // 16-bit: v x 255 / 65535 (v / 257), rounded: 128.0, 128.498 and
        // 128.502, and the ends.
        {"Rgb16Exact", rgb(65535), {32896, 0, 65535}, {128, 0, 255}},
        {"Rgb16EitherSideOfTheHalf", rgb(65535), {33024, 33025, 128}, {128, 129, 0}},
        // 254.502: truncation would give 254.
        {"Gray16RoundsNotTruncates", gray(65535), {65407}, {255, 255, 255}},
        {"Gray16ZeroIsWhite", gray(65535, true), {257 * 10}, {245, 245, 245}},
        // A PNM's maxval: 1000 x 255 / 1023 = 249.27.
        {"Maxval1023", rgb(1023), {1000, 2, 511}, {249, 0, 127}},
        {"Maxval100", gray(100), {50}, {128, 128, 128}},
        // A sample above maxval (a damaged PNM) is taken as maxval.
        {"AboveMaxvalClipped", gray(100), {101}, {255, 255, 255}},
        // Palette: 16-bit TIFF colours scaled, 8-bit ones kept.
        {"Palette16", palette(255, 65535, {{0, 0, 0}, {257 * 3, 65535, 32896}}), {1}, {3, 255, 128}},
        {"Palette8", palette(15, 255, {{9, 8, 7}, {200, 100, 50}}), {1}, {200, 100, 50}},
        {"PaletteIndexBeyondTableIsBlack", palette(255, 65535, {{65535, 65535, 65535}}), {5}, {0, 0, 0}},
        // Alpha composited onto white: transparent is white, opaque the
        // colour, half-way between.
        {"AlphaTransparentIsWhite", rgb(255, AlphaKind::Straight), {10, 20, 30, 0}, {255, 255, 255}},
        {"AlphaOpaqueKeepsColour", rgb(255, AlphaKind::Straight), {10, 20, 30, 255}, {10, 20, 30}},
        // 0 x 128/255 + 255 x 127/255 = 127.0; 200 x 128/255 + 127 = 227.4.
        {"AlphaHalf", rgb(255, AlphaKind::Straight), {0, 200, 255, 128}, {127, 227, 255}},
        {"GrayAlphaHalf", gray(255, false, AlphaKind::Straight), {0, 128}, {127, 127, 127}},
        // MinIsWhite is applied before compositing: stored 255 is black.
        {"GrayZeroIsWhiteWithAlpha", gray(255, true, AlphaKind::Straight), {255, 255}, {0, 0, 0}},
        // 16-bit alpha at full precision: (0 x a + 65535 (65535 - a)) x 255 /
        // 65535^2 with a = 32768: 127.498.
        {"Alpha16", rgb(65535, AlphaKind::Straight), {0, 65535, 0, 32768}, {127, 255, 127}},
        // Premultiplied: colour + (max - alpha); a colour above its alpha
        // is clipped to white.
        {"PremultipliedHalf", rgb(255, AlphaKind::Premultiplied), {50, 0, 128, 128}, {177, 127, 255}},
        {"PremultipliedOutOfRange", rgb(255, AlphaKind::Premultiplied), {200, 0, 0, 100}, {255, 155, 155}},
        {"PaletteWithAlpha", palette(255, 65535, {{0, 0, 0}}, AlphaKind::Straight), {0, 0}, {255, 255, 255}},
        // Extra samples that are not alpha carry no colour.
        {"IgnoredExtraSample", rgb(255, AlphaKind::None, 1), {1, 2, 3, 0}, {1, 2, 3}},
        {"AlphaThenIgnored", rgb(255, AlphaKind::Straight, 2), {1, 2, 3, 255, 0, 0}, {1, 2, 3}},
    };
    return table;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PixelRules : public testing::TestWithParam<Case> {};

TEST_P(PixelRules, OnePixel) {
    const Case& c = GetParam();
    ASSERT_EQ(c.samples.size(), c.format.samplesPerPixel());
    std::array<std::uint8_t, 3> out{};
    toRgb8(c.format, c.samples.data(), 1, out.data());
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PixelRules, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A row: each pixel's samples at its own stride, none read beyond the row.
TEST(PixelRulesRow, StridesThroughEveryPixel) {
    const PixelFormat format = gray(255, false, AlphaKind::Straight);
    const std::vector<std::uint16_t> samples = {0, 255, 100, 0, 255, 255};
    std::vector<std::uint8_t> out(9, 0xAA);
    toRgb8(format, samples.data(), 3, out.data());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 255}));
}

TEST(PixelRulesRow, OpaqueRowStridesPastIgnoredSamples) {
    const PixelFormat format = rgb(65535, AlphaKind::None, 1);
    const std::vector<std::uint16_t> samples = {257, 514, 771, 9, 65535, 0, 32896, 9};
    std::vector<std::uint8_t> out(6, 0xAA);
    toRgb8(format, samples.data(), 2, out.data());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3, 255, 0, 128}));
}

// Every value of each depth (8 and 16 bits have their own loops), against
// v x 255 / max rounded half up.
TEST(PixelRulesRow, EveryValueOfEachDepthInTurn) {
    for (const std::uint32_t max : {1u, 3u, 100u, 255u, 1023u, 65535u}) {
        for (const bool zeroIsWhite : {false, true}) {
            std::vector<std::uint16_t> samples(std::size_t{max} + 1);
            for (std::uint32_t v = 0; v <= max; ++v) samples[v] = static_cast<std::uint16_t>(v);
            std::vector<std::uint8_t> out(samples.size() * 3);
            toRgb8(gray(max, zeroIsWhite), samples.data(), samples.size(), out.data());
            for (std::uint32_t v = 0; v <= max; ++v) {
                const std::uint32_t shown = zeroIsWhite ? max - v : v;
                ASSERT_EQ(out[3 * v], std::lround(shown * 255.0 / max)) << "max " << max << ", v " << v;
                ASSERT_EQ(out[3 * v + 2], out[3 * v]);
            }
        }
    }
}

// Every 16-bit value lands where v / 257 rounds to, and the scale is
// monotonic with both ends fixed.
TEST(PixelRulesRow, SixteenBitScaleIsRoundedDivisionBy257) {
    const PixelFormat format = gray(65535);
    for (std::uint32_t v = 0; v <= 65535; ++v) {
        const auto sample = static_cast<std::uint16_t>(v);
        std::uint8_t out[3];
        toRgb8(format, &sample, 1, out);
        ASSERT_EQ(out[0], (v + 128) / 257) << "v = " << v;
    }
}

}  // namespace
