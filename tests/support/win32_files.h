// Scratch-directory helpers on Win32, header-only so that the suites that
// link only the DLL can use them too.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tavin::test::win32 {

// Removes a directory with everything in it, read-only files included.
inline void removeTree(const std::string& path) {
    WIN32_FIND_DATAA item;
    HANDLE search = ::FindFirstFileA((path + "\\*").c_str(), &item);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = item.cFileName;
            if (name == "." || name == "..") continue;
            const std::string child = path + "\\" + name;
            ::SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(child);
            } else {
                ::DeleteFileA(child.c_str());
            }
        } while (::FindNextFileA(search, &item));
        ::FindClose(search);
    }
    ::RemoveDirectoryA(path.c_str());
}

// Names in a directory, "." and ".." left out, in the order found.
inline std::vector<std::string> directoryEntries(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA item;
    HANDLE search = ::FindFirstFileA((directory + "\\*").c_str(), &item);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = item.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (::FindNextFileA(search, &item));
    ::FindClose(search);
    return names;
}

// A new directory under the Windows temporary directory (a drive-letter
// path with backslashes), named prefix-<process>-<n>.
inline std::string makeTemporaryDirectory(const std::string& prefix) {
    char base[MAX_PATH + 1];
    const DWORD length = ::GetTempPathA(sizeof base, base);
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathA failed");
    static unsigned counter = 0;
    for (;;) {
        std::string path = std::string(base) + prefix + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(++counter);
        if (::CreateDirectoryA(path.c_str(), nullptr)) return path;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("CreateDirectoryA failed");
    }
}

}  // namespace tavin::test::win32
