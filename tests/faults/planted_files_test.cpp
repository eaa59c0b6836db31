// Files that someone else planted or names: stale entries under the
// temporary names, a source that is a temporary file, outputs that are not
// regular files or are symbolic links (also into a small full volume), the
// permissions of an output, and a second account sharing the working
// directory. What must hold: status 0 with the true picture, or the status of
// the table with nothing of anyone else's changed, and never a call that
// blocks.
//
// Conversions that could block run in a child process that is stopped after
// a time limit. The second account needs root (the suite then switches a
// child to "nobody" or another unprivileged id); without root those cases are
// skipped with the reason.
// The small volumes are tmpfs mounts in a mount namespace: Linux only.
#if defined(__linux__)

#include "faults/fault_scene.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace {

using namespace tavin::test;

// Exit codes of a child beyond the status table.
constexpr int kBlocked = 97;         // stopped after the time limit
constexpr int kNoAccount = 98;       // the account could not be taken
constexpr int kTemporaryMade = 99;   // a temporary file exists after a refusal

struct Account {
    uid_t uid;
    gid_t gid;
};

// "nobody", and an unnamed id beside it for a second unprivileged account.
Account nobody() {
    const passwd* entry = ::getpwnam("nobody");
    return entry != nullptr ? Account{entry->pw_uid, entry->pw_gid} : Account{65534, 65534};
}
Account otherAccount() { return Account{nobody().uid - 1, nobody().gid - 1}; }

bool becomes(const Account& account) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(account.gid) == 0 && ::setuid(account.uid) == 0;
}

