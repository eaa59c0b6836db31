// Whole conversions compared byte for byte with SHA-256 sums recorded from
// the plain implementation, before any tuning for speed: any change to the
// reading, the thumbnail sampling, the Exif layout or the copy into the
// output that alters a single byte shows here. The clock is fixed, so the
// date tags are the same on every run.
//
// An intended change of the output means new sums: run the suite with
// TAVIN_GOLDEN_PRINT=1 and it prints the table rows for the current code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "api/context.h"
#include "support/test_support.h"
#include "tavin/tavin.h"

namespace {

using namespace tavin::test;

// SHA-256 (FIPS 180-4), small and slow, enough for a few megabytes.
class Sha256 {
public:
    static std::string hex(const std::vector<std::uint8_t>& data) {
        Sha256 sha;
        std::vector<std::uint8_t> message = data;
        const std::uint64_t bits = std::uint64_t{data.size()} * 8;
        message.push_back(0x80);
        while (message.size() % 64 != 56) message.push_back(0);
        for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(bits >> shift));
        for (std::size_t block = 0; block < message.size(); block += 64) sha.compress(&message[block]);
        std::string text;
        char digits[9];
        for (std::uint32_t word : sha.state_) {
            std::snprintf(digits, sizeof digits, "%08x", word);
            text += digits;
        }
        return text;
    }

private:
    static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress(const std::uint8_t* block) {
        static const std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
                   std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t v[8];
        std::memcpy(v, state_, sizeof v);
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t t1 = v[7] + s1 + choice + k[i] + w[i];
            const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            std::memmove(v + 1, v, 7 * sizeof v[0]);
            v[4] += t1;
            v[0] = t1 + s0 + majority;
        }
        for (int i = 0; i < 8; ++i) state_[i] += v[i];
    }

    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(Sha256::hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hex({'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the length no longer fits the first block.
    const char* twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(Sha256::hex(std::vector<std::uint8_t>(twoBlocks, twoBlocks + std::strlen(twoBlocks))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Photo-like content: the smooth pattern with deterministic grain, so the
// Huffman coder meets many symbols and the thumbnail's samples differ from
// their neighbours.
RgbImage grainy(std::uint32_t width, std::uint32_t height) {
    RgbImage image = RgbImage::pattern(width, height);
    std::uint32_t seed = 0x2545F491u ^ (width * 31 + height);
    for (std::uint8_t& value : image.pixels) {
        seed = seed * 1664525u + 1013904223u;
        const int grain = static_cast<int>(seed >> 27) - 16;
        const int shifted = value + grain;
        value = static_cast<std::uint8_t>(shifted < 0 ? 0 : (shifted > 255 ? 255 : shifted));
    }
    return image;
}

enum class Layout {
    Plain,          // makeRgbTiff with the given rows per strip
    // Every strip's rows followed by bytes that the encoder must not see,
    // its count rounded up to a multiple of 64 as writers that align strips
    // do (more than a row of the row buffer's rounding can hold, over 9
    // rows).
    PaddedRows,
    StripsReversed  // strips stored in the file last first
};

// An RGB TIFF whose strips are laid out unusually; the reader must still
// take rows from the strip arrays in order, each strip's rows from its
// offset on.
std::vector<std::uint8_t> unusualTiff(const RgbImage& image, std::uint32_t rowsPerStrip, Layout layout,
                                      bool bigEndian) {
    TiffBuilder tiff(bigEndian);
    const std::size_t rowBytes = std::size_t{image.width} * 3;
    std::vector<std::vector<std::uint8_t>> strips;
    for (std::uint32_t first = 0; first < image.height; first += rowsPerStrip) {
        std::vector<std::uint8_t> strip;
        for (std::uint32_t y = first; y < image.height && y < first + rowsPerStrip; ++y) {
            strip.insert(strip.end(), image.row(y), image.row(y) + rowBytes);
        }
        if (layout == Layout::PaddedRows) {
            strip.resize((strip.size() + 63) / 64 * 64, static_cast<std::uint8_t>(0xA5 + first));
        }
        strips.push_back(strip);
    }
    std::vector<std::uint32_t> offsets(strips.size());
    std::vector<std::uint32_t> counts(strips.size());
    for (std::size_t n = 0; n < strips.size(); ++n) {
        const std::size_t i = layout == Layout::StripsReversed ? strips.size() - 1 - n : n;
        offsets[i] = tiff.append(strips[i]);
        counts[i] = static_cast<std::uint32_t>(strips[i].size());
    }
    tiff.rgbStripEntries(image.width, image.height, offsets, rowsPerStrip, counts);
    tiff.entryRational(282, 600, 1);
    tiff.entryRational(283, 600, 1);
    return tiff.build();
}

struct GoldenCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    bool grain;
    Layout layout;
    std::uint32_t rowsPerStrip;  // 0: one strip
    bool bigEndian;
    std::int32_t quality;
    std::uint16_t sceneId;
    const char* sha256;
};

// Sizes around the 160-pixel thumbnail box and the 8- and 16-pixel MCU
// edges, odd row lengths (3 x width not a multiple of 4), one strip and many,
// both byte orders, the quality extremes and scenes with both block sizes.
const GoldenCase kCases[] = {
    {"OnePixel", 1, 1, false, Layout::Plain, 0, false, 85, 0,
     "20026e7c009b159d12988da6712d535667d4a4352784d7904f558e33ae038fa5"},
    {"SmallOdd", 7, 5, true, Layout::Plain, 2, true, 85, 1,
     "1632509d17e3c6a40af18b1f499381270eafb369d78cf10c3902914784209536"},
    {"OddRowLength", 101, 67, true, Layout::Plain, 8, false, 85, 2,
     "d83b4fa07e6e3fead4c4fb69039fee49c4bb505a3f524228cf15812d1b938f3d"},
    {"ThumbnailBoxExactly", 160, 160, true, Layout::Plain, 16, false, 90, 3,
     "d74974485ccb9534583876cafb0c8819606c2655527842e873f7863c6fca895c"},
    {"OneOverTheBoxWide", 161, 9, false, Layout::Plain, 1, true, 85, 4,
     "882c3e9a95ea3a3b34c14c90f4a281ebdd6b6c2af7fab7dfdbf3d477a031a100"},
    {"OneOverTheBoxTall", 3, 161, false, Layout::Plain, 7, false, 85, 5,
     "742d9ddd5c6a7eeeda32edc41978228aa7c6c6874d677a90051ac606164b3a57"},
    {"Landscape", 640, 427, true, Layout::Plain, 16, false, 85, 6,
     "eee70f582fd229e15ccf88570d72308c420987efa145fd12e99a9ede50b65327"},
    {"PortraitBigEndian", 427, 641, true, Layout::Plain, 3, true, 75, 7,
     "3bbe083acbbfa413db62dd1862b5d3031391f7d5cf03b6c98ede86f56af5b6bf"},
    {"QualityOne", 333, 222, true, Layout::Plain, 0, false, 1, 8,
     "0a18327602dc7c5d902888485dc5d6ef58b91782f52b6b4d576c2c30083a3d48"},
    {"QualityHundred", 333, 222, true, Layout::Plain, 64, true, 100, 9,
     "0366c7cbe5637aea594147dab949994b56d68a26d94f3567a6dd0164b8d720e2"},
    {"VeryWide", 2001, 40, true, Layout::Plain, 5, false, 85, 10,
     "92e2ecebd8765ab14dbfd8e2003087b24c35356f53d98b21bea15a2317b623e8"},
    {"VeryTall", 40, 2001, true, Layout::Plain, 11, true, 85, 11,
     "23e7b8196286f17398a99845284d8934ea4776dca4786d0709deac20632c9e22"},
    // The same pixels as the next case: the source's layout and byte order
    // leave no trace in the output, so both sums are the same.
    {"PaddedRows", 250, 190, true, Layout::PaddedRows, 9, false, 85, 0,
     "f95345c2c2ca712c12f77d13986846f1fb98af67bae529de2d18db4f0707c14f"},
    {"StripsReversed", 250, 190, true, Layout::StripsReversed, 13, true, 85, 0,
     "f95345c2c2ca712c12f77d13986846f1fb98af67bae529de2d18db4f0707c14f"},
    // Large enough that many source rows and columns fall between two
    // thumbnail samples, and the temporary image spans many copy blocks.
    {"CameraSized", 2400, 1601, true, Layout::Plain, 16, false, 85, 0,
     "9a0a29634a18735a803237411d8ed87336c2166a0b3f1e0d7a0bd408ea9f9ccc"},
};

// gtest prints a parameter by its name, not its bytes.
void PrintTo(const GoldenCase& row, std::ostream* out) { *out << row.name; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

std::vector<std::uint8_t> convert(const GoldenCase& c) {
    ScratchDir dir;
    const RgbImage image = c.grain ? grainy(c.width, c.height) : RgbImage::pattern(c.width, c.height);
    RgbTiffOptions options;
    options.bigEndian = c.bigEndian;
    options.rowsPerStrip = c.rowsPerStrip;
    const std::vector<std::uint8_t> tiff = c.layout == Layout::Plain
                                               ? makeRgbTiff(image, options)
                                               : unusualTiff(image, c.rowsPerStrip, c.layout, c.bigEndian);
    const std::string source = dir.file("source.tif");
    const std::string output = dir.file("out.jpg");
    writeFile(source, tiff);

    static const TestPlatform fixedClock;
    ExifContext* context = nullptr;
    EXPECT_EQ(Tavin_Create(&context, dir.path().c_str()), TAVIN_STATUS_OK);
    context->platform = &fixedClock;
    EXPECT_EQ(Tavin_SetTmpFilePath(context, source.c_str()), TAVIN_STATUS_OK);
    EXPECT_EQ(Tavin_SetExifBaseParam(context, "tavin golden", c.quality), TAVIN_STATUS_OK);
    EXPECT_EQ(Tavin_SetSceneID(context, c.sceneId, 1), TAVIN_STATUS_OK);
    EXPECT_EQ(Tavin_DoMakeTonveraFile(context, output.c_str()), TAVIN_STATUS_OK);
    EXPECT_EQ(Tavin_Delete(context), TAVIN_STATUS_OK);
    // Only the output is left: the temporary files are gone.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.jpg", "source.tif"}));
    return fileExists(output) ? readFile(output) : std::vector<std::uint8_t>{};
}

TEST_P(Golden, OutputBytesUnchanged) {
    const GoldenCase& c = GetParam();
    const std::vector<std::uint8_t> output = convert(c);
    ASSERT_FALSE(output.empty());
    const std::string digest = Sha256::hex(output);
    const char* print = std::getenv("TAVIN_GOLDEN_PRINT");
    if (print != nullptr && *print != '\0') std::printf("%s %s\n", c.name, digest.c_str());
    EXPECT_EQ(digest, c.sha256) << c.name << ": " << output.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Conversions, Golden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& param) { return param.param.name; });

}  // namespace
