// The Win32 half of the platform layer against the real kernel (wine's):
// separators in the system code page, file services with their sharing
// modes, and both free-space queries.
#include "platform/windows_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace {

using tavin::Platform;
using tavin::systemPlatform;
namespace path = tavin::path;

constexpr std::size_t kNone = path::kNoSeparator;

struct SeparatorCase {
    const char* path;
    std::size_t lastInSingleByte;  // code page 1252
    std::size_t lastInShiftJis;    // code page 932
    bool endsInSingleByte;
    bool endsInShiftJis;
};

// 0x95 0x5C is one Shift-JIS character whose trail byte is a backslash; in
// 1252 the same bytes are a bullet and a backslash.
const SeparatorCase kSeparatorCases[] = {
    {"", kNone, kNone, false, false},
    {"scan.jpg", kNone, kNone, false, false},
    {"D:\\scan.jpg", 2, 2, false, false},
    {"D:\\out\\scan.jpg", 6, 6, false, false},
    {"D:/out/scan.jpg", 6, 6, false, false},
    {"D:\\out/scan.jpg", 6, 6, false, false},
    {"D:\\scan\\", 7, 7, true, true},
    {"D:\\scan/", 7, 7, true, true},
    {"\\", 0, 0, true, true},
    {"D:\\\x95\x5C", 4, 2, true, false},
    {"D:\\\x95\x5C\\x.jpg", 5, 5, false, false},
    {"D:\\\x95\x5C.jpg", 4, 2, false, false},
    {"D:\\a\x95\x5C\x95\x5C", 7, 2, true, false},
    // A lead byte as the last byte has no trail to step over.
    {"D:\\a\x95", 2, 2, false, false},
};

TEST(Separators, LastSeparatorAndTrailingSeparatorInTheSystemCodePage) {
    const UINT codePage = ::GetACP();
    ASSERT_TRUE(codePage == 1252 || codePage == 932) << "unexpected code page " << codePage;
    const bool shiftJis = codePage == 932;
    for (const SeparatorCase& c : kSeparatorCases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.path)) + " in code page " + std::to_string(codePage));
        EXPECT_EQ(path::lastSeparator(c.path), shiftJis ? c.lastInShiftJis : c.lastInSingleByte);
        EXPECT_EQ(path::endsWithSeparator(c.path), shiftJis ? c.endsInShiftJis : c.endsInSingleByte);
    }
}

class Win32Files : public ::testing::Test {
protected:
    void SetUp() override {
        char base[MAX_PATH + 1];
        ASSERT_GT(::GetTempPathA(sizeof base, base), 0u);
        static unsigned counter = 0;
        dir = std::string(base) + "tavin-platform-" + std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(++counter);
        ASSERT_TRUE(::CreateDirectoryA(dir.c_str(), nullptr));
    }
    void TearDown() override {
        for (const char* name : {"data", "temp"}) ::DeleteFileA(file(name).c_str());
        ::RemoveDirectoryA(dir.c_str());
    }
    std::string file(const char* name) const { return dir + "\\" + name; }
    void write(const std::string& path, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    const Platform& platform = systemPlatform();
    std::string dir;
};

TEST_F(Win32Files, ExistenceAndDeletion) {
    write(file("data"), std::string(1234, 'x'));
    EXPECT_TRUE(platform.pathExists(file("data").c_str()));
    EXPECT_TRUE(platform.pathExists(dir.c_str()));
    EXPECT_FALSE(platform.pathExists(file("missing").c_str()));
    EXPECT_TRUE(platform.deleteFile(file("data").c_str()));
    EXPECT_FALSE(platform.pathExists(file("data").c_str()));
    EXPECT_FALSE(platform.deleteFile(file("data").c_str()));
}

std::string contents(const std::string& path) {
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "(cannot open)";
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) bytes.push_back(static_cast<char>(c));
    std::fclose(f);
    return bytes;
}

