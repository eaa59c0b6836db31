// tavin-convert as a user runs it: the built binary in a child process, with
// its own TMPDIR so that anything it leaves behind shows.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/output_reader.h"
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
    // Still running when the test stopped waiting; killed.
    bool timedOut = false;
};

// Where a run's standard streams lead; an empty output is the scratch file
// that ToolRun::out is read from.
struct Streams {
    std::string input = "/dev/null";
    std::string output;
    int outputFlags = O_WRONLY | O_CREAT | O_TRUNC;
    // Descriptors among 0, 1 and 2 the tool starts with closed.
    std::vector<int> closed;
    // Standard error; empty: the scratch file that ToolRun::err is read from.
    std::string error;
};

// What the tool is started under: a resource limit, another account.
struct Limits {
    int resource = -1;  // RLIMIT_NPROC, RLIMIT_NOFILE, ...; -1: none
    rlim_t value = 0;
    uid_t user = 0;  // 0: this process's account
    gid_t group = 0;
};

Streams inputFrom(const std::string& path) {
    Streams streams;
    streams.input = path;
    return streams;
}

Streams outputTo(const std::string& path, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    Streams streams;
    streams.output = path;
    streams.outputFlags = flags;
    return streams;
}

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

// The entries of an output directory without the tool's staging
// directories, which exist while a run goes on.
std::vector<std::string> outputsIn(const std::string& dir) {
    std::vector<std::string> names = listDirectory(dir);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return name.rfind(".tavin-", 0) == 0; }),
                names.end());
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

std::string parentOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// A tmpfs of `bytes` on directory, in a mount namespace of this process
// alone (ctest runs each test in a process of its own). Needs root.
bool mountSmallVolume(const std::string& directory, std::size_t bytes, std::string* why,
                      const std::string& moreOptions = "") {
    if (::geteuid() != 0) {
        *why = "mounting a small volume needs root";
        return false;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700" + moreOptions;
    if (::unshare(CLONE_NEWNS) != 0) {
        *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("making mounts private: ") + std::strerror(errno);
    } else if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        *why = std::string("mounting a tmpfs: ") + std::strerror(errno);
    } else {
        return true;
    }
    return false;
}

bool isCompleteExifJpeg(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() > 12 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF && bytes[3] == 0xE1 &&
           std::memcmp(bytes.data() + 6, "Exif\0\0", 6) == 0 && bytes[bytes.size() - 2] == 0xFF &&
           bytes[bytes.size() - 1] == 0xD9;
}

// "width x height" of an output's main image as libjpeg decodes it, or why
// it cannot.
std::string mainImageSize(const std::vector<std::uint8_t>& output) {
    tavin::test::OutputParts parts;
    if (!tavin::test::splitOutput(output, &parts)) return "not an output of the library";
    tavin::test::DecodedJpeg image;
    std::string error;
    if (!tavin::test::decodeJpeg(parts.mainImage, &image, &error)) return error;
    return std::to_string(image.width) + " x " + std::to_string(image.height);
}

// Whether this build of the tool reads other TIFFs, PNM and PNG; without,
// it names only what the first bytes of a refused input tell.
constexpr bool kReadsOtherInputs = TAVIN_CONVERT_READS_OTHER_INPUTS != 0;
const std::string kNotAnImage = kReadsOtherInputs ? "not a TIFF, PNM or PNG file" : "not a TIFF file";

// Closes a descriptor when it goes.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// A FIFO filled to the brim that nobody reads: every write to it waits
// for ever. The descriptor keeps it open.
int fillPipe(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return -1;
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    const std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    return fd;
}

// Standard input as a pipe that a thread feeds: bytes in pieces of
// `piece`, one every `interval`, then either the end of the stream or
// silence with the pipe kept open, as from a scanner that stalls.
class PipeFeeder {
public:
    PipeFeeder(const std::string& fifo, std::vector<std::uint8_t> bytes, std::size_t piece,
               std::chrono::milliseconds interval, bool endsAfter)
        : bytes_(std::move(bytes)), piece_(piece), interval_(interval), endsAfter_(endsAfter) {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        // Read and write: the tool's open for reading finds a writer and
        // does not wait, and the stream never ends while this is open.
        fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        thread_ = std::thread([this] { feed(); });
    }

    ~PipeFeeder() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;

private:
    void feed() {
        std::size_t at = 0;
        while (!stop_ && at < bytes_.size()) {
            const std::size_t length = std::min(piece_, bytes_.size() - at);
            const ssize_t written = ::write(fd_, bytes_.data() + at, length);
            if (written > 0) at += static_cast<std::size_t>(written);
            std::this_thread::sleep_for(written > 0 ? interval_ : std::chrono::milliseconds(5));
        }
        if (endsAfter_ && !stop_) {
            // The tool holds the only reader; closing our end ends its input
            // once it has read what the pipe holds.
            ::close(fd_);
            fd_ = -1;
        }
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t piece_;
    std::chrono::milliseconds interval_;
    bool endsAfter_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The ASAN_OPTIONS setting of this process with one more option, for a
// tool built with AddressSanitizer; ignored by any other build.
std::string asanOptionsWith(const std::string& option) {
    const char* given = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (given != nullptr && *given != '\0' ? std::string(given) + ":" : "") + option;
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

    pid_t start(const std::vector<std::string>& args, const Streams& streams = {}) {
        return startProgram(TAVIN_CONVERT_BINARY, args, streams);
    }

    pid_t startProgram(const std::string& program, const std::vector<std::string>& args, const Streams& streams) {
        std::vector<std::string> argvText{program};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& text : argvText) argv.push_back(text.data());
        argv.push_back(nullptr);

        std::vector<std::string> envText{"TMPDIR=" + tmpdir};
        envText.insert(envText.end(), environment.begin(), environment.end());
        // LeakSanitizer, in a tool built with it, needs a thread and
        // descriptors of its own at exit, which a limit may leave none of.
        if (limits.resource >= 0) envText.push_back(asanOptionsWith("detect_leaks=0"));
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('=') + 1);
            const bool replaced = std::any_of(envText.begin(), envText.end(), [&](const std::string& given) {
                return given.compare(0, name.size(), name) == 0;
            });
            if (!replaced) envText.push_back(text);
        }
        std::vector<char*> envp;
        for (std::string& text : envText) envp.push_back(text.data());
        envp.push_back(nullptr);

