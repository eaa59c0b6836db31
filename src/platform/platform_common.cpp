// Parts of the platform layer that only use the C runtime's streams.
#include "platform/platform.h"

#include <cstring>

namespace tavin {

std::FILE* Platform::openForReading(const char* path) const {
    return std::fopen(path, "rb");
}

std::FILE* Platform::openForWriting(const char* path) const {
    return std::fopen(path, "wb");
}

std::size_t Platform::write(std::FILE* file, const void* data, std::size_t size) const {
    return std::fwrite(data, 1, size, file);
}

bool Platform::flushAndClose(std::FILE* file) const {
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    return flushed && closed;
}

}  // namespace tavin
