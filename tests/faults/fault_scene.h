// The scene of the file-system fault suites: a hooked platform, source,
// working directory and output in one scratch directory, and private mounts
// for read-only directories and small volumes.
//
// Read-only directories and small volumes need mounts when the suite runs as
// root (permissions do not stop root): the suite then moves into a mount
// namespace of its own, so nothing it mounts is seen outside the process.
// Where that is not allowed, those cases are skipped with the reason.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/context.h"
#include "support/test_support.h"
#include "tavin/tavin.h"

namespace tavin::test {

// ---- the scene -------------------------------------------------------------

// A platform that runs a hook before each file operation the conversion
// makes, naming the operation and its path, so a test can change the files
// at exactly that moment. A stream put back for reading is named by the
// temporary file of the working directory it is.
class HookedPlatform : public TestPlatform {
public:
    std::function<void(const std::string& operation, const std::string& path)> before;
    std::string workDirectory;
    // Every operation seen, as "operation path".
    mutable std::vector<std::string> seen;

    tavin::Status freeBytes(const char* directory, std::uint64_t* bytes) const override {
        hook("freeBytes", directory);
        return TestPlatform::freeBytes(directory, bytes);
    }
    std::FILE* createTemporaryFile(const char* path) const override {
        hook("createTemporaryFile", path);
        return TestPlatform::createTemporaryFile(path);
    }
    std::FILE* openForReading(const char* path) const override {
        hook("openForReading", path);
        return TestPlatform::openForReading(path);
    }
    tavin::Status findOutputTarget(const char* path, std::string* target) const override {
        hook("findOutputTarget", path);
        return TestPlatform::findOutputTarget(path, target);
    }
    bool createReplacement(const char* target, tavin::Replacement* replacement) const override {
        hook("createReplacement", target);
        return TestPlatform::createReplacement(target, replacement);
    }
    // Named by the replacement: every byte of the output written, not yet
    // flushed.
    tavin::Status commitReplacement(tavin::Replacement& replacement, const char* target) const override {
        hook("commitReplacement", replacement.name);
        return TestPlatform::commitReplacement(replacement, target);
    }
    bool rewindForReading(std::FILE* file, std::uint64_t* size) const override {
        hook("rewindForReading", temporaryFileOf(file));
        return TestPlatform::rewindForReading(file, size);
    }

private:
    void hook(const char* operation, const std::string& path) const {
        seen.push_back(std::string(operation) + " " + path);
        if (before) before(operation, path);
    }
    std::string temporaryFileOf(std::FILE* file) const {
        struct stat open;
        if (::fstat(::fileno(file), &open) != 0) return "";
        for (const char* name : {"Tavin_Temp", "Tavin_Tempt"}) {
            const std::string path = workDirectory + "/" + name;
            struct stat named;
            if (::stat(path.c_str(), &named) == 0 && named.st_ino == open.st_ino && named.st_dev == open.st_dev) {
                return path;
            }
        }
        return "";
    }
};

// Source, working directory and output in one scratch directory.
struct Scene {
    explicit Scene(std::vector<std::uint8_t> bytes) : sourceBytes(std::move(bytes)) {
        makeDirectory(work);
        makeDirectory(outputDirectory);
        writeFile(source, sourceBytes);
    }
    ScratchDir dir;
    std::string work = dir.file("work");
    std::string outputDirectory = dir.file("out");
    std::string source = dir.file("source.tif");
    std::string output = outputDirectory + "/scan.jpg";
    std::vector<std::uint8_t> sourceBytes;
};

inline std::vector<std::uint8_t> smoothTiff() { return makeRgbTiff(RgbImage::pattern(96, 64), RgbTiffOptions{false, 16}); }

// Noise compresses badly, so its main image is large: about 3 bytes per
// pixel at the quality used here.
inline std::vector<std::uint8_t> noisyTiff(std::uint32_t width, std::uint32_t height) {
    RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t{width} * height * 3);
    std::mt19937 random(7);
    for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(random());
    return makeRgbTiff(image, RgbTiffOptions{false, 32});
}

// The output an undisturbed conversion of the same source writes.
inline std::vector<std::uint8_t> undisturbedOutput(const std::vector<std::uint8_t>& sourceBytes) {
    Scene scene(sourceBytes);
    TestPlatform platform;
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), TAVIN_STATUS_OK);
    return readFile(scene.output);
}

// Entries of the working directory that are files or links: the library's
// leftovers (a directory there can only be the test's own).
inline std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> files;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return files;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info;
        if (name == "." || name == "..") continue;
        if (::lstat((directory + "/" + name).c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) files.push_back(name);
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

// What every failed conversion must leave: no output, and after the delete
// nothing of the library's in the working directory, the source as it was.
inline void expectCleanFailure(PreparedContext& conversion, const Scene& scene, const std::vector<std::uint8_t>& sourceNow) {
    EXPECT_FALSE(fileExists(scene.output)) << "no output after a failure";
    conversion.release();
    EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{}) << "left in the working directory";
    struct stat info;
    if (::stat(scene.source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        EXPECT_EQ(readFile(scene.source), sourceNow) << "the source is never changed";
    }
}

// ---- mounts ----------------------------------------------------------------

// Whether this process may mount in a namespace of its own; made once.
inline bool privateMounts(std::string* why) {
    static int state = 0;  // 0 not tried, 1 available, -1 not
    static std::string reason;
    if (state == 0) {
        if (::geteuid() != 0) {
            reason = "mounting needs root";
            state = -1;
        } else if (::unshare(CLONE_NEWNS) != 0) {
            reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            state = -1;
        } else if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
            reason = std::string("making mounts private: ") + std::strerror(errno);
            state = -1;
        } else {
            state = 1;
        }
    }
    *why = reason;
    return state == 1;
}

// A mount on a directory, undone when the object goes.
class Mount {
public:
    Mount() = default;
    ~Mount() {
        if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // A tmpfs of `bytes` (a whole number of pages) on the directory.
    bool tmpfs(const std::string& directory, std::size_t bytes, std::string* why) {
        if (!privateMounts(why)) return false;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            *why = std::string("mounting a tmpfs: ") + std::strerror(errno);
            return false;
        }
        target_ = directory;
        return true;
    }

    // The directory made read-only: by its permissions for an ordinary
    // user, by a read-only bind mount of itself for root.
    bool readOnly(const std::string& directory, std::string* why) {
        if (::geteuid() != 0) {
            if (::chmod(directory.c_str(), 0555) != 0) {
                *why = std::strerror(errno);
                return false;
            }
            chmodded_ = directory;
        } else {
            if (!privateMounts(why)) return false;
            if (::mount(directory.c_str(), directory.c_str(), "none", MS_BIND, nullptr) != 0) {
                *why = std::string("bind mount: ") + std::strerror(errno);
                return false;
            }
            target_ = directory;
            if (::mount("none", directory.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                *why = std::string("read-only remount: ") + std::strerror(errno);
                return false;
            }
        }
        // The proof: nothing can be created there now.
        const std::string probe = directory + "/probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            *why = "the directory stays writable";
            return false;
        }
        return true;
    }

    void restorePermissions() {
        if (!chmodded_.empty()) ::chmod(chmodded_.c_str(), 0700);
    }

private:
    std::string target_;
    std::string chmodded_;
};

// Fills the volume that holds `directory` with a file until no byte more fits.
inline void fillVolume(const std::string& directory) {
    const int fd = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ::close(fd);
}

}  // namespace tavin::test