// Runs work in a child process, as the account when one is given; its
// result, or kBlocked when it did not end within the limit.
int inChild(const std::function<int()>& work, const Account* account = nullptr) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (account != nullptr && !becomes(*account)) ::_exit(kNoAccount);
        ::_exit(work());
    }
    if (child < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return kBlocked;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kind of an entry, without following a link; 0 when nothing is there.
mode_t kindOf(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

// The whole sequence from Tavin_Create to Tavin_Delete; the status of the
// conversion.
int convert(const Scene& scene, const std::string& source, const std::string& output, const tavin::Platform& platform) {
    PreparedContext conversion(scene.work, source, platform, "faults", 4, 90);
    return conversion.make(output);
}

// The status of a conversion of the scene's source that must be refused
// before any work: kTemporaryMade when, refused with 3, it had begun to
// create a temporary file even so.
int convertRefusedFirst(const Scene& scene, const std::string& output) {
    HookedPlatform platform;
    const int status = convert(scene, scene.source, output, platform);
    if (status != TAVIN_STATUS_FILE) return status;
    for (const std::string& operation : platform.seen) {
        if (operation.rfind("createTemporaryFile", 0) == 0) return kTemporaryMade;
    }
    return status;
}

std::string linkText(const std::string& path) {
    char text[4096];
    const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// Something at path that is not a regular file; false when it cannot be
// made here (a device node needs the right to make one).
bool plantSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The same device as /dev/null, made in the test's own directory.
bool plantDevice(const std::string& path) { return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }
bool plantFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; }
bool plantDirectory(const std::string& path) { return makeDirectory(path); }

// ---- stale entries under the temporary names --------------------------------

struct StaleEntry {
    const char* name;
    const char* temporaryName;
    // Plants the entry; victim is a file a link may point to.
    std::function<bool(const std::string& path, const std::string& victim)> plant;
    std::uint16_t status;
};

void PrintTo(const StaleEntry& row, std::ostream* out) { *out << row.name; }

bool plantForeignPicture(const std::string& path, const std::string&) {
    // Another picture's output, world-writable: what a neighbour would plant.
    writeFile(path, makeRgbTiff(RgbImage::pattern(12, 8)));
    return ::chmod(path.c_str(), 0666) == 0;
}
bool plantLinkToVictim(const std::string& path, const std::string& victim) {
    return ::symlink(victim.c_str(), path.c_str()) == 0;
}
bool plantDanglingLink(const std::string& path, const std::string& victim) {
    return ::symlink((victim + ".absent").c_str(), path.c_str()) == 0;
}

class StaleTemporaryEntry : public ::testing::TestWithParam<StaleEntry> {};

// A file or link is removed (a link itself, not what it names) and the
// conversion gives the true picture; anything else is left as it is and the
// conversion fails with 3, without blocking.
TEST_P(StaleTemporaryEntry, RemovedWhenAFileOrLinkElseLeftAlone) {
    const StaleEntry& row = GetParam();
    const std::vector<std::uint8_t> reference = undisturbedOutput(smoothTiff());
    Scene scene(smoothTiff());
    const std::string victim = scene.dir.file("victim");
    const std::vector<std::uint8_t> victimBytes(500, 0x77);
    writeFile(victim, victimBytes);
    const std::string planted = scene.work + "/" + row.temporaryName;
    if (!row.plant(planted, victim)) GTEST_SKIP() << "cannot make this entry here: " << std::strerror(errno);
    const mode_t kind = kindOf(planted);

    TestPlatform platform;
    EXPECT_EQ(inChild([&] { return convert(scene, scene.source, scene.output, platform); }), row.status);
    EXPECT_EQ(readFile(victim), victimBytes) << "what a link names is never written";
    if (row.status == TAVIN_STATUS_OK) {
        EXPECT_EQ(readFile(scene.output), reference);
        EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{});
    } else {
        EXPECT_FALSE(fileExists(scene.output));
        EXPECT_EQ(kindOf(planted), kind) << "the entry is left as it was";
        EXPECT_EQ(filesIn(scene.work), kind == S_IFDIR ? std::vector<std::string>{}
                                                       : std::vector<std::string>{row.temporaryName});
    }
}

const StaleEntry kStaleEntries[] = {
    {"ForeignFileAtTheMainImageName", "Tavin_Temp", plantForeignPicture, TAVIN_STATUS_OK},
    {"ForeignFileAtTheThumbnailName", "Tavin_Tempt", plantForeignPicture, TAVIN_STATUS_OK},
    {"LinkAtTheMainImageName", "Tavin_Temp", plantLinkToVictim, TAVIN_STATUS_OK},
    {"LinkAtTheThumbnailName", "Tavin_Tempt", plantLinkToVictim, TAVIN_STATUS_OK},
    {"DanglingLinkAtTheMainImageName", "Tavin_Temp", plantDanglingLink, TAVIN_STATUS_OK},
    {"FifoAtTheMainImageName", "Tavin_Temp", [](const std::string& p, const std::string&) { return plantFifo(p); },
     TAVIN_STATUS_FILE},
    {"FifoAtTheThumbnailName", "Tavin_Tempt", [](const std::string& p, const std::string&) { return plantFifo(p); },
     TAVIN_STATUS_FILE},
    {"DirectoryAtTheMainImageName", "Tavin_Temp",
     [](const std::string& p, const std::string&) { return plantDirectory(p); }, TAVIN_STATUS_FILE},
    {"DirectoryAtTheThumbnailName", "Tavin_Tempt",
     [](const std::string& p, const std::string&) { return plantDirectory(p); }, TAVIN_STATUS_FILE},
    {"SocketAtTheMainImageName", "Tavin_Temp", [](const std::string& p, const std::string&) { return plantSocket(p); },
     TAVIN_STATUS_FILE},
    {"DeviceAtTheThumbnailName", "Tavin_Tempt",
     [](const std::string& p, const std::string&) { return plantDevice(p); }, TAVIN_STATUS_FILE},
};

INSTANTIATE_TEST_SUITE_P(Table, StaleTemporaryEntry, ::testing::ValuesIn(kStaleEntries),
                         [](const ::testing::TestParamInfo<StaleEntry>& param) { return std::string(param.param.name); });

// ---- a source that is a temporary file -----------------------------------------

struct TemporarySource {
    const char* name;
    // Places the source's bytes and returns the path the host names.
    std::function<std::string(const Scene& scene)> place;
    std::uint16_t status;
};

void PrintTo(const TemporarySource& row, std::ostream* out) { *out << row.name; }

class SourceIsATemporaryFile : public ::testing::TestWithParam<TemporarySource> {};

// Refused before anything is created or removed; the source stays whole.
TEST_P(SourceIsATemporaryFile, RefusedBeforeAnythingIsCreated) {
    const TemporarySource& row = GetParam();
    Scene scene(smoothTiff());
    const std::string source = row.place(scene);
    const std::vector<std::string> workBefore = filesIn(scene.work);
    HookedPlatform platform;
    PreparedContext conversion(scene.work, source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), row.status);
    if (row.status != TAVIN_STATUS_OK) {
        for (const std::string& operation : platform.seen) {
            EXPECT_EQ(operation.rfind("createTemporaryFile", 0), std::string::npos) << operation;
        }
        EXPECT_EQ(filesIn(scene.work), workBefore);
        EXPECT_FALSE(fileExists(scene.output));
    }
    conversion.release();
    EXPECT_EQ(readFile(source), scene.sourceBytes) << "the source is never changed";
}

