// The operating-system services of tavin-convert: file kinds and identities,
// private directories, the standard streams, free space and the stop
// signals. Everything system-specific of the tool is behind this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/paths.h"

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
// Known only where standard input holds stored data that an output could
// overwrite (a regular file or a disk), not for a pipe, socket or terminal.
FileIdentity standardInputIdentity();

// Opens the null device onto each of standard input, output and error that
// is closed, so that no file the tool opens later takes one of their
// numbers and receives its messages. Call first, before anything is opened.
void openClosedStandardStreams();

// Empty when the narrow arguments spell every argument the program was
// given; otherwise a message naming the first that they cannot and why (on
// Windows before version 1903 of Windows 10, a name outside the ANSI code
// page reaches the program with '?' for the characters it lacks).
std::string unspellableArgument();

bool standardInputIsTerminal();
bool standardOutputIsTerminal();
bool standardErrorIsTerminal();

// The text of the calling thread's last system error.
std::string lastSystemError();
void clearLastSystemError();
bool lastErrorWasNoSpace();
// The process, or the system, has no file descriptor (handle) left.
bool lastErrorWasTooManyFiles();
// The volume of directory can hold no new file: no inode is left.
bool volumeOutOfInodes(const std::string& directory);

// File names: the separators of this system ('/' on POSIX; '\\' and '/' on
// Windows, where a double-byte character of the code page is never taken
// for one), found by the library's own scan.
// The position of the last separator, or npos.
inline std::size_t lastPathSeparator(const std::string& path) {
    static_assert(tavin::path::kNoSeparator == std::string::npos, "no separator reads as npos");
    return tavin::path::lastSeparator(path.c_str());
}
// The directory that holds path: "." for a bare name.
std::string parentDirectory(const std::string& path);
// dir and name with one separator between them.
std::string joinPath(const std::string& dir, const std::string& name);

// Where a run's working directory is made unless the user names one:
// $TMPDIR or /tmp on POSIX, %TMP% or %TEMP% (GetTempPath) on Windows.
std::string defaultTemporaryParent();

// A new directory only this user can enter: joinPath(parent, prefix + a
// unique suffix of kUniqueSuffixLength characters).
constexpr std::size_t kUniqueSuffixLength = 6;
bool makePrivateDirectory(const std::string& parent, const std::string& prefix, std::string* made,
                          std::string* error);

bool canCreateFilesIn(const std::string& directory);

// A directory only this user can enter.
bool makeDirectory(const std::string& path);

// path and every directory above it that is missing, with the permissions a
// new directory of this user gets, as mkdir -p makes them. made: whether
// path itself was missing. False with the system error set when a
// directory cannot be made or a name on the way is not a directory.
bool makeDirectories(const std::string& path, bool* made);

// Removes path and, for a directory, everything below it. True when nothing
// is left at path. A file or an empty directory goes by its name, without
// listing anything (nor needing a descriptor); only a directory that still
// holds something is listed. On POSIX it allocates nothing and takes no
// lock, so it may run in a signal handler, or while another thread holds
// any lock; Windows takes console events on a thread of their own.
bool removeTree(const char* path);

// Renames over an existing file or symbolic link.
bool replaceFile(const std::string& from, const std::string& to);
// Puts from at to in one step that fails when to exists: a hard link on
// POSIX (from keeps its name), a rename without replacing on Windows.
// Unsupported: the file system has no such step.
enum class PlaceResult { Placed, Exists, Unsupported, Failed };
PlaceResult placeNew(const std::string& from, const std::string& to);

// Creates path and copies standard input into it. The first headerLength
// bytes go to acceptHeader as soon as they have arrived (fewer when the
// input ends first); refused, the copy ends there, keeping what has arrived.
// stopSpool() ends the copy at once, whatever standard input does.
enum class SpoolResult { Complete, Refused, Stopped, Failed };
SpoolResult spoolStandardInput(const std::string& path, std::size_t headerLength,
                               bool (*acceptHeader)(const unsigned char* header, std::size_t length),
                               std::string* error, bool* noSpace);
// Ends the running spoolStandardInput, or the next one, at once. Allocates
// nothing and takes no lock: safe in a signal handler.
void stopSpool();
bool copyToStandardOutput(const std::string& path, std::string* error);

// Size of a regular file, or -1.
long long fileSize(const std::string& path);
// Gives file, about to replace the regular file at old, the old file's
// permissions, and its owner and group where this user may set them (group
// permissions only with the old group). Nothing to do when old is not a
// regular file: file keeps what a new file gets.
bool takePermissionsOf(const std::string& old, const std::string& file);

// Keeps SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl+C) waiting until
// watchStopSignals takes them, so that one that comes while the run sets up
// is taken once everything it must remove is known. Call first, before any
// other thread starts.
void holdStopSignals();

// SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl+C, Ctrl+Break, closing the
// console, logoff and shutdown) no longer end the process by themselves:
// each one calls onSignal(signal number, how many have come so far), on a
// thread of its own where one can be started, otherwise as a signal handler
// of the threads that have not called keepStopSignalsFromThisThread, so
// onSignal must do only what a signal handler may. An event after which the
// system ends the process anyway counts as a second one. A write to a closed
// standard output becomes an error instead of a signal. Call once, before
// any other thread starts.
void watchStopSignals(void (*onSignal)(int signalNumber, int count));
// For a thread that runs conversions: no stop signal is handled on it, so
// its library calls never see one.
void keepStopSignalsFromThisThread();
std::string signalName(int signalNumber);
// The exit status of a run stopped by the signal: 128 + its number, as a
// shell reports it (Ctrl+Break gives Ctrl+C's).
int signalExitStatus(int signalNumber);

// What --help says of the system's temporary directory, its stop signals and
// its file names.
struct SystemHelp {
    const char* temporaryDirectory;  // "$TMPDIR"
    const char* stopSignals;         // the exit-status lines for signals
    const char* environment;         // the "Environment:" section's lines
    const char* fileNames;           // what names the tool cannot take, or ""
    const char* inputExample;        // a pipe into the tool, or ""
};
const SystemHelp& systemHelp();

// Sets an environment variable of this process; call before the threads
// that read it start.
void setEnvironment(const std::string& name, const std::string& value);

// Writes text to standard error as far as that cannot wait: nothing into a
// full pipe that nobody reads. Allocates nothing and takes no lock.
void writeErrorWithoutWaiting(const char* text, std::size_t length);

// Ends the process now: no destructors, no buffered output flushed.
[[noreturn]] void exitAtOnce(int status);

}  // namespace tavin_convert
