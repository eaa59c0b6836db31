// Command-line options of tavin-convert and their checks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "system.h"
#include "tavin/tavin.h"

namespace tavin_convert {

// The file name that stands for standard input or standard output.
inline const std::string kStandardStream = "-";

struct Options {
    int quality = 85;
    int scene = 0;
    int sceneOption = 1;
    std::string software;
    // Where the run's private working directory is made: the -w directory,
    // else the system's temporary directory.
    std::string workParent;
    // Empty: one conversion, INPUT to OUTPUT.
    std::string outputDir;
    unsigned jobs = 1;
    // Main-image threads of each conversion; 0: not given.
    unsigned threads = 0;
    bool force = false;
    // Only what the library takes as it is: no other TIFFs, PNM or PNG.
    bool strict = false;
    // The progress line of a batch: --progress, or by default when standard
    // error is a terminal.
    bool progress = false;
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

constexpr unsigned kMaxJobs = 1024;

// The run's private directory in the working directory: this prefix and a
// unique suffix, holding one directory per job slot named by its number.
constexpr char kRunDirectoryPrefix[] = "tavin-convert-";

constexpr std::size_t decimalDigits(unsigned value) { return value < 10 ? 1 : 1 + decimalDigits(value / 10); }

// Longest working directory the tool accepts: the library's longest, less
// the run's directory and the longest job slot's below it.
constexpr std::size_t kMaxWorkDirLength = TAVIN_MAX_WORK_DIR - (1 + sizeof kRunDirectoryPrefix - 1 +
                                                                kUniqueSuffixLength) -
                                          (1 + decimalDigits(kMaxJobs - 1));
// The library takes no more main-image threads than this.
constexpr unsigned kMaxThreads = TAVIN_MAX_THREADS;

std::string defaultSoftwareName();

ParseResult parseArguments(int argc, char** argv, Options* options);

// The output name for an input in batch form: its base name with ".jpg".
std::string batchOutputName(const std::string& input);

}  // namespace tavin_convert
