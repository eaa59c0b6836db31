/*
 * Does the tool's file, stream and signal work with POSIX calls. The reason of a failed call stays
 * in errno, so lastSystemError and the lastError tests have to run before any other call. Standard
 * input goes through copyJudgingHeader into a file, with waitForInput ahead of each read so that
 * stopSpool can end the wait through a flag and a pipe. Stop signals are blocked by
 * holdStopSignals first and then taken by watchStopSignals, on a thread of its own or, failing
 * that, in a handler.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "spool_copy.h"
#include "system.h"

namespace tavin_convert {

namespace {

FileKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISCHR(mode)) return FileKind::CharacterDevice;
    if (S_ISBLK(mode)) return FileKind::BlockDevice;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    if (S_ISLNK(mode)) return FileKind::SymbolicLink;
    return FileKind::Other;
}

FileIdentity identityOf(const struct stat& info) {
    return {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Writes all of length bytes, through short writes and interruptions.
bool writeAll(int descriptor, const char* bytes, std::size_t length) {
    // Of 100 bytes with 60 taken, the next turn offers the last 40. EINTR means that nothing was
    // written, so the same range is offered again.
    while (length > 0) {
        const ssize_t written = ::write(descriptor, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

ssize_t readSome(int descriptor, char* buffer, std::size_t length) {
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, length);
        if (got >= 0 || errno != EINTR) return got;
    }
}

constexpr std::size_t kCopyBlock = 1 << 16;

enum class CopyFailure { None, Read, Write };

// Copies from one descriptor to the other until the end of the input; errno
// tells why a copy failed.
CopyFailure copyAll(int from, int to) {
    std::vector<char> buffer(kCopyBlock);
    for (;;) {
        const ssize_t got = readSome(from, buffer.data(), buffer.size());
        if (got == 0) return CopyFailure::None;
        if (got < 0) return CopyFailure::Read;
        if (!writeAll(to, buffer.data(), static_cast<std::size_t>(got))) return CopyFailure::Write;
    }
}

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : kStopSignals) sigaddset(&set, signalNumber);
    return set;
}

// A stop asked of the spool: the flag for a spool not yet waiting, a byte
// in the pipe for one that waits. The pipe is made once and never closed,
// so a late stopSpool() cannot write into a descriptor reused meanwhile.
std::atomic<bool> spoolStopped{false};
// Atomic because stopSpool may read it on another thread or in a signal handler. The read end is
// used only by the spooling code, so a plain int is enough there. In both, -1 means no pipe.
std::atomic<int> spoolWakeWrite{-1};
int spoolWakeRead = -1;

void makeSpoolWakePipe() {
    if (spoolWakeRead >= 0) return;
    int ends[2];
    if (::pipe(ends) != 0) return;
    // Non-blocking matters for the write end: stopSpool may run in a signal handler and must not
    // wait when the pipe is full. Close-on-exec keeps both ends out of any program this process
    // might execute.
    for (const int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, O_NONBLOCK);
    }
    spoolWakeRead = ends[0];
    spoolWakeWrite.store(ends[1]);
}

enum class Wait { Ready, Stopped, Failed };

// Until standard input has something to read (or its end), or a stop.
Wait waitForInput() {
    for (;;) {
        if (spoolStopped.load()) return Wait::Stopped;
        pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {spoolWakeRead, POLLIN, 0}};
        const int result = ::poll(ready, spoolWakeRead >= 0 ? 2 : 1, -1);
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) return Wait::Failed;
        // A stop wins over input that is ready as well. The byte is not read out, so the pipe
        // stays readable and a later wait ends at once too.
        if (spoolWakeRead >= 0 && ready[1].revents != 0) return Wait::Stopped;
        return Wait::Ready;
    }
}

// How deep removeTree goes below the path it is given: the tool's own
// directories hold the library's files one level down at most.
constexpr int kMaxRemovalDepth = 4;

void emptyDirectory(int directory, int depth);

// Removes one entry of an open directory; true when it is gone.
bool removeEntry(int directory, const char* name, int depth) {
    if (::unlinkat(directory, name, 0) == 0 || errno == ENOENT) return true;
    // Unlinking a directory gives EISDIR on Linux and EPERM under POSIX; any other error is final.
    // EPERM may also be a plain refusal for a file, and then the directory calls below fail too
    // and the result is false.
    if (errno != EISDIR && errno != EPERM) return false;
    if (depth > 0) {
        // If the name has become a symbolic link meanwhile, O_NOFOLLOW makes the open fail, so
        // that the removal does not go on in a directory outside the tree.
        const int inner = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner >= 0) {
            emptyDirectory(inner, depth - 1);
            ::close(inner);
        }
    }
    return ::unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes every entry of the open directory, listing it again after each
// pass in which something went, since removing while listing may skip names.
void emptyDirectory(int directory, int depth) {
    // The limit of 16 passes keeps a process that goes on adding files from holding this loop for
    // ever. A pass that removes nothing ends it sooner: the directory is empty, or what is left
    // will not go.
    for (int pass = 0; pass < 16; ++pass) {
        bool removedAny = false;
        // The listing position belongs to the open directory and stands at the end after a pass,
        // so it has to be rewound before the names can be listed again.
        if (::lseek(directory, 0, SEEK_SET) != 0) return;
#if defined(__linux__)
        // The kernel's own listing into a buffer on the stack: unlike
        // readdir, nothing is allocated.
        alignas(8) char buffer[4096];
        for (;;) {
            const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
            if (got <= 0) break;
            // struct linux_dirent64: inode (8 bytes), offset (8), record
            // length (2), type (1), then the name.
            constexpr std::size_t kLengthAt = 16;
            constexpr std::size_t kNameAt = 19;
            // One call returns several records of varying length, and each record's own length
            // leads to the next: with records of 24 and 32 bytes, at goes from 0 to 24 to 56. A
            // length of 0 would never move it on.
            for (long at = 0; at < got;) {
                unsigned short recordLength = 0;
                std::memcpy(&recordLength, buffer + at + kLengthAt, sizeof recordLength);
                if (recordLength == 0) return;
                const char* name = buffer + at + kNameAt;
                at += recordLength;
                // removeEntry stands left of the || so that it runs for each entry. The other way
                // round, the first success would skip the rest of the pass.
                if (!isDotOrDotDot(name)) removedAny = removeEntry(directory, name, depth) || removedAny;
            }
        }
#else
        // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate
        // and directory stays open for the next pass. Both share one position, which is why the
        // lseek above rewinds the duplicate too.
        const int listed = ::dup(directory);
        DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (listing == nullptr) {
            if (listed >= 0) ::close(listed);
            return;
        }
        while (const dirent* entry = ::readdir(listing)) {
            if (!isDotOrDotDot(entry->d_name)) removedAny = removeEntry(directory, entry->d_name, depth) || removedAny;
        }
        ::closedir(listing);
#endif
        if (!removedAny) return;
    }
}

void (*stopHandler)(int signalNumber, int count) = nullptr;
std::atomic<int> handledSignals{0};

// The interrupted thread may stand between a failed call and its look at errno, so errno is put
// back as it was.
void onHandledSignal(int signalNumber) {
    const int savedErrno = errno;
    stopHandler(signalNumber, handledSignals.fetch_add(1) + 1);
    errno = savedErrno;
}

}  // namespace

// Any failed stat gives Missing, a path that may not be searched as well as an absent one; errno
// still tells them apart. A dangling link is Missing with followLinks and SymbolicLink without.
FileKind fileKind(const std::string& path, bool followLinks) {
    struct stat info {};
    const int result = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return result == 0 ? kindOf(info.st_mode) : FileKind::Missing;
}

const char* fileKindText(FileKind kind) {
    switch (kind) {
    case FileKind::Missing: return "missing";
    case FileKind::Regular: return "a regular file";
    case FileKind::Directory: return "a directory";
    case FileKind::Fifo: return "a FIFO";
    case FileKind::CharacterDevice: return "a character device";
    case FileKind::BlockDevice: return "a block device";
    case FileKind::Socket: return "a socket";
    case FileKind::SymbolicLink: return "a symbolic link";
    case FileKind::Other: return "a special file";
    }
    return "a special file";
}

FileIdentity fileIdentity(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? identityOf(info) : FileIdentity{};
}

FileIdentity standardOutputIdentity() {
    struct stat info {};
    return ::fstat(STDOUT_FILENO, &info) == 0 ? identityOf(info) : FileIdentity{};
}

FileIdentity standardInputIdentity() {
    struct stat info {};
    if (::fstat(STDIN_FILENO, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) return {};
    return identityOf(info);
}

void openClosedStandardStreams() {
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as those below it are open.
        const int null = ::open("/dev/null", O_RDWR);
        // When open has landed on stream itself, nothing is left to do, and closing null would
        // close the stream just filled.
        if (null >= 0 && null != stream) {
            ::dup2(null, stream);
            ::close(null);
        }
    }
}

bool standardInputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }
bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }
bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

// The arguments are the bytes the caller passed: nothing is lost.
std::string unspellableArgument() { return ""; }

std::string lastSystemError() { return std::strerror(errno); }

void clearLastSystemError() { errno = 0; }

bool lastErrorWasNoSpace() { return errno == ENOSPC || errno == EDQUOT; }

bool lastErrorWasTooManyFiles() { return errno == EMFILE || errno == ENFILE; }

bool volumeOutOfInodes(const std::string& directory) {
    struct statvfs volume {};
    // Some file systems report no inode counts at all (f_files 0).
    return ::statvfs(directory.c_str(), &volume) == 0 && volume.f_files != 0 && volume.f_favail == 0;
}

std::string parentDirectory(const std::string& path) {
    const std::size_t slash = lastPathSeparator(path);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string defaultTemporaryParent() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

bool makePrivateDirectory(const std::string& parent, const std::string& prefix, std::string* made,
                          std::string* error) {
    std::string pattern = joinPath(parent, prefix + std::string(kUniqueSuffixLength, 'X'));
    if (::mkdtemp(pattern.data()) == nullptr) {
        *error = lastSystemError();
        return false;
    }
    *made = std::move(pattern);
    return true;
}

bool canCreateFilesIn(const std::string& directory) { return ::access(directory.c_str(), W_OK | X_OK) == 0; }

bool makeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

// Goes up until a directory exists, then makes the missing ones on the way back. For "a/b//c/"
// with only "a" there, end falls on c, separator on the second of the double slashes and end then
// on b, so "a/b" is made before the whole path.
bool makeDirectories(const std::string& path, bool* made) {
    *made = false;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;
    std::size_t end = path.find_last_not_of('/');
    const std::size_t separator = end == std::string::npos ? std::string::npos : path.find_last_of('/', end);
    if (separator != std::string::npos) {
        end = path.find_last_not_of('/', separator);
        bool parentMade = false;
        // end is npos when only slashes stand before the name: the parent of "/out" is the root,
        // which needs no making.
        if (end != std::string::npos && !makeDirectories(path.substr(0, end + 1), &parentMade)) return false;
    }
    // Another process making it meanwhile is as good.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
    *made = true;
    return true;
}

bool removeTree(const char* path) {
    struct stat info {};
    if (::lstat(path, &info) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return ::unlink(path) == 0 || errno == ENOENT;
    if (::rmdir(path) == 0 || errno == ENOENT) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
    const int directory = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return false;
    emptyDirectory(directory, kMaxRemovalDepth);
    ::close(directory);
    // This rmdir gives the verdict: if anything was left below, because it lies too deep or could
    // not be removed, it fails and so does removeTree.
    return ::rmdir(path) == 0 || errno == ENOENT;
}

bool replaceFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

PlaceResult placeNew(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return PlaceResult::Placed;
    if (errno == EEXIST) return PlaceResult::Exists;
    // The first three are how file systems without hard links answer, EXDEV is the answer when the
    // two names lie on different file systems.
    if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EXDEV) return PlaceResult::Unsupported;
    return PlaceResult::Failed;
}

SpoolResult spoolStandardInput(const std::string& path, std::size_t headerLength,
                               bool (*acceptHeader)(const unsigned char* header, std::size_t length),
                               std::string* error, bool* noSpace) {
    *noSpace = false;
    // Must come before the first wait. stopSpool sets the flag before it looks for the pipe, so a
    // stop that finds no pipe yet is still seen by the flag test in waitForInput.
    makeSpoolWakePipe();
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0) {
        *noSpace = lastErrorWasNoSpace();
        *error = "cannot create '" + path + "': " + lastSystemError();
        return SpoolResult::Failed;
    }
    const SpoolCopy copy = copyJudgingHeader(
        headerLength, acceptHeader,
        [](char* into, std::size_t room, std::size_t* got) {
            switch (waitForInput()) {
            case Wait::Ready: break;
            case Wait::Stopped: return SpoolRead::Stopped;
            case Wait::Failed: return SpoolRead::Failed;
            }
            const ssize_t read = readSome(STDIN_FILENO, into, room);
            if (read < 0) return SpoolRead::Failed;
            *got = static_cast<std::size_t>(read);
            // 0 can only mean the end of the input, as room is never 0: an unjudged copy holds
            // fewer than headerLength bytes when it reads on, and the buffer has room for at least
            // that many.
            return read == 0 ? SpoolRead::Ended : SpoolRead::Data;
        },
        [file](const char* bytes, std::size_t length) { return writeAll(file, bytes, length); });
    // The reason is taken before closing can change it.
    const bool failed = copy.result == SpoolResult::Failed;
    if (failed) {
        *noSpace = !copy.readFailed && lastErrorWasNoSpace();
        *error = spoolFailure(path, copy.readFailed);
    }
    // Some file systems report a failed write only at close, so a failed close turns Complete or
    // Refused into Failed. A stopped copy stays Stopped, and a failed one keeps its first reason.
    const bool closed = ::close(file) == 0;
    if (failed || closed || copy.result == SpoolResult::Stopped) return copy.result;
    *noSpace = lastErrorWasNoSpace();
    *error = spoolFailure(path, false);
    return SpoolResult::Failed;
}

void stopSpool() {
    spoolStopped.store(true);
    const int wake = spoolWakeWrite.load();
    if (wake >= 0) {
        const char byte = 0;
        // The result does not matter: a pipe too full to take the byte is already readable and
        // wakes the waiting spool just as well.
        const ssize_t written = ::write(wake, &byte, 1);
        static_cast<void>(written);
    }
}

bool copyToStandardOutput(const std::string& path, std::string* error) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const CopyFailure failure = file < 0 ? CopyFailure::Read : copyAll(file, STDOUT_FILENO);
    if (failure != CopyFailure::None) {
        *error = (failure == CopyFailure::Read ? "cannot read the finished file: " : "cannot write: ") +
                 lastSystemError();
    }
    if (file >= 0) ::close(file);
    return failure == CopyFailure::None;
}

long long fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<long long>(info.st_size) : -1;
}

bool takePermissionsOf(const std::string& old, const std::string& file) {
    struct stat info {};
    if (::lstat(old.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return true;
    // The same rule as the library's for the files it replaces itself.
    mode_t mode = info.st_mode & 0777;
    // Giving a file to another owner usually takes privilege, so the group alone is tried next,
    // with -1 leaving the owner as it is. If that fails too, the group bits would serve a
    // different group and are dropped: 0664 becomes 0604.
    if (::chown(file.c_str(), info.st_uid, info.st_gid) != 0 &&
        ::chown(file.c_str(), static_cast<uid_t>(-1), info.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(070);
    }
    // Comes after chown, so that group permissions are given only once it is settled which group
    // they are for.
    return ::chmod(file.c_str(), mode) == 0;
}

void holdStopSignals() {
    // A blocked signal is kept pending, not lost, but several of the same number that arrive
    // meanwhile count as one.
    const sigset_t stopSet = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
}

void watchStopSignals(void (*onSignal)(int signalNumber, int count)) {
    // Blocked here, and so in every thread started later: the signals are
    // taken only by the watcher, and no library read or write sees EINTR.
    const sigset_t stopSet = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        std::thread([stopSet, onSignal] {
            int count = 0;
            for (;;) {
                int signalNumber = 0;
                // Also takes a signal pending since holdStopSignals. No handler is involved, so
                // onSignal runs here as ordinary code of this thread.
                if (sigwait(&stopSet, &signalNumber) != 0) continue;
                onSignal(signalNumber, ++count);
            }
        }).detach();
        return;
    } catch (const std::exception&) {
        // No thread for the watcher (a process limit): a handler instead.
    }
    stopHandler = onSignal;
    struct sigaction action {};
    action.sa_handler = onHandledSignal;
    // One signal at a time, so that the count stays in order; SA_RESTART
    // spares the interrupted thread's system calls.
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kStopSignals) ::sigaction(signalNumber, &action, nullptr);
    // Has to be last: a signal held until now is delivered at once and needs stopHandler and the
    // handler in place.
    pthread_sigmask(SIG_UNBLOCK, &stopSet, nullptr);
}

// A new thread inherits the mask of the one that starts it. After the handler fallback that mask
// lets the signals through, so they are blocked again here; with the watcher thread they are
// blocked already.
void keepStopSignalsFromThisThread() {
    const sigset_t stopSet = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
}

std::string signalName(int signalNumber) {
    switch (signalNumber) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signalNumber);
    }
}

// SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143. The help text below spells out these
// sums, so both must change together.
int signalExitStatus(int signalNumber) { return 128 + signalNumber; }

const SystemHelp& systemHelp() {
    static const SystemHelp help{
        "$TMPDIR",
        "  128+N  stopped by signal N (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP):\n"
        "       running conversions are finished, no new one is started; a second signal\n"
        "       stops at once, removing the unfinished outputs and the working directory\n",
        "  TMPDIR  where the run's private working directory is made without --workdir\n"
        "  TAVIN_THREADS  main-image threads of each conversion, when --threads does not say\n"
        "       and conversions do not run side by side\n",
        "",
        "  scanimage --format=tiff | tavin-convert - scan.jpg\n",
    };
    return help;
}

void setEnvironment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void writeErrorWithoutWaiting(const char* text, std::size_t length) {
    struct stat info {};
    if (::fstat(STDERR_FILENO, &info) != 0) return;
    // On a socket the flags work for this one call: MSG_DONTWAIT makes a full buffer an error
    // instead of a wait, and MSG_NOSIGNAL does without SIGPIPE when the other end is gone.
    if (S_ISSOCK(info.st_mode)) {
        const ssize_t sent = ::send(STDERR_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        static_cast<void>(sent);
        return;
    }
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        // Writable means room for PIPE_BUF bytes, which a write of no more
        // than that takes without waiting.
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
        // Longer text is cut, not sent in parts: with a PIPE_BUF of 4096, a text of 5000 bytes
        // loses its last 904.
        length = std::min<std::size_t>(length, PIPE_BUF);
    }
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    static_cast<void>(written);
}

void exitAtOnce(int status) { ::_exit(status); }

}  // namespace tavin_convert