std::string sourceAt(const Scene& scene, const std::string& name) {
    writeFile(scene.work + "/" + name, scene.sourceBytes);
    return scene.work + "/" + name;
}

const TemporarySource kTemporarySources[] = {
    {"AtTheMainImageName", [](const Scene& scene) { return sourceAt(scene, "Tavin_Temp"); }, TAVIN_STATUS_FILE},
    {"AtTheThumbnailName", [](const Scene& scene) { return sourceAt(scene, "Tavin_Tempt"); }, TAVIN_STATUS_FILE},
    {"ThroughAnotherSpellingOfThePath",
     [](const Scene& scene) {
         sourceAt(scene, "Tavin_Temp");
         return scene.work + "/../work/./Tavin_Temp";
     },
     TAVIN_STATUS_FILE},
    {"ThroughALinkToTheMainImageName",
     [](const Scene& scene) {
         const std::string link = scene.dir.file("link.tif");
         EXPECT_EQ(::symlink(sourceAt(scene, "Tavin_Temp").c_str(), link.c_str()), 0);
         return link;
     },
     TAVIN_STATUS_FILE},
    {"HardLinkedAtTheMainImageName",
     [](const Scene& scene) {
         EXPECT_EQ(::link(scene.source.c_str(), (scene.work + "/Tavin_Temp").c_str()), 0);
         return scene.source;
     },
     TAVIN_STATUS_FILE},
    // The link is what goes, not the source it names.
    {"NamedByALinkAtTheMainImageName",
     [](const Scene& scene) {
         EXPECT_EQ(::symlink(scene.source.c_str(), (scene.work + "/Tavin_Temp").c_str()), 0);
         return scene.source;
     },
     TAVIN_STATUS_OK},
};

INSTANTIATE_TEST_SUITE_P(Table, SourceIsATemporaryFile, ::testing::ValuesIn(kTemporarySources),
                         [](const ::testing::TestParamInfo<TemporarySource>& param) {
                             return std::string(param.param.name);
                         });

// ---- outputs that are not regular files, or cannot be made ------------------------

struct OddOutput {
    const char* name;
    std::function<bool(const Scene& scene)> plant;  // at scene.output
};

void PrintTo(const OddOutput& row, std::ostream* out) { *out << row.name; }

class OutputNotARegularFile : public ::testing::TestWithParam<OddOutput> {};

// Refused with 3 before any work (no temporary file is begun), without
// blocking, and left as it is.
TEST_P(OutputNotARegularFile, RefusedAndLeftAlone) {
    Scene scene(smoothTiff());
    if (!GetParam().plant(scene)) GTEST_SKIP() << "cannot make this entry here: " << std::strerror(errno);
    const mode_t kind = kindOf(scene.output);
    const std::vector<std::string> sceneBefore = scene.dir.entries();
    const std::vector<std::string> outputDirectoryBefore = filesIn(scene.outputDirectory);
    EXPECT_EQ(inChild([&] { return convertRefusedFirst(scene, scene.output); }), TAVIN_STATUS_FILE);
    EXPECT_EQ(kindOf(scene.output), kind);
    EXPECT_EQ(filesIn(scene.outputDirectory), outputDirectoryBefore);
    EXPECT_EQ(scene.dir.entries(), sceneBefore);
    EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{});
}

const OddOutput kOddOutputs[] = {
    {"Directory", [](const Scene& scene) { return plantDirectory(scene.output); }},
    {"Fifo", [](const Scene& scene) { return plantFifo(scene.output); }},
    {"Socket", [](const Scene& scene) { return plantSocket(scene.output); }},
    {"DeviceNode", [](const Scene& scene) { return plantDevice(scene.output); }},
    {"LinkToAFifo",
     [](const Scene& scene) {
         return plantFifo(scene.dir.file("fifo")) && ::symlink(scene.dir.file("fifo").c_str(), scene.output.c_str()) == 0;
     }},
    {"LoopOfLinks",
     [](const Scene& scene) {
         const std::string other = scene.outputDirectory + "/other.jpg";
         return ::symlink(other.c_str(), scene.output.c_str()) == 0 && ::symlink(scene.output.c_str(), other.c_str()) == 0;
     }},
    // No file can be made: the free-space query would fail, far too late.
    {"InAMissingDirectory", [](const Scene& scene) { return ::rmdir(scene.outputDirectory.c_str()) == 0; }},
    {"UnderAFile",
     [](const Scene& scene) {
         if (::rmdir(scene.outputDirectory.c_str()) != 0) return false;
         writeFile(scene.outputDirectory, {1, 2, 3});
         return true;
     }},
    {"LinkIntoAMissingDirectory",
     [](const Scene& scene) { return ::symlink(scene.dir.file("absent/scan.jpg").c_str(), scene.output.c_str()) == 0; }},
};

