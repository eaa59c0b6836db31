// The Win32 side of system.h. File names are narrow strings in the system's
// ANSI code page, as the library takes them; every call here is the *A form.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "spool_copy.h"
#include "system.h"

// The command shell passes "scans\*.tif" on as it is; the C runtime expands
// such patterns in the arguments, as a Unix shell would have.
extern "C" {
int _dowildcard = -1;

// msvcrt's wide counterpart of the narrow arguments the C runtime gives main.
struct TavinStartupInfo {
    int newMode;
};
int __cdecl __wgetmainargs(int* count, wchar_t*** arguments, wchar_t*** environment, int expandWildcards,
                           TavinStartupInfo* startup);
}

namespace tavin_convert {

namespace {

// Windows has no SIGHUP; closing the console window stands for it.
constexpr int kConsoleClosed = 1;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool startsWithDrive(const std::string& path) { return path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':'; }

// Closes the handle when it goes.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }

    bool close() {
        if (!valid()) return true;
        const bool closed = CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE handle_;
};

bool upperEquals(const std::string& text, const char* name) { return _stricmp(text.c_str(), name) == 0; }

// Names that lead to a device wherever they stand, or in the \\.\ device
// namespace; Missing for every other name. Such a name is never opened.
FileKind deviceKind(const std::string& path) {
    if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && path[2] == '.' && isSeparator(path[3])) {
        const std::string device = path.substr(4);
        if (device.size() >= 5 && _strnicmp(device.c_str(), "pipe", 4) == 0 && isSeparator(device[4])) {
            return FileKind::Fifo;
        }
        if (device.size() == 2 && startsWithDrive(device)) return FileKind::BlockDevice;
        return device.compare(0, 8, "PhysicalDrive") == 0 ? FileKind::BlockDevice : FileKind::CharacterDevice;
    }
    const std::size_t separator = lastPathSeparator(path);
    std::string name = path.substr(separator == std::string::npos ? (startsWithDrive(path) ? 2 : 0) : separator + 1);
    // "nul.txt" and "CON " are the devices too.
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upperEquals(name, device)) return FileKind::CharacterDevice;
    }
    if (name.size() == 4 && (_strnicmp(name.c_str(), "COM", 3) == 0 || _strnicmp(name.c_str(), "LPT", 3) == 0) &&
        name[3] >= '1' && name[3] <= '9') {
        return FileKind::CharacterDevice;
    }
    return FileKind::Missing;
}

// Opens for queries only (no read or write access, so nothing reacts),
// following links; directories too.
HANDLE openForQuery(const std::string& path) {
    return CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileIdentity identityOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0) return {};
    return {true, info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

DWORD reparseTag(const std::string& path) {
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? found.dwReserved0 : 0;
}

bool isMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool isTerminal(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// Writes all of length bytes.
bool writeAll(HANDLE handle, const char* bytes, std::size_t length) {
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(length < (1u << 30) ? length : (1u << 30));
        if (WriteFile(handle, bytes, chunk, &written, nullptr) == 0) return false;
        bytes += written;
        length -= written;
    }
    return true;
}

constexpr DWORD kCopyBlock = 1 << 16;

enum class CopyFailure { None, Read, Write };

// Copies until the end of the input; the last error tells why a copy failed.
// A pipe whose writer has gone ends the input.
CopyFailure copyAll(HANDLE from, HANDLE to) {
    std::vector<char> buffer(kCopyBlock);
    for (;;) {
        DWORD got = 0;
        if (ReadFile(from, buffer.data(), kCopyBlock, &got, nullptr) == 0) {
            if (GetLastError() == ERROR_BROKEN_PIPE) return CopyFailure::None;
            return CopyFailure::Read;
        }
        if (got == 0) return CopyFailure::None;
        if (!writeAll(to, buffer.data(), got)) return CopyFailure::Write;
    }
}

// A protected DACL that lets only the user who runs the tool in, inherited
// by everything made below it.
class PrivateSecurity {
public:
    PrivateSecurity() {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        char* sid = nullptr;
        if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0 &&
            ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid) != 0) {
            const std::string sddl = std::string("D:P(A;OICI;FA;;;") + sid + ")";
            LocalFree(sid);
            ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                 nullptr);
        }
        CloseHandle(token);
    }

    ~PrivateSecurity() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }

    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    // Null when the user's identity could not be read.
    SECURITY_ATTRIBUTES* attributes() {
        if (descriptor_ == nullptr) return nullptr;
        attributes_ = {sizeof attributes_, descriptor_, FALSE};
        return &attributes_;
    }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// A file moved out of a private directory keeps the permissions it got