        tavin::test::writeFile(scratch.file("stdout"), {});
        tavin::test::writeFile(scratch.file("stderr"), {});
        const std::string output = streams.output.empty() ? scratch.file("stdout") : streams.output;
        const std::string error = streams.error.empty() ? scratch.file("stderr") : streams.error;
        if (limits.resource >= 0 || limits.user != 0) {
            return forkLimited(argv, envp, streams, output, error);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, streams.input.c_str(), O_RDONLY | O_NOCTTY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), streams.outputFlags | O_NOCTTY, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, error.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0600);
        for (const int closed : streams.closed) posix_spawn_file_actions_addclose(&actions, closed);
        pid_t pid = -1;
        const int spawnError = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawnError, 0) << std::strerror(spawnError);
        return pid;
    }

    // posix_spawn cannot set a limit or an account: a forked child does,
    // with nothing but system calls between fork and exec.
    pid_t forkLimited(std::vector<char*>& argv, std::vector<char*>& envp, const Streams& streams,
                      const std::string& output, const std::string& error) const {
        const pid_t pid = ::fork();
        if (pid != 0) {
            EXPECT_GT(pid, 0) << std::strerror(errno);
            return pid;
        }
        const auto openOnto = [](const char* path, int flags, int target) {
            const int fd = ::open(path, flags, 0600);
            if (fd < 0) ::_exit(126);
            if (fd != target) {
                ::dup2(fd, target);
                ::close(fd);
            }
        };
        openOnto(streams.input.c_str(), O_RDONLY | O_NOCTTY, 0);
        openOnto(output.c_str(), streams.outputFlags | O_NOCTTY, 1);
        openOnto(error.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 2);
        for (const int closed : streams.closed) ::close(closed);
        // What the test runner left open would count against a limit on
        // descriptors.
        for (int inherited = 3; inherited < 1024; ++inherited) ::close(inherited);
        if (limits.resource >= 0) {
            const rlimit limit{limits.value, limits.value};
            if (::setrlimit(limits.resource, &limit) != 0) ::_exit(126);
        }
        if (limits.user != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(limits.group) != 0 || ::setuid(limits.user) != 0)) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    // Runs the tool as an account of its own that no other process uses,
    // so that a limit on the processes of an account counts the tool's
    // threads alone (nobody may run other programs, and the test's own
    // account runs the test). Gives it the run's directories. Needs root.
    bool runAsAnAccountOfItsOwn(const std::vector<std::string>& dirs, std::string* why) {
        if (::geteuid() != 0) {
            *why = "running the tool as an account of its own needs root";
            return false;
        }
        limits.user = static_cast<uid_t>(0x7ffe0000u + (static_cast<unsigned>(::getpid()) & 0xffffu));
        limits.group = static_cast<gid_t>(limits.user);
        ::chmod(scratch.path().c_str(), 0711);
        ::chmod(in("").c_str(), 0755);
        for (const std::string& name : listDirectory(in(""))) ::chmod(in(name).c_str(), 0644);
        for (const std::string& dir : dirs) {
            if (::chown(dir.c_str(), limits.user, limits.group) != 0) {
                *why = "chown " + dir + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    ToolRun finish(pid_t pid) {
        int status = 0;
        const bool ended = pid > 0 && ::waitpid(pid, &status, 0) == pid;
        return collected(ended, status);
    }

    ToolRun collected(bool ended, int status) const {
        ToolRun run;
        if (ended && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
        run.out = readText(scratch.file("stdout"));
        run.err = readText(scratch.file("stderr"));
        return run;
    }

    // For a run that could block: killed if it has not ended in time.
    ToolRun finishWithin(pid_t pid, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ToolRun run = finish(pid);
                run.timedOut = true;
                return run;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return collected(pid > 0, status);
    }

    ToolRun run(const std::vector<std::string>& args, const Streams& streams = {}) {
        return finish(start(args, streams));
    }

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
            EXPECT_EQ(name.rfind(".tavin-", 0), std::string::npos) << "temporary output left: " << name;
        }
    }

    // A new directory in the scratch area whose path has exactly this length.
    std::string directoryOfLength(std::size_t length) const {
        std::string path = scratch.path() + "/";
        path += std::string(length - path.size(), 'w');
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        return path;
    }

    // input "-": standard input, read from streams.input.
    void expectOutputRefused(const std::string& input, const std::string& output, const std::string& reason,
                             const Streams& streams = {});

    ScratchDir scratch;
    std::string tmpdir;
    // NAME=value settings the tool gets besides this process's environment.
    std::vector<std::string> environment;
    Limits limits;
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
    bool byteCounts = true;
    // Compression (259) or PhotometricInterpretation (262) stored as a LONG
    // in a big-endian file, where its first 16 bits read as 0.
    std::uint16_t longTag = 0;
    std::uint32_t width = 16;
    std::uint32_t height = 8;
};

// A small TIFF that differs from the supported kind in one respect.
std::vector<std::uint8_t> variantTiff(const Variant& variant) {
    const std::uint32_t width = variant.width, height = variant.height;
    TiffBuilder tiff(variant.longTag != 0);
    std::size_t sampleBytes = 0;
    for (const std::uint16_t b : variant.bits) sampleBytes += b / 8u;
    const std::vector<std::uint8_t> pixels(width * height * sampleBytes, 0x5A);
    const std::uint32_t offset = variant.truncated ? 1u << 20 : tiff.append(pixels);
    const auto count = static_cast<std::uint32_t>(pixels.size());
    tiff.entryLongs(256, {width});
    tiff.entryLongs(257, {height});
    tiff.entryShorts(258, variant.bits);
    for (const auto& [tag, value] : {std::make_pair(std::uint16_t{259}, variant.compression),
                                     std::make_pair(std::uint16_t{262}, variant.photometric)}) {
        if (tag == variant.longTag) {
            tiff.entryLongs(tag, {value});
        } else {
            tiff.entryShorts(tag, {value});
        }
    }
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
        if (variant.byteCounts) tiff.entryLongs(279, {count});
        tiff.entryRational(282, 300, 1);
        tiff.entryRational(283, 300, 1);
    }
    return tiff.build();
}

// An RGB TIFF whose directory comes first, straight after the header, as
// scanners write it, its values and pixels after it; cut just after the
// directory, so that the values it points to are missing.
std::vector<std::uint8_t> directoryFirstTiffCutShort() {
    const std::uint32_t width = 16, height = 8;
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    const std::uint32_t entries = 9;
    const std::uint32_t valuesAt = 8 + 2 + 12 * entries + 4;
    const std::uint32_t pixelsAt = valuesAt + 6;
    const Entry directory[entries] = {
        {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 3, valuesAt}, {259, 3, 1, 1},
        {262, 3, 1, 2},     {273, 4, 1, pixelsAt}, {277, 3, 1, 3},      {278, 4, 1, height},
        {279, 4, 1, width * height * 3},
    };
    std::vector<std::uint8_t> bytes{'I', 'I', 42, 0, 8, 0, 0, 0, static_cast<std::uint8_t>(entries), 0};
    const auto put32 = [&bytes](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    for (const Entry& entry : directory) {
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(entry.tag), static_cast<std::uint8_t>(entry.tag >> 8),
                                   static_cast<std::uint8_t>(entry.type), 0});
        put32(entry.count);
        put32(entry.value);
    }
    put32(0);  // no next directory; the file ends here
    return bytes;
}

TEST_F(ConvertTool, RefusesBadArgumentsBeforeAnyWork) {
    const std::string good = writeTiff("good.tif", 8, 6);
    const std::string nowhere = scratch.file("nowhere");
    const std::string longWorkDir = directoryOfLength(kLongestWorkDir + 1);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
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
        // A missing output directory is made only once every argument is good.
        {{"-o", nowhere + "/deeper", "-q", "0", good}, "--quality: '0' is not allowed"},
        {{"-o", good, good}, "--output-dir: '" + good + "' is not a directory"},
        {{good}, "expected INPUT.tif OUTPUT.jpg, or -o DIR and one or more inputs; got 1 file name(s)"},
        {{good, out("a.jpg"), out("b.jpg")}, "got 3 file name(s)"},
        {{"-o", out("")}, "no input files given with -o"},
        {{good, out("")}, "is not a file name; use -o DIR"},
        {{"-o", out(""), good, scratch.file("good.tif")}, "would both be written to 'good.jpg'"},
        {{"--frobnicate", good, out("a.jpg")}, "--frobnicate"},
        {{good, out("a.jpg"), "-q"}, "--quality needs a value"},
        {{"-o", out(""), good, "-"}, "'-' (standard input) cannot be used with -o: its output would have no name"},
        {{"-o", out(""), "-", "-"}, "'-' (standard input) can be given only once"},
    };
    // Numbers are plain decimal digits: no sign, blank, base or exponent.
    struct NumericOption {
        std::string name;
        std::string range;
    };
    for (const NumericOption& option : {NumericOption{"--quality", "1 to 100"}, NumericOption{"--scene", "0 to 11"},
                                        NumericOption{"--scene-option", "1 to 10"},
                                        NumericOption{"--jobs", "1 to 1024"},
                                        NumericOption{"--threads", "1 to 64"}}) {
        for (const std::string text : {"+5", " 5", "5 ", "0x10", "1e2", "5.0", ""}) {
            cases.push_back({{option.name, text, good, out("a.jpg")},
                             option.name + ": '" + text + "' is not allowed; expected a whole number from " +
                                 option.range});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.err.rfind("tavin-convert: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Try 'tavin-convert --help'"), std::string::npos);
        EXPECT_TRUE(listDirectory(out("")).empty());
        EXPECT_TRUE(listDirectory(tmpdir).empty());
        EXPECT_NE(::access(nowhere.c_str(), F_OK), 0) << nowhere << " was made";
    }
}

