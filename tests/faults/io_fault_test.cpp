// Faults of the file system around a conversion: the source changing before
// it runs, read-only and full volumes, the temporary files removed or
// replaced while it runs. What must hold in every case: the status of the
// table, no output file after a failure and never a partial one reported as
// success, nothing of the library's left in the working directory after
// Tavin_Delete, and the source untouched.
//
// Read-only directories and small volumes need mounts when the suite runs as
// root (permissions do not stop root): the suite then moves into a mount
// namespace of its own, so nothing it mounts is seen outside the process.
// Where that is not allowed, those cases are skipped with the reason.
#if !defined(_WIN32)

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

namespace {

using namespace tavin::test;

// ---- the scene -------------------------------------------------------------

// A platform that runs a hook before each file operation the conversion
// makes, naming the operation and its path, so a test can change the files
// at exactly that moment.
class HookedPlatform : public TestPlatform {
public:
    std::function<void(const std::string& operation, const std::string& path)> before;

    bool fileSize(const char* path, std::uint64_t* size) const override {
        hook("fileSize", path);
        return TestPlatform::fileSize(path, size);
    }
    tavin::Status freeBytes(const char* directory, std::uint64_t* bytes) const override {
        hook("freeBytes", directory);
        return TestPlatform::freeBytes(directory, bytes);
    }
    std::FILE* createTemporaryFile(const char* path) const override {
        hook("createTemporaryFile", path);
        return TestPlatform::createTemporaryFile(path);
    }
    tavin::Status readWholeFile(const char* path, std::size_t maxBytes,
                                std::vector<std::uint8_t>* bytes) const override {
        hook("readWholeFile", path);
        return TestPlatform::readWholeFile(path, maxBytes, bytes);
    }
    std::FILE* openForReading(const char* path) const override {
        hook("openForReading", path);
        return TestPlatform::openForReading(path);
    }
    std::FILE* openForWriting(const char* path) const override {
        hook("openForWriting", path);
        return TestPlatform::openForWriting(path);
    }

private:
    void hook(const char* operation, const char* path) const {
        if (before) before(operation, path);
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

std::vector<std::uint8_t> smoothTiff() { return makeRgbTiff(RgbImage::pattern(96, 64), RgbTiffOptions{false, 16}); }

// Noise compresses badly, so its main image is large: about 3 bytes per
// pixel at the quality used here.
std::vector<std::uint8_t> noisyTiff(std::uint32_t width, std::uint32_t height) {
    RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t{width} * height * 3);
    std::mt19937 random(7);
    for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(random());
    return makeRgbTiff(image, RgbTiffOptions{false, 32});
}

// The output an undisturbed conversion of the same source writes.
std::vector<std::uint8_t> undisturbedOutput(const std::vector<std::uint8_t>& sourceBytes) {
    Scene scene(sourceBytes);
    TestPlatform platform;
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), TAVIN_STATUS_OK);
    return readFile(scene.output);
}

// Entries of the working directory that are files or links: the library's
// leftovers (a directory there can only be the test's own).
std::vector<std::string> filesIn(const std::string& directory) {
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
void expectCleanFailure(PreparedContext& conversion, const Scene& scene, const std::vector<std::uint8_t>& sourceNow) {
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
bool privateMounts(std::string* why) {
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
void fillVolume(const std::string& directory) {
    const int fd = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ::close(fd);
}

// ---- the source changes between naming it and converting it ---------------

// One strip that follows the directory, so a cut can fall in the pixels.
std::vector<std::uint8_t> pixelsAfterDirectory(std::uint32_t width, std::uint32_t height) {
    const RgbImage image = RgbImage::pattern(width, height);
    const auto build = [&](std::uint32_t stripOffset) {
        TiffBuilder tiff;
        tiff.entryLongs(256, {width});
        tiff.entryLongs(257, {height});
        tiff.entryShorts(258, {8, 8, 8});
        tiff.entryShorts(259, {1});
        tiff.entryShorts(262, {2});
        tiff.entryLongs(273, {stripOffset});
        tiff.entryShorts(277, {3});
        tiff.entryLongs(278, {height});
        tiff.entryLongs(279, {width * height * 3});
        return tiff.build();
    };
    std::vector<std::uint8_t> file = build(static_cast<std::uint32_t>(build(0).size()));
    file.insert(file.end(), image.pixels.begin(), image.pixels.end());
    return file;
}

struct SourceChange {
    const char* name;
    std::function<std::vector<std::uint8_t>()> source;
    // Changes the source file; returns its bytes afterwards.
    std::function<std::vector<std::uint8_t>(const std::string& path, const std::vector<std::uint8_t>& bytes)> change;
    std::uint16_t status;
    bool temporaryFileUntilDelete;
};

std::function<std::vector<std::uint8_t>(const std::string&, const std::vector<std::uint8_t>&)> cutTo(
    std::function<std::size_t(std::size_t)> length) {
    return [length](const std::string& path, const std::vector<std::uint8_t>& bytes) {
        const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length(bytes.size())));
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut.size())), 0);
        return cut;
    };
}

