// Win32 implementation of the platform layer: the kernel's ANSI file, volume
// and time services, as the host process sees them.
#include "platform/windows_api.h"

#include "platform/platform.h"
#include "platform/platform_win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace tavin {
namespace {

using GetDiskFreeSpaceExAFunction = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);

// The kernel's own "no directory" means the current directory's volume,
// which is what an empty directory stands for here.
LPCSTR directoryArgument(const char* directory) {
    return directory[0] != '\0' ? directory : nullptr;
}

class HandleCloser {
public:
    explicit HandleCloser(HANDLE handle) : handle_(handle) {}
    ~HandleCloser() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Fresh names tried before giving up; each collides only with a file
// someone made under that very name.
constexpr unsigned kNameAttempts = 64;

// A stream over a handle just created; the handle is closed and the file
// removed again when no stream can be made.
std::FILE* streamOver(HANDLE file, const char* path, const char* mode) {
    const int descriptor = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), 0);
    if (descriptor == -1) {
        ::CloseHandle(file);
        ::DeleteFileA(path);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(descriptor, mode);
    if (stream == nullptr) {
        ::_close(descriptor);
        ::DeleteFileA(path);
    }
    return stream;
}

// Volume and index of a file, which name it whatever path leads there.
bool fileIdentity(const char* path, DWORD flags, BY_HANDLE_FILE_INFORMATION* information) {
    const HandleCloser file(::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
    return file.get() != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file.get(), information) != 0;
}

using SetFileInformationByHandleFunction = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

enum class OpenRename { kDone, kFailed, kUnavailable };

// Renames an open file over target in one step, while its handle (opened
// with delete access and read sharing only) keeps every other opener from
// writing, moving or removing it up to that moment. Windows before Vista
// has no such rename: looked up by name, as GetDiskFreeSpaceExA is.
OpenRename renameOpenFile(HANDLE file, const char* target) {
    const auto setInformation = reinterpret_cast<SetFileInformationByHandleFunction>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "SetFileInformationByHandle")));
    if (setInformation == nullptr) return OpenRename::kUnavailable;
    // The name after the fixed part, in UTF-16, on the stack: nothing is
    // allocated while the file is open. A path never has more UTF-16 units
    // than it has bytes.
    union {
        FILE_RENAME_INFO info;
        unsigned char bytes[sizeof(FILE_RENAME_INFO) + kPathHolderSize * sizeof(WCHAR)];
    } request;
    std::memset(&request, 0, sizeof request);
    const UINT codePage = ::AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int units =
        ::MultiByteToWideChar(codePage, 0, target, -1, request.info.FileName, static_cast<int>(kPathHolderSize));
    if (units <= 0) return OpenRename::kFailed;
    request.info.ReplaceIfExists = TRUE;
    request.info.RootDirectory = nullptr;
    request.info.FileNameLength = static_cast<DWORD>((units - 1) * sizeof(WCHAR));
    return setInformation(file, FileRenameInfo, &request, sizeof request) != 0 ? OpenRename::kDone
                                                                               : OpenRename::kFailed;
}

class Win32Platform final : public Platform {
public:
    bool pathExists(const char* path) const override {
        return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
    }

    bool sameFile(const char* path, const char* entry) const override {
        BY_HANDLE_FILE_INFORMATION file;
        BY_HANDLE_FILE_INFORMATION atEntry;
        return fileIdentity(path, 0, &file) && fileIdentity(entry, FILE_FLAG_OPEN_REPARSE_POINT, &atEntry) &&
               file.dwVolumeSerialNumber == atEntry.dwVolumeSerialNumber &&
               file.nFileIndexHigh == atEntry.nFileIndexHigh && file.nFileIndexLow == atEntry.nFileIndexLow;
    }

    bool deleteFile(const char* path) const override {
        return ::DeleteFileA(path) != 0;
    }

    Status freeBytes(const char* directory, std::uint64_t* bytes) const override {
        return win32::freeBytesVia(directory, "GetDiskFreeSpaceExA", bytes);
    }

    LocalTime localTime() const override {
        SYSTEMTIME now;
        ::GetLocalTime(&now);
        return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    }

    std::FILE* createTemporaryFile(const char* path) const override {
        // A stale file of the fixed name goes (a file link itself, not what
        // it names); a directory is left alone. Read sharing only: no other
        // opener may write or delete the file while the conversion uses it.
        const DWORD stale = ::GetFileAttributesA(path);
        if (stale != INVALID_FILE_ATTRIBUTES) {
            if ((stale & FILE_ATTRIBUTE_DIRECTORY) != 0 || !::DeleteFileA(path)) return nullptr;
        }
        const HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return nullptr;
        return streamOver(file, path, "w+b");
    }

