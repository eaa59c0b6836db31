// tavin.dll through its import library, with the paths a Windows host
// passes: drive letters, a working directory with and without a trailing
// backslash, forward slashes, an output in a drive's root, and names with
// double-byte characters whose trail byte is a backslash.
#include "support/win32_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "tavin/tavin.h"

namespace {

// "表" in Shift-JIS: its trail byte is 0x5C, the backslash.
const std::string kDoubleByteName = "\x95\x5C";

// Directories count as existing too, because only the attributes are asked for; every failure of
// the query counts as absent.
bool exists(const std::string& path) {
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

using tavin::test::win32::removeTree;

std::vector<std::string> entries(const std::string& directory) {
    return tavin::test::win32::directoryEntries(directory);
}

// A fresh directory under the Windows temporary directory (a drive-letter
// path), removed with its contents afterwards.
class WindowsScratch {
public:
    WindowsScratch() : path_(tavin::test::win32::makeTemporaryDirectory("tavin-dll")) {}
    // Also runs when a failed ASSERT leaves the test body early, so whatever a test puts below the
    // directory needs no cleanup of its own.
    ~WindowsScratch() { removeTree(path_); }
    // Two copies would each remove the same tree, so the owner cannot be copied.
    WindowsScratch(const WindowsScratch&) = delete;
    WindowsScratch& operator=(const WindowsScratch&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Low byte first, as the "II" header of the TIFF promises; the narrowing cast drops the high bits.
void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Four bytes, lowest first: 300 becomes 2C 01 00 00.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A little-endian RGB TIFF in one strip; stripOffset 0 places the pixels
// right after the header, anything else points the strip there instead.
std::vector<std::uint8_t> rgbTiff(std::uint32_t width, std::uint32_t height, std::uint32_t stripOffset = 0) {
    // For 37 x 23 this is 2553 bytes, an odd count, which makes that image exercise the padding
    // below.
    const std::uint32_t pixelBytes = width * height * 3;
    std::vector<std::uint8_t> file = {'I', 'I', 42, 0};
    const std::uint32_t pixelsAt = 8;
    // Everything after the pixels starts on an even offset, as TIFF requires of its offsets. With
    // 2553 pixel bytes: bits at 8 + 2553 + 1 = 2562, resolution at 2568, directory at 2576. These
    // offsets are computed before anything is written, so the writes below must follow in exactly
    // this order and size.
    const std::uint32_t bitsAt = pixelsAt + pixelBytes + (pixelBytes & 1);
    const std::uint32_t resolutionAt = bitsAt + 6;
    const std::uint32_t directoryAt = resolutionAt + 8;
    // Completes the 8-byte header, so the next byte pushed lands at pixelsAt.
    putU32(file, directoryAt);
    // A repeating ramp, 0, 7, 14 and so on to 245, then 1, gives the encoder varied and
    // reproducible content instead of a flat area.
    for (std::uint32_t i = 0; i < pixelBytes; ++i) file.push_back(static_cast<std::uint8_t>((i * 7) % 251));
    if (pixelBytes & 1) file.push_back(0);
    // Three 16-bit values take 6 bytes, too many for the 4-byte value field of a directory entry,
    // so they stand apart and the entry holds their offset.
    for (int i = 0; i < 3; ++i) putU16(file, 8);
    // The fraction 300/1, 8 bytes; the horizontal and the vertical resolution entries both point
    // at this one copy.
    putU32(file, 300);
    putU32(file, 1);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    // Entries must stay in ascending tag order, as TIFF demands. Type 3 is a 16-bit value and type
    // 4 a 32-bit one; a single 16-bit value may still be written as 32 bits below, because in
    // little-endian order its two bytes come first in the field. Type 5 is a fraction and is given
    // by offset.
    const Entry directory[] = {
        {256, 4, 1, width},      {257, 4, 1, height},
        {258, 3, 3, bitsAt},     {259, 3, 1, 1},
        {262, 3, 1, 2},          {273, 4, 1, stripOffset != 0 ? stripOffset : pixelsAt},
        {277, 3, 1, 3},          {278, 4, 1, height},
        {279, 4, 1, pixelBytes}, {282, 5, 1, resolutionAt},
        {283, 5, 1, resolutionAt}, {284, 3, 1, 1},
    };
    putU16(file, static_cast<std::uint16_t>(sizeof directory / sizeof directory[0]));
    for (const Entry& e : directory) {
        putU16(file, e.tag);
        putU16(file, e.type);
        putU32(file, e.count);
        putU32(file, e.value);
    }
    // No further directory follows, so the file holds one image.
    putU32(file, 0);
    return file;
}

// A fatal failure here ends only this function; the calling test runs on and fails later as well,
// for want of the file.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    // A short write is recorded without leaving the function, so the stream is still closed.
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

// Dimensions of the main image as libjpeg reads them; 0 x 0 when the file
// does not decode as a JPEG.
void jpegSize(const std::string& path, unsigned* width, unsigned* height) {
    *width = *height = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    // The error manager has to be in place before jpeg_create_decompress, which may already report
    // through it.
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    // Only the header is read, so a matching size says nothing about the compressed pixel data.
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
        *width = info.image_width;
        *height = info.image_height;
    }
    jpeg_destroy_decompress(&info);
    std::fclose(file);
}

// One row of the path table. The paths are functions of the scratch directory because its name is
// known only once a test runs; lambdas without captures convert to these plain pointers.
struct PathCase {
    const char* name;
    bool doubleByte;  // needs the Shift-JIS code page
    // From the scratch directory: the working directory (without the
    // trailing separator, which is given apart) and the output.
    std::string (*workDir)(const std::string& base);
    // Appended only to the directory handed to Tavin_Create; the test creates and lists the
    // directory by its name without it.
    const char* trailingSeparator;
    std::string (*output)(const std::string& base);
};

// GoogleTest finds this overload by argument type and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* out) {
    *out << c.name;
}

// Works byte by byte, so it would also change a 0x5C that is the trail byte of a double-byte
// character; the row using it adds only ASCII names.
std::string forwardSlashes(std::string path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

// Ignores the scratch directory, so its destructor cannot remove this file and TearDown has to.
// The process id keeps simultaneous runs apart.
std::string driveRootOutput(const std::string&) {
    return "C:\\tavin-dll-root-" + std::to_string(::GetCurrentProcessId()) + ".jpg";
}

const PathCase kPathCases[] = {
    {"DirectoryWithoutTrailingBackslash", false, [](const std::string& b) { return b + "\\work"; }, "",
     [](const std::string& b) { return b + "\\out.jpg"; }},
    {"DirectoryWithTrailingBackslash", false, [](const std::string& b) { return b + "\\work"; }, "\\",
     [](const std::string& b) { return b + "\\work\\out.jpg"; }},
    {"ForwardSlashes", false, [](const std::string& b) { return forwardSlashes(b + "\\work"); }, "/",
     [](const std::string& b) { return forwardSlashes(b + "\\work\\out.jpg"); }},
    {"OutputInDriveRoot", false, [](const std::string& b) { return b + "\\work"; }, "", driveRootOutput},
    // The directory's last byte is 0x5C but no separator.
    {"DoubleByteNames", true, [](const std::string& b) { return b + "\\" + kDoubleByteName; }, "",
     [](const std::string& b) { return b + "\\" + kDoubleByteName + "\\" + kDoubleByteName + ".jpg"; }},
};

class WindowsPaths : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override {
        // Under another code page the two bytes would not be one character, and the 0x5C could
        // count as a separator. The skip returns from here with output still empty.
        if (GetParam().doubleByte && ::GetACP() != 932) GTEST_SKIP() << "needs code page 932, have " << ::GetACP();
        workDirBare = GetParam().workDir(scratch.path());
        workDir = workDirBare + GetParam().trailingSeparator;
        output = GetParam().output(scratch.path());
        ASSERT_TRUE(::CreateDirectoryA(workDirBare.c_str(), nullptr)) << workDirBare;
        // Composed here independently of the library's own path handling.
        temporaryFile = workDirBare + "\\Tavin_Temp";
    }
    void TearDown() override {
        // Runs after a skipped SetUp too, hence the check for an empty path. Where no output was
        // made the deletion merely fails, and its result is ignored.
        if (!output.empty()) ::DeleteFileA(output.c_str());
    }

    // The six calls on one source; returns the status of the conversion.
    std::uint16_t convert(const std::string& source, ExifContext** keepOpen = nullptr) {
        ExifContext* handle = nullptr;
        EXPECT_EQ(Tavin_Create(&handle, workDir.c_str()), 0);
        EXPECT_EQ(Tavin_SetTmpFilePath(handle, source.c_str()), 0);
        EXPECT_EQ(Tavin_SetExifBaseParam(handle, "DllTest", 80), 0);
        EXPECT_EQ(Tavin_SetSceneID(handle, 2, 1), 0);
        // Returned rather than checked, because one test expects success and the other a failure.
        // The checks before it are not fatal, so the conversion is tried even after one of them
        // fails.
        const std::uint16_t status = Tavin_DoMakeTonveraFile(handle, output.c_str());
        // With keepOpen the caller takes over the handle and must pass it to Tavin_Delete itself;
        // this lets a test look at the directory before the cleanup.
        if (keepOpen != nullptr) {
            *keepOpen = handle;
        } else {
            EXPECT_EQ(Tavin_Delete(handle), 0);
        }
        return status;
    }

    WindowsScratch scratch;
    std::string workDir;
    std::string workDirBare;
    std::string output;
    std::string temporaryFile;
};

TEST_P(WindowsPaths, ConvertsAndLeavesNoTemporaryFiles) {
    const std::string source = scratch.path() + "\\scan.tif";
    writeFile(source, rgbTiff(37, 23));
    ASSERT_EQ(convert(source), 0);

    unsigned width = 0;
    unsigned height = 0;
    jpegSize(output, &width, &height);
    EXPECT_EQ(width, 37u);
    EXPECT_EQ(height, 23u);
    std::vector<std::string> left = entries(workDirBare);
    // Some rows place the output inside the working directory, where it belongs; for the others
    // nothing matches and the list stays whole.
    left.erase(std::remove(left.begin(), left.end(), GetParam().doubleByte ? kDoubleByteName + ".jpg" : "out.jpg"),
               left.end());
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << "left in the working directory: " << left.front();
}

TEST_P(WindowsPaths, FailedRunKeepsTemporaryFileInWorkingDirectoryUntilDelete) {
    const std::string source = scratch.path() + "\\beyond.tif";
    // The file is 196 bytes long while its strip claims to start at 100000, so the directory is
    // well formed but the pixels cannot be read.
    writeFile(source, rgbTiff(4, 2, 100000));
    ExifContext* handle = nullptr;
    EXPECT_EQ(convert(source, &handle), TAVIN_STATUS_BAD_PATH);
    EXPECT_TRUE(exists(temporaryFile)) << temporaryFile;
    EXPECT_FALSE(exists(output));
    EXPECT_EQ(Tavin_Delete(handle), 0);
    EXPECT_FALSE(exists(temporaryFile));
    // The source lies one level up, in the scratch directory, so nothing at all may remain here.
    EXPECT_TRUE(entries(workDirBare).empty());
}

INSTANTIATE_TEST_SUITE_P(Dll, WindowsPaths, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& param) { return std::string(param.param.name); });

TEST(DllCurrentDirectory, EmptyWorkingDirectoryMeansTheCurrentOne) {
    WindowsScratch scratch;
    char previous[MAX_PATH + 1];
    // Saved because the current directory belongs to the whole process. It is put back before
    // scratch is destroyed, since Windows does not remove a directory that is still a process's
    // current one.
    ASSERT_GT(::GetCurrentDirectoryA(sizeof previous, previous), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryA(scratch.path().c_str()));
    writeFile("beyond.tif", rgbTiff(4, 2, 100000));

    ExifContext* handle = nullptr;
    ASSERT_EQ(Tavin_Create(&handle, ""), 0);
    EXPECT_EQ(Tavin_SetTmpFilePath(handle, "beyond.tif"), 0);
    EXPECT_EQ(Tavin_SetExifBaseParam(handle, nullptr, 75), 0);
    EXPECT_EQ(Tavin_SetSceneID(handle, 0, 1), 0);
    EXPECT_EQ(Tavin_DoMakeTonveraFile(handle, (scratch.path() + "\\out.jpg").c_str()), TAVIN_STATUS_BAD_PATH);
    // The absolute path shows that the temporary file landed in the directory made current above.
    EXPECT_TRUE(exists(scratch.path() + "\\Tavin_Temp"));
    EXPECT_EQ(Tavin_Delete(handle), 0);
    EXPECT_FALSE(exists(scratch.path() + "\\Tavin_Temp"));
    ::SetCurrentDirectoryA(previous);
}

// What a host finds or holds in its directories: stale temporary files, an
// existing output, an output another program holds open.
struct SceneCase {
    const char* name;
    // Prepares the working directory and the output; returns a handle to
    // hold during the conversion, or INVALID_HANDLE_VALUE.
    HANDLE (*arrange)(const std::string& work, const std::string& output);
    // Expected from Tavin_DoMakeTonveraFile. Zero also makes the test check the output as a JPEG
    // and ignore outputAfterFailure.
    std::uint16_t status;
    // The output's bytes afterwards when the conversion fails ("" for none).
    const char* outputAfterFailure;
    // What stays in the working directory after Tavin_Delete.
    std::vector<std::string> workAfter;
};

void PrintTo(const SceneCase& c, std::ostream* out) { *out << c.name; }

void writeText(const std::string& path, const std::string& text) {
    writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A path that cannot be opened, such as a missing file or a directory, reads as an empty string,
// which is what the failing rows without old content expect.
std::string readText(const std::string& path) {
    std::string bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    // The int keeps a 0xFF byte (255) distinct from EOF, which is negative.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) bytes.push_back(static_cast<char>(c));
    std::fclose(file);
    return bytes;
}

const SceneCase kSceneCases[] = {
    {"StaleTemporaryFilesAreReplaced",
     [](const std::string& work, const std::string&) {
         writeText(work + "\\Tavin_Temp", "a stale main image");
         writeText(work + "\\Tavin_Tempt", "a stale thumbnail");
         return INVALID_HANDLE_VALUE;
     },
     0, "", {}},
    {"StaleReadOnlyTemporaryFileIsRefused",
     [](const std::string& work, const std::string&) {
         // Windows refuses to delete a read-only file, so the test resets the attribute in its
         // last statement, before the scratch directory is removed.
         writeText(work + "\\Tavin_Temp", "kept");
         ::SetFileAttributesA((work + "\\Tavin_Temp").c_str(), FILE_ATTRIBUTE_READONLY);
         return INVALID_HANDLE_VALUE;
     },
     TAVIN_STATUS_FILE, "", {"Tavin_Temp"}},
    {"DirectoryAtTheThumbnailNameIsLeftAlone",
     [](const std::string& work, const std::string&) {
         ::CreateDirectoryA((work + "\\Tavin_Tempt").c_str(), nullptr);
         return INVALID_HANDLE_VALUE;
     },
     TAVIN_STATUS_FILE, "", {"Tavin_Tempt"}},
    {"ExistingOutputIsReplaced",
     [](const std::string&, const std::string& output) {
         // These bytes are no JPEG, so the size check can pass only if they were replaced.
         writeText(output, std::string(100000, 'o'));
         return INVALID_HANDLE_VALUE;
     },
     0, "", {}},
    // The viewer shares reading and writing but not deletion: the output
    // cannot be replaced, and stays as it was.
    {"OutputHeldOpenKeepsItsOldContent",
     [](const std::string&, const std::string& output) {
         writeText(output, "the old output");
         return ::CreateFileA(output.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
     },
     TAVIN_STATUS_FILE, "the old output", {}},
    {"OutputThatIsADirectoryIsRefused",
     [](const std::string&, const std::string& output) {
         ::CreateDirectoryA(output.c_str(), nullptr);
         return INVALID_HANDLE_VALUE;
     },
     TAVIN_STATUS_FILE, "", {}},
};

class WindowsScenes : public ::testing::TestWithParam<SceneCase> {};

TEST_P(WindowsScenes, StatusAndWhatIsLeft) {
    const SceneCase& c = GetParam();
    WindowsScratch scratch;
    const std::string work = scratch.path() + "\\work";
    const std::string outputDirectory = scratch.path() + "\\out";
    const std::string output = outputDirectory + "\\scan.jpg";
    ASSERT_TRUE(::CreateDirectoryA(work.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryA(outputDirectory.c_str(), nullptr));
    const std::string source = scratch.path() + "\\scan.tif";
    writeFile(source, rgbTiff(37, 23));
    // Runs once both directories exist and before the library is called, so the conversion meets
    // the prepared state.
    const HANDLE held = c.arrange(work, output);
    // Taken after arrange: a failed run must leave scan.jpg in place if it was there, and must not
    // create it otherwise. A directory of that name counts as well.
    const bool outputBefore = exists(output);

    ExifContext* handle = nullptr;
    ASSERT_EQ(Tavin_Create(&handle, work.c_str()), 0);
    EXPECT_EQ(Tavin_SetTmpFilePath(handle, source.c_str()), 0);
    EXPECT_EQ(Tavin_SetExifBaseParam(handle, "DllTest", 80), 0);
    EXPECT_EQ(Tavin_SetSceneID(handle, 2, 1), 0);
    EXPECT_EQ(Tavin_DoMakeTonveraFile(handle, output.c_str()), c.status);
    EXPECT_EQ(Tavin_Delete(handle), 0);
    // Closed before the output is read back and the scratch directory removed, as the handle does
    // not share deletion.
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);

    if (c.status == 0) {
        unsigned width = 0;
        unsigned height = 0;
        jpegSize(output, &width, &height);
        EXPECT_EQ(width, 37u);
        EXPECT_EQ(height, 23u);
    } else {
        EXPECT_EQ(readText(output), c.outputAfterFailure);
    }
    std::vector<std::string> left = entries(work);
    // The listing's order is not relied on; the expected lists must be sorted.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.workAfter);
    EXPECT_EQ(entries(outputDirectory), c.status == 0 || outputBefore ? std::vector<std::string>{"scan.jpg"}
                                                                       : std::vector<std::string>{})
        << "nothing else in the output's directory";
    ::SetFileAttributesA((work + "\\Tavin_Temp").c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Dll, WindowsScenes, ::testing::ValuesIn(kSceneCases),
                         [](const ::testing::TestParamInfo<SceneCase>& param) { return std::string(param.param.name); });

// The DLL with the main image on worker threads (TAVIN_THREADS, as a host
// would set it) writes the main image of the sequential path byte for byte;
// the Exif block is left out of the comparison, its date being the clock's.
std::string mainImageOf(const std::string& path) {
    const std::string bytes = readText(path);
    // Bytes 2 and 3 must be the APP1 marker, directly after the two-byte start of image; six bytes
    // are needed to reach the length in bytes 4 and 5.
    if (bytes.size() < 6 || bytes[2] != '\xFF' || bytes[3] != '\xE1') return {};
    // The length is big-endian and counts its own two bytes but not the four before it. With 01 20
    // it is 288, so the rest starts at 292. The casts to unsigned keep bytes from 0x80 up from
    // being sign-extended.
    const std::size_t mainImage =
        4 + (std::size_t{static_cast<std::uint8_t>(bytes[4])} << 8 | static_cast<std::uint8_t>(bytes[5]));
    // A length reaching the end of the file or beyond leaves nothing to compare; the caller takes
    // the empty result as a failure.
    if (mainImage >= bytes.size()) return {};
    return bytes.substr(mainImage);
}

TEST(DllThreads, SameMainImageWhateverTheThreadCount) {
    WindowsScratch scratch;
    const std::string source = scratch.path() + "\\scan.tif";
    writeFile(source, rgbTiff(1031, 301));
    std::string sequential;
    // "1" must stay first: its result becomes the reference for the other counts.
    for (const char* threads : {"1", "2", "3", "8"}) {
        ASSERT_EQ(_putenv_s("TAVIN_THREADS", threads), 0);
        const std::string output = scratch.path() + "\\out" + threads + ".jpg";
        ExifContext* handle = nullptr;
        ASSERT_EQ(Tavin_Create(&handle, scratch.path().c_str()), 0);
        EXPECT_EQ(Tavin_SetTmpFilePath(handle, source.c_str()), 0);
        EXPECT_EQ(Tavin_SetExifBaseParam(handle, "DllTest", 90), 0);
        EXPECT_EQ(Tavin_SetSceneID(handle, 1, 1), 0);
        EXPECT_EQ(Tavin_DoMakeTonveraFile(handle, output.c_str()), 0) << "TAVIN_THREADS=" << threads;
        EXPECT_EQ(Tavin_Delete(handle), 0);
        const std::string image = mainImageOf(output);
        // Also guarantees that the reference is set after the first round, so a later round cannot
        // take its place.
        ASSERT_FALSE(image.empty()) << "TAVIN_THREADS=" << threads;
        if (sequential.empty()) {
            sequential = image;
        } else {
            // Compared as a condition so that a mismatch prints the two sizes and not the whole
            // binary content.
            EXPECT_TRUE(image == sequential) << "TAVIN_THREADS=" << threads << ": " << image.size() << " bytes against "
                                             << sequential.size();
        }
    }
    // The variable is process-wide, so later tests in this program would otherwise run with the
    // last count, 8.
    _putenv_s("TAVIN_THREADS", "");
}

}  // namespace
