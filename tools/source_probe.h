// A small look at a source file of our own, so that a failure the library
// reports only as a status can be explained in plain words.
#pragma once

#include <string>

namespace tavin_convert {

enum class SourceFinding {
    // Nothing found that the library would refuse.
    Plain,
    // The file cannot be opened or read; detail holds the system's reason.
    Unreadable,
    NotTiff,
    Compressed,
    Tiled,
    NotEightBit,
    WrongSampleCount,
    NotRgb,
    Planar,
    ZeroSize,
    // A tag the conversion needs is absent.
    MissingTag,
    // A tag the library reads as a SHORT is stored with another type and
    // does not read as the value it needs.
    WrongType,
    // Wider or taller than a JPEG image can be.
    TooLarge,
    // The strips reach past the end of the file.
    Truncated,
};

struct SourceReport {
    SourceFinding finding = SourceFinding::Plain;
    // What was found, in words that can follow the file name.
    std::string detail;
};

SourceReport probeSource(const std::string& path);

}  // namespace tavin_convert