    std::FILE* openForReading(const char* path) const override {
        // Only a file on disk: a console or pipe under the name would be
        // waited on.
        std::FILE* file = std::fopen(path, "rb");
        if (file == nullptr) return nullptr;
        if (::GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)))) != FILE_TYPE_DISK) {
            std::fclose(file);
            return nullptr;
        }
        return file;
    }

    Status findOutputTarget(const char* path, std::string* target) const override {
        const DWORD attributes = ::GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            // Links are not followed here: refused rather than replaced. A
            // read-only file is refused as writing it in place would be.
            if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY)) !=
                0) {
                return kFileError;
            }
            // What writing the file in place needs; a device name ("NUL")
            // opens as something other than a disk file.
            const HandleCloser file(::CreateFileA(path, GENERIC_WRITE,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file.get() == INVALID_HANDLE_VALUE || ::GetFileType(file.get()) != FILE_TYPE_DISK) return kFileError;
        } else {
            // Nothing there: a new file, whose directory must exist.
            const std::string directory = path::directoryPart(path);
            const DWORD folder = ::GetFileAttributesA(directory.empty() ? "." : directory.c_str());
            if (folder == INVALID_FILE_ATTRIBUTES || (folder & FILE_ATTRIBUTE_DIRECTORY) == 0) return kFileError;
        }
        *target = path;
        return kOk;
    }

    bool createReplacement(const char* target, Replacement* replacement) const override {
        const std::uint64_t seed = (std::uint64_t{::GetCurrentProcessId()} << 32) ^ ::GetCurrentThreadId() ^
                                   (std::uint64_t{::GetTickCount()} << 12) ^ reinterpret_cast<std::uintptr_t>(&seed);
        replacement->replacesFile = ::GetFileAttributesA(target) != INVALID_FILE_ATTRIBUTES;
        for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
            replacement->name = path::replacementCandidate(target, seed, attempt);
            // Created in the directory, so it takes the permissions a new
            // file gets there; read sharing only, so that no other opener
            // writes into it or removes it until it is in place. Delete
            // access: renamed through this handle.
            const HANDLE file = ::CreateFileA(replacement->name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                replacement->file = streamOver(file, replacement->name.c_str(), "wb");
                return replacement->file != nullptr;
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
        }
        return false;
    }

    Status commitReplacement(Replacement& replacement, const char* target) const override {
        std::FILE* file = takeFlushedStream(replacement);
        if (file == nullptr) return kNoMemory;
        switch (renameOpenFile(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file))), target)) {
        case OpenRename::kDone:
            // In place with every byte flushed: the close has nothing left
            // to fail on, and the old file is gone already.
            std::fclose(file);
            return kOk;
        case OpenRename::kFailed:
            std::fclose(file);
            return kFileError;
        case OpenRename::kUnavailable:
            break;
        }
        if (std::fclose(file) != 0) return kNoMemory;
        return ::MoveFileExA(replacement.name.c_str(), target, MOVEFILE_REPLACE_EXISTING) != 0 ? kOk : kFileError;
    }
};

const Win32Platform kSystemPlatform;

}  // namespace

namespace win32 {

Status freeBytesVia(const char* directory, const char* extendedQueryName, std::uint64_t* bytes) {
    HMODULE kernel = ::LoadLibraryA("Kernel32.Dll");
    if (kernel == nullptr) return kJpegOrSystem;

    // GetProcAddress returns a generic FARPROC; the cast through void* names
    // the real signature without a function-cast warning.
    const auto extended = reinterpret_cast<GetDiskFreeSpaceExAFunction>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, extendedQueryName)));
    Status status = kOk;
    if (extended != nullptr) {
        ULARGE_INTEGER available;
        if (extended(directoryArgument(directory), &available, nullptr, nullptr)) {
            *bytes = available.QuadPart;
        } else {
            status = kJpegOrSystem;
        }
    } else {
        DWORD sectorsPerCluster = 0;
        DWORD bytesPerSector = 0;
        DWORD freeClusters = 0;
        DWORD totalClusters = 0;
        if (::GetDiskFreeSpaceA(directoryArgument(directory), &sectorsPerCluster, &bytesPerSector,
                                &freeClusters, &totalClusters)) {
            *bytes = std::uint64_t{freeClusters} * sectorsPerCluster * bytesPerSector;
        } else {
            status = kJpegOrSystem;
        }
    }
    ::FreeLibrary(kernel);
    return status;
}

}  // namespace win32

const Platform& systemPlatform() {
    return kSystemPlatform;
}

}  // namespace tavin