// -o makes a missing directory and its parents, as install -D does, with
// the permissions of any new directory; -v says so.
TEST_F(ConvertTool, OutputDirectoryIsMadeWithItsParents) {
    const std::string good = writeTiff("good.tif", 8, 6);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct Case {
        std::string dir;
        int exitStatus;
        std::string message;  // empty: no line about the directory
    };
    ASSERT_EQ(::mkdir(out("there").c_str(), 0700), 0);
    const std::vector<Case> cases = {
        {out("new/deeper/"), 0, "tavin-convert: made the output directory '" + out("new/deeper/") + "'\n"},
        {out("there"), 0, ""},
        {good + "/sub", 1, "tavin-convert: cannot make the output directory '" + good + "/sub': Not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        const ToolRun result = run({"-v", "-o", c.dir, good});
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
        if (c.message.empty()) {
            EXPECT_EQ(result.err.find("output directory"), std::string::npos) << result.err;
        } else {
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        }
        if (c.exitStatus != 0) continue;
        EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(c.dir + "/good.jpg")));
        struct stat info {};
        ASSERT_EQ(::stat(c.dir.c_str(), &info), 0);
        if (!c.message.empty()) {
            EXPECT_EQ(info.st_mode & 07777, 0777 & ~mask);
            ASSERT_EQ(::stat(out("new").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0777 & ~mask);
        }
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
        // Leading zeros are decimal, not octal.
        {"-j", "0001024", "-o", out("")},
        {"-q", "0100"},
        {"-s", "00"},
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
          "Exit status", "TMPDIR", "Standard streams", "scanimage --format=tiff | tavin-convert - scan.jpg"}) {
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
        // Leading zeros are decimal: 010 is ten, and 085 and 09 are numbers.
        {{"-q", "010", "-s", "010", "--scene-option", "09"}, defaultSoftware, 10, 10, 9},
        {{"--quality=085", "--scene=08"}, defaultSoftware, 85, 8, 1},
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

// Each input the library refuses: with --strict, one line naming the file,
// the kind of image and the library's own status, and nothing left behind.
// Without it, what libtiff reads is converted, and what stays refused gets
// the same kind of line.
TEST_F(ConvertTool, ReportsUnusableInputsWithTheLibrarysStatus) {
    if (!kReadsOtherInputs) GTEST_SKIP() << "this build of the tool reads no other inputs and names no kinds";
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string detail;
        // The detail is given only with one of these statuses.
        std::vector<std::uint16_t> statuses;
        // Without --strict: "" when the tool converts it, else the detail.
        std::string readOtherwise;
    };
    Variant lzw, deep, rgba, gray, tiled, truncated, noByteCounts, longCompression, longPhotometric, wide, tall;
    lzw.compression = 5;
    deep.bits = {16, 16, 16};
    rgba.samples = 4;
    rgba.bits = {8, 8, 8, 8};
    gray.samples = 1;
    gray.bits = {8};
    gray.photometric = 1;
    tiled.tiled = true;
    tiled.height = 16;
    truncated.truncated = true;
    noByteCounts.byteCounts = false;
    longCompression.longTag = 259;
    longPhotometric.longTag = 262;
    wide.width = 65501;
    wide.height = 2;
    tall.width = 2;
    tall.height = 65501;
    const std::string text = "not an image at all";
    const std::string supported = "; only uncompressed 8-bit RGB TIFF in strips is supported";
    const std::string directory = "an uncompressed 8-bit RGB TIFF in strips as libtiff reads it, but with a directory "
                                  "the library does not read";
    const std::vector<Case> cases = {
        {"text.tif", {text.begin(), text.end()}, kNotAnImage + supported, {3}, kNotAnImage + " (status 3)"},
        // Its "LZW data" is a run of one byte, which libtiff cannot decode.
        {"lzw.tif", variantTiff(lzw), "LZW-compressed" + supported, {3},
         "cannot read a TIFF image (LZW-compressed): libtiff: "},
        {"deep.tif", variantTiff(deep), "16-bit samples" + supported, {3}, ""},
        // Four samples without an ExtraSamples entry: libtiff gives the
        // fourth as unspecified, which writers mean as alpha.
        {"rgba.tif", variantTiff(rgba), "an RGBA image" + supported, {3}, ""},
        {"gray.tif", variantTiff(gray), "a grayscale image" + supported, {3}, ""},
        {"tiled.tif", variantTiff(tiled), "stored in tiles" + supported, {3, 4}, ""},
        {"truncated.tif", variantTiff(truncated), "cut short", {4}, "cut short"},
        {"directory-first-cut-short.tif", directoryFirstTiffCutShort(),
         "cut short: the file ends inside its image directory or the values it points to", {3},
         "cut short: the file ends inside its image directory or the values it points to"},
        {"no-byte-counts.tif", variantTiff(noByteCounts), directory, {3}, ""},
        {"long-compression.tif", variantTiff(longCompression), directory, {3}, ""},
        {"long-photometric.tif", variantTiff(longPhotometric), directory, {3}, ""},
        {"wide.tif", variantTiff(wide), "65501 x 2 pixels: JPEG cannot hold an image wider or taller than 65,500", {16},
         "65501 x 2 pixels: JPEG cannot hold"},
        {"tall.tif", variantTiff(tall), "2 x 65501 pixels: JPEG cannot hold", {16}, "2 x 65501 pixels: JPEG cannot hold"},
        {"missing.tif", {}, "cannot open: No such file or directory", {4}, "cannot open: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name != "missing.tif") {
            tavin::test::writeFile(in(c.name), c.bytes);
        }
        const std::uint16_t status = convertDirectly(in(c.name), scratch.file("direct.jpg"), "", 85, 0, 1);
        ASSERT_NE(status, 0);
        const ToolRun result = run({"--strict", in(c.name), out("x.jpg")});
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

        const ToolRun otherwise = run({in(c.name), out("x.jpg")});
        if (c.readOtherwise.empty()) {
            EXPECT_EQ(otherwise.exitStatus, 0) << otherwise.err;
            EXPECT_EQ(otherwise.err, "");
            EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(out("x.jpg"))));
            ::unlink(out("x.jpg").c_str());
        } else {
            EXPECT_EQ(otherwise.exitStatus, 1);
            EXPECT_EQ(lineCount(otherwise.err), 1) << otherwise.err;
            EXPECT_EQ(otherwise.err.rfind(prefix, 0), 0u) << otherwise.err;
            EXPECT_NE(otherwise.err.find(c.readOtherwise), std::string::npos) << otherwise.err;
            EXPECT_EQ(otherwise.err.substr(otherwise.err.size() - suffix.size()), suffix) << otherwise.err;
            EXPECT_FALSE(tavin::test::fileExists(out("x.jpg")));
        }
        expectNothingLeftBehind(out(""));
    }
}

// Tiles narrower than TIFF allows, whose rows do not start on a byte at 1
// bit per sample, cannot be placed by bytes: refused, never written past
// the row they belong to.
TEST_F(ConvertTool, TilesThatDoNotStartOnAByteAreRefused) {
    if (!kReadsOtherInputs) GTEST_SKIP() << "this build of the tool reads no other inputs";
    const std::uint32_t width = 10, height = 4, tileWidth = 3, tileLength = 2;
    const std::uint32_t tiles = ((width + tileWidth - 1) / tileWidth) * ((height + tileLength - 1) / tileLength);
    const std::uint32_t tileBytes = tileLength;  // one byte holds a 3-pixel row
    TiffBuilder tiff;
    std::vector<std::uint32_t> offsets, counts;
    for (std::uint32_t i = 0; i < tiles; ++i) {
        offsets.push_back(tiff.append(std::vector<std::uint8_t>(tileBytes, 0xAA)));
        counts.push_back(tileBytes);
    }
    tiff.entryShorts(256, {width});
    tiff.entryShorts(257, {height});
    tiff.entryShorts(258, {1});
    tiff.entryShorts(259, {1});
    tiff.entryShorts(262, {1});
    tiff.entryShorts(277, {1});
    tiff.entryShorts(322, {tileWidth});
    tiff.entryShorts(323, {tileLength});
    tiff.entryLongs(324, offsets);
    tiff.entryLongs(325, counts);
    tavin::test::writeFile(in("narrow-tiles.tif"), tiff.build());

    const ToolRun result = run({in("narrow-tiles.tif"), out("x.jpg")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "tavin-convert: " + in("narrow-tiles.tif") +
                              ": stored in tiles 3 pixels wide, whose rows do not start on whole bytes; not converted "
                              "(status 3)\n");
    EXPECT_FALSE(tavin::test::fileExists(out("x.jpg")));
    expectNothingLeftBehind(out(""));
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

// -f puts a file in place that keeps the replaced one's permissions, and its
// owner and group where the user may give them: a private scan stays
// private.
TEST_F(ConvertTool, ForceKeepsTheReplacedFilesModeOwnerAndGroup) {
    const std::string input = writeTiff("scan.tif", 12, 9);
    const passwd* nobody = ::getpwnam("nobody");
    struct Case {
        mode_t mode;
        // Owned by the second account, nobody, and its group.
        bool otherAccount;
    };
    const Case cases[] = {{0600, false}, {0000, false}, {0604, false}, {0640, true}};
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.otherAccount ? " nobody" : ""));
        if (c.otherAccount && (::geteuid() != 0 || nobody == nullptr)) {
            skipped = "the file of a second account (nobody) needs root to make and to keep";
            continue;
        }
        const std::string output = out("scan.jpg");
        tavin::test::writeFile(output, {'o', 'l', 'd'});
        const uid_t owner = c.otherAccount ? nobody->pw_uid : ::geteuid();
        const gid_t group = c.otherAccount ? nobody->pw_gid : ::getegid();
        ASSERT_EQ(::chown(output.c_str(), owner, group), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(output.c_str(), c.mode), 0);

        const ToolRun result = run({"-f", input, output});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        struct stat info {};
        ASSERT_EQ(::lstat(output.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_uid, owner);
        EXPECT_EQ(info.st_gid, group);
        ASSERT_EQ(::chmod(output.c_str(), 0600), 0);
        EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(output)));
        ASSERT_EQ(::unlink(output.c_str()), 0);
        expectNothingLeftBehind(out(""));
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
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
    EXPECT_NE(result.err.find(in("b.tif") + ": " + kNotAnImage), std::string::npos) << result.err;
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


