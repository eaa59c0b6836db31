// Positioning and reading of the source's stream, shared by the directory
// reader and the row reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace tavin {

inline bool readExactly(std::FILE* file, void* bytes, std::size_t size) {
    return std::fread(bytes, 1, size, file) == size;
}

// Positions from the start of the file; offsets past 2 GiB need the wide
// calls on both systems.
inline bool seekTo(std::FILE* file, std::uint64_t offset) {
#if defined(_WIN32)
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<__int64>::max())) return false;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

}  // namespace tavin
