// The calling order and argument checks of the six exported functions, as a
// table of call sequences with the status of each call and the state after.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "api/context.h"
#include "support/test_support.h"
#include "tavin/tavin.h"

namespace {

using tavin::test::ScratchDir;

// Tavin_Create has no value here because the test makes the context itself before the first step
// of a row.
enum class Call { SetSource, Base, Scene, Make, Delete };

// What a path argument is made of.
enum class PathKind { Good, Missing, Null, Empty, Length259, Length260 };

// The helpers below fill this by position, so a reordered or inserted field changes what they set.
// A bare {Call::Delete} relies on the defaults and so expects status 0.
struct Step {
    Call call;
    PathKind path = PathKind::Good;
    const char* software = nullptr;
    // A negative length passes a null pointer and 0 passes an empty string, which keeps the two
    // cases apart.
    int softwareLength = -1;  // >= 0: a name of that many characters
    std::uint16_t sceneId = 0;
    std::uint16_t sceneOption = 1;
    std::uint16_t status = 0;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    // Compared only while the context still exists; the 0 in rows that end with Delete is not
    // checked.
    std::int16_t finalState;
};

Step source(std::uint16_t status, PathKind path = PathKind::Good) { return Step{Call::SetSource, path, nullptr, -1, 0, 1, status}; }
Step base(std::uint16_t status, int softwareLength = -1) { return Step{Call::Base, PathKind::Good, nullptr, softwareLength, 0, 1, status}; }
Step scene(std::uint16_t status, std::uint16_t id = 0, std::uint16_t option = 1) { return Step{Call::Scene, PathKind::Good, nullptr, -1, id, option, status}; }
// The path has no default, so a row must say whether the output name is usable.
Step make(std::uint16_t status, PathKind path) { return Step{Call::Make, path, nullptr, -1, 0, 1, status}; }

// gtest prints a parameter by its name, not its bytes.
void PrintTo(const Scenario& row, std::ostream* out) { *out << row.name; }

// gtest constructs a new fixture for each row, so files left by one scenario cannot affect
// another.
class StateMachine : public ::testing::TestWithParam<Scenario> {
protected:
    ScratchDir dir;

    std::string pathOf(PathKind kind, const std::string& goodPath) {
        switch (kind) {
        case PathKind::Good: return goodPath;
        case PathKind::Missing: return dir.file("missing.tif");
        case PathKind::Empty: return "";
        case PathKind::Length259: return longPath(259, goodPath);
        case PathKind::Length260: return longPath(260, goodPath);
        case PathKind::Null: break;
        }
        // Reached for Null only. The empty string is a filler, since the test passes nullptr for
        // that kind.
        return {};
    }

    // A path of exactly `length` characters that names an existing file
    // when the length allows, made with ./ components.
    std::string longPath(std::size_t length, const std::string& goodPath) {
        // With a 20-character prefix, a 10-character name and length 259, the loop adds "./" until
        // the path has 248 characters, and the name makes 258. For 260 it reaches 250 and the name
        // fits exactly. Prefix and name together must not exceed the length, or the result is too
        // long.
        std::string prefix = dir.path() + "/";
        std::string name = goodPath.substr(goodPath.find_last_of("/\\") + 1);
        std::string path = prefix;
        while (path.size() + 2 + name.size() <= length) path += "./";
        // The loop above stops with less than two characters to spare, so at most one is missing
        // here. An extra slash after the prefix supplies it, because a repeated separator still
        // names the same directory.
        path += name;
        while (path.size() < length) path.insert(prefix.size(), "/");
        return path;
    }
};

// A refused call does not end the scenario: later steps run on the same context, so a row can show
// that a refusal left the state usable.
TEST_P(StateMachine, StatusesAndStates) {
    const Scenario& scenario = GetParam();
    const std::string sourceFile = dir.file("source.tif");
    tavin::test::writeFile(sourceFile, tavin::test::makeRgbTiff(tavin::test::RgbImage::pattern(4, 4)));

    ExifContext* handle = nullptr;
    // Fatal checks, because the steps and the state comparison below need a real context.
    ASSERT_EQ(Tavin_Create(&handle, dir.path().c_str()), TAVIN_STATUS_OK);
    ASSERT_NE(handle, nullptr);
    bool deleted = false;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        // A named string keeps the characters behind pathArg alive during the call. Make gets an
        // output name of its own, so it never points at the source file.
        const std::string path = pathOf(step.path, step.call == Call::Make ? dir.file("out.jpg") : sourceFile);
        const char* pathArg = step.path == PathKind::Null ? nullptr : path.c_str();
        std::uint16_t status = 0;
        switch (step.call) {
        case Call::SetSource: status = Tavin_SetTmpFilePath(handle, pathArg); break;
        case Call::Base: {
            // The braces around this case are required: without them the later case labels would
            // jump over the initialization of name, which does not compile.
            const std::string name(step.softwareLength >= 0 ? static_cast<std::size_t>(step.softwareLength) : 0, 'S');
            status = Tavin_SetExifBaseParam(handle, step.softwareLength >= 0 ? name.c_str() : nullptr, 85);
            break;
        }
        case Call::Scene: status = Tavin_SetSceneID(handle, step.sceneId, step.sceneOption); break;
        case Call::Make: status = Tavin_DoMakeTonveraFile(handle, pathArg); break;
        case Call::Delete: status = Tavin_Delete(handle); deleted = true; break;
        }
        EXPECT_EQ(status, step.status);
    }
    // A deleted context must be neither read nor deleted again. For the others, the final Delete
    // also checks that the state reached allows deletion.
    if (!deleted) {
        EXPECT_EQ(handle->state, scenario.finalState);
        EXPECT_EQ(Tavin_Delete(handle), TAVIN_STATUS_OK);
    }
}