// New outputs get what any new file of the user gets, the umask applied by
// the kernel. The process umask never changes while jobs run side by side:
// a change would reach the files other jobs are creating at that moment.
// (ASan in the tool insists on being the first library loaded unless told
// that a preloaded one may come first.)
TEST_F(ConvertTool, OutputsTakeTheUmaskWhileJobsRunSideBySide) {
    std::vector<std::string> args{"-j", "4", "-o", out("")};
    for (int i = 0; i < 16; ++i) args.push_back(writeTiff("scan" + std::to_string(i) + ".tif", 24, 16));
    const std::string log = scratch.file("umask.log");
    environment = {"LD_PRELOAD=" TAVIN_UMASK_WATCH, "TAVIN_UMASK_LOG=" + log, asanOptionsWith("verify_asan_link_order=0")};
    // Not the usual 022, so that a mode computed by the tool rather than the
    // kernel shows.
    const mode_t usual = ::umask(027);
    const ToolRun result = run(args);
    ::umask(usual);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(readText(log), "watching\n") << "umask() called while jobs ran";
    for (int i = 0; i < 16; ++i) {
        const std::string name = out("scan" + std::to_string(i) + ".jpg");
        struct stat info {};
        ASSERT_EQ(::stat(name.c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 07777, 0640u) << name;
    }
    expectNothingLeftBehind(out(""));
}

// Started with standard streams closed (as cron, a service manager or a
// careless script may), the tool never lets a file it opens take one of
// their numbers: no message ends up in an output.
TEST_F(ConvertTool, ClosedStandardStreamsNeverReceiveAFile) {
    std::vector<std::string> inputs;
    std::vector<std::string> converted;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "scan" + std::to_string(i);
        if (i % 4 == 3) {
            tavin::test::writeFile(in(name + ".tif"), {'n', 'o', 'p', 'e'});
        } else {
            writeTiff(name + ".tif", 24, 16);
            converted.push_back(name + ".jpg");
        }
        inputs.push_back(in(name + ".tif"));
    }
    std::sort(converted.begin(), converted.end());
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 1, 2}}) {
        const bool errorOpen = std::find(closed.begin(), closed.end(), 2) == closed.end();
        SCOPED_TRACE(std::to_string(closed.size()) + " closed, standard error " + (errorOpen ? "open" : "closed"));
        for (const std::string& name : listDirectory(out(""))) ::unlink(out(name).c_str());
        std::vector<std::string> args{"-v", "-j", "4", "-o", out("")};
        args.insert(args.end(), inputs.begin(), inputs.end());
        Streams streams;
        streams.closed = closed;
        const ToolRun result = run(args, streams);
        EXPECT_EQ(result.exitStatus, 1) << result.err;
        ASSERT_EQ(listDirectory(out("")), converted);
        for (const std::string& name : converted) {
            const std::vector<std::uint8_t> bytes = tavin::test::readFile(out(name));
            EXPECT_TRUE(isCompleteExifJpeg(bytes)) << name;
            const std::string text(bytes.begin(), bytes.end());
            EXPECT_EQ(text.find("tavin-convert: "), std::string::npos) << name << " holds a message";
        }
        if (errorOpen) {
            EXPECT_EQ(lineCount(result.err), 3 + 9 + 2) << result.err;
            EXPECT_NE(result.err.find("tavin-convert: 9 converted, 3 failed\n"), std::string::npos) << result.err;
        }
        expectNothingLeftBehind(out(""));
    }
}

// --threads sets each conversion's main-image threads; conversions side by
// side get one each unless it says otherwise. The bytes never change.
TEST_F(ConvertTool, ThreadsPerConversion) {
    // Wide enough for several of the library's bands, so workers share it.
    writeTiff("a.tif", 1000, 400, {true, 8});
    writeTiff("b.tif", 1000, 400, {true, 8});
    ASSERT_EQ(run({"--threads", "1", in("a.tif"), out("reference.jpg")}).exitStatus, 0);
    const std::vector<std::uint8_t> reference = withoutDates(tavin::test::readFile(out("reference.jpg")));
    struct Case {
        std::vector<std::string> options;
        bool batch;
        std::string reported;  // what follows "N job(s)" in the -v line
    };
    const Case cases[] = {
        {{"--threads", "3"}, false, "1 job(s), 3 main-image thread(s) each"},
        {{}, false, "1 job(s)\n"},
        {{"-j", "2"}, true, "2 job(s), 1 main-image thread(s) each"},
        {{"-j", "2", "--threads", "4"}, true, "2 job(s), 4 main-image thread(s) each"},
        {{"-j", "1"}, true, "1 job(s)\n"},
    };
    int runNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        const std::string dir = out("run" + std::to_string(runNumber++));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        std::vector<std::string> args{"-v"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::vector<std::string> outputs;
        if (c.batch) {
            args.insert(args.end(), {"-o", dir, in("a.tif"), in("b.tif")});
            outputs = {dir + "/a.jpg", dir + "/b.jpg"};
        } else {
            args.insert(args.end(), {in("a.tif"), dir + "/a.jpg"});
            outputs = {dir + "/a.jpg"};
        }
        const ToolRun result = run(args);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_NE(result.err.find(", " + c.reported), std::string::npos) << result.err;
        EXPECT_EQ(withoutDates(tavin::test::readFile(outputs.front())), reference);
    }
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

// Into a log the progress line comes at most once a second, however many
// conversions end at once, and its time left is read in seconds under a
// minute, never as 0:00.
TEST_F(ConvertTool, ProgressLineIntoALogAtMostOnceASecond) {
    std::vector<std::string> args = {"--progress", "-j", "4", "-o", out("")};
    for (int i = 0; i < 24; ++i) args.push_back(writeTiff("p" + std::to_string(i) + ".tif", 300, 200));
    const auto start = std::chrono::steady_clock::now();
    const ToolRun result = run(args);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    std::istringstream lines(result.err);
    std::string line;
    int progressLines = 0;
    const std::regex timeLeft(R"(, (\d+) s left$|, (\d+):\d\d left$|, time left unknown$)");
    while (std::getline(lines, line)) {
        if (line.rfind("[", 0) != 0) continue;
        ++progressLines;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, timeLeft)) << line;
        if (match[2].matched) {
            EXPECT_GE(std::stoi(match[2].str()), 1) << line;
        }
    }
    EXPECT_GE(progressLines, 1) << result.err;
    EXPECT_LE(progressLines, 1 + static_cast<int>(took.count())) << result.err;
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
        // No thread can be started: the calling thread converts, and takes
        // the signal as a handler.
        bool noThreads;
    };
    std::string skipped;
    for (const Case& c : {Case{SIGINT, 130, "SIGINT", false}, Case{SIGTERM, 143, "SIGTERM", false},
                          Case{SIGINT, 130, "SIGINT", true}}) {
        SCOPED_TRACE(c.name + (c.noThreads ? ", no threads" : ""));
        for (const std::string& name : listDirectory(out(""))) ::unlink(out(name).c_str());
        limits = {};
        if (c.noThreads) {
            if (!runAsAnAccountOfItsOwn({workDir, out(""), tmpdir}, &skipped)) continue;
            limits.resource = RLIMIT_NPROC;
            limits.value = 1;
        }
        std::vector<std::string> args{"-j", "2", "-w", workDir, "-o", out("")};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const pid_t pid = start(args);
        // Wait for the first output, so conversions are under way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (outputsIn(out("")).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(::kill(pid, c.signalNumber), 0);
        const ToolRun result = finish(pid);

        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
        const std::vector<std::string> names = outputsIn(out(""));
        const std::size_t outputs = names.size();
        for (const std::string& name : names) {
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
    if (!skipped.empty()) GTEST_SKIP() << "the case without threads: " << skipped;
}

// A second signal ends a batch at once even when every worker waits on a
// full standard error that nobody reads: the way out takes no lock a worker
// holds and writes nothing that could wait.
TEST_F(ConvertTool, SecondSignalEndsABatchWhoseMessagesCannotBeWritten) {
    std::vector<std::string> args{"-j", "3", "-o", out("")};
    for (int i = 0; i < 60; ++i) {
        const std::string name = in("scan" + std::to_string(i) + ".tif");
        if (i % 2 == 0) {
            tavin::test::writeFile(name, {'n', 'o', 'p', 'e'});
        } else {
            writeTiff("scan" + std::to_string(i) + ".tif", 300, 200);
        }
        args.push_back(name);
    }
    Streams streams;
    streams.error = scratch.file("errors");
    const Descriptor pipe(fillPipe(streams.error));
    ASSERT_GE(pipe.fd, 0) << std::strerror(errno);
    const pid_t pid = start(args, streams);
    // Workers meet a refused input at once and wait on its line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(pid, SIGINT);
    }
    const bool ended = std::chrono::steady_clock::now() < deadline;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "still running after the second signal";
    EXPECT_EQ(collected(true, status).exitStatus, 130);
    for (const std::string& name : outputsIn(out(""))) {
        EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(out(name)))) << name;
    }
    expectNothingLeftBehind(out(""));
}