INSTANTIATE_TEST_SUITE_P(Table, OutputNotARegularFile, ::testing::ValuesIn(kOddOutputs),
                         [](const ::testing::TestParamInfo<OddOutput>& param) { return std::string(param.param.name); });

// ---- outputs that are links ---------------------------------------------------------

struct LinkedOutput {
    const char* name;
    // Makes scene.output a link (or a chain of them) and returns the file it
    // names, relative to the scene's directory.
    std::function<std::string(const Scene& scene)> link;
    bool targetExists;
};

void PrintTo(const LinkedOutput& row, std::ostream* out) { *out << row.name; }

class OutputLink : public ::testing::TestWithParam<LinkedOutput> {};

// The file the link names is replaced; the link stays as it was; nothing
// else appears or goes in either directory.
TEST_P(OutputLink, TargetReplacedLinkStays) {
    const LinkedOutput& row = GetParam();
    const std::vector<std::uint8_t> reference = undisturbedOutput(smoothTiff());
    Scene scene(smoothTiff());
    ASSERT_TRUE(makeDirectory(scene.dir.file("elsewhere")));
    if (row.targetExists) writeFile(scene.dir.file("elsewhere/target.jpg"), std::vector<std::uint8_t>(70000, 0x11));
    const std::string target = scene.dir.file(row.link(scene));
    const std::string linkBefore = linkText(scene.output);
    const std::vector<std::string> outputDirectoryBefore = scene.dir.entries();

    TestPlatform platform;
    EXPECT_EQ(convert(scene, scene.source, scene.output, platform), TAVIN_STATUS_OK);
    EXPECT_EQ(readFile(target), reference);
    EXPECT_EQ(kindOf(scene.output), S_IFLNK);
    EXPECT_EQ(linkText(scene.output), linkBefore);
    EXPECT_EQ(filesIn(scene.dir.file("elsewhere")), std::vector<std::string>{"target.jpg"});
    EXPECT_EQ(scene.dir.entries(), outputDirectoryBefore);
}

const LinkedOutput kLinkedOutputs[] = {
    {"ToAFileElsewhere",
     [](const Scene& scene) {
         EXPECT_EQ(::symlink(scene.dir.file("elsewhere/target.jpg").c_str(), scene.output.c_str()), 0);
         return std::string("elsewhere/target.jpg");
     },
     true},
    {"RelativeToItsDirectory",
     [](const Scene& scene) {
         EXPECT_EQ(::symlink("../elsewhere/target.jpg", scene.output.c_str()), 0);
         return std::string("elsewhere/target.jpg");
     },
     true},
    {"ThroughASecondLink",
     [](const Scene& scene) {
         EXPECT_EQ(::symlink("../elsewhere/target.jpg", (scene.outputDirectory + "/second").c_str()), 0);
         EXPECT_EQ(::symlink("second", scene.output.c_str()), 0);
         return std::string("elsewhere/target.jpg");
     },
     true},
    {"ToAFileNotYetThere",
     [](const Scene& scene) {
         EXPECT_EQ(::symlink(scene.dir.file("elsewhere/target.jpg").c_str(), scene.output.c_str()), 0);
         return std::string("elsewhere/target.jpg");
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, OutputLink, ::testing::ValuesIn(kLinkedOutputs),
                         [](const ::testing::TestParamInfo<LinkedOutput>& param) { return std::string(param.param.name); });

// A link into a small volume: the free space is asked of the volume of the
// file it names, and when the output does not fit, or the volume fills up
// while it is written, that file stays exactly as it was.
struct LinkIntoSmallVolume {
    const char* name;
    std::size_t volumeBytes;
    bool fillDuringTheWrite;
    std::uint16_t status;
};

void PrintTo(const LinkIntoSmallVolume& row, std::ostream* out) { *out << row.name; }

class OutputLinkIntoASmallVolume : public ::testing::TestWithParam<LinkIntoSmallVolume> {};

TEST_P(OutputLinkIntoASmallVolume, OldTargetIntactUnlessReplacedWhole) {
    const LinkIntoSmallVolume& row = GetParam();
    // About 50 KB of main image.
    const std::vector<std::uint8_t> sourceBytes = noisyTiff(128, 128);
    const std::vector<std::uint8_t> reference = undisturbedOutput(sourceBytes);
    Scene scene(sourceBytes);
    const std::string volume = scene.dir.file("volume");
    ASSERT_TRUE(makeDirectory(volume));
    Mount mount;
    std::string why;
    if (!mount.tmpfs(volume, row.volumeBytes, &why)) GTEST_SKIP() << "no small tmpfs here: " << why;
    const std::string target = volume + "/target.jpg";
    const std::vector<std::uint8_t> old(8192, 0x42);
    writeFile(target, old);
    ASSERT_EQ(::symlink(target.c_str(), scene.output.c_str()), 0);

    HookedPlatform platform;
    platform.before = [&](const std::string& operation, const std::string& path) {
        if (row.fillDuringTheWrite && operation == "createReplacement" && path == target) fillVolume(volume);
    };
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), row.status);
    EXPECT_NE(std::find(platform.seen.begin(), platform.seen.end(), "freeBytes " + volume), platform.seen.end())
        << "the free space is asked of the target's volume";
    EXPECT_EQ(readFile(target), row.status == TAVIN_STATUS_OK ? reference : old);
    EXPECT_EQ(kindOf(scene.output), S_IFLNK);
    EXPECT_EQ(linkText(scene.output), target);
    std::vector<std::string> expected{"target.jpg"};
    if (row.fillDuringTheWrite) expected.insert(expected.begin(), "filler");
    EXPECT_EQ(filesIn(volume), expected) << "nothing else is left or removed on the volume";
    conversion.release();
    EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{});
}

