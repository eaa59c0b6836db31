// Win32 implementation of the platform layer: the kernel's ANSI file, volume
// and time services, as the host process sees them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/platform.h"
#include "platform/platform_win32.h"

#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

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

bool sizeOfOpenFile(HANDLE file, std::uint64_t* size) {
    DWORD high = 0;
    const DWORD low = ::GetFileSize(file, &high);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return false;
    *size = (std::uint64_t{high} << 32) | low;
    return true;
}

class Win32Platform final : public Platform {
public:
    bool pathExists(const char* path) const override {
        return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
    }

    bool fileSize(const char* path, std::uint64_t* size) const override {
        // No sharing: a file another process still writes is not measured.
        const HandleCloser file(::CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE) return false;
        return sizeOfOpenFile(file.get(), size);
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
        // The working directory is the host's own; there are no symbolic
        // links to guard against in the file systems it uses.
        return std::fopen(path, "wb");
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

    Status readWholeFile(const char* path, std::size_t maxBytes,
                         std::vector<std::uint8_t>* bytes) const override {
        const HandleCloser file(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE) return kFileError;
        std::uint64_t size = 0;
        if (!sizeOfOpenFile(file.get(), &size) || size > maxBytes) return kFileError;
        bytes->resize(static_cast<std::size_t>(size));
        std::size_t done = 0;
        while (done < bytes->size()) {
            // ReadFile counts in DWORDs; a chunk that fits one on every target.
            const std::size_t chunk = std::min<std::size_t>(bytes->size() - done, 1u << 30);
            DWORD got = 0;
            if (!::ReadFile(file.get(), bytes->data() + done, static_cast<DWORD>(chunk), &got, nullptr) || got == 0) {
                return kFileError;
            }
            done += got;
        }
        return kOk;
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

namespace path {

// Walks the path in the system code page: a double-byte character is stepped
// over whole, so its trail byte (which may be 0x5C) never ends a directory.
std::size_t lastSeparator(const char* path) {
    std::size_t last = kNoSeparator;
    std::size_t i = 0;
    while (path[i] != '\0') {
        const char c = path[i];
        if (c == '\\' || c == '/') {
            last = i;
            ++i;
        } else if (::IsDBCSLeadByte(static_cast<BYTE>(c)) && path[i + 1] != '\0') {
            i += 2;
        } else {
            ++i;
        }
    }
    return last;
}

bool endsWithSeparator(const char* path) {
    const std::size_t length = std::strlen(path);
    return length > 0 && lastSeparator(path) == length - 1;
}

}  // namespace path
}  // namespace tavin