// Threads that cannot be created (a limit on the processes of the account)
// leave the work to those that could start, down to the calling thread
// alone: no abort, the same outputs, nothing left behind.
TEST_F(ConvertTool, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
    std::vector<std::string> inputs;
    // Wide enough for the library to want main-image threads of its own.
    for (int i = 0; i < 6; ++i) inputs.push_back(writeTiff("scan" + std::to_string(i) + ".tif", 1000, 300, {true, 8}));
    ASSERT_EQ(::mkdir(out("reference").c_str(), 0755), 0);
    std::vector<std::string> referenceArgs{"-o", out("reference")};
    referenceArgs.insert(referenceArgs.end(), inputs.begin(), inputs.end());
    ASSERT_EQ(run(referenceArgs).exitStatus, 0);
    std::string why;
    if (!runAsAnAccountOfItsOwn({out(""), tmpdir}, &why)) GTEST_SKIP() << why;
    struct Case {
        std::vector<std::string> args;
        Streams streams;
        std::vector<std::string> outputs;
    };
    std::vector<std::string> batch{"-j", "4", "--threads", "4", "-o", out("")};
    batch.insert(batch.end(), inputs.begin(), inputs.end());
    std::vector<std::string> batchOutputs;
    for (int i = 0; i < 6; ++i) batchOutputs.push_back("scan" + std::to_string(i) + ".jpg");
    const std::vector<Case> cases = {
        {{"--threads", "4", inputs[0], out("scan0.jpg")}, Streams{}, {"scan0.jpg"}},
        {{"-", out("scan0.jpg")}, inputFrom(inputs[0]), {"scan0.jpg"}},
        {batch, Streams{}, batchOutputs},
    };
    // The account's process count starts at one, the tool itself.
    for (const rlim_t processes : {rlim_t{1}, rlim_t{2}, rlim_t{3}, rlim_t{6}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(processes) + " process(es): " + c.args.front());
            for (const std::string& name : outputsIn(out(""))) {
                if (name != "reference") ::unlink(out(name).c_str());
            }
            limits.resource = RLIMIT_NPROC;
            limits.value = processes;
            const ToolRun result = finishWithin(start(c.args, c.streams), std::chrono::seconds(60));
            ASSERT_FALSE(result.timedOut);
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_EQ(result.err.find("terminate"), std::string::npos) << result.err;
            for (const std::string& name : c.outputs) {
                EXPECT_EQ(withoutDates(tavin::test::readFile(out(name))),
                          withoutDates(tavin::test::readFile(out("reference/" + name))))
                    << name;
            }
            expectNothingLeftBehind(out(""));
        }
    }
}

// Out of descriptors, a conversion that fails names the cause, and the
// staging directories go by the names the tool put in them, although no
// descriptor is left to list them.
TEST_F(ConvertTool, OutOfDescriptorsNamesTheCauseAndLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    // Their runtime makes pipes to check memory, and reports a false error
    // when the limit leaves it none.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    // Large enough for conversions to overlap, and so to need more
    // descriptors at once than the limit leaves.
    writeTiff("scan.tif", 800, 600);
    struct Case {
        rlim_t descriptors;
        std::string jobs;
        int inputs;
        // Every conversion fails: too few descriptors for a single one.
        bool noneConverts;
    };
    for (const Case& c : {Case{4, "1", 3, true}, Case{32, "64", 200, false}}) {
        SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors, -j " + c.jobs);
        for (const std::string& name : listDirectory(out(""))) ::unlink(out(name).c_str());
        std::vector<std::string> args{"-j", c.jobs, "-o", out("")};
        for (int i = 0; i < c.inputs; ++i) {
            const std::string name = in("copy" + std::to_string(i) + ".tif");
            ::unlink(name.c_str());
            ASSERT_EQ(::link(in("scan.tif").c_str(), name.c_str()), 0);
            args.push_back(name);
        }
        limits.resource = RLIMIT_NOFILE;
        limits.value = c.descriptors;
        const ToolRun result = finishWithin(start(args), std::chrono::seconds(120));
        ASSERT_FALSE(result.timedOut);
        const std::vector<std::string> outputs = outputsIn(out(""));
        for (const std::string& name : outputs) {
            EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(out(name)))) << name;
        }
        const std::size_t failed = static_cast<std::size_t>(c.inputs) - outputs.size();
        EXPECT_EQ(result.exitStatus, 1) << result.err;
        EXPECT_GT(failed, 0u) << "the limit was never met";
        if (c.noneConverts) {
            EXPECT_TRUE(outputs.empty());
        }
        const std::string summary = "tavin-convert: " + std::to_string(outputs.size()) + " converted, " +
                                    std::to_string(failed) + " failed\n";
        EXPECT_NE(result.err.find(summary), std::string::npos) << result.err;
        EXPECT_EQ(lineCount(result.err), static_cast<int>(failed) + 1) << result.err;
        std::size_t from = 0;
        while (from < result.err.size()) {
            const std::size_t end = result.err.find('\n', from);
            const std::string line = result.err.substr(from, end - from);
            from = end == std::string::npos ? result.err.size() : end + 1;
            if (line + "\n" == summary) continue;
            EXPECT_NE(line.find(": Too many open files"), std::string::npos) << line;
        }
        expectNothingLeftBehind(out(""));
    }
}

// The kind of file at path, without following a link.
mode_t fileType(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

// A Unix socket left in the file system at path.
bool makeSocket(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound =
        socketFd >= 0 && ::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (socketFd >= 0) ::close(socketFd);
    return bound;
}

// The output refused in both forms, with and without -f, before any work;
// it and the input stay as they were.
void ConvertTool::expectOutputRefused(const std::string& input, const std::string& output, const std::string& reason,
                                      const Streams& streams) {
    const std::string inputFile = input == "-" ? streams.input : input;
    const std::vector<std::uint8_t> inputBytes = tavin::test::readFile(inputFile);
    const mode_t type = fileType(output);
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "with -f" : "without -f");
        std::vector<std::string> args;
        if (force) args.emplace_back("-f");
        args.push_back(input);
        args.push_back(output);
        ToolRun result = run(args, streams);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "tavin-convert: " + output + ": " + reason + "\n");
        EXPECT_EQ(tavin::test::readFile(inputFile), inputBytes);
        EXPECT_EQ(fileType(output), type);
        EXPECT_TRUE(listDirectory(tmpdir).empty()) << "work was done";
        expectNothingLeftBehind(parentOf(output));
    }
}