HANDLE openShared(const std::string& path, DWORD access, DWORD share) {
    return ::CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A stale file of the name goes; the new one is read back through its own
// stream, and nobody else may write or delete it while it is open.
TEST_F(Win32Files, TemporaryFileIsNewAndSharesOnlyReading) {
    write(file("temp"), "old content that must go");
    std::FILE* f = platform.createTemporaryFile(file("temp").c_str());
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    HANDLE writer = openShared(file("temp"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "another opener may write it";
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_FALSE(::DeleteFileA(file("temp").c_str())) << "another opener may delete it";
    HANDLE reader = openShared(file("temp"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "reading stays shared";
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);

    std::uint64_t size = 0;
    ASSERT_TRUE(platform.rewindForReading(f, &size));
    EXPECT_EQ(size, 3u);
    char back[4] = {};
    EXPECT_EQ(std::fread(back, 1, 3, f), 3u);
    EXPECT_EQ(std::string(back), "new");
    std::fclose(f);
    EXPECT_EQ(contents(file("temp")), "new");
}

// What holds the name and cannot or must not be removed is left alone.
TEST_F(Win32Files, TemporaryFileRefusedWhereTheNameCannotBeFreed) {
    struct Case {
        const char* name;
        std::function<HANDLE()> arrange;  // a handle to hold meanwhile, or none
    };
    const Case cases[] = {
        {"directory", [this] {
             EXPECT_TRUE(::CreateDirectoryA(file("temp").c_str(), nullptr));
             return INVALID_HANDLE_VALUE;
         }},
        {"read-only file", [this] {
             write(file("temp"), "kept");
             EXPECT_TRUE(::SetFileAttributesA(file("temp").c_str(), FILE_ATTRIBUTE_READONLY));
             return INVALID_HANDLE_VALUE;
         }},
        {"file another process holds open", [this] {
             write(file("temp"), "kept");
             return openShared(file("temp"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HANDLE held = c.arrange();
        const DWORD attributes = ::GetFileAttributesA(file("temp").c_str());
        EXPECT_EQ(platform.createTemporaryFile(file("temp").c_str()), nullptr);
        if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
        EXPECT_EQ(::GetFileAttributesA(file("temp").c_str()), attributes);
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) EXPECT_EQ(contents(file("temp")), "kept");
        ::SetFileAttributesA(file("temp").c_str(), FILE_ATTRIBUTE_NORMAL);
        ::RemoveDirectoryA(file("temp").c_str());
        ::DeleteFileA(file("temp").c_str());
    }
    EXPECT_EQ(platform.createTemporaryFile(file("missing\\temp").c_str()), nullptr);
}

TEST_F(Win32Files, OutputTargets) {
    write(file("data"), "old");
    write(file("readonly"), "old");
    ASSERT_TRUE(::SetFileAttributesA(file("readonly").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::CreateDirectoryA(file("folder").c_str(), nullptr));
    struct Case {
        std::string path;
        tavin::Status status;
    };
    const Case cases[] = {
        {file("new.jpg"), tavin::kOk},
        {file("data"), tavin::kOk},
        {file("folder"), tavin::kFileError},
        {file("readonly"), tavin::kFileError},
        {dir + "\\NUL", tavin::kFileError},
        // No file can be made where the directory is missing or is a file.
        {file("missing\\new.jpg"), tavin::kFileError},
        {file("data\\new.jpg"), tavin::kFileError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string target;
        EXPECT_EQ(platform.findOutputTarget(c.path.c_str(), &target), c.status);
        if (c.status == tavin::kOk) EXPECT_EQ(target, c.path);
    }
    ::SetFileAttributesA(file("readonly").c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileA(file("readonly").c_str());
    ::RemoveDirectoryA(file("folder").c_str());
}

// The replacement is made beside the target, no other opener may write,
// move or remove it until it is in place, and it is moved over the target
// once complete; a move that cannot be made leaves both files as they were.
TEST_F(Win32Files, ReplacementIsMovedOverTheTarget) {
    write(file("data"), "old");
    for (const bool targetHeld : {true, false}) {
        SCOPED_TRACE(targetHeld ? "target held open" : "target free");
        tavin::Replacement replacement;
        ASSERT_TRUE(platform.createReplacement(file("data").c_str(), &replacement));
        const std::string name = replacement.name;
        EXPECT_EQ(name.substr(0, dir.size() + 7), dir + "\\Tavin_");
        EXPECT_EQ(name.size(), dir.size() + 13);
        std::fputs("new", replacement.file);
        const HANDLE writer = openShared(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "another opener writes into the replacement";
        if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
        EXPECT_FALSE(::DeleteFileA(name.c_str())) << "another opener removes the replacement";
        EXPECT_FALSE(::MoveFileExA(name.c_str(), file("moved").c_str(), 0)) << "another opener moves it away";

        // Another opener that does not share deletion keeps the old file.
        const HANDLE held =
            targetHeld ? openShared(file("data"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE) : INVALID_HANDLE_VALUE;
        ASSERT_EQ(held != INVALID_HANDLE_VALUE, targetHeld);
        const tavin::Status status = platform.commitReplacement(replacement, file("data").c_str());
        EXPECT_EQ(replacement.file, nullptr);
        if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
        if (targetHeld) {
            EXPECT_EQ(status, tavin::kFileError);
            EXPECT_EQ(contents(file("data")), "old");
            EXPECT_EQ(contents(name), "new");
            EXPECT_TRUE(platform.deleteFile(name.c_str()));
        } else {
            EXPECT_EQ(status, tavin::kOk);
            EXPECT_EQ(contents(file("data")), "new");
            EXPECT_FALSE(platform.pathExists(name.c_str()));
        }
    }
}

// A source is read only from a file on disk: the console or null device
// under a reserved name would be read as a stream that never ends or waits.
TEST_F(Win32Files, OpenForReadingTakesOnlyFilesOnDisk) {
    write(file("data"), "abc");
    std::FILE* f = platform.openForReading(file("data").c_str());
    ASSERT_NE(f, nullptr);
    char bytes[4] = {};
    EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, f), 3u);
    EXPECT_EQ(std::string(bytes), "abc");
    std::fclose(f);
    for (const std::string& other : {std::string("NUL"), std::string("CON"), dir, file("missing")}) {
        SCOPED_TRACE(other);
        f = platform.openForReading(other.c_str());
        EXPECT_EQ(f, nullptr);
        if (f != nullptr) std::fclose(f);
    }
}

// Both queries, through the kernel loaded by name: the extended one, and
// the cluster counts used when the kernel has no extended export (forced
// here by asking for a name it does not have).
TEST_F(Win32Files, FreeSpaceByExtendedQueryAndByClusterCounts) {
    struct Query {
        std::string directory;
        const char* extendedName;
    };
    const Query queries[] = {{dir, "GetDiskFreeSpaceExA"}, {dir, "NoSuchExport"},
                             {dir.substr(0, 2), "GetDiskFreeSpaceExA"}, {"", "NoSuchExport"}};
    for (const Query& q : queries) {
        SCOPED_TRACE(q.directory + " via " + q.extendedName);
        ULARGE_INTEGER reference;
        ASSERT_TRUE(::GetDiskFreeSpaceExA(q.directory.empty() ? nullptr : q.directory.c_str(), &reference, nullptr,
                                          nullptr));
        std::uint64_t bytes = 0;
        ASSERT_EQ(tavin::win32::freeBytesVia(q.directory.c_str(), q.extendedName, &bytes), tavin::kOk);
        // Other processes write meanwhile; the counts agree closely, also
        // beyond 4 GiB where 32-bit cluster arithmetic would wrap.
        const std::uint64_t difference = bytes > reference.QuadPart ? bytes - reference.QuadPart
                                                                    : reference.QuadPart - bytes;
        EXPECT_LT(difference, std::uint64_t{1} << 30) << bytes << " vs " << reference.QuadPart;
    }

    std::uint64_t bytes = 0;
    const std::string missing = file("missing");
    EXPECT_EQ(tavin::win32::freeBytesVia(missing.c_str(), "GetDiskFreeSpaceExA", &bytes), tavin::kJpegOrSystem);
    EXPECT_EQ(tavin::win32::freeBytesVia(missing.c_str(), "NoSuchExport", &bytes), tavin::kJpegOrSystem);
    EXPECT_EQ(systemPlatform().freeBytes(missing.c_str(), &bytes), tavin::kJpegOrSystem);
    EXPECT_EQ(systemPlatform().freeBytes(dir.c_str(), &bytes), tavin::kOk);
}

}  // namespace
