// Reading and positioning a stdio stream by 64-bit offsets: a source or a
// main image may pass 2 GiB where long has 32 bits. Used by the library's
// readers and writers and by tavin-convert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tavin {

inline bool readExactly(std::FILE* file, void* bytes, std::size_t size) {
    return std::fread(bytes, 1, size, file) == size;
}

// Positions at offset from the start of the file; false for an offset the
// system's positions cannot hold or a failed positioning.
bool seekTo(std::FILE* file, std::uint64_t offset);

// Reads size bytes at offset of the stream's file, without its buffer or
// its position: several threads may read one stream's file this way at
// once, while nothing reads or writes it through the stream. False for a
// read that fails or ends short of size bytes.
bool readAt(std::FILE* file, std::uint64_t offset, void* bytes, std::size_t size);

// The stream's length in *length, and the stream put back at its start.
// False (*length untouched) when a positioning fails.
bool lengthAndRewind(std::FILE* file, std::uint64_t* length);

}  // namespace tavin