constexpr std::uint16_t kOk = TAVIN_STATUS_OK;
constexpr std::uint16_t kArg = TAVIN_STATUS_INVALID_ARGUMENT;
constexpr std::uint16_t kPath = TAVIN_STATUS_BAD_PATH;
constexpr std::uint16_t kState = TAVIN_STATUS_BAD_STATE;

// State 1 follows Create, 2 a source, 3 the base tags and 4 a scene; a refused call leaves the
// number as it was. In SceneLimits, three refused scenes keep state 3, then the largest id and
// option are accepted and give 4. Limits are tested from both sides: 259 and 260 characters for
// the source path, 31 and 32 for the software name.
const Scenario kScenarios[] = {
    {"FullOrderUpToScene", {source(kOk), base(kOk), scene(kOk)}, 4},
    {"BaseBeforeSource", {base(kState)}, 1},
    {"SceneBeforeBase", {source(kOk), scene(kState)}, 2},
    {"MakeBeforeScene", {source(kOk), base(kOk), make(kState, PathKind::Good)}, 3},
    {"SourceTwice", {source(kOk), source(kState)}, 2},
    {"MissingSourceThenGood", {source(kPath, PathKind::Missing), source(kOk)}, 2},
    {"NullSource", {source(kPath, PathKind::Null)}, 1},
    {"EmptySource", {source(kPath, PathKind::Empty)}, 1},
    {"Source259Passes", {source(kOk, PathKind::Length259)}, 2},
    {"Source260Refused", {source(kPath, PathKind::Length260)}, 1},
    {"Software31", {source(kOk), base(kOk, 31)}, 3},
    {"Software32", {source(kOk), base(kArg, 32)}, 2},
    {"SoftwareEmpty", {source(kOk), base(kOk, 0)}, 3},
    {"BaseTwice", {source(kOk), base(kOk), base(kState)}, 3},
    {"SceneLimits", {source(kOk), base(kOk), scene(kArg, TAVIN_MAX_SCENE_ID + 1),
                     scene(kArg, 0, TAVIN_MIN_SCENE_OPTION - 1), scene(kArg, 0, TAVIN_MAX_SCENE_OPTION + 1),
                     scene(kOk, TAVIN_MAX_SCENE_ID, TAVIN_MAX_SCENE_OPTION)}, 4},
    {"SceneZeroOptionOne", {source(kOk), base(kOk), scene(kOk, 0, 1)}, 4},
    {"SceneTwice", {source(kOk), base(kOk), scene(kOk), scene(kState)}, 4},
    {"MakeNullPath", {source(kOk), base(kOk), scene(kOk), make(kPath, PathKind::Null)}, 4},
    {"MakeEmptyPath", {source(kOk), base(kOk), scene(kOk), make(kPath, PathKind::Empty)}, 4},
    {"MakeLongPath", {source(kOk), base(kOk), scene(kOk), make(kPath, PathKind::Length260)}, 4},
    {"DeleteInState1", {{Call::Delete}}, 0},
    {"DeleteInState2", {source(kOk), {Call::Delete}}, 0},
    {"DeleteInState4", {source(kOk), base(kOk), scene(kOk), {Call::Delete}}, 0},
};

