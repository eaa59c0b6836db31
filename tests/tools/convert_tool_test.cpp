// tavin-convert as a user runs it: the built binary in a child process, with
// its own TMPDIR so that anything it leaves behind shows.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tavin/tavin.h"

extern char** environ;

namespace {

using tavin::test::RgbImage;
using tavin::test::ScratchDir;
using tavin::test::TiffBuilder;

struct ToolRun {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

std::string readText(const std::string& path) {
    const std::vector<std::uint8_t> bytes = tavin::test::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> listDirectory(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The date fields are the only bytes that differ between two conversions of
// the same input with the same settings.
std::vector<std::uint8_t> withoutDates(std::vector<std::uint8_t> bytes) {
    const char* shape = "dddd:dd:dd dd:dd:dd";
    const std::size_t length = std::strlen(shape);
    for (std::size_t start = 0; start + length <= bytes.size(); ++start) {
        bool match = true;
        for (std::size_t i = 0; i < length && match; ++i) {
            const std::uint8_t b = bytes[start + i];
            match = shape[i] == 'd' ? (b >= '0' && b <= '9') : b == static_cast<std::uint8_t>(shape[i]);
        }
        if (match) std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                             bytes.begin() + static_cast<std::ptrdiff_t>(start + length), 0);
    }
    return bytes;
}

bool isCompleteExifJpeg(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() > 12 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF && bytes[3] == 0xE1 &&
           std::memcmp(bytes.data() + 6, "Exif\0\0", 6) == 0 && bytes[bytes.size() - 2] == 0xFF &&
           bytes[bytes.size() - 1] == 0xD9;
}

class ConvertTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TAVIN_CONVERT_BINARY).empty()) GTEST_SKIP() << "tavin-convert is not built";
        tmpdir = scratch.file("tmpdir");
        ASSERT_EQ(::mkdir(tmpdir.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(scratch.file("in").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(scratch.file("out").c_str(), 0700), 0);
    }

    std::string in(const std::string& name) const { return scratch.file("in/" + name); }
    std::string out(const std::string& name) const { return scratch.file("out/" + name); }

    std::string writeTiff(const std::string& name, std::uint32_t width, std::uint32_t height,
                          const tavin::test::RgbTiffOptions& options = {}) const {
        tavin::test::writeFile(in(name), tavin::test::makeRgbTiff(RgbImage::pattern(width, height), options));
        return in(name);
    }

    pid_t start(const std::vector<std::string>& args) {
        std::vector<std::string> argvText{TAVIN_CONVERT_BINARY};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& text : argvText) argv.push_back(text.data());
        argv.push_back(nullptr);

        std::vector<std::string> envText{"TMPDIR=" + tmpdir};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "TMPDIR=", 7) != 0) envText.emplace_back(*entry);
        }
        std::vector<char*> envp;
        for (std::string& text : envText) envp.push_back(text.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, scratch.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, scratch.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0) << std::strerror(error);
        return pid;
    }

    ToolRun finish(pid_t pid) {
        ToolRun run;
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
        run.out = readText(scratch.file("stdout"));
        run.err = readText(scratch.file("stderr"));
        return run;
    }

    ToolRun run(const std::vector<std::string>& args) { return finish(start(args)); }

    // The library called directly with the same settings, for comparison.
    std::uint16_t convertDirectly(const std::string& input, const std::string& output, const char* software,
                                  int quality, std::uint16_t scene, std::uint16_t option) const {
        const std::string work = scratch.file("direct");
        ::mkdir(work.c_str(), 0700);
        ExifContext* context = nullptr;
        std::uint16_t status = Tavin_Create(&context, work.c_str());
        if (status == 0) status = Tavin_SetTmpFilePath(context, input.c_str());
        if (status == 0) status = Tavin_SetExifBaseParam(context, software, quality);
        if (status == 0) status = Tavin_SetSceneID(context, scene, option);
        if (status == 0) status = Tavin_DoMakeTonveraFile(context, output.c_str());
        if (context != nullptr) Tavin_Delete(context);
        return status;
    }

    // Nothing of the run may remain: no temporary outputs, no working
    // directories.
    void expectNothingLeftBehind(const std::string& outputDir) const {
        EXPECT_TRUE(listDirectory(tmpdir).empty()) << "left in TMPDIR: " << listDirectory(tmpdir).front();
        for (const std::string& name : listDirectory(outputDir)) {
            EXPECT_EQ(name.rfind(".tavin-convert-", 0), std::string::npos) << "temporary output left: " << name;
        }
    }

    // A new directory in the scratch area whose path has exactly this length.
    std::string directoryOfLength(std::size_t length) const {
        std::string path = scratch.path() + "/";
        path += std::string(length - path.size(), 'w');
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        return path;
    }

    ScratchDir scratch;
    std::string tmpdir;
};

