#include "platform/paths.h"

#include <cstring>

#if defined(_WIN32)
#include "platform/windows_api.h"
#endif

namespace tavin::path {

#if defined(_WIN32)
// Walks the path in the system code page: a double-byte character is stepped
// over whole, so its trail byte (which may be 0x5C) never ends a directory.
std::size_t lastSeparator(const char* path) {
    std::size_t last = kNoSeparator;
    std::size_t i = 0;
    while (path[i] != '\0') {
        const char c = path[i];
        if (c == '\\' || c == '/') {
            last = i;
            ++i;
        } else if (::IsDBCSLeadByte(static_cast<BYTE>(c)) && path[i + 1] != '\0') {
            i += 2;
        } else {
            ++i;
        }
    }
    return last;
}
#else
std::size_t lastSeparator(const char* path) {
    const char* last = std::strrchr(path, kSeparator);
    return last != nullptr ? static_cast<std::size_t>(last - path) : kNoSeparator;
}
#endif

bool endsWithSeparator(const char* path) {
    const std::size_t length = std::strlen(path);
    return length > 0 && lastSeparator(path) == length - 1;
}

}  // namespace tavin::path
