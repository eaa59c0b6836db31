// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tavin {
namespace {

class PosixPlatform final : public Platform {
public:
    bool pathExists(const char* path) const override {
        struct stat info;
        return ::stat(path, &info) == 0;
    }

    bool fileSize(const char* path, std::uint64_t* size) const override {
        const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat info;
        const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        ::close(fd);
        if (!ok) return false;
        *size = static_cast<std::uint64_t>(info.st_size);
        return true;
    }

    bool deleteFile(const char* path) const override {
        return ::unlink(path) == 0;
    }

    Status freeBytes(const char* directory, std::uint64_t* bytes) const override {
        struct statvfs volume;
        if (::statvfs(directory[0] != '\0' ? directory : ".", &volume) != 0) return kJpegOrSystem;
        // f_bavail: blocks available to an unprivileged caller, as the
        // caller-specific count of the Windows query.
        *bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
        return kOk;
    }

    LocalTime localTime() const override {
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        ::localtime_r(&now, &parts);
        return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                         parts.tm_hour,        parts.tm_min,     parts.tm_sec};
    }

    std::FILE* createTemporaryFile(const char* path) const override {
        // O_NOFOLLOW: a symbolic link planted under the fixed name in a
        // shared working directory must not redirect the write.
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        std::FILE* file = ::fdopen(fd, "wb");
        if (file == nullptr) ::close(fd);
        return file;
    }

    std::FILE* openForReading(const char* path) const override {
        // O_NONBLOCK: a FIFO or device under the name must be refused, not
        // waited on; cleared once the file is seen to be a regular one.
        const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat info;
        const int flags = ::fcntl(fd, F_GETFL);
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            ::close(fd);
            return nullptr;
        }
        std::FILE* file = ::fdopen(fd, "rb");
        if (file == nullptr) ::close(fd);
        return file;
    }

    Status readWholeFile(const char* path, std::size_t maxBytes,
                         std::vector<std::uint8_t>* bytes) const override {
        const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return kFileError;
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) > maxBytes) {
            ::close(fd);
            return kFileError;
        }
        const std::size_t size = static_cast<std::size_t>(info.st_size);
        try {
            bytes->resize(size);
        } catch (...) {
            ::close(fd);
            throw;
        }
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::read(fd, bytes->data() + done, size - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        ::close(fd);
        return done == size ? kOk : kFileError;
    }
};

const PosixPlatform kSystemPlatform;

}  // namespace

const Platform& systemPlatform() {
    return kSystemPlatform;
}

namespace path {

std::size_t lastSeparator(const char* path) {
    const char* last = std::strrchr(path, kSeparator);
    return last != nullptr ? static_cast<std::size_t>(last - path) : kNoSeparator;
}

bool endsWithSeparator(const char* path) {
    const std::size_t length = std::strlen(path);
    return length > 0 && path[length - 1] == kSeparator;
}

}  // namespace path
}  // namespace tavin
