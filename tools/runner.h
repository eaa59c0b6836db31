// Runs the conversions of one invocation: in parallel, each job slot with its
// own library context and working directory, stopping cleanly on a signal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "options.h"

namespace tavin_convert {

// kStandardStream as input or output: standard input or output.
struct Job {
    std::string input;
    std::string output;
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
RunResult runConversions(const std::vector<Job>& jobs, const Options& options);

}  // namespace tavin_convert