void PrintTo(const SourceChange& row, std::ostream* out) { *out << row.name; }

class SourceChangedBeforeConversion : public ::testing::TestWithParam<SourceChange> {};

TEST_P(SourceChangedBeforeConversion, StatusAndWhatIsLeft) {
    const SourceChange& row = GetParam();
    Scene scene(row.source());
    TestPlatform platform;
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    const std::vector<std::uint8_t> sourceNow = row.change(scene.source, scene.sourceBytes);
    EXPECT_EQ(conversion.make(scene.output), row.status);
    EXPECT_EQ(fileExists(scene.work + "/Tavin_Temp"), row.temporaryFileUntilDelete);
    expectCleanFailure(conversion, scene, sourceNow);
}

const SourceChange kSourceChanges[] = {
    {"TruncatedToNothing", smoothTiff, cutTo([](std::size_t) { return 0; }), TAVIN_STATUS_FILE, false},
    {"TruncatedInTheHeader", smoothTiff, cutTo([](std::size_t) { return 5; }), TAVIN_STATUS_FILE, false},
    // The directory comes last in this layout.
    {"TruncatedInTheDirectory", smoothTiff, cutTo([](std::size_t size) { return size - 30; }), TAVIN_STATUS_FILE,
     false},
    {"TruncatedInThePixels", [] { return pixelsAfterDirectory(40, 30); },
     cutTo([](std::size_t size) { return size - 40 * 3 * 10; }), TAVIN_STATUS_BAD_PATH, true},
    {"ReplacedByADirectory", smoothTiff,
     [](const std::string& path, const std::vector<std::uint8_t>&) {
         EXPECT_EQ(::unlink(path.c_str()), 0);
         EXPECT_TRUE(makeDirectory(path));
         return std::vector<std::uint8_t>{};
     },
     TAVIN_STATUS_FILE, false},
};

INSTANTIATE_TEST_SUITE_P(Table, SourceChangedBeforeConversion, ::testing::ValuesIn(kSourceChanges),
                         [](const ::testing::TestParamInfo<SourceChange>& param) { return std::string(param.param.name); });

// ---- read-only directories -------------------------------------------------

struct ReadOnlyCase {
    const char* name;
    bool workingDirectory;  // else the output directory
};

void PrintTo(const ReadOnlyCase& row, std::ostream* out) { *out << row.name; }

class ReadOnlyDirectory : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyDirectory, FileCannotBeCreated) {
    Scene scene(smoothTiff());
    Mount mount;
    std::string why;
    if (!mount.readOnly(GetParam().workingDirectory ? scene.work : scene.outputDirectory, &why)) {
        mount.restorePermissions();
        GTEST_SKIP() << "cannot make a directory read-only here: " << why;
    }
    TestPlatform platform;
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), TAVIN_STATUS_FILE);
    expectCleanFailure(conversion, scene, scene.sourceBytes);
    mount.restorePermissions();
}

const ReadOnlyCase kReadOnlyCases[] = {{"WorkingDirectory", true}, {"OutputDirectory", false}};

INSTANTIATE_TEST_SUITE_P(Table, ReadOnlyDirectory, ::testing::ValuesIn(kReadOnlyCases),
                         [](const ::testing::TestParamInfo<ReadOnlyCase>& param) { return std::string(param.param.name); });

// ---- full volumes ----------------------------------------------------------

constexpr std::size_t kSmallVolume = 64 * 1024;

TEST(FullVolume, OutputVolumeTooSmallForTheOutput) {
    // About 200 KB of main image for a 64 KB volume.
    Scene scene(noisyTiff(256, 256));
    Mount mount;
    std::string why;
    if (!mount.tmpfs(scene.outputDirectory, kSmallVolume, &why)) GTEST_SKIP() << "no small tmpfs here: " << why;
    TestPlatform platform;
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), TAVIN_STATUS_NO_MEMORY);
    expectCleanFailure(conversion, scene, scene.sourceBytes);
}