// there; it is given those of its new directory instead, as a new file there
// would have them.
void inheritFromNewParent(const std::string& path) {
    ACL empty{};
    if (InitializeAcl(&empty, sizeof empty, ACL_REVISION) == 0) return;
    SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, &empty,
                          nullptr);
}

// Short random names for new directories and probe files.
std::string uniqueSuffix() {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}() ^ (std::uint64_t{GetCurrentProcessId()} << 32) ^
                                     GetTickCount64()};
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::lock_guard<std::mutex> lock(mutex);
    std::string suffix;
    for (std::size_t i = 0; i < kUniqueSuffixLength; ++i) suffix += digits[generator() % (sizeof digits - 1)];
    return suffix;
}

std::atomic<int> eventCount{0};
void (*stopHandler)(int, int) = nullptr;

struct PendingLine {
    HANDLE error;
    const char* text;
    DWORD length;
};

DWORD WINAPI writePendingLine(void* argument) {
    const PendingLine* line = static_cast<const PendingLine*>(argument);
    DWORD written = 0;
    WriteFile(line->error, line->text, line->length, &written, nullptr);
    return 0;
}

std::atomic<bool> spoolStopped{false};
// The thread that spools, while it does.
std::atomic<HANDLE> spoolThread{nullptr};

// Called by the system on a thread of its own.
BOOL WINAPI onConsoleEvent(DWORD event) {
    int signalNumber = 0;
    // After these the system ends the process as soon as the handler
    // returns, so the run cannot wait for its conversions.
    bool final = false;
    switch (event) {
    case CTRL_C_EVENT: signalNumber = SIGINT; break;
    case CTRL_BREAK_EVENT: signalNumber = SIGBREAK; break;
    case CTRL_CLOSE_EVENT:
        signalNumber = kConsoleClosed;
        final = true;
        break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        signalNumber = SIGTERM;
        final = true;
        break;
    default: return FALSE;
    }
    const int step = final ? 2 : 1;
    stopHandler(signalNumber, eventCount.fetch_add(step) + step);
    return TRUE;
}

}  // namespace

FileKind fileKind(const std::string& path, bool followLinks) {
    const FileKind device = deviceKind(path);
    if (device != FileKind::Missing) return device;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) == 0) return FileKind::Missing;
    DWORD attributes = data.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (!followLinks) {
            if (reparseTag(path) == IO_REPARSE_TAG_SYMLINK) return FileKind::SymbolicLink;
        } else {
            const Handle target(openForQuery(path));
            BY_HANDLE_FILE_INFORMATION info{};
            if (!target.valid() || GetFileInformationByHandle(target.get(), &info) == 0) return FileKind::Missing;
            attributes = info.dwFileAttributes;
        }
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory : FileKind::Regular;
}

const char* fileKindText(FileKind kind) {
    switch (kind) {
    case FileKind::Missing: return "missing";
    case FileKind::Regular: return "a regular file";
    case FileKind::Directory: return "a directory";
    case FileKind::Fifo: return "a named pipe";
    case FileKind::CharacterDevice: return "a device";
    case FileKind::BlockDevice: return "a disk device";
    case FileKind::Socket: return "a socket";
    case FileKind::SymbolicLink: return "a symbolic link";
    case FileKind::Other: return "a special file";
    }
    return "a special file";
}

FileIdentity fileIdentity(const std::string& path) {
    const FileKind kind = fileKind(path, true);
    if (kind != FileKind::Regular && kind != FileKind::Directory) return {};
    const Handle file(openForQuery(path));
    return file.valid() ? identityOf(file.get()) : FileIdentity{};
}

FileIdentity standardOutputIdentity() {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE || output == nullptr || GetFileType(output) != FILE_TYPE_DISK) return {};
    return identityOf(output);
}

FileIdentity standardInputIdentity() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == INVALID_HANDLE_VALUE || input == nullptr || GetFileType(input) != FILE_TYPE_DISK) return {};
    return identityOf(input);
}

