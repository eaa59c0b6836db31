#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "jpeg/thumb_scaler.h"

namespace tavin {
namespace {

struct FitCase {
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t thumbWidth;
    std::uint16_t thumbHeight;
    float step;
};

TEST(ThumbScalerFit, SizesAndStep) {
    const FitCase cases[] = {
        {3000, 2000, 160, 107, 18.75f},
        {2000, 3000, 107, 160, 18.75f},
        {1000, 1000, 160, 160, 6.25f},  // the tie q = 160 takes the width branch
        {640, 480, 160, 120, 4.0f},
        {80, 60, 160, 120, 0.5f},
        {1, 1, 160, 160, 1.0f / 160.0f},
        {1001, 999, 160, 160, 1001.0f / 160.0f},
        // Short sides that would round to 0 are kept at one pixel.
        {10000, 10, 160, 1, 62.5f},
        {10, 10000, 1, 160, 62.5f},
        {0, 500, 1, 160, 3.125f},
        {0, 0, 1, 160, 0.0f},
        {500, 0, 160, 1, 3.125f},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        ThumbScaler scaler;
        scaler.reserved1 = 7;
        scaler.reserved2 = 9;
        scaler.rowsSeen = 123;
        fit(scaler, c.width, c.height);
        EXPECT_EQ(scaler.thumbWidth, c.thumbWidth);
        EXPECT_EQ(scaler.thumbHeight, c.thumbHeight);
        EXPECT_EQ(scaler.step, c.step);
        EXPECT_EQ(scaler.reserved1, 0);
        EXPECT_EQ(scaler.reserved2, 0);
        EXPECT_EQ(scaler.rowsSeen, 0u);
        EXPECT_EQ(scaler.sourceHeight, c.height);
    }
}

// Rounds through memory so that the reference means the same on x87 builds.
float single(double x) {
    volatile float rounded = static_cast<float>(x);
    return rounded;
}

// The sampling written the plain way: every call rewrites each thumbnail row
// from its index to the bottom with the sampled source row.
void referenceSampleRow(ThumbScaler& s, std::uint8_t* thumbnail, std::uint32_t rows,
                        const std::uint8_t* sourceRow) {
    const float quotient = single(static_cast<double>(s.rowsSeen) / static_cast<double>(s.step));
    if (quotient < static_cast<float>(s.thumbHeight)) {
        std::vector<std::uint8_t> sampled(std::size_t{s.thumbWidth} * 3);
        std::size_t pixel = 0;
        float accumulator = 0.0f;
        for (std::uint32_t j = 0; j < s.thumbWidth; ++j) {
            std::memcpy(&sampled[std::size_t{j} * 3], sourceRow + pixel * 3, 3);
            accumulator = single(static_cast<double>(s.step) + static_cast<double>(accumulator));
            const auto k = static_cast<std::uint32_t>(accumulator);
            pixel += k;
            accumulator = single(static_cast<double>(accumulator) - static_cast<double>(k));
        }
        for (std::uint32_t r = static_cast<std::uint32_t>(quotient); r < s.thumbHeight; ++r) {
            std::memcpy(thumbnail + std::size_t{r} * sampled.size(), sampled.data(), sampled.size());
        }
    }
    s.rowsSeen += rows;
}

// Distinct bytes for every source pixel; for sources below 4096 x 4096 the
// coordinates can be read back.
void pixelCode(std::uint32_t x, std::uint32_t y, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(x & 0xFF);
    out[1] = static_cast<std::uint8_t>(((x >> 8) & 0x0F) | ((y & 0x0F) << 4));
    out[2] = static_cast<std::uint8_t>((y >> 4) & 0xFF);
}

std::vector<std::uint8_t> sourceRow(std::uint32_t width, std::uint32_t y) {
    std::vector<std::uint8_t> row(std::size_t{width} * 3);
    for (std::uint32_t x = 0; x < width; ++x) {
        pixelCode(x, y, row.data() + std::size_t{x} * 3);
    }
    return row;
}

struct Thumbnail {
    ThumbScaler scaler;
    std::vector<std::uint8_t> pixels;

