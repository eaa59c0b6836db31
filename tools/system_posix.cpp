#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

}  // namespace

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
    std::string pattern = joinPath(parent, prefix + "XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        *error = lastSystemError();
        return false;
    }
    *made = std::move(pattern);
    return true;
}

bool canCreateFilesIn(const std::string& directory) { return ::access(directory.c_str(), W_OK | X_OK) == 0; }

bool makeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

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
        if (end != std::string::npos && !makeDirectories(path.substr(0, end + 1), &parentMade)) return false;
    }
    // Another process making it meanwhile is as good.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
    *made = true;
    return true;
}

bool removeTree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    if (DIR* listing = ::opendir(path.c_str())) {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(listing);
        for (const std::string& name : names) removeTree(path + "/" + name);
    }
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

bool replaceFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

PlaceResult placeNew(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return PlaceResult::Placed;
    if (errno == EEXIST) return PlaceResult::Exists;
    if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EXDEV) return PlaceResult::Unsupported;
    return PlaceResult::Failed;
}

bool spoolStandardInput(const std::string& path, std::string* error, bool* noSpace) {
    *noSpace = false;
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0) {
        *noSpace = lastErrorWasNoSpace();
        *error = "cannot create '" + path + "': " + lastSystemError();
        return false;
    }
    CopyFailure failure = copyAll(STDIN_FILENO, file);
    if (::close(file) != 0 && failure == CopyFailure::None) failure = CopyFailure::Write;
    if (failure == CopyFailure::None) return true;
    *noSpace = failure == CopyFailure::Write && lastErrorWasNoSpace();
    *error = (failure == CopyFailure::Read ? "cannot read standard input: " : "cannot write '" + path + "': ") +
             lastSystemError();
    return false;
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
    if (::chown(file.c_str(), info.st_uid, info.st_gid) != 0 &&
        ::chown(file.c_str(), static_cast<uid_t>(-1), info.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(070);
    }
    return ::chmod(file.c_str(), mode) == 0;
}

void watchStopSignals(void (*onSignal)(int signalNumber, int count)) {
    // Blocked here, and so in every thread started later: the signals are
    // taken only by the watcher, and no library read or write sees EINTR.
    sigset_t stopSet;
    sigemptyset(&stopSet);
    for (const int signalNumber : kStopSignals) sigaddset(&stopSet, signalNumber);
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::thread([stopSet, onSignal] {
        int count = 0;
        for (;;) {
            int signalNumber = 0;
            if (sigwait(&stopSet, &signalNumber) != 0) continue;
            onSignal(signalNumber, ++count);
        }
    }).detach();
}

std::string signalName(int signalNumber) {
    switch (signalNumber) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signalNumber);
    }
}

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

void exitAtOnce(int status) { ::_exit(status); }

}  // namespace tavin_convert
