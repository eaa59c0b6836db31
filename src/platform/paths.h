// The separators of file names on this system, used by the library and by
// tavin-convert alike.
#pragma once

#include <cstddef>

namespace tavin::path {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

constexpr std::size_t kNoSeparator = static_cast<std::size_t>(-1);

// Index of the last character that ends a directory in path, or
// kNoSeparator. On Windows that is a backslash or a forward slash, and the
// scan steps over double-byte characters of the system code page so that a
// trail byte is never taken for a separator.
std::size_t lastSeparator(const char* path);

// Whether the path's last character ends a directory (same rules).
bool endsWithSeparator(const char* path);

}  // namespace tavin::path
