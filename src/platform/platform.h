// The operating-system services the library uses, behind one small
// interface: one implementation for POSIX, one for Win32. Tests substitute
// their own (full disk, failing writes, a fixed clock) through the context.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/status.h"
#include "platform/paths.h"

namespace tavin {

struct LocalTime {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// An output being written under a fresh name, to take the place of the file
// it replaces once it is complete.
struct Replacement {
    std::FILE* file = nullptr;
    std::string name;
    // A file was there to be replaced when this one was created, so it was
    // made private, to take that file's permissions when complete.
    bool replacesFile = false;
};

// For the platforms' commitReplacement: the replacement's stream, taken out
// of it and flushed, so that every byte is in the file; null, the stream
// closed, when the flush fails.
std::FILE* takeFlushedStream(Replacement& replacement);

class Platform {
public:
    virtual ~Platform() = default;

    // Whether anything of that name exists (its attributes can be read).
    virtual bool pathExists(const char* path) const = 0;

    // Whether the file that path names (links followed) is the directory
    // entry `entry` itself (a link there is not followed): a file the
    // conversion is about to remove or replace. False when either cannot be
    // examined.
    virtual bool sameFile(const char* path, const char* entry) const = 0;

    // Removes a file; false when it is not there or cannot be removed.
    virtual bool deleteFile(const char* path) const = 0;

    // Bytes available to the calling user on the volume that holds the
    // directory (an empty string means the current directory). kOk, or
    // kJpegOrSystem when the query fails.
    virtual Status freeBytes(const char* directory, std::uint64_t* bytes) const = 0;

    virtual LocalTime localTime() const = 0;

    // Creates a temporary file new, open for writing and reading back, that
    // no other account can read, and that no other opener may write or
    // delete while it is open (Windows). A stale regular file or symbolic
    // link of that name is removed first (a link itself, never what it
    // names); anything else there (directory, FIFO, device, socket) is left
    // alone. Null, without ever blocking, when something else is there, the
    // stale entry cannot be removed or the name cannot be created new.
    virtual std::FILE* createTemporaryFile(const char* path) const = 0;

    // The file that writing an output path would replace: symbolic links
    // are followed (POSIX) to the file they name, each only where the
    // kernel's rule for shared directories lets this caller follow it (in a
    // sticky world-writable directory, a link of the caller's or of the
    // directory's owner), whatever the system's setting of that rule. kOk
    // with *target set, a regular file the caller may write being there or
    // nothing at all in an existing directory; kFileError when something
    // else is there (directory, FIFO, device, socket, a loop of links, a link
    // that may not be followed; on Windows any link), the caller may not
    // write the file, or its directory does not exist.
    virtual Status findOutputTarget(const char* path, std::string* target) const = 0;

    // Creates a file for writing, exclusively under a fresh name in the
    // directory of target, into *replacement. While it is written it is the
    // caller's alone: POSIX makes it private (0600) when a file is there to
    // be replaced, else gives it what any newly created file gets; Windows
    // gives it what a new file gets in the directory and lets no other
    // opener write, move or remove it (until it is in place, where the
    // system can rename an open file). False when it cannot be created.
    virtual bool createReplacement(const char* target, Replacement* replacement) const = 0;

    // Completes a replacement whose every byte is written: flushes it; only
    // then gives it (POSIX) the permissions of the file it replaces, and its
    // owner and group where the caller may set them; closes it and puts it in
    // the place of target in one step, so that target is either the old
    // file, whole, or the new one. kOk; kNoMemory when the flush or the close
    // fails (the volume filled up); kFileError when the permissions cannot be
    // given or the file cannot be put in place. The stream is closed in every
    // case; after a failure the file stays under its name for the caller to
    // remove.
    virtual Status commitReplacement(Replacement& replacement, const char* target) const = 0;

    // Buffered stream services, a seam so tests can make a disk fill up.
    // The system platforms open only a regular file for reading (a FIFO,
    // device or directory gives null, without blocking).
    virtual std::FILE* openForReading(const char* path) const;
    virtual std::size_t write(std::FILE* file, const void* data, std::size_t size) const;
    virtual bool flushAndClose(std::FILE* file) const;
    // readAt (file_stream.h); the workers of the main image read the
    // source's rows through it.
    virtual bool readAt(std::FILE* file, std::uint64_t offset, void* bytes, std::size_t size) const;

    // Flushes a stream that was written and puts it back at its start, so
    // the file is read through the same stream that wrote it; *size: its
    // length. False when the flush or a positioning fails.
    virtual bool rewindForReading(std::FILE* file, std::uint64_t* size) const;
};

// The operating system's own services; immutable, shared by every context.
const Platform& systemPlatform();

namespace path {

// The directory part of file, its last separator kept: "" when it has none
// (on Windows "D:" for "D:name", the current directory of drive D).
std::string directoryPart(const std::string& file);

// A candidate for the fresh name next to file: its directory (as the path
// gives it) and "Tavin_" followed by six characters drawn from seed and
// attempt; never one of the temporary names, whose endings are shorter.
std::string replacementCandidate(const std::string& file, std::uint64_t seed, unsigned attempt);

}  // namespace path

}  // namespace tavin
