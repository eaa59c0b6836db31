// Shared by the TIFF reader suites: directories described entry by entry,
// and the reader driven through the calls the conversion makes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tiff/tiff_source.h"

namespace tavin::test {

constexpr std::uint16_t kByte = 1;
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kRational = 5;
constexpr std::uint16_t kUndefined = 7;

// Marks a step that the conversion would not have reached.
constexpr int kNotRun = -1;

// One directory entry. values are encoded by type (RATIONAL takes numerator,
// denominator pairs); count is their number unless forced, in which case the
// value field holds forcedField as it stands.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::vector<std::uint32_t> values;
    bool forced = false;
    std::uint32_t forcedCount = 0;
    std::uint32_t forcedField = 0;
};

// An entry whose count and value field are given outright, pointing wherever
// a case wants.
Entry forcedEntry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t field);

// The directory of a supported 4 x 3 source in one strip at offset 8.
std::vector<Entry> standardEntries();
// The entries with the one of that tag replaced (appended when there is none).
std::vector<Entry> with(std::vector<Entry> entries, const Entry& entry);
std::vector<Entry> without(std::vector<Entry> entries, std::uint16_t tag);
std::vector<Entry> plus(std::vector<Entry> entries, const Entry& entry);

std::vector<std::uint8_t> buildTiff(const std::vector<Entry>& entries, bool bigEndian);

// A reader status as the number the tables below write.
inline int code(TiffStatus status) { return static_cast<int>(status); }

// The statuses of openSource, readDirectory, validateSource and getLayout,
// called in the conversion's order and stopped where the conversion stops.
struct Outcome {
    int open = kNotRun;
    int read = kNotRun;
    int validate = kNotRun;
    int layout = kNotRun;
};

Outcome runReader(TiffSource& source, const std::string& path, TiffLayout& layout);

std::string describe(const Outcome& outcome);

// The image's rows through the row reader, one after the other, up to the
// first that fails; status is that call's (0 when all height rows came).
std::vector<std::uint8_t> readRows(const TiffSource& source, const TiffLayout& layout, TiffStatus* status);

}  // namespace tavin::test

namespace tavin {
// Failure messages show the number, not the bytes.
inline void PrintTo(TiffStatus status, std::ostream* out) { *out << static_cast<int>(status); }
}  // namespace tavin