// An output that is an input under another name, or that is not a regular
// file, is refused even with -f; a symbolic link to another file is still
// replaced with -f.
TEST_F(ConvertTool, NeverReplacesAnInputOrASpecialFile) {
    const std::string input = writeTiff("scan.tif", 12, 9);
    ASSERT_EQ(::link(input.c_str(), out("hard.jpg").c_str()), 0);
    ASSERT_EQ(::symlink(input.c_str(), out("soft.jpg").c_str()), 0);
    ASSERT_EQ(::mkfifo(out("fifo.jpg").c_str(), 0600), 0);
    const std::string sameFile = "the same file as the input " + input + "; not replaced";
    struct Case {
        std::string output;
        std::string reason;
    };
    std::vector<Case> cases = {
        {input, sameFile},
        {scratch.file("in/../in/./scan.tif"), sameFile},
        {out("hard.jpg"), sameFile},
        {out("soft.jpg"), sameFile},
        {out("fifo.jpg"), "a FIFO, not a regular file; not replaced"},
    };
    if (makeSocket(out("socket.jpg"))) {
        cases.push_back({out("socket.jpg"), "a socket, not a regular file; not replaced"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        expectOutputRefused(input, c.output, c.reason);
        // Standard input is compared with the output as a named input is.
        expectOutputRefused("-", c.output,
                            c.reason == sameFile ? "the same file as the input standard input; not replaced" : c.reason,
                            inputFrom(input));
    }

    // Standard output appending to the input would change it as well.
    const std::vector<std::uint8_t> inputBytes = tavin::test::readFile(input);
    struct Appending {
        std::string source;
        std::string shown;
    };
    for (const Appending& c : {Appending{input, input}, Appending{"-", "standard input"}}) {
        SCOPED_TRACE(c.shown);
        Streams streams = outputTo(input, O_WRONLY | O_APPEND);
        streams.input = input;
        const ToolRun appended = run({c.source, "-"}, streams);
        EXPECT_EQ(appended.exitStatus, 1);
        EXPECT_EQ(appended.err,
                  "tavin-convert: standard output: the same file as the input " + c.shown + "; not written\n");
        EXPECT_EQ(tavin::test::readFile(input), inputBytes);
    }

    // A link to another file is replaced, the file it points to is not.
    const std::vector<std::uint8_t> other{'o', 't', 'h', 'e', 'r'};
    tavin::test::writeFile(scratch.file("other.jpg"), other);
    ASSERT_EQ(::symlink(scratch.file("other.jpg").c_str(), out("link.jpg").c_str()), 0);
    const ToolRun replaced = run({"-f", input, out("link.jpg")});
    EXPECT_EQ(replaced.exitStatus, 0) << replaced.err;
    EXPECT_EQ(fileType(out("link.jpg")), static_cast<mode_t>(S_IFREG));
    EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(out("link.jpg"))));
    EXPECT_EQ(tavin::test::readFile(scratch.file("other.jpg")), other);
}

// In a batch each refused output gets its line and the other inputs are
// still converted.
TEST_F(ConvertTool, BatchRefusesDestroyingOutputsAndConvertsTheRest) {
    writeTiff("good.tif", 10, 7);
    writeTiff("dir.tif", 10, 7);
    writeTiff("fifo.tif", 10, 7);
    // A TIFF whose batch output name is its own name.
    tavin::test::writeFile(out("own.jpg"), tavin::test::makeRgbTiff(RgbImage::pattern(10, 7)));
    const std::vector<std::uint8_t> ownBytes = tavin::test::readFile(out("own.jpg"));
    ASSERT_EQ(::mkdir(out("dir.jpg").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(out("fifo.jpg").c_str(), 0600), 0);

    const ToolRun result =
        run({"-f", "-o", out(""), in("good.tif"), in("dir.tif"), in("fifo.tif"), out("own.jpg")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "tavin-convert: " + out("dir.jpg") + ": a directory, not a regular file; not replaced\n" +
                              "tavin-convert: " + out("fifo.jpg") + ": a FIFO, not a regular file; not replaced\n" +
                              "tavin-convert: " + out("own.jpg") + ": the same file as the input " + out("own.jpg") +
                              "; not replaced\n" + "tavin-convert: 1 converted, 3 failed\n");
    EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(out("good.jpg"))));
    EXPECT_EQ(tavin::test::readFile(out("own.jpg")), ownBytes);
    EXPECT_EQ(fileType(out("dir.jpg")), static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(fileType(out("fifo.jpg")), static_cast<mode_t>(S_IFIFO));
    expectNothingLeftBehind(out(""));
}

// Inputs that are not regular files are refused by name, without opening
// them: a FIFO with no writer must not block the tool.
TEST_F(ConvertTool, RefusesInputsThatAreNotRegularFilesWithoutBlocking) {
    writeTiff("good.tif", 10, 7);
    ASSERT_EQ(::mkfifo(in("fifo.tif").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(in("dir.tif").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(in("fifo.tif").c_str(), in("link.tif").c_str()), 0);

    ToolRun result = finishWithin(start({in("fifo.tif"), out("a.jpg")}), std::chrono::seconds(20));
    ASSERT_FALSE(result.timedOut) << "blocked on the FIFO";
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "tavin-convert: " + in("fifo.tif") + ": a FIFO, not a regular file; not read\n");

    struct Case {
        std::string input;
        std::string kind;
    };
    std::vector<Case> cases = {{in("fifo.tif"), "a FIFO"}, {in("dir.tif"), "a directory"}, {in("link.tif"), "a FIFO"}};
    if (makeSocket(in("socket.tif"))) cases.push_back({in("socket.tif"), "a socket"});
    std::vector<std::string> args{"-o", out(""), in("good.tif")};
    std::string expected;
    for (const Case& c : cases) {
        args.push_back(c.input);
        expected += "tavin-convert: " + c.input + ": " + c.kind + ", not a regular file; not read\n";
    }
    result = finishWithin(start(args), std::chrono::seconds(20));
    ASSERT_FALSE(result.timedOut) << "blocked on a special file";
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, expected + "tavin-convert: 1 converted, " + std::to_string(cases.size()) + " failed\n");
    EXPECT_EQ(listDirectory(out("")), std::vector<std::string>{"good.jpg"});
    expectNothingLeftBehind(out(""));
}

// A device node, made here and never under /dev, is neither read nor
// replaced.
TEST_F(ConvertTool, DeviceNodesAreNeitherReadNorReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node (mknod) needs root";
    const std::string input = writeTiff("scan.tif", 12, 9);
    // The numbers of the null device.
    ASSERT_EQ(::mknod(out("null.jpg").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
    expectOutputRefused(input, out("null.jpg"), "a character device, not a regular file; not replaced");

    const ToolRun result = finishWithin(start({out("null.jpg"), out("a.jpg")}), std::chrono::seconds(20));
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "tavin-convert: " + out("null.jpg") + ": a character device, not a regular file; not read\n");
}

// A multi-page TIFF gives its first image, whether the library takes it as
// it is or the tool copies it, and -v says that there were more.
TEST_F(ConvertTool, ConvertsTheFirstImageOfAMultiPageTiff) {
    if (!kReadsOtherInputs) GTEST_SKIP() << "this build of the tool reads no other inputs";
    if (::access("/usr/bin/tiffcp", X_OK) != 0) GTEST_SKIP() << "tiffcp (Debian's libtiff-tools) is not installed";
    const std::string first = writeTiff("first.tif", 20, 10);
    const std::string second = writeTiff("second.tif", 8, 6);
    for (const std::string compression : {"none", "lzw"}) {
        SCOPED_TRACE(compression);
        const std::string pages = in("pages-" + compression + ".tif");
        const ToolRun made = finish(startProgram(
            "/bin/sh", {"-c", "tiffcp -c " + compression + " '" + first + "' '" + second + "' '" + pages + "'"}, {}));
        ASSERT_EQ(made.exitStatus, 0) << made.err;
        const ToolRun result = run({"-v", pages, out("pages.jpg")});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_NE(result.err.find(pages + " -> " + out("pages.jpg") + " ("), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(" bytes; the first of 2 images)\n"), std::string::npos) << result.err;
        EXPECT_EQ(mainImageSize(tavin::test::readFile(out("pages.jpg"))), "20 x 10");
        ::unlink(out("pages.jpg").c_str());
        expectNothingLeftBehind(out(""));
    }
}

// - reads the TIFF from standard input and writes the JPEG to standard
// output: the same bytes as the file form, dates aside.
TEST_F(ConvertTool, StandardInputAndOutputGiveTheFileFormsBytes) {
    const std::string input = writeTiff("scan.tif", 45, 29, {true, 6});
    ASSERT_EQ(run({input, out("file.jpg")}).exitStatus, 0);
    const std::vector<std::uint8_t> expected = withoutDates(tavin::test::readFile(out("file.jpg")));
    struct Case {
        std::vector<std::string> files;
        Streams streams;
        std::string written;
        std::string report;
    };
    const std::vector<Case> cases = {
        {{"-", out("in.jpg")}, inputFrom(input), out("in.jpg"), "standard input -> " + out("in.jpg")},
        {{input, "-"}, outputTo(scratch.file("piped.jpg")), scratch.file("piped.jpg"), input + " -> standard output"},
        {{"-", "-"},
         {input, scratch.file("both.jpg"), O_WRONLY | O_CREAT | O_TRUNC, {}, {}},
         scratch.file("both.jpg"),
         "standard input -> standard output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        std::vector<std::string> args{"-v"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const ToolRun result = run(args, c.streams);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(withoutDates(tavin::test::readFile(c.written)), expected);
        EXPECT_NE(result.err.find(c.report + " ("), std::string::npos) << result.err;
        expectNothingLeftBehind(out(""));
    }

    // A failed conversion writes nothing to standard output.
    tavin::test::writeFile(in("text.tif"), {'n', 'o', 'p', 'e'});
    const ToolRun failed = run({"-", "-"}, inputFrom(in("text.tif")));
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err.rfind("tavin-convert: standard input: " + kNotAnImage, 0), 0u) << failed.err;
    EXPECT_EQ(lineCount(failed.err), 1) << failed.err;
    expectNothingLeftBehind(out(""));
}

// Standard input that is not a TIFF is refused as soon as its header has
// arrived, in the words a file of the same bytes gets: neither a stream
// that trickles nor one that never ends is waited for.
TEST_F(ConvertTool, StandardInputThatIsNotATiffIsRefusedAtItsHeader) {
    const std::string text = "not an image at all, and it goes on and on";
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::size_t piece;
        std::chrono::milliseconds interval;
        // What the copy holds when it is refused: the header alone when it
        // trickles in, all that came at once otherwise.
        std::size_t copied;
    };
    const std::vector<Case> cases = {
        // Thirty seconds of zeros, one byte every 30 ms.
        {"zeros trickling", std::vector<std::uint8_t>(1000, 0), 1, std::chrono::milliseconds(30), 8},
        {"text, then a stream that stays open", {text.begin(), text.end()}, text.size(),
         std::chrono::milliseconds(1), text.size()},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavin::test::writeFile(in("header.tif"), {c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.copied)});
        const ToolRun named = run({in("header.tif"), out("named.jpg")});
        ASSERT_EQ(named.exitStatus, 1);
        const std::string fifo = scratch.file("pipe" + std::to_string(number++));
        const PipeFeeder feeder(fifo, c.bytes, c.piece, c.interval, false);
        const ToolRun result = finishWithin(start({"-", out("piped.jpg")}, inputFrom(fifo)), std::chrono::seconds(10));
        ASSERT_FALSE(result.timedOut) << "waited for the rest of standard input";
        EXPECT_EQ(result.exitStatus, 1);
        const std::string namedPrefix = "tavin-convert: " + in("header.tif") + ": ";
        ASSERT_EQ(named.err.rfind(namedPrefix, 0), 0u) << named.err;
        EXPECT_EQ(result.err, "tavin-convert: standard input: " + named.err.substr(namedPrefix.size()));
        EXPECT_TRUE(outputsIn(out("")).empty());
        expectNothingLeftBehind(out(""));
    }
}

