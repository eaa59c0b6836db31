// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

namespace tavin {
namespace {

// Links followed before a loop is assumed, as the kernel's own limit.
constexpr int kMaxLinks = 40;
// Fresh names tried before giving up; each collides only with a file
// someone made under that very name.
constexpr unsigned kNameAttempts = 64;

// Where to start drawing fresh names: differs between processes, threads
// (the stack address) and calls.
std::uint64_t nameSeed(const void* local) {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(now.tv_sec) << 20) ^ reinterpret_cast<std::uintptr_t>(local);
}

// Gives a finished replacement the old file's owner and group where the
// caller may set them (root may; others only a group of their own), then
// its permissions. Group permissions are not handed to a group other than
// the old file's.
bool takePermissions(int fd, const struct stat& old) {
    mode_t mode = old.st_mode & 0777;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(070);
    }
    return ::fchmod(fd, mode) == 0;
}

// The directory that holds the entry path names, as the kernel finds it.
bool statDirectoryOf(const std::string& path, struct stat* directory) {
    const std::string part = path::directoryPart(path);
    return ::stat(part.empty() ? "." : part.c_str(), directory) == 0 && S_ISDIR(directory->st_mode);
}

// The kernel's rule for links in a sticky world-writable directory such as
// /tmp (fs.protected_symlinks), applied whatever that setting: there a link
// is followed only when it belongs to the caller or to the directory's
// owner. Any other account may have planted it to aim the output at a file
// of the caller's, or at a new one where the caller may write.
bool mayFollow(const std::string& link, const struct stat& linkInfo) {
    struct stat directory;
    if (!statDirectoryOf(link, &directory)) return false;
    constexpr mode_t kShared = S_ISVTX | S_IWOTH;
    if ((directory.st_mode & kShared) != kShared) return true;
    return linkInfo.st_uid == ::geteuid() || linkInfo.st_uid == directory.st_uid;
}

std::FILE* streamOrClose(int fd, const char* mode) {
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) ::close(fd);
    return file;
}

class PosixPlatform final : public Platform {
public:
    bool pathExists(const char* path) const override {
        struct stat info;
        return ::stat(path, &info) == 0;
    }

    bool sameFile(const char* path, const char* entry) const override {
        struct stat file;
        struct stat atEntry;
        return ::stat(path, &file) == 0 && ::lstat(entry, &atEntry) == 0 && file.st_dev == atEntry.st_dev &&
               file.st_ino == atEntry.st_ino;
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
        // The working directory may be shared: whatever another account left
        // under the fixed name must neither receive the image nor hand its
        // own bytes to the output. A file or link goes (unlink never follows
        // a link); anything else is not ours to remove, and opening it could
        // block (a FIFO) or reach a device.
        struct stat stale;
        if (::lstat(path, &stale) == 0) {
            if (!S_ISREG(stale.st_mode) && !S_ISLNK(stale.st_mode)) return nullptr;
            if (::unlink(path) != 0 && errno != ENOENT) return nullptr;
        } else if (errno != ENOENT) {
            return nullptr;
        }
        // O_EXCL: a name planted again meanwhile is refused, not opened.
        const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        return streamOrClose(fd, "w+b");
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

    Status findOutputTarget(const char* path, std::string* target) const override {
        std::string current = path;
        for (int links = 0;; ++links) {
            struct stat info;
            if (::lstat(current.c_str(), &info) != 0) {
                // Nothing there: a new file, whose directory must exist. Any
                // other failure (a component that is no directory, one the
                // caller may not search) means no file can be made there.
                struct stat directory;
                if (errno != ENOENT || !statDirectoryOf(current, &directory)) return kFileError;
                break;
            }
            if (S_ISLNK(info.st_mode)) {
                if (links == kMaxLinks || !mayFollow(current, info)) return kFileError;
                char link[PATH_MAX];
                const ssize_t length = ::readlink(current.c_str(), link, sizeof link);
                if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return kFileError;
                const std::string named(link, static_cast<std::size_t>(length));
                current = named[0] == '/' ? named : path::directoryPart(current) + named;
                continue;
            }
            if (!S_ISREG(info.st_mode)) return kFileError;
            // Replacing must need what writing the file in place needs: a
            // file the caller may not write is refused, as it always was.
            const int fd = ::open(current.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return kFileError;
            const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
            ::close(fd);
            if (!regular) return kFileError;
            break;
        }
        *target = std::move(current);
        return kOk;
    }

    bool createReplacement(const char* target, Replacement* replacement) const override {
        struct stat old;
        replacement->replacesFile = ::stat(target, &old) == 0 && S_ISREG(old.st_mode);
        const std::uint64_t seed = nameSeed(&old);
        for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
            replacement->name = path::replacementCandidate(target, seed, attempt);
            // A new output gets what a newly created file gets (0666 less the
            // umask, or the directory's default ACL). A replacement stays
            // private until it is complete: the old file's owner may be
            // another account (a file planted in a shared directory), which
            // must not reach the file while the library writes it.
            const int fd = ::open(replacement->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  replacement->replacesFile ? 0600 : 0666);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return false;
            }
            replacement->file = streamOrClose(fd, "wb");
            if (replacement->file == nullptr) ::unlink(replacement->name.c_str());
            return replacement->file != nullptr;
        }
        return false;
    }

    Status commitReplacement(Replacement& replacement, const char* target) const override {
        // Every byte is in the file before any other account may open it.
        std::FILE* file = takeFlushedStream(replacement);
        if (file == nullptr) return kNoMemory;
        struct stat old;
        if (replacement.replacesFile && ::stat(target, &old) == 0 && S_ISREG(old.st_mode) &&
            !takePermissions(::fileno(file), old)) {
            std::fclose(file);
            return kFileError;
        }
        if (std::fclose(file) != 0) return kNoMemory;
        return ::rename(replacement.name.c_str(), target) == 0 ? kOk : kFileError;
    }
};

const PosixPlatform kSystemPlatform;

}  // namespace

const Platform& systemPlatform() {
    return kSystemPlatform;
}

}  // namespace tavin