void openClosedStandardStreams() {
    for (const int stream : {0, 1, 2}) {
        struct _stat64 info {};
        if (_fstat64(stream, &info) == 0 || errno != EBADF) continue;
        // The C runtime, like POSIX, gives a new file the lowest free number.
        const int null = _open("NUL", _O_RDWR | _O_BINARY);
        if (null >= 0 && null != stream) {
            _dup2(null, stream);
            _close(null);
        }
    }
}

bool standardInputIsTerminal() { return isTerminal(STD_INPUT_HANDLE); }
bool standardOutputIsTerminal() { return isTerminal(STD_OUTPUT_HANDLE); }
// The progress line redraws itself with escape sequences, which a console
// takes only when asked to; one that cannot (before Windows 10) counts as no
// terminal, and gets the plain lines a log gets.
bool standardErrorIsTerminal() {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(error, &mode) == 0) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::string unspellableArgument() {
    // With the manifest's activeCodePage honoured (Windows 10 version 1903
    // and later) the code page is UTF-8 and spells every name.
    const UINT codePage = GetACP();
    if (codePage == CP_UTF8) return "";
    int count = 0;
    wchar_t** arguments = nullptr;
    wchar_t** environment = nullptr;
    TavinStartupInfo startup{0};
    if (__wgetmainargs(&count, &arguments, &environment, 0, &startup) != 0 || arguments == nullptr) return "";
    for (int i = 1; i < count; ++i) {
        BOOL lost = FALSE;
        const int size =
            WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, arguments[i], -1, nullptr, 0, nullptr, &lost);
        if (size > 0 && !lost) continue;
        std::string spelt(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
        if (size > 0) {
            WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, arguments[i], -1, &spelt[0], size, nullptr, nullptr);
        }
        spelt.resize(std::strlen(spelt.c_str()));
        return "'" + spelt + "': code page " + std::to_string(codePage) +
               " cannot spell this argument ('?' stands for what it lacks), so no file of that name can be "
               "opened; Windows 10 version 1903 and later run tavin-convert.exe in UTF-8, where it can";
    }
    return "";
}

std::string lastSystemError() {
    const DWORD code = GetLastError();
    if (code == 0 && errno != 0) return std::strerror(errno);
    char* text = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? std::string(text, length) : "";
    if (text != nullptr) LocalFree(text);
    // Messages end in a full stop and a line break; the tool's own sentence
    // goes on after them.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "system error " + std::to_string(code) : message;
}

void clearLastSystemError() {
    SetLastError(0);
    errno = 0;
}

bool lastErrorWasTooManyFiles() { return GetLastError() == ERROR_TOO_MANY_OPEN_FILES || errno == EMFILE; }

// NTFS and FAT have no fixed count of files to run out of.
bool volumeOutOfInodes(const std::string&) { return false; }

bool lastErrorWasNoSpace() {
    const DWORD code = GetLastError();
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || errno == ENOSPC;
}

std::string parentDirectory(const std::string& path) {
    const std::size_t separator = lastPathSeparator(path);
    // "C:scan.jpg" is in the current directory of drive C.
    if (separator == std::string::npos) return startsWithDrive(path) ? path.substr(0, 2) + "." : ".";
    // "C:\scan.jpg" and "\scan.jpg" are in a root, whose separator stays.
    const std::size_t rootLength = startsWithDrive(path) ? 3 : 1;
    if (separator + 1 <= rootLength) return path.substr(0, separator + 1);
    return path.substr(0, separator);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (lastPathSeparator(dir) == dir.size() - 1 || (dir.size() == 2 && startsWithDrive(dir))) return dir + name;
    return dir + "\\" + name;
}

