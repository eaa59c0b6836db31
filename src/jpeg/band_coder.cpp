#include "jpeg/band_coder.h"

#include <cstring>

#include "common/bit_scan.h"
#include "common/x86_sse2.h"

#if defined(TAVIN_SSE2_ALWAYS) || defined(TAVIN_SSE2_WHEN_PRESENT)
#include <emmintrin.h>
#endif

namespace tavin {

namespace {

// Position in the block (row by row) of each coefficient in coding order.
constexpr int kNaturalOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr int kEndOfBlock = 0x00;
constexpr int kSixteenZeros = 0xF0;

// Bits needed for the magnitude of a value; 0 for 0.
inline int magnitudeBits(unsigned magnitude) {
    return magnitude == 0 ? 0 : highestSetBit(magnitude) + 1;
}

// The value bits that follow a category: the value itself when positive,
// its ones' complement when negative, in `bits` bits.
inline std::uint32_t valueBits(int value, int bits) {
    const int coded = value < 0 ? value - 1 : value;
    return static_cast<std::uint32_t>(coded) & ((1u << bits) - 1u);
}

}  // namespace

bool deriveHuffmanCodes(const JHUFF_TBL& table, HuffmanCodes* codes) {
    std::memset(codes->entry, 0, sizeof codes->entry);
    std::uint32_t code = 0;
    int symbol = 0;
    for (int length = 1; length <= 16; ++length) {
        const int count = table.bits[length];
        if (symbol + count > 256) return false;
        for (int i = 0; i < count; ++i, ++symbol, ++code) {
            if (code >= (1u << length)) return false;
            const int value = table.huffval[symbol];
            codes->entry[value] = code << 8 | static_cast<std::uint32_t>(length);
        }
        code <<= 1;
    }
    return true;
}

bool readScanCodes(const jpeg_compress_struct& compressor, ScanCodes* codes) {
    bool tableUsed[2][NUM_HUFF_TBLS] = {};
    codes->blocksInMcu = compressor.blocks_in_MCU;
    if (codes->blocksInMcu < 1 || codes->blocksInMcu > C_MAX_BLOCKS_IN_MCU) return false;
    for (int block = 0; block < codes->blocksInMcu; ++block) {
        const int component = compressor.MCU_membership[block];
        const jpeg_component_info* info = compressor.cur_comp_info[component];
        if (info->dc_tbl_no < 0 || info->dc_tbl_no >= NUM_HUFF_TBLS || info->ac_tbl_no < 0 ||
            info->ac_tbl_no >= NUM_HUFF_TBLS) {
            return false;
        }
        codes->componentOfBlock[block] = component;
        codes->dcTableOfBlock[block] = info->dc_tbl_no;
        codes->acTableOfBlock[block] = info->ac_tbl_no;
        tableUsed[0][info->dc_tbl_no] = true;
        tableUsed[1][info->ac_tbl_no] = true;
    }
    for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
        if (tableUsed[0][t] && (compressor.dc_huff_tbl_ptrs[t] == nullptr ||
                                !deriveHuffmanCodes(*compressor.dc_huff_tbl_ptrs[t], &codes->dc[t]))) {
            return false;
        }
        if (tableUsed[1][t] && (compressor.ac_huff_tbl_ptrs[t] == nullptr ||
                                !deriveHuffmanCodes(*compressor.ac_huff_tbl_ptrs[t], &codes->ac[t]))) {
            return false;
        }
    }
    return true;
}

void BitString::reset(std::uint64_t* words, std::size_t capacityWords) {
    words_ = words;
    capacity_ = capacityWords;
    used_ = 0;
    pending_ = 0;
    free_ = 64;
}

namespace {

// For each row of a block's row-by-row nonzero mask (8 bytes, one bit per
// coefficient), the same coefficients as bits in coding order.
struct ZigzagRows {
    std::uint64_t bits[8][256];
};

constexpr ZigzagRows makeZigzagRows() {
    int codingPosition[64] = {};
    for (int k = 0; k < 64; ++k) codingPosition[kNaturalOrder[k]] = k;
    ZigzagRows table{};
    for (int row = 0; row < 8; ++row) {
        for (int value = 0; value < 256; ++value) {
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) {
                if (value & (1 << i)) bits |= std::uint64_t{1} << codingPosition[row * 8 + i];
            }
            table.bits[row][value] = bits;
        }
    }
    return table;
}

