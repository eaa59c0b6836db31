// The entropy coding of the parallel main-image path: a baseline Huffman
// coder for the quantised blocks that libjpeg hands its entropy stage, and
// the join that turns the bit strings of consecutive bands into the one
// byte-stuffed entropy-coded segment.
//
// A band's bits are kept unstuffed, in 64-bit words with the first bit at the
// top, because the join shifts them to wherever the previous band ended, and
// the byte boundaries, and so the stuffing, move with the shift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "jpeg/jpeg_setup.h"

namespace tavin {

// One Huffman table as the encoder needs it: for each symbol its code
// above 8 bits that hold the code's length, 0 for a symbol the table cannot
// code. One load gives both.
struct HuffmanCodes {
    std::uint32_t entry[256];
    static std::uint32_t code(std::uint32_t entry) { return entry >> 8; }
    static int length(std::uint32_t entry) { return static_cast<int>(entry & 0xFF); }
};

// Derives the codes from a table given as code counts per length and the
// symbols in code order (the form libjpeg keeps and writes in DHT). False
// for a table whose counts overflow the code space.
bool deriveHuffmanCodes(const JHUFF_TBL& table, HuffmanCodes* codes);

// The tables of one scan in block order: for each block of an MCU, its
// component's DC and AC codes and the index of its component.
struct ScanCodes {
    HuffmanCodes dc[NUM_HUFF_TBLS];
    HuffmanCodes ac[NUM_HUFF_TBLS];
    int blocksInMcu = 0;
    int componentOfBlock[C_MAX_BLOCKS_IN_MCU] = {};
    int dcTableOfBlock[C_MAX_BLOCKS_IN_MCU] = {};
    int acTableOfBlock[C_MAX_BLOCKS_IN_MCU] = {};
};

// Reads the tables and the MCU layout of a compressor whose scan has
// started. False when a table is missing or invalid.
bool readScanCodes(const jpeg_compress_struct& compressor, ScanCodes* codes);

// Upper bound of the bits one block can take: the longest DC code with its
// 11 value bits, and 63 coefficients each with the longest AC code and its
// 10 value bits.
constexpr std::size_t kMaxBitsPerBlock = (16 + 11) + 63 * (16 + 10);

// An unstuffed bit string written into caller-owned words.
class BitString {
public:
    void reset(std::uint64_t* words, std::size_t capacityWords);

    // Appends the low `count` bits of value, count at most 32.
    void put(std::uint32_t value, int count) {
        if (count < free_) {
            free_ -= count;
            pending_ |= std::uint64_t{value} << free_;
            return;
        }
        const int spill = count - free_;
        pending_ |= std::uint64_t{value} >> spill;
        if (used_ < capacity_) words_[used_] = pending_;
        ++used_;
        free_ = 64 - spill;
        pending_ = spill == 0 ? 0 : std::uint64_t{value} << free_;
    }

    // Whether every complete word fitted the caller's words.
    bool fitted() const { return used_ <= capacity_; }
    std::size_t bitCount() const { return used_ * 64 + static_cast<std::size_t>(64 - free_); }
    // The complete words followed by the partial one; valid after fitted().
    const std::uint64_t* words() const { return words_; }
    std::uint64_t lastWord() const { return pending_; }
    std::size_t fullWords() const { return used_; }

private:
    std::uint64_t* words_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::uint64_t pending_ = 0;  // the partial word, its bits at the top
    int free_ = 64;              // bits still free in pending_
};

// Codes the blocks of one MCU with the DC predictors of each component,
// which it then updates. False for a coefficient the tables cannot code
// (never for libjpeg's coefficients of 8-bit samples).
bool codeMcu(const ScanCodes& codes, const JBLOCKROW* blocks, int* lastDc, BitString* out);
// The same without processor-specific instructions: what codeMcu runs on a
// 32-bit x86 processor without SSE2, and what the tests hold it against.
bool codeMcuPortable(const ScanCodes& codes, const JBLOCKROW* blocks, int* lastDc, BitString* out);

// Writes the entropy-coded segment: bit strings appended one after another,
// then padded with 1-bits to a byte, every 0xFF byte followed by a 0x00.
class StuffedWriter {
public:
    // The file may be given once the writer is made, before the first append.
    explicit StuffedWriter(std::FILE* file = nullptr) : file_(file) {}
    void setFile(std::FILE* file) { file_ = file; }
    void append(const BitString& bits);
    // Pads the last byte with 1-bits and writes out what is buffered.
    void finish();
    // Whether every byte reached the file's stdio buffer.
    bool ok() const { return ok_; }

private:
    void appendWord(std::uint64_t word);
    void appendTop(std::uint64_t bits, int count);
    void emit(std::uint64_t word);
    void flushBuffer();

    std::FILE* file_;
    std::uint64_t pending_ = 0;  // bits not yet emitted, at the top
    int pendingCount_ = 0;
    bool ok_ = true;
    std::size_t used_ = 0;
    // Room for a whole stuffed word (16 bytes) past the flush threshold.
    std::uint8_t buffer_[(1 << 15) + 16];
};

}  // namespace tavin