const LinkIntoSmallVolume kSmallVolumes[] = {
    {"RoomForTheOutput", 512 * 1024, false, TAVIN_STATUS_OK},
    {"TooSmallForTheOutput", 48 * 1024, false, TAVIN_STATUS_NO_MEMORY},
    {"FillsUpDuringTheWrite", 512 * 1024, true, TAVIN_STATUS_NO_MEMORY},
};

INSTANTIATE_TEST_SUITE_P(Table, OutputLinkIntoASmallVolume, ::testing::ValuesIn(kSmallVolumes),
                         [](const ::testing::TestParamInfo<LinkIntoSmallVolume>& param) {
                             return std::string(param.param.name);
                         });

// ---- permissions of the output ----------------------------------------------------

struct OutputMode {
    const char* name;
    int existingMode;  // -1: no output yet
    mode_t umask;
    mode_t expected;
};

void PrintTo(const OutputMode& row, std::ostream* out) { *out << row.name; }

class OutputPermissions : public ::testing::TestWithParam<OutputMode> {};

// A replaced output keeps the permissions of the file it replaces; a new one
// gets those of any new file (0666 less the umask).
TEST_P(OutputPermissions, AsTheReplacedFileOrANewOne) {
    const OutputMode& row = GetParam();
    Scene scene(smoothTiff());
    if (row.existingMode >= 0) {
        writeFile(scene.output, {1, 2, 3});
        ASSERT_EQ(::chmod(scene.output.c_str(), static_cast<mode_t>(row.existingMode)), 0);
    }
    TestPlatform platform;
    const mode_t previous = ::umask(row.umask);
    const int status = convert(scene, scene.source, scene.output, platform);
    ::umask(previous);
    ASSERT_EQ(status, TAVIN_STATUS_OK);
    struct stat info;
    ASSERT_EQ(::stat(scene.output.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, row.expected);
    EXPECT_EQ(filesIn(scene.outputDirectory), std::vector<std::string>{"scan.jpg"});
}

const OutputMode kOutputModes[] = {
    {"ReplacedPrivate", 0600, 022, 0600},
    {"ReplacedGroupReadable", 0640, 077, 0640},
    {"ReplacedOthersReadable", 0604, 022, 0604},
    {"NewUnderUmask022", -1, 022, 0644},
    {"NewUnderUmask027", -1, 027, 0640},
    {"NewUnderUmask0", -1, 0, 0666},
};

INSTANTIATE_TEST_SUITE_P(Table, OutputPermissions, ::testing::ValuesIn(kOutputModes),
                         [](const ::testing::TestParamInfo<OutputMode>& param) { return std::string(param.param.name); });

// ---- a second account ------------------------------------------------------------------

// Scenes whose directories other accounts can reach: the working directory
// shared and sticky (as /tmp), the output directory writable by all.
class SecondAccount : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
        ASSERT_EQ(::chmod(scene.dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(scene.work.c_str(), 01777), 0);
        ASSERT_EQ(::chmod(scene.outputDirectory.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(scene.source.c_str(), 0644), 0);
        // The account must exist for the kernel: one that cannot switch skips.
        if (inChild([] { return 0; }, &attacker) != 0) GTEST_SKIP() << "cannot switch to uid " << attacker.uid;
    }

    // Another account's picture under the name in the working directory,
    // world-writable.
    void plantAsAttacker(const std::string& name) { plantAsAttackerAt(scene.work + "/" + name); }

    void plantAsAttackerAt(const std::string& path) {
        ASSERT_EQ(inChild([&] {
                      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                      const bool written = fd >= 0 && ::fchmod(fd, 0666) == 0 &&
                                           ::write(fd, attackerBytes.data(), attackerBytes.size()) ==
                                               static_cast<ssize_t>(attackerBytes.size());
                      if (fd >= 0) ::close(fd);
                      return written ? 0 : 1;
                  }, &attacker),
                  0);
    }

    void expectAttackersFileIntact(const std::string& name) {
        struct stat info;
        const std::string path = scene.work + "/" + name;
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, attacker.uid);
        EXPECT_EQ(readFile(path), attackerBytes);
    }

    Scene scene{smoothTiff()};
    Account attacker = nobody();
    std::vector<std::uint8_t> attackerBytes = makeRgbTiff(RgbImage::pattern(12, 8));
};