constexpr ZigzagRows kZigzagRows = makeZigzagRows();

// Bit i set when coefficient i (row by row) is not zero.
inline std::uint64_t nonzeroMaskPortable(const JCOEF* block) {
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= std::uint64_t{block[i] != 0} << i;
    return mask;
}

#if defined(TAVIN_SSE2_ALWAYS) || defined(TAVIN_SSE2_WHEN_PRESENT)
#if defined(TAVIN_SSE2_WHEN_PRESENT)
TAVIN_TARGET_SSE2
#endif
inline std::uint64_t nonzeroMaskSse2(const JCOEF* block) {
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t mask = 0;
    for (int half = 0; half < 4; ++half) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + half * 16));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + half * 16 + 8));
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        const auto isZero = static_cast<std::uint32_t>(_mm_movemask_epi8(zeros));
        mask |= std::uint64_t{~isZero & 0xFFFFu} << (half * 16);
    }
    return mask;
}
#endif

// The same coefficients with bit k for coding position k. The rows of a
// scanned photo's blocks are mostly zero below the first few.
inline std::uint64_t inCodingOrder(std::uint64_t mask) {
    std::uint64_t bits = 0;
    for (int row = 0; row < 4; ++row) bits |= kZigzagRows.bits[row][(mask >> (row * 8)) & 255];
    if ((mask >> 32) == 0) return bits;
    for (int row = 4; row < 8; ++row) bits |= kZigzagRows.bits[row][(mask >> (row * 8)) & 255];
    return bits;
}

// The coder for either mask. Always inlined, so that in the SSE2 form the
// whole loop, not only the mask, is compiled for SSE2.
template <bool kSse2>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline bool codeMcuWith(const ScanCodes& codes, const JBLOCKROW* blocks, int* lastDc, BitString* bitString) {
    // Coded into a copy whose address never escapes, so that its state
    // stays in registers: through the caller's object, every word stored
    // could alias it and each code would load and store it again.
    BitString local = *bitString;
    BitString* const out = &local;
    struct WriteBack {
        BitString& to;
        const BitString& from;
        ~WriteBack() { to = from; }
    } writeBack{*bitString, local};
    for (int b = 0; b < codes.blocksInMcu; ++b) {
        const JCOEF* block = blocks[b][0];
        const HuffmanCodes& dc = codes.dc[codes.dcTableOfBlock[b]];
        const HuffmanCodes& ac = codes.ac[codes.acTableOfBlock[b]];
        int& predictor = lastDc[codes.componentOfBlock[b]];

        const int difference = block[0] - predictor;
        predictor = block[0];
        int bits = magnitudeBits(static_cast<unsigned>(difference < 0 ? -difference : difference));
        const std::uint32_t dcEntry = dc.entry[bits];
        if (dcEntry == 0) return false;
        out->put((HuffmanCodes::code(dcEntry) << bits) | valueBits(difference, bits),
                 HuffmanCodes::length(dcEntry) + bits);

        // Only the nonzero coefficients are visited, in coding order; the
        // zeros between them are the runs.
        std::uint64_t mask;
#if defined(TAVIN_SSE2_ALWAYS) || defined(TAVIN_SSE2_WHEN_PRESENT)
        if constexpr (kSse2) {
            mask = nonzeroMaskSse2(block);
        } else {
            mask = nonzeroMaskPortable(block);
        }
#else
        mask = nonzeroMaskPortable(block);
#endif
        std::uint64_t nonzero = inCodingOrder(mask) & ~std::uint64_t{1};
        int previous = 0;
        while (nonzero != 0) {
            const int k = lowestSetBit(nonzero);
            nonzero &= nonzero - 1;
            int run = k - previous - 1;
            previous = k;
            for (; run > 15; run -= 16) {
                const std::uint32_t zeros = ac.entry[kSixteenZeros];
                out->put(HuffmanCodes::code(zeros), HuffmanCodes::length(zeros));
            }
            const int value = block[kNaturalOrder[k]];
            bits = magnitudeBits(static_cast<unsigned>(value < 0 ? -value : value));
            if (bits > 15) return false;
            const std::uint32_t acEntry = ac.entry[(run << 4) | bits];
            if (acEntry == 0) return false;
            out->put((HuffmanCodes::code(acEntry) << bits) | valueBits(value, bits),
                     HuffmanCodes::length(acEntry) + bits);
        }
        if (previous != 63) {
            const std::uint32_t end = ac.entry[kEndOfBlock];
            out->put(HuffmanCodes::code(end), HuffmanCodes::length(end));
        }
    }
    return true;
}