// The first signal while standard input is being copied ends the copy at
// once: the run ends as a first signal ends it, with nothing converted and
// nothing left, whether the stream would have gone on for ever or ended
// slowly.
TEST_F(ConvertTool, FirstSignalEndsTheCopyOfStandardInput) {
    const std::vector<std::uint8_t> tiff = tavin::test::makeRgbTiff(RgbImage::pattern(60, 40));
    const std::vector<std::uint8_t> firstHalf(tiff.begin(), tiff.begin() + static_cast<std::ptrdiff_t>(tiff.size() / 2));
    const std::string workDir = scratch.file("work");
    ASSERT_EQ(::mkdir(workDir.c_str(), 0700), 0);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool endsAfter;
        int signalNumber;
        int exitStatus;
        std::string signalName;
    };
    // The slow stream would take about 25 s: 32 bytes every 100 ms.
    const std::vector<Case> cases = {
        {"endless", firstHalf, false, SIGINT, 130, "SIGINT"},
        {"slow and finite", tiff, true, SIGINT, 130, "SIGINT"},
        {"slow and finite", tiff, true, SIGTERM, 143, "SIGTERM"},
        {"endless", firstHalf, false, SIGHUP, 129, "SIGHUP"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ", " + c.signalName);
        const std::string fifo = scratch.file("pipe" + std::to_string(number++));
        const PipeFeeder feeder(fifo, c.bytes, c.endsAfter ? 32 : c.bytes.size(), std::chrono::milliseconds(100),
                                c.endsAfter);
        const pid_t pid = start({"-w", workDir, "-", out("piped.jpg")}, inputFrom(fifo));
        // Signalled once the copy has its header.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool copying = false;
        while (!copying && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& runDir : listDirectory(workDir)) {
                struct stat info {};
                copying = copying || (::stat((workDir + "/" + runDir + "/in.tif").c_str(), &info) == 0 &&
                                      info.st_size >= 8);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(copying) << "the copy did not start";
        ASSERT_EQ(::kill(pid, c.signalNumber), 0);
        const ToolRun result = finishWithin(pid, std::chrono::seconds(8));
        ASSERT_FALSE(result.timedOut) << "the copy went on after the signal";
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
        EXPECT_EQ(result.err,
                  "tavin-convert: interrupted by " + c.signalName + ": 0 converted, 0 failed, 1 not started\n");
        EXPECT_TRUE(outputsIn(out("")).empty());
        EXPECT_TRUE(listDirectory(workDir).empty()) << "left: " << listDirectory(workDir).front();
        expectNothingLeftBehind(out(""));
    }
}

// A JPEG is never written to a terminal, nor a TIFF awaited from one.
TEST_F(ConvertTool, RefusesATerminalAsAStandardStream) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string terminalName = ::ptsname(terminal);
    const std::string input = writeTiff("scan.tif", 8, 6);
    struct Case {
        std::vector<std::string> files;
        Streams streams;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{input, "-"}, outputTo(terminalName, O_WRONLY), "standard output is a terminal"},
        {{"-", out("a.jpg")}, inputFrom(terminalName), "standard input is a terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun result = finishWithin(start(c.files, c.streams), std::chrono::seconds(20));
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_TRUE(listDirectory(tmpdir).empty());
        EXPECT_TRUE(listDirectory(out("")).empty());
    }
    ::close(terminal);
}

// SANE's scanimage writes to a pipe, in its default PNM (the test device's
// default mode is Gray), as TIFF or as PNG: each pipeline gives what the
// same scan gives as a file.
TEST_F(ConvertTool, ConvertsScanimageOutputFromAPipe) {
    const std::string scanimage = "/usr/bin/scanimage";
    if (::access(scanimage.c_str(), X_OK) != 0) GTEST_SKIP() << "scanimage (Debian's sane-utils) is not installed";
    // SANE's test backend: a fixed picture, no scanner needed.
    std::vector<std::string> formats{" --format=tiff --mode Color"};
    if (kReadsOtherInputs) formats.insert(formats.end(), {"", " --format=png --mode Color --depth 16"});
    for (const std::string& options : formats) {
        SCOPED_TRACE("scanimage" + options);
        const std::string scan = scanimage + " -d test" + options;
        // SANE's test device now and then deadlocks under load: a scan
        // that hangs is ended and made again.
        const std::string scanStatus = scratch.file("scan-status");
        const auto shell = [&](const std::string& tail) {
            ToolRun attempt;
            for (int tries = 0; tries < 3; ++tries) {
                attempt = finish(startProgram(
                    "/bin/sh", {"-c", "{ timeout 60 " + scan + " 2>/dev/null; echo $? > '" + scanStatus + "'; }" + tail},
                    {}));
                if (readText(scanStatus) != "124\n") break;
            }
            return attempt;
        };
        ToolRun result = shell(" > '" + in("scan") + "'");
        ASSERT_EQ(readText(scanStatus), "0\n");
        // -f: a scan that hung only after its last row was converted by
        // the try before.
        result = shell(" | '" + std::string(TAVIN_CONVERT_BINARY) + "' -f - '" + out("piped.jpg") + "'");
        ASSERT_EQ(readText(scanStatus), "0\n");
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        result = run({in("scan"), out("file.jpg")});
        ASSERT_EQ(result.exitStatus, 0) << result.err;

        const std::vector<std::uint8_t> piped = tavin::test::readFile(out("piped.jpg"));
        EXPECT_EQ(withoutDates(piped), withoutDates(tavin::test::readFile(out("file.jpg"))));
        // The test device's picture at its default resolution.
        EXPECT_EQ(mainImageSize(piped), "157 x 196");
        ::unlink(out("piped.jpg").c_str());
        ::unlink(out("file.jpg").c_str());
        expectNothingLeftBehind(out(""));
    }
}

