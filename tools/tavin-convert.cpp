// tavin-convert: converts TIFF scans into Exif JPEG files with the tavin
// library, one file or a batch in parallel.
#include <string>
#include <vector>

#include "options.h"
#include "runner.h"
#include "system.h"

using namespace tavin_convert;

// Each early return comes before any conversion starts: first arguments that must be reported,
// then the parse result, the output directory and the length of the temporary directory's name.
// Only after these does runConversions get the jobs.
int main(int argc, char** argv) {
    openClosedStandardStreams();
    holdStopSignals();
    const std::string unspellable = unspellableArgument();
    if (!unspellable.empty()) {
        reportLine(unspellable);
        return kExitFailure;
    }
    Options options;
    const ParseResult parsed = parseArguments(argc, argv, &options);
    if (!parsed.proceed) return parsed.exitStatus;

    if (options.batch()) {
        // Stays false unless makeDirectories sets it, so a verbose run does not claim to have made
        // a directory that was already there.
        bool made = false;
        if (!makeDirectories(options.outputDir, &made)) {
            reportLine("cannot make the output directory '" + options.outputDir + "': " + lastSystemError());
            return kExitFailure;
        }
        if (made && options.verbose) reportLine("made the output directory '" + options.outputDir + "'");
    }

    std::vector<Job> jobs;
    if (options.batch()) {
        for (const std::string& input : options.inputs) {
            jobs.push_back({input, joinPath(options.outputDir, batchOutputName(input))});
        }
    } else {
        // front() needs at least one input, so a parse that lets the run proceed must have stored
        // one.
        jobs.push_back({options.inputs.front(), options.output});
    }

    if (options.workParent.size() > kMaxWorkDirLength) {
        reportLine("the temporary directory '" + options.workParent + "' is longer than " +
                   std::to_string(kMaxWorkDirLength) + " characters; choose another with --workdir");
        return kExitFailure;
    }

    const RunResult result = runConversions(jobs, options);

    const std::string counts = std::to_string(result.converted) + " converted, " + std::to_string(result.failed) +
                               " failed" +
                               (result.notStarted > 0 ? ", " + std::to_string(result.notStarted) + " not started" : "");
    // A stop signal outranks failures: its exit status is returned even when some files failed.
    // The counts then read like "3 converted, 1 failed, 2 not started".
    if (result.stopSignal != 0) {
        reportLine("interrupted by " + signalName(result.stopSignal) + ": " + counts);
        return signalExitStatus(result.stopSignal);
    }
    // A single conversion that was not interrupted prints no counts here; its outcome shows in the
    // exit status.
    if (options.batch() && (result.failed > 0 || options.verbose || options.progress)) reportLine(counts);
    return result.failed > 0 ? kExitFailure : kExitSuccess;
}