TEST(FullVolume, OutputVolumeFillsUpDuringTheWrite) {
    const std::vector<std::uint8_t> sourceBytes = noisyTiff(128, 128);
    const std::vector<std::uint8_t> reference = undisturbedOutput(sourceBytes);
    Scene scene(sourceBytes);
    Mount mount;
    std::string why;
    if (!mount.tmpfs(scene.outputDirectory, 4 * reference.size(), &why)) GTEST_SKIP() << "no small tmpfs here: " << why;
    HookedPlatform platform;
    // Someone else takes the space after the free-space check has passed.
    platform.before = [&](const std::string& operation, const std::string& path) {
        if (operation == "openForWriting" && path == scene.output) fillVolume(scene.outputDirectory);
    };
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), TAVIN_STATUS_NO_MEMORY);
    EXPECT_FALSE(fileExists(scene.output)) << "a partial output is removed";
    EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{});

    // Once there is room again the call can be repeated.
    platform.before = nullptr;
    ASSERT_EQ(::unlink((scene.outputDirectory + "/filler").c_str()), 0);
    EXPECT_EQ(conversion.make(scene.output), TAVIN_STATUS_OK);
    EXPECT_EQ(readFile(scene.output), reference);
    conversion.release();
    EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{});
}

struct WorkingVolumeCase {
    const char* name;
    // The temporary file before whose creation the volume fills up.
    const char* fillBefore;
    std::uint16_t status;
};

void PrintTo(const WorkingVolumeCase& row, std::ostream* out) { *out << row.name; }

class WorkingVolumeFull : public ::testing::TestWithParam<WorkingVolumeCase> {};

TEST_P(WorkingVolumeFull, ConversionFailsCleanly) {
    Scene scene(noisyTiff(128, 128));
    Mount mount;
    std::string why;
    if (!mount.tmpfs(scene.work, 1024 * 1024, &why)) GTEST_SKIP() << "no small tmpfs here: " << why;
    HookedPlatform platform;
    platform.before = [&](const std::string& operation, const std::string& path) {
        if (operation == "createTemporaryFile" && path == scene.work + "/" + GetParam().fillBefore) {
            fillVolume(scene.work);
        }
    };
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), GetParam().status);
    EXPECT_FALSE(fileExists(scene.output));
    ASSERT_EQ(::unlink((scene.work + "/filler").c_str()), 0);
    conversion.release();
    EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{});
    EXPECT_EQ(readFile(scene.source), scene.sourceBytes);
}

// The main image's failed write surfaces as an error of the JPEG library
// (its destination cannot write), the thumbnail's as a file that cannot be
// written.
const WorkingVolumeCase kWorkingVolumeCases[] = {
    {"WhileTheMainImageIsWritten", "Tavin_Temp", TAVIN_STATUS_JPEG_OR_SYSTEM},
    {"WhileTheThumbnailIsWritten", "Tavin_Tempt", TAVIN_STATUS_FILE},
};

INSTANTIATE_TEST_SUITE_P(Table, WorkingVolumeFull, ::testing::ValuesIn(kWorkingVolumeCases),
                         [](const ::testing::TestParamInfo<WorkingVolumeCase>& param) {
                             return std::string(param.param.name);
                         });

// ---- the temporary files disturbed while the conversion runs ---------------

struct Disturbance {
    const char* name;
    const char* operation;  // before this platform operation ...
    const char* on;         // ... on this file of the working directory
    const char* disturbed;  // the temporary file that is changed then
    std::function<void(const std::string& path, const std::string& secret)> act;
};

void removeIt(const std::string& path, const std::string&) { EXPECT_EQ(::unlink(path.c_str()), 0); }

void replaceByDirectory(const std::string& path, const std::string&) {
    EXPECT_EQ(::unlink(path.c_str()), 0);
    EXPECT_TRUE(makeDirectory(path));
}

void replaceByLinkToSecret(const std::string& path, const std::string& secret) {
    EXPECT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
}

// A file of the same name holding the first half of the original.
void replaceByShorterFile(const std::string& path, const std::string&) {
    const std::vector<std::uint8_t> bytes = readFile(path);
    const std::string other = path + ".other";
    writeFile(other, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2)));
    EXPECT_EQ(::rename(other.c_str(), path.c_str()), 0);
}

void PrintTo(const Disturbance& row, std::ostream* out) { *out << row.name; }