// The longest --workdir the tool takes: room below it for the run's
// directories and the library's temporary names within 259 characters.
constexpr std::size_t kLongestWorkDir = 221;

int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }


struct Variant {
    std::uint16_t compression = 1;
    std::vector<std::uint16_t> bits{8, 8, 8};
    std::uint16_t photometric = 2;
    std::uint16_t samples = 3;
    bool tiled = false;
    // Strips that point past the end of the file.
    bool truncated = false;
};

// A small TIFF that differs from the supported kind in one respect.
std::vector<std::uint8_t> variantTiff(const Variant& variant) {
    const std::uint32_t width = 16, height = 8;
    TiffBuilder tiff;
    std::size_t sampleBytes = 0;
    for (const std::uint16_t b : variant.bits) sampleBytes += b / 8u;
    const std::vector<std::uint8_t> pixels(width * height * sampleBytes, 0x5A);
    const std::uint32_t offset = variant.truncated ? 1u << 20 : tiff.append(pixels);
    const auto count = static_cast<std::uint32_t>(pixels.size());
    tiff.entryLongs(256, {width});
    tiff.entryLongs(257, {height});
    tiff.entryShorts(258, variant.bits);
    tiff.entryShorts(259, {variant.compression});
    tiff.entryShorts(262, {variant.photometric});
    if (variant.tiled) {
        tiff.entryShorts(277, {variant.samples});
        tiff.entryRational(282, 300, 1);
        tiff.entryRational(283, 300, 1);
        tiff.entryShorts(322, {16});
        tiff.entryShorts(323, {16});
        tiff.entryLongs(324, {offset});
        tiff.entryLongs(325, {count});
    } else {
        tiff.entryLongs(273, {offset});
        tiff.entryShorts(277, {variant.samples});
        tiff.entryLongs(278, {height});
        tiff.entryLongs(279, {count});
        tiff.entryRational(282, 300, 1);
        tiff.entryRational(283, 300, 1);
    }
    return tiff.build();
}

TEST_F(ConvertTool, RefusesBadArgumentsBeforeAnyWork) {
    const std::string good = writeTiff("good.tif", 8, 6);
    const std::string nowhere = scratch.file("nowhere");
    const std::string longWorkDir = directoryOfLength(kLongestWorkDir + 1);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-q", "0", good, out("a.jpg")}, "--quality: '0' is not allowed; expected a whole number from 1 to 100"},
        {{"--quality=101", good, out("a.jpg")}, "expected a whole number from 1 to 100"},
        {{"-q", "8x", good, out("a.jpg")}, "--quality: '8x' is not allowed"},
        {{"-q", "-5", good, out("a.jpg")}, "--quality: '-5' is not allowed"},
        {{"-q", "99999999999999999999", good, out("a.jpg")}, "expected a whole number from 1 to 100"},
        {{"-s", "12", good, out("a.jpg")}, "--scene: '12' is not allowed; expected a whole number from 0 to 11"},
        {{"--scene-option", "0", good, out("a.jpg")}, "expected a whole number from 1 to 10"},
        {{"--scene-option", "11", good, out("a.jpg")}, "expected a whole number from 1 to 10"},
        {{"--software", std::string(32, 's'), good, out("a.jpg")}, "is 32 characters long; at most 31 are allowed"},
        {{"-j", "0", "-o", out(""), good}, "--jobs: '0' is not allowed; expected a whole number from 1 to 1024"},
        {{"-w", nowhere, good, out("a.jpg")}, "--workdir: '" + nowhere + "': No such file or directory"},
        {{"-w", good, good, out("a.jpg")}, "--workdir: '" + good + "' is not a directory"},
        {{"-w", longWorkDir, good, out("a.jpg")}, "is 222 characters long; at most 221 are allowed"},
        {{"-o", nowhere, good}, "--output-dir: '" + nowhere + "': No such file or directory"},
        {{"-o", good, good}, "--output-dir: '" + good + "' is not a directory"},
        {{good}, "expected INPUT.tif OUTPUT.jpg, or -o DIR and one or more inputs; got 1 file name(s)"},
        {{good, out("a.jpg"), out("b.jpg")}, "got 3 file name(s)"},
        {{"-o", out("")}, "no input files given with -o"},
        {{good, out("")}, "is not a file name; use -o DIR"},
        {{"-o", out(""), good, scratch.file("good.tif")}, "would both be written to 'good.jpg'"},
        {{"--frobnicate", good, out("a.jpg")}, "--frobnicate"},
        {{good, out("a.jpg"), "-q"}, "--quality needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.err.rfind("tavin-convert: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Try 'tavin-convert --help'"), std::string::npos);
        EXPECT_TRUE(listDirectory(out("")).empty());
        EXPECT_TRUE(listDirectory(tmpdir).empty());
    }
}

