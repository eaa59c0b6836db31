// Faults of the file system around a conversion: the source changing before
// it runs, read-only and full volumes, the temporary files removed or
// replaced while it runs. What must hold in every case: the status of the
// table, no output file after a failure and never a partial one reported as
// success, nothing of the library's left in the working directory after
// Tavin_Delete, and the source untouched.
//
// Mount namespaces and tmpfs are Linux's, so the suite is built on Linux only.
#if defined(__linux__)

#include "faults/fault_scene.h"

namespace {

using namespace tavin::test;

// ---- the source changes between naming it and converting it ---------------

// One strip that follows the directory, so a cut can fall in the pixels.
std::vector<std::uint8_t> pixelsAfterDirectory(std::uint32_t width, std::uint32_t height) {
    const RgbImage image = RgbImage::pattern(width, height);
    const auto build = [&](std::uint32_t stripOffset) {
        TiffBuilder tiff;
        tiff.rgbStripEntries(width, height, {stripOffset}, height, {width * height * 3});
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
        if (operation == "createReplacement" && path == scene.output) fillVolume(scene.outputDirectory);
    };
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), TAVIN_STATUS_NO_MEMORY);
    EXPECT_EQ(filesIn(scene.outputDirectory), std::vector<std::string>{"filler"}) << "a partial output is removed";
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

// The temporary files are read back through the streams that wrote them, so
// whatever happens to their names meanwhile, the conversion writes exactly
// the output an undisturbed run writes.
TEST_P(TemporaryFileDisturbed, OutputIsTheUndisturbedOne) {
    const Disturbance& row = GetParam();
    const std::vector<std::uint8_t> reference = undisturbedOutput(smoothTiff());
    Scene scene(smoothTiff());
    // Something only the host's user may read, which must not end up in the
    // output.
    const std::string secret = scene.dir.file("secret");
    const std::vector<std::uint8_t> secretBytes(3000, 0x5E);
    writeFile(secret, secretBytes);

    HookedPlatform platform;
    platform.workDirectory = scene.work;
    const std::string target = scene.work + "/" + row.on;
    const std::string disturbed = scene.work + "/" + row.disturbed;
    bool happened = false;
    platform.before = [&](const std::string& operation, const std::string& path) {
        if (happened || operation != row.operation || path != target) return;
        happened = true;
        row.act(disturbed, secret);
    };
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), TAVIN_STATUS_OK);
    ASSERT_TRUE(happened) << "the moment never came";
    EXPECT_EQ(readFile(scene.output), reference) << "a disturbed conversion wrote another output";
    conversion.release();
    EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{});
    EXPECT_EQ(readFile(secret), secretBytes);
    EXPECT_EQ(readFile(scene.source), scene.sourceBytes);
}

const Disturbance kDisturbances[] = {
    {"MainImageRemovedBeforeTheThumbnail", "createTemporaryFile", "Tavin_Tempt", "Tavin_Temp", removeIt},
    {"MainImageRemovedBeforeItIsReadBack", "rewindForReading", "Tavin_Temp", "Tavin_Temp", removeIt},
    {"MainImageReplacedByADirectory", "rewindForReading", "Tavin_Temp", "Tavin_Temp", replaceByDirectory},
    {"MainImageReplacedByAShorterFile", "rewindForReading", "Tavin_Temp", "Tavin_Temp", replaceByShorterFile},
    {"MainImageReplacedByALink", "rewindForReading", "Tavin_Temp", "Tavin_Temp", replaceByLinkToSecret},
    {"ThumbnailRemovedBeforeItIsReadBack", "rewindForReading", "Tavin_Tempt", "Tavin_Tempt", removeIt},
    {"ThumbnailReplacedByAShorterFile", "rewindForReading", "Tavin_Tempt", "Tavin_Tempt", replaceByShorterFile},
    {"ThumbnailReplacedByALink", "rewindForReading", "Tavin_Tempt", "Tavin_Tempt", replaceByLinkToSecret},
};

INSTANTIATE_TEST_SUITE_P(Table, TemporaryFileDisturbed, ::testing::ValuesIn(kDisturbances),
                         [](const ::testing::TestParamInfo<Disturbance>& param) { return std::string(param.param.name); });

}  // namespace

#endif  // __linux__