// Whether the account can open the path: for reading or for writing.
int opens(const std::string& path, int flags, const Account& account) {
    return inChild([&] {
        const int fd = ::open(path.c_str(), flags | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        return fd >= 0 ? 1 : 0;
    }, &account);
}

// Root converts where another account planted both names: the planted files
// go, the output is the true picture, and while the conversion runs the
// other account can neither read nor write either temporary file.
TEST_F(SecondAccount, PlantedTemporaryFilesNeverReachTheOutput) {
    const std::vector<std::uint8_t> reference = undisturbedOutput(smoothTiff());
    plantAsAttacker("Tavin_Temp");
    plantAsAttacker("Tavin_Tempt");
    HookedPlatform platform;
    platform.workDirectory = scene.work;
    bool probed = false;
    platform.before = [&](const std::string& operation, const std::string& path) {
        // The moment both files exist: the thumbnail about to be read back.
        if (probed || operation != "rewindForReading" || path != scene.work + "/Tavin_Tempt") return;
        probed = true;
        for (const char* name : {"Tavin_Temp", "Tavin_Tempt"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(opens(scene.work + "/" + name, O_RDONLY, attacker), 0) << "the other account reads the picture";
            EXPECT_EQ(opens(scene.work + "/" + name, O_WRONLY, attacker), 0) << "the other account writes into it";
        }
    };
    PreparedContext conversion(scene.work, scene.source, platform, "faults", 4, 90);
    EXPECT_EQ(conversion.make(scene.output), TAVIN_STATUS_OK);
    EXPECT_TRUE(probed);
    EXPECT_EQ(readFile(scene.output), reference);
    conversion.release();
    EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{});
}

// An unprivileged account cannot remove another's file in a sticky
// directory: the conversion fails with 3 and the other's file stays whole.
TEST_F(SecondAccount, UnremovablePlantedFileIsRefused) {
    for (const char* name : {"Tavin_Temp", "Tavin_Tempt"}) {
        SCOPED_TRACE(name);
        plantAsAttacker(name);
        TestPlatform platform;
        const Account victim = otherAccount();
        EXPECT_EQ(inChild([&] { return convert(scene, scene.source, scene.output, platform); }, &victim),
                  TAVIN_STATUS_FILE);
        expectAttackersFileIntact(name);
        EXPECT_FALSE(fileExists(scene.output));
        EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{name});
        ASSERT_EQ(::unlink((scene.work + "/" + name).c_str()), 0);
    }
}

// Replacing by rename needs only the directory; an output the caller may
// not write is still refused, as it was when it was written in place.
TEST_F(SecondAccount, OutputTheCallerMayNotWriteIsRefused) {
    const std::vector<std::uint8_t> old(3000, 0x33);
    writeFile(scene.output, old);
    ASSERT_EQ(::chmod(scene.output.c_str(), 0644), 0);
    TestPlatform platform;
    EXPECT_EQ(inChild([&] { return convert(scene, scene.source, scene.output, platform); }, &attacker),
              TAVIN_STATUS_FILE);
    EXPECT_EQ(readFile(scene.output), old);
    EXPECT_EQ(filesIn(scene.outputDirectory), std::vector<std::string>{"scan.jpg"});
}