// A second signal ends the run at once, even during a long conversion:
// nothing of it remains and the status names the second signal.
TEST_F(ConvertTool, SecondSignalEndsTheRunAtOnce) {
    // 1.2 GB of pixels, all in a hole of a sparse file: seconds of work,
    // no disk.
    const std::uint32_t side = 20000;
    TiffBuilder tiff;
    const std::uint32_t pixelOffset = 1u << 16;
    const std::uint32_t pixelBytes = side * side * 3;
    tiff.entryLongs(256, {side});
    tiff.entryLongs(257, {side});
    tiff.entryShorts(258, {8, 8, 8});
    tiff.entryShorts(259, {1});
    tiff.entryShorts(262, {2});
    tiff.entryLongs(273, {pixelOffset});
    tiff.entryShorts(277, {3});
    tiff.entryLongs(278, {side});
    tiff.entryLongs(279, {pixelBytes});
    const std::string input = in("large.tif");
    tavin::test::writeFile(input, tiff.build());
    ASSERT_EQ(::truncate(input.c_str(), static_cast<off_t>(pixelOffset) + pixelBytes), 0) << std::strerror(errno);
    const std::string workDir = scratch.file("work");
    ASSERT_EQ(::mkdir(workDir.c_str(), 0700), 0);

    struct Case {
        int first;
        int second;
        int exitStatus;
        std::string secondName;
        // Standard error a full pipe that nobody reads: the last line is
        // dropped rather than waited for.
        bool fullErrorPipe;
        // No thread can be started: the signals come as handlers on the
        // thread that converts, inside the library's calls.
        bool noThreads;
    };
    const Case cases[] = {
        {SIGTERM, SIGINT, 130, "SIGINT", false, false},  {SIGINT, SIGINT, 130, "SIGINT", false, false},
        {SIGTERM, SIGTERM, 143, "SIGTERM", false, false}, {SIGINT, SIGTERM, 143, "SIGTERM", true, false},
        {SIGTERM, SIGINT, 130, "SIGINT", false, true},    {SIGINT, SIGINT, 130, "SIGINT", true, true},
    };
    std::string skipped;
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondName + (c.fullErrorPipe ? ", full error pipe" : "") + (c.noThreads ? ", no threads" : ""));
        limits = {};
        if (c.noThreads) {
            if (!runAsAnAccountOfItsOwn({workDir, out(""), tmpdir}, &skipped)) continue;
            limits.resource = RLIMIT_NPROC;
            limits.value = 1;
        }
        Streams streams;
        const Descriptor pipe(c.fullErrorPipe ? fillPipe(scratch.file("errors" + std::to_string(number++))) : -1);
        if (c.fullErrorPipe) {
            ASSERT_GE(pipe.fd, 0) << std::strerror(errno);
            streams.error = scratch.file("errors" + std::to_string(number - 1));
        }
        const pid_t pid = start({"-w", workDir, input, out("large.jpg")}, streams);
        // Under way once the library has begun its temporary main image.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool running = false;
        while (!running && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& run : listDirectory(workDir)) {
                running = running || !listDirectory(workDir + "/" + run + "/0").empty();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(running) << "the conversion did not start";
        ASSERT_EQ(::kill(pid, c.first), 0);
        // Two equal signals pending at once count as one, so the second is
        // sent again until the tool has taken it.
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::kill(pid, c.second);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "still running after the second signal";
        }
        const ToolRun result = collected(true, status);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
        if (!c.fullErrorPipe) {
            EXPECT_NE(result.err.find("stopped at once by a second signal (" + c.secondName + ")"), std::string::npos)
                << result.err;
        }
        EXPECT_FALSE(tavin::test::fileExists(out("large.jpg")));
        EXPECT_TRUE(listDirectory(workDir).empty())
            << "left in the working directory: " << listDirectory(workDir).front();
        expectNothingLeftBehind(out(""));
    }
    if (!skipped.empty()) GTEST_SKIP() << "cases without threads: " << skipped;
}

// File names are shown with their control characters escaped, so every
// message stays one line.
TEST_F(ConvertTool, EscapesControlCharactersInFileNames) {
    tavin::test::writeFile(in("line\nbreak.tif"), {'n', 'o', 'p', 'e'});
    const std::string input = writeTiff("good.tif", 8, 6);
    tavin::test::writeFile(out("tab\there\x1b[31m.jpg"), {'o', 'l', 'd'});
    struct Case {
        std::vector<std::string> files;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{in("line\nbreak.tif"), out("a.jpg")}, in("line\\nbreak.tif") + ": " + kNotAnImage},
        {{input, out("tab\there\x1b[31m.jpg")}, out("tab\\there\\x1b[31m.jpg") + ": already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const ToolRun result = run(c.files);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(lineCount(result.err), 1) << result.err;
        EXPECT_EQ(result.err.rfind("tavin-convert: " + c.shown, 0), 0u) << result.err;
    }
}

// A working directory on a full volume is reported as such, for the
// library's temporary files and for a copied standard input alike.
TEST_F(ConvertTool, ReportsAFullWorkingDirectoryVolume) {
    const std::string volume = scratch.file("small");
    ASSERT_EQ(::mkdir(volume.c_str(), 0700), 0);
    std::string why;
    if (!mountSmallVolume(volume, 64 * 1024, &why)) GTEST_SKIP() << why;
    // Noise does not compress: its JPEG is far larger than the volume.
    RgbImage noise;
    noise.width = 600;
    noise.height = 400;
    noise.pixels.resize(std::size_t{noise.width} * noise.height * 3);
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : noise.pixels) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    tavin::test::writeFile(in("noise.tif"), tavin::test::makeRgbTiff(noise));
    struct Case {
        std::string input;
        Streams streams;
        std::string message;
    };
    const std::vector<Case> cases = {
        {in("noise.tif"), Streams{}, in("noise.tif") + ": no space left on the working directory's volume (status "},
        {"-", inputFrom(in("noise.tif")), "standard input: no space left on the working directory's volume\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun result = run({"-w", volume, c.input, out("noise.jpg")}, c.streams);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(lineCount(result.err), 1) << result.err;
        EXPECT_EQ(result.err.rfind("tavin-convert: " + c.message, 0), 0u) << result.err;
        EXPECT_TRUE(listDirectory(volume).empty());
        expectNothingLeftBehind(out(""));
    }
    ::umount2(volume.c_str(), MNT_DETACH);
}

// An output volume with no inode left is reported as such, whether the
// tool's staging directory or the library's file found none.
TEST_F(ConvertTool, ReportsAnOutputVolumeWithoutFreeInodes) {
    const std::string volume = scratch.file("small");
    ASSERT_EQ(::mkdir(volume.c_str(), 0700), 0);
    std::string why;
    if (!mountSmallVolume(volume, 1 << 20, &why, ",nr_inodes=16")) GTEST_SKIP() << why;
    const std::string input = writeTiff("scan.tif", 12, 9);
    // Every inode taken, then some given back.
    std::vector<std::string> fillers;
    for (int i = 0;; ++i) {
        const std::string name = volume + "/filler" + std::to_string(i);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
            break;
        }
        ::close(fd);
        fillers.push_back(name);
    }
    struct Case {
        // Inodes left: none for the staging directory, or that alone.
        std::size_t free;
        std::string message;
    };
    const Case cases[] = {
        {0, volume + "/scan.jpg: cannot create a file in '" + volume + "': its volume has no free inodes left\n"},
        {1, input + ": no file can be created on the output's volume: it has no free inodes left (status 3)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.free) + " inode(s) free");
        for (std::size_t i = 0; i < c.free; ++i) {
            ASSERT_EQ(::unlink(fillers.back().c_str()), 0);
            fillers.pop_back();
        }
        const ToolRun result = run({input, volume + "/scan.jpg"});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "tavin-convert: " + c.message);
        EXPECT_EQ(outputsIn(volume).size(), fillers.size());
        expectNothingLeftBehind(volume);
    }
    ::umount2(volume.c_str(), MNT_DETACH);
}

// The longest output directory is the one whose staged output still fits
// the library's path limit; one character more is refused before any work.
TEST_F(ConvertTool, OutputDirectoryUpToTheLongestTheLibraryLeaves) {
    const std::string input = writeTiff("scan.tif", 12, 9);
    // The library's limit less a separator, the staging directory's name
    // (".tavin-" and six characters), a separator and the staged name.
    const std::size_t longest = TAVIN_MAX_PATH - (1 + 13 + 1 + 1);
    const std::string fits = directoryOfLength(longest);
    ToolRun result = run({input, fits + "/scan.jpg"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(isCompleteExifJpeg(tavin::test::readFile(fits + "/scan.jpg")));
    expectNothingLeftBehind(fits);

    const std::string tooLong = directoryOfLength(longest + 1);
    result = run({input, tooLong + "/scan.jpg"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "tavin-convert: " + tooLong + "/scan.jpg: its directory's name is " +
                              std::to_string(longest + 1) + " characters long; at most " + std::to_string(longest) +
                              " are allowed\n");
    EXPECT_TRUE(listDirectory(tooLong).empty());
    EXPECT_TRUE(listDirectory(tmpdir).empty());
}

}  // namespace
