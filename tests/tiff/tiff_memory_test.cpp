// The reader's allocations, watched through the global allocation functions
// of this test executable: a hostile file must not make it allocate more than
// the file could hold, and every failed allocation must come out as
// std::bad_alloc, which the conversion lets through to the boundary that
// reports kNoMemory, with nothing half-made left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tiff/tiff_source.h"
#include "tiff_cases.h"

namespace {

// Plain fields only: the allocation functions below must not allocate.
struct AllocationWatch {
    bool active = false;
    std::size_t largest = 0;
    std::uint64_t total = 0;
    long long failAt = -1;  // index of the watched allocation to fail
    long long seen = 0;
    bool failed = false;

    void start(long long failIndex = -1) {
        *this = AllocationWatch{};
        failAt = failIndex;
        active = true;
    }
};

AllocationWatch watch;

}  // namespace

// These functions pair malloc with free themselves; GCC, inlining one side
// into a caller, would otherwise take free for a mismatch with new.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (watch.active) {
        if (watch.seen++ == watch.failAt) {
            watch.failed = true;
            throw std::bad_alloc();
        }
        if (size > watch.largest) watch.largest = size;
        watch.total += size;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ::operator new(size, std::nothrow);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace tavin {
namespace {

using test::Entry;
using test::forcedEntry;
using test::kLong;
using test::kRational;
using test::kShort;
using test::Outcome;

// The buffer the reader gives its stream, whatever the file.
constexpr std::uint64_t kStreamBufferSize = 1 << 16;

// Header, a directory of the given raw entries at offset 8, zero padding up
// to size bytes.
std::vector<std::uint8_t> tinyTiff(std::uint16_t entryCount, const std::vector<std::vector<std::uint8_t>>& entries,
                                   std::size_t size) {
    std::vector<std::uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0, static_cast<std::uint8_t>(entryCount),
                                       static_cast<std::uint8_t>(entryCount >> 8)};
    for (const auto& entry : entries) bytes.insert(bytes.end(), entry.begin(), entry.end());
    bytes.resize(size, 0);
    return bytes;
}

struct HostileCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Outcome expected;
};

TEST(TiffSourceMemory, HostileCountsAllocateNoMoreThanTheFileHolds) {
    const std::vector<std::uint8_t> hugeStripOffsets = {0x11, 0x01, 4, 0, 0, 0, 0, 0x40, 8, 0, 0, 0};
    const std::vector<std::uint8_t> hugeResolution = {0x1A, 0x01, 5, 0, 0xFF, 0xFF, 0xFF, 0x1F, 8, 0, 0, 0};
    const std::vector<std::uint8_t> hugeBitsPerSample = {0x02, 0x01, 3, 0, 0xFF, 0xFF, 0xFF, 0x7F, 8, 0, 0, 0};
    const std::vector<std::uint8_t> hugeAscii = {0x11, 0x01, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0};
    const HostileCase cases[] = {
        {"0x40000000 LONG StripOffsets in 30 bytes", tinyTiff(1, {hugeStripOffsets}, 30), {7, 0, 7, -1}},
        {"0x1FFFFFFF XResolution fractions in 30 bytes", tinyTiff(1, {hugeResolution}, 30), {7, 2, -1, -1}},
        {"0x7FFFFFFF BitsPerSample values in 30 bytes", tinyTiff(1, {hugeBitsPerSample}, 30), {1, 2, -1, -1}},
        {"4 Gi ASCII StripOffsets in 30 bytes", tinyTiff(1, {hugeAscii}, 30), {7, 0, 7, -1}},
        {"65535 entries in 30 bytes", tinyTiff(0xFFFF, {hugeStripOffsets}, 30), {1, 2, -1, -1}},
        // Only the one strip the image needs is read.
        {"0x3FFFFFFF SHORT StripByteCounts in a supported directory",
         test::buildTiff(test::with(test::standardEntries(), forcedEntry(279, kShort, 0x3FFFFFFF, 8)), false),
         {0, 0, 0, 0}},
        {"0x10000000 fractions in a supported directory",
         test::buildTiff(test::with(test::standardEntries(), forcedEntry(283, kRational, 0x10000000, 8)), true),
         {0, 2, -1, -1}},
    };
    test::ScratchDir dir;
    const std::string path = dir.file("hostile.tif");
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(path, c.bytes);
        TiffLayout layout;
        Outcome outcome;
        {
            TiffSource source;
            watch.start();
            outcome = test::runReader(source, path, layout);
            watch.active = false;
        }
        EXPECT_EQ(test::describe(outcome), test::describe(c.expected));
        // Beside the stream's buffer of fixed size: raw directory, entries
        // table, fetched values and strip arrays together stay within a
        // small multiple of the file's size.
        const std::uint64_t bound = kStreamBufferSize + 1024 + 16 * std::uint64_t{c.bytes.size()};
        EXPECT_LE(watch.largest, bound);
        EXPECT_LE(watch.total, bound);
    }
}

