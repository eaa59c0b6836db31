// The operating-system services of tavin-convert: file kinds and identities,
// private directories, the standard streams, free space and the stop
// signals. Everything system-specific of the tool is behind this header.
#pragma once

#include <cstdint>
#include <string>

namespace tavin_convert {

enum class FileKind { Missing, Regular, Directory, Fifo, CharacterDevice, BlockDevice, Socket, SymbolicLink, Other };

// The kind of the file at path. followLinks: the kind of what a symbolic
// link points to; otherwise a link is reported as SymbolicLink. Never opens
// the file, so a FIFO or a device cannot block or react.
FileKind fileKind(const std::string& path, bool followLinks);

// "a FIFO", "a directory", ... as it follows a file name in a message.
const char* fileKindText(FileKind kind);

// What makes two names the same file, whatever path or link leads to it.
struct FileIdentity {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool sameFileAs(const FileIdentity& other) const {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

// Follows symbolic links; unknown when the file does not exist.
FileIdentity fileIdentity(const std::string& path);
FileIdentity standardOutputIdentity();

bool standardInputIsTerminal();
bool standardOutputIsTerminal();
bool standardErrorIsTerminal();

// The text of the calling thread's last system error.
std::string lastSystemError();
void clearLastSystemError();
bool lastErrorWasNoSpace();

// A new directory only this user can enter: parent + "/" + prefix + a
// unique suffix.
bool makePrivateDirectory(const std::string& parent, const std::string& prefix, std::string* made,
                          std::string* error);

bool canCreateFilesIn(const std::string& directory);

// A directory only this user can enter.
bool makeDirectory(const std::string& path);

// Removes path and, for a directory, everything below it. True when nothing
// is left at path.
bool removeTree(const std::string& path);

// Renames over an existing file or symbolic link.
bool replaceFile(const std::string& from, const std::string& to);
// Links to as a second name of from; fails when to exists.
enum class LinkResult { Linked, Exists, Unsupported, Failed };
LinkResult linkNew(const std::string& from, const std::string& to);

// Creates path and copies all of standard input into it.
bool spoolStandardInput(const std::string& path, std::string* error, bool* noSpace);
bool copyToStandardOutput(const std::string& path, std::string* error);

// Size of a regular file, or -1.
long long fileSize(const std::string& path);
// Gives the file the permissions a new file of this user gets.
void applyNewFileMode(const std::string& path);

// SIGINT, SIGTERM and SIGHUP no longer end the process by themselves: each
// one calls onSignal(signal number, how many have come so far) on a thread
// of its own, never inside a library call. A write to a closed standard
// output becomes an error instead of a signal. Call once, before any other
// thread starts.
void watchStopSignals(void (*onSignal)(int signalNumber, int count));
std::string signalName(int signalNumber);

// Ends the process now: no destructors, no buffered output flushed.
[[noreturn]] void exitAtOnce(int status);

}  // namespace tavin_convert