    // Where thumbnail pixel (j, r) was sampled from.
    std::uint32_t sourceX(std::uint32_t j, std::uint32_t r) const {
        const std::uint8_t* p = &pixels[(std::size_t{r} * scaler.thumbWidth + j) * 3];
        return p[0] | ((p[1] & 0x0Fu) << 8);
    }
    std::uint32_t sourceY(std::uint32_t j, std::uint32_t r) const {
        const std::uint8_t* p = &pixels[(std::size_t{r} * scaler.thumbWidth + j) * 3];
        return (p[1] >> 4) | (std::uint32_t{p[2]} << 4);
    }
};

template <typename Sampler>
Thumbnail scale(std::uint32_t width, std::uint32_t height, std::uint32_t extraRows, Sampler sample) {
    Thumbnail t;
    fit(t.scaler, width, height);
    // A filler no source pixel of these tests produces, so unwritten rows show.
    t.pixels.assign(std::size_t{t.scaler.thumbWidth} * t.scaler.thumbHeight * 3, 0xEE);
    for (std::uint32_t y = 0; y < height + extraRows; ++y) {
        const std::vector<std::uint8_t> row = sourceRow(width, y);
        sample(t.scaler, t.pixels.data(), 1, row.data());
    }
    EXPECT_EQ(t.scaler.rowsSeen, height + extraRows);
    return t;
}

TEST(ThumbScalerSample, KnownSpans) {
    const Thumbnail large = scale(3000, 2000, 0, sampleRow);
    const std::uint32_t columns[] = {0, 18, 37, 56, 75};
    for (std::uint32_t j = 0; j < 5; ++j) {
        EXPECT_EQ(large.sourceX(j, 0), columns[j]) << "column " << j;
    }
    for (std::uint32_t j = 0; j < 160; ++j) {
        EXPECT_EQ(large.sourceY(j, 0), 18u);
        EXPECT_EQ(large.sourceY(j, 106), 1999u);
    }

    // An enlargement repeats every source pixel and row twice.
    const Thumbnail small = scale(80, 60, 0, sampleRow);
    for (std::uint32_t r = 0; r < 120; ++r) {
        for (std::uint32_t j = 0; j < 160; ++j) {
            ASSERT_EQ(small.sourceX(j, r), j / 2) << j << ", " << r;
            ASSERT_EQ(small.sourceY(j, r), r / 2) << j << ", " << r;
        }
    }

    const Thumbnail one = scale(1, 1, 0, sampleRow);
    for (std::uint32_t r = 0; r < 160; ++r) {
        for (std::uint32_t j = 0; j < 160; ++j) {
            ASSERT_EQ(one.sourceX(j, r), 0u);
            ASSERT_EQ(one.sourceY(j, r), 0u);
        }
    }

    const Thumbnail strip = scale(10000, 10, 0, sampleRow);
    ASSERT_EQ(strip.scaler.thumbHeight, 1);
    EXPECT_EQ(strip.sourceY(0, 0), 9u);
    EXPECT_EQ(strip.sourceX(159, 0), 9937u & 0xFFFu);
}

TEST(ThumbScalerSample, SameBytesAsRewritingEveryRow) {
    struct Size {
        std::uint32_t width;
        std::uint32_t height;
    };
    const Size sizes[] = {
        {3000, 2000}, {2000, 3000}, {1000, 1000}, {640, 480}, {80, 60},  {1, 1},
        {10000, 10},  {10, 10000},  {1001, 999},  {999, 1001}, {4961, 7016}, {7016, 4961},
        {161, 160},   {160, 161},   {159, 1},     {1, 159},   {3, 1000},  {1, 2},
        {2, 1},       {37, 23},     {23, 37},     {321, 1},   {65500, 3},
    };
    for (const Size& size : sizes) {
        // Rows past the height (the writer drops them) must not change the
        // outcome either.
        for (std::uint32_t extra : {0u, 2u}) {
            SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << " + " << extra);
            ThumbScaler fast;
            ThumbScaler reference;
            fit(fast, size.width, size.height);
            fit(reference, size.width, size.height);
            const std::size_t bytes = std::size_t{fast.thumbWidth} * fast.thumbHeight * 3;
            std::vector<std::uint8_t> fastPixels(bytes, 0xEE);
            std::vector<std::uint8_t> referencePixels(bytes, 0xEE);
            for (std::uint32_t y = 0; y < size.height + extra; ++y) {
                const std::vector<std::uint8_t> row = sourceRow(size.width, y);
                sampleRow(fast, fastPixels.data(), 1, row.data());
                referenceSampleRow(reference, referencePixels.data(), 1, row.data());
            }
            EXPECT_EQ(fast.rowsSeen, reference.rowsSeen);
            EXPECT_TRUE(fastPixels == referencePixels);

            // Rows sampled by their index, bottom to top and from the middle
            // out, as the workers that read bands do in no set order; they
            // never see rows past the height.
            if (extra != 0) continue;
            std::vector<std::uint8_t> anyOrderPixels(bytes, 0xEE);
            for (std::uint32_t i = 0; i < size.height; ++i) {
                const std::uint32_t y = i % 2 == 0 ? size.height - 1 - i / 2 : i / 2;
                const std::vector<std::uint8_t> row = sourceRow(size.width, y);
                sampleRowAt(fast, anyOrderPixels.data(), y, 1, row.data());
            }
            EXPECT_TRUE(anyOrderPixels == referencePixels) << "rows sampled out of order";
        }
    }
}

}  // namespace
}  // namespace tavin
