// The Win32 half of the platform layer against the real kernel (wine's):
// separators in the system code page, file services with their sharing
// modes, and both free-space queries.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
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
        for (const char* name : {"data", "empty", "temp"}) ::DeleteFileA(file(name).c_str());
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

TEST_F(Win32Files, ExistenceSizeAndDeletion) {
    write(file("data"), std::string(1234, 'x'));
    EXPECT_TRUE(platform.pathExists(file("data").c_str()));
    EXPECT_TRUE(platform.pathExists(dir.c_str()));
    EXPECT_FALSE(platform.pathExists(file("missing").c_str()));

    std::uint64_t size = 0;
    EXPECT_TRUE(platform.fileSize(file("data").c_str(), &size));
    EXPECT_EQ(size, 1234u);
    EXPECT_FALSE(platform.fileSize(file("missing").c_str(), &size));

    EXPECT_TRUE(platform.deleteFile(file("data").c_str()));
    EXPECT_FALSE(platform.pathExists(file("data").c_str()));
    EXPECT_FALSE(platform.deleteFile(file("data").c_str()));
}

TEST_F(Win32Files, SizeQueryOpensWithoutSharingButWholeReadSharesReading) {
    write(file("data"), "abcdef");
    // Another opener that allows everything: the size query, which shares
    // nothing, cannot coexist with it; a read that shares reading can.
    HANDLE other = ::CreateFileA(file("data").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    std::uint64_t size = 0;
    EXPECT_FALSE(platform.fileSize(file("data").c_str(), &size));
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(platform.readWholeFile(file("data").c_str(), 100, &bytes), tavin::kOk);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcdef");
    ::CloseHandle(other);
    EXPECT_TRUE(platform.fileSize(file("data").c_str(), &size));
    EXPECT_EQ(size, 6u);
}

TEST_F(Win32Files, ReadWholeFileLimitsAndFailures) {
    std::string content;
    for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>(i * 13));
    write(file("data"), content);
    write(file("empty"), "");
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(platform.readWholeFile(file("data").c_str(), content.size(), &bytes), tavin::kOk);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    EXPECT_EQ(platform.readWholeFile(file("data").c_str(), content.size() - 1, &bytes), tavin::kFileError);
    EXPECT_EQ(platform.readWholeFile(file("missing").c_str(), 100, &bytes), tavin::kFileError);
    EXPECT_EQ(platform.readWholeFile(file("empty").c_str(), 100, &bytes), tavin::kOk);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(Win32Files, TemporaryFileIsCreatedAndTruncated) {
    write(file("temp"), "old content that must go");
    std::FILE* f = platform.createTemporaryFile(file("temp").c_str());
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    std::fclose(f);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(platform.readWholeFile(file("temp").c_str(), 100, &bytes), tavin::kOk);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
    EXPECT_EQ(platform.createTemporaryFile(file("missing\\temp").c_str()), nullptr);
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