#if defined(TAVIN_SSE2_WHEN_PRESENT)
// Stack alignment is not at stake: the 32-bit Windows objects are built for
// 4-byte-aligned callers, so a function that keeps 16-byte values on the
// stack realigns its own frame, whoever calls it (a host or a worker
// thread's start); the 32-bit Linux ABI keeps the stack 16-byte aligned.
TAVIN_TARGET_SSE2 bool codeMcuSse2(const ScanCodes& codes, const JBLOCKROW* blocks, int* lastDc, BitString* out) {
    return codeMcuWith<true>(codes, blocks, lastDc, out);
}
#endif

}  // namespace

bool codeMcu(const ScanCodes& codes, const JBLOCKROW* blocks, int* lastDc, BitString* out) {
#if defined(TAVIN_SSE2_ALWAYS)
    return codeMcuWith<true>(codes, blocks, lastDc, out);
#elif defined(TAVIN_SSE2_WHEN_PRESENT)
    static const bool sse2 = processorHasSse2();
    return sse2 ? codeMcuSse2(codes, blocks, lastDc, out) : codeMcuWith<false>(codes, blocks, lastDc, out);
#else
    return codeMcuWith<false>(codes, blocks, lastDc, out);
#endif
}

bool codeMcuPortable(const ScanCodes& codes, const JBLOCKROW* blocks, int* lastDc, BitString* out) {
    return codeMcuWith<false>(codes, blocks, lastDc, out);
}

void StuffedWriter::append(const BitString& bits) {
    const std::uint64_t* words = bits.words();
    for (std::size_t i = 0; i < bits.fullWords(); ++i) appendWord(words[i]);
    const int rest = static_cast<int>(bits.bitCount() % 64);
    if (rest > 0) appendTop(bits.lastWord(), rest);
}

void StuffedWriter::appendWord(std::uint64_t word) {
    if (pendingCount_ == 0) {
        emit(word);
        return;
    }
    emit(pending_ | (word >> pendingCount_));
    pending_ = word << (64 - pendingCount_);
}

// count from 1 to 63; the bits below the top `count` are 0.
void StuffedWriter::appendTop(std::uint64_t bits, int count) {
    pending_ |= bits >> pendingCount_;
    if (pendingCount_ + count < 64) {
        pendingCount_ += count;
        return;
    }
    emit(pending_);
    const int taken = 64 - pendingCount_;  // 1 to 63 here
    pendingCount_ = count - taken;
    pending_ = pendingCount_ == 0 ? 0 : bits << taken;
}

void StuffedWriter::emit(std::uint64_t word) {
    // A byte of the word is 0xFF exactly when that byte of its complement
    // is zero.
    const std::uint64_t inverse = ~word;
    const bool hasFF = ((inverse - 0x0101010101010101ull) & ~inverse & 0x8080808080808080ull) != 0;
    if (!hasFF) {
        for (int shift = 56; shift >= 0; shift -= 8) buffer_[used_++] = static_cast<std::uint8_t>(word >> shift);
    } else {
        for (int shift = 56; shift >= 0; shift -= 8) {
            const auto byte = static_cast<std::uint8_t>(word >> shift);
            buffer_[used_++] = byte;
            if (byte == 0xFF) buffer_[used_++] = 0x00;
        }
    }
    if (used_ >= sizeof buffer_ - 16) flushBuffer();
}

void StuffedWriter::finish() {
    if (pendingCount_ % 8 != 0) {
        const int fill = 8 - pendingCount_ % 8;
        pending_ |= ((std::uint64_t{1} << fill) - 1) << (64 - pendingCount_ - fill);
        pendingCount_ += fill;
    }
    for (int shift = 56; shift > 56 - pendingCount_; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(pending_ >> shift);
        buffer_[used_++] = byte;
        if (byte == 0xFF) buffer_[used_++] = 0x00;
    }
    pending_ = 0;
    pendingCount_ = 0;
    flushBuffer();
}

void StuffedWriter::flushBuffer() {
    if (used_ > 0 && std::fwrite(buffer_, 1, used_, file_) != used_) ok_ = false;
    used_ = 0;
}

}  // namespace tavin
