// Command-line options of tavin-convert and their checks.
#pragma once

#include <string>
#include <vector>

#include "tavin/tavin.h"

namespace tavin_convert {

// The file name that stands for standard input or standard output.
inline const std::string kStandardStream = "-";

enum class ProgressMode { Automatic, On, Off };

struct Options {
    int quality = 85;
    int scene = 0;
    int sceneOption = 1;
    std::string software;
    // Empty: a private directory under $TMPDIR.
    std::string workDir;
    // Empty: one conversion, INPUT to OUTPUT.
    std::string outputDir;
    unsigned jobs = 1;
    // Main-image threads of each conversion; 0: not given.
    unsigned threads = 0;
    bool force = false;
    bool strict = false;
    ProgressMode progress = ProgressMode::Automatic;
    bool verbose = false;
    std::vector<std::string> inputs;
    // Set in the one-conversion form only.
    std::string output;

    bool batch() const { return !outputDir.empty(); }
};

// The process's exit statuses.
enum ExitStatus : int {
    kExitSuccess = 0,
    kExitFailure = 1,
    kExitUsage = 2,
};

struct ParseResult {
    // False when the tool should stop with exitStatus (help, version or an
    // error already reported on stderr).
    bool proceed = false;
    int exitStatus = kExitSuccess;
};

// Longest working directory the tool accepts: the library keeps at most 259
// characters and needs room for the run's own subdirectories and its
// temporary file names below it.
constexpr std::size_t kMaxWorkDirLength = 221;
constexpr unsigned kMaxJobs = 1024;
// The library takes no more main-image threads than this.
constexpr unsigned kMaxThreads = TAVIN_MAX_THREADS;

std::string defaultSoftwareName();

ParseResult parseArguments(int argc, char** argv, Options* options);

// The output name for an input in batch form: its base name with ".jpg".
std::string batchOutputName(const std::string& input);

}  // namespace tavin_convert
