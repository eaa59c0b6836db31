// The band coder's two forms give the same bits: the one codeMcu runs (SSE2
// on x86, also on 32-bit x86 whose processor has it) and the portable one
// that a 32-bit processor without SSE2 runs, which no other test reaches
// where the processor has SSE2.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "jpeg/band_coder.h"

namespace tavin {
namespace {

// 4:2:2 as the main image is coded: two luma blocks, then Cb and Cr.
constexpr int kBlocks = 4;

struct CoderCase {
    const char* name;
    int nonzeroPercent;  // the chance of each AC coefficient being nonzero
    int maxMagnitude;    // coefficients drawn from -max..max
    bool lastCoefficientSet;  // no end-of-block code
};

// The standard tables of a 4:2:2 colour scan.
class BandCoderTables : public ::testing::Test {
protected:
    void SetUp() override {
        jpeg_error_mgr errors{};
        compressor_.err = jpeg_std_error(&errors);
        jpeg_create_compress(&compressor_);
        compressor_.in_color_space = JCS_RGB;
        compressor_.input_components = 3;
        jpeg_set_defaults(&compressor_);
        for (int t = 0; t < 2; ++t) {
            ASSERT_TRUE(deriveHuffmanCodes(*compressor_.dc_huff_tbl_ptrs[t], &codes_.dc[t]));
            ASSERT_TRUE(deriveHuffmanCodes(*compressor_.ac_huff_tbl_ptrs[t], &codes_.ac[t]));
        }
        jpeg_destroy_compress(&compressor_);
        codes_.blocksInMcu = kBlocks;
        const int component[kBlocks] = {0, 0, 1, 2};
        for (int b = 0; b < kBlocks; ++b) {
            codes_.componentOfBlock[b] = component[b];
            codes_.dcTableOfBlock[b] = component[b] == 0 ? 0 : 1;
            codes_.acTableOfBlock[b] = component[b] == 0 ? 0 : 1;
        }
    }

    jpeg_compress_struct compressor_{};
    ScanCodes codes_;
};

class BandCoderForms : public BandCoderTables, public ::testing::WithParamInterface<CoderCase> {};

TEST_P(BandCoderForms, SameBitsAndPredictors) {
    const CoderCase& c = GetParam();
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> magnitude(-c.maxMagnitude, c.maxMagnitude);

    constexpr int kMcus = 200;
    constexpr std::size_t kWords = kMcus * kBlocks * kMaxBitsPerBlock / 64 + 1;
    std::vector<std::uint64_t> fastWords(kWords), portableWords(kWords);
    BitString fast, portable;
    fast.reset(fastWords.data(), kWords);
    portable.reset(portableWords.data(), kWords);
    int fastDc[3] = {}, portableDc[3] = {};

    JBLOCK blocks[kBlocks];
    JBLOCKROW rows[kBlocks];
    for (int b = 0; b < kBlocks; ++b) rows[b] = &blocks[b];
    for (int mcu = 0; mcu < kMcus; ++mcu) {
        for (JBLOCK& block : blocks) {
            // DC differences up to the 11-bit category, whatever the AC range.
            block[0] = static_cast<JCOEF>(std::uniform_int_distribution<int>(-1023, 1023)(random));
            for (int i = 1; i < 64; ++i) {
                block[i] = static_cast<JCOEF>(percent(random) < c.nonzeroPercent ? magnitude(random) : 0);
            }
            if (c.lastCoefficientSet) block[63] = static_cast<JCOEF>(c.maxMagnitude);
        }
        SCOPED_TRACE(mcu);
        ASSERT_TRUE(codeMcu(codes_, rows, fastDc, &fast));
        ASSERT_TRUE(codeMcuPortable(codes_, rows, portableDc, &portable));
        ASSERT_EQ(fast.bitCount(), portable.bitCount());
        for (int i = 0; i < 3; ++i) ASSERT_EQ(fastDc[i], portableDc[i]);
    }
    ASSERT_TRUE(fast.fitted());
    ASSERT_TRUE(portable.fitted());
    for (std::size_t i = 0; i < fast.fullWords(); ++i) ASSERT_EQ(fastWords[i], portableWords[i]) << "word " << i;
    EXPECT_EQ(fast.lastWord(), portable.lastWord());
}

const CoderCase kCoderCases[] = {
    {"AllZero", 0, 1, false},
    {"SparseLongRuns", 3, 1023, false},
    {"Photo", 25, 40, false},
    {"Dense", 90, 1023, false},
    {"EveryCoefficient", 100, 1023, true},
    {"SparseLastSet", 5, 7, true},
};

std::string coderCaseName(const ::testing::TestParamInfo<CoderCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Blocks, BandCoderForms, ::testing::ValuesIn(kCoderCases), coderCaseName);

// A coefficient beyond the tables' 10 value bits fails both forms alike.
TEST_F(BandCoderTables, BothRefuseACoefficientTheTablesCannotCode) {
    JBLOCK blocks[kBlocks] = {};
    JBLOCKROW rows[kBlocks];
    for (int b = 0; b < kBlocks; ++b) rows[b] = &blocks[b];
    blocks[2][17] = 20000;
    std::vector<std::uint64_t> words(kBlocks * kMaxBitsPerBlock / 64 + 1);
    BitString bits;
    int lastDc[3] = {};
    bits.reset(words.data(), words.size());
    EXPECT_FALSE(codeMcu(codes_, rows, lastDc, &bits));
    bits.reset(words.data(), words.size());
    int portableDc[3] = {};
    EXPECT_FALSE(codeMcuPortable(codes_, rows, portableDc, &bits));
}

}  // namespace
}  // namespace tavin