// The row name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, StateMachine, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

// A null handle gives the same status as a call made out of order, not the invalid argument
// status.
TEST(Api, NullHandleIsRefusedByEveryCall) {
    EXPECT_EQ(Tavin_SetTmpFilePath(nullptr, "x"), TAVIN_STATUS_BAD_STATE);
    EXPECT_EQ(Tavin_SetExifBaseParam(nullptr, nullptr, 85), TAVIN_STATUS_BAD_STATE);
    EXPECT_EQ(Tavin_SetSceneID(nullptr, 0, 1), TAVIN_STATUS_BAD_STATE);
    EXPECT_EQ(Tavin_DoMakeTonveraFile(nullptr, "x"), TAVIN_STATUS_BAD_STATE);
    EXPECT_EQ(Tavin_Delete(nullptr), TAVIN_STATUS_BAD_STATE);
}

// This failure still hands over a context, so the caller must delete it despite the error status.
TEST(Api, NullWorkingDirectoryStillDeliversAContext) {
    ExifContext* handle = nullptr;
    EXPECT_EQ(Tavin_Create(&handle, nullptr), TAVIN_STATUS_INVALID_ARGUMENT);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->state, tavin::kStateCreated);
    EXPECT_STREQ(handle->workingDirectory, "");
    EXPECT_EQ(Tavin_Delete(handle), TAVIN_STATUS_OK);
}

// An overlong directory is shortened and Create succeeds, whereas a source path of 260 characters
// is refused.
TEST(Api, LongWorkingDirectoryIsCutTo259Characters) {
    const std::string longDirectory(300, 'd');
    ExifContext* handle = nullptr;
    ASSERT_EQ(Tavin_Create(&handle, longDirectory.c_str()), TAVIN_STATUS_OK);
    EXPECT_EQ(std::string(handle->workingDirectory), longDirectory.substr(0, 259));
    EXPECT_EQ(Tavin_Delete(handle), TAVIN_STATUS_OK);
}

TEST(Api, RecordsFollowTheCalls) {
    ScratchDir dir;
    const std::string sourceFile = dir.file("source.tif");
    tavin::test::writeFile(sourceFile, tavin::test::makeRgbTiff(tavin::test::RgbImage::pattern(4, 4)));
    ExifContext* handle = nullptr;
    ASSERT_EQ(Tavin_Create(&handle, dir.path().c_str()), TAVIN_STATUS_OK);
    ASSERT_EQ(Tavin_SetTmpFilePath(handle, sourceFile.c_str()), TAVIN_STATUS_OK);
    // The builder appears once the source is named, and the next line reads through it, so a null
    // must stop the test here.
    ASSERT_NE(handle->builder, nullptr);
    EXPECT_STREQ(handle->builder->job->temporaryPath.get(), dir.path().c_str());
    EXPECT_STREQ(handle->sourcePath.get(), sourceFile.c_str());
    ASSERT_EQ(Tavin_SetExifBaseParam(handle, "x", 85), TAVIN_STATUS_OK);
    // The single quality argument ends up in both the main image and the thumbnail settings.
    EXPECT_EQ(handle->builder->job->imageSpec->quality, 85);
    EXPECT_EQ(handle->builder->job->imageSpec->thumbQuality, 85);
    EXPECT_EQ(Tavin_Delete(handle), TAVIN_STATUS_OK);
}

TEST(Api, ContextsAreIndependent) {
    // Creating and deleting another context must not take the first one's
    // source away.
    ScratchDir dir;
    const std::string sourceFile = dir.file("source.tif");
    tavin::test::writeFile(sourceFile, tavin::test::makeRgbTiff(tavin::test::RgbImage::pattern(4, 4)));
    ExifContext* first = nullptr;
    ExifContext* second = nullptr;
    ASSERT_EQ(Tavin_Create(&first, dir.path().c_str()), TAVIN_STATUS_OK);
    ASSERT_EQ(Tavin_SetTmpFilePath(first, sourceFile.c_str()), TAVIN_STATUS_OK);
    ASSERT_EQ(Tavin_Create(&second, dir.path().c_str()), TAVIN_STATUS_OK);
    ASSERT_EQ(Tavin_Delete(second), TAVIN_STATUS_OK);
    // The text is compared after the other context is gone, so path storage shared between
    // contexts could show up here.
    EXPECT_STREQ(first->sourcePath.get(), sourceFile.c_str());
    EXPECT_EQ(Tavin_Delete(first), TAVIN_STATUS_OK);
}

}  // namespace
