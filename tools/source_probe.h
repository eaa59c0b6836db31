// What an input the library refused is, in plain words, from what libtiff
// (or, for other files, their first bytes) reports: the tool has no TIFF
// parser of its own.
#pragma once

#include <cstdint>
#include <string>

namespace tavin_convert {

enum class SourceFinding {
    // Nothing found that the library would refuse.
    Plain,
    // The file cannot be opened or read; detail holds the system's reason.
    Unreadable,
    // Not a TIFF, or one libtiff cannot read either.
    NotTiff,
    // A TIFF of another kind: colours, depth, compression.
    Unsupported,
    // Also or only stored in tiles or separate planes.
    UnsupportedLayout,
    // Read by libtiff as the supported kind, but refused by the library.
    DirectoryNotRead,
    ZeroSize,
    // Wider or taller than a JPEG image can be.
    TooLarge,
    // The strips reach past the end of the file.
    Truncated,
    // The file ends before the directory, or the values it points to.
    CutShort,
};

struct SourceReport {
    SourceFinding finding = SourceFinding::Plain;
    // What was found, in words that can follow the file name.
    std::string detail;
};

SourceReport probeSource(const std::string& path);

// The TIFF part of probeSource, for a regular file of fileSize bytes whose
// header says TIFF (big: BigTIFF).
SourceReport examineTiff(const std::string& path, bool big, std::uint64_t fileSize);

}  // namespace tavin_convert