std::string defaultTemporaryParent() {
    char buffer[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(sizeof buffer, buffer);
    if (length == 0 || length > MAX_PATH) return ".";
    std::string path(buffer, length);
    // Without its final separator, as a user would type it.
    if (path.size() > 3 && lastPathSeparator(path) == path.size() - 1) path.pop_back();
    return path;
}

bool makePrivateDirectory(const std::string& parent, const std::string& prefix, std::string* made,
                          std::string* error) {
    static PrivateSecurity security;
    SECURITY_ATTRIBUTES* attributes = security.attributes();
    if (attributes == nullptr) {
        *error = "cannot read the user's identity: " + lastSystemError();
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = joinPath(parent, prefix + uniqueSuffix());
        if (CreateDirectoryA(path.c_str(), attributes) != 0) {
            *made = path;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    *error = lastSystemError();
    return false;
}

bool canCreateFilesIn(const std::string& directory) {
    // Windows permissions have no simple answer to ask for: a file is made
    // and is gone again when closed.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string probe = joinPath(directory, ".tavin-convert-probe-" + uniqueSuffix());
        const Handle file(CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (file.valid()) return true;
        if (GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
}

bool makeDirectory(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool makeDirectories(const std::string& path, bool* made) {
    *made = false;
    const FileKind kind = fileKind(path, true);
    if (kind == FileKind::Directory) return true;
    if (kind != FileKind::Missing) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && lastPathSeparator(trimmed) == trimmed.size() - 1) trimmed.pop_back();
    const std::size_t separator = lastPathSeparator(trimmed);
    if (separator != std::string::npos && separator > 0 && trimmed[separator - 1] != ':') {
        bool parentMade = false;
        if (!makeDirectories(trimmed.substr(0, separator), &parentMade)) return false;
    }
    // Another process making it meanwhile is as good.
    if (CreateDirectoryA(trimmed.c_str(), nullptr) == 0 && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    *made = true;
    return true;
}

bool removeTree(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return isMissing(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            SetFileAttributesA(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        }
        return DeleteFileA(path) != 0 || isMissing(GetLastError());
    }
    if (RemoveDirectoryA(path) != 0 || isMissing(GetLastError())) return true;
    // A link to a directory goes without what it leads to; only a real
    // directory that still holds something is listed.
    if (GetLastError() != ERROR_DIR_NOT_EMPTY || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    std::vector<std::string> names;
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA(joinPath(path, "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name != "." && name != "..") names.push_back(name);
        } while (FindNextFileA(search, &found) != 0);
        FindClose(search);
    }
    for (const std::string& name : names) removeTree(joinPath(path, name).c_str());
    return RemoveDirectoryA(path) != 0 || isMissing(GetLastError());
}

bool replaceFile(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) return false;
    inheritFromNewParent(to);
    return true;
}

PlaceResult placeNew(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING the rename itself refuses an
    // existing name, and without MOVEFILE_COPY_ALLOWED it is one step.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
        inheritFromNewParent(to);
        return PlaceResult::Placed;
    }
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? PlaceResult::Exists : PlaceResult::Failed;
}

SpoolResult spoolStandardInput(const std::string& path, std::size_t headerLength,
                               bool (*acceptHeader)(const unsigned char* header, std::size_t length),
                               std::string* error, bool* noSpace) {
    *noSpace = false;
    _setmode(_fileno(stdin), _O_BINARY);
    Handle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        *noSpace = lastErrorWasNoSpace();
        *error = "cannot create '" + path + "': " + lastSystemError();
        return SpoolResult::Failed;
    }
    // stopSpool() cancels a read that waits on this thread.
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    spoolThread.store(self);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = file.get();
    const SpoolCopy copy = copyJudgingHeader(
        headerLength, acceptHeader,
        [input](char* into, std::size_t room, std::size_t* got) {
            if (spoolStopped.load()) return SpoolRead::Stopped;
            DWORD read = 0;
            const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(room, kCopyBlock));
            if (ReadFile(input, into, asked, &read, nullptr) == 0) {
                if (spoolStopped.load()) return SpoolRead::Stopped;
                // A pipe whose writer has gone ends the input.
                return GetLastError() == ERROR_BROKEN_PIPE ? SpoolRead::Ended : SpoolRead::Failed;
            }
            *got = read;
            return read == 0 ? SpoolRead::Ended : SpoolRead::Data;
        },
        [output](const char* bytes, std::size_t length) { return writeAll(output, bytes, length); });
    // The reason is taken before closing can change it.
    const bool failed = copy.result == SpoolResult::Failed;
    if (failed) {
        *noSpace = !copy.readFailed && lastErrorWasNoSpace();
        *error = spoolFailure(path, copy.readFailed);
    }
    spoolThread.store(nullptr);
    if (self != nullptr) CloseHandle(self);
    const bool closed = file.close();
    if (failed || closed || copy.result == SpoolResult::Stopped) return copy.result;
    *noSpace = lastErrorWasNoSpace();
    *error = spoolFailure(path, false);
    return SpoolResult::Failed;
}

void stopSpool() {
    spoolStopped.store(true);
    // A read that starts just after the cancel would still wait: cancel
    // again until the spool has ended, for a moment at most.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const HANDLE thread = spoolThread.load();
        if (thread == nullptr) return;
        CancelSynchronousIo(thread);
        Sleep(10);
    }
}

bool copyToStandardOutput(const std::string& path, std::string* error) {
    // The JPEG goes out as it is, with no line ends translated.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    const Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    const CopyFailure failure =
        !file.valid() ? CopyFailure::Read : copyAll(file.get(), GetStdHandle(STD_OUTPUT_HANDLE));
    if (failure != CopyFailure::None) {
        *error = (failure == CopyFailure::Read ? "cannot read the finished file: " : "cannot write: ") +
                 lastSystemError();
    }
    return failure == CopyFailure::None;
}

long long fileSize(const std::string& path) {
    if (deviceKind(path) != FileKind::Missing) return -1;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) == 0 ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return -1;
    }
    return static_cast<long long>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// The file takes its permissions from the directory it is moved into.
bool takePermissionsOf(const std::string&, const std::string&) { return true; }

void holdStopSignals() {
    // Until the handler is in place, Ctrl+C is ignored rather than ending
    // the process with its working directory half made.
    SetConsoleCtrlHandler(nullptr, TRUE);
}

// Console events come on a thread the system makes for each; no worker
// ever takes one.
void keepStopSignalsFromThisThread() {}

void watchStopSignals(void (*onSignal)(int signalNumber, int count)) {
    stopHandler = onSignal;
    // A process started in a new process group ignores Ctrl+C unless it
    // asks for it again.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

std::string signalName(int signalNumber) {
    switch (signalNumber) {
    case SIGINT: return "Ctrl+C";
    case SIGBREAK: return "Ctrl+Break";
    case kConsoleClosed: return "the console window closing";
    case SIGTERM: return "logoff or shutdown";
    default: return "signal " + std::to_string(signalNumber);
    }
}

int signalExitStatus(int signalNumber) { return 128 + (signalNumber == SIGBREAK ? SIGINT : signalNumber); }

const SystemHelp& systemHelp() {
    static const SystemHelp help{
        "%TEMP%",
        "  130  stopped by Ctrl+C or Ctrl+Break: running conversions are finished, no new\n"
        "       one is started; a second one stops at once, removing the unfinished\n"
        "       outputs and the working directory. Closing the console window (129),\n"
        "       logoff or shutdown (143) stop at once in the same way\n",
        "  TMP, TEMP  where the run's private working directory is made without\n"
        "       --workdir: the first of them that is set\n"
        "  TAVIN_THREADS  main-image threads of each conversion, when --threads does not say\n"
        "       and conversions do not run side by side\n",
        "File names reach the library in the process's ANSI code page, which is UTF-8\n"
        "(any name) on Windows 10 version 1903 and later; on earlier versions a name\n"
        "with a character the system's code page cannot spell (say, Japanese on a\n"
        "Western-language system) is refused: rename the file or choose another folder.\n",
        "",
    };
    return help;
}

void setEnvironment(const std::string& name, const std::string& value) {
    // The C runtime's copy, which the library reads: the tool and the DLL
    // share msvcrt.
    ::_putenv_s(name.c_str(), value.c_str());
}

void writeErrorWithoutWaiting(const char* text, std::size_t length) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == INVALID_HANDLE_VALUE || error == nullptr) return;
    if (GetFileType(error) != FILE_TYPE_PIPE) {
        DWORD written = 0;
        WriteFile(error, text, static_cast<DWORD>(length), &written, nullptr);
        return;
    }
    // An anonymous pipe cannot be written without waiting: a thread of its
    // own writes, and is given a moment before the process ends anyway.
    static PendingLine line;
    line = {error, text, static_cast<DWORD>(length)};
    const HANDLE writer = CreateThread(nullptr, 0, writePendingLine, &line, 0, nullptr);
    if (writer == nullptr) return;
    WaitForSingleObject(writer, 100);
    CloseHandle(writer);
}

void exitAtOnce(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ::_exit(status);
}

}  // namespace tavin_convert