// Root replacing another account's output gives it back to that account.
TEST_F(SecondAccount, ReplacedOutputKeepsItsOwner) {
    writeFile(scene.output, {1, 2, 3});
    ASSERT_EQ(::chown(scene.output.c_str(), attacker.uid, attacker.gid), 0);
    ASSERT_EQ(::chmod(scene.output.c_str(), 0640), 0);
    TestPlatform platform;
    ASSERT_EQ(convert(scene, scene.source, scene.output, platform), TAVIN_STATUS_OK);
    struct stat info;
    ASSERT_EQ(::stat(scene.output.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, attacker.uid);
    EXPECT_EQ(info.st_gid, attacker.gid);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// A file another account planted at the output name in a shared sticky
// directory: the replacement is the caller's and private until every byte
// is written and flushed, and only then takes the planted file's owner and
// permissions; the other account can never write into it while the library
// writes it, so status 0 means the output is exactly the picture.
TEST_F(SecondAccount, ReplacementOfAPlantedOutputStaysPrivateUntilComplete) {
    const std::vector<std::uint8_t> reference = undisturbedOutput(smoothTiff());
    ASSERT_EQ(::chmod(scene.outputDirectory.c_str(), 01777), 0);
    plantAsAttackerAt(scene.output);
    HookedPlatform platform;
    bool probed = false;
    platform.before = [&](const std::string& operation, const std::string& path) {
        // Every byte written, none flushed yet.
        if (operation != "commitReplacement") return;
        probed = true;
        struct stat info;
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid()) << "the replacement is the caller's while it is written";
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(opens(path, O_RDONLY, attacker), 0) << "the other account reads the picture";
        EXPECT_EQ(opens(path, O_WRONLY, attacker), 0) << "the other account writes into it";
    };
    EXPECT_EQ(convert(scene, scene.source, scene.output, platform), TAVIN_STATUS_OK);
    EXPECT_TRUE(probed);
    EXPECT_EQ(readFile(scene.output), reference);
    struct stat info;
    ASSERT_EQ(::stat(scene.output.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, attacker.uid) << "the replaced file's owner, once complete";
    EXPECT_EQ(info.st_gid, attacker.gid);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    EXPECT_EQ(filesIn(scene.outputDirectory), std::vector<std::string>{"scan.jpg"});
}

// ---- an output link in a shared directory ---------------------------------------

// Whose an entry is: the converting account's, the other account's, or
// root's (as /tmp is).
enum class Owner { kCaller, kOtherAccount, kRoot };

struct SharedLink {
    const char* name;
    mode_t directoryMode;  // of the shared directory holding the output link
    Owner directoryOwner;
    Owner linkOwner;
    // The output is the caller's own link to that link, beside it.
    bool behindTheCallersLink;
    // The link names a file not yet there, in the caller's private directory.
    bool dangling;
    // The caller is an ordinary account rather than root.
    bool ordinaryCaller;
    std::uint16_t status;
};

void PrintTo(const SharedLink& row, std::ostream* out) { *out << row.name; }

class OutputLinkInASharedDirectory : public SecondAccount, public ::testing::WithParamInterface<SharedLink> {};

// A link is followed only where the kernel's rule for sticky world-writable
// directories lets the caller follow it (its own link, or the directory
// owner's), whatever the system's setting of that rule; any other is refused
// with 3 before any work, and neither the file it names nor its directory
// changes.
TEST_P(OutputLinkInASharedDirectory, FollowedOnlyAsTheKernelWould) {
    const SharedLink& row = GetParam();
    const std::vector<std::uint8_t> reference = undisturbedOutput(smoothTiff());
    const Account root{0, 0};
    const Account caller = row.ordinaryCaller ? otherAccount() : root;
    const auto accountOf = [&](Owner owner) {
        return owner == Owner::kCaller ? caller : owner == Owner::kOtherAccount ? attacker : root;
    };

    // The caller's private directory with a private file.
    const std::string privateDirectory = scene.dir.file("private");
    ASSERT_TRUE(makeDirectory(privateDirectory));
    const std::string precious = privateDirectory + "/precious";
    const std::vector<std::uint8_t> preciousBytes(500, 0x5A);
    writeFile(precious, preciousBytes);
    ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
    ASSERT_EQ(::chown(precious.c_str(), caller.uid, caller.gid), 0);
    ASSERT_EQ(::chmod(privateDirectory.c_str(), 0700), 0);
    ASSERT_EQ(::chown(privateDirectory.c_str(), caller.uid, caller.gid), 0);
    const std::string target = row.dangling ? privateDirectory + "/new.jpg" : precious;

    // The shared directory and the links in it, each with its owner as if
    // that account had made it.
    const std::string shared = scene.dir.file("shared");
    ASSERT_TRUE(makeDirectory(shared));
    const Account directoryOwner = accountOf(row.directoryOwner);
    ASSERT_EQ(::chown(shared.c_str(), directoryOwner.uid, attacker.gid), 0);
    ASSERT_EQ(::chmod(shared.c_str(), row.directoryMode), 0);
    const std::string output = shared + "/out.jpg";
    const std::string planted = row.behindTheCallersLink ? shared + "/planted.jpg" : output;
    const Account linkOwner = accountOf(row.linkOwner);
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::lchown(planted.c_str(), linkOwner.uid, linkOwner.gid), 0);
    if (row.behindTheCallersLink) {
        ASSERT_EQ(::symlink("planted.jpg", output.c_str()), 0);
        ASSERT_EQ(::lchown(output.c_str(), caller.uid, caller.gid), 0);
    }
    const std::vector<std::string> sharedBefore = filesIn(shared);
    const std::string linkBefore = linkText(planted);

    EXPECT_EQ(inChild([&] { return convertRefusedFirst(scene, output); }, row.ordinaryCaller ? &caller : nullptr),
              row.status);
    EXPECT_EQ(kindOf(planted), S_IFLNK);
    EXPECT_EQ(linkText(planted), linkBefore) << "the link stays as it was";
    EXPECT_EQ(filesIn(shared), sharedBefore);
    EXPECT_EQ(filesIn(scene.work), std::vector<std::string>{});
    if (row.status == TAVIN_STATUS_OK) {
        EXPECT_EQ(readFile(target), reference);
    } else {
        EXPECT_EQ(readFile(precious), preciousBytes) << "the file the link names is never written";
        EXPECT_EQ(filesIn(privateDirectory), std::vector<std::string>{"precious"}) << "nothing is made there";
    }
}

const SharedLink kSharedLinks[] = {
    {"OtherAccountsLinkToAPrivateFile", 01777, Owner::kRoot, Owner::kOtherAccount, false, false, false,
     TAVIN_STATUS_FILE},
    {"OtherAccountsDanglingLink", 01777, Owner::kRoot, Owner::kOtherAccount, false, true, false, TAVIN_STATUS_FILE},
    {"OtherAccountsLinkBehindTheCallersOwn", 01777, Owner::kRoot, Owner::kOtherAccount, true, false, false,
     TAVIN_STATUS_FILE},
    {"OtherAccountsLinkForAnOrdinaryCaller", 01777, Owner::kRoot, Owner::kOtherAccount, false, false, true,
     TAVIN_STATUS_FILE},
    {"OtherAccountsDanglingLinkForAnOrdinaryCaller", 01777, Owner::kRoot, Owner::kOtherAccount, false, true, true,
     TAVIN_STATUS_FILE},
    {"CallersOwnLink", 01777, Owner::kRoot, Owner::kCaller, false, false, false, TAVIN_STATUS_OK},
    {"CallersOwnDanglingLink", 01777, Owner::kRoot, Owner::kCaller, false, true, false, TAVIN_STATUS_OK},
    {"OrdinaryCallersOwnLink", 01777, Owner::kRoot, Owner::kCaller, false, false, true, TAVIN_STATUS_OK},
    {"CallersLinkToTheirOwn", 01777, Owner::kRoot, Owner::kCaller, true, false, false, TAVIN_STATUS_OK},
    {"DirectoryOwnersLink", 01777, Owner::kOtherAccount, Owner::kOtherAccount, false, false, false, TAVIN_STATUS_OK},
    // The rule holds only where the directory is both sticky and writable by all.
    {"OtherAccountsLinkWhereNotSticky", 0777, Owner::kRoot, Owner::kOtherAccount, false, false, false,
     TAVIN_STATUS_OK},
    {"OtherAccountsLinkWhereNotWritableByAll", 01775, Owner::kRoot, Owner::kOtherAccount, false, false, false,
     TAVIN_STATUS_OK},
};

INSTANTIATE_TEST_SUITE_P(Table, OutputLinkInASharedDirectory, ::testing::ValuesIn(kSharedLinks),
                         [](const ::testing::TestParamInfo<SharedLink>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

#endif  // __linux__
