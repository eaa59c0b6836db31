// Parts of the platform layer that only use the C runtime's streams.
#include "platform/platform.h"

#include <cstring>

#include "platform/file_stream.h"

namespace tavin {

std::FILE* Platform::openForReading(const char* path) const {
    return std::fopen(path, "rb");
}

std::size_t Platform::write(std::FILE* file, const void* data, std::size_t size) const {
    // Items of one byte make the result a byte count, so a short write shows as less than size.
    return std::fwrite(data, 1, size, file);
}

bool Platform::flushAndClose(std::FILE* file) const {
    // The error flag also reports a write that failed earlier, which a successful flush would
    // hide. The close runs whatever the flush gave, so the stream is gone in either case.
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    return flushed && closed;
}

bool Platform::readAt(std::FILE* file, std::uint64_t offset, void* bytes, std::size_t size) const {
    // Qualified, because the bare name would find this member and call itself.
    return tavin::readAt(file, offset, bytes, size);
}

std::FILE* takeFlushedStream(Replacement& replacement) {
    std::FILE* file = replacement.file;
    // Cleared first, so the replacement never keeps a pointer to a stream closed below; the caller
    // owns the one returned. The stream must not be null on entry.
    replacement.file = nullptr;
    if (std::fflush(file) == 0 && !std::ferror(file)) return file;
    std::fclose(file);
    return nullptr;
}

bool Platform::rewindForReading(std::FILE* file, std::uint64_t* size) const {
    if (std::fflush(file) != 0 || std::ferror(file)) return false;
    return lengthAndRewind(file, size);
}

namespace path {

std::string directoryPart(const std::string& file) {
    const std::size_t separator = lastSeparator(file.c_str());
    if (separator != kNoSeparator) return file.substr(0, separator + 1);
#if defined(_WIN32)
    if (file.size() >= 2 && file[1] == ':') return file.substr(0, 2);
#endif
    return std::string();
}

std::string replacementCandidate(const std::string& file, std::uint64_t seed, unsigned attempt) {
    // splitmix64: neighbouring seeds and attempts give unrelated names.
    std::uint64_t mixed = seed + 0x9E3779B97F4A7C15ull * (attempt + 1);
    // The attempt + 1 above matters for seed 0: a zero here would stay zero through every step.
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
    mixed ^= mixed >> 31;
    // Digits and capitals only: the same name whatever a file system's case rules.
    static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string name = directoryPart(file) + "Tavin_";
    for (int i = 0; i < 6; ++i) {
        // Base 36, lowest digit first: 71 gives Z, then 1, then four zeros.
        name += kAlphabet[mixed % 36];
        mixed /= 36;
    }
    return name;
}

}  // namespace path
}  // namespace tavin