// Values at the ends of their ranges pass the tool's checks and reach the
// library, which then reports the missing input.
TEST_F(ConvertTool, AcceptsValuesAtTheEndsOfTheirRanges) {
    const std::string missing = in("missing.tif");
    const std::vector<std::vector<std::string>> cases = {
        {"-q", "1"},
        {"--quality", "100"},
        {"-s", "11"},
        {"--scene-option", "10"},
        {"--software", std::string(31, 's')},
        {"--software", ""},
        {"-w", directoryOfLength(kLongestWorkDir)},
        {"-j", "1024", "-o", out("")},
        {"-fv", "--no-progress", "--progress"},
    };
    for (std::vector<std::string> args : cases) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const bool batch = std::find(args.begin(), args.end(), "-o") != args.end();
        args.push_back(missing);
        if (!batch) args.push_back(out("a.jpg"));
        const ToolRun result = run(args);
        EXPECT_EQ(result.exitStatus, 1) << result.err;
        EXPECT_NE(result.err.find("tavin-convert: " + missing + ": cannot open: No such file or directory (status 4)"),
                  std::string::npos)
            << result.err;
        expectNothingLeftBehind(out(""));
    }
}

TEST_F(ConvertTool, HelpListsEveryOptionAndVersionNamesTheRelease) {
    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    for (const char* text :
         {"tavin-convert [OPTIONS] INPUT.tif OUTPUT.jpg", "tavin-convert [OPTIONS] -o DIR INPUT.tif [INPUT.tif ...]",
          "-q,--quality", "-s,--scene", "--scene-option", "--software", "-w,--workdir", "-o,--output-dir",
          "-j,--jobs", "-f,--force", "--progress", "--no-progress", "-v,--verbose", "-h,--help", "--version",
          "Exit status", "TMPDIR"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    const ToolRun version = run({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out, std::string("tavin-convert ") + TAVIN_VERSION_STRING + "\n");
}

// The tool passes its settings to the library unchanged: its output is the
// library's own for the same arguments.
TEST_F(ConvertTool, OutputIsTheLibrarysForTheSameSettings) {
    const std::string input = writeTiff("scan.tif", 37, 23, {false, 5});
    const std::string defaultSoftware = std::string("tavin-convert ") + TAVIN_VERSION_STRING;
    struct Case {
        std::vector<std::string> args;
        std::string software;
        int quality;
        std::uint16_t scene;
        std::uint16_t option;
    };
    const std::vector<Case> cases = {
        {{}, defaultSoftware, 85, 0, 1},
        {{"-q", "30", "-s", "5", "--scene-option", "10", "--software", "Scan Studio 7"}, "Scan Studio 7", 30, 5, 10},
        {{"--quality=100", "--scene=11", "--software="}, "", 100, 11, 1},
    };
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.software);
        std::vector<std::string> args = c.args;
        args.push_back(input);
        args.push_back(out("scan.jpg"));
        ::unlink(out("scan.jpg").c_str());
        const ToolRun result = run(args);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        ASSERT_EQ(convertDirectly(input, scratch.file("direct.jpg"), c.software.c_str(), c.quality, c.scene, c.option),
                  0);
        EXPECT_EQ(withoutDates(tavin::test::readFile(out("scan.jpg"))),
                  withoutDates(tavin::test::readFile(scratch.file("direct.jpg"))));
        // Written under a private temporary name, but left with the usual
        // permissions of a new file.
        struct stat info {};
        ASSERT_EQ(::stat(out("scan.jpg").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
        expectNothingLeftBehind(out(""));
    }
}

// Each unusable input gives one line naming the file, the cause and the
// library's own status, and leaves nothing behind.
TEST_F(ConvertTool, ReportsUnusableInputsWithTheLibrarysStatus) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string detail;
        // The detail is given only with one of these statuses.
        std::vector<std::uint16_t> statuses;
    };
    Variant lzw, deep, rgba, gray, tiled, truncated;
    lzw.compression = 5;
    deep.bits = {16, 16, 16};
    rgba.samples = 4;
    rgba.bits = {8, 8, 8, 8};
    gray.samples = 1;
    gray.bits = {8};
    gray.photometric = 1;
    tiled.tiled = true;
    truncated.truncated = true;
    const std::string text = "not an image at all";
    const std::vector<Case> cases = {
        {"text.tif", {text.begin(), text.end()}, "not a TIFF file", {3}},
        {"lzw.tif", variantTiff(lzw), "LZW-compressed; only uncompressed 8-bit RGB TIFF in strips is supported", {3}},
        {"deep.tif", variantTiff(deep), "16-bit samples, not 8-bit", {3}},
        {"rgba.tif", variantTiff(rgba), "an RGBA image (4 samples per pixel), not RGB", {3}},
        {"gray.tif", variantTiff(gray), "a grayscale image", {3}},
        {"tiled.tif", variantTiff(tiled), "stored in tiles, not strips", {3, 4}},
        {"truncated.tif", variantTiff(truncated), "cut short", {4}},
        {"missing.tif", {}, "cannot open: No such file or directory", {4}},
        {"fifo.tif", {}, "not a regular file", {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "fifo.tif") {
            ASSERT_EQ(::mkfifo(in(c.name).c_str(), 0600), 0);
        } else if (c.name != "missing.tif") {
            tavin::test::writeFile(in(c.name), c.bytes);
        }
        const std::uint16_t status = convertDirectly(in(c.name), scratch.file("direct.jpg"), "", 85, 0, 1);
        ASSERT_NE(status, 0);
        const ToolRun result = run({in(c.name), out("x.jpg")});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(lineCount(result.err), 1) << result.err;
        const std::string prefix = "tavin-convert: " + in(c.name) + ": ";
        const std::string suffix = " (status " + std::to_string(status) + ")\n";
        EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
        ASSERT_GE(result.err.size(), suffix.size());
        EXPECT_EQ(result.err.substr(result.err.size() - suffix.size()), suffix) << result.err;
        if (std::find(c.statuses.begin(), c.statuses.end(), status) != c.statuses.end()) {
            EXPECT_NE(result.err.find(c.detail), std::string::npos) << result.err;
        }
        EXPECT_FALSE(tavin::test::fileExists(out("x.jpg")));
        expectNothingLeftBehind(out(""));
    }
}

TEST_F(ConvertTool, ExistingOutputIsReplacedOnlyWithForce) {
    const std::string input = writeTiff("scan.tif", 12, 9);
    const std::vector<std::uint8_t> old{'o', 'l', 'd'};
    tavin::test::writeFile(out("scan.jpg"), old);

    ToolRun result = run({input, out("scan.jpg")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "tavin-convert: " + out("scan.jpg") + ": already exists; not replaced (use -f to replace it)\n");
    EXPECT_EQ(tavin::test::readFile(out("scan.jpg")), old);

    // Refused before any work: even an unusable input is not looked at.
    tavin::test::writeFile(in("bad.tif"), old);
    result = run({in("bad.tif"), out("scan.jpg")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err.find("status"), std::string::npos) << result.err;
    EXPECT_TRUE(listDirectory(tmpdir).empty());

    result = run({"-f", input, out("scan.jpg")});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(out("scan.jpg"))));

    // A failed conversion keeps the old file, even with -f.
    tavin::test::writeFile(out("scan.jpg"), old);
    result = run({"-f", in("bad.tif"), out("scan.jpg")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(tavin::test::readFile(out("scan.jpg")), old);
    expectNothingLeftBehind(out(""));
}

TEST_F(ConvertTool, BatchConvertsTheGoodInputsAndReportsTheBadOnes) {
    writeTiff("a.tif", 20, 10);
    tavin::test::writeFile(in("b.tif"), {'n', 'o', 'p', 'e'});
    writeTiff("c.tiff", 9, 31, {true, 4});
    writeTiff("e.tif", 5, 5);
    const std::vector<std::uint8_t> old{'o', 'l', 'd'};
    tavin::test::writeFile(out("e.jpg"), old);

    const ToolRun result = run({"-j", "3", "-o", out(""), in("a.tif"), in("b.tif"), in("c.tiff"), in("d.tif"),
                                in("e.tif")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(listDirectory(out("")), (std::vector<std::string>{"a.jpg", "c.jpg", "e.jpg"}));
    EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(out("a.jpg"))));
    EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(out("c.jpg"))));
    EXPECT_EQ(tavin::test::readFile(out("e.jpg")), old);
    EXPECT_EQ(lineCount(result.err), 4) << result.err;
    EXPECT_NE(result.err.find(in("b.tif") + ": not a TIFF file"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(in("d.tif") + ": cannot open"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(out("e.jpg") + ": already exists"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("tavin-convert: 2 converted, 3 failed\n"), std::string::npos) << result.err;
    expectNothingLeftBehind(out(""));
}

TEST_F(ConvertTool, ParallelBatchWritesTheSameBytesAsSequential) {
    std::vector<std::string> inputs;
    for (std::uint32_t i = 0; i < 12; ++i) {
        // Sizes that differ, so the parallel jobs finish out of order.
        inputs.push_back(writeTiff("scan" + std::to_string(i) + ".tif", 40 + 37 * (i % 5), 30 + 23 * (i % 4),
                                   {i % 2 == 1, 7}));
    }
    ASSERT_EQ(::mkdir(out("seq").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(out("par").c_str(), 0700), 0);
    std::vector<std::string> sequential{"-j", "1", "-o", out("seq")};
    std::vector<std::string> parallel{"-j", "4", "-o", out("par")};
    sequential.insert(sequential.end(), inputs.begin(), inputs.end());
    parallel.insert(parallel.end(), inputs.begin(), inputs.end());
    ToolRun result = run(sequential);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    result = run(parallel);
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    ASSERT_EQ(listDirectory(out("seq")).size(), inputs.size());
    ASSERT_EQ(listDirectory(out("par")), listDirectory(out("seq")));
    for (const std::string& name : listDirectory(out("seq"))) {
        SCOPED_TRACE(name);
        EXPECT_EQ(withoutDates(tavin::test::readFile(out("par/" + name))),
                  withoutDates(tavin::test::readFile(out("seq/" + name))));
    }
    expectNothingLeftBehind(out("par"));
}

TEST_F(ConvertTool, ProgressLineOnlyWhenAskedOrOnATerminal) {
    writeTiff("a.tif", 6, 4);
    writeTiff("b.tif", 4, 6);
    struct Case {
        std::vector<std::string> flags;
        bool shown;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"--progress"}, true},
        {{"--no-progress", "--progress"}, true},
        {{"--progress", "--no-progress"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags.empty() ? "default" : c.flags.back());
        std::vector<std::string> args = c.flags;
        for (const char* arg : {"-f", "-o"}) args.emplace_back(arg);
        args.push_back(out(""));
        args.push_back(in("a.tif"));
        args.push_back(in("b.tif"));
        const ToolRun result = run(args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err.find("[2/2] 0 failed,") != std::string::npos, c.shown) << result.err;
    }
}

// A signal stops the batch: no new conversion starts, the running ones are
// finished, and no partial output, temporary file or working directory
// remains.
TEST_F(ConvertTool, SignalStopsTheBatchCleanly) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 150; ++i) inputs.push_back(writeTiff("scan" + std::to_string(i) + ".tif", 400, 300, {false, 16}));
    const std::string workDir = scratch.file("work");
    ASSERT_EQ(::mkdir(workDir.c_str(), 0700), 0);

    struct Case {
        int signalNumber;
        int exitStatus;
        std::string name;
    };
    for (const Case& c : {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"}}) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : listDirectory(out(""))) ::unlink(out(name).c_str());
        std::vector<std::string> args{"-j", "2", "-w", workDir, "-o", out("")};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const pid_t pid = start(args);
        // Wait for the first output, so conversions are under way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (listDirectory(out("")).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(::kill(pid, c.signalNumber), 0);
        const ToolRun result = finish(pid);

        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
        std::size_t outputs = 0;
        for (const std::string& name : listDirectory(out(""))) {
            if (name.rfind(".tavin-convert-", 0) == 0) continue;
            ++outputs;
            EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(out(name)))) << name;
        }
        const std::string summary = "tavin-convert: interrupted by " + c.name + ": " + std::to_string(outputs) +
                                    " converted, 0 failed, " + std::to_string(inputs.size() - outputs) +
                                    " not started\n";
        EXPECT_NE(result.err.find(summary), std::string::npos) << result.err;
        EXPECT_LT(outputs, inputs.size());
        EXPECT_TRUE(listDirectory(workDir).empty());
        expectNothingLeftBehind(out(""));
    }
}

}  // namespace
