// Runs the conversions of one invocation: in parallel, each job slot with its
// own library context and working directory, stopping cleanly on a signal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavin_convert {

// kStandardStream as input or output: standard input or output.
struct Job {
    std::string input;
    std::string output;
};

struct RunSettings {
    int quality = 85;
    int scene = 0;
    int sceneOption = 1;
    std::string software;
    // Where the run's private working directory is made.
    std::string workParent;
    unsigned jobs = 1;
    // Main-image threads of each conversion; 0: the library's choice, or one
    // when conversions run side by side.
    unsigned threads = 0;
    bool force = false;
    // Only what the library takes as it is: no other TIFFs, PNM or PNG.
    bool strict = false;
    bool verbose = false;
    bool progress = false;
};

struct RunResult {
    std::size_t converted = 0;
    std::size_t failed = 0;
    std::size_t notStarted = 0;
    // The signal that stopped the run, or 0.
    int stopSignal = 0;
};

// Prints "tavin-convert: <text>" on stderr as one line.
void reportLine(const std::string& text);

// Once set up, the first SIGINT, SIGTERM or SIGHUP asks the run to stop: a
// standard input being copied is dropped, running conversions are finished,
// no new one starts. A second one ends the process at once with 128 + its
// number, after removing the working directory and every unfinished output.
// Call once, with the stop signals held (holdStopSignals) and before any
// other thread starts.
RunResult runConversions(const std::vector<Job>& jobs, const RunSettings& settings);

}  // namespace tavin_convert