// An 8 x 8 source in four strips whose StripOffsets and StripByteCounts
// claim 400 million values each, in a sparse hole of 1.6 GB: only the four
// strips that hold rows are read, and memory does not grow with the claim.
TEST(TiffSourceMemory, DeclaredStripsBeyondTheImageCostNothing) {
    constexpr std::uint32_t kDeclared = 400000000;
    const test::RgbImage image = test::RgbImage::pattern(8, 8);
    std::vector<std::uint8_t> strips;
    // Stored last strip first, so a strip read from the wrong array slot
    // shows.
    for (int strip = 3; strip >= 0; --strip) {
        strips.insert(strips.end(), image.row(static_cast<std::uint32_t>(2 * strip)),
                      image.row(static_cast<std::uint32_t>(2 * strip)) + 2 * 8 * 3);
    }
    // The arrays follow the directory; their first four values are real.
    const auto build = [&](std::uint32_t arrays) {
        test::TiffBuilder tiff;
        const std::uint32_t pixels = tiff.append(strips);
        tiff.entryLongs(256, {8});
        tiff.entryLongs(257, {8});
        tiff.entryShorts(258, {8, 8, 8});
        tiff.entryShorts(259, {1});
        tiff.entryShorts(262, {2});
        tiff.entryField(273, kLong, kDeclared, arrays);
        tiff.entryShorts(277, {3});
        tiff.entryLongs(278, {2});
        tiff.entryField(279, kLong, kDeclared, arrays + 16);
        std::vector<std::uint8_t> bytes = tiff.build();
        bytes.resize(std::max<std::size_t>(bytes.size(), arrays), 0);
        for (std::uint32_t strip = 0; strip < 4; ++strip) {
            const std::vector<std::uint8_t> offset = tiff.u32(pixels + (3 - strip) * 48);
            bytes.insert(bytes.end(), offset.begin(), offset.end());
        }
        for (std::uint32_t strip = 0; strip < 4; ++strip) {
            const std::vector<std::uint8_t> count = tiff.u32(48);
            bytes.insert(bytes.end(), count.begin(), count.end());
        }
        return bytes;
    };
    // The directory's size does not depend on where the arrays are.
    const auto arrays = static_cast<std::uint32_t>((build(0).size() - 32 + 3) & ~std::size_t{3});
    test::ScratchDir dir;
    const std::string path = dir.file("sparse.tif");
    test::writeFile(path, build(arrays));
    // The byte counts end last: 16 bytes after the offsets, 4 x 400 million.
    std::filesystem::resize_file(path, arrays + 16 + std::uint64_t{4} * kDeclared);

    std::vector<std::uint8_t> pixels;
    TiffLayout layout;
    Outcome outcome;
    {
        TiffSource source;
        watch.start();
        outcome = test::runReader(source, path, layout);
        TiffStatus status = TiffStatus::kGood;
        if (outcome.layout == test::code(TiffStatus::kGood)) pixels = test::readRows(source, layout, &status);
        watch.active = false;
        EXPECT_EQ(status, TiffStatus::kGood);
    }
    EXPECT_EQ(test::describe(outcome), test::describe({0, 0, 0, 0}));
    EXPECT_EQ(layout.stripCount, 4u);
    EXPECT_EQ(pixels, image.pixels);
    // The stream's buffer, the directory, four values per array, a row.
    EXPECT_LE(watch.total, kStreamBufferSize + 4096);
}

TEST(TiffSourceMemory, EachFailedAllocationThrowsBadAlloc) {
    test::RgbTiffOptions options;
    options.rowsPerStrip = 2;  // four strips: both arrays fetched
    const std::vector<std::uint8_t> bytes = test::makeRgbTiff(test::RgbImage::pattern(5, 7), options);
    test::ScratchDir dir;
    const std::string path = dir.file("source.tif");
    test::writeFile(path, bytes);

    long long failIndex = 0;
    for (;; ++failIndex) {
        SCOPED_TRACE(testing::Message() << "allocation " << failIndex << " fails");
        TiffLayout layout;
        Outcome outcome;
        bool failed = false;
        bool thrown = false;
        {
            // Released by its destructor after the throw, as in the
            // conversion; the sanitizers see anything leaked.
            TiffSource source;
            watch.start(failIndex);
            try {
                outcome = test::runReader(source, path, layout);
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
            watch.active = false;
            failed = watch.failed;
        }
        EXPECT_EQ(thrown, failed);
        if (!failed) {
            EXPECT_EQ(test::describe(outcome), test::describe({0, 0, 0, 0}));
            EXPECT_EQ(layout.stripCount, 4u);
            break;
        }
    }
    // Stream buffer, raw directory, table, three fetched values (each with
    // its shared owner), two arrays.
    EXPECT_GE(failIndex, 11);
}

}  // namespace
}  // namespace tavin