class TemporaryFileDisturbed : public ::testing::TestWithParam<Disturbance> {};

// Either the conversion fails, with a status of the table and no output, or
// it succeeds with exactly the output an undisturbed run writes.
TEST_P(TemporaryFileDisturbed, NoPartialOutputPassesForSuccess) {
    const Disturbance& row = GetParam();
    const std::vector<std::uint8_t> reference = undisturbedOutput(smoothTiff());
    Scene scene(smoothTiff());
    // Something only the host's user may read, which must not end up in the
    // output.
    const std::string secret = scene.dir.file("secret");
    const std::vector<std::uint8_t> secretBytes(3000, 0x5E);
    writeFile(secret, secretBytes);

    HookedPlatform platform;
    const std::string target = scene.work + "/" + row.on;
    const std::string disturbed = scene.work + "/" + row.disturbed;
    bool happened = false;
    platform.before = [&](const std::string& operation, const std::string& path) {
        if (happened || operation != row.operation || path != target) return;
        happened = true;
        row.act(disturbed, secret);
    };
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    const std::uint16_t status = conversion.make(scene.output);
    ASSERT_TRUE(happened) << "the moment never came";
    if (status == TAVIN_STATUS_OK) {
        EXPECT_EQ(readFile(scene.output), reference) << "a disturbed conversion reported success with another output";
    } else {
        EXPECT_EQ(status, TAVIN_STATUS_FILE);
        EXPECT_FALSE(fileExists(scene.output));
    }
    if (fileExists(scene.output)) {
        const std::vector<std::uint8_t> output = readFile(scene.output);
        EXPECT_EQ(std::search(output.begin(), output.end(), secretBytes.begin(), secretBytes.begin() + 64), output.end())
            << "the output holds bytes of a file the link pointed to";
    }
    conversion.release();
    EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{});
    EXPECT_EQ(readFile(secret), secretBytes);
    EXPECT_EQ(readFile(scene.source), scene.sourceBytes);
}

const Disturbance kDisturbances[] = {
    {"MainImageRemovedBeforeTheThumbnail", "createTemporaryFile", "Tavin_Tempt", "Tavin_Temp", removeIt},
    {"MainImageRemovedBeforeItsSizeIsTaken", "fileSize", "Tavin_Temp", "Tavin_Temp", removeIt},
    {"MainImageRemovedBeforeTheCopy", "openForReading", "Tavin_Temp", "Tavin_Temp", removeIt},
    {"MainImageReplacedByADirectory", "fileSize", "Tavin_Temp", "Tavin_Temp", replaceByDirectory},
    {"MainImageReplacedByAShorterFileBeforeItsSize", "fileSize", "Tavin_Temp", "Tavin_Temp", replaceByShorterFile},
    {"MainImageReplacedByAShorterFileBeforeTheCopy", "openForReading", "Tavin_Temp", "Tavin_Temp",
     replaceByShorterFile},
    {"MainImageReplacedByALinkBeforeItsSize", "fileSize", "Tavin_Temp", "Tavin_Temp", replaceByLinkToSecret},
    {"MainImageReplacedByALinkBeforeTheCopy", "openForReading", "Tavin_Temp", "Tavin_Temp", replaceByLinkToSecret},
    {"ThumbnailRemovedBeforeItIsRead", "readWholeFile", "Tavin_Tempt", "Tavin_Tempt", removeIt},
    {"ThumbnailReplacedByALink", "fileSize", "Tavin_Tempt", "Tavin_Tempt", replaceByLinkToSecret},
};

INSTANTIATE_TEST_SUITE_P(Table, TemporaryFileDisturbed, ::testing::ValuesIn(kDisturbances),
                         [](const ::testing::TestParamInfo<Disturbance>& param) { return std::string(param.param.name); });

// A link planted at the thumbnail's name before the run is not followed
// either (the main image's name is covered with the conversion's failures).
TEST(PlantedLink, AtTheThumbnailNameIsNotFollowed) {
    Scene scene(smoothTiff());
    const std::string victim = scene.dir.file("victim");
    writeFile(victim, {1, 2, 3});
    ASSERT_EQ(::symlink(victim.c_str(), (scene.work + "/Tavin_Tempt").c_str()), 0);
    TestPlatform platform;
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), TAVIN_STATUS_FILE);
    EXPECT_FALSE(fileExists(scene.output));
    conversion.release();
    EXPECT_EQ(readFile(victim), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace

#endif  // !_WIN32
