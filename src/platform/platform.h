// The operating-system services the library uses, behind one small
// interface: one implementation for POSIX, one for Win32. Tests substitute
// their own (full disk, failing writes, a fixed clock) through the context.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/status.h"

namespace tavin {

struct LocalTime {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

class Platform {
public:
    virtual ~Platform() = default;

    // Whether anything of that name exists (its attributes can be read).
    virtual bool pathExists(const char* path) const = 0;

    // Size of an existing file, opened for reading without sharing; false
    // when it cannot be opened. Asked only about the library's temporary
    // files, so a symbolic link put in their place is refused (POSIX).
    virtual bool fileSize(const char* path, std::uint64_t* size) const = 0;

    // Removes a file; false when it is not there or cannot be removed.
    virtual bool deleteFile(const char* path) const = 0;

    // Bytes available to the calling user on the volume that holds the
    // directory (an empty string means the current directory). kOk, or
    // kJpegOrSystem when the query fails.
    virtual Status freeBytes(const char* directory, std::uint64_t* bytes) const = 0;

    virtual LocalTime localTime() const = 0;

    // Creates or truncates a file for writing that only the caller can read,
    // refusing to follow a symbolic link planted under its name; null on
    // failure.
    virtual std::FILE* createTemporaryFile(const char* path) const = 0;

    // Reads a whole file (shared for reading) into bytes; kOk, kFileError
    // when it cannot be opened or read, is a symbolic link (POSIX; only
    // temporary files are read this way), or is larger than maxBytes. Throws
    // std::bad_alloc when the buffer cannot be allocated.
    virtual Status readWholeFile(const char* path, std::size_t maxBytes,
                                 std::vector<std::uint8_t>* bytes) const = 0;

    // Buffered stream services, a seam so tests can make a disk fill up.
    // The system platforms open only a regular file for reading (a FIFO,
    // device or directory gives null, without blocking).
    virtual std::FILE* openForReading(const char* path) const;
    virtual std::FILE* openForWriting(const char* path) const;
    virtual std::size_t write(std::FILE* file, const void* data, std::size_t size) const;
    virtual bool flushAndClose(std::FILE* file) const;
};

// The operating system's own services; immutable, shared by every context.
const Platform& systemPlatform();

namespace path {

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

}  // namespace path

}  // namespace tavin
